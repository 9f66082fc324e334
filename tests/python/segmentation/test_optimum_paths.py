"""Optimum paths along borders, single contour paths and their filling, box labels and the anchor
queries of a contour editor, through the module, against scipy and numpy models."""
import heapq
import textwrap

import numpy as np
import pytest
import scipy.sparse as sp
from conftest import run_python
from scipy import ndimage
from scipy.sparse.csgraph import dijkstra
from skimage import data

import pyvek

FMAX = np.finfo(np.float32).max
CROSS = ndimage.generate_binary_structure(2, 1)


def image(arr):
    arr = np.ascontiguousarray(arr, dtype=np.int32)
    return pyvek.CreateImageFromNumPy(arr, arr.ndim == 3)


def maps(ys, xs):
    pathval = pyvek.CreateFImage(xs, ys, 1)
    pathval.FromNumPy(np.full((1, ys, xs), FMAX, np.float32))
    return pathval, image(np.full((ys, xs), -1))


def fimage(arr):
    f = pyvek.CreateFImage(arr.shape[1], arr.shape[0], 1)
    f.FromNumPy(np.ascontiguousarray(arr[None], dtype=np.float32))
    return f


def elems(s):
    return [] if s is None else [int(e) for e in s.AsNumPy()]


def sides():
    """Displacements of the 8-neighbourhood with the voxels on their left and right."""
    A = pyvek.Circular(1.5)
    L, R = pyvek.LeftSide(A, 1.0), pyvek.RightSide(A, 1.0)
    return [(A[i][:2], L[i][:2], R[i][:2]) for i in range(1, A.n)]


def arc_graph(ys, xs, cost):
    """Every 8-neighbour arc p -> q with cost(l, r) of the side voxels (p standing for one outside)."""
    rows, cols, vals = [], [], []
    yy, xx = np.mgrid[0:ys, 0:xs]
    p = (yy * xs + xx).ravel()
    for (dx, dy), (lx, ly), (rx, ry) in sides():
        qx, qy = xx.ravel() + dx, yy.ravel() + dy
        ok = (qx >= 0) & (qx < xs) & (qy >= 0) & (qy < ys)

        def side(sx, sy):
            ux, uy = xx.ravel() + sx, yy.ravel() + sy
            inside = (ux >= 0) & (ux < xs) & (uy >= 0) & (uy < ys)
            return np.where(inside, uy * xs + ux, p)

        l, r = side(lx, ly), side(rx, ry)
        rows.append(p[ok])
        cols.append((qy * xs + qx)[ok])
        # Explicit zeros would be taken for missing arcs.
        vals.append(cost(l[ok], r[ok]) + 1e-300)
    n = ys * xs
    return sp.csr_matrix((np.concatenate(vals), (np.concatenate(rows), np.concatenate(cols))), shape=(n, n))


def pow256(base):
    return np.maximum(base, 0.0) ** 256


def band_dist(bands):
    flat = bands.reshape(-1, bands.shape[-1]).astype(np.float64)
    return lambda l, r: np.sqrt(((flat[l] - flat[r]) ** 2).sum(1))


def path_cost(G, path):
    return sum(G[a, b] for a, b in zip(path[:-1], path[1:]))


