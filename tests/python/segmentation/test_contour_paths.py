"""Contour paths and anchors: walking a closed contour into paths cut at anchors, looking anchors
up, splitting paths, suggesting anchors where two segmentations disagree, painting paths."""
import gc

import numpy as np
import pytest
from scipy import ndimage
from skimage import draw, morphology

import pyvek

NOT_A_LIST = 'Input "paths" must be a list.'
# The clock circle: left, then clockwise on screen (y down).
CLOCK = [(0, 0), (-1, 0), (-1, -1), (0, -1), (1, -1), (1, 0), (1, 1), (0, 1), (-1, 1)]
EIGHT = np.ones((3, 3), bool)


def image(a):
    return pyvek.CreateImageFromNumPy(np.ascontiguousarray(a, dtype=np.int32), False)


def anchors(points):
    return pyvek.CreateVoxelArrayFromNumPy(np.array([[x, y, 0] for x, y in points], np.int32).reshape(-1, 3))


def xy(p, w):
    return p % w, p // w


def disc(shape, cy, cx, r):
    a = np.zeros(shape, np.int32)
    rr, cc = draw.disk((cy, cx), r, shape=shape)
    a[rr, cc] = 1
    return a


def border(obj):
    """Object voxels with a background 4-neighbour: an 8-connected contour."""
    return obj & ~ndimage.binary_erosion(obj.astype(bool), border_value=0)


# ---- pure-Python model of the walk ------------------------------------------------------------


def model_direction(obj, p):
    h, w = obj.shape
    x, y = xy(p, w)

    def in_obj(i):
        qx, qy = x + CLOCK[i][0], y + CLOCK[i][1]
        return 0 <= qx < w and 0 <= qy < h and obj[qy, qx] != 0

    i = next((i for i in range(1, 9) if in_obj(i)), None)
    if i is None:
        return 1
    for _ in range(9):
        if not in_obj(i):
            return i
        i = (i + 1) % 9
    return i


def model_paths(anchor_xy, contour, obj):
    h, w = contour.shape
    idx = [x + y * w for x, y in anchor_xy]
    on = [contour[y, x] != 0 for x, y in anchor_xy]
    i0 = on.index(True)
    n = h * w
    dist, pred, color = [0] * n, [-1] * n, [0] * n
    s = idx[i0]
    d0 = model_direction(obj, s)
    stack = [s]
    color[s] = 1
    while stack:
        p = stack.pop()
        color[p] = 2
        px, py = xy(p, w)
        if pred[p] == -1:
            d = d0
        else:
            ux, uy = xy(pred[p], w)
            d = CLOCK.index((ux - px, uy - py)) % 8 + 1
        found = []
        for step in range(9):
            hh = (d + step) % 9
            qx, qy = px + CLOCK[hh][0], py + CLOCK[hh][1]
            if not (0 <= qx < w and 0 <= qy < h):
                continue
            q = qx + qy * w
            if contour[qy, qx] == 0 or color[q] == 2:
                continue
            if dist[q] <= dist[p]:
                pred[q], dist[q] = p, dist[p] + 1
            if color[q] == 0:
                found.append(q)
        for q in reversed(found):
            stack.append(q)
            color[q] = 1
    far = s
    sx, sy = xy(s, w)
    for k in range(1, 9):
        qx, qy = sx + CLOCK[k][0], sy + CLOCK[k][1]
        if 0 <= qx < w and 0 <= qy < h and dist[qx + qy * w] > dist[far]:
            far = qx + qy * w

    def previous(k):
        for step in range(1, len(idx) + 1):
            g = (k - step) % len(idx)
            if on[g]:
                return g
        return k

    out = [[] for _ in idx]
    g = previous(i0)
    u = idx[g]
    c = far
    while c != -1:
        out[g].append(c)
        if c == u:
            g = previous(g)
            u = idx[g]
        c = pred[c]
    return [p[::-1] for p in out]


