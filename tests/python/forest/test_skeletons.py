"""Contour labelling, 2-D multiscale skeletons, the medial axis and the skeleton queries: against
OpenCV's contour tracer where it traces the same pixels, scikit-image's skeleton with SciPy's
neighbour counts and shortest paths, and plain Python models of the walks where the library's walk
differs from OpenCV's by design."""
import ctypes
from collections import deque

import cv2
import numpy as np
import pytest
from scipy import ndimage
from scipy.sparse import coo_matrix
from scipy.sparse.csgraph import shortest_path
from skimage import data as skdata
from skimage.morphology import skeletonize

import pyvek
import vek_ctypes as vc
from conftest import run_python

W1, W2 = 0.9016, 1.289


def module_image(a):
    return pyvek.CreateImageFromNumPy(np.ascontiguousarray(a, dtype=np.int32), a.ndim == 3)


def values(img, shape):
    return np.asarray(img.AsNumPy()).reshape(shape)


def set_list(S):
    return [] if S is None else [int(e) for e in np.asarray(S.AsNumPy()).ravel()]


@pytest.fixture(scope="module")
def lib(libvek):
    vc.bind(libvek)
    sigs = {
        "vekClockCircular": (vc.AdjRelP, [ctypes.c_float]),
        "vekLeftSide": (vc.AdjRelP, [vc.AdjRelP, ctypes.c_float]),
        "vekRightSide": (vc.AdjRelP, [vc.AdjRelP, ctypes.c_float]),
        "vekLabelContourPixelByGeoLen": (ctypes.c_void_p, [vc.ImageP]),
        "vekIntMSSkel2D": (vc.ImageP, [vc.ImageP, vc.AdjRelP, ctypes.c_int]),
        "vekDestroyFImage": (None, [ctypes.POINTER(ctypes.c_void_p)]),
    }
    vc.bind(libvek, sigs)
    return libvek


@pytest.fixture(scope="module")
def walk_relations(lib):
    A = lib.vekClockCircular(1.4142135)
    L, R = lib.vekLeftSide(A, 1.0), lib.vekRightSide(A, 1.0)
    offsets = [vc.relation_offsets(X) for X in (A, L, R)]
    for X in (A, L, R):
        lib.vekDestroyAdjRel(ctypes.byref(X))
    return offsets


def geo_lengths(lib, b):
    img = vc.image_from_array(lib, b)
    out = lib.vekLabelContourPixelByGeoLen(img)
    # a vekFImage: float *val first, n at the same place as the integer image's
    fimg = ctypes.cast(out, vc.ImageP).contents
    vals = np.ctypeslib.as_array(ctypes.cast(fimg.val, ctypes.POINTER(ctypes.c_float)), shape=(b.size,)).copy()
    lib.vekDestroyFImage(ctypes.byref(ctypes.c_void_p(out)))
    vc.destroy_image(lib, img)
    return vals.reshape(b.shape)


def walk_model(b, rel, lengths=False):
    """The contour walk as written: border pixels (a 4-neighbour of another value or outside) from
    the last; a start needs two valid arcs in its search; a depth-first walk that closes when a
    pixel not reached from the start directly touches the start."""
    A, L, R = rel
    ys, xs = b.shape
    flat = b.ravel()
    inside = lambda x, y: 0 <= x < xs and 0 <= y < ys
    border = np.zeros(b.size, bool)
    for p in range(b.size):
        if flat[p] == 0:
            continue
        x, y = p % xs, p // xs
        for dx, dy in ((0, -1), (-1, 0), (1, 0), (0, 1)):
            if not inside(x + dx, y + dy) or flat[x + dx + (y + dy) * xs] != flat[p]:
                border[p] = True
    pred = np.full(b.size, -1)
    out = np.zeros(b.size, np.float32 if lengths else np.int32)
    weight = [np.float32(0)] + [W1 if dx * dx + dy * dy == 1 else W2 for dx, dy, _ in A[1:]]

    def valid(ux, uy, i, q):
        if not border[q] or pred[q] != -1:
            return False
        lx, ly = ux + L[i][0], uy + L[i][1]
        rx, ry = ux + R[i][0], uy + R[i][1]
        if not inside(lx, ly) or flat[lx + ly * xs] == 0:
            return False
        return not inside(rx, ry) or flat[rx + ry * xs] == 0

    def neighbours(u):
        ux, uy = u % xs, u // xs
        for i in range(1, len(A)):
            qx, qy = ux + A[i][0], uy + A[i][1]
            if inside(qx, qy):
                yield i, ux, uy, qx + qy * xs

    def valid_start(p, count):
        if count[0] >= 2:
            return True
        if not border[p] or pred[p] != -1:
            return False
        for i, ux, uy, q in neighbours(p):
            if valid(ux, uy, i, q):
                count[0] += 1
                if valid_start(q, count):
                    return True
        return False

    for s in range(b.size - 1, -1, -1):
        if not border[s] or not valid_start(s, [0]):
            continue
        pred[s] = s
        out[s] = 0
        stack = [s]
        while stack:
            u = stack.pop()
            for i, ux, uy, q in neighbours(u):
                if q == s and pred[u] != s:
                    if pred[pred[u]] == s:
                        if lengths:
                            out[[u, pred[u], s]] = 0
                    elif not lengths:
                        k, v = 1, u
                        while v != s:
                            out[v] = k
                            k, v = k + 1, pred[v]
                        out[s] = k
                    stack = []
                    break
                if valid(ux, uy, i, q):
                    pred[q] = u
                    stack.append(q)
                    if lengths:
                        out[q] = np.float32(np.float64(out[u]) + weight[i])
    return out.reshape(b.shape)


