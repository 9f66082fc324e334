"""Rows of the segmentation subsystem: contour paths and optimum paths, component labelling and
contour filling, segmentation scores, the oriented and enhanced watersheds, vector fields and
region absorption, tensor scale and saliency priors, graph cut and GrabCut, ITSELF saliency and
SESS, dynamic trees from seed images, and DISF superpixels.

A row is a generator `row(quick)` that yields a `Case` per input size (`quick` asks for smoke
sizes). It makes a handle of its own with `library(...)` and declares there every library function
it calls; it is listed by name in ROWS (the suite's default run, placed in rows/__init__.py's
ORDER) or EXTRA (run only when named with --rows) at the end of the module."""
import ctypes
import os

import numpy as np
from scipy import ndimage
from vek_ctypes import (BENCH_SIGNATURES, SIGNATURES, AdjRelP, ImageP, MImageP, array_from_image, destroy_image,
                        image_from_array, labeled_set, mimage_from_array)

from .agreement import Agreement, equal, optimal_path_values, shifted_pairs, watershed_agreement
from .common import (ROOT, Case, ContribPeer, Missing, cached, contrib_python, first_cases, image_call, library, side,
                     untimed_copy)
from .inputs import blobs, disc, grid_markers, natural_rgb, read_colour, relief, scaled, slic_labels, smooth_field


