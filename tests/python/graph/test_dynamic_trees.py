"""Dynamic sets and delineation by dynamic trees through the module: every operator against a plain
Python model of its loop written from the definitions (first-in first-out buckets for the integer
costs, the binary heap of the library's float heap for the float costs), on small fixtures full of
ties, and the forests' structure on photographs."""
import collections
import ctypes
import math

import numpy as np
import pytest
from skimage import color, data

import pyvek
from heap_model import BLACK, GRAY, Heap
from module_arrays import elements as elems
from vek_ctypes import array_from_image, bind, destroy_image, image_from_array, labeled_set, mimage_from_array

F32 = np.float32
INF = math.inf


def test_dynamic_set_hands_out_its_member_list_as_a_view():
    S = pyvek.DynamicSet()
    assert S.getSet() is None
    S.begin = pyvek.CreateSetFromList([7, 1, 4])  # head insertion: the list reads 4, 1, 7
    members = S.getSet()
    assert elems(members) == [4, 1, 7]
    # The last node, where the next member goes, and the count follow the list assigned.
    assert (S.end.elem, S.size) == (7, 3)
    S.begin = pyvek.CreateSetFromList([2, 5])
    assert (elems(S.getSet()), S.end.elem, S.size) == ([5, 2], 2, 2)
    S.begin = None
    assert (S.getSet(), S.end, S.size) == (None, None, 0)
    S.begin = pyvek.CreateSetFromList([7, 1, 4])
    members = S.getSet()
    # The view keeps the set alive: dropping the set's proxy first leaves the view readable.
    del S
    assert elems(members) == [4, 1, 7]


# ---- Building blocks ----------------------------------------------------------------------------

def mimage(features):
    """A multiband image of an (h, w, m) float32 array."""
    return pyvek.CreateMImageFromNumPy(np.ascontiguousarray(features, np.float32))


def image(values):
    return pyvek.CreateImageFromNumPy(np.ascontiguousarray(values, np.int32), False)


def seed_list(seeds):
    """A labelled set whose list order is that of `seeds`, (elem, label) pairs (head insertion)."""
    if not seeds:
        return None
    e = np.array([s[0] for s in reversed(seeds)], np.int32)
    l = np.array([s[1] for s in reversed(seeds)], np.int32)
    return pyvek.CreateLabeledSetFromCoord(e, l)


def labels_of(img):
    return np.asarray(img.AsNumPy()).reshape(-1).tolist()


class Grid:
    """Neighbours of a planar domain in the order of a relation's displacements (origin skipped)."""

    def __init__(self, w, h, A):
        self.w, self.h = w, h
        self.offsets = [A[i] for i in range(1, A.n)]

    def __call__(self, p):
        y, x = divmod(p, self.w)
        for dx, dy, _ in self.offsets:
            qx, qy = x + dx, y + dy
            if 0 <= qx < self.w and 0 <= qy < self.h:
                yield qy * self.w + qx


def sqd(f, p, q):
    """The squared feature distance in single precision, band by band."""
    d = F32(0)
    for k in range(f.shape[1]):
        t = F32(f[q, k]) - F32(f[p, k])
        d = F32(d + F32(t * t))
    return d


class MeanSet:
    def __init__(self, dim):
        self.mean = [0.0] * dim
        self.size = 0
        self.members = []

    def insert(self, p, fp):
        self.members.append(p)
        self.size += 1
        for j in range(len(self.mean)):
            self.mean[j] += (float(fp[j]) - self.mean[j]) / self.size

    def dist(self, fq):
        d = 0.0
        for j, m in enumerate(self.mean):
            t = m - float(fq[j])
            d += t * t
        return d

    def cosine(self, fq):
        dot = mm = ff = 0.0
        for j, m in enumerate(self.mean):
            dot += m * float(fq[j])
            mm += m * m
            ff += float(F32(fq[j]) * F32(fq[j]))
        if mm == 0.0 or ff == 0.0:
            return None
        return 1.0 - dot / (math.sqrt(mm) * math.sqrt(ff))


