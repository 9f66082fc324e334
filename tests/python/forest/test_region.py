"""Region adjacency graphs, superpixel classifications, centres of regions and region hierarchies
against scikit-image, higra, scipy and NumPy models: the geodesic centres and the probability
costs through the module, the rest (native only) through ctypes."""
import gc
import heapq
import sys

import numpy as np
import pytest
from scipy import ndimage
from scipy.sparse import coo_matrix
from scipy.sparse.csgraph import minimum_spanning_tree
from skimage import data, graph as skgraph
from skimage.segmentation import relabel_sequential, slic

import pyvek
import region_ctypes as rc
from conftest import own_handle, released, run_python


def _import_higra():
    """higra without its plotting helpers: they import matplotlib, whose font module throws a C++
    exception while loading that the sanitizer runtime preloaded in the test build cannot handle."""
    blocked = "matplotlib" not in sys.modules
    if blocked:
        sys.modules["matplotlib"] = None
    try:
        import higra
    finally:
        if blocked:
            del sys.modules["matplotlib"]
    return higra


hg = _import_higra()


lib = own_handle(rc)
made = released(rc.Records)


def superpixels(name, n_segments):
    """SLIC superpixels of a 96 x 128 crop of a scikit-image sample, labels 1..n, and the crop."""
    img = getattr(data, name)()
    crop = img[100:196, 180:308]
    rgb = crop if crop.ndim == 3 else np.stack([crop] * 3, axis=-1)
    labels = slic(rgb, n_segments=n_segments, compactness=10, start_label=1, channel_axis=-1)
    labels = relabel_sequential(labels)[0].astype(np.int32)
    return labels, rgb.astype(np.float64) / 255.0


def mean_colours(labels, rgb):
    n = labels.max()
    index = np.arange(1, n + 1)
    return np.stack([ndimage.mean(rgb[..., c], labels, index) for c in range(3)], axis=1)


def undirected(arcs):
    return {(min(a, b), max(a, b)) for a, b in arcs}


SAMPLES = [("astronaut", 120), ("coffee", 80), ("camera", 150)]


# ---- Graphs -----------------------------------------------------------------------------------------

@pytest.mark.parametrize("name,n_segments", SAMPLES)
def test_arcs_equal_the_rag_of_scikit_image_and_higra(lib, made, name, n_segments):
    labels, _ = superpixels(name, n_segments)
    n = int(labels.max())
    g = made.graph(made.image(labels), made.dataset(np.zeros((n, 1))), made.adjacency(1.0))
    arcs, lists = rc.graph_arcs(g)
    assert arcs == {(b, a) for a, b in arcs}  # symmetric under a symmetric relation
    assert all(row == sorted(set(row)) for row in lists)
    sk = skgraph.RAG(labels, connectivity=1)
    assert undirected(arcs) == {(min(a, b) - 1, max(a, b) - 1) for a, b in sk.edges()}
    rag = hg.make_region_adjacency_graph_from_labelisation(hg.get_4_adjacency_graph(labels.shape), labels)
    vertex = hg.CptRegionAdjacencyGraph.get_vertex_map(rag).reshape(-1)
    label_of = np.zeros(rag.num_vertices(), dtype=np.int64)
    label_of[vertex] = labels.reshape(-1) - 1
    sources, targets = rag.edge_list()
    assert undirected(arcs) == undirected(zip(label_of[sources], label_of[targets]))


