"""Distance transforms through the module, against a plain Python model of the forest loop,
SciPy's exact Euclidean distance transform and SciPy's Dijkstra on the mask's grid graph."""
import heapq
import itertools

import numpy as np
import pytest
from scipy import ndimage
from scipy.sparse import coo_matrix
from scipy.sparse.csgraph import dijkstra
from skimage.measure import label as sk_label

import pyvek
from conftest import run_python
from module_arrays import module_image, values, view

INT_MAX = 2**31 - 1
FLT_MAX = np.finfo(np.float32).max


def float_values(fimg, n):
    """The n floats of a float image, in voxel order."""
    values = fimg.AsNumPy().ravel()
    assert values.size == n
    return values


def module_set(elems):
    """A module set listing elems in order."""
    head = None
    for e in reversed(list(elems)):
        node = pyvek.Set()
        node.elem = int(e)
        node.next = head
        head = node
    return head


def offsets_of(A):
    """The displacements of a relation, in stored order (its members are int pointers)."""
    dx, dy, dz = (view(getattr(A, m), A.n) for m in ("dx", "dy", "dz"))
    return list(zip(dx.tolist(), dy.tolist(), dz.tolist()))


def blobs(shape, sigma, keep, seed):
    rng = np.random.default_rng(seed)
    x = ndimage.gaussian_filter(rng.random(shape), sigma)
    return (x > np.quantile(x, 1 - keep)).astype(np.int32)


def initial(side, v):
    if side == 0:
        return INT_MAX if v > 0 else 0
    if side == 1:
        return INT_MAX if v == 0 else 0
    return INT_MAX


def model_forest(shape, offsets, C, seeds, L=None, shell=None):
    """The squared-distance forest as written: a heap keyed by (cost, insertion count) with stale
    entries skipped is the queue (least cost first, first in first out); seeds in order, a repeated
    seed queued again behind the others; a voxel offers each neighbour (relation order after the
    first, inside the domain) whose cost exceeds its own the squared distance to its own root, and
    the neighbour takes a strictly smaller one."""
    zs, ys, xs = (1,) + tuple(shape) if len(shape) == 2 else tuple(shape)
    n = xs * ys * zs
    C = list(C)
    R, P = [0] * n, [0] * n
    L = list(L) if L is not None else None
    heap, ticket, counter = [], [None] * n, itertools.count()

    def push(p):
        ticket[p] = next(counter)
        heapq.heappush(heap, (C[p], ticket[p], p))

    def coords(p):
        z, r = divmod(p, xs * ys)
        y, x = divmod(r, xs)
        return x, y, z

    for s in seeds:
        C[s], R[s], P[s] = 0, s, -1
        push(s)
    while heap:
        c, k, p = heapq.heappop(heap)
        if ticket[p] != k:
            continue
        ticket[p] = None
        if shell is not None and shell * shell < C[p]:
            continue
        x, y, z = coords(p)
        rx, ry, rz = coords(R[p])
        for dx, dy, dz in offsets[1:]:
            u, v, w = x + dx, y + dy, z + dz
            if not (0 <= u < xs and 0 <= v < ys and 0 <= w < zs):
                continue
            q = u + xs * (v + ys * w)
            if C[p] < C[q]:
                d = (u - rx) ** 2 + (v - ry) ** 2 + (w - rz) ** 2
                if d < C[q]:
                    C[q], R[q], P[q] = d, R[p], p
                    if L is not None:
                        L[q] = L[p]
                    push(q)
    return np.array(C), np.array(R), (np.array(L) if L is not None else None), np.array(P)


def border_voxels(label):
    """Non-zero voxels with a face neighbour of another value or outside the image."""
    padded = np.pad(label, 1, constant_values=np.iinfo(np.int32).min)
    other = np.zeros(label.shape, bool)
    for axis in range(label.ndim):
        for step in (-1, 1):
            other |= np.roll(padded, step, axis=axis)[(slice(1, -1),) * label.ndim] != label
    return (label != 0) & other


def border_components(label):
    """The border voxels numbered by components of one value under the 8- or 26-neighbourhood."""
    return sk_label(np.where(border_voxels(label), label, 0), background=0, connectivity=label.ndim)


def euclidean(label, side):
    img = module_image(label)
    C, R, L, P = pyvek.EuclDistTrans(img, None, side, None, None, None)
    return tuple(values(m, label.shape) for m in (C, R, L, P))


