"""Rows of the graph subsystem: dynamic trees, ISF, RISF and IDT superpixels, the differential
watershed, max-trees, area openings and spanning trees of image graphs, the dynamic forest, and
iterated watersheds.

A row is a generator `row(quick)` that yields a `Case` per input size (`quick` asks for smoke
sizes). It makes a handle of its own with `library(...)` and declares there every library function
it calls; it is listed by name in ROWS (the suite's default run, placed in rows/__init__.py's
ORDER) or EXTRA (run only when named with --rows) at the end of the module."""
import ctypes
import os

import numpy as np
from scipy import ndimage
from vek_ctypes import (BENCH_SIGNATURES, SIGNATURES, AdjRelP, CompTreeP, ImageP, array_from_image, destroy_image,
                        image_from_array, int_set, labeled_set, mimage_from_array)

from .agreement import Agreement, equal, optimal_path_values, seeded_partition, watershed_agreement
from .common import ROOT, Case, ContribPeer, image_call, library, side
from .inputs import grid_markers, read_colour, scaled

vp = ctypes.c_void_p

# An image graph made, weighted and released, with the graph held as an address.
IGRAPH = {"vekImplicitIGraph": (vp, [vp, ImageP, vp]), "vekIGraphSetWeight": (None, [vp, ImageP]),
          "vekDestroyIGraph": (None, [ctypes.POINTER(vp)])}


def seed_grid(shape, per_axis):
    """Seed voxels on a regular grid, labelled 1, 2, ... in raster order, as markers and as (elem, label)."""
    markers = grid_markers(shape, per_axis)
    flat = markers.reshape(-1)
    positions = np.flatnonzero(flat)
    return markers, list(zip(positions.tolist(), flat[positions].tolist()))


def dynamic_trees(quick):
    """Dynamic-tree delineation (integer costs in a FIFO bucket order; float costs in a heap) against
    a seeded region growing of the same size: the watershed of the Sobel gradient from the same seeds."""
    lib = library(SIGNATURES)
    from skimage import color, data, transform
    from skimage.filters import sobel
    from skimage.segmentation import watershed as sk_watershed

    side2 = 256 if quick else 2048
    side3 = 32 if quick else 256
    rgb = transform.resize(data.astronaut(), (side2, side2), order=1, anti_aliasing=False)
    grey = color.rgb2gray(rgb)
    lab = color.rgb2lab(rgb).astype(np.float32)
    deep = np.round(65535 * (grey - grey.min()) / np.ptp(grey)).astype(np.uint16)
    rng = np.random.default_rng(2024)
    volume = scaled((side3,) * 3, rng, 3)
    cases = [("LAB", lab, grey, (8, 8), lib.vekCircular(1.0)),
             ("16-bit grey", deep[..., None].astype(np.float32), deep, (5, 4), lib.vekCircular(1.0)),
             ("grey", volume[..., None].astype(np.float32), volume, (4, 4, 4), lib.vekSpheric(1.0))]
    for kind, features, peer_grey, per_axis, A in cases:
        shape = peer_grey.shape
        markers, seeds = seed_grid(shape, per_axis)
        M = mimage_from_array(lib, features)
        S = labeled_set(lib, seeds)
        peers = {"skimage watershed(sobel)": lambda g=peer_grey, m=markers: sk_watershed(sobel(g), m, connectivity=1)}

        def agree(peer, mine, theirs, markers=markers):
            return seeded_partition(peer, mine, theirs, markers)

        def release(M=M, S=S, A=A):
            lib.vekDestroyLabeledSet(ctypes.byref(S))
            lib.vekDestroyMImage(ctypes.byref(M))
            lib.vekDestroyAdjRel(ctypes.byref(A))

        size = f"{side(shape)} {kind}, {len(seeds)} seeds"
        slow = {"skimage watershed(sobel)": 2} if len(shape) == 3 else {}
        yield Case("dynamic sets, root policy", size,
                   image_call(lib, lib.vekDynamicSetRootPolicy, shape, M, A, S, 0, False), peers, agree,
                   repeats=3, peer_repeats=slow, timed_once=set(peers))
        yield Case("dynamic trees, float costs", size,
                   image_call(lib, lib.vekDynTreeRoot, shape, M, A, S, 0, 0.0, None, 0.0), peers, agree,
                   repeats=3, peer_repeats=slow, timed_once=set(peers), release=release)


