"""The library's random draws modelled on the C library's own rand(), called through ctypes in the
same process: after srand(s) here and vekRandomSeed(s) there, a model and the library see the same
sequence. Used to check sampling plans, selections and swaps entry by entry."""
import ctypes

import numpy as np

libc = ctypes.CDLL("libc.so.6")
libc.rand.restype = ctypes.c_int
libc.rand.argtypes = []
libc.srand.restype = None
libc.srand.argtypes = [ctypes.c_uint]

TRAIN, TEST = 4, 2


def seed(s):
    libc.srand(s)


def shuffle(a):
    """vekShuffleIntArray: Fisher-Yates from the end, j = rand() % (i + 1)."""
    for i in range(len(a) - 1, 0, -1):
        j = libc.rand() % (i + 1)
        a[i], a[j] = a[j], a[i]


def random_integer(low, high):
    """vekRandomInteger: rand() scaled to [low, high] in double."""
    width = float(high) - float(low) + 1.0
    return low + int(width * libc.rand() / 2147483647.5)


def k_fold(n, k, repetitions=1, inverse=False):
    fold = [i % k for i in range(n)]
    rows = []
    for _ in range(repetitions):
        shuffle(fold)
        for f in range(k):
            inside, outside = (TRAIN, TEST) if inverse else (TEST, TRAIN)
            rows.append([inside if x == f else outside for x in fold])
    return np.array(rows, np.uint8).reshape(repetitions * k, n)


def random_subsampling(n, iterations, ntrain):
    work = [TRAIN] * ntrain + [TEST] * (n - ntrain)
    rows = []
    for _ in range(iterations):
        shuffle(work)
        rows.append(list(work))
    return np.array(rows, np.uint8).reshape(iterations, n)


def class_lists(labels):
    classes = sorted(set(int(x) for x in labels))
    return [[i for i, x in enumerate(labels) if x == c] for c in classes]


def stratified_counts(labels, n_train):
    lists = class_lists(labels)
    n = len(labels)
    t = [int(len(members) / n * n_train) for members in lists]
    c = 0
    while sum(t) < n_train:
        if t[c] < len(lists[c]):
            t[c] += 1
        c = (c + 1) % len(t)
    return t


def balanced_counts(labels, n_train):
    lists = class_lists(labels)
    C, m = len(lists), min(len(members) for members in lists)
    if C * m < n_train:
        return [m] * C
    t = [n_train // C] * C
    for c in range(n_train - C * (n_train // C)):
        t[c] += 1
    return t


def class_plan(labels, iterations, t):
    lists = class_lists(labels)
    rows = np.zeros((iterations, len(labels)), np.uint8)
    for it in range(iterations):
        for members, quota in zip(lists, t):
            shuffle(members)
            for k, s in enumerate(members):
                rows[it, s] = TRAIN if k < quota else TEST
    return rows


def lottery(index, skips, t):
    """The draws of the selections: positions from [0, hi]; a position with skips left only loses
    one; otherwise its sample is taken and swapped to hi, which shrinks. Returns the samples taken,
    in order."""
    index, skips = list(index), list(skips)
    hi, taken = len(index) - 1, []
    while len(taken) < t:
        a = random_integer(0, hi)
        if skips[a] > 0:
            skips[a] -= 1
            continue
        taken.append(index[a])
        index[a], index[hi] = index[hi], index[a]
        skips[a], skips[hi] = skips[hi], skips[a]
        hi -= 1
    return taken


def switch_not_svs(not_svs, n_errors):
    """The (candidate position, error position) pairs of vekSwitchNotSVsPerErrorSamples, with the
    candidate list as it ends."""
    not_svs = list(not_svs)
    counter = [100] * len(not_svs)
    i, j, pairs = len(not_svs) - 1, 0, []
    while j < min(n_errors, len(not_svs)):
        r = random_integer(0, i)
        if counter[r] > 0:
            counter[r] -= 1
            continue
        pairs.append((not_svs[r], j))
        not_svs[r], not_svs[i] = not_svs[i], not_svs[r]
        counter[r], counter[i] = counter[i], counter[r]
        i -= 1
        j += 1
    return pairs, not_svs