def thin_ellipse(shape=(48, 64)):
    obj = np.zeros(shape, np.int32)
    rr, cc = draw.ellipse(24, 32, 15, 24, shape=shape)
    obj[rr, cc] = 1
    curve = morphology.thin(border(obj).astype(bool)).astype(np.int32)
    return obj, curve


def adjacent8(p, q, w):
    (px, py), (qx, qy) = xy(p, w), xy(q, w)
    return max(abs(px - qx), abs(py - qy)) == 1


def test_clock_circle_is_the_walk_order():
    A = pyvek.ClockCircular(1.4142135)
    assert [A[i][:2] for i in range(A.n)] == CLOCK


def test_one_anchor_walks_a_thin_curve_once():
    obj, curve = thin_ellipse()
    h, w = curve.shape
    ys, xs = np.nonzero(curve)
    start = (int(xs[0]), int(ys[0]))
    got = pyvek.GetPaths(anchors([start]), image(curve), image(obj))
    assert len(got) == 1
    path = got[0]
    assert sorted(path) == sorted((ys * w + xs).tolist())
    assert path[0] == start[0] + start[1] * w
    assert all(adjacent8(a, b, w) for a, b in zip(path, path[1:]))
    assert adjacent8(path[-1], path[0], w)
    assert got == model_paths([start], curve, obj)


def test_anchors_in_walking_order_cut_the_walk():
    obj, curve = thin_ellipse()
    w = curve.shape[1]
    ys, xs = np.nonzero(curve)
    start = (int(xs[0]), int(ys[0]))
    walk = pyvek.GetPaths(anchors([start]), image(curve), image(obj))[0]
    cuts = [0, 17, 40, 71]
    pts = [xy(walk[c], w) for c in cuts]
    # An anchor off the curve, listed between them, gets an empty path.
    pts.insert(2, (0, 0))
    got = pyvek.GetPaths(anchors(pts), image(curve), image(obj))
    want = [walk[a:b] for a, b in zip(cuts, cuts[1:] + [len(walk)])]
    assert got[:2] + got[3:] == want
    assert got[2] == []
    with pytest.raises(RuntimeError, match="^No anchor in contour found.$"):
        pyvek.GetPaths(anchors([(0, 0), (1, 0)]), image(curve), image(obj))
    with pytest.raises(RuntimeError, match="^No anchor in contour found.$"):
        pyvek.GetPaths(anchors([]), image(curve), image(obj))