def blobs(shape, sigma, keep, seed):
    rng = np.random.default_rng(seed)
    x = ndimage.gaussian_filter(rng.random(shape), sigma)
    return (x > np.quantile(x, 1 - keep)).astype(np.int32)


def ellipse(shape, centre, axes, angle):
    b = np.zeros(shape, np.uint8)
    cv2.ellipse(b, centre, axes, angle, 0, 360, 1, -1)
    return b.astype(np.int32)


# ---- Contour labelling ----


def test_label_cont_pixel_small_cases():
    square = np.zeros((7, 7), np.int32)
    square[2:5, 2:5] = 1
    expected = np.zeros((7, 7), np.int32)
    expected[2:5, 2:5] = [[4, 5, 6], [3, 0, 7], [2, 1, 8]]
    assert np.array_equal(values(pyvek.LabelContPixel(module_image(square)), square.shape), expected)
    single = np.zeros((6, 6), np.int32)
    single[3, 2] = 1
    line = np.zeros((6, 9), np.int32)
    line[2, 1:8] = 1
    diagonal = np.eye(7, dtype=np.int32)
    for b in (np.zeros((5, 5), np.int32), single, line, diagonal):
        assert not values(pyvek.LabelContPixel(module_image(b)), b.shape).any()


@pytest.mark.parametrize("centre,axes,angle", [((40, 36), (22, 12), 30), ((50, 44), (30, 18), 115),
                                               ((45, 45), (15, 15), 0), ((48, 40), (35, 10), 72)])
def test_label_cont_pixel_traces_opencv_contour_of_ellipses(centre, axes, angle):
    b = ellipse((90, 100), centre, axes, angle)
    lab = values(pyvek.LabelContPixel(module_image(b)), b.shape)
    contours, _ = cv2.findContours(b.astype(np.uint8), cv2.RETR_EXTERNAL, cv2.CHAIN_APPROX_NONE)
    assert len(contours) == 1
    peer = {(int(x), int(y)) for x, y in contours[0][:, 0, :]}
    ys, xs = np.nonzero(lab)
    assert {(int(x), int(y)) for x, y in zip(xs, ys)} == peer
    # numbered 1..N along a closed 8-path
    order = sorted(zip(lab[ys, xs], xs, ys))
    assert [k for k, _, _ in order] == list(range(1, len(order) + 1))
    for (_, x0, y0), (_, x1, y1) in zip(order, order[1:] + order[:1]):
        assert max(abs(x1 - x0), abs(y1 - y0)) == 1


@pytest.mark.parametrize("seed", range(4))
def test_contour_labellings_follow_the_walk(lib, walk_relations, seed):
    b = blobs((40, 48), 2.5, 0.45, seed)
    b[5:9, 30:33] = 2  # a second value touching the first: a label image
    lab = values(pyvek.LabelContPixel(module_image(b)), b.shape)
    assert np.array_equal(lab, walk_model(b, walk_relations))
    assert lab.max() > 20
    lengths = geo_lengths(lib, b)
    assert np.array_equal(lengths, walk_model(b, walk_relations, lengths=True))


def test_geodesic_lengths_along_a_square_and_a_three_pixel_loop(lib, walk_relations):
    square = np.zeros((8, 8), np.int32)
    square[2:6, 2:6] = 1
    g = geo_lengths(lib, square)
    lab = values(pyvek.LabelContPixel(module_image(square)), square.shape)
    # from the start (bottom right, 0) backwards along the numbering, one edge step per pixel
    n = lab.max()
    steps = [g[lab == k][0] for k in range(n, 0, -1)]
    assert steps[0] == 0 and np.allclose(np.diff(steps), W1, atol=1e-5)
    tromino = np.zeros((6, 6), np.int32)
    tromino[2, 2] = tromino[3, 2] = tromino[3, 3] = 1
    model = walk_model(tromino, walk_relations, lengths=True)
    assert np.array_equal(geo_lengths(lib, tromino), model)
    assert not values(pyvek.LabelContPixel(module_image(tromino)), tromino.shape).any()


# ---- 2-D skeletons ----


def edt_maps(b, side=0):
    C, R, L, _ = pyvek.EuclDistTrans(module_image(b), None, side, None, None, None)
    return values(C, b.shape), values(R, b.shape).ravel(), values(L, b.shape).ravel()


def skeleton_model(b, contour, side=0):
    """The salience from the roots of the 4-neighbours, as the integer skeleton defines it."""
    _, root, lab = edt_maps(b, side)
    ys, xs = b.shape
    c = contour.ravel()
    perim = np.zeros(lab.max() + 1, c.dtype)
    np.maximum.at(perim, lab, c)
    out = np.zeros(b.size, c.dtype)
    for p in range(b.size):
        l, r = lab[p], root[p]
        if l == 0 or r == p:
            continue
        x, y = p % xs, p // xs
        m = 0
        for dx, dy in ((0, -1), (-1, 0), (1, 0), (0, 1)):
            if not (0 <= x + dx < xs and 0 <= y + dy < ys):
                continue
            q = x + dx + (y + dy) * xs
            if lab[q] > l:
                m = -1
                break
            if lab[q] == l and root[q] != r:
                d = c[root[q]] - c[r]
                m = max(m, min(d, perim[l] - d))
        out[p] = m
    return out.reshape(b.shape)