def last_entries(seeds):
    """A voxel listed twice stands once, where its last entry stands, with that entry's label."""
    last = {p: i for i, (p, _) in enumerate(seeds)}
    return [(p, l) for i, (p, l) in enumerate(seeds) if last[p] == i]


class FifoBuckets:
    """Lowest value first, first in first out among equal values; taking out and queuing again."""

    def __init__(self):
        self.buckets = {}
        self.state = {}

    def insert(self, p, v):
        self.buckets.setdefault(v, collections.deque()).append(p)
        self.state[p] = GRAY

    def take_out(self, p, v):
        self.buckets[v].remove(p)
        if not self.buckets[v]:
            del self.buckets[v]
        self.state[p] = 0

    def pop(self):
        v = min(self.buckets)
        p = self.buckets[v].popleft()
        if not self.buckets[v]:
            del self.buckets[v]
        self.state[p] = BLACK
        return p

    def __bool__(self):
        return bool(self.buckets)


def integer_model(f, grid, seeds, form, h=0, use_dist=False, dim=None, arc="squared", objmap=None, alpha=0.0,
                  mask=None, cluster=None, reverse_ties=False):
    """The integer-cost forms: form is object, root, latest (closest removed root of the label) or
    first (closest seed of the label, the first listed winning). Returns labels and the offers
    accepted last. reverse_ties gives the other candidate a tie (to show that a fixture tells)."""
    n, m = f.shape
    dim = m if dim is None else dim
    cost = [INF] * n
    label, root, weight = [0] * n, [-1] * n, [0.0] * n
    if mask is not None:
        for p in range(n):
            if mask[p] == 0:
                cost[p] = 0
    seeds = last_entries(seeds)
    Q = FifoBuckets()
    sets = {}
    if form == "object":
        sets = {l: MeanSet(dim) for _, l in seeds}
    for p, l in seeds:
        label[p], cost[p], root[p] = l, h, p
        Q.insert(p, h)
        if form != "object":
            sets[p] = MeanSet(dim)
        sets[l if form == "object" else p].insert(p, f[p])
    removed = []  # newest first
    while Q:
        p = Q.pop()
        if form == "object":
            if cost[p] != 0:
                sets[label[p]].insert(p, f[p])
        elif root[p] == p:
            cost[p] = 0
            removed.insert(0, (p, label[p]))
        elif cluster is None or cluster[p] == cluster[root[p]]:
            sets[root[p]].insert(p, f[p])
        for q in grid(p):
            if Q.state.get(q) == BLACK:
                continue
            r = root[p]
            if form == "object":
                dist = sets[label[p]].dist(f[q])
            elif form == "root":
                dist = sets[r].dist(f[q])
            else:
                candidates = removed if form == "latest" else seeds
                if reverse_ties:
                    candidates = candidates[::-1]
                dist, r = INF, -1
                for s, l in candidates:
                    if l == label[p]:
                        d = sets[s].dist(f[q])
                        if d < dist:
                            dist, r = d, s
            if objmap is not None:
                beta = F32(1) - F32(alpha)
                D = F32(objmap[q] - objmap[p])
                d = float(beta) * dist + float(F32(F32(F32(alpha) * D) * D))
                if use_dist:
                    d += float(F32(beta * sqd(f, p, q)))
            elif use_dist:
                d = dist + float(sqd(f, p, q) if arc == "squared" else np.sqrt(sqd(f, p, q)))
            else:
                d = dist
            offered = cost[p] if cost[p] > d else int(d)
            if offered < cost[q]:
                if Q.state.get(q) == GRAY:
                    Q.take_out(q, cost[q])
                label[q], root[q], cost[q] = label[p], r, offered
                weight[q] = float(F32(offered))
                Q.insert(q, offered)
    return label, weight