def assert_simple_8_path(path, xs, src, dst):
    assert path[0] == src and path[-1] == dst and len(set(path)) == len(path)
    for a, b in zip(path[:-1], path[1:]):
        assert max(abs(a % xs - b % xs), abs(a // xs - b // xs)) == 1


def assert_maps_after(pathval, pred, path):
    pv = pathval.AsNumPy().ravel()
    assert (pred.AsNumPy() == -1).all()
    on = np.zeros(pv.size, bool)
    on[path] = True
    assert (pv[on] == -FMAX).all() and (pv[~on] == FMAX).all()


def scenes():
    rng = np.random.default_rng(3)
    yy, xx = np.mgrid[0:40, 0:48]
    disk = ((yy - 20) ** 2 + (xx - 22) ** 2 < 150).astype(np.float32)
    colour = np.stack([disk * 200 + 20, disk * 90 + 40, (1 - disk) * 120], -1) + rng.normal(0, 8, (40, 48, 3))
    grey = data.camera()[200:248, 220:276].astype(np.float32)[..., None]
    return [("colour", colour.astype(np.float32), 1.0), ("camera", grey, 30.0), ("colour small sigma", colour, 0.5)]


@pytest.mark.parametrize("name,bands,sigma", scenes(), ids=lambda v: v if isinstance(v, str) else "")
def test_optimum_path_has_the_least_cost_and_leaves_clean_maps(name, bands, sigma):
    ys, xs = bands.shape[:2]
    mimg = pyvek.CreateMImageFromNumPy(np.ascontiguousarray(bands))
    G = arc_graph(ys, xs, lambda l, r: pow256(1.0 - band_dist(bands)(l, r) / (256.0 * sigma)))
    pathval, pred = maps(ys, xs)
    src, dst = 0, ys * xs - 1
    first = elems(pyvek.FindOptPath(mimg, src, dst, sigma, pathval, pred))
    assert_simple_8_path(first, xs, src, dst)
    best = dijkstra(G, indices=src)[dst]
    assert path_cost(G, first) == pytest.approx(best, rel=1e-4, abs=1e-30)
    assert_maps_after(pathval, pred, first)
    # A second path from the first's end may start there, but never crosses it.
    other = xs - 1
    second = elems(pyvek.FindOptPath(mimg, dst, other, sigma, pathval, pred))
    assert_simple_8_path(second, xs, dst, other)
    assert set(second) & set(first) == {dst}
    assert_maps_after(pathval, pred, first + second[1:])


def model_search(bands, sigma, src, dst, pv):
    """The search as the library defines it, step by step: float32 path values (the arc cost in double
    added to the value, the sum rounded to float32), voxels leaving a binary heap least value first,
    then least index, each once, dst stopping it. Updates pv like the library; returns the path."""
    ys, xs, m = bands.shape
    flat = bands.reshape(-1, m).astype(np.float32)
    scale = 256.0 * float(np.float32(sigma))
    arcs = sides()

    def cost(l, r):
        d = np.float32(0)
        for k in range(m):
            t = np.float32(flat[r, k] - flat[l, k])
            d = np.float32(d + t * t)
        x = max(1.0 - float(np.sqrt(d)) / scale, 0.0)
        for _ in range(8):
            x *= x
        return x

    pv[src], pv[dst] = 0.0, FMAX
    pred, removed, heap = {src: -1}, set(), [(0.0, src)]
    while heap:
        value, p = heapq.heappop(heap)
        if p in removed or value != float(pv[p]):
            continue
        removed.add(p)
        if p == dst:
            break
        x, y = p % xs, p // xs

        def at(sx, sy):
            inside = 0 <= x + sx < xs and 0 <= y + sy < ys
            return (y + sy) * xs + x + sx if inside else p

        for (dx, dy), (lx, ly), (rx, ry) in arcs:
            if not (0 <= x + dx < xs and 0 <= y + dy < ys) or (y + dy) * xs + x + dx in removed:
                continue
            q = (y + dy) * xs + x + dx
            offered = np.float32(value + cost(at(lx, ly), at(rx, ry)))
            if offered < pv[q]:
                pv[q], pred[q] = offered, p
                heapq.heappush(heap, (float(offered), q))
    path, v = [dst], dst
    while v != src and v in pred:
        v = pred[v]
        path.append(v)
    for v in pred:
        pv[v] = FMAX
    pv[dst] = FMAX
    pv[path] = -FMAX
    return path[::-1]


# Random images with ties: few grey levels make equal arc costs, and steps beyond 256 sigma cost
# nothing, so that neighbours are offered the very value leaving the queue.
@pytest.mark.parametrize("shape,bands,levels,sigma", [((23, 31), 1, 4, 0.3), ((17, 40), 3, 256, 0.05),
                                                      ((32, 29), 1, 256, 4.0), ((1, 37), 2, 3, 0.01),
                                                      ((30, 1), 1, 256, 1.0)])
def test_optimum_path_equals_the_heap_search_on_random_images(shape, bands, levels, sigma):
    rng = np.random.default_rng(sum(shape) * levels)
    ys, xs = shape
    img = (rng.integers(0, levels, (ys, xs, bands)) * (255 // max(levels - 1, 1))).astype(np.float32)
    img += rng.random((ys, xs, bands), np.float32) * 0.5 * (levels > 4)
    mimg = pyvek.CreateMImageFromNumPy(np.ascontiguousarray(img))
    pathval, pred = maps(ys, xs)
    pv = np.full(ys * xs, FMAX, np.float32)
    n = ys * xs
    # Successive paths between random voxels, corners and borders included: later ones avoid the
    # earlier ones, as the kept maps make them.
    ends = [(0, n - 1), (xs - 1, n - xs)] + [tuple(rng.integers(0, n, 2)) for _ in range(4)]
    for src, dst in ends:
        got = elems(pyvek.FindOptPath(mimg, int(src), int(dst), sigma, pathval, pred))
        assert got == model_search(img, sigma, int(src), int(dst), pv), (src, dst)
        np.testing.assert_array_equal(pathval.AsNumPy().ravel(), pv)
        assert (pred.AsNumPy() == -1).all()


def test_optimum_path_with_probabilities_has_the_least_cost():
    _, bands, _ = scenes()[0]
    ys, xs = bands.shape[:2]
    rng = np.random.default_rng(5)
    obj = ndimage.gaussian_filter(rng.random((ys, xs)), 2).astype(np.float32)
    bkg = (1 - obj).astype(np.float32)
    sigma, gamma = 2.0, 0.05
    dist = band_dist(bands)
    o, b = obj.ravel().astype(np.float64), bkg.ravel().astype(np.float64)
    G = arc_graph(ys, xs, lambda l, r: pow256(
        1 + (-dist(l, r) / sigma - np.abs(o[r] - o[l]) / gamma - np.abs(b[r] - b[l]) / gamma) / 256))
    pathval, pred = maps(ys, xs)
    src, dst = 5 * xs + 3, (ys - 4) * xs + xs - 7
    path = elems(pyvek.FindOptPathWithProb(pyvek.CreateMImageFromNumPy(bands), fimage(obj), fimage(bkg), src, dst,
                                           sigma, gamma, pathval, pred))
    assert_simple_8_path(path, xs, src, dst)
    assert path_cost(G, path) == pytest.approx(dijkstra(G, indices=src)[dst], rel=1e-4, abs=1e-30)
    assert_maps_after(pathval, pred, path)


def test_optimum_path_edge_cases():
    bands = np.random.default_rng(1).random((12, 12, 2)).astype(np.float32)
    mimg = pyvek.CreateMImageFromNumPy(bands)
    pathval, pred = maps(12, 12)
    assert elems(pyvek.FindOptPath(mimg, 30, 30, 1.0, pathval, pred)) == [30]
    assert_maps_after(pathval, pred, [30])
    # dst enclosed by a ring of earlier path voxels: dst alone, and the visited voxels restored.
    pathval, pred = maps(12, 12)
    pv = np.full((1, 12, 12), FMAX, np.float32)
    pv[0, 4:9, 4:9] = -FMAX
    pv[0, 5:8, 5:8] = FMAX
    pathval.FromNumPy(pv)
    dst = 6 * 12 + 6
    assert elems(pyvek.FindOptPath(mimg, 0, dst, 1.0, pathval, pred)) == [dst]
    expect = pv.copy()
    expect[0, 6, 6] = -FMAX
    np.testing.assert_array_equal(pathval.AsNumPy().reshape(expect.shape), expect)
    assert (pred.AsNumPy() == -1).all()
    # Maps that were never set up (pred 0 everywhere) neither hang the path nor leak into it.
    pathval, pred = maps(12, 12)
    pred.FromNumPy(np.zeros((12, 12), np.int32))
    path = elems(pyvek.FindOptPath(mimg, 0, 143, 1.0, pathval, pred))
    assert_simple_8_path(path, 12, 0, 143)


def blob_label(shape=(48, 56)):
    yy, xx = np.mgrid[0:shape[0], 0:shape[1]]
    lab = (((yy - 22) / 14.0) ** 2 + ((xx - 26) / 19.0) ** 2 < 1).astype(np.int32) * 3
    lab[40:44, 48:52] = 3  # a smaller component, dropped
    return lab


def test_single_path_contour_is_a_closed_border_chain():
    lab = blob_label()
    out = pyvek.SinglePathContour(image(lab)).AsNumPy()
    on = out != 0
    assert set(np.unique(out[on])) == {3}
    comp = ndimage.label(lab != 0)[0] == 1
    border = comp & ~ndimage.binary_erosion(comp, CROSS, border_value=0)
    assert (border[on]).all()
    # Closed and 8-connected: one component, every voxel with two chain neighbours.
    assert ndimage.label(on, np.ones((3, 3)))[1] == 1
    neigh = ndimage.convolve(on.astype(int), np.ones((3, 3), int), mode="constant") - 1
    assert (neigh[on] >= 2).all()
    filled = pyvek.FillContour(image(out)).AsNumPy() != 0
    dice = 2 * (filled & comp).sum() / (filled.sum() + comp.sum())
    assert dice >= 0.98


def test_single_path_contour_of_an_empty_label(capfd):
    out = pyvek.SinglePathContour(image(np.zeros((10, 12)))).AsNumPy()
    assert not out.any()
    said = capfd.readouterr().out
    assert "vekReduceContour" in said and "No contour found." in said


@pytest.mark.parametrize("shape", [(40, 52), (12, 14, 16)])
def test_fill_contour_equals_binary_fill_holes(shape):
    rng = np.random.default_rng(len(shape))
    c = (rng.random(shape) < 0.35).astype(np.int32) * rng.integers(1, 4, shape)
    ring = np.zeros(shape, np.int32)
    ring[(slice(2, 9),) * len(shape)] = 5
    ring[(slice(3, 8),) * len(shape)] = 0
    for contour in (c, ring):
        got = pyvek.FillContour(image(contour)).AsNumPy()
        np.testing.assert_array_equal(got, ndimage.binary_fill_holes(contour != 0).astype(np.int32))


def test_bounding_box_array_to_label_without_boxes():
    out = pyvek.BoundingBoxArrayToLabel(image(np.ones((6, 7))), pyvek.BoundingBoxArray()).AsNumPy()
    assert out.shape == (6, 7) and not out.any()


def test_local_maximum_makes_one_pass_with_a_moving_centre():
    rng = np.random.default_rng(7)
    w = rng.integers(0, 50, (20, 22))
    disk = pyvek.Circular(2.0)
    disp = [disk[i][:2] for i in range(1, disk.n)]
    for p in rng.integers(0, w.size, 25):
        cur = int(p)
        for dx, dy in disp:
            x, y = cur % 22 + dx, cur // 22 + dy
            if 0 <= x < 22 and 0 <= y < 20 and w[y, x] > w.flat[cur]:
                cur = y * 22 + x
        assert pyvek.LocalMaximum(image(w), int(p), disk) == cur
    peak = np.zeros((5, 5))
    peak[2, 2] = 9
    assert pyvek.LocalMaximum(image(peak), 12, disk) == 12


def furthest_model(source, target, mask, p):
    region = ndimage.binary_dilation(source != target, CROSS)
    grad = ndimage.grey_dilation(target, footprint=CROSS) - ndimage.grey_erosion(target, footprint=CROSS)
    dist = np.full(source.size, -1)
    if region.flat[p]:
        dist[p] = 0
        queue, ys, xs = [p], *source.shape
        for q in queue:
            for dy in (-1, 0, 1):
                for dx in (-1, 0, 1):
                    x, y = q % xs + dx, q // xs + dy
                    if 0 <= x < xs and 0 <= y < ys and region[y, x] and dist[y * xs + x] < 0:
                        dist[y * xs + x] = dist[q] + 1
                        queue.append(y * xs + x)
    ok = region.ravel() & (grad.ravel() == 0) & (dist >= 0)
    if mask is not None:
        ok &= mask.ravel() != 0
    return int(np.argmax(np.where(ok, dist, -1))) if ok.any() else -1


def test_furthest_in_error_equals_a_breadth_first_model():
    rng = np.random.default_rng(11)
    yy, xx = np.mgrid[0:30, 0:34]
    target = ((yy - 15) ** 2 + (xx - 17) ** 2 < 80).astype(np.int32)
    source = ((yy - 13) ** 2 + (xx - 20) ** 2 < 110).astype(np.int32)
    mask = (rng.random(target.shape) < 0.7).astype(np.int32)
    err = np.flatnonzero(source != target)
    for p in list(rng.choice(err, 6)) + [0]:
        for m in (None, mask):
            got = pyvek.FurthestInError(image(source), image(target), None if m is None else image(m), int(p))
            assert got == furthest_model(source, target, m, int(p))
    assert pyvek.FurthestInError(image(target), image(target), None, 100) == -1


def square(ys, xs, y0, y1, x0, x1):
    m = np.zeros((ys, xs), np.int32)
    m[y0:y1, x0:x1] = 1
    return m


def test_query_for_anchors_moves_them_onto_the_contour_in_contour_order():
    gt = square(40, 40, 10, 30, 10, 30)
    contour = gt - ndimage.binary_erosion(gt, CROSS).astype(np.int32)
    source = square(40, 40, 12, 32, 8, 28)
    # Mid points of the source's sides (inside the error region), one listed twice, and a far one.
    anchors = [12 * 40 + 18, 22 * 40 + 27, 31 * 40 + 18, 22 * 40 + 8, 22 * 40 + 27, 2 * 40 + 2]
    got = elems(pyvek.QueryForAnchorsPosition(image(contour), image(source), image(gt),
                                              pyvek.CreateSetFromList(anchors[::-1])))
    assert len(got) == len(anchors)
    assert 2 * 40 + 2 in got
    moved = [g for g in got if g != 2 * 40 + 2]
    assert all(contour.flat[g] for g in moved)
    # Each front stops at a contour voxel nearest to its anchor (8-neighbour steps).
    cy, cx = np.nonzero(contour)
    for a in anchors[:5]:
        ay, ax = divmod(a, 40)
        nearest = np.maximum(abs(cy - ay), abs(cx - ax)).min()
        assert nearest == 2
        assert min(max(abs(g // 40 - ay), abs(g % 40 - ax)) for g in moved) == nearest
    # Along the square: the angle around its centre keeps turning one way from the first anchor.
    ang = np.unwrap([np.arctan2(g // 40 - 19.5, g % 40 - 19.5) for g in moved])
    assert got[0] == 10 * 40 + 19
    steps = np.diff(ang)
    assert (steps >= -1e-9).all() or (steps <= 1e-9).all()
    assert pyvek.QueryForAnchorsPosition(image(contour), image(source), image(gt), None) is None


def test_further_than_threshold_lists_positions_last_to_first():
    mask = np.zeros((20, 20), np.int32)
    mask[5, 5] = 1
    pts = np.array([[5, 8, 0], [15, 15, 0], [6, 6, 0], [0, 19, 0], [5, 2, 0]], np.int32)
    va = pyvek.CreateVoxelArrayFromNumPy(pts)
    far = [i for i, (x, y, _) in enumerate(pts) if (x - 5) ** 2 + (y - 5) ** 2 > 9]
    assert elems(pyvek.FurtherThanThreshold(va, image(mask), 3.0)) == far[::-1]
    assert elems(pyvek.FurtherThanThreshold(va, image(np.zeros((20, 20))), 3.0)) == list(range(len(pts)))[::-1]


ERRORS = [
    ("im = pyvek.CreateImageFromNumPy(np.zeros((4, 5), np.int32), False)\n"
     "other = pyvek.CreateImageFromNumPy(np.zeros((4, 6), np.int32), False)\n"
     "pyvek.FurthestInError(im, other, None, 0)", "Images with different domains:", "vekFurthestInError"),
    ("im = pyvek.CreateImageFromNumPy(np.zeros((4, 5), np.int32), False)\n"
     "other = pyvek.CreateImageFromNumPy(np.zeros((4, 6), np.int32), False)\n"
     "pyvek.QueryForAnchorsPosition(im, im, other, pyvek.CreateSetFromList([1]))",
     "Images with different domains:", "vekQueryForAnchorsPosition"),
    ("im = pyvek.CreateImageFromNumPy(np.zeros((4, 5), np.int32), False)\n"
     "pyvek.QueryForAnchorsPosition(im, im, im, pyvek.CreateSetFromList([1, 20]))",
     "Voxel index outside the image domain", "vekQueryForAnchorsPosition"),
    ("im = pyvek.CreateImageFromNumPy(np.zeros((4, 5), np.int32), False)\n"
     "pyvek.LocalMaximum(im, -1, pyvek.Circular(1.0))", "Voxel index outside the image domain", "vekLocalMaximum"),
    ("m = pyvek.CreateMImageFromNumPy(np.zeros((4, 5, 1), np.float32))\n"
     "pv = pyvek.CreateFImage(5, 4, 1); pr = pyvek.CreateImage(5, 4, 1)\n"
     "pyvek.FindOptPath(m, 0, 20, 1.0, pv, pr)", "Voxel index outside the image domain", "vekFindOptPath"),
    ("m = pyvek.CreateMImageFromNumPy(np.zeros((4, 5, 1), np.float32))\n"
     "pv = pyvek.CreateFImage(5, 4, 1); pr = pyvek.CreateImage(5, 4, 1)\n"
     "pyvek.FindOptPath(m, 0, 3, 0.0, pv, pr)", "Invalid sigma", "vekFindOptPath"),
    ("pyvek.SinglePathContour(pyvek.CreateImage(5, 4, 3))", "Label image must be 2D", "vekSinglePathContour"),
]


@pytest.mark.parametrize("body,message,where", ERRORS, ids=[e[2] + str(i) for i, e in enumerate(ERRORS)])
def test_bad_input_stops_with_the_library_error(body, message, where):
    done = run_python("import numpy as np\nimport pyvek\n" + textwrap.dedent(body))
    assert done.returncode == 255, done.stderr
    assert message in done.stderr and where in done.stderr