def test_tile_border_regions_against_a_numpy_model(lib, made):
    labels, _ = superpixels("astronaut", 120)
    n = int(labels.max())
    ys, xs = np.indices(labels.shape)
    tiles = (xs // 40 + 10 * (ys // 32)).astype(np.int32)
    g = made.graph(made.image(labels), made.dataset(np.zeros((n, 1))), made.adjacency(1.0))
    lib.vekSetRegionGraphNodeTypeForBorderSuperpixelsInTiles(g, made.image(labels), made.image(tiles),
                                                             made.adjacency(1.0))
    model = np.zeros(n, dtype=np.int32)
    for dy, dx in [(0, 1), (1, 0), (0, -1), (-1, 0)]:
        a = labels[max(0, -dy):labels.shape[0] - max(0, dy), max(0, -dx):labels.shape[1] - max(0, dx)]
        b = labels[max(0, dy):, max(0, dx):][:a.shape[0], :a.shape[1]]
        ta = tiles[max(0, -dy):tiles.shape[0] - max(0, dy), max(0, -dx):tiles.shape[1] - max(0, dx)]
        tb = tiles[max(0, dy):, max(0, dx):][:a.shape[0], :a.shape[1]]
        model[a[(a != b) & (ta != tb)] - 1] = 1
    types = np.array([g.contents.node[i].node_type for i in range(n)])
    assert 0 < model.sum() < n
    np.testing.assert_array_equal(types, model)


# ---- Classifications --------------------------------------------------------------------------------

def classification_case(lib, made, name, n_segments, nseeds, seed):
    labels, rgb = superpixels(name, n_segments)
    n = int(labels.max())
    feats = mean_colours(labels, rgb).astype(np.float32)
    Z = made.dataset(feats)
    L = made.image(labels)
    g = made.graph(L, Z, made.adjacency(1.0))
    arcs, _ = rc.graph_arcs(g)
    edges = np.array(sorted(undirected(arcs)))
    # The data set's distance (Euclidean in single precision) on every arc.
    diff = feats[edges[:, 0]] - feats[edges[:, 1]]
    w = np.sqrt(np.sum(diff * diff, axis=1, dtype=np.float32), dtype=np.float32)
    rng = np.random.default_rng(seed)
    regions = rng.choice(n, size=nseeds, replace=False)
    first_voxel = np.array([np.flatnonzero(labels.reshape(-1) == r + 1)[0] for r in range(n)])
    seeds = [(int(first_voxel[r]), k % 3 + 1) for k, r in enumerate(regions)]
    return labels, n, Z, L, g, edges, w, regions, seeds


def bottleneck_from_mst(n, edges, w, regions):
    """Min-max distance from the seed regions: the largest edge on the minimum spanning tree path."""
    # Zero weights would vanish from a sparse matrix: shift every weight by one.
    tree = minimum_spanning_tree(coo_matrix((w.astype(np.float64) + 1.0, (edges[:, 0], edges[:, 1])), shape=(n, n)))
    tree = tree + tree.T
    tree = tree.tocsr()
    best = np.full(n, np.inf)
    for r in regions:
        worst = np.full(n, np.inf)
        worst[r] = 0.0
        stack = [r]
        while stack:
            a = stack.pop()
            for k in range(tree.indptr[a], tree.indptr[a + 1]):
                b = tree.indices[k]
                if worst[b] == np.inf:
                    worst[b] = max(worst[a], tree.data[k] - 1.0)
                    stack.append(b)
        best = np.minimum(best, worst)
    return best


@pytest.mark.parametrize("name,n_segments", SAMPLES)
def test_plain_classification_equals_the_bottleneck_model_and_higra(lib, made, name, n_segments):
    labels, n, Z, L, g, edges, w, regions, seeds = classification_case(lib, made, name, n_segments, 15, 1)
    lib.vekSuperpixelClassification(g, L, made.seeds(seeds))
    pathval = np.ctypeslib.as_array(g.contents.pathval, shape=(n,)).copy()
    np.testing.assert_allclose(pathval, bottleneck_from_mst(n, edges, w, regions), rtol=0, atol=1e-6)
    got, weight = rc.samples(Z)
    np.testing.assert_allclose(weight, np.float32(4095) * pathval.astype(np.float32), rtol=1e-6)

    rag = hg.UndirectedGraph(n)
    rag.add_edges(edges[:, 0], edges[:, 1])
    vertex_seeds = np.zeros(n, dtype=np.int64)
    for (voxel, label), r in zip(seeds, regions):
        vertex_seeds[r] = label
    expected = hg.labelisation_seeded_watershed(rag, w.astype(np.float64), vertex_seeds)
    # Away from ties (a region two seeds reach at the same value) the labels agree.
    tied = np.zeros(n, dtype=bool)
    per_seed = [bottleneck_from_mst(n, edges, w, [r]) for r in regions]
    for i, r in enumerate(regions):
        for j in range(i + 1, len(regions)):
            if seeds[i][1] != seeds[j][1]:
                tied |= np.isclose(per_seed[i], per_seed[j]) & np.isclose(per_seed[i], pathval)
    assert (~tied).sum() > n // 3
    np.testing.assert_array_equal(got[~tied], expected[~tied])


def test_fast_geodesic_and_differential_classifications_against_models(lib, made):
    labels, n, Z, L, g, edges, w, regions, seeds = classification_case(lib, made, "astronaut", 120, 4, 2)
    adjacency = [[] for _ in range(n)]
    for (a, b), wi in zip(edges, w):
        adjacency[a].append((b, wi))
        adjacency[b].append((a, wi))

    def dijkstra(extend):
        value = np.full(n, np.inf)
        heap = [(0.0, int(r)) for r in regions]
        value[regions] = 0.0
        done = np.zeros(n, dtype=bool)
        while heap:
            v, a = heapq.heappop(heap)
            if done[a]:
                continue
            done[a] = True
            for b, wi in adjacency[a]:
                t = extend(v, wi)
                if not done[b] and t < value[b]:
                    value[b] = t
                    heapq.heappush(heap, (t, b))
        return value

    lib.vekFastSuperpixelClassification(g, L, made.seeds(seeds))
    integer = dijkstra(lambda v, wi: max(v, float(int(np.float64(wi) * 4095.0))))
    np.testing.assert_array_equal(rc.samples(Z)[1], integer.astype(np.float32))

    power = np.float32(0.75)
    lib.vekSuperpixelClassificationGeodesic(g, L, made.seeds(seeds), power)
    dmin, dmax = w.min(), w.max()

    def transformed(v, wi):
        u = np.float32(-(wi - dmin) / (dmax - dmin))
        e = np.float32(np.exp(2.0 * np.float64(u)))
        return np.float32(v) + np.float32(1.0 - np.float64(e) ** np.float64(power))

    pathval = np.ctypeslib.as_array(g.contents.pathval, shape=(n,)).copy()
    np.testing.assert_allclose(pathval, dijkstra(transformed), rtol=1e-5, atol=1e-6)

    # The differential run after added seeds equals a fresh run on all of them.
    lib.vekSuperpixelClassification(g, L, made.seeds(seeds[:2]))
    lib.vekDiffSuperpixelClassification(g, L, made.seeds(seeds[2:]))
    diff_labels, diff_weights = rc.samples(Z)
    lib.vekSuperpixelClassification(g, L, made.seeds(seeds[2:] + seeds[:2]))
    labels_fresh, weights_fresh = rc.samples(Z)
    np.testing.assert_array_equal(diff_weights, weights_fresh)
    np.testing.assert_array_equal(diff_labels, labels_fresh)


# ---- Centres ----------------------------------------------------------------------------------------

def border_voxels(region):
    """Voxels of a region with a 4-neighbour outside it or outside the image."""
    padded = np.pad(region, 1, constant_values=False)
    inner = padded[1:-1, 1:-1] & padded[:-2, 1:-1] & padded[2:, 1:-1] & padded[1:-1, :-2] & padded[1:-1, 2:]
    return region & ~inner


@pytest.mark.parametrize("name,n_segments", SAMPLES)
def test_geodesic_centres_are_the_deepest_voxels_by_distance_to_the_border(made, name, n_segments):
    labels, _ = superpixels(name, n_segments)
    S = pyvek.GeodesicCenters(pyvek.CreateImageFromNumPy(labels, False))
    got = []
    while S is not None:
        got.append((S.elem, S.label))
        S = S.next
    n = int(labels.max())
    assert sorted(label for _, label in got) == list(range(1, n + 1))
    depth, exact = [], 0
    for voxel, label in got:
        region = labels == label
        ys, xs = np.nonzero(region)
        box = (slice(ys.min(), ys.max() + 1), slice(xs.min(), xs.max() + 1))
        edt = ndimage.distance_transform_edt(~border_voxels(region)[box])
        deepest = np.max(np.where(region[box], edt, 0.0) ** 2)
        y, x = divmod(voxel, labels.shape[1])
        assert labels[y, x] == label
        at_centre = edt[y - box[0].start, x - box[1].start] ** 2
        exact += int(np.isclose(at_centre, deepest))
        assert at_centre >= 0.8 * deepest - 1
        depth.append(at_centre)
    # The propagation inside each region can miss the exact Euclidean depth now and then.
    assert exact >= 0.9 * len(got)
    assert depth[0] == max(depth)


def test_geometric_centres_are_the_floor_of_the_centres_of_mass(lib, made):
    labels, _ = superpixels("coffee", 80)
    got = dict((label, elem) for elem, label in rc.entries(made.owned_seeds(lib.vekGeometricCenters(made.image(labels)))))
    n = int(labels.max())
    centres = ndimage.center_of_mass(np.ones_like(labels), labels, np.arange(1, n + 1))
    for label, (cy, cx) in zip(range(1, n + 1), centres):
        assert got[label] == int(np.floor(cy)) * labels.shape[1] + int(np.floor(cx))


def test_module_entries_keep_nothing_and_check_their_records():
    labels = np.zeros((9, 9), dtype=np.int32)
    labels[2:7, 2:7] = 1
    S = pyvek.GeodesicCenters(pyvek.CreateImageFromNumPy(labels, False))
    gc.collect()
    assert (S.elem, S.label, S.next) == (40, 1, None)

    prob = np.array([[[0.5, 0.5], [0.25, 0.75], [0.875, 0.125]]], dtype=np.float32)
    label = np.array([[0, 1, 2]], dtype=np.int32)
    P = pyvek.CreateMImageFromNumPy(prob)
    out = pyvek.JoinProbabilityRegions(P, pyvek.CreateImageFromNumPy(label, False), 1000, True)
    gc.collect()
    np.testing.assert_array_equal(out.AsNumPy().reshape(-1), [1000, 750, 875])
    result = run_python(
        "import numpy as np, pyvek\n"
        "P = pyvek.CreateMImageFromNumPy(np.zeros((1, 3, 2), np.float32))\n"
        "L = pyvek.CreateImageFromNumPy(np.array([[0, 1, 2]], np.int32), False)\n"
        "pyvek.JoinProbabilityRegions(P, L, 10, False)\n")
    assert result.returncode == 255
    assert "Number of labels must equal to the probability map number of bands (classes)" in result.stderr


# ---- Hierarchies ------------------------------------------------------------------------------------

def region_features(labels, rgb):
    """Means, deviations and sizes of three channels per region, the merge function's layout."""
    n = int(labels.max())
    index = np.arange(1, n + 1)
    means = np.stack([ndimage.mean(rgb[..., c], labels, index) for c in range(3)], axis=1)
    devs = np.stack([ndimage.standard_deviation(rgb[..., c], labels, index) for c in range(3)], axis=1)
    sizes = ndimage.sum(np.ones(labels.shape), labels, index)
    return np.concatenate([means, devs, sizes[:, None]], axis=1).astype(np.float32)


def greedy_merges(labels, feats):
    """The closest adjacent pair merges first, the merged region's means weighted by size; returns
    the partition (region -> group) after each merge and the merge distances."""
    n = feats.shape[0]
    rag = skgraph.RAG(labels, connectivity=1)
    adj = {a - 1: {b - 1 for b in rag.neighbors(a)} for a in rag.nodes()}
    mean = feats[:, :3].astype(np.float64)
    size = feats[:, 6].astype(np.float64)
    group = np.arange(n)
    alive = set(range(n))
    cuts, dists = [group.copy()], []
    while len(alive) > 1:
        best = None
        for a in alive:
            for b in adj[a]:
                d = np.sqrt(np.sum((mean[a] - mean[b]) ** 2))
                if best is None or d < best[0]:
                    best = (d, a, b)
        d, a, b = best
        dists.append(d)
        mean[a] = (mean[a] * size[a] + mean[b] * size[b]) / (size[a] + size[b])
        size[a] += size[b]
        adj[a] = (adj[a] | adj[b]) - {a, b}
        for x in adj[b]:
            adj[x].discard(b)
            if x != a:
                adj[x].add(a)
        alive.discard(b)
        group[group == b] = a
        cuts.append(group.copy())
    return cuts, np.array(dists)


def canonical(image):
    """Labels renumbered by first appearance in raster order."""
    flat = image.reshape(-1)
    _, first, inverse = np.unique(flat, return_index=True, return_inverse=True)
    order = np.argsort(np.argsort(first))
    return order[inverse]


def test_hierarchy_cuts_equal_the_greedy_model_and_merge_hierarchical(lib, made):
    labels, rgb = superpixels("astronaut", 90)
    n = int(labels.max())
    feats = region_features(labels, rgb)
    Z = made.dataset(feats, label_image=labels, alpha=[1, 1, 1, 0, 0, 0, 0])
    rh = made.hierarchy(Z, made.adjacency(1.0), rc.merge_function(lib))
    assert rh.contents.nleaves == n and rh.contents.root.contents.merge_step == n - 1
    cuts, dists = greedy_merges(labels, feats)
    for k, group in enumerate(cuts):
        flat = made.owned_image(lib.vekFlattenRegionHierarchy(rh, n - k))
        got = rc.image_array(flat, labels.shape)
        assert got.max() == n - k
        np.testing.assert_array_equal(canonical(got), canonical(group[labels - 1]), err_msg=f"cut {n - k}")

    # Where the merge distances increase, merge_hierarchical at a threshold between two
    # consecutive ones stops at the same cut.
    def merge_mean_color(g, src, dst):
        g.nodes[dst]["total color"] += g.nodes[src]["total color"]
        g.nodes[dst]["pixel count"] += g.nodes[src]["pixel count"]
        g.nodes[dst]["mean color"] = g.nodes[dst]["total color"] / g.nodes[dst]["pixel count"]

    def weight_mean_color(g, src, dst, nbr):
        return {"weight": np.linalg.norm(g.nodes[dst]["mean color"] - g.nodes[nbr]["mean color"])}

    checked = 0
    for k in range(1, n - 1, 7):
        low, high = dists[:k].max(), dists[k]
        if high - low < 1e-4:
            continue
        rag = skgraph.rag_mean_color(rgb, labels, connectivity=1)
        merged = skgraph.merge_hierarchical(labels, rag, thresh=(low + high) / 2, rag_copy=False,
                                            in_place_merge=True, merge_func=merge_mean_color,
                                            weight_func=weight_mean_color)
        np.testing.assert_array_equal(canonical(merged), canonical(cuts[k][labels - 1]), err_msg=f"{k} merges")
        checked += 1
    assert checked >= 3


def test_union_deviation(lib):
    assert lib.vekGetStdevFromTwoSamples(0, 2, 0, 0, 1, 1) == 1.0
    for m in (0.1, 0.3, 77.7, 1234.567):
        assert lib.vekGetStdevFromTwoSamples(m, m, 0, 0, 3, 7) == 0.0
    # Against NumPy on the union of two samples.
    rng = np.random.default_rng(3)
    a, b = rng.normal(2.0, 0.5, 40), rng.normal(2.3, 0.2, 25)
    got = lib.vekGetStdevFromTwoSamples(a.mean(), b.mean(), a.std(), b.std(), a.size, b.size)
    assert got == pytest.approx(np.concatenate([a, b]).std(), rel=1e-5)