def test_int_msskel_2d_against_model(lib):
    b = blobs((36, 40), 3.0, 0.5, 7)
    b[12:16, 14:18] = 0
    img = vc.image_from_array(lib, b)
    out = lib.vekIntMSSkel2D(img, None, 0)
    got = vc.array_from_image(out, b.shape)
    vc.destroy_image(lib, out)
    vc.destroy_image(lib, img)
    contour = values(pyvek.LabelContPixel(module_image(b)), b.shape)
    assert np.array_equal(got, skeleton_model(b, contour))


def test_msskel_2d_disc_hole_and_outputs():
    yy, xx = np.mgrid[:61, :61]
    disc = ((xx - 30) ** 2 + (yy - 30) ** 2 <= 22**2).astype(np.int32)
    S, D, L = pyvek.MSSkel2D(module_image(disc), None, 0, None, None)
    s = values(S, disc.shape)
    dist, root, lab = edt_maps(disc)
    own = root.reshape(disc.shape) == np.arange(disc.size).reshape(disc.shape)
    assert np.all(s[own & (disc > 0)] == 0)
    assert s.max() == pytest.approx(100)
    y, x = np.unravel_index(np.argmax(s), s.shape)
    assert abs(y - 30) <= 2 and abs(x - 30) <= 2
    assert np.array_equal(values(D, disc.shape), dist)
    assert np.array_equal(values(L, disc.shape).ravel(), lab)
    # a ring: outer contour and the hole's contour are two border components
    ring = disc & ((xx - 30) ** 2 + (yy - 30) ** 2 > 8**2)
    s = values(pyvek.MSSkel2D(module_image(ring), None, 0, None, None)[0], ring.shape)
    _, root, lab = edt_maps(ring)
    lab = lab.reshape(ring.shape)
    higher = np.zeros(ring.shape, bool)
    for dy, dx in ((0, 1), (1, 0), (0, -1), (-1, 0)):
        higher |= np.roll(lab, (dy, dx), (0, 1)) > lab
    skiz = (lab > 0) & higher & (root.reshape(ring.shape) != np.arange(ring.size).reshape(ring.shape))
    assert skiz.sum() > 20 and np.all(s[skiz] == 100)
    # nothing positive: no division by zero
    empty = values(pyvek.MSSkel2D(module_image(np.zeros((9, 9), np.int32)), None, 0, None, None)[0], (9, 9))
    assert np.all(empty == 0)


def ycbcr(r, g, b):
    c = pyvek.Color()
    c.SetValues((r, g, b))
    out = pyvek.RGBtoYCbCr(c, 255)
    return list(out.GetValues())


def test_color_msskel_2d_palette():
    b = np.zeros((30, 30), np.int32)
    b[5:25, 8:22] = 1
    y = np.asarray(pyvek.ColorMSSkel2D(module_image(b)).AsNumPy()).reshape(b.shape + (3,))
    s = values(pyvek.MSSkel2D(module_image(b), pyvek.Circular(1.5), 0, None, None)[0], b.shape)
    assert np.all(y[b == 0] == ycbcr(255, 255, 255))
    assert np.all(y[(b > 0) & (s <= 1) & (ndimage.binary_erosion(b) == 0)] == ycbcr(0, 0, 0))
    # the most salient pixel: v = 5.2 on the palette, red 204
    top = np.unravel_index(np.argmax(s), s.shape)
    assert list(y[top]) == ycbcr(204, 0, 0)
    v = s[(b > 0) & (s > 1)] / s.max() * 4.4 + 0.8
    assert len(np.unique(y[(b > 0) & (s > 1)], axis=0)) > 5 and v.min() < 3


def test_medial_axis_at_100_and_reconstruction():
    yy, xx = np.mgrid[:41, :41]
    b = (((xx - 20) / 15.0) ** 2 + ((yy - 20) / 9.0) ** 2 <= 1).astype(np.int32)
    ring = b & (((xx - 20) / 6.0) ** 2 + ((yy - 20) / 3.0) ** 2 > 1)
    for shape in (b, ring):
        S, D, L = pyvek.MSSkel2D(module_image(shape), pyvek.Circular(1.4142135), 0, None, None)
        s, d, lab = values(S, b.shape), values(D, b.shape), values(L, b.shape)
        ma = values(pyvek.MedialAxisTrans2D(module_image(shape), 100.0, 0), b.shape)
        assert np.array_equal(ma, np.where(s >= 100, d, 0))
        assert ma[np.unravel_index(np.argmax(s * (lab == 1)), s.shape)] > 0
    # the ring's SKIZ (zone of the outer contour touching the hole's zone) is kept
    higher = np.zeros(b.shape, bool)
    for step in ((0, 1), (1, 0), (0, -1), (-1, 0)):
        higher |= np.roll(lab, step, (0, 1)) > lab
    skiz = (lab > 0) & higher & (d > 0)
    assert skiz.sum() > 10 and np.all(ma[skiz] == d[skiz])
    one = np.zeros((9, 9), np.int32)
    for v, count, radius2 in ((4, 13, 4), (1, 5, 1)):
        one[4, 4] = v
        rec = values(pyvek.ShapeReconstruction(module_image(one), 7), one.shape)
        ball = (np.mgrid[:9, :9] - 4) ** 2
        assert np.array_equal(rec, np.where(ball.sum(0) <= radius2, 7, 0)) and (rec == 7).sum() == count


def test_horse_medial_axis_reconstructs_the_horse():
    horse = (~skdata.horse()).astype(np.int32)
    ma = pyvek.MedialAxisTrans2D(module_image(horse), 2.0, 0)
    rec = values(pyvek.ShapeReconstruction(ma, 1), horse.shape)
    iou = np.logical_and(rec, horse).sum() / np.logical_or(rec, horse).sum()
    assert iou >= 0.95