def contour_paths(quick):
    """`GetPaths` walking the contour of a disc that fills the image, cut at 8 anchors, against
    `cv2.findContours` tracing the same disc. Another walk: two work images of the whole domain
    dominate ours. Agreement: the paths hold exactly the contour pixels that OpenCV traces."""
    import cv2
    import pyvek

    n = 256 if quick else 2048
    obj = np.pad(disc(n // 2 - 3, 2).astype(np.int32), 2)
    obj = np.pad(obj, ((0, n - obj.shape[0]), (0, n - obj.shape[1])))
    contour = (obj & ~ndimage.binary_erosion(obj.astype(bool), border_value=0)).astype(np.int32)
    walk = pyvek.GetPaths(pyvek.CreateVoxelArrayFromNumPy(np.array([[int(np.nonzero(contour[n // 2])[0][0]), n // 2, 0]],
                                                                    np.int32)),
                          pyvek.CreateImageFromNumPy(contour, False), pyvek.CreateImageFromNumPy(obj, False))[0]
    points = np.array([[p % n, p // n, 0] for p in walk[:: max(1, len(walk) // 8)][:8]], np.int32)
    anchors = pyvek.CreateVoxelArrayFromNumPy(points)
    contour_img = pyvek.CreateImageFromNumPy(contour, False)
    obj_img = pyvek.CreateImageFromNumPy(obj, False)
    binary = obj.astype(np.uint8)

    def traced(_peer, mine, theirs):
        ours = {p for path in mine for p in path}
        cv = {int(x) + int(y) * n for c in theirs[0] for x, y in c.reshape(-1, 2)}
        return Agreement(ours == cv, f"{len(ours)} contour pixels, OpenCV {len(cv)}")

    yield Case("contour paths, GetPaths (8 anchors)", side((n, n)),
               lambda: pyvek.GetPaths(anchors, contour_img, obj_img),
               {"cv2.findContours": lambda: cv2.findContours(binary, cv2.RETR_EXTERNAL, cv2.CHAIN_APPROX_NONE)},
               traced, repeats=5, speed_only={"cv2.findContours": "another walk over the same disc"})


def _arc_graph(ys, xs, cost):
    """Every 8-neighbour arc p -> q of a ys x xs grid, weighted by cost(l, r) of the voxels on its left
    and right (p standing for one outside): the graph the optimum path searches."""
    import pyvek
    import scipy.sparse as sp

    A = pyvek.Circular(1.5)
    L, R = pyvek.LeftSide(A, 1.0), pyvek.RightSide(A, 1.0)
    yy, xx = np.mgrid[0:ys, 0:xs]
    yy, xx = yy.ravel(), xx.ravel()
    p = yy * xs + xx
    rows, cols, vals = [], [], []
    for i in range(1, A.n):
        (dx, dy), (lx, ly), (rx, ry) = A[i][:2], L[i][:2], R[i][:2]
        qx, qy = xx + dx, yy + dy
        ok = (qx >= 0) & (qx < xs) & (qy >= 0) & (qy < ys)

        def at(sx, sy):
            ux, uy = xx + sx, yy + sy
            return np.where((ux >= 0) & (ux < xs) & (uy >= 0) & (uy < ys), uy * xs + ux, p)

        rows.append(p[ok])
        cols.append((qy * xs + qx)[ok])
        # an explicit zero would be taken for a missing arc
        vals.append(cost(at(lx, ly)[ok], at(rx, ry)[ok]) + 1e-300)
    n = ys * xs
    return sp.csr_matrix((np.concatenate(vals), (np.concatenate(rows), np.concatenate(cols))), shape=(n, n))


def optimum_path(quick):
    """`FindOptPath` from corner to corner of a grey image with a bright disc, against scipy's
    Dijkstra on the prebuilt arc graph (the same costs) and skimage's `route_through_array` (node
    costs: another problem, timed for scale). Agreement: the path's cost equals Dijkstra's distance."""
    import pyvek
    from scipy.sparse.csgraph import dijkstra
    from skimage.graph import route_through_array

    rng = np.random.default_rng(31)
    for n in ([256] if quick else [1024, 2048]):
        grey = scaled((n, n), rng, n / 16).astype(np.float32)
        d = disc(n // 3, 2)
        grey[: d.shape[0], : d.shape[1]] += 120 * d.astype(np.float32)
        sigma = 4.0
        flat = grey.ravel().astype(np.float64)
        G = _arc_graph(n, n, lambda l, r: np.maximum(1 - np.abs(flat[l] - flat[r]) / (256 * sigma), 0) ** 256)
        mimg = pyvek.CreateMImageFromNumPy(np.ascontiguousarray(grey[..., None]))
        full = np.full((1, n, n), np.finfo(np.float32).max, np.float32)
        pathval = pyvek.CreateFImage(n, n, 1)
        pred = pyvek.CreateImageFromNumPy(np.full((n, n), -1, np.int32), False)
        node_cost = 1.0 / (1.0 + grey)
        dst = n * n - 1

        def reset(_round, pathval=pathval, full=full):
            pathval.FromNumPy(full)

        def cost_of(_peer, mine, theirs, G=G, dst=dst):
            path = [int(e) for e in mine]
            got = sum(G[a, b] for a, b in zip(path[:-1], path[1:]))
            best = theirs[dst]
            ok = abs(got - best) <= 1e-4 * max(abs(best), 1e-30)
            return Agreement(ok, f"path cost {got:.6g}, Dijkstra {best:.6g}")

        reset(0)
        yield Case("optimum path, FindOptPath corner to corner", side((n, n)),
                   lambda m=mimg, pv=pathval, pr=pred, d=dst, s=sigma: pyvek.FindOptPath(m, 0, d, s, pv, pr).AsNumPy(),
                   {"scipy.sparse.csgraph.dijkstra": lambda G=G: dijkstra(G, indices=0),
                    "skimage.graph.route_through_array":
                        lambda c=node_cost, n=n: route_through_array(c, (0, 0), (n - 1, n - 1), fully_connected=True)},
                   cost_of, repeats=3, begin_round=reset,
                   speed_only={"skimage.graph.route_through_array": "node costs, another path problem"})


def component_labelling(quick):
    """`vekConnCompLabeling` (components of equal values, 8- or 26-connected) against skimage's and
    scipy's labelling of binary blobs. Agreement: equal to skimage (same raster numbering)."""
    from skimage.measure import label as sk_label

    lib = library(SIGNATURES, {"vekConnCompLabeling": (ImageP, [ImageP, ctypes.c_void_p])})
    fn = lib.vekConnCompLabeling
    rng = np.random.default_rng(7)
    for shape in ([(256, 256), (32, 32, 32)] if quick else [(2048, 2048), (128, 128, 128)]):
        b = blobs(shape, 2.0, 0.4, rng)
        img = image_from_array(lib, b)
        structure = np.ones((3,) * b.ndim)
        peers = {"skimage.measure.label": lambda b=b: sk_label(b, background=0, connectivity=b.ndim),
                 "scipy.ndimage.label": lambda b=b, s=structure: ndimage.label(b, structure=s)[0]}
        yield Case("component labelling, ConnCompLabeling", side(shape), lambda img=img: fn(img, None), peers,
                   lambda _p, mine, theirs: equal(_p, mine, theirs), repeats=3,
                   after_vek=untimed_copy(lib, shape), release=lambda img=img: destroy_image(lib, img))


def fill_contour(quick):
    """`vekFillContour` of a ring with gaps and noise against `scipy.ndimage.binary_fill_holes`."""
    lib = library(SIGNATURES, {"vekFillContour": (ImageP, [ImageP])})
    fn = lib.vekFillContour
    n = 256 if quick else 2048
    rng = np.random.default_rng(13)
    yy, xx = np.mgrid[0:n, 0:n] - n / 2
    r = np.hypot(yy, xx)
    c = ((r <= n / 2 - 4) & (r > n / 2 - 8)).astype(np.int32)
    c[n // 2 - 2 : n // 2 + 2, : n // 4] = 0  # a gap: the inside is reached from the frame
    c |= (rng.random((n, n)) < 0.05).astype(np.int32)
    img = image_from_array(lib, c)
    yield Case("fill contour, FillContour", side((n, n)), lambda: fn(img),
               {"scipy.ndimage.binary_fill_holes": lambda: ndimage.binary_fill_holes(c != 0).astype(np.int32)},
               equal, repeats=3, after_vek=untimed_copy(lib, (n, n)), release=lambda: destroy_image(lib, img))


# ---- segmentation scores ------------------------------------------------------------------------


def _segmentation_library():
    """The measures on a handle with segmentation_ctypes' record mirrors: the module, the handle and
    the images made through it."""
    import segmentation_ctypes

    lib = library(segmentation_ctypes.SIGNATURES)
    return segmentation_ctypes, lib, segmentation_ctypes.Images(lib)


def _close_to(rtol):
    def agree(_peer, mine, theirs):
        err = abs(float(mine) - float(theirs)) / max(abs(float(theirs)), 1e-300)
        return Agreement(bool(err <= rtol), f"relative difference {err:.1e}")

    return agree


def surface_distance(quick):
    """The symmetric surface distance between two blob images: the library's forest from each border
    (stopping once the other border is reached) against the exact-transform pipeline of surface
    distance tools (borders by erosion with the cross, scipy's exact transform from each border read
    at the other). The forest distance is within 2% of the exact one."""
    _, lib, images = _segmentation_library()
    sizes = [(256, 256), (32, 32, 32)] if quick else [(512, 512), (2048, 2048), (128, 128, 128)]
    rng = np.random.default_rng(57)
    for shape in sizes:
        # A segmentation and its reference: one smooth field cut at one level, with and without a
        # perturbation of a finer field.
        sigma = max(shape) / 40
        f, g = smooth_field(shape, rng, sigma), smooth_field(shape, rng, sigma / 2)
        level = np.quantile(f, 0.7)
        a = (f > level).astype(np.int32)
        b = (f + 0.3 * f.std() / g.std() * (g - g.mean()) > level).astype(np.int32)
        ia, ib = images(a), images(b)
        cross = ndimage.generate_binary_structure(a.ndim, 1)

        def peer(a=a.astype(bool), b=b.astype(bool), cross=cross):
            sa = a & ~ndimage.binary_erosion(a, cross, border_value=0)
            sb = b & ~ndimage.binary_erosion(b, cross, border_value=0)
            there = ndimage.distance_transform_edt(~sb)[sa].mean()
            back = ndimage.distance_transform_edt(~sa)[sb].mean()
            return (there + back) / 2

        yield Case("symmetric surface distance", side(shape), lambda ia=ia, ib=ib: lib.vekASSD(ia, ib),
                   {"scipy EDT pipeline": peer}, _close_to(0.02), repeats=5 if len(shape) == 2 else 3,
                   release=images.close)


def overlap_information(quick):
    """Dice of two binary images against numpy, and the normalised mutual information of two label
    images against scikit-learn's (the library's is 1 / (2 - scikit-learn's): its joint entropy is
    doubled)."""
    from sklearn.metrics import normalized_mutual_info_score

    _, lib, images = _segmentation_library()
    shape = (512, 512) if quick else (2048, 2048)
    rng = np.random.default_rng(58)
    a, b = blobs(shape, 8, 0.3, rng), blobs(shape, 8, 0.3, rng)
    ia, ib = images(a), images(b)

    def dice():  # from the same integer images: objects are their non-zero voxels
        an, bn = a != 0, b != 0
        return 2 * np.count_nonzero(an & bn) / (np.count_nonzero(an) + np.count_nonzero(bn))

    yield Case("Dice", side(shape), lambda: lib.vekDiceSimilarity(ia, ib), {"numpy": dice}, _close_to(1e-12))
    la, lb = scaled(shape, rng, 6, 63), scaled(shape, rng, 6, 63)
    la = np.where(rng.random(shape) < 0.5, la, lb).astype(np.int32)
    ila, ilb = images(la), images(lb)
    yield Case("normalised mutual information", side(shape), lambda: lib.vekNormalizedMutualInformation(ila, ilb),
               {"sklearn normalized_mutual_info_score": lambda: 1 / (2 - normalized_mutual_info_score(la.ravel(),
                                                                                                     lb.ravel()))},
               _close_to(1e-9), release=images.close)


def border_image(quick):
    """The label border image (4- or 6-neighbourhood, each border voxel keeping its label) against
    scikit-image's inner boundaries times the labels."""
    from skimage.segmentation import find_boundaries

    sc, lib, images = _segmentation_library()
    sizes = [(256, 256), (32, 32, 32)] if quick else [(2048, 2048), (128, 128, 128)]
    rng = np.random.default_rng(59)
    for shape in sizes:
        labels = ndimage.label(blobs(shape, max(shape) / 100, 0.5, rng))[0].astype(np.int32)
        img = images(labels)
        yield Case("label border image", side(shape),
                   lambda img=img, shape=shape: images.take(lib.vekBorderImage(img, False), shape),
                   {"skimage find_boundaries": lambda labels=labels: labels * find_boundaries(labels, connectivity=1,
                                                                                               mode="inner")},
                   equal, release=images.close)


def _region_contacts(labels):
    """(own region, neighbour's region) keys of every 4-neighbour pair of two regions, both ways."""
    keys = []
    big = np.int64(labels.max() + 1)
    for p, q in shifted_pairs(labels.ndim):
        a, b = labels[p], labels[q]
        hit = a != b
        keys.append(a[hit].astype(np.int64) * big + b[hit])
    return np.concatenate(keys), big


def topology_model(labels):
    """The topology measure from sparse contact counts (numpy), regions on the frame left out."""
    frame = np.unique(np.concatenate([labels[0], labels[-1], labels[:, 0], labels[:, -1]]))
    keys, big = _region_contacts(labels)
    keys = keys[~np.isin(keys // big, frame)]
    pair, count = np.unique(keys, return_counts=True)
    own = pair // big
    starts = np.flatnonzero(np.r_[True, own[1:] != own[:-1]])
    mean = np.add.reduceat(count, starts) / np.diff(np.r_[starts, own.size])
    return np.abs(count - np.repeat(mean, np.diff(np.r_[starts, own.size]))).sum() / count.size


def compactness_model(labels):
    """The compactness from the border image with margins and 8-neighbour pairs (numpy)."""
    from skimage.segmentation import find_boundaries

    padded = np.pad(labels, 1, constant_values=labels.max() + 1)
    border = np.pad((padded * find_boundaries(padded, connectivity=1, mode="inner"))[1:-1, 1:-1], 1)
    ys, xs = labels.shape
    centre = border[1:-1, 1:-1]
    steps = np.zeros((2, labels.max() + 1))
    for dy in (-1, 0, 1):
        for dx in (-1, 0, 1):
            if dx or dy:
                q = border[1 + dy:1 + dy + ys, 1 + dx:1 + dx + xs]
                same = (centre == q) & (centre > 0)
                steps[int(dx != 0 and dy != 0)] += np.bincount(centre[same], minlength=labels.max() + 1)
    perimeter = (0.9016 * steps[0] + 1.289 * steps[1]) / 2
    area = np.bincount(labels.ravel(), minlength=labels.max() + 1).astype(float)
    keep = perimeter > 0
    return (4 * np.pi * area[keep] / perimeter[keep] ** 2 * area[keep] / labels.size).sum()


def region_scores(quick):
    """Topology and compactness of SLIC superpixels (2 x 10^4 regions at 2048^2): linear in the voxels
    whatever the number of regions; against numpy models over sparse counts."""
    from skimage.segmentation import slic

    _, lib, images = _segmentation_library()
    side_, n = (512, 1250) if quick else (2048, 20000)

    def make():
        rgb = natural_rgb(side_, np.random.default_rng(60))
        return slic(rgb, n_segments=n, compactness=10, start_label=1).astype(np.int32)

    labels = cached(f"slic-{side_}-{n}", make)
    img = images(labels)
    size = f"{side_}^2, {labels.max()} regions"
    yield Case("topology measure", size, lambda: lib.vekTopologyMeasure(img),
               {"numpy sparse counts": lambda: topology_model(labels)}, _close_to(1e-5), repeats=3)
    yield Case("compactness", size, lambda: lib.vekCompactness2D(img),
               {"numpy border pairs": lambda: compactness_model(labels)}, _close_to(1e-5), repeats=3,
               release=images.close)


def image_euclidean_distance(quick):
    """The image Euclidean distance: the library's separable Gaussian sum against the same sum by
    scipy's 1-D correlations (the direct double sum is quadratic in the voxels)."""
    _, lib, images = _segmentation_library()
    shape = (128, 128) if quick else (512, 512)
    rng = np.random.default_rng(61)
    a, b = scaled(shape, rng, 3), scaled(shape, rng, 3)
    ia, ib = images(a), images(b)
    w = np.exp(-np.arange(-40, 41) ** 2 / 2.0)

    def peer():
        d = (a - b).astype(np.float64)
        g = ndimage.correlate1d(ndimage.correlate1d(d, w, axis=1, mode="constant"), w, axis=0, mode="constant")
        return float(np.sqrt(np.float32((d * g).sum() / (2 * np.pi))))

    yield Case("image Euclidean distance", side(shape), lambda: lib.vekImageEuclideanDistance(ia, ib),
               {"scipy correlate1d": peer}, _close_to(1e-6), release=images.close)


def _watershed_variants_library():
    """The oriented and enhanced watersheds, the vector field and the region absorption on a handle
    of their own (segmentation_ctypes), with the float arrays and float images they take."""
    import segmentation_ctypes as sc

    FloatArrayP, FImageP, V = sc.FloatArrayP, sc.FImageP, ctypes.c_void_p
    lib = library(sc.SIGNATURES, {
        "vekCreateFloatArray": (FloatArrayP, [ctypes.c_long]),
        "vekWatershed": (ImageP, [ImageP, V, V, V]),
        "vekOrientedWatershed": (ImageP, [ImageP, ImageP, V, FloatArrayP, V, V]),
        "vekEnhancedWatershed": (ImageP, [ImageP, ImageP, V, V, ctypes.c_float]),
        "vekImageBasins": (ImageP, [ImageP, V]),
        "vekGradientVectorField": (ctypes.POINTER(FImageP), [ImageP, ImageP]),
        "vekSelectAndPropagateRegionsAboveArea": (ImageP, [ImageP, ctypes.c_int]),
        "vekSelectAndPropagateRegionsAboveAreaByColor": (ImageP, [ImageP, ImageP, ctypes.c_int])})
    libc = ctypes.CDLL(None)
    libc.free.argtypes = [ctypes.c_void_p]
    return sc, lib, sc.Images(lib), libc.free


def _seed_list(lib, labels):
    """The seeds of a marker image whose unmarked voxels are -1."""
    flat = labels.reshape(-1)
    positions = np.flatnonzero(flat >= 0)
    return labeled_set(lib, zip(positions, flat[positions]))


def watershed_variants(quick):
    """The oriented watershed (every label's factor 0, so that its doubled weights and odd object costs
    order paths as the basins do) and the enhanced watershed (alpha 0.5: half the basins, half the
    gradient of an object map) against scikit-image's watershed of the same weights from the same
    markers, with the library's plain watershed of those weights shown for context."""
    from skimage.segmentation import watershed as sk_watershed

    sc, lib, images, _ = _watershed_variants_library()
    sizes = [((256, 256), (8, 8)), ((32, 32, 32), (4, 4, 4))] if quick else [
        ((512, 512), (16, 16)), ((2048, 2048), (32, 32)), ((128, 128, 128), (4, 4, 4))]
    rng = np.random.default_rng(59)
    for shape, per_axis in sizes:
        basins, field_ = relief(shape, rng)
        intensity = np.round(255 * (field_ - field_.min()) / np.ptp(field_)).astype(np.int32)
        objmap = 255 * blobs(shape, max(shape) / 40, 0.4, rng)
        markers = grid_markers(shape, per_axis)
        # The library's labels start at 0 (the first marker is the oriented watershed's background,
        # one factor per label); the peer's at 1.
        S = _seed_list(lib, markers - 1)
        alpha = lib.vekCreateFloatArray(int(markers.max()))
        img, grad, obj = images(intensity), images(basins), images(objmap)
        # The object map's gradient under the enhanced watershed's default relation.
        A = lib.vekCircular(1.0) if len(shape) == 2 else lib.vekSpheric(1.0)
        gradient = images.take(lib.vekImageBasins(obj, A), shape)
        lib.vekDestroyAdjRel(ctypes.byref(A))
        blended = np.trunc(np.float32(0.5) * gradient.astype(np.float32)
                           + np.float32(0.5) * basins.astype(np.float32)).astype(np.int32)
        weights_img = images(blended)
        for name, weights, call in (
                ("oriented watershed", basins,
                 lambda: images.take(lib.vekOrientedWatershed(img, grad, None, alpha, S, None), shape) + 1),
                ("enhanced watershed", blended,
                 lambda: images.take(lib.vekEnhancedWatershed(grad, obj, None, S, 0.5), shape) + 1)):
            def optimal(weights=weights, markers=markers, name=f"{name}-{side(shape)}-optimal"):
                return cached(name.replace(" ", "-"), lambda: optimal_path_values(weights, markers))

            def agree(peer, mine, theirs, weights=weights, markers=markers, optimal=optimal):
                return watershed_agreement(mine, theirs, weights, markers, optimal)

            own = weights_img if weights is blended else grad
            peer_input = np.where(markers > 0, 0, weights)
            yield Case(name, side(shape), call,
                       {"skimage.segmentation.watershed":
                        lambda x=peer_input, m=markers: sk_watershed(x, m, connectivity=1),
                        "vekWatershed of the same weights":
                        lambda own=own: images.take(lib.vekWatershed(own, None, S, None), shape) + 1},
                       agree, repeats=3 if len(shape) == 2 else 2,
                       peer_repeats={"skimage.segmentation.watershed": 2},
                       speed_only={"vekWatershed of the same weights": "the library's own plain watershed"})
        lib.vekDestroyLabeledSet(ctypes.byref(S))
        lib.vekDestroyFloatArray(ctypes.byref(alpha))
        images.close()


def _vector_field_model(planes, offsets):
    """The gradient vector field in NumPy: per plane, the weighted signed differences to every
    neighbour inside the image; per component, the largest sum over the planes."""
    mx, my, mz = (max(abs(d[k]) for d in offsets) for k in range(3))
    K = np.float32(2 * (mx * mx + my * my + mz * mz) / 9)
    best = None
    for v in planes:
        v = v.astype(np.float32)
        v3 = v if v.ndim == 3 else v[None]
        comps = [np.zeros(v3.shape, np.float32) for _ in range(3)]
        zs, ys, xs = v3.shape
        for d in offsets[1:]:
            length = np.float32(np.sqrt(d[0] ** 2 + d[1] ** 2 + d[2] ** 2))
            w = np.float32(np.exp(-length / K) / length)
            (oz, iz), (oy, iy), (ox, ix) = ((slice(max(0, -k), min(n, n - k)), slice(max(0, k), min(n, n + k)))
                                            for k, n in ((d[2], zs), (d[1], ys), (d[0], xs)))
            diff = (v3[iz, iy, ix] - v3[oz, oy, ox]) * w
            for k in range(3):
                if d[k]:
                    comps[k][oz, oy, ox] += np.float32(d[k]) * diff
        best = comps if best is None else [np.maximum(b, c) for b, c in zip(best, comps)]
    return np.stack([c.reshape(planes[0].shape) for c in best])


def vector_field(quick):
    """The gradient vector field (8- or 26-neighbourhood, weights e^(-|d|/K)/|d|) of a colour picture,
    the largest signed sum of Y, Cb and Cr per component, and of a grey volume, against the same sums
    written in NumPy."""
    sc, lib, images, free = _watershed_variants_library()
    rng = np.random.default_rng(7)
    side2, side3 = (256, 32) if quick else (2048, 128)
    reader = library(SIGNATURES, BENCH_SIGNATURES)
    colour = read_colour(reader, natural_rgb(side2, rng))
    c = colour.contents
    planes = [np.ctypeslib.as_array(ptr, shape=(c.n,)).astype(np.int32).reshape(side2, side2)
              for ptr in (c.val, c.Cb, c.Cr)]
    volume = scaled((side3,) * 3, rng, 3)
    vol = images(volume)

    def call(img, shape):
        def run():
            field_ = lib.vekGradientVectorField(img, None)
            out = np.stack([sc.take_fimage(lib, field_[k], shape) for k in range(3)])
            free(ctypes.cast(field_, ctypes.c_void_p))
            return out
        return run

    def agree(_peer, mine, theirs):
        err = float(np.max(np.abs(mine - theirs)) / max(float(np.max(np.abs(theirs))), 1e-30))
        return Agreement(bool(np.allclose(mine, theirs, rtol=1e-4, atol=1e-3 * np.abs(theirs).max())),
                         f"largest difference {err:.1e} of the largest value")

    for img, shape, what, planes_, relation in ((colour, (side2, side2), "RGB", planes, ("vekCircular", np.sqrt(2))),
                                                 (vol, volume.shape, "grey", [volume], ("vekSpheric", np.sqrt(3)))):
        offsets = sc.relation(lib, *relation)
        yield Case("gradient vector field", f"{side(shape)} {what}", call(img, shape),
                   {"numpy": lambda p=planes_, o=offsets: _vector_field_model(p, o)}, agree, repeats=3,
                   peer_repeats={"numpy": 1})
    destroy_image(reader, colour)
    images.close()


def region_absorption(quick):
    """Absorption of the regions below 50 voxels of a SLIC partition (about 20000 superpixels of a
    2048^2 picture, many cut into small pieces by the relabelling): by the largest kept neighbour,
    and by a max-arc flooding over colour differences. scikit-image's removal of small objects and
    label expansion grow kept regions into the freed voxels by distance, another rule, shown for
    context."""
    from skimage.morphology import remove_small_objects
    from skimage.segmentation import expand_labels, slic

    sc, lib, images, _ = _watershed_variants_library()
    rng = np.random.default_rng(5)
    side_, n = (256, 400) if quick else (2048, 20000)
    rgb = natural_rgb(side_, rng)
    labels = cached(f"slic-{side_}-{n}", lambda: slic(rgb, n_segments=n, compactness=10, start_label=1,
                                                      enforce_connectivity=False).astype(np.int32))
    reader = library(SIGNATURES, BENCH_SIGNATURES)
    colour = read_colour(reader, rgb)
    shape = labels.shape

    def peer(labels=labels):
        kept = remove_small_objects(labels, max_size=49)
        return expand_labels(kept, distance=side_)

    def counted(_peer, mine, theirs):
        sizes = np.bincount(np.asarray(mine).ravel())
        small = int(np.count_nonzero((sizes > 0) & (sizes < 50)))
        return Agreement(True, f"{len(np.unique(mine))} regions ({small} below 50 voxels); "
                               f"the peer {len(np.unique(theirs))}")

    # SLIC labels start at 1, so the absorption leaves the label image as it is and every round can
    # take the same one.
    work = images(labels)

    def absorb(by_colour):
        def run():
            out = lib.vekSelectAndPropagateRegionsAboveAreaByColor(colour, work, 50) if by_colour else \
                lib.vekSelectAndPropagateRegionsAboveArea(work, 50)
            return images.take(out, shape)
        return run

    for what, by_colour in (("largest neighbour", False), ("colour flooding", True)):
        yield Case(f"region absorption, {what}", f"{side(shape)}, {len(np.unique(labels))} SLIC regions",
                   absorb(by_colour), {"skimage remove_small_objects + expand_labels": peer}, counted, repeats=3,
                   speed_only={"skimage remove_small_objects + expand_labels": "another absorption rule"})
    destroy_image(reader, colour)
    images.close()


# ---- saliency priors and tensor scale ----------------------------------------------------------


def _saliency_library():
    """Saliency arrays, priors and tensor scale on a handle with saliency_ctypes' record mirrors: the
    module, the handle and the records made through it."""
    import saliency_ctypes

    lib = library(saliency_ctypes.SIGNATURES)
    return saliency_ctypes, lib, saliency_ctypes.Records(lib)


def _slic_superpixels(side_, n):
    return slic_labels(side_, n, 62, "slic-saliency")


def tensor_scale(quick):
    """The tensor scale of SLIC superpixels (24 line pairs, holes closed for superpixels of 400 to
    3000 voxels, each on a crop of its box) against regionprops' moment ellipses. The two methods
    fit different ellipses: the check asks that the median major semi-axes agree within a factor 2."""
    from skimage.measure import regionprops

    sc, lib, rec = _saliency_library()
    combos = [(512, 600)] if quick else [(512, 600), (512, 2500), (2048, 600), (2048, 2500)]
    for side_, n in combos:
        labels = _slic_superpixels(side_, n)
        L = rec.image(labels)

        def mine(L=L):
            ts = lib.vekSuperpixelToTensorScale(L, 24, 400, 3000)
            t = ts.contents
            out = np.stack([np.ctypeslib.as_array(getattr(t, k).contents.val, shape=(t.nsuperpixels,)).copy()
                            for k in ("major_axis", "minor_axis", "orientation")], axis=1)
            lib.vekDestroyTensorScale(ctypes.byref(ts))
            return out

        def peer(labels=labels):
            return np.array([(p.axis_major_length, p.axis_minor_length, p.orientation) for p in regionprops(labels)])

        def agree(_peer, mine_, theirs):
            ratio = float(np.median(mine_[:, 0]) / np.median(theirs[:, 0] / 2))
            return Agreement(0.5 <= ratio <= 2.0, f"median major semi-axis ratio {ratio:.2f}")

        yield Case("tensor scale", f"{side_}^2, {labels.max()} superpixels", mine,
                   {"skimage regionprops": peer}, agree, repeats=3, release=rec.close,
                   speed_only={"skimage regionprops": "moment ellipses, not the tensor scale's line samples"})


def saliency_priors(quick):
    """Every prior on SLIC superpixels of a 512^2 image against numpy and scipy models of its steps
    (the means by scipy.ndimage, the focus contacts by shifted arrays, the foreground distance by
    brute force over the foreground centres)."""
    sc, lib, rec = _saliency_library()
    side_ = 128 if quick else 512
    labels = _slic_superpixels(side_, 2500)
    rng = np.random.default_rng(63)
    rgb = natural_rgb(side_, rng).astype(np.float32)
    yy, xx = np.mgrid[0:side_, 0:side_]
    blob = np.exp(-((xx - side_ * 0.6) ** 2 + (yy - side_ * 0.4) ** 2) / (2 * (side_ / 6) ** 2))
    saliency = (blob * 255 + rng.integers(0, 20, blob.shape)).clip(0, 255).astype(np.int32)
    L, S, M = rec.image(labels), rec.image(saliency), rec.mimage(rgb)
    size = f"{side_}^2, {labels.max()} superpixels"
    x, y = sc.positions(labels.shape)

    def values(sal):
        out = np.ctypeslib.as_array(sal.contents.val, shape=(sal.contents.n,)).copy()
        lib.vekDestroySaliencyArray(ctypes.byref(sal))
        return out

    def close(_peer, mine, theirs):
        err = float(np.max(np.abs(mine - theirs)))
        return Agreement(err <= 1e-4, f"largest difference {err:.1e}")

    B_img = lib.vekBorderProbImage(M)
    T = lib.vekOtsu(B_img)
    B = np.ctypeslib.as_array(B_img.contents.val, shape=(B_img.contents.n,)).copy().reshape(labels.shape)
    lib.vekDestroyImage(ctypes.byref(B_img))
    offsets = [(0, 0, 0)] + [(dx, dy, 0) for dy in range(-2, 3) for dx in range(-2, 3) if (dx, dy) != (0, 0)]
    centres = rec.centres(L)
    Ts = lib.vekOtsu(S)

    def centre_model():
        cx, cy = (0.5 * side_ - 1) / (side_ - 1), (0.5 * side_ - 1) / (side_ - 1)
        return sc.minmax(np.exp(-sc.per_label(np.hypot(x - cx, y - cy), labels) / 0.3))

    def focus_model():
        contact, strong = sc.focus_contacts(labels, B, T, offsets)
        return sc.minmax(np.exp(strong / (contact * 0.2)))

    def xray_model():
        t = np.floor(float(np.float32(T)) + 0.5)
        s = sc.per_label(np.where((B >= t) & (B <= B.max()), 255, 0), labels, ndimage.sum)
        return sc.minmax(1 - np.exp(-s / (max(0.0, s.max()) * 0.4)))

    def foreground_model():
        share = sc.per_label((saliency >= Ts).astype(float), labels)
        fg = np.array([centres[k] for k in range(1, labels.max() + 1) if share[k - 1] > 0.5], np.float64)
        fg /= side_ - 1
        best = np.full(labels.shape, np.inf)
        for cx, cy in fg:
            np.minimum(best, np.hypot(x - cx, y - cy), out=best)
        return sc.minmax(np.exp(-sc.per_label(best, labels, ndimage.minimum) / 0.02))

    def feature_model():
        s = (saliency.astype(np.float32) - saliency.min()) / np.float32(saliency.max() - saliency.min())
        F = saliency >= Ts
        w = np.sqrt(((rgb[F] - s[F][:, None].astype(np.float64)) ** 2).sum(axis=0)) / F.sum()
        w = 2 * (w - w.min()) / (max(0.0, w.max()) - w.min()) - 1
        v = sc.per_label((rgb.astype(np.float64) * w).sum(axis=-1), labels) / 3
        return np.exp(-sc.minmax(v, start=-np.finfo(np.float32).max) / 0.05)

    cases = [
        ("prior from image", lambda: values(lib.vekSaliencyPriorFromImage(L, S)),
         "scipy ndimage.mean", lambda: sc.minmax(sc.per_label(saliency, labels))),
        ("image-centre prior", lambda: values(lib.vekImageCenterSaliencyPrior(L, 0.3)), "numpy model", centre_model),
        ("focus prior", lambda: values(lib.vekFocusPrior(L, M, 0.2)), "numpy model", focus_model),
        ("focus X-ray prior", lambda: values(lib.vekFocusXRayPrior(L, M, 0.4, 1.0)), "numpy model", xray_model),
        ("foreground-distance prior", lambda: values(lib.vekForegroundDistanceSaliencyPrior(L, S, 0.02)),
         "numpy brute force", foreground_model),
        ("foreground-feature prior", lambda: values(lib.vekForegroundFeatureDistanceSaliencyPrior(L, S, M, 0.05)),
         "numpy model", feature_model),
    ]
    for name, mine, peer_name, peer in cases:
        yield Case(name, size, mine, {peer_name: peer}, close, repeats=3)
    ts_peer_labels = labels

    def ellipse_model():
        ts = rec.tensor_scale(lib.vekSuperpixelToTensorScale(L, 20, 400, 3000))
        i = ts_peer_labels - 1
        fa, fb = ts["focus_a"][i].astype(np.float32), ts["focus_b"][i].astype(np.float32)
        xf, yf = xx.astype(np.float32), yy.astype(np.float32)
        d = np.sqrt((xf - fa[..., 0]) ** 2 + (yf - fa[..., 1]) ** 2) + np.sqrt((xf - fb[..., 0]) ** 2 + (yf - fb[..., 1]) ** 2)
        share = sc.per_label((d <= 2 * ts["major_axis"][i]).astype(float), labels)
        ok = (ts["area"] >= 400) & (ts["area"] <= 3000)
        v = np.exp(share / 0.02)
        v[~ok] = v[ok].min() if ok.any() else np.finfo(np.float32).max
        return sc.minmax(v)

    yield Case("ellipse-matching prior", size, lambda: values(lib.vekEllipseMatchingSaliencyPrior(L, 400, 3000, 0.02)),
               {"numpy model on the tensor scale": ellipse_model}, close, repeats=3, release=rec.close)


def scribble_prior(quick):
    """The scribble-distance prior with 5000 object-scribble voxels: the library's exact planar
    transform from the scribbles against scipy's exact transform and per-superpixel means (the
    prior's own loop is voxels x scribble voxels)."""
    sc, lib, rec = _saliency_library()
    for side_ in ([256] if quick else [512, 2048]):
        labels = _slic_superpixels(side_, 2500)
        rng = np.random.default_rng(64)
        obj = np.zeros(labels.shape, bool)
        cells = rng.choice(labels.size, 5000, replace=False)
        obj.ravel()[cells] = True
        L = rec.image(labels)
        seeds = rec.seeds([(int(p), 1) for p in cells])
        d_scale = (1 / (side_ - 1), 1 / (side_ - 1))

        def mine(L=L, seeds=seeds):
            sal = lib.vekImageScribbleDistanceSaliencyPrior(L, seeds, 0.1)
            out = np.ctypeslib.as_array(sal.contents.val, shape=(sal.contents.n,)).copy()
            lib.vekDestroySaliencyArray(ctypes.byref(sal))
            return out

        def peer(obj=obj, labels=labels):
            d = ndimage.distance_transform_edt(~obj, sampling=d_scale)
            return sc.minmax(np.exp(-sc.per_label(d, labels) / 0.1))

        def close(_peer, m, t):
            err = float(np.max(np.abs(m - t)))
            return Agreement(err <= 1e-4, f"largest difference {err:.1e}")

        yield Case("scribble-distance prior", f"{side_}^2, 5000 scribble voxels", mine,
                   {"scipy distance_transform_edt + ndimage.mean": peer}, close, repeats=3, release=rec.close)


# ---- graph cut and GrabCut ----------------------------------------------------------------------


def _cut_scene(shape, rng):
    """A smooth blob object on a noisy background, its gradient (0..255), the ground truth and
    seeds: a few object voxels inside, the image corners as background."""
    field = smooth_field(shape, rng, max(shape) / 16)
    gt = field > np.quantile(field, 0.7)
    img = np.where(gt, 170.0, 80.0) + rng.normal(0, 20, shape)
    grad = np.zeros(shape)
    for axis in range(len(shape)):
        grad = np.maximum(grad, np.abs(ndimage.sobel(ndimage.gaussian_filter(img, 1.0), axis=axis)))
    grad = (grad / grad.max() * 255).astype(np.int32)
    inner = ndimage.binary_erosion(gt, iterations=max(2, max(shape) // 64))
    idx = np.flatnonzero(inner)
    fg = idx[rng.choice(len(idx), min(len(idx), 20), replace=False)]
    corners = [np.ravel_multi_index(tuple(c * (s - 1) for c, s in zip(corner, shape)), shape)
               for corner in np.ndindex(*(2,) * len(shape))]
    return img, grad, gt, [(int(p), 1) for p in fg] + [(int(p), 0) for p in corners]


def _pymaxflow_grid_cut(grad, seeds, beta):
    """PyMaxflow on the graph vekGraphCut builds: 8-/26-neighbour pairs with capacity
    (1 - (g(p) + g(q)) / 2)^beta, g the gradient over its maximum, seeds tied with FLT_MAX."""
    import maxflow

    shape = grad.shape
    g = (grad.ravel().astype(np.float32) / np.float32(grad.max()))
    idx = np.arange(grad.size).reshape(shape)
    P, Q = [], []
    for off in np.ndindex(*(3,) * len(shape)):
        d = tuple(o - 1 for o in off)
        if d <= (0,) * len(shape):
            continue  # each unordered pair once
        src = tuple(slice(max(0, -k), s - max(0, k)) for k, s in zip(d, shape))
        dst = tuple(slice(max(0, k), s - max(0, -k)) for k, s in zip(d, shape))
        P.append(idx[src].ravel())
        Q.append(idx[dst].ravel())
    P, Q = np.concatenate(P), np.concatenate(Q)
    w = ((np.float32(1) - (g[P] + g[Q]) * np.float32(0.5)) ** np.float32(beta)).astype(np.float64)
    G = maxflow.GraphFloat()
    G.add_nodes(grad.size)
    G.add_edges(P, Q, w, w)
    big = float(np.finfo(np.float32).max)
    for p, l in seeds:
        G.add_tedge(p, big if l else 0.0, 0.0 if l else big)
    G.maxflow()
    return 1 - G.get_grid_segments(idx).astype(np.int32)


def _dice(a, b):
    a, b = np.asarray(a) != 0, np.asarray(b) != 0
    return 2 * np.logical_and(a, b).sum() / max(1, a.sum() + b.sum())


def graph_cut(quick):
    lib = library(SIGNATURES, {"vekGraphCut": (ImageP, [ImageP, ctypes.c_void_p, ctypes.c_int])})
    sizes = [(128, 128), (16, 16, 16)] if quick else [(512, 512), (1024, 1024), (2048, 2048), (128, 128, 128)]
    rng = np.random.default_rng(113)
    beta = 4
    for shape in sizes:
        img, grad, gt, seeds = _cut_scene(shape, rng)
        G = image_from_array(lib, grad)
        S = labeled_set(lib, seeds)
        peers = {"PyMaxflow": lambda grad=grad, seeds=seeds: _pymaxflow_grid_cut(grad, seeds, beta)}
        speed_only = {}
        if len(shape) == 2 and shape[0] == 512:
            from skimage.segmentation import random_walker

            markers = np.zeros(shape, np.int32)
            for p, l in seeds:
                markers.ravel()[p] = 1 if l else 2
            peers["skimage random_walker"] = lambda img=img, markers=markers: (
                random_walker(img, markers, beta=130, mode="cg_j") == 1).astype(np.int32)
            speed_only["skimage random_walker"] = "a different segmentation model: Dice against the ground truth shown"

        def agree(peer, mine, theirs, gt=gt):
            if peer == "PyMaxflow":
                differ = np.count_nonzero(mine != theirs)
                return Agreement(differ <= mine.size * 1e-4, f"same cut but {differ} voxels")
            return Agreement(True, f"Dice to truth vek {_dice(mine, gt):.3f}, peer {_dice(theirs, gt):.3f}")

        yield Case("graph cut (max-flow)", side(shape), image_call(lib, lib.vekGraphCut, shape, G, S, beta), peers,
                   agree, repeats=3, speed_only=speed_only, timed_once=set(peers),
                   release=lambda G=G, S=S: (destroy_image(lib, G), lib.vekDestroyLabeledSet(ctypes.byref(S))))


def grabcut(quick):
    import cv2

    lib = library(SIGNATURES, {
        "vekGrabCut": (ImageP, [ctypes.POINTER(ctypes.c_char), ImageP, ctypes.c_double, ctypes.c_int]),
        "vekGraphCutBeta": (ctypes.c_double, [ctypes.POINTER(ctypes.c_char)]),
        "vekRandomSeed": (None, [ctypes.c_uint])})
    sizes = [(128, 128)] if quick else [(512, 512), (1024, 1024)]
    rng = np.random.default_rng(114)
    for shape in sizes:
        h, w = shape
        yy, xx = np.indices(shape)
        gt = ((yy - h / 2) / (h / 4)) ** 2 + ((xx - w / 2) / (w / 3.5)) ** 2 < 1
        bg = np.where((xx < w / 2)[..., None], [40, 150, 90], [200, 60, 30])
        bgr = np.clip(np.where(gt[..., None], [60, 80, 220], bg) + rng.normal(0, 28, shape + (3,)), 0, 255)
        bgr = bgr.astype(np.uint8)
        rect = np.zeros(shape, np.int32)
        ys, xs = np.nonzero(gt)
        rect[ys.min() - h // 40:ys.max() + h // 40, xs.min() - w // 40:xs.max() + w // 40] = 3
        M = mimage_from_array(lib, bgr.astype(np.float32))
        R = image_from_array(lib, rect)
        Mc = ctypes.cast(M, ctypes.POINTER(ctypes.c_char))
        beta = lib.vekGraphCutBeta(Mc)

        def vek(Mc=Mc, R=R, beta=beta, shape=shape):
            lib.vekRandomSeed(7)
            out = lib.vekGrabCut(Mc, R, beta, 5)
            values = array_from_image(out, shape)
            destroy_image(lib, out)
            return values

        def opencv(bgr=bgr, rect=rect):
            mask = rect.astype(np.uint8)
            cv2.grabCut(bgr, mask, None, np.zeros((1, 65)), np.zeros((1, 65)), 5, cv2.GC_INIT_WITH_MASK)
            return (mask & 1).astype(np.int32)

        def agree(_peer, mine, theirs, gt=gt):
            dm, dt = _dice(mine, gt), _dice(theirs, gt)
            return Agreement(dm >= dt - 0.02, f"Dice to truth vek {dm:.3f}, cv2 {dt:.3f}")

        yield Case("GrabCut (5 iterations)", side(shape), vek, {"cv2.grabCut": opencv}, agree, repeats=2,
                   release=lambda M=M, R=R: (lib.vekDestroyMImage(ctypes.byref(M)), destroy_image(lib, R)))


# ---- ITSELF saliency -------------------------------------------------------------------------------


def _itself_library():
    """The ITSELF graph, integrations and pipeline on a handle with itself_ctypes' record mirrors: the
    module, the handle and the records made through it."""
    import itself_ctypes

    lib = library(itself_ctypes.SIGNATURES)
    return itself_ctypes, lib, itself_ctypes.Records(lib)


def itself_integration(quick):
    """The cuboid integration of 13 saliency maps (one iteration, lambda 0.05, the disk of radius
    sqrt(2)) against a vectorised numpy implementation of the automaton (the same Otsu thresholds)."""
    ic, lib, rec = _itself_library()
    rng = np.random.default_rng(64)
    for side_ in ([256] if quick else [512, 2048]):
        maps = [scaled((side_, side_), rng, side_ / 40) for _ in range(13)]
        arr = (ic.ImageP * 13)(*[rec.image(m) for m in maps])
        A = rec.adj(float(np.sqrt(2)))

        def mine(arr=arr, A=A):
            img = lib.vekCuboidSaliencyIntegration(arr, 13, A, 1, 0.05)
            out = np.ctypeslib.as_array(img.contents.val, shape=(img.contents.n,)).copy().reshape(side_, side_)
            lib.vekDestroyImage(ctypes.byref(img))
            return out

        def otsu(a):
            return lib.vekOtsu(rec.image(a))

        def peer(maps=maps):
            return ic.cuboid_model(otsu, maps, 1, 0.05)

        def agree(_peer, m, t):
            err = int(np.abs(m.astype(np.int64) - t).max())
            return Agreement(err <= 1, f"largest difference {err} grey level(s)")

        yield Case("cuboid integration", f"13 maps of {side_}^2", mine, {"numpy": peer}, agree, repeats=3,
                   release=rec.close if side_ == (256 if quick else 2048) else (lambda: None))


def itself_graph(quick):
    """The saliency graph of SLIC superpixels (build, then one dissimilarity under a background
    query) against a numpy model of both: contacts from shifted label arrays, two steps by a matrix
    product, superpixel means by scipy, and the dense weights of the dissimilarity."""
    from skimage.segmentation import slic

    ic, lib, rec = _itself_library()
    side_ = 256 if quick else 512
    rgb = natural_rgb(side_, np.random.default_rng(65)).astype(np.float32) / 255
    labels = cached(f"slic-itself-{side_}", lambda: slic(rgb, n_segments=2500, compactness=10,
                                                         start_label=1).astype(np.int32))
    n = int(labels.max())
    yy, xx = np.mgrid[0:side_, 0:side_]
    sal = (255 * np.exp(-((xx - side_ / 2) ** 2 + (yy - side_ / 2) ** 2) / (2 * (side_ / 6) ** 2))).astype(np.int32)
    L, S, M = rec.image(labels), rec.image(sal), rec.mimage(rgb)

    def mine():
        g = ic.GraphP()
        lib.vekCreateOrUpdateSaliencyGraph(ctypes.byref(g), M, L, M, float(np.sqrt(2)))
        lib.vekSetSaliencyQuery(L, g, 7, 2, S)
        s = lib.vekSaliencyPriorFromImage(L, S)
        d = lib.vekComputeSuperpixelGraphDissimilarityNew(g, s, 0.8, 0.5)
        out = np.ctypeslib.as_array(d.contents.val, shape=(n,)).copy()
        for x in (s, d):
            lib.vekDestroySaliencyArray(ctypes.byref(x))
        lib.vekDestroySaliencyGraph(ctypes.byref(g))
        return out

    def peer():
        C = np.zeros((n, n), bool)
        for dx, dy in ic.disk(float(np.sqrt(2))):
            a = labels[max(0, -dy):side_ - max(0, dy), max(0, -dx):side_ - max(0, dx)]
            b = labels[max(0, dy):side_ + min(0, dy) or None, max(0, dx):side_ + min(0, dx) or None]
            C[a.ravel() - 1, b.ravel() - 1] = True
        np.fill_diagonal(C, False)
        Ci = C.astype(np.float32)
        adj = C | ((Ci @ Ci) > 0)
        np.fill_diagonal(adj, False)
        idx = np.arange(1, n + 1)
        feats = np.stack([ndimage.mean(rgb[..., b], labels, idx) for b in range(3)], axis=1)
        T = lib.vekOtsu(S)
        size = np.bincount(labels.ravel(), minlength=n + 1)[1:]
        below = np.bincount(labels.ravel(), (sal < T).ravel(), minlength=n + 1)[1:]
        mark = (below / size >= 0.5).astype(int)
        means = ndimage.mean(sal, labels, idx)
        s = (means - means.min()) / (max(0, means.max()) - means.min())
        val, _flat = ic.dissimilarity_model(feats, adj.astype(float), mark, 0.0, s, size, labels.size, 0.8, 0.5)
        return val

    def agree(_peer, m, t):
        err = float(np.abs(m - t).max())
        return Agreement(err <= 1e-4, f"largest difference {err:.1e}")

    yield Case("saliency graph + dissimilarity", f"{side_}^2, {n} superpixels", mine, {"numpy": peer}, agree,
               repeats=3, release=rec.close)


class _ContribSaliency(ContribPeer):
    """cv2.saliency's static methods, served by bench/opencv_saliency_peer.py."""

    def __init__(self, bgr):
        super().__init__("bgr", np.ascontiguousarray(bgr, np.uint8), [str(ROOT / "bench" / "opencv_saliency_peer.py")],
                         "the OpenCV saliency peer")

    def method(self, name):
        def run():
            out = os.path.join(self.tmp.name, f"{name}.npy")
            self._say(f"{name} {out}")
            return np.load(out)
        return run


def sess(quick):
    """SESS (ITSELF, 12 iterations, the U2-Net set) on skimage's chelsea with a centred Gaussian
    initial map and on a synthetic 512^2 scene with a blurred map of its object's core, against
    cv2.saliency's fine-grained and spectral-residual static maps. The methods differ (SESS refines
    a given map): the peers' times are shown, and the agreement text gives each one's mean absolute
    error against the scene's ground truth where there is one."""
    from skimage import data as skdata

    if contrib_python() is None:
        raise Missing("its peers, cv2.saliency's static methods, come from the OpenCV contrib environment "
                      "(~/.cache/vek-bench/opencv-contrib-env), which cannot be made here")
    ic, lib, rec = _itself_library()
    scenes = []
    chelsea = skdata.chelsea()
    h, w = chelsea.shape[:2]
    yy, xx = np.mgrid[0:h, 0:w]
    gauss = (255 * np.exp(-((xx - w / 2) ** 2 / (2 * (w / 5) ** 2) + (yy - h / 2) ** 2 / (2 * (h / 5) ** 2))))
    scenes.append(("chelsea", chelsea, gauss.astype(np.int32), None))
    if not quick:
        side_ = 512
        yy, xx = np.mgrid[0:side_, 0:side_]
        rng = np.random.default_rng(66)
        gt = ((xx - 280) / 120.0) ** 2 + ((yy - 240) / 90.0) ** 2 <= 1
        base = natural_rgb(side_, rng).astype(np.float64) * 0.35
        rgb = np.clip(base + np.where(gt[..., None], [200, 60, 40], [30, 90, 140]), 0, 255).astype(np.uint8)
        core = ((xx - 280) / 70.0) ** 2 + ((yy - 240) / 55.0) ** 2 <= 1
        init = ndimage.gaussian_filter(core * 255.0, 12)
        scenes.append(("512^2 scene", rgb, (init / init.max() * 255).astype(np.int32), gt))
    for name, rgb, init, gt in scenes:
        ycc = rgb2ycbcr_int(rgb)
        img = rec.image(ycc[..., 0], ycc[..., 1], ycc[..., 2])
        S = rec.image(init)
        peers = _ContribSaliency(rgb[..., ::-1])

        def mine(img=img, S=S):
            p = lib.vekInitializeITSELFParametersByDefault()
            out = lib.vekSESS(img, S, p, None)
            y = np.ctypeslib.as_array(out.contents.val, shape=(out.contents.n,)).copy().reshape(init.shape)
            lib.vekDestroyImage(ctypes.byref(out))
            lib.vekDestroyITSELFParameters(ctypes.byref(p))
            return y

        def agree(peer_name, m, t, gt=gt, init=init):
            if gt is None:
                return Agreement(True, f"no ground truth; mean |SESS - {peer_name}| {np.abs(m - t).mean():.1f}")
            truth = gt * 255.0
            return Agreement(True, f"MAE vs truth: SESS {np.abs(m - truth).mean():.1f}, initial "
                                   f"{np.abs(init - truth).mean():.1f}, {peer_name} {np.abs(t - truth).mean():.1f}")

        cv = {} if peers.proc is None else {"cv2 fine-grained": peers.method("fine"),
                                            "cv2 spectral residual": peers.method("spectral")}
        yield Case("SESS (12 iterations)", f"{name} {init.shape[1]}x{init.shape[0]}", mine, cv, agree, repeats=1,
                   speed_only={k: "another method (no initial map)" for k in cv},
                   release=peers.close)


def rgb2ycbcr_int(rgb):
    """The library's 8-bit YCbCr of an RGB array, voxel by voxel through vekRGBtoYCbCr's formula."""
    r, g, b = (rgb[..., i].astype(np.float64) for i in range(3))
    y = 0.257 * r + 0.504 * g + 0.098 * b + 16
    cb = -0.148 * r - 0.291 * g + 0.439 * b + 128
    cr = 0.439 * r - 0.368 * g - 0.071 * b + 128
    return np.clip(np.stack([y, cb, cr], -1), 0, 255).astype(np.int32)
# ---- Delineation by dynamic trees from seed images, and DISF superpixels -----------------------


def _scribble_scene(shape, rng):
    """Colour balls (disks in 2-D) on a background with noise, their labels, and scribbles: each
    object's ground truth eroded well inside it and the eroded background."""
    ndim = len(shape)
    gt = np.zeros(shape, np.int32)
    grids = np.ogrid[tuple(slice(0, s) for s in shape)]
    colours = [(200, 40, 40), (40, 180, 60), (60, 60, 210), (210, 200, 60)]
    for k in range(1, 5):
        centre = [rng.uniform(0.25, 0.75) * s for s in shape]
        radius = rng.uniform(0.1, 0.18) * min(shape)
        gt[sum((g - c) ** 2 for g, c in zip(grids, centre)) <= radius ** 2] = k
    img = np.empty(shape + (3,), np.float32)
    img[...] = (120, 120, 120)
    for k in range(1, 5):
        img[gt == k] = colours[k - 1]
    img += rng.normal(0, 12, img.shape).astype(np.float32)
    st = ndimage.generate_binary_structure(ndim, 1)
    depth = max(2, min(shape) // 48)
    markers = np.zeros(shape, np.int32)
    for k in range(1, 5):
        markers[ndimage.binary_erosion(gt == k, st, iterations=depth)] = k + 1
    markers[ndimage.binary_erosion(gt == 0, st, iterations=depth)] = 1
    return np.clip(img, 0, 255), gt, markers


def _dice_per_label(labels, gt):
    out = []
    for k in range(1, int(gt.max()) + 1):
        a, b = labels == k, gt == k
        out.append(2.0 * np.count_nonzero(a & b) / max(np.count_nonzero(a) + np.count_nonzero(b), 1))
    return out


def seed_image_dynamic_trees(quick):
    """Dynamic trees from object and background seed images (scribbles) against the watershed of
    the Sobel gradient of the grey image from the same markers, and the random walker at 512^2:
    per-object Dice against the ground truth, which must be at least the peer's minus 0.01."""
    lib = library(SIGNATURES, {"vekDynamicTrees": (ImageP, [MImageP, ImageP, ImageP])})
    from skimage.filters import sobel
    from skimage.segmentation import random_walker
    from skimage.segmentation import watershed as sk_watershed

    fn = lib.vekDynamicTrees
    rng = np.random.default_rng(58)
    sizes = [(128, 128)] if quick else [(512, 512), (2048, 2048), (128, 128, 128)]
    for shape in sizes:
        img, gt, markers = _scribble_scene(shape, rng)
        M = mimage_from_array(lib, img)
        seeds_in = image_from_array(lib, np.where(markers > 1, markers - 1, 0))
        seeds_out = image_from_array(lib, (markers == 1).astype(np.int32))
        grey = img.mean(axis=-1)
        peers = {"skimage watershed(sobel)": lambda g=grey, m=markers: sk_watershed(sobel(g), m) - 1}
        if shape == (512, 512) or quick:
            peers["skimage random_walker"] = lambda g=grey, m=markers: random_walker(g, m, beta=130, mode="cg_j") - 1

        def agree(_peer, mine, theirs, gt=gt):
            a = _dice_per_label(np.asarray(mine).reshape(gt.shape), gt)
            b = _dice_per_label(np.asarray(theirs).reshape(gt.shape), gt)
            ok = all(x >= y - 0.01 for x, y in zip(a, b))
            return Agreement(ok, "Dice vek " + " ".join(f"{x:.3f}" for x in a) + "; peer " +
                             " ".join(f"{y:.3f}" for y in b))

        def release(M=M, si=seeds_in, so=seeds_out):
            lib.vekDestroyMImage(ctypes.byref(M))
            destroy_image(lib, si)
            destroy_image(lib, so)

        slow = {p: 1 for p in peers} if len(shape) == 3 or shape[0] > 1024 else {}
        yield Case("dynamic trees from seed images", f"{side(shape)} RGB, scribbles",
                   image_call(lib, fn, shape, M, seeds_in, seeds_out), peers, agree, repeats=3,
                   peer_repeats=slow, timed_once=set(slow), release=release)


def _boundary_recall(gt, seg, tolerance=2):
    from skimage.segmentation import find_boundaries

    gtb = find_boundaries(gt, mode="inner")
    near = ndimage.binary_dilation(find_boundaries(seg, mode="inner"),
                                   np.ones((2 * tolerance + 1,) * gt.ndim, bool))
    return np.count_nonzero(gtb & near) / max(np.count_nonzero(gtb), 1)


def disf_superpixels(quick):
    """DISF (8000 grid seeds down to 500 superpixels: about 43 forests) against SLIC at 500 segments,
    on the astronaut (512^2 and 2048^2) and on a mosaic of photographs whose cells give a ground
    truth for the boundary recall (2-voxel tolerance) of both; and a 128^3 volume from 3 x 10^4 seeds
    down to 2000, for time and peak memory."""
    lib = library(SIGNATURES, {"vekDISF": (ImageP, [MImageP, AdjRelP, ctypes.c_int, ctypes.c_int, ImageP])})
    from skimage import color, data, segmentation, transform
    from superpixel_measures import mosaic

    fn = lib.vekDISF
    A2, A3 = lib.vekCircular(1.0), lib.vekSpheric(1.0)
    gt_rgb, gt = mosaic(256 if quick else 1024, 30)
    pictures = [("astronaut", None, 512), ("mosaic of 30 cells", gt_rgb, None)]
    if not quick:
        pictures.append(("astronaut", None, 2048))
    for name, picture, size in pictures:
        if picture is None:
            picture = np.round(255 * transform.resize(data.astronaut(), (size, size), order=1,
                                                      anti_aliasing=False)).astype(np.uint8)
        shape = picture.shape[:2]
        lab = color.rgb2lab(picture).astype(np.float32)
        M = mimage_from_array(lib, lab)
        truth = gt if picture is gt_rgb else None
        peers = {"skimage slic(500)": lambda p=picture: segmentation.slic(p, n_segments=500, start_label=1)}

        def agree(_peer, mine, theirs, truth=truth, shape=shape):
            mine, theirs = np.asarray(mine).reshape(shape), np.asarray(theirs).reshape(shape)
            ok = len(np.unique(mine)) == 500 and mine.min() == 1
            text = f"{len(np.unique(mine))} superpixels; the peer {len(np.unique(theirs))}"
            if truth is not None:
                text += (f"; boundary recall vek {_boundary_recall(truth, mine):.3f}, "
                         f"peer {_boundary_recall(truth, theirs):.3f}")
            return Agreement(ok, text)

        yield Case("DISF superpixels, 8000 seeds to 500", f"{side(shape)} RGB {name}",
                   image_call(lib, fn, shape, M, A2, 8000, 500, None), peers, agree, repeats=2,
                   release=lambda M=M: lib.vekDestroyMImage(ctypes.byref(M)))
    side3 = 32 if quick else 128
    volume = scaled((side3,) * 3, np.random.default_rng(7), 3).astype(np.float32)
    V = mimage_from_array(lib, volume[..., None])
    n3, k3 = (3000, 200) if quick else (30000, 2000)

    def counted(_peer, mine, theirs):
        mine = np.asarray(mine)
        return Agreement(len(np.unique(mine)) == k3, f"{len(np.unique(mine))} supervoxels; the peer "
                         f"{len(np.unique(np.asarray(theirs)))}")

    yield Case(f"DISF supervoxels, {n3} seeds to {k3}", f"{side(volume.shape)} grey",
               image_call(lib, fn, volume.shape, V, A3, n3, k3, None),
               {"skimage slic": lambda v=volume: segmentation.slic(v, n_segments=k3, channel_axis=None,
                                                                   start_label=1)},
               counted, repeats=1, peer_repeats={"skimage slic": 1}, timed_once={"skimage slic"},
               release=lambda: lib.vekDestroyMImage(ctypes.byref(V)))


# The default run times DISF on the 512^2 photograph and the mosaic (with boundary recall); the
# whole row, with 2048^2 and a volume, runs by its name.
ROWS = {"disf-2d": first_cases(disf_superpixels, 2), "saliency-priors": saliency_priors}
EXTRA = {"surface-distance": surface_distance, "overlap-information": overlap_information,
         "border-image": border_image, "region-scores": region_scores, "imed": image_euclidean_distance,
         "contour-paths": contour_paths, "optimum-path": optimum_path, "component-labelling": component_labelling,
         "fill-contour": fill_contour, "watershed-variants": watershed_variants, "vector-field": vector_field,
         "region-absorption": region_absorption, "tensor-scale": tensor_scale,
         "itself-integration": itself_integration, "itself-graph": itself_graph, "sess": sess,
         "scribble-prior": scribble_prior, "graph-cut": graph_cut, "grabcut": grabcut,
         "seed-dynamic-trees": seed_image_dynamic_trees, "disf": disf_superpixels}