@pytest.mark.parametrize("shape", [(37, 45), (12, 10, 9)])
def test_eucl_dist_trans_matches_the_model_exactly(shape):
    rng = np.random.default_rng(3)
    coarse = rng.integers(-1, 4, tuple(s // 3 + 1 for s in shape))
    label = np.kron(coarse, np.ones((3,) * len(shape), np.int64))[tuple(slice(0, s) for s in shape)]
    label = np.where(rng.random(shape) < 0.05, rng.integers(-1, 4, shape), label).astype(np.int32)
    A = pyvek.Circular(1.4142135) if len(shape) == 2 else pyvek.Spheric(1.7320508)
    L0 = border_components(label)
    seeds = np.flatnonzero(L0.ravel())
    for side in (0, 1, 2):
        C0 = [initial(side, v) for v in label.ravel()]
        C, R, L, P = model_forest(shape, offsets_of(A), C0, seeds, L0.ravel())
        got = euclidean(label, side)
        for name, mine, model in zip("CRLP", got, (C, R, L, P)):
            np.testing.assert_array_equal(mine.ravel(), model, err_msg=f"side {side} map {name}")
        # Each seed and each voxel a path reached holds the squared distance to its root; the
        # others have root 0.
        cost, root = got[0].ravel(), got[1].ravel()
        reached = (L0.ravel() != 0) | ((np.array(C0) == INT_MAX) & (cost != INT_MAX))
        coords = np.array(np.unravel_index(np.arange(cost.size), shape))
        d = ((coords - coords[:, root]) ** 2).sum(axis=0)
        np.testing.assert_array_equal(cost[reached], d[reached])
        assert (root[~reached] == 0).all()


def test_exterior_and_interior_against_exact_transforms():
    # On 256^2 the model runs too: the library equals it everywhere, and both differ from the
    # exact transform only where propagation through 8-neighbours misses a closer border voxel.
    b = blobs((256, 256), 3, 0.15, seed=1)
    A = pyvek.Circular(1.4142135)
    C0 = [initial(1, v) for v in b.ravel()]
    model = model_forest(b.shape, offsets_of(A), C0, np.flatnonzero(border_components(b).ravel()))[0]
    got = euclidean(b, 1)[0]
    np.testing.assert_array_equal(got.ravel(), model)
    exact = np.rint(ndimage.distance_transform_edt(b == 0) ** 2).astype(np.int64)
    background = b == 0
    off = background & (got != exact)
    assert (got[background] >= exact[background]).all() and off.sum() <= 20

    for shape, sigma, keep in (((512, 512), 4, 0.2), ((64, 64, 64), 2, 0.3)):
        b = blobs(shape, sigma, keep, seed=2)
        C, R, _, _ = euclidean(b, 1)
        exact = np.rint(ndimage.distance_transform_edt(b == 0) ** 2).astype(np.int64)
        background = b == 0
        assert (C[background] >= exact[background]).all()
        assert (C[background] != exact[background]).mean() < 1e-4
        # Interior distances are measured to the object's own border voxels.
        C, R, _, _ = euclidean(b, 0)
        inner = np.rint(ndimage.distance_transform_edt(~border_voxels(b)) ** 2).astype(np.int64)
        objects = b != 0
        assert (C[objects] >= inner[objects]).all() and (C[objects] != inner[objects]).mean() < 1e-4
        assert (C[~objects] == 0).all()


def test_eucl_dist_trans_edge_cases():
    none = np.zeros((5, 6), np.int32)
    for side, fill in ((0, 0), (1, INT_MAX), (2, INT_MAX)):
        C, R, L, P = euclidean(none, side)
        assert (C == fill).all() and not R.any() and not L.any() and not P.any()
    dot = np.zeros((5, 5), np.int32)
    dot[2, 2] = 1
    C = euclidean(dot, 1)[0]
    assert C[2, 2] == 0 and C[1, 2] == C[2, 1] == 1 and C[1, 1] == C[3, 3] == 2
    # Negative labels are background inside, objects outside.
    neg = np.array([[-1, -1, 0, 0, 0]] * 3, np.int32)
    assert not euclidean(neg, 0)[0].any()
    np.testing.assert_array_equal(euclidean(neg, 1)[0][1], [0, 0, 1, 4, 9])
    # Touching objects of different labels: both sides of the contact are seeds.
    touch = np.zeros((5, 8), np.int32)
    touch[1:4, 1:4], touch[1:4, 4:7] = 1, 2
    C, _, L, _ = euclidean(touch, 0)
    assert (C[2, 3:5] == 0).all() and L[2, 3] != L[2, 4]


def test_border_and_set_transforms_match_the_model():
    b = blobs((40, 50), 2, 0.3, seed=6)
    img = module_image(b)
    A = pyvek.Circular(1.5)
    borders = np.flatnonzero(border_voxels(b).ravel())[::-1]  # the set lists the last voxel first
    C = model_forest(b.shape, offsets_of(A), [INT_MAX] * b.size, borders)[0]
    np.testing.assert_array_equal(values(pyvek.BorderDistTrans(img, A), b.shape).ravel(), C)
    elems = [5, 400, 1999, 400, 77]
    got = values(pyvek.SetDistTrans(module_set(elems), 50, 40, 1), b.shape).ravel()
    np.testing.assert_array_equal(got, model_forest(b.shape, offsets_of(A), [INT_MAX] * b.size, elems)[0])


def grid_graph(mask, offsets, weight):
    """The mask's voxels joined by the relation's displacements, with weight(squared length)."""
    idx = np.flatnonzero(mask.ravel())
    coords = np.array(np.unravel_index(idx, mask.shape)).T
    where = -np.ones(mask.size, np.int64)
    where[idx] = np.arange(idx.size)
    rows, cols, data = [], [], []
    for off in offsets[1:]:
        d = np.array(off[: mask.ndim][::-1])  # (dz,) dy, dx in array order
        target = coords + d
        ok = ((target >= 0) & (target < mask.shape)).all(axis=1)
        t = np.ravel_multi_index(target[ok].T, mask.shape)
        keep = where[t] >= 0
        rows.append(np.flatnonzero(ok)[keep])
        cols.append(where[t[keep]])
        data.append(np.full(keep.sum(), weight(int((d * d).sum()))))
    graph = coo_matrix((np.concatenate(data), (np.concatenate(rows), np.concatenate(cols))), (idx.size, idx.size))
    return graph.tocsr(), idx, where


def chamfer(u):
    return 0.9016 if u == 1 else 1.289 if u == 2 else 1.615


@pytest.mark.parametrize("shape,radius", [((120, 150), 1.5), ((30, 32, 28), 1.74), ((60, 70), 2.3)])
def test_geodesic_chamfer_distances_match_dijkstra(shape, radius):
    mask = blobs(shape, 2, 0.6, seed=len(shape))
    mask = (sk_label(mask, connectivity=mask.ndim) == 1).astype(np.int32) | (np.arange(mask.size) % 97 == 0).reshape(shape)
    A = pyvek.Circular(radius) if len(shape) == 2 else pyvek.Spheric(radius)
    graph, idx, where = grid_graph(mask, offsets_of(A), chamfer)
    seeds = idx[[0, idx.size // 2]]
    want = dijkstra(graph, directed=True, indices=where[seeds], min_only=True)
    got = pyvek.GeodesicDistTrans(module_set(seeds), module_image(mask), A)
    dist = float_values(got, mask.size)
    inside = dist[idx]
    reached = np.isfinite(want)
    np.testing.assert_allclose(inside[reached], want[reached], rtol=1e-5)
    assert (inside[~reached] == FLT_MAX).all()
    assert (dist[mask.ravel() == 0] == 0).all()


def test_geodesic_step_counts_and_float_thresholds():
    mask = blobs((50, 60), 2, 0.5, seed=8)
    mask[0, 0] = 1
    A = pyvek.Circular(1.4142135)
    graph, idx, where = grid_graph(mask, offsets_of(A), lambda u: 1.0)
    seeds = [int(idx[3]), 1 + 60 * 49 if mask.ravel()[1 + 60 * 49] == 0 else int(idx[-1])]
    steps, root = pyvek.GeodesicDistTransFromSet(module_image(mask), module_set(seeds), None)
    steps = values(steps, mask.shape).ravel()
    inside = [s for s in seeds if mask.ravel()[s]]
    want = dijkstra(graph, directed=True, indices=where[inside], min_only=True)
    reached = np.isfinite(want)
    np.testing.assert_array_equal(steps[idx][reached], want[reached].astype(np.int64))
    assert (steps[idx][~reached] == INT_MAX).all() and (steps[mask.ravel() == 0] == 0).all()
    root = values(root, mask.shape).ravel()
    assert set(root[idx][reached]) <= set(inside)
    # A float map to threshold: the chamfer distances of the same mask.
    dist = pyvek.GeodesicDistTrans(module_set(inside), module_image(mask), A)
    near = values(pyvek.FThreshold(dist, 0.0, 5.0, 1), mask.shape).ravel()
    assert near[inside].all() and near.sum() > len(inside)


def test_seeds_outside_the_mask_end_the_process():
    proc = run_python("""
        import pyvek
        mask = pyvek.CreateImage(3, 3, 1)
        S = pyvek.Set()
        S.elem = 4
        pyvek.GeodesicDistTrans(S, mask, pyvek.Circular(1.5))
        print("not reached")
    """)
    assert proc.returncode == 255
    assert proc.stderr == "\nError in vekGeodesicDistTrans: \nSeed set must be inside mask\n"
    proc = run_python("""
        import pyvek
        S = pyvek.Set()
        S.elem = 40
        pyvek.SetDistTrans(S, 3, 3, 1)
    """)
    assert proc.returncode == 255
    assert proc.stderr == "\nError in vekSetDistTrans: \nImage domain must be bigger\n"
