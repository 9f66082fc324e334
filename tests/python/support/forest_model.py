"""The seeded forest loop in plain Python, for the tests of the watersheds that run on it: a heap
keyed by (value, insertion count) is the FIFO-within-value queue; seeds enter in list order (a
repeated voxel is queued again, behind the others, with its later label); forbidden voxels start at
INT_MIN and never enter; neighbours come in relation order after the first, inside the domain; a
voxel still queued that takes a strictly better path is queued again behind the others (its older
entry is skipped). What a path offers a neighbour is the caller's."""
import heapq

import numpy as np

INT_MAX = 2**31 - 1
INT_MIN = -(2**31)


def seeded_forest(shape, offsets, seeds, offer, forbidden=(), skip_done=True):
    """The labels of the forest over a (y, x) or (z, y, x) domain. offer(p, q, pathval, label)
    gives the value that p's path offers q, or None for no offer; with skip_done a voxel that has
    left the queue is offered nothing."""
    zs, ys, xs = tuple(shape) if len(shape) == 3 else (1,) + tuple(shape)
    n = xs * ys * zs
    pathval, label, done = [INT_MAX] * n, [0] * n, [False] * n
    heap, ticket, counter = [], [None] * n, 0

    def push(p):
        nonlocal counter
        ticket[p] = counter
        heapq.heappush(heap, (pathval[p], counter, p))
        counter += 1

    for p in forbidden:
        pathval[p] = INT_MIN
    for p, lab in seeds:
        label[p], pathval[p] = lab, 0
        push(p)
    while heap:
        _, count, p = heapq.heappop(heap)
        if ticket[p] != count:
            continue  # superseded by a later insertion of the same voxel
        done[p] = True
        z, rem = divmod(p, xs * ys)
        y, x = divmod(rem, xs)
        for dx, dy, dz in offsets[1:]:
            u, v, t = x + dx, y + dy, z + dz
            if not (0 <= u < xs and 0 <= v < ys and 0 <= t < zs):
                continue
            q = u + xs * (v + ys * t)
            if skip_done and done[q]:
                continue
            tmp = offer(p, q, pathval, label)
            if tmp is not None and tmp < pathval[q]:
                label[q], pathval[q] = label[p], tmp
                push(q)
    return np.array(label).reshape(shape)