@pytest.mark.parametrize("shape_kind", ["disc", "bent", "thick"])
def test_walk_matches_the_model_on_thicker_and_bent_contours(shape_kind):
    shape = (40, 44)
    if shape_kind == "disc":
        obj = disc(shape, 20, 21, 12)
        contour = border(obj)
    elif shape_kind == "bent":
        obj = disc(shape, 20, 21, 14)
        obj[14:27, 21:] = 0  # a notch with sharp corners
        contour = border(obj)
    else:
        obj = disc(shape, 20, 20, 15)
        contour = obj - ndimage.binary_erosion(obj, iterations=3).astype(np.int32)
    ys, xs = np.nonzero(contour)
    order = np.argsort(ys * 100 + xs)
    pts = [(int(xs[order[i]]), int(ys[order[i]])) for i in (0, len(order) // 3, 2 * len(order) // 3)]
    got = pyvek.GetPaths(anchors(pts), image(contour), image(obj))
    assert got == model_paths(pts, contour, obj)


def test_walk_refuses_anchors_outside_the_image():
    obj, curve = thin_ellipse()
    with pytest.raises(RuntimeError, match="outside the image"):
        pyvek.GetPaths(anchors([(64, 3)]), image(curve), image(obj))


def test_get_direction_and_inside_outside_on_a_disc():
    shape = (30, 30)
    obj = disc(shape, 15, 15, 9)
    contour = border(obj)
    A = pyvek.ClockCircular(1.4142135)
    w = shape[1]
    for y, x in zip(*np.nonzero(contour)):
        p = int(x + y * w)
        assert pyvek._get_direction(image(obj), A, p) == model_direction(obj, p)
        inside, outside = pyvek.InsideOutSideNeighbour(image(obj), p)
        ix, iy = xy(inside, w)
        ox, oy = xy(outside, w)
        assert obj[iy, ix] == 1 and obj[oy, ox] == 0
    # Upper-left neighbour in the object, left and up in the background: after the object
    # direction 2 comes 3 (up); no object neighbour at all gives 1.
    small = np.zeros((5, 5), np.int32)
    small[1, 1] = 1
    assert pyvek._get_direction(image(small), A, 2 + 2 * 5) == 3
    assert pyvek._get_direction(image(np.zeros((5, 5), np.int32)), A, 12) == 1
    full = np.ones((5, 5), np.int32)
    assert pyvek._get_direction(image(full), A, 12) == 1  # every neighbour inside: back at the first
    with pytest.raises(RuntimeError, match="outside the image"):
        pyvek._get_direction(image(full), A, 25)


def test_inside_outside_falls_back_to_the_voxel_at_the_border():
    obj = np.zeros((8, 8), np.int32)
    obj[:, :4] = 1
    # (0, 3) on the left border: walking up, the object side (3, 2) lies inside the domain, the
    # background side (-3, 2) does not and falls back to the voxel.
    assert pyvek.InsideOutSideNeighbour(image(obj), 3 * 8) == (2 * 8 + 3, 3 * 8)
    with pytest.raises(RuntimeError, match="outside the image"):
        pyvek.InsideOutSideNeighbour(image(obj), 64)


# ---- path bookkeeping -------------------------------------------------------------------------


def test_anchor_lookup_and_splitting():
    paths = [[5, 6, 7], [8, 9], [7, 10]]
    assert pyvek.AnchorIndex(paths, 7) == 0
    assert pyvek.AnchorIndex(paths, 10) == 2
    assert pyvek.AnchorIndex(paths, 11) == -1
    assert pyvek.FindAnchorInPaths(paths, 9, False) == 1 and paths == [[5, 6, 7], [8, 9], [7, 10]]
    assert pyvek.FindAnchorInPaths(paths, 42, True) == -1 and paths == [[5, 6, 7], [8, 9], [7, 10]]
    assert pyvek.FindAnchorInPaths(paths, 6, True) == 0
    assert paths == [[5], [6, 7], [8, 9], [7, 10]]
    # Splitting at a path's first voxel leaves it empty and inserts the whole path after it.
    assert pyvek.FindAnchorInPaths(paths, 8, True) == 2
    assert paths == [[5], [6, 7], [], [8, 9], [7, 10]]
    assert pyvek.FindAnchorInPaths(paths, 10, True) == 4
    assert paths == [[5], [6, 7], [], [8, 9], [7], [10]]


def test_insert_anchor_and_split_paths():
    ref = image(np.zeros((6, 10), np.int32))
    paths = [[11, 12, 13], [14, 24, 34], [33, 32]]
    A = anchors([(1, 1), (4, 1), (3, 3)])
    assert pyvek.InsertAnchorAndSplitPaths(A, paths, ref, 9, 5) == 0
    assert paths == [[11, 12, 13], [14, 24, 34], [33, 32]] and len(A) == 3
    assert pyvek.InsertAnchorAndSplitPaths(A, paths, ref, 4, 2) == 2
    assert paths == [[11, 12, 13], [14], [24, 34], [33, 32]]
    assert A.AsList() == [[1, 1, 0], [4, 1, 0], [4, 2, 0], [3, 3, 0]]
    assert pyvek.InsertAnchorAndSplitPaths(A, paths, ref, 2, 3) == 4
    assert paths[-2:] == [[33], [32]] and A.AsList()[-1] == [2, 3, 0]
    with pytest.raises(RuntimeError, match="outside the image"):
        pyvek.InsertAnchorAndSplitPaths(A, paths, ref, 10, 0)
    assert len(A) == 5


def test_join_paths_and_paths_image_against_numpy():
    h, w = 7, 9
    ref = image(np.zeros((h, w), np.int32))
    paths = [[0, 1, 2, 11], [20, 30], [], [1, 40]]
    joined = pyvek.JoinPaths(paths, ref)
    flat = [p for path in paths for p in path]
    assert joined.AsList() == [[p % w, p // w, 0] for p in flat]
    want = np.zeros(h * w, np.int32)
    for path in paths:
        want[path] = np.arange(1, len(path) + 1)
    got = pyvek.PathsImage(paths, ref)
    assert np.array_equal(got.AsNumPy().ravel(), want)
    assert got.AsNumPy()[0, 1] == 1  # the later path wins
    assert pyvek.JoinPaths([], ref).n == 0


def test_fill_functions_against_numpy():
    h, w = 6, 8
    a = np.arange(h * w, dtype=np.int32).reshape(h, w)
    img = image(a)
    paths = [[0, 9, 18], [47]]
    pyvek.ImageFillPath(img, paths, -3)
    want = a.ravel().copy()
    want[[0, 9, 18, 47]] = -3
    assert np.array_equal(img.AsNumPy().ravel(), want)
    pts = [(1, 2), (7, 5), (0, 0)]
    pyvek.ImageFillVoxelArray(img, anchors(pts), 99)
    for x, y in pts:
        want[y * w + x] = 99
    assert np.array_equal(img.AsNumPy().ravel(), want)
    f = pyvek.CreateFImage(w, h, 1)
    pyvek.FImageFillVoxelArray(f, anchors(pts), 2.5)
    fw = np.zeros(h * w, np.float32)
    for x, y in pts:
        fw[y * w + x] = 2.5
    assert np.array_equal(f.AsNumPy().ravel(), fw)


def test_paths_are_checked_before_any_change():
    ref = image(np.zeros((4, 4), np.int32))
    A = anchors([(0, 0)])
    calls = [
        lambda p: pyvek.AnchorIndex(p, 1),
        lambda p: pyvek.FindAnchorInPaths(p, 1, True),
        lambda p: pyvek.InsertAnchorAndSplitPaths(A, p, ref, 1, 0),
        lambda p: pyvek.JoinPaths(p, ref),
        lambda p: pyvek.PathsImage(p, ref),
        lambda p: pyvek.ImageFillPath(ref, p, 1),
        lambda p: pyvek.FindAnchorSuggestionByArea(p, ref, ref, ref, ref, 0.5),
        lambda p: pyvek.SelectAnchorByLargestError(p, ref, ref, A, A),
        lambda p: pyvek.AddSecurityAnchors(ref, ref, ref, ref, 0, p, [[1]], A, A),
    ]
    for call in calls:
        for bad in [(1, 2), {0: [1]}, [[1], (2,)], [[0], 3]]:
            with pytest.raises(RuntimeError, match=f"^{NOT_A_LIST}$"):
                call(bad)
        with pytest.raises(RuntimeError, match="is not an int"):
            call([[0, 1], [2, "x"]])
    # Indices used on an image must lie inside it; nothing has changed when that is refused.
    for call in calls[3:6]:
        paths = [[1, 0], [16]]
        with pytest.raises(RuntimeError, match="outside the image"):
            call(paths)
        assert paths == [[1, 0], [16]]
    assert ref.AsNumPy().sum() == 0
    with pytest.raises(RuntimeError, match="outside the image"):
        pyvek.ImageFillVoxelArray(ref, anchors([(4, 0)]), 1)
    with pytest.raises(RuntimeError, match="outside the image"):
        pyvek.FImageFillVoxelArray(pyvek.CreateFImage(4, 4, 1), anchors([(0, -1)]), 1.0)


# ---- anchor suggestions -----------------------------------------------------------------------


def error_region(source, target):
    diff = source != target
    lab, n = ndimage.label(diff, EIGHT)
    if n == 0:
        return np.zeros_like(diff)
    sizes = ndimage.sum_labels(diff, lab, range(1, n + 1))
    largest = lab == (1 + int(np.argmax(sizes)))
    return ndimage.binary_dilation(largest, EIGHT)


def model_suggestion(paths, gradient, source, target, forbidden, window):
    region = error_region(source, target).ravel()
    g, f = gradient.ravel(), forbidden.ravel()
    window = min(max(window, 0.0), 1.0)
    counts = [sum(1 for p in path if region[p] and f[p] == 0) for path in paths]
    if not counts or max(counts) < 1:
        return -1
    L = paths[counts.index(max(counts))]
    size = len(L)
    half = size // 2
    wdt = float(np.float32(size) * np.float32(window)) * 0.5
    lo, hi = int(half - wdt), min(int(half + wdt), size)
    start = 0
    if lo > 0:
        start = lo
        while start > 0 and f[L[start]]:
            start -= 1
    ans = L[start]
    for j in range(start, hi):
        if f[L[j]] == 0 and g[L[j]] < g[ans]:
            ans = L[j]
    return ans


def contour_paths(obj, nanchors):
    contour = border(obj)
    ys, xs = np.nonzero(contour)
    start = (int(xs[0]), int(ys[0]))
    walk = pyvek.GetPaths(anchors([start]), image(contour), image(obj))[0]
    w = obj.shape[1]
    cuts = [len(walk) * k // nanchors for k in range(nanchors)]
    paths = [walk[a:b] for a, b in zip(cuts, cuts[1:] + [len(walk)])]
    return contour, paths, [xy(walk[c], w) for c in cuts]


def test_anchor_suggestion_by_area_matches_the_model():
    rng = np.random.default_rng(5)
    shape = (48, 48)
    source = disc(shape, 24, 22, 13)
    _, paths, _ = contour_paths(source, 6)
    gradient = rng.integers(0, 50, shape).astype(np.int32)
    for shift, window, forbid in [(4, 0.5, 0), (6, 1.0, 1), (3, 0.0, 2), (5, 2.0, 0), (4, -1.0, 1), (0, 0.5, 0)]:
        target = disc(shape, 24, 22 + shift, 13)
        forbidden = np.zeros(shape, np.int32)
        if forbid:
            forbidden[:: 2 + forbid, :] = 1
        got = pyvek.FindAnchorSuggestionByArea(paths, image(gradient), image(source), image(target),
                                               image(forbidden), window)
        assert got == model_suggestion(paths, gradient, source, target, forbidden, window)
    # Identical segmentations: no suggestion. Window 0: the middle voxel of the chosen path.
    same = pyvek.FindAnchorSuggestionByArea(paths, image(gradient), image(source), image(source),
                                            image(np.zeros(shape, np.int32)), 0.5)
    assert same == -1
    target = disc(shape, 24, 28, 13)
    flat = np.zeros(shape, np.int32)
    mid = pyvek.FindAnchorSuggestionByArea(paths, image(flat), image(source), image(target), image(flat), 0.0)
    chosen = next(p for p in paths if mid in p)
    assert chosen.index(mid) == len(chosen) // 2
    assert pyvek.FindAnchorSuggestionByArea(paths, image(gradient), image(source), image(target), image(flat), 5.0) == \
        pyvek.FindAnchorSuggestionByArea(paths, image(gradient), image(source), image(target), image(flat), 1.0)


def model_largest_error(paths, source, target, src, tgt):
    region = error_region(source, target).ravel()
    n = len(paths)
    if n == 0:
        return -1
    touched = [False] * n
    for i, path in enumerate(paths):
        if any(region[p] for p in path):
            touched[i] = touched[i - 1] = True
    best, largest = -1, 0
    for j in range(n):
        if touched[j]:
            d = sum((a - b) ** 2 for a, b in zip(src[j], tgt[j]))
            if d > largest:
                best, largest = j, d
    return best


def test_select_anchor_by_largest_error_matches_the_model():
    shape = (48, 48)
    source = disc(shape, 24, 22, 13)
    _, paths, src_pts = contour_paths(source, 8)
    for shift in (3, 6, 0):
        target = disc(shape, 24, 22 + shift, 13)
        tgt_pts = [(x + shift, y) for x, y in src_pts]
        got = pyvek.SelectAnchorByLargestError(paths, image(source), image(target), anchors(src_pts), anchors(tgt_pts))
        want = model_largest_error(paths, source, target, [(x, y, 0) for x, y in src_pts],
                                   [(x, y, 0) for x, y in tgt_pts])
        assert got == want
        assert (got == -1) == (shift == 0)
    # Moving one anchor further makes it the answer when its paths meet the error.
    target = disc(shape, 24, 26, 13)
    tgt_pts = [(x + 4, y) for x, y in src_pts]
    tgt_pts[3] = (tgt_pts[3][0] + 9, tgt_pts[3][1])
    got = pyvek.SelectAnchorByLargestError(paths, image(source), image(target), anchors(src_pts), anchors(tgt_pts))
    assert got == model_largest_error(paths, source, target, [(x, y, 0) for x, y in src_pts],
                                      [(x, y, 0) for x, y in tgt_pts])
    # Identical anchors, empty paths, short anchor arrays.
    assert pyvek.SelectAnchorByLargestError(paths, image(source), image(target), anchors(src_pts), anchors(src_pts)) == -1
    assert pyvek.SelectAnchorByLargestError([], image(source), image(target), anchors([]), anchors([])) == -1
    with pytest.raises(RuntimeError, match="shorter than the path list"):
        pyvek.SelectAnchorByLargestError(paths, image(source), image(target), anchors(src_pts[:3]), anchors(tgt_pts))


# ---- security anchors -------------------------------------------------------------------------


def security_fixture():
    """A rectangle and the same rectangle with a bump of 160 voxels on its top edge: the error
    component meets both contours at the two feet of the bump, inside the top path."""
    shape = (48, 48)
    source = np.zeros(shape, np.int32)
    source[14:40, 6:42] = 1
    target = source.copy()
    target[4:14, 16:32] = 1
    corners = [(6, 14), (41, 14), (41, 39), (6, 39)]
    return source, target, corners


def paths_at(obj, points):
    """The contour walked from points[0] and cut at each point."""
    contour = border(obj)
    w = obj.shape[1]
    walk = pyvek.GetPaths(anchors(points[:1]), image(contour), image(obj))[0]
    cuts = [walk.index(x + y * w) for x, y in points]
    assert cuts == sorted(cuts)
    return contour, [walk[a:b] for a, b in zip(cuts, cuts[1:] + [len(walk)])]


def model_security(source, target, sc, tc, index, msp, mtp, ms, mt):
    w = source.shape[1]
    lab, n = ndimage.label(source != target, EIGHT)
    sizes = ndimage.sum_labels(np.ones_like(lab), lab, range(1, n + 1))
    region = ndimage.binary_dilation(np.isin(lab, 1 + np.flatnonzero(sizes > 100)), EIGHT)
    mask = region & (sc != 0) & (tc != 0)
    for path in mtp:
        mask.flat[path[0]] = mask.flat[path[-1]] = False

    def split(i, pos, j, at, v):
        ms.insert(at, xy(v, w))
        mt.insert(at, xy(v, w))
        s_rest, t_rest = msp[i][pos:], mtp[i][j:]
        del msp[i][pos:], mtp[i][j:]
        msp.insert(at, s_rest)
        mtp.insert(at, t_rest)

    S, T = msp[index], mtp[index]
    if len(S) >= 11:
        pos = next((i for i in range(5, len(S) - 5) if mask.flat[S[i]]), None)
        if pos is not None and len(T) >= 3 and S[pos] in T[1:-1]:
            split(index, pos, T.index(S[pos], 1, len(T) - 1), index + 1, S[pos])
    p = index - 1 if index > 0 else len(ms) - 1
    S, T = msp[p], mtp[p]
    if len(S) < 10:
        return False
    pos = next((i for i in range(len(S) - 5, 4, -1) if mask.flat[S[i]]), None)
    if pos is not None and len(T) >= 3 and S[pos] in T[1:-1]:
        split(p, pos, T.index(S[pos], 1, len(T) - 1), index, S[pos])
        return True
    return False


def test_add_security_anchors_forward_and_backward():
    source, target, corners = security_fixture()
    sc, s_paths = paths_at(source, corners)
    tc, t_paths = paths_at(target, corners)
    w = source.shape[1]
    feet = [(15, 14), (32, 14)]
    grown = {}
    for index in range(4):
        sp, tp = [list(p) for p in s_paths], [list(p) for p in t_paths]
        sa, ta = anchors(corners), anchors(corners)
        msp, mtp = [list(p) for p in s_paths], [list(p) for p in t_paths]
        ms, mt = list(corners), list(corners)
        want = model_security(source, target, sc, tc, index, msp, mtp, ms, mt)
        got = pyvek.AddSecurityAnchors(image(source), image(target), image(sc), image(tc), index, sp, tp, sa, ta)
        assert got is want
        assert (sp, tp) == (msp, mtp)
        assert sa.AsList() == ta.AsList() == [[x, y, 0] for x, y in ms]
        grown[index] = [tuple(v[:2]) for v in sa.AsList() if tuple(v[:2]) not in corners]
        # Every path still starts at its anchor's voxel.
        assert [p[0] for p in sp] == [x + y * w for x, y, _ in sa.AsList()]
    # Path 0 runs along the top: the forward step on it cuts at the first foot (result False), the
    # backward step from path 1 at the second one (True).
    assert grown == {0: feet[:1], 1: feet[1:], 2: [], 3: []}
    # Path lists of different lengths after the forward step: the error, and the forward step's
    # changes stay.
    sp, tp = [list(p) for p in s_paths], [list(p) for p in t_paths] + [[]]
    sa, ta = anchors(corners), anchors(corners)
    with pytest.raises(RuntimeError, match="^Target and source paths size does not match.$"):
        pyvek.AddSecurityAnchors(image(source), image(target), image(sc), image(tc), 0, sp, tp, sa, ta)
    assert (len(sp), len(tp), sa.n, ta.n) == (5, 6, 5, 5)
    assert sa.AsList()[1][:2] == list(feet[0])


def test_add_security_anchors_short_paths_and_bad_indices():
    source, target, _ = security_fixture()
    sc, tc = border(source), border(target)
    w = source.shape[1]
    short = [[i + 8 * w for i in range(8, 17)], [i + 9 * w for i in range(8, 17)]]
    sp, tp = [list(p) for p in short], [list(p) for p in short]
    sa, ta = anchors([(8, 8), (8, 9)]), anchors([(8, 8), (8, 9)])
    assert pyvek.AddSecurityAnchors(image(source), image(target), image(sc), image(tc), 1, sp, tp, sa, ta) is False
    assert sp == short and tp == short and sa.n == 2
    for index in (2, -1):
        with pytest.raises(RuntimeError, match="names no path"):
            pyvek.AddSecurityAnchors(image(source), image(target), image(sc), image(tc), index, sp, tp, sa, ta)
    # index 0 reaches back to the last anchor's path, which must exist.
    with pytest.raises(RuntimeError, match="before index 0"):
        pyvek.AddSecurityAnchors(image(source), image(target), image(sc), image(tc), 0, sp[:1], tp[:1], sa, ta)
    with pytest.raises(RuntimeError, match="^Target and source paths size does not match.$"):
        pyvek.AddSecurityAnchors(image(source), image(target), image(sc), image(tc), 0, sp, tp + [[]], sa, ta)
    assert sp == short and sa.n == 2


def test_results_own_their_records():
    ref = image(np.zeros((5, 5), np.int32))
    joined = pyvek.JoinPaths([[0, 6]], image(np.zeros((5, 5), np.int32)))
    painted = pyvek.PathsImage([[0, 6]], image(np.zeros((5, 5), np.int32)))
    gc.collect()
    assert joined.AsList() == [[0, 0, 0], [1, 1, 0]]
    assert painted.AsNumPy()[1, 1] == 2 and ref.n == 25


def test_squared():
    assert pyvek.squared(1.5) == 2.25
    assert pyvek.squared(-3) == 9.0