class _ContribSLIC(ContribPeer):
    """OpenCV's SLIC from opencv-contrib, served by bench/opencv_contrib_peer.py."""

    def __init__(self, lab, region_size, iterations):
        super().__init__("lab", np.ascontiguousarray(lab, np.float32),
                         [str(ROOT / "bench" / "opencv_contrib_peer.py"), str(region_size), "10", str(iterations)],
                         "the OpenCV contrib peer")

    def __call__(self):
        out = os.path.join(self.tmp.name, "labels.npy")
        self._say(f"run {out}")
        return np.load(out)


def superpixels(quick):
    """ISF superpixels (the root-feature driver: alpha 0.12, beta 12, 10 iterations) against SLIC at an
    equal superpixel count (scikit-image, and OpenCV's contrib SLIC on Lab with region size 64 in 2-D),
    with Felzenszwalb's graph segmentation, quick shift and a compact watershed as context. A third case
    measures the three against the cells of a mosaic of photographs: boundary recall, corrected
    undersegmentation error and achievable segmentation accuracy."""
    lib = library(SIGNATURES, BENCH_SIGNATURES, {"vekExtract_ISF_MIX_ROOT_Superpixels": (
        ImageP, [ImageP, ctypes.c_int, ctypes.c_float, ctypes.c_float, ctypes.c_int, ctypes.c_int])})
    from skimage import color, data, filters, segmentation, transform
    from superpixel_measures import mosaic, quality

    extract = lib.vekExtract_ISF_MIX_ROOT_Superpixels
    side2, side3 = (256, 32) if quick else (2048, 256)
    n2, n3 = (64, 64) if quick else (1000, 2000)
    rgb = np.round(255 * transform.resize(data.astronaut(), (side2, side2), order=1, anti_aliasing=False)).astype(np.uint8)
    gt_rgb, gt = mosaic(256 if quick else 1024, 30)

    def counted(_peer, mine, theirs):
        mine, theirs = np.asarray(mine), np.asarray(theirs)
        ok = bool(mine.min() >= 1 and theirs.min() >= 0)
        return Agreement(ok, f"{len(np.unique(mine))} superpixels; the peer {len(np.unique(theirs))}")

    def against_cells(_peer, mine, theirs):
        a, b = quality(np.asarray(mine).reshape(gt.shape), gt), quality(np.asarray(theirs).reshape(gt.shape), gt)
        return Agreement(True, "recall, CUE, ASA: vek %.3f %.3f %.3f; peer %.3f %.3f %.3f (%d and %d superpixels)"
                         % (*a, *b, len(np.unique(mine)), len(np.unique(theirs))))

    for name, picture, agree in (("astronaut", rgb, counted), ("mosaic of 30 cells", gt_rgb, against_cells)):
        shape = picture.shape[:2]
        img = read_colour(lib, picture)
        n = n2 if picture is rgb else max(16, n2 * shape[0] * shape[1] // (side2 * side2))
        region = max(4, int(round(np.sqrt(shape[0] * shape[1] / n))))
        lab = color.rgb2lab(picture).astype(np.float32)
        grey = color.rgb2gray(picture)
        contrib = _ContribSLIC(lab, region, 10)
        peers = {"skimage slic": lambda p=picture, n=n: segmentation.slic(p, n_segments=n, compactness=10, start_label=1)}
        if contrib.proc is not None:
            peers[f"cv2 SLIC(region {region})"] = contrib
        peers.update({
            "felzenszwalb": lambda p=picture: segmentation.felzenszwalb(p, scale=100, sigma=0.5, min_size=50),
            "quickshift": lambda p=picture: segmentation.quickshift(p, kernel_size=3, max_dist=6, ratio=0.5),
            "compact watershed": lambda g=grey, n=n: segmentation.watershed(filters.sobel(g), markers=n,
                                                                            compactness=0.001),
        })
        context = "another kind of segmentation, shown for context"

        def release(img=img, contrib=contrib):
            destroy_image(lib, img)
            contrib.close()

        yield Case("ISF superpixels, root features", f"{side(shape)} RGB {name}, {n} asked",
                   image_call(lib, extract, shape, img, n, 0.12, 12.0, 10, 0), peers, agree, repeats=2,
                   peer_repeats={"quickshift": 1}, timed_once={"quickshift"},
                   speed_only={"felzenszwalb": context, "quickshift": context, "compact watershed": context},
                   release=release)

    rng = np.random.default_rng(2024)
    volume = scaled((side3,) * 3, rng, 3)
    vol = image_from_array(lib, volume)
    yield Case("ISF superpixels, root features", f"{side(volume.shape)} grey, {n3} asked",
               image_call(lib, extract, volume.shape, vol, n3, 0.12, 12.0, 10, 0),
               {"skimage slic": lambda: segmentation.slic(volume.astype(np.float64), n_segments=n3, compactness=10,
                                                          channel_axis=None, start_label=1)},
               counted, repeats=1, release=lambda: destroy_image(lib, vol))


def risf_superpixels(quick):
    """Recursive ISF on a pixel graph (graph, colour features and forest timed together: grid seeds,
    root features, alpha 0.5, beta 12, 10 iterations) against scikit-image's SLIC at the same count;
    then a second level on the region adjacency of those superpixels against higra's area watershed
    hierarchy on mean-colour edge weights, cut at the same number of regions."""
    import higra as hg
    from skimage import color, data, segmentation, transform

    MatrixP = ctypes.c_void_p
    GraphP = ctypes.c_void_p
    f_p = ctypes.POINTER(ctypes.c_float)
    lib = library(SIGNATURES, BENCH_SIGNATURES, {
        "vekInitSuperpixelIGraph": (GraphP, [ImageP]),
        "vekDestroySuperpixelIGraph": (None, [ctypes.POINTER(GraphP)]),
        "vekComputeSuperpixelFeaturesByColorSpaceMean": (MatrixP, [ImageP, ImageP, ctypes.c_int]),
        "vekDestroyMatrix": (None, [ctypes.POINTER(MatrixP)]),
        "vekSetSuperpixelIGraphFeatures": (None, [GraphP, MatrixP, ctypes.c_void_p, ctypes.c_float, ctypes.c_float]),
        "vekSetSuperpixelIGraphImplicitAdjacency": (None, [GraphP, AdjRelP]),
        "vekSetSuperpixelIGraphExplicitRAG": (None, [GraphP, AdjRelP]),
        "vekInitISFOptions": (ctypes.c_void_p, [ctypes.c_int] * 3 + [ctypes.c_float] + [ctypes.c_int] * 3),
        "vekDestroyISFOptions": (None, [ctypes.POINTER(ctypes.c_void_p)]),
        "vekSuperpixelSegmentationByRISF": (ImageP, [GraphP, ctypes.c_void_p, ImageP]),
        "vekDistance1": (ctypes.c_float, [f_p, f_p, f_p, ctypes.c_int]),  # passed by address
    })
    init, destroy, means = lib.vekInitSuperpixelIGraph, lib.vekDestroySuperpixelIGraph, \
        lib.vekComputeSuperpixelFeaturesByColorSpaceMean
    destroy_matrix, set_feats = lib.vekDestroyMatrix, lib.vekSetSuperpixelIGraphFeatures
    implicit, explicit = lib.vekSetSuperpixelIGraphImplicitAdjacency, lib.vekSetSuperpixelIGraphExplicitRAG
    options, destroy_options = lib.vekInitISFOptions, lib.vekDestroyISFOptions
    risf = lib.vekSuperpixelSegmentationByRISF
    distance1 = ctypes.cast(lib.vekDistance1, ctypes.c_void_p)
    labnorm, grid, root, medoid = 8, 1, 1, 1

    side_ = 512 if quick else 2048
    n1, n2 = (200, 20) if quick else (2000, 200)
    rgb = np.round(255 * transform.resize(data.astronaut(), (side_, side_), order=1, anti_aliasing=False)).astype(np.uint8)
    img = read_colour(lib, rgb)
    ident = image_from_array(lib, np.arange(1, side_ * side_ + 1, dtype=np.int32).reshape(side_, side_))
    A = lib.vekCircular(1.0)

    def segment(ref, n, adjacency):
        g = init(ref)
        feats = means(ref, img, labnorm)
        set_feats(g, feats, distance1, 0.5, 12.0)
        destroy_matrix(ctypes.byref(ctypes.c_void_p(feats)))
        adjacency(g, A)
        opt = options(n, 10, 0, 0.0, grid, root, medoid)
        out = risf(g, opt, img)
        destroy_options(ctypes.byref(ctypes.c_void_p(opt)))
        destroy(ctypes.byref(ctypes.c_void_p(g)))
        values = array_from_image(out, (side_, side_))
        destroy_image(lib, out)
        return values

    def counted(_peer, mine, theirs):
        mine, theirs = np.asarray(mine), np.asarray(theirs)
        ok = bool(mine.min() >= 1 and theirs.min() >= 0)
        return Agreement(ok, f"{len(np.unique(mine))} superpixels; the peer {len(np.unique(theirs))}")

    yield Case("RISF superpixels, pixel graph", f"{side((side_, side_))} RGB astronaut, {n1} asked",
               lambda: segment(ident, n1, implicit),
               {"skimage slic": lambda: segmentation.slic(rgb, n_segments=n1, compactness=10, start_label=1)},
               counted, repeats=2)

    first = segment(ident, n1, implicit)
    regions = image_from_array(lib, first)
    lab = color.rgb2lab(rgb)

    def higra_cut():
        rag = hg.make_region_adjacency_graph_from_labelisation(hg.get_4_adjacency_graph(first.shape), first)
        vertex = hg.CptRegionAdjacencyGraph.get_vertex_map(rag)
        nv = rag.num_vertices()
        flat = np.asarray(vertex).reshape(-1)
        count = np.bincount(flat, minlength=nv)
        mean = np.stack([np.bincount(flat, lab[..., c].reshape(-1), nv) for c in range(3)], 1) / count[:, None]
        weights = hg.weight_graph(rag, mean, hg.WeightFunction.L2)
        tree, altitudes = hg.watershed_hierarchy_by_area(rag, weights)
        # The cut comes back on the pixels (higra projects the region graph's vertices onto them).
        return np.asarray(hg.labelisation_horizontal_cut_from_num_regions(tree, altitudes, n2))

    def release():
        destroy_image(lib, regions)
        destroy_image(lib, ident)
        destroy_image(lib, img)
        lib.vekDestroyAdjRel(ctypes.byref(A))

    yield Case("RISF superpixels, second level on the region graph",
               f"{side((side_, side_))}, {len(np.unique(first))} regions to {n2}",
               lambda: segment(regions, n2, explicit),
               {"higra watershed_hierarchy_by_area cut": higra_cut}, counted, repeats=3, release=release)


def _sobel_grey(side_):
    """The astronaut at side_^2 in grey, and the Sobel gradient of it scaled to 0..255 (int32)."""
    from skimage import color, data, transform
    from skimage.filters import sobel

    rgb = transform.resize(data.astronaut(), (side_, side_), order=1, anti_aliasing=False)
    grey = color.rgb2gray(rgb)
    grad = sobel(grey)
    return rgb, grey, np.round(255 * grad / grad.max()).astype(np.int32)


def igraph_watershed(quick):
    """The differential watershed on an image graph (node weights the Sobel gradient of a grey image,
    markers on a grid): its first call against scikit-image's watershed of the same gradient, then one
    edit (one marker's tree removed, one marker added) against that first call."""
    lib = library(SIGNATURES, IGRAPH, {
        "vekIGraphLabel": (ImageP, [vp]),
        "vekIGraphInitDiffWatershed": (vp, [vp, ctypes.POINTER(ctypes.c_double)]),
        "vekIGraphResetWatershed": (None, [vp, vp]),
        "vekIGraphDiffWatershed": (None, [vp, vp, vp, vp]),
        "vekDestroyDHeap": (None, [ctypes.POINTER(vp)])})
    from skimage.segmentation import watershed as sk_watershed

    graph, set_weight, label_of = lib.vekImplicitIGraph, lib.vekIGraphSetWeight, lib.vekIGraphLabel
    init, reset, diff = lib.vekIGraphInitDiffWatershed, lib.vekIGraphResetWatershed, lib.vekIGraphDiffWatershed
    destroy_graph, destroy_heap = lib.vekDestroyIGraph, lib.vekDestroyDHeap
    side_ = 256 if quick else 2048
    _, _, grad = _sobel_grey(side_)
    shape = grad.shape
    n = grad.size
    markers, seeds = seed_grid(shape, (16, 16))
    # Markers on the gradient's floor: a flooding that starts each marker at its own value (the
    # peer's) then reaches every voxel at the same minimax value as paths that start at 0 (the
    # library's, which never reads a marker's own weight).
    grad[markers > 0] = 0
    M = mimage_from_array(lib, np.zeros(shape + (1,), np.float32))
    W = image_from_array(lib, grad)
    A = lib.vekCircular(1.0)

    def session():
        g = vp(graph(M, None, A))
        set_weight(g, W)
        cost = (ctypes.c_double * n)()
        return g, cost, vp(init(g, cost))

    def call(g, H, marks, removed=()):
        S = labeled_set(lib, marks) if marks else None
        R = int_set(lib, removed) if removed else None
        diff(g, ctypes.cast(S, vp) if S else None, ctypes.cast(R, vp) if R else None, H)  # R is consumed
        if S:
            lib.vekDestroyLabeledSet(ctypes.byref(S))

    def labels(g):
        out = label_of(g)
        values = array_from_image(out, shape)
        destroy_image(lib, out)
        return values

    edited, fresh = session(), session()
    rng = np.random.default_rng(2024)
    gone = seeds[int(rng.integers(len(seeds)))]
    added = (int(rng.choice(np.flatnonzero(markers.reshape(-1) == 0))), len(seeds) + 1)
    after = [s for s in seeds if s != gone] + [added]
    after_markers = markers.copy()
    after_markers.reshape(-1)[gone[0]] = 0
    after_markers.reshape(-1)[added[0]] = added[1]

    def first(state=fresh, marks=seeds):
        call(state[0], state[2], marks)

    def agree_first(_peer, mine, theirs):
        return watershed_agreement(mine, theirs, grad, markers, lambda: optimal_path_values(grad, markers))

    # The heap and maps are reset outside the timed span: the call is what an interactive session
    # pays for its first delineation.
    yield Case("image-graph differential watershed, first call", f"{side(shape)} grey, {len(seeds)} markers",
               first, {"skimage watershed(connectivity=1)": lambda: sk_watershed(grad, markers, connectivity=1)},
               agree_first, repeats=3, timed_once={"skimage watershed(connectivity=1)"},
               begin_round=lambda _r: reset(fresh[0], fresh[2]), after_vek=lambda _r, _out: labels(fresh[0]))

    def edit():
        call(edited[0], edited[2], [added], [gone[0]])

    def release():
        for g, _cost, H in (edited, fresh):
            destroy_heap(ctypes.byref(H))
            destroy_graph(ctypes.byref(g))
        destroy_image(lib, W)
        lib.vekDestroyMImage(ctypes.byref(M))
        lib.vekDestroyAdjRel(ctypes.byref(A))

    def first_after():
        reset(fresh[0], fresh[2])
        first(fresh, after)

    def agree_edit(_peer, mine, _theirs):
        theirs = labels(fresh[0])  # the first call's forest for the edited markers, left in its graph
        return watershed_agreement(mine, theirs, grad, after_markers,
                                   lambda: optimal_path_values(grad, after_markers), who="first call")

    yield Case("image-graph differential watershed, 1 tree removed + 1 marker",
               f"{side(shape)} grey, {len(seeds)} markers", edit, {"first call (with its reset)": first_after},
               agree_edit, repeats=5, begin_round=lambda _r: (reset(edited[0], edited[2]), first(edited)),
               after_vek=lambda _r, _out: labels(edited[0]), release=release)


def _igraph_of(lib, features, weights, radius):
    """An IMPLICIT image graph over every voxel (features a (y, x, bands) array, node weights an int
    image or None), with its own relation; returns the graph and a release function. The handle
    declares SIGNATURES and IGRAPH."""
    M = mimage_from_array(lib, features)
    A = lib.vekCircular(radius)
    g = vp(lib.vekImplicitIGraph(M, None, A))
    lib.vekDestroyMImage(ctypes.byref(M))
    lib.vekDestroyAdjRel(ctypes.byref(A))
    if weights is not None:
        lib.vekIGraphSetWeight(g, weights)
    return g, lambda: lib.vekDestroyIGraph(ctypes.byref(g))


def igraph_max_tree(quick):
    """Max-trees and area openings of the node weights of an image graph (every pixel a node, 4-adjacent)
    against scikit-image, with the library's image versions as the measure of the graph's overhead."""
    lib = library(SIGNATURES, IGRAPH, {"vekIGraphCreateMaxTree": (CompTreeP, [vp]),
                                       "vekIGraphAreaOpen": (ctypes.POINTER(ctypes.c_float), [vp, ctypes.c_int])})
    from skimage import data, transform
    from skimage.morphology import area_opening
    from skimage.morphology import max_tree as sk_max_tree

    tree_of, area_open, set_weight = lib.vekIGraphCreateMaxTree, lib.vekIGraphAreaOpen, lib.vekIGraphSetWeight
    libc = ctypes.CDLL(None)
    libc.free.argtypes = [vp]
    area = 100
    rng = np.random.default_rng(2024)
    big, small = (256, 128) if quick else (2048, 1024)
    camera = np.round(transform.resize(data.camera().astype(np.float64), (big, big), order=1)).astype(np.int32)
    for kind, arr in (("camera", camera), ("noise", rng.integers(0, 256, (small, small)).astype(np.int32))):
        shape = arr.shape
        img = image_from_array(lib, arr)
        g, release_graph = _igraph_of(lib, np.zeros(shape + (1,), np.float32), img, 1.0)

        def graph_tree(g=g):
            tree = tree_of(g)
            n = tree.contents.nnodes
            lib.vekDestroyCompTree(ctypes.byref(tree))
            return n

        def image_tree(img=img):
            tree = lib.vekCreateMaxTree(img)
            n = tree.contents.nnodes
            lib.vekDestroyCompTree(ctypes.byref(tree))
            return n

        def nodes(_peer, mine, theirs, arr=arr):
            if not isinstance(theirs, int):  # the peer's parent image: one node per canonical pixel
                flat, parent = arr.reshape(-1), theirs.reshape(-1)
                theirs = int(np.count_nonzero((parent == np.arange(flat.size)) | (flat[parent] != flat)))
            return Agreement(mine == theirs, f"{mine} and {theirs} nodes")

        def graph_open(g=g, shape=shape):
            marker = area_open(g, area)
            out = np.ctypeslib.as_array(marker, shape=(arr.size,)).reshape(shape).astype(np.int32)
            libc.free(marker)
            return out

        def release(img=img, release_graph=release_graph):
            release_graph()
            destroy_image(lib, img)

        slow = {"repeats": 3, "peer_repeats": {"skimage.morphology.max_tree": 1, "skimage.morphology.area_opening": 1},
                "timed_once": {"skimage.morphology.max_tree", "skimage.morphology.area_opening"}}
        yield Case(f"image-graph max-tree ({kind})", side(shape), graph_tree,
                   {"skimage.morphology.max_tree": lambda arr=arr: sk_max_tree(arr, connectivity=1)[0],
                    "vekCreateMaxTree (image)": image_tree}, nodes, **slow)
        # The opening raises the weights: they are set back before each round, untimed.
        yield Case(f"image-graph area opening {area} ({kind})", side(shape), graph_open,
                   {"skimage.morphology.area_opening": lambda arr=arr: area_opening(
                       arr, area_threshold=area + 1, connectivity=1),
                    "vekAreaOpen (image)": image_call(lib, lib.vekAreaOpen, shape, img, area, None)}, equal,
                   begin_round=lambda _r, g=g, img=img: set_weight(g, img), release=release, **slow)


def igraph_mst(quick):
    """The minimum spanning tree of an 8-adjacent image graph of an RGB image (feature distances)
    against scipy's on the same edge matrix, whose construction is not timed. Zero distances are kept
    in the matrix by adding 1e-9 to every edge, taken off the peer's total."""
    lib = library(SIGNATURES, IGRAPH, {"vekIGraphMST": (vp, [vp])})
    from scipy.sparse import coo_matrix
    from scipy.sparse.csgraph import minimum_spanning_tree
    from skimage import data, transform

    mst, destroy_graph = lib.vekIGraphMST, lib.vekDestroyIGraph
    side_ = 128 if quick else 512
    rgb = np.round(transform.resize(data.astronaut(), (side_, side_), order=1) * 255).astype(np.float32)
    g, release_graph = _igraph_of(lib, rgb, None, 1.5)
    n = side_ * side_
    flat = rgb.reshape(-1, 3)
    idx = np.arange(n).reshape(side_, side_)
    rows_, cols = [], []
    for dy, dx in ((0, 1), (1, -1), (1, 0), (1, 1)):
        a = idx[:side_ - dy, max(0, -dx):side_ - max(0, dx)].ravel()
        rows_.append(a)
        cols.append(a + dy * side_ + dx)
    rows_, cols = np.concatenate(rows_), np.concatenate(cols)
    d = np.sqrt(((flat[rows_] - flat[cols]) ** 2).sum(axis=1, dtype=np.float32), dtype=np.float32)
    W = coo_matrix((d.astype(np.float64) + 1e-9, (rows_, cols)), shape=(n, n)).tocsr()

    def vek_mst():
        t = vp(mst(g))
        pvalue = ctypes.cast(t, ctypes.POINTER(_IGraphHead)).contents.pvalue
        total = float(np.ctypeslib.as_array(pvalue, shape=(n,)).sum())
        destroy_graph(ctypes.byref(t))
        return total

    def agree(_peer, mine, theirs):
        return Agreement(abs(mine - theirs) <= 1e-5 * theirs, f"total weight {mine:.6g} and {theirs:.6g}")

    yield Case("image-graph minimum spanning tree", f"{side((side_, side_))} RGB, 8-adjacent", vek_mst,
               {"scipy minimum_spanning_tree": lambda: minimum_spanning_tree(W).sum() - (n - 1) * 1e-9}, agree,
               repeats=3, release=release_graph)


class _IGraphHead(ctypes.Structure):
    """The members of vekIGraph up to the path values."""
    _fields_ = [("node", ctypes.c_void_p), ("nnodes", ctypes.c_int), ("nfeats", ctypes.c_int),
                ("index", ctypes.c_void_p), ("feat", ctypes.c_void_p), ("label", ctypes.c_void_p),
                ("marker", ctypes.c_void_p), ("root", ctypes.c_void_p), ("pred", ctypes.c_void_p),
                ("pvalue", ctypes.POINTER(ctypes.c_double))]


def dynamic_forest(quick):
    """The dynamic forest's one-shot delineation (a tree per marker, arc weights against the trees'
    running means) on LAB features against scikit-image's watershed of the Sobel gradient from the
    same markers; then one marker removal and the differential run against that first run."""
    lib = library(SIGNATURES, {
        "vekDynamicTreesRoot": (ImageP, [vp, vp, vp]), "vekCreateDynamicForest": (vp, [vp, vp]),
        "vekDestroyDynamicForest": (None, [ctypes.POINTER(vp)]), "vekResetDynamicForest": (None, [vp]),
        "vekAddMarkersToDynamicForest": (None, [vp, vp]), "vekRemMarkersFromDynamicForest": (None, [vp, vp]),
        "vekDiffDynamicVEK": (None, [vp])})
    from skimage import color
    from skimage.filters import sobel
    from skimage.segmentation import watershed as sk_watershed

    one_shot, create, destroy = lib.vekDynamicTreesRoot, lib.vekCreateDynamicForest, lib.vekDestroyDynamicForest
    reset, add, remove = lib.vekResetDynamicForest, lib.vekAddMarkersToDynamicForest, lib.vekRemMarkersFromDynamicForest
    run = lib.vekDiffDynamicVEK
    side_ = 256 if quick else 2048
    rgb, grey, _ = _sobel_grey(side_)
    lab = color.rgb2lab(rgb).astype(np.float32)
    shape = grey.shape
    markers, seeds = seed_grid(shape, (8, 8))
    M = mimage_from_array(lib, lab)
    A = lib.vekCircular(1.0)
    S = labeled_set(lib, seeds)
    F = vp(create(ctypes.cast(M, vp), ctypes.cast(A, vp)))
    gone = seeds[27]
    R = int_set(lib, [gone[0]])
    kept = markers.copy()
    kept.reshape(-1)[gone[0]] = 0

    def label_image():
        # label is the third member of the forest record, after the cost image and the heap
        return ctypes.cast(ctypes.cast(F.value + 2 * ctypes.sizeof(vp), ctypes.POINTER(vp))[0], ImageP)

    def begin(_r):
        reset(F)
        add(F, ctypes.cast(S, vp))
        run(F)

    def removal():
        remove(F, ctypes.cast(R, vp))
        run(F)

    def agree_first(peer, mine, theirs):
        return seeded_partition(peer, mine, theirs, markers)

    def agree_removal(_peer, mine, theirs):
        mine = np.asarray(mine)
        ok = bool(np.all(mine > 0)) and not np.any(mine == gone[1]) and np.array_equal(
            mine[kept > 0], kept[kept > 0])
        same = 100 * np.mean(mine == np.asarray(theirs))
        return Agreement(ok, f"every voxel grown from the surviving markers; the first run's label on {same:.1f}%")

    def release():
        destroy(ctypes.byref(F))
        lib.vekDestroySet(ctypes.byref(R))
        lib.vekDestroyLabeledSet(ctypes.byref(S))
        lib.vekDestroyMImage(ctypes.byref(M))
        lib.vekDestroyAdjRel(ctypes.byref(A))

    size = f"{side(shape)} LAB, {len(seeds)} markers"
    first = image_call(lib, one_shot, shape, ctypes.cast(M, vp), ctypes.cast(S, vp), ctypes.cast(A, vp))
    yield Case("dynamic forest, one-shot", size, first,
               {"skimage watershed(sobel)": lambda: sk_watershed(sobel(grey), markers, connectivity=1)},
               agree_first, repeats=3, timed_once={"skimage watershed(sobel)"})
    yield Case("dynamic forest, 1 marker removed + run", size, removal, {"first run (one-shot)": first},
               agree_removal, repeats=3, begin_round=begin,
               after_vek=lambda _r, _out: array_from_image(label_image(), shape), release=release)


# ---- iterative OPF and IDT superpixels ----------------------------------------------------------

def _iopf_library():
    import iopf_ctypes

    return library(SIGNATURES, iopf_ctypes.bind)


def iterated_watersheds(quick):
    """Iterated watersheds (vekIteratedWatersheds on a complete graph: 64 centres, up to 100
    iterations, max-arc paths, centres moved by features) against KMeans(64, n_init=1,
    max_iter=100) as the reference clustering time, on the digits with noise. The check: 64
    distinct centres and every sample in one of the 64 trees of the last forest."""
    from sklearn.cluster import KMeans
    from sklearn.datasets import load_digits

    import iopf_ctypes
    from dataset_ctypes import dataset_from_array, destroy_dataset, sample_field, samples_view

    lib = _iopf_library()
    n = 500 if quick else 2000
    rng = np.random.default_rng(64)
    digits = load_digits().data
    X = (digits[rng.integers(0, len(digits), n)] + rng.normal(0, 1, (n, 64))).astype(np.float32)
    Z = dataset_from_array(lib, X)
    samples_view(Z)["status"] = 4
    Z.contents.ntrainsamples = n
    forests = []

    def run():
        lib.vekRandomSeed(1)
        G = lib.vekCreateGraph(Z)
        G.contents.is_complete = b"\x01"
        lib.vekIteratedWatersheds(G, 64, 100, 0, 0, True)
        return G

    def after(r, G):
        st = iopf_ctypes.graph_state(G, 64)
        forests.append(len(st["hist"]))
        out = (st["centers"], sample_field(Z, "group", np.int32)) if r == 0 else None
        lib.vekDestroyGraph(ctypes.byref(G))
        return out

    def agree(_peer, mine, theirs):
        centers, groups = mine
        ok = len(set(centers)) == 64 and set(np.unique(groups)) == set(range(1, 65))
        return Agreement(ok, f"64 distinct centres and 64 trees: {ok}; {forests[0]} forests "
                             f"(KMeans: {theirs.n_iter_} iterations)")

    yield Case("iterated watersheds, complete graph, 64 centres", f"{n} x 64",
               run, {"KMeans(64, n_init=1, max_iter=100).fit": lambda: KMeans(
                   64, n_init=1, max_iter=100, random_state=0).fit(X)},
               agree, repeats=2, after_vek=after, release=lambda: destroy_dataset(lib, Z))


def idt_superpixels(quick):
    """IDT superpixels (vekSuperpixelSegmentationByIDT: 1000 random seeds, 10 iterations, eleven
    whole forests on the library's binary heap) against skimage's SLIC at the same count, on a LAB
    image. The check: labels 1..1000, each superpixel one 4-connected region."""
    from skimage import color, data, transform
    from skimage.segmentation import slic

    lib = _iopf_library()
    side_ = 256 if quick else 1024
    rgb = transform.resize(data.astronaut(), (side_, side_), order=1, anti_aliasing=False)
    lab = color.rgb2lab(rgb).astype(np.float32)
    M = mimage_from_array(lib, lab)
    A = lib.vekCircular(1.0)

    def run():
        lib.vekRandomSeed(5)
        return ctypes.c_void_p(lib.vekSuperpixelSegmentationByIDT(M, None, A, 1000, 10))

    def after(r, g):
        out = None
        if r == 0:
            L = lib.vekIGraphLabel(g)
            out = array_from_image(L, (side_, side_))
            destroy_image(lib, L)
        lib.vekDestroyIGraph(ctypes.byref(g))
        return out

    def agree(_peer, mine, theirs):
        labels = np.unique(mine)
        ok = labels.tolist() == list(range(1, 1001))
        connected = ok and all(ndimage.label(mine == v)[1] == 1 for v in labels[:: max(1, len(labels) // 100)])
        return Agreement(ok and connected, f"{len(labels)} labels, sampled superpixels 4-connected: {connected}; "
                                          f"SLIC: {len(np.unique(theirs))} segments")

    def release():
        lib.vekDestroyAdjRel(ctypes.byref(A))
        lib.vekDestroyMImage(ctypes.byref(M))

    yield Case("IDT superpixels, 1000 seeds, 10 iterations", f"{side_}^2 LAB", run,
               {"skimage slic(n_segments=1000)": lambda: slic(rgb, n_segments=1000, start_label=1)},
               agree, repeats=2, after_vek=after, release=release)


ROWS = {"dynamic-trees": dynamic_trees, "idt-superpixels": idt_superpixels}
EXTRA = {"superpixels": superpixels, "risf": risf_superpixels, "igraph-watershed": igraph_watershed,
         "igraph-max-tree": igraph_max_tree, "igraph-mst": igraph_mst, "dynamic-forest": dynamic_forest,
         "iterated-watersheds": iterated_watersheds}