def float_model(f, grid, seeds, delta, gamma, form="forest", objmap=None, alpha=0.0):
    """The float-cost forms: forest (the offer rounded to a float before it is compared), root,
    cosine, closest (closest removed root of the label) or costmap."""
    n, m = f.shape
    cost = [F32(INF)] * n
    label, root, pred, order, delay = [0] * n, [-1] * n, [-1] * n, [0] * n, [0] * n
    sets = {}
    H = Heap(cost)
    for p, l in seeds:
        if H.color[p] == GRAY:
            H.remove_elem(p)
        label[p], cost[p], root[p] = l, F32(delta), p
        H.insert(p)
        sets[p] = MeanSet(m)
        sets[p].insert(p, f[p])
    removed, k = [], 0
    while H.last >= 0:
        p = H.remove()
        order[p] = k
        k += 1
        if pred[p] != -1:
            delay[p] = order[p] - order[pred[p]]
        if root[p] != p:
            sets[root[p]].insert(p, f[p])
        else:
            cost[p] = F32(0)
            removed.insert(0, (p, label[p]))
        for q in grid(p):
            if H.color[q] == BLACK:
                continue
            r = root[p]
            if form == "closest":
                dist, r = INF, -1
                for s, l in removed:
                    if l == label[p]:
                        d = sets[s].dist(f[q])
                        if d < dist:
                            dist, r = d, s
            elif form == "cosine":
                dist = sets[r].cosine(f[q])
            else:
                dist = sets[r].dist(f[q])
            if dist is None:
                c = float(cost[p])
            else:
                arc = 0.0 if form == "costmap" else float(F32(F32(gamma) * sqd(f, p, q)))
                if form == "forest":
                    c = F32(dist + arc)
                    if not c > cost[p]:
                        c = cost[p]
                else:
                    d = dist + arc
                    if objmap is not None:
                        D = F32(objmap[p] - objmap[q])
                        d = d * float(F32(1) - F32(alpha)) + float(F32(F32(F32(alpha) * D) * D))
                    c = d if d > float(cost[p]) else float(cost[p])
            if float(cost[q]) > float(c):
                label[q], cost[q], root[q], pred[q] = label[p], F32(c), r, p
                if H.color[q] == GRAY:
                    H.go_up(H.pos[q])
                else:
                    H.insert(q)
    cost = [F32(2.0**31) if c == INF else c for c in cost]
    return dict(label=label, cost=cost, root=root, pred=pred, order=order, delay=delay, sets=sets)


# ---- Fixtures full of ties ----------------------------------------------------------------------

W = H = 16


def tie_fixture(seed, bands=3, levels=3, scale=10.0):
    """Blocks of a few feature levels with a little noise of the same levels: many equal costs."""
    rng = np.random.default_rng(seed)
    base = rng.integers(0, levels, size=(4, 4, bands)).repeat(4, 0).repeat(4, 1)
    noise = rng.integers(0, levels, size=(H, W, bands)) * (rng.random((H, W, 1)) < 0.15)
    return ((base + noise) * scale).astype(np.float32)


SEEDS = [(17, 1), (30, 2), (200, 1), (120, 3), (238, 2), (67, 1), (17, 3)]  # 17 listed twice


@pytest.fixture(scope="module")
def A4():
    return pyvek.Circular(1.0)


@pytest.fixture(scope="module")
def A8():
    return pyvek.Circular(1.5)