# ---- Skeleton points and paths ----


@pytest.fixture(scope="module")
def horse_skeleton():
    return skeletonize(~skdata.horse()).astype(np.int32)


def test_terminal_branch_and_end_points_match_neighbour_counts(horse_skeleton):
    sk = horse_skeleton
    img = module_image(sk)
    counts = ndimage.convolve(sk, np.ones((3, 3), np.int32), mode="constant") - sk
    on_frame = np.zeros(sk.shape, bool)
    on_frame[[0, -1], :] = on_frame[:, [0, -1]] = True
    terminal = (sk > 0) & (counts == 1) & ~on_frame
    branch = (sk > 0) & (counts > 2)
    end = (sk > 0) & (counts == 1)
    assert terminal.sum() > 3 and branch.sum() > 3
    flat = lambda m: sorted(np.flatnonzero(m).tolist(), reverse=True)
    assert np.array_equal(values(pyvek.TerminalPoints2D(img), sk.shape), terminal.astype(np.int32))
    assert set_list(pyvek.TerminalPointSet2D(img)) == flat(terminal)
    assert np.array_equal(values(pyvek.BranchPoints2D(img), sk.shape), 255 * branch.astype(np.int32))
    assert set_list(pyvek.BranchPointSet2D(img)) == flat(branch)
    assert set_list(pyvek.EndPoints(img, pyvek.Circular(1.5))) == flat(end)
    assert set_list(pyvek.SkeletonPoints(img)) == flat(sk > 0)
    # a segment touching the image border: an end point there, never a terminal point
    seg = np.zeros((5, 8), np.int32)
    seg[2, 0:5] = 1
    assert set_list(pyvek.TerminalPointSet2D(module_image(seg))) == [2 * 8 + 4]
    assert set_list(pyvek.EndPoints(module_image(seg), pyvek.Circular(1.5))) == [2 * 8 + 4, 2 * 8]