@pytest.mark.parametrize("case", range(3))
@pytest.mark.parametrize("use_dist", [False, True])
def test_integer_forms_equal_the_model(A4, A8, case, use_dist):
    feats = tie_fixture(case)
    f = feats.reshape(-1, 3)
    mimg = mimage(feats)
    A = A4 if case != 1 else A8
    grid = Grid(W, H, A)
    S = seed_list(SEEDS)
    hval = [0, 40, 700][case]
    cluster = (np.arange(W * H) // 37 % 3).tolist()
    cases = [
        (pyvek.DynamicSetObjectPolicy(mimg, A, S, use_dist), integer_model(f, grid, SEEDS, "object", 0, use_dist)),
        (pyvek.DynamicSetRootPolicy(mimg, A, S, hval, use_dist), integer_model(f, grid, SEEDS, "root", hval, use_dist)),
        (pyvek.DynamicSetMinRootPolicy(mimg, A, S, hval, use_dist),
         integer_model(f, grid, SEEDS, "latest", hval, use_dist)),
        (pyvek.DynamicSetWithCluster(mimg, image(np.reshape(cluster, (H, W))), A, S, hval, use_dist),
         integer_model(f, grid, SEEDS, "latest", hval, use_dist, cluster=cluster)),
    ]
    for got, (want, _) in cases:
        assert labels_of(got) == want
    if not use_dist:
        mask = (np.add.outer(np.arange(H), np.arange(W)) % 7 != 3).astype(np.int32)
        got = pyvek.DynamicSetRootPolicyInMask(mimg, A, S, image(mask))
        want, _ = integer_model(f, grid, SEEDS, "root", 0, mask=mask.ravel().tolist())
        assert labels_of(got) == want
    W_map = pyvek.DTRootWeightsMap(mimg, A, S, hval, use_dist)
    _, weights = integer_model(f, grid, SEEDS, "root", hval, use_dist)
    assert np.asarray(W_map.AsNumPy()).reshape(-1).tolist() == weights


@pytest.mark.parametrize("alpha", [0.0, 0.5, 1.0])
@pytest.mark.parametrize("use_dist", [False, True])
def test_enhanced_forms_equal_the_model(A4, alpha, use_dist):
    feats = tie_fixture(7)
    f = feats.reshape(-1, 3)
    objmap = (np.arange(W * H).reshape(H, W) // 23 % 4 * 50).astype(np.int32)
    om = objmap.ravel().tolist()
    mimg, grid, S = mimage(feats), Grid(W, H, A4), seed_list(SEEDS)
    got = pyvek.DynamicSetRootEnhanced(mimg, image(objmap), A4, S, 30, alpha, use_dist)
    want, _ = integer_model(f, grid, SEEDS, "root", 30, use_dist, objmap=om, alpha=alpha)
    assert labels_of(got) == want
    got = pyvek.DynamicSetMinRootEnhanced(mimg, image(objmap), A4, S, 30, alpha, use_dist)
    want, _ = integer_model(f, grid, SEEDS, "latest", 30, use_dist, objmap=om, alpha=alpha)
    assert labels_of(got) == want


# A 6 x 6 fixture on which the root that takes a tie changes the labels (each band, raster order,
# in tens), with two seeds of each label.
TIE_BANDS = ["010112210111011012000002002211112200", "001010122010210011002101110022000212",
             "101020210200201212001121211202120011"]
TIE_SEEDS = [(11, 1), (13, 2), (7, 1), (8, 2)]


def tie_deciding_fixture():
    return np.stack([np.array([int(c) for c in b], np.float32).reshape(6, 6) * 10 for b in TIE_BANDS], axis=2)


def test_min_root_gives_a_tie_to_the_root_removed_last(A4):
    feats = tie_deciding_fixture()
    f, grid = feats.reshape(-1, 3), Grid(6, 6, A4)
    want, _ = integer_model(f, grid, TIE_SEEDS, "latest")
    assert want != integer_model(f, grid, TIE_SEEDS, "latest", reverse_ties=True)[0]
    assert labels_of(pyvek.DynamicSetMinRootPolicy(mimage(feats), A4, seed_list(TIE_SEEDS), 0, False)) == want


@pytest.mark.parametrize("fixture", ["16-bit", "below one", "labels 1 and 2"])
def test_edge_features_equal_the_model(A4, fixture):
    # 16-bit grey: squared distances up to 4.3e9, beyond int costs and any sensible bucket count;
    # features below 1: every distance truncates to 0 and the queue starts with one bucket.
    bands, scale = {"16-bit": (1, 16383.0), "below one": (3, 0.2), "labels 1 and 2": (3, 10.0)}[fixture]
    feats = tie_fixture(41, bands=bands, scale=scale)
    f, grid, mimg = feats.reshape(-1, bands), Grid(W, H, A4), mimage(feats)
    seeds = [(p, 1 + i % 2) for i, p in enumerate([3, 250, 77, 140, 19, 3])]
    S = seed_list(seeds)
    for use_dist in (False, True):
        assert labels_of(pyvek.DynamicSetObjectPolicy(mimg, A4, S, use_dist)) == \
            integer_model(f, grid, seeds, "object", 0, use_dist)[0]
        assert labels_of(pyvek.DynamicSetRootPolicy(mimg, A4, S, 5, use_dist)) == \
            integer_model(f, grid, seeds, "root", 5, use_dist)[0]
        assert labels_of(pyvek.DynamicSetMinRootPolicy(mimg, A4, S, 0, use_dist)) == \
            integer_model(f, grid, seeds, "latest", 0, use_dist)[0]
    assert 0 not in labels_of(pyvek.DynamicSetRootPolicy(mimg, A4, S, 0, True))
    forest = pyvek.CreateDTForest(mimg, A4, S, 0.0, 1.0)
    want = float_model(f, grid, seeds, 0, 1.0)
    assert labels_of(forest.GetLabel()) == want["label"]
    assert np.asarray(forest.GetCost().AsNumPy()).reshape(-1).tolist() == [float(c) for c in want["cost"]]


@pytest.mark.parametrize("case", range(3))
def test_float_forms_equal_the_model(A4, A8, case):
    feats = tie_fixture(20 + case)
    f = feats.reshape(-1, 3)
    A = A4 if case != 2 else A8
    mimg, grid, S = mimage(feats), Grid(W, H, A), seed_list(SEEDS)
    delta, gamma = [(0, 0.0), (50, 0.5), (400, 2.0)][case]
    objmap = (np.arange(W * H).reshape(H, W) // 29 % 3 * 20).astype(np.int32)

    forest = pyvek.CreateDTForest(mimg, A, S, float(delta), gamma)
    want = float_model(f, grid, SEEDS, delta, gamma)
    for name in ("label", "root", "pred", "order", "delay"):
        assert labels_of(getattr(forest, "Get" + name.capitalize())()) == want[name], name
    assert np.asarray(forest.GetCost().AsNumPy()).reshape(-1).tolist() == [float(c) for c in want["cost"]]
    sets = forest.GetSets()
    assert list(sets) == sorted(want["sets"])
    assert {p: elems(s) for p, s in sets.items()} == {p: s.members for p, s in want["sets"].items()}

    for fn, form in [(pyvek.DynTreeRoot, "root"), (pyvek.DynTreeClosestRoot, "closest")]:
        assert labels_of(fn(mimg, A, S, delta, gamma, None, 0.7)) == float_model(f, grid, SEEDS, delta, gamma, form)["label"]
        got = fn(mimg, A, S, delta, gamma, image(objmap), 0.5)
        want = float_model(f, grid, SEEDS, delta, gamma, form, objmap.ravel().tolist(), 0.5)
        assert labels_of(got) == want["label"]
    cmap = pyvek.DynTreeRootCostMap(mimg, A, S)
    want = float_model(f, grid, SEEDS, 0, 0.0, "costmap")
    assert np.asarray(cmap.AsNumPy()).reshape(-1).tolist() == [float(c) for c in want["cost"]]


# The three-band forms and the cosine form are not in the module: through the shared object.

@pytest.fixture(scope="module")
def native(libvek):
    return bind(libvek)


def native_labels(lib, fn, feats, radius, seeds, *args):
    h, w, _ = feats.shape
    M = mimage_from_array(lib, feats)
    A = lib.vekCircular(radius)
    S = labeled_set(lib, seeds)
    out = fn(M, A, S, *args)
    labels = array_from_image(out, (h * w,)).tolist()
    destroy_image(lib, out)
    lib.vekDestroyLabeledSet(ctypes.byref(S))
    lib.vekDestroyAdjRel(ctypes.byref(A))
    lib.vekDestroyMImage(ctypes.byref(M))
    return labels


@pytest.mark.parametrize("use_dist", [False, True])
def test_three_band_forms_equal_the_model(native, A4, use_dist):
    feats = tie_fixture(11, bands=4, scale=40.0)
    f, grid = feats.reshape(-1, 4), Grid(W, H, A4)
    for fn, form, arc in [(native.vekDynamicSetObjectPolicy_CIARP, "object", "squared"),
                          (native.vekDynamicSetRootPolicy_CIARP, "root", "euclidean"),
                          (native.vekDynamicSetMinRootPolicy_CIARP, "first", "euclidean")]:
        want, _ = integer_model(f, grid, SEEDS, form, 0, use_dist, dim=3, arc=arc)
        assert native_labels(native, fn, feats, 1.0, SEEDS, use_dist) == want


def test_three_band_min_root_gives_a_tie_to_the_first_seed(native, A4):
    feats = tie_deciding_fixture()
    f, grid = feats.reshape(-1, 3), Grid(6, 6, A4)
    want, _ = integer_model(f, grid, TIE_SEEDS, "first", dim=3)
    assert want != integer_model(f, grid, TIE_SEEDS, "first", dim=3, reverse_ties=True)[0]
    assert native_labels(native, native.vekDynamicSetMinRootPolicy_CIARP, feats, 1.0, TIE_SEEDS, False) == want


def test_three_band_forms_ignore_further_bands(native, lab_crop):
    h, w, _ = lab_crop.shape
    seeds = photo_seeds(h, w, 10, [1, 2], np.random.default_rng(3))
    one = np.concatenate([lab_crop, np.zeros((h, w, 1), np.float32)], axis=2)
    two = np.concatenate([lab_crop, np.random.default_rng(4).random((h, w, 1), np.float32) * 100], axis=2)
    for fn in (native.vekDynamicSetObjectPolicy_CIARP, native.vekDynamicSetRootPolicy_CIARP,
               native.vekDynamicSetMinRootPolicy_CIARP):
        assert native_labels(native, fn, one, 1.0, seeds, False) == native_labels(native, fn, two, 1.0, seeds, False)


@pytest.mark.parametrize("objmap", [False, True])
def test_cosine_form_equals_the_model(native, A4, objmap):
    # Zero feature vectors make the cosine undefined: the offer is then the voxel's own cost.
    feats = tie_fixture(31)
    feats[5:9, 2:12] = 0.0
    f, grid = feats.reshape(-1, 3), Grid(W, H, A4)
    seeds = SEEDS + [(6 * W + 4, 5)]
    om = (np.arange(W * H).reshape(H, W) // 19 % 3 * 30).astype(np.int32)
    want = float_model(f, grid, seeds, 20, 0.25, "cosine", om.ravel().tolist() if objmap else None, 0.3)
    lib = native
    img = image_from_array(lib, om) if objmap else None
    got = native_labels(lib, lib.vekDynTreeRootWithCosineDistance, feats, 1.0, seeds, 20, 0.25, img, 0.3)
    if img is not None:
        destroy_image(lib, img)
    assert got == want["label"]


# ---- Forests on photographs ---------------------------------------------------------------------

@pytest.fixture(scope="module")
def lab_crop():
    return color.rgb2lab(data.astronaut()[100:164, 180:244]).astype(np.float32)


def photo_seeds(h, w, count, labels, rng):
    picks = rng.choice(h * w, size=count, replace=False)
    return [(int(p), int(labels[i % len(labels)])) for i, p in enumerate(picks)]


def connected(members, grid):
    """Whether the voxels of one tree form a connected region."""
    members = set(members)
    start = next(iter(members))
    seen, stack = {start}, [start]
    while stack:
        p = stack.pop()
        for q in grid(p):
            if q in members and q not in seen:
                seen.add(q)
                stack.append(q)
    return seen == members


def test_forest_on_a_photograph_is_a_forest(lab_crop, A4):
    h, w, _ = lab_crop.shape
    rng = np.random.default_rng(5)
    seeds = photo_seeds(h, w, 12, [1, 2, 3], rng)
    forest = pyvek.CreateDTForest(mimage(lab_crop), A4, seed_list(seeds), 30.0, 0.5)
    label, root, pred = (labels_of(forest.GetLabel()), labels_of(forest.GetRoot()), labels_of(forest.GetPred()))
    order, delay = labels_of(forest.GetOrder()), labels_of(forest.GetDelay())
    assert set(label) <= {l for _, l in seeds}
    reached = [p for p in range(h * w) if root[p] >= 0]
    assert sorted(order[p] for p in reached) == list(range(len(reached)))
    for p in reached:
        assert delay[p] == (order[p] - order[pred[p]] if pred[p] >= 0 else 0)
        assert label[p] == label[root[p]]
    grid = Grid(w, h, A4)
    trees = collections.defaultdict(list)
    for p in reached:
        trees[root[p]].append(p)
    assert all(connected(members, grid) for members in trees.values())
    # A seed conquered by another tree (with delta 30 some are) keeps a set holding only itself.
    assert any(root[s] != s for s, _ in seeds)
    sets = forest.GetSets()
    for s, _ in seeds:
        if root[s] != s:
            assert elems(sets[s]) == [s]
            assert pred[s] >= 0 and delay[s] != 0
        else:
            assert sorted(elems(sets[s])) == sorted(trees[s])


def test_seeds_keep_their_labels_with_no_handicap(lab_crop, A4):
    h, w, _ = lab_crop.shape
    seeds = photo_seeds(h, w, 16, [1, 2, 3, 4], np.random.default_rng(9))
    mimg, S = mimage(lab_crop), seed_list(seeds)
    for got in (pyvek.DynamicSetRootPolicy(mimg, A4, S, 0, True), pyvek.DynamicSetMinRootPolicy(mimg, A4, S, 0, True),
                pyvek.DynTreeRoot(mimg, A4, S, 0, 1.0, None, 0.0), pyvek.DynTreeClosestRoot(mimg, A4, S, 0, 1.0, None, 0.0)):
        lab = labels_of(got)
        assert all(lab[p] == l for p, l in seeds)
        assert set(lab) <= {l for _, l in seeds}


# ---- The forest's getters -----------------------------------------------------------------------

def test_cost_getter_takes_square_roots_and_copies(A4):
    feats = np.zeros((2, 2, 1), np.float32)
    forest = pyvek.CreateDTForest(mimage(feats), A4, seed_list([(0, 1)]), 0.0, 0.0)
    c = forest.cost
    c[1] = 4.0
    c[2] = -1.0
    got = np.asarray(forest.GetCost(True).AsNumPy()).reshape(-1)
    assert got[1] == 2.0 and math.isnan(got[2])
    plain = forest.GetCost()
    assert np.asarray(plain.AsNumPy()).reshape(-1)[1] == 4.0
    # Copies: later changes to the forest do not reach them.
    label = forest.GetLabel()
    forest.label[0] = (9,)
    assert labels_of(label)[0] == 1


def test_sets_getter_lists_the_trees_in_voxel_order(A4):
    feats = np.arange(16, dtype=np.float32).reshape(4, 4, 1)
    forest = pyvek.CreateDTForest(mimage(feats), A4, seed_list([(10, 1), (3, 2)]), 0.0, 0.0)
    sets = forest.GetSets()
    assert list(sets) == [3, 10]
    assert elems(sets[3])[0] == 3 and elems(sets[10])[0] == 10
    del forest
    assert elems(sets[3])[0] == 3  # the views keep the forest alive