def test_find_path_on_skeleton_is_a_shortest_path(horse_skeleton):
    sk = horse_skeleton
    ys, xs = sk.shape
    pts = np.flatnonzero(sk)
    index = {p: k for k, p in enumerate(pts)}
    rows, cols = [], []
    for p in pts:
        x, y = p % xs, p // xs
        for dx in (-1, 0, 1):
            for dy in (-1, 0, 1):
                q = (x + dx) + (y + dy) * xs
                if (dx or dy) and 0 <= x + dx < xs and 0 <= y + dy < ys and sk.flat[q]:
                    rows.append(index[p])
                    cols.append(index[q])
    G = coo_matrix((np.ones(len(rows)), (rows, cols)), shape=(len(pts), len(pts))).tocsr()
    dist = shortest_path(G, unweighted=True, indices=[0])[0]
    img = module_image(sk)
    A = pyvek.Circular(1.5)
    reached = np.flatnonzero(np.isfinite(dist))
    for k in (reached[len(reached) // 3], reached[-1], 0):
        path = set_list(pyvek.FindPathOnSkeleton(img, A, int(pts[0]), int(pts[k])))
        assert len(path) == 1 + dist[k]
        assert path[0] == pts[0] and path[-1] == pts[k]
        for u, v in zip(path, path[1:]):
            assert max(abs(u % xs - v % xs), abs(u // xs - v // xs)) == 1 and sk.flat[v]


# ---- Contours as point lists and their approximation ----


def cyclic_equal(a, b):
    """True when b is a rotation of a, in either direction."""
    if len(a) != len(b):
        return False
    for seq in (b, b[::-1]):
        k = seq.index(a[0]) if a[0] in seq else -1
        if k >= 0 and seq[k:] + seq[:k] == a:
            return True
    return False


def test_contour_to_array_ring_and_thin_curves():
    ring = np.zeros((6, 6), np.int32)
    ring[1:4, 2:5] = 1
    ring[2, 3] = 0
    pts = [tuple(p[:2]) for p in pyvek.ContourToArray(module_image(ring)).AsList()]
    assert len(pts) == 8 and len(set(pts)) == 8 and pts[0] == (2, 1)
    for centre, axes, angle in (((30, 25), (18, 10), 20), ((25, 25), (12, 12), 0)):
        curve = np.zeros((50, 60), np.uint8)
        cv2.ellipse(curve, centre, axes, angle, 0, 360, 1, 1)
        # thinned, so that every pixel has two curve neighbours and OpenCV walks each once
        thin = skeletonize(curve > 0).astype(np.uint8)
        contours, _ = cv2.findContours(thin, cv2.RETR_EXTERNAL, cv2.CHAIN_APPROX_NONE)
        peer = [tuple(map(int, p)) for p in contours[0][:, 0, :]]
        assert len(set(peer)) == len(peer) == thin.sum()
        ours = [tuple(p[:2]) for p in pyvek.ContourToArray(module_image(thin.astype(np.int32))).AsList()]
        assert cyclic_equal(ours, peer)


def rdp_model(points, eps):
    def seg(p, a, b):
        L = sum((b[i] - a[i]) ** 2 for i in range(3))
        if L == 0:
            return sum((p[i] - a[i]) ** 2 for i in range(3))
        t = ((p[0] - a[0]) * (b[0] - a[0]) + (p[1] - a[1]) * (b[1] - a[1])) / L
        if t < 0:
            return sum((p[i] - a[i]) ** 2 for i in range(3))
        if t > 1:
            return sum((p[i] - b[i]) ** 2 for i in range(3))
        return (p[0] - (a[0] + t * (b[0] - a[0]))) ** 2 + (p[1] - (a[1] + t * (b[1] - a[1]))) ** 2

    if len(points) <= 2:
        return [points[0], points[-1]]
    dmax, k = -1.0, 0
    for i in range(1, len(points) - 1):
        d = seg(points[i], points[0], points[-1])
        if d > dmax:
            dmax, k = d, i
    if dmax > eps:
        return rdp_model(points[: k + 1], eps) + rdp_model(points[k:], eps)[1:]
    return [points[0], points[-1]]


def approx_model(points, eps):
    n = len(points)
    best, bi, bj = -1, 0, 1
    for i in range(n):
        for j in range(i + 1, n):
            d = sum((points[i][c] - points[j][c]) ** 2 for c in range(3))
            if d > best:
                best, bi, bj = d, i, j
    first = rdp_model(points[bi : bj + 1], eps)
    second = rdp_model(points[bj:] + points[: bi + 1], eps)
    return first + second[1:-1]


def voxel_array(points):
    return pyvek.CreateVoxelArrayFromNumPy(np.array([list(p) for p in points], dtype=np.int32))


@pytest.mark.parametrize("eps", [0.0, 0.9, 1.0, 2.5, 9.0])
def test_approx_voxel_array_and_contour_against_model(eps):
    b = ellipse((60, 70), (34, 30), (25, 14), 35)
    edge = (b - ndimage.binary_erosion(b)).astype(np.int32)
    contour = module_image(edge)
    pts = [tuple(p[:3]) for p in pyvek.ContourToArray(contour).AsList()]
    expected = approx_model(pts, eps)
    got = [tuple(p[:3]) for p in pyvek.ApproxVoxelArray(voxel_array(pts), eps).AsList()]
    assert got == expected
    assert [tuple(p[:3]) for p in pyvek.ApproxContour(contour, eps).AsList()] == expected
    square = [(0, 0, 0), (1, 0, 0), (2, 0, 0), (2, 1, 0), (2, 2, 0), (1, 2, 0), (0, 2, 0), (0, 1, 0)]
    assert [tuple(p[:3]) for p in pyvek.ApproxVoxelArray(voxel_array(square), eps).AsList()] == \
        approx_model(square, eps)
    # fewer than 2 points: a copy
    assert [tuple(p[:3]) for p in pyvek.ApproxVoxelArray(voxel_array([(3, 4, 0)]), eps).AsList()] == [(3, 4, 0)]


def test_voxel_array_to_set_and_nearest_in_contour():
    img = module_image(np.zeros((5, 7), np.int32))
    assert set_list(pyvek.CreateSetFromList([3, 2, 1])) == [1, 2, 3]  # the list's head is its last item
    assert set_list(pyvek.VoxelArrayToSet(img, voxel_array([(1, 2, 0), (6, 4, 0), (0, 0, 0)]))) == [15, 34, 0]
    mask = np.ones((20, 24), np.int32)
    mask[:, 11] = 0  # two zones
    contour = np.zeros_like(mask)
    contour[3, 2:9] = 1
    contour[15, 4] = 1
    seeds = [5 * 24 + 5, 3 * 24 + 6, 10 * 24 + 18]
    got = set_list(pyvek.NearestInContour(module_image(contour), pyvek.CreateSetFromList(seeds[::-1]), module_image(mask)))
    # a seed on the contour is its own nearest; a zone without contour returns its seed
    assert got[1] == seeds[1] and got[2] == seeds[2]
    # the first: a BFS over the 8-neighbourhood inside the mask, fewest steps, first index on ties
    steps = {seeds[0]: 0, seeds[1]: 0}
    owner = {seeds[0]: seeds[0], seeds[1]: seeds[1]}
    queue = deque([seeds[0], seeds[1]])
    while queue:
        u = queue.popleft()
        x, y = u % 24, u // 24
        for dy in (-1, 0, 1):
            for dx in (-1, 0, 1):
                q = (x + dx) + (y + dy) * 24
                if (dx or dy) and 0 <= x + dx < 24 and 0 <= y + dy < 20 and mask.flat[q] and q not in steps:
                    steps[q], owner[q] = steps[u] + 1, owner[u]
                    queue.append(q)
    mine = [p for p in np.flatnonzero(contour) if owner.get(p) == seeds[0]]
    assert got[0] == min(mine, key=lambda p: (steps[p], p))


# ---- Errors ----

ERRORS = [
    ("import numpy as np; pyvek.LabelContPixel(pyvek.CreateImageFromNumPy(np.ones((3,4,4),np.int32), True))",
     "Input image must be a 2D image"),
    ("import numpy as np; pyvek.MSSkel2D(pyvek.CreateImageFromNumPy(np.ones((3,4,4),np.int32), True), None, 0,"
     " None, None)", "Input image must be a 2D image"),
    ("pyvek.MedialAxisTrans2D(pyvek.CreateImage(8, 8, 1), 0.0, 0)", "Scale threshold must be within (0,100]"),
    ("pyvek.MedialAxisTrans2D(pyvek.CreateImage(8, 8, 1), 150.0, 0)", "Scale threshold must be within (0,100]"),
    ("pyvek.TerminalPoints2D(pyvek.CreateImage(4, 4, 3))", "It works for 2D images only"),
    ("pyvek.FindPathOnSkeleton(pyvek.CreateImage(4, 4, 1), pyvek.Circular(1.5), 0, 5)",
     "End points must be skeleton points"),
    ("import numpy as np; a = np.zeros((5, 5), np.int32); a[0, 0] = a[4, 4] = 1;"
     " pyvek.FindPathOnSkeleton(pyvek.CreateImageFromNumPy(a, False), pyvek.Circular(1.5), 0, 24)",
     "Path was not found"),
]


@pytest.mark.parametrize("code,message", ERRORS)
def test_errors_end_the_process(code, message):
    proc = run_python("import pyvek\n" + code)
    assert proc.returncode != 0 and message in proc.stderr


# ---- C-only helpers: point-to-segment distances, the simplification, lift and drop ----


class Voxel(ctypes.Structure):
    _fields_ = [("x", ctypes.c_int), ("y", ctypes.c_int), ("z", ctypes.c_int), ("t", ctypes.c_int)]


class VoxelArray(ctypes.Structure):
    _fields_ = [("n", ctypes.c_long), ("val", ctypes.POINTER(Voxel))]


VoxelP, VoxelArrayP = ctypes.POINTER(Voxel), ctypes.POINTER(VoxelArray)


@pytest.fixture(scope="module")
def geo(lib):
    sigs = {
        "vekPointToLineSqrDist": (ctypes.c_double, [VoxelP, VoxelP, VoxelP]),
        "vekPerpendicularDist": (ctypes.c_double, [VoxelP, VoxelP, VoxelP]),
        "vekRDP": (ctypes.c_void_p, [VoxelP, ctypes.c_long, ctypes.POINTER(ctypes.c_long), ctypes.c_double]),
        "vekCreateVoxelArray": (VoxelArrayP, [ctypes.c_long]),
        "vekDestroyVoxelArray": (None, [ctypes.POINTER(VoxelArrayP)]),
        "vekSplitByMaxDist": (None, [VoxelArrayP, ctypes.POINTER(VoxelArrayP), ctypes.POINTER(VoxelArrayP)]),
        "vekLiftImage": (vc.ImageP, [vc.ImageP]),
        "vekDropImage": (vc.ImageP, [vc.ImageP]),
    }
    vc.bind(lib, sigs)
    return lib


def rdp_call(lib, points, eps):
    arr = (Voxel * len(points))(*[Voxel(*p, 0) for p in points])
    n = ctypes.c_long()
    out = lib.vekRDP(arr, len(points), ctypes.byref(n), eps)
    got = [(v.x, v.y, v.z) for v in ctypes.cast(out, VoxelP)[: n.value]]
    ctypes.CDLL(None).free(ctypes.c_void_p(out))
    return got


def test_point_to_segment_distances_match_shapely(geo):
    from shapely.geometry import LineString, Point

    rng = np.random.default_rng(3)
    for _ in range(200):
        p, a, b = (tuple(int(v) for v in rng.integers(-20, 21, 2)) for _ in range(3))
        if rng.random() < 0.1:
            b = a
        got = geo.vekPointToLineSqrDist(Voxel(*p, 0, 0), Voxel(*a, 0, 0), Voxel(*b, 0, 0))
        peer = Point(p).distance(LineString([a, b]) if a != b else Point(a)) ** 2
        assert got == pytest.approx(peer, rel=1e-9, abs=1e-9)
        line = np.array(b, float) - np.array(a, float)
        if a[0] == b[0]:
            perp = abs(p[0] - a[0])
        else:
            d = np.array(p, float) - np.array(a, float)
            perp = abs(line[0] * d[1] - line[1] * d[0]) / np.linalg.norm(line)
        assert geo.vekPerpendicularDist(Voxel(*p, 0, 0), Voxel(*a, 0, 0), Voxel(*b, 0, 0)) == pytest.approx(perp)


def test_rdp_examples_and_model(geo):
    assert rdp_call(geo, [(0, 0, 0), (1, 0, 0), (2, 0, 0), (2, 1, 0), (2, 2, 0)], 0.0) == \
        [(0, 0, 0), (2, 0, 0), (2, 2, 0)]
    assert rdp_call(geo, [(k, 2 * k, 0) for k in range(9)], 0.0) == [(0, 0, 0), (8, 16, 0)]
    off = [(0, 0, 0), (3, 1, 0), (6, 0, 0), (9, 1, 0), (12, 0, 0)]
    assert rdp_call(geo, off, 1.0) == [(0, 0, 0), (12, 0, 0)]
    kept = rdp_call(geo, off, 0.9)
    assert (3, 1, 0) in kept and kept == rdp_model(off, 0.9)
    rng = np.random.default_rng(5)
    walk = [tuple(int(v) for v in p) + (0,) for p in np.cumsum(rng.integers(-3, 4, (60, 2)), axis=0)]
    for eps in (0.0, 2.0, 10.0):
        assert rdp_call(geo, walk, eps) == rdp_model(walk, eps)
    assert rdp_call(geo, [(4, 5, 0)], 1.0) == [(4, 5, 0)]


def test_split_by_max_dist(geo):
    pts = [(0, 0, 0), (1, 0, 0), (5, 1, 0), (6, 3, 0), (2, 4, 0), (0, 2, 0)]
    arr = geo.vekCreateVoxelArray(len(pts))
    for k, p in enumerate(pts):
        arr.contents.val[k] = Voxel(*p, 0)
    first, second = VoxelArrayP(), VoxelArrayP()
    geo.vekSplitByMaxDist(arr, ctypes.byref(first), ctypes.byref(second))
    as_list = lambda a: [(v.x, v.y, v.z) for v in a.contents.val[: a.contents.n]]
    # the farthest pair is (0, 3): (0,0)-(6,3)
    assert as_list(first) == pts[0:4] and as_list(second) == pts[3:] + pts[:1]
    for a in (arr, first, second):
        geo.vekDestroyVoxelArray(ctypes.byref(a))


def test_lift_and_drop(geo):
    plane = np.array([[0, -1, 3], [255, 2, -5]], np.int32)
    img = vc.image_from_array(geo, plane)
    vol = geo.vekLiftImage(img)
    v = vc.array_from_image(vol, (256, 2, 3))
    assert v[:, 0, 0].tolist() == [1] + [0] * 255 and not v[:, 0, 1].any() and v[:, 1, 0].all()
    drop = geo.vekDropImage(vol)
    assert np.array_equal(vc.array_from_image(drop, plane.shape), np.maximum(plane, -1))
    for im in (img, vol, drop):
        vc.destroy_image(geo, im)


C_ERRORS = [
    ("vekLiftImage", "(3, 3, 2)", 0, "It requires a 2D image"),
    ("vekLiftImage", "(3, 3, 1)", 256, "Values above 255 do not fit in 256 slices"),
    ("vekDropImage", "(3, 3, 1)", 1, "It requires a 3D binary image"),
    ("vekDropImage", "(3, 3, 4)", 2, "It requires a 3D binary image"),
    ("vekMSSkel2DDistMap", "(3, 3, 2)", 1, "Input image must be a 2D image"),
]


@pytest.mark.parametrize("fn,sizes,value,message", C_ERRORS)
def test_c_errors_end_the_process(libvek_path, fn, sizes, value, message):
    proc = run_python(f"""
        import ctypes, vek_ctypes as vc
        lib = vc.bind(ctypes.CDLL({libvek_path!r}))
        getattr(lib, {fn!r}).restype = vc.ImageP
        getattr(lib, {fn!r}).argtypes = [vc.ImageP]
        img = lib.vekCreateImage(*{sizes})
        img.contents.val[0] = {value}
        getattr(lib, {fn!r})(img)
        """)
    assert proc.returncode != 0 and message in proc.stderr


# ---- 3-D skeletons and the geodesic length search ----


def ball(shape, centre, radius):
    z, y, x = np.mgrid[: shape[0], : shape[1], : shape[2]]
    return ((x - centre[2]) ** 2 + (y - centre[1]) ** 2 + (z - centre[0]) ** 2 <= radius**2).astype(np.int32)


def msskel(b):
    return values(pyvek.MSSkel(module_image(b)), b.shape)


def test_msskel_ball_cylinder_and_hollow_ball():
    b = ball((32, 32, 32), (15.5, 15.5, 15.5), 11)
    s = msskel(b)
    _, root, _ = edt_maps(b)
    own = (root == np.arange(b.size)).reshape(b.shape) & (b > 0)
    assert np.all(s[own] == 0) and np.all(s[b > 0] >= 0) and np.all(s[b == 0] == 0)
    top = np.argwhere(s == s.max())
    assert np.all(np.abs(top - 15.5).max(axis=1) <= 2)
    z, y, x = np.mgrid[:32, :40, :40]
    cyl = (((x - 19.5) ** 2 + (y - 19.5) ** 2 <= 9**2) & (z >= 3) & (z < 29)).astype(np.int32)
    s = msskel(cyl)
    top = np.argwhere(s == s.max())
    assert np.all(np.hypot(top[:, 1] - 19.5, top[:, 2] - 19.5) <= 1)
    hollow = ball((34, 34, 34), (16.5, 16.5, 16.5), 14) - ball((34, 34, 34), (16.5, 16.5, 16.5), 6)
    s = msskel(hollow)
    _, root, lab = edt_maps(hollow)
    lab = lab.reshape(hollow.shape)
    higher = np.zeros(hollow.shape, bool)
    for axis in range(3):
        for step in (1, -1):
            higher |= np.roll(lab, step, axis) > lab
    skiz = (lab > 0) & higher & (root != np.arange(hollow.size)).reshape(hollow.shape)
    others = s[(hollow > 0) & ~skiz]
    assert skiz.sum() > 50 and np.all(s[skiz] == np.float32(others.max() + 1))


class GLenNode(ctypes.Structure):
    _fields_ = [("voxel", ctypes.c_int), ("adjacent", vc.SetP), ("members", vc.SetP)]


class GLen(ctypes.Structure):
    _fields_ = [("node", ctypes.POINTER(GLenNode)), ("nnodes", ctypes.c_int), ("node_of_voxel", vc.c_int_p),
                ("A", vc.AdjRelP), ("pathval", ctypes.POINTER(ctypes.c_float)),
                ("gval", ctypes.POINTER(ctypes.c_float)), ("Q", ctypes.c_void_p), ("touched", vc.SetP),
                ("label", vc.ImageP), ("root", vc.ImageP)]


GLenP = ctypes.POINTER(GLen)


@pytest.fixture(scope="module")
def glen(lib):
    sigs = {
        "vekCreateGLenDataStruct": (GLenP, [vc.ImageP, vc.ImageP]),
        "vekDestroyGLenDataStruct": (None, [ctypes.POINTER(GLenP)]),
        "vekResetGLenDataStruct": (None, [GLenP]),
        "vekGeodesicLength": (ctypes.c_float, [GLenP, ctypes.c_int]),
        "vekGeodesicLength_Astar": (ctypes.c_float, [GLenP, ctypes.c_int]),
        "vekMaxGeodesicMeasure": (ctypes.c_float, [GLenP, vc.c_int_p, ctypes.c_int]),
        "vekInsertFHeap": (ctypes.c_bool, [ctypes.c_void_p, ctypes.c_int]),
    }
    vc.bind(lib, sigs)
    return lib


class Search:
    """A search structure over the interior distance transform of b, with its node graph."""

    def __init__(self, lib, b):
        self.lib, self.shape = lib, b.shape
        _, root, lab = edt_maps(b)
        self.root_img, self.lab_img = vc.image_from_array(lib, root.reshape(b.shape)), \
            vc.image_from_array(lib, lab.reshape(b.shape))
        self.gs = lib.vekCreateGLenDataStruct(self.root_img, self.lab_img)
        self.nodes = np.flatnonzero((lab != 0) & (root == np.arange(b.size)))
        g = self.gs.contents
        assert g.nnodes == len(self.nodes)
        assert [g.node[i].voxel for i in range(g.nnodes)] == self.nodes.tolist()
        self.coords = np.array(np.unravel_index(self.nodes, b.shape)).T
        index = {int(p): i for i, p in enumerate(self.nodes)}
        rows, cols, w = [], [], []
        for i, c in enumerate(self.coords):
            for d in np.ndindex(3, 3, 3):
                d = np.array(d) - 1
                q = c + d
                if d.any() and np.all(q >= 0) and np.all(q < b.shape):
                    j = index.get(int(np.ravel_multi_index(q, b.shape)))
                    if j is not None and lab[self.nodes[i]] == lab[self.nodes[j]]:
                        sq = int((d * d).sum())
                        rows.append(i), cols.append(j), w.append(W1 if sq == 1 else W2 if sq == 2 else 1.615)
        self.graph = coo_matrix((w, (rows, cols)), shape=(len(self.nodes),) * 2).tocsr()
        self.adj = [[] for _ in self.nodes]
        for i, j, ww in zip(rows, cols, w):
            self.adj[i].append((j, ww))

    def start(self, i):
        g = self.gs.contents
        g.pathval[i] = 0.0
        self.lib.vekInsertFHeap(g.Q, i)
        self.lib.vekInsertSet(ctypes.byref(g.touched), i)

    def close(self):
        self.lib.vekDestroyGLenDataStruct(ctypes.byref(self.gs))
        vc.destroy_image(self.lib, self.root_img)
        vc.destroy_image(self.lib, self.lab_img)


def astar_model(search, source, targets):
    """The estimated search as written, on a heap of (key, sequence) entries with stale ones
    skipped; after each target the entries still queued are keyed again by their path length."""
    import heapq

    f32 = np.float32
    path, g, done, heap, seq = {source: f32(0)}, {source: f32(0)}, set(), [(f32(0), 0, source)], [1]
    results = []
    for t in targets:
        if t in done:  # reached by an earlier query
            results.append(path[t])
            continue
        tc = search.coords[t].astype(np.float32)
        found = np.float32(np.finfo(np.float32).max)
        while heap:
            key, _, u = heapq.heappop(heap)
            if u in done or key != path[u]:
                continue
            done.add(u)
            path[u] = g[u]
            d = search.coords[u].astype(np.float32) - tc
            e = np.sqrt(f32(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]), dtype=np.float32)
            for v, w in search.adj[u]:
                if v in done:
                    continue
                gv = f32(np.float64(path[u]) + w)
                if path.get(v, np.inf) > f32(e + gv):
                    path[v], g[v] = f32(e + gv), gv
                    heapq.heappush(heap, (path[v], seq[0], v))
                    seq[0] += 1
            if u == t:
                queued = {v for _, _, v in heap if v not in done}
                heap = []
                for v in sorted(queued, key=lambda v: path[v]):
                    path[v] = g[v]
                    heapq.heappush(heap, (path[v], seq[0], v))
                    seq[0] += 1
                found = path[u]
                break
        results.append(found)
    return results


def test_geodesic_length_matches_dijkstra_and_estimated_search(glen):
    from scipy.sparse.csgraph import dijkstra

    b = ball((20, 20, 20), (9.5, 9.5, 9.5), 7)
    search = Search(glen, b)
    try:
        rng = np.random.default_rng(2)
        source = 0
        exact = dijkstra(search.graph, indices=[source])[0]
        targets = rng.choice(len(search.nodes), 12, replace=False).tolist()
        search.start(source)
        got = [glen.vekGeodesicLength(search.gs, int(search.nodes[t])) for t in targets]
        assert np.allclose(got, exact[targets], rtol=1e-5)
        glen.vekResetGLenDataStruct(search.gs)
        g = search.gs.contents
        assert all(g.pathval[i] == np.finfo(np.float32).max for i in range(g.nnodes)) and not g.touched
        search.start(source)
        estimated = [glen.vekGeodesicLength_Astar(search.gs, int(search.nodes[t])) for t in targets]
        assert np.all(np.array(estimated) >= exact[targets] * (1 - 1e-5))
        assert np.allclose(estimated, astar_model(search, source, targets), rtol=1e-5)
        glen.vekResetGLenDataStruct(search.gs)
        # roots at squared distances 1 and 2 from the first, none reached yet: the larger step weight
        p0 = search.coords[source]
        near = [i for i, c in enumerate(search.coords) if ((c - p0) ** 2).sum() in (1, 2)]
        by_sq = {int(((search.coords[i] - p0) ** 2).sum()): i for i in near}
        roots = (ctypes.c_int * 3)(*[int(search.nodes[i]) for i in (source, by_sq[1], by_sq[2])])
        assert glen.vekMaxGeodesicMeasure(search.gs, roots, 3) == pytest.approx(1.289)
        assert glen.vekMaxGeodesicMeasure(search.gs, roots, 1) == 0
    finally:
        search.close()
