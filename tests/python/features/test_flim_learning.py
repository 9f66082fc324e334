"""FLIM learning from image markers against numpy models: statistics, k-means kernels, PCA banks,
repeatability across thread counts, learned layers reproduced by extraction, biased conversion and
manual kernel selection."""

import ctypes
import json
import os
import shutil
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import pyvek
from conftest import run_python
from dataset_ctypes import MatrixP, destroy_matrix, matrix_array
from vek_ctypes import bind

# The learning entries the module does not wrap, through the shared object.
_p = ctypes.c_char_p
SIGNATURES = {
    "vekCreateMatrix": (MatrixP, [ctypes.c_int, ctypes.c_int]),
    "vekDestroyMatrix": (None, [ctypes.POINTER(MatrixP)]),
    "vekSelectRelevantKernelsByPCA": (MatrixP, [MatrixP, ctypes.c_int, ctypes.c_float]),
    "vekReadFLIMArch": (ctypes.c_void_p, [_p]),
    "vekWriteFLIMArch": (None, [ctypes.c_void_p, _p]),
    "vekDestroyFLIMArch": (None, [ctypes.POINTER(ctypes.c_void_p)]),
    "vekFLIMLearnModelPCA": (None, [_p, _p, _p, ctypes.c_void_p]),
    "vekFLIMConvertModel2BIAS": (None, [ctypes.c_void_p, ctypes.c_int, _p, _p]),
}


@pytest.fixture(scope="module")
def flim(libvek):
    return bind(libvek, SIGNATURES)


class NativeArch:
    """An architecture read by the shared object, released on exit."""

    def __init__(self, lib, path):
        self.lib, self.ptr = lib, ctypes.c_void_p(lib.vekReadFLIMArch(str(path).encode()))

    def __enter__(self):
        return self.ptr

    def __exit__(self, *exc):
        self.lib.vekDestroyFLIMArch(ctypes.byref(self.ptr))


def zscore(X, stdev_factor):
    """Population z-score per column; a deviation at or below 1e-7 only centres."""
    sd = X.std(0) + stdev_factor
    return (X - X.mean(0)) / np.where(sd > 1e-7, sd, 1.0)


def principal_directions(X):
    """Rows: the right singular vectors of X, by decreasing singular value."""
    return np.linalg.svd(X, full_matrices=False)[2]


def assert_rows_equal_up_to_sign(got, want, atol):
    # Row i of a PCA bank is the start of the i-th singular vector, whose sign is arbitrary.
    assert got.shape == want.shape
    for r in range(want.shape[0]):
        sign = 1.0 if np.dot(got[r], want[r]) >= 0 else -1.0
        np.testing.assert_allclose(sign * got[r], want[r], atol=atol, err_msg=f"row {r}")

XS, YS, NB = 18, 15, 3


def layer(nout, kpi=6, kpm=3):
    return {"conv": {"kernel_size": [3, 3, 0], "dilation_rate": [1, 1, 0], "nkernels_per_image": kpi,
                     "nkernels_per_marker": kpm, "noutput_channels": nout},
            "relu": True, "pooling": {"type": "no_pool", "size": [3, 3, 0], "stride": 1}}


def strokes(i):
    y0 = 2 + i
    return [(2 + k, y0) for k in range(6)] + [(3 + k, y0 + 7) for k in range(6)]


@pytest.fixture
def training(tmp_path):
    rng = np.random.default_rng(11)
    (tmp_path / "images").mkdir()
    (tmp_path / "markers").mkdir()
    images = []
    for i in range(3):
        a = rng.uniform(0, 1, (YS, XS, NB)).astype(np.float32)
        images.append(a)
        pyvek.WriteMImage(pyvek.CreateMImageFromNumPy(a), str(tmp_path / "images" / f"im{i}.mimg"))
        pts = strokes(i)
        text = f"{len(pts)} {XS} {YS}\n" + "".join(f"{x} {y} 1 1 0\n" for x, y in pts)
        (tmp_path / "markers" / f"im{i}-seeds.txt").write_text(text)
    arch = {"stdev_factor": 0.01, "nlayers": 2, "layer1": layer(8), "layer2": layer(5, 4, 2)}
    (tmp_path / "arch.json").write_text(json.dumps(arch))
    return tmp_path, images


def patches(a, x, y):
    """The 3x3 patch of (x, y), taps in raster order, band fastest; zeros outside."""
    out = []
    for dy in (-1, 0, 1):
        for dx in (-1, 0, 1):
            qx, qy = x + dx, y + dy
            out.append(a[qy, qx] if 0 <= qx < XS and 0 <= qy < YS else np.zeros(NB, np.float32))
    return np.concatenate(out)


def test_learned_statistics_and_kmeans_kernels_equal_numpy(training):
    tmp, images = training
    arch = pyvek.ReadFLIMArch(str(tmp / "arch.json"))
    pyvek.FLIMLearnModel(str(tmp / "images"), str(tmp / "markers"), str(tmp / "model"), arch)
    marked = np.array([images[i][y, x] for i in range(3) for x, y in strokes(i)], np.float64)
    mean, stdev = marked.mean(0), marked.std(0) + 0.01
    got_mean = np.array((tmp / "model" / "conv1-mean.txt").read_text().split(), float)
    got_std = np.array((tmp / "model" / "conv1-stdev.txt").read_text().split(), float)
    np.testing.assert_allclose(got_mean, mean, atol=2e-6)
    np.testing.assert_allclose(got_std, stdev, atol=2e-6)
    # 3 images x 6 kernels = 18 <= 27 patch values: k-means keeps kernels that are marked patches.
    K = np.load(tmp / "model" / "conv1-kernels.npy")
    assert K.shape == (27, 8)
    cands = []
    for i in range(3):
        z = (images[i].astype(np.float64) - mean) / stdev
        for x, y in strokes(i):
            p = patches(z, x, y)
            # Taps outside the image are zero after normalisation as well.
            cands.append(p / np.linalg.norm(p))
    cands = np.array(cands)
    for k in range(K.shape[1]):
        assert np.min(np.abs(cands - K[:, k]).max(1)) < 1e-5
    # The architecture gets the obtained kernel counts.
    pyvek.WriteFLIMArch(arch, str(tmp / "learned.json"))
    learned = json.loads((tmp / "learned.json").read_text())
    assert [learned[f"layer{l}"]["conv"]["noutput_channels"] for l in (1, 2)] == \
        [np.load(tmp / "model" / f"conv{l}-kernels.npy").shape[1] for l in (1, 2)]
    # Learning again gives byte-identical banks.
    arch2 = pyvek.ReadFLIMArch(str(tmp / "arch.json"))
    pyvek.FLIMLearnModel(str(tmp / "images"), str(tmp / "markers"), str(tmp / "model2"), arch2)
    for l in (1, 2):
        assert (tmp / "model" / f"conv{l}-kernels.npy").read_bytes() == \
            (tmp / "model2" / f"conv{l}-kernels.npy").read_bytes()


def marked_patches(images):
    """The patch of every marked voxel of every training image, in file and stroke order."""
    return np.array([patches(a.astype(np.float64), x, y) for i, a in enumerate(images) for x, y in strokes(i)])


@pytest.mark.parametrize("rows, cols, nkernels, stdev_factor, constant_row", [
    (12, 40, 5, 0.01, False),   # more kernels than rows: the rotation of their covariance
    (12, 40, 4, 0.0, True),     # a kernel value equal in every kernel is only centred
    (12, 8, 5, 0.01, False),    # fewer kernels than rows: the rotation of the kernels themselves
])
def test_pca_selection_equals_numpy_model(flim, rows, cols, nkernels, stdev_factor, constant_row):
    rng = np.random.default_rng(rows * cols + nkernels)
    # Latent factors of distinct weights keep the singular values apart, so each direction is unique.
    K = (rng.normal(size=(rows, rows)) * np.linspace(3, 0.5, rows)) @ rng.normal(size=(rows, cols))
    K = K.astype(np.float32)
    if constant_row:
        K[3] = 0.25
    M = flim.vekCreateMatrix(cols, rows)
    ctypes.memmove(M.contents.val, K.ctypes.data, K.nbytes)
    before = K.copy()
    S = flim.vekSelectRelevantKernelsByPCA(M, nkernels, stdev_factor)
    got = matrix_array(S)
    assert np.array_equal(matrix_array(M), before)
    destroy_matrix(flim, S)
    destroy_matrix(flim, M)
    # The kernels are the samples; the bank is the first columns of R^T, so row i holds the first
    # entries of the i-th principal direction.
    V = principal_directions(zscore(K.T.astype(np.float64), stdev_factor))
    rank = min(rows, cols - 1)  # centring drops one dimension when the kernels are few
    assert got.shape == (min(rows, cols), nkernels)
    assert_rows_equal_up_to_sign(got[:rank], V[:rank, :nkernels], atol=1e-4)


def test_pca_model_learning_equals_numpy_model(flim, training, capfd):
    tmp, images = training
    one = {"stdev_factor": 0.01, "nlayers": 1, "layer1": layer(8)}
    # 36 marked voxels, patches of 27 values: the bank's rows are all 27 directions' first entries.
    V = principal_directions(zscore(marked_patches(images), 0.01))
    for nout, want in ((8, 8), (40, 27)):
        model = tmp / f"pca{nout}"
        one["layer1"]["conv"]["noutput_channels"] = nout
        (tmp / "one.json").write_text(json.dumps(one))
        with NativeArch(flim, tmp / "one.json") as arch:
            flim.vekFLIMLearnModelPCA(str(tmp / "images").encode(), str(tmp / "markers").encode(),
                                      str(model).encode(), arch)
            flim.vekWriteFLIMArch(arch, str(tmp / "learned.json").encode())
        K = np.load(model / "conv1-kernels.npy")
        assert_rows_equal_up_to_sign(K, V[:, :want], atol=1e-4)
        assert json.loads((tmp / "learned.json").read_text())["layer1"]["conv"]["noutput_channels"] == want
        # The scratch directory stays, and its path is printed.
        kept = [p for p in model.iterdir() if p.name.startswith(".flim_tmp_")]
        assert len(kept) == 1 and (kept[0] / "im0.mimg").exists()
        ctypes.CDLL(None).fflush(None)
        assert f"Scratch files kept in {kept[0]}" in capfd.readouterr().out


def test_banks_do_not_depend_on_the_thread_count(training):
    tmp, _ = training
    banks = []
    for threads in ("1", "8"):
        model = tmp / f"model{threads}"
        proc = run_python(f"""
            import pyvek
            arch = pyvek.ReadFLIMArch({str(tmp / 'arch.json')!r})
            pyvek.FLIMLearnModel({str(tmp / 'images')!r}, {str(tmp / 'markers')!r}, {str(model)!r}, arch)
        """, env={"OMP_NUM_THREADS": threads})
        assert proc.returncode == 0, proc.stderr
        banks.append([(model / f"conv{l}-kernels.npy").read_bytes() for l in (1, 2)])
    assert banks[0] == banks[1]


def test_learned_layer_is_reproduced_by_extraction(training):
    tmp, _ = training
    one = {"stdev_factor": 0.01, "nlayers": 1, "layer1": layer(8)}
    (tmp / "one.json").write_text(json.dumps(one))
    arch = pyvek.ReadFLIMArch(str(tmp / "one.json"))
    pyvek.FLIMLearnLayer(str(tmp / "images"), str(tmp / "markers"), str(tmp / "model"), 1, arch, str(tmp / "act"))
    (tmp / "list.csv").write_text("".join(f"im{i}.mimg\n" for i in range(3)))
    arch = pyvek.ReadFLIMArch(str(tmp / "one.json"))
    pyvek.FLIMExtractFeatures(str(tmp / "images"), str(tmp / "list.csv"), arch, str(tmp / "model"),
                              str(tmp / "feat"), None, -1)
    for i in range(3):
        want = pyvek.ReadMImage(str(tmp / "act" / f"im{i}.mimg")).AsNumPy()
        got = pyvek.ReadMImage(str(tmp / "feat" / f"im{i}.mimg")).AsNumPy()
        np.testing.assert_allclose(got, want, rtol=1e-4, atol=1e-4)
    assert (tmp / "model" / "intrinsic_atrous.txt").read_text() == "1"
    assert (tmp / "model" / "m-norm1-mean.txt").read_text() == (tmp / "model" / "conv1-mean.txt").read_text()


def test_converted_model_extracts_what_the_original_does(flim, training, monkeypatch):
    tmp, _ = training
    monkeypatch.delenv("USE_BIAS", raising=False)
    two = {"stdev_factor": 0.01, "nlayers": 2, "layer1": layer(8), "layer2": layer(5, 4, 2)}
    two["layer1"]["pooling"] = {"type": "avg_pool", "size": [3, 3, 0], "stride": 2}
    two["layer2"]["pooling"] = {"type": "max_pool", "size": [3, 3, 0], "stride": 1}
    (tmp / "two.json").write_text(json.dumps(two))
    arch = pyvek.ReadFLIMArch(str(tmp / "two.json"))
    pyvek.FLIMLearnModel(str(tmp / "images"), str(tmp / "markers"), str(tmp / "model"), arch)
    with NativeArch(flim, tmp / "two.json") as native:
        flim.vekFLIMConvertModel2BIAS(native, NB, str(tmp / "model").encode(), str(tmp / "biased").encode())
    # Layer 2 was folded with as many statistics as layer 1 has kernels.
    nk1 = np.load(tmp / "model" / "conv1-kernels.npy").shape[1]
    assert np.load(tmp / "biased" / "conv2-kernels.npy").shape[0] == 9 * nk1
    for l in (1, 2):
        for part in ("mean", "stdev"):
            shutil.copy(tmp / "model" / f"conv{l}-{part}.txt", tmp / "biased")
    (tmp / "list.csv").write_text("".join(f"im{i}.mimg\n" for i in range(3)))
    pyvek.FLIMExtractFeatures(str(tmp / "images"), str(tmp / "list.csv"), arch, str(tmp / "model"),
                              str(tmp / "normalised"), None, -1)
    monkeypatch.setenv("USE_BIAS", "1")
    pyvek.FLIMExtractFeatures(str(tmp / "images"), str(tmp / "list.csv"), arch, str(tmp / "biased"),
                              str(tmp / "folded"), None, -1)
    for i in range(3):
        want = pyvek.ReadMImage(str(tmp / "normalised" / f"im{i}.mimg")).AsNumPy()
        got = pyvek.ReadMImage(str(tmp / "folded" / f"im{i}.mimg")).AsNumPy()
        assert got.shape == want.shape and want.max() > 0
        np.testing.assert_allclose(got, want, rtol=1e-4, atol=1e-5 * want.max())
    # Learning in biased mode folds the same statistics into the same first bank, and its biased
    # next-layer pass gives the second layer the statistics of the normalised one. (The second
    # bank's k-means may break a near tie the other way on inputs that differ in the last bits.)
    arch = pyvek.ReadFLIMArch(str(tmp / "two.json"))
    pyvek.FLIMLearnModel(str(tmp / "images"), str(tmp / "markers"), str(tmp / "learned"), arch)
    # (The conversion reads the statistics as printed, to six decimals.)
    np.testing.assert_allclose(np.load(tmp / "learned" / "conv1-kernels.npy"),
                               np.load(tmp / "biased" / "conv1-kernels.npy"), rtol=1e-5)
    np.testing.assert_allclose(np.loadtxt(tmp / "learned" / "conv1-bias.txt", skiprows=1),
                               np.loadtxt(tmp / "biased" / "conv1-bias.txt", skiprows=1), rtol=1e-5, atol=1e-5)
    for part in ("mean", "stdev"):
        np.testing.assert_allclose(np.loadtxt(tmp / "learned" / f"conv2-{part}.txt"),
                                   np.loadtxt(tmp / "model" / f"conv2-{part}.txt"), rtol=1e-4)


def test_scratch_stays_out_of_the_working_directory(training):
    tmp, _ = training
    work = tmp / "cwd"
    (work / "tmp").mkdir(parents=True)
    (work / "tmp" / "keep.txt").write_text("mine")
    code = f"""
        import pyvek
        arch = pyvek.ReadFLIMArch({str(tmp / 'arch.json')!r})
        pyvek.FLIMLearnModel({str(tmp / 'images')!r}, {str(tmp / 'markers')!r}, {str(tmp / 'model')!r}, arch)
    """
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    os.chmod(work, 0o555)
    try:
        proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], cwd=work, env=env,
                              capture_output=True, text=True)
    finally:
        os.chmod(work, 0o755)
    assert proc.returncode == 0, proc.stderr
    assert (work / "tmp" / "keep.txt").read_text() == "mine"
    assert (tmp / "model" / "conv2-kernels.npy").exists()
    assert not [p for p in (tmp / "model").iterdir() if p.name.startswith(".flim_tmp_")]


def test_manual_selection(tmp_path):
    K = np.arange(20, dtype=np.float32).reshape(5, 4)
    np.save(tmp_path / "conv1-kernels.npy", K)
    (tmp_path / "sel.json").write_text(json.dumps({"selected_kernels": [2, 0, -3]}))
    got = pyvek.FLIMSelectKernelsManual(str(tmp_path / "conv1-kernels.npy"), str(tmp_path / "sel.json")).AsNumPy()
    np.testing.assert_array_equal(got, np.stack([K[:, 2], K[:, 0], -K[:, 3]], 1))
    (tmp_path / "conv1-bias.txt").write_text("4\n0.5 1.5 2.5 3.5 ")
    proc = run_python(f"""
        import pyvek
        pyvek.FLIMSelectKernelsManual({str(tmp_path / 'conv1-kernels.npy')!r}, {str(tmp_path / 'sel.json')!r})
    """, env={"USE_BIAS": "1"})
    assert proc.returncode == 0, proc.stderr
    assert "k 2\nk 0\nk -3\n" in proc.stdout
    assert (tmp_path / "conv1-bias.txt").read_text() == "3\n2.500000 0.500000 3.500000 "
    # Each kernel at most once as it is and once negated: at most twice the bank's columns (kernel 0
    # has no negation).
    every = [3, -3, 1, -1, 2, -2, 0]
    (tmp_path / "all.json").write_text(json.dumps({"selected_kernels": every}))
    got = pyvek.FLIMSelectKernelsManual(str(tmp_path / "conv1-kernels.npy"), str(tmp_path / "all.json")).AsNumPy()
    np.testing.assert_array_equal(got, np.stack([np.sign(e or 1) * K[:, abs(e)] for e in every], 1))
    for doc, message in (({"selected_kernels": [1, 4]}, "Invalid kernel index 4: the bank has 4 kernels"),
                         ({"selected_kernels": [1, -4]}, "Invalid kernel index -4: the bank has 4 kernels"),
                         ({"selected_kernels": [2, -2, 1, 2]}, "Kernel index 2 is selected twice, as entries 0 and 3"),
                         ({"selected_kernels": [-3, 0, -3]}, "Kernel index -3 is selected twice, as entries 0 and 2"),
                         ({"selected_kernels": [0, 0]}, "Kernel index 0 is selected twice, as entries 0 and 1"),
                         ({"other": [1]}, "selected_kernels"),
                         ({"selected_kernels": "1"}, "selected_kernels")):
        (tmp_path / "bad.json").write_text(json.dumps(doc))
        proc = run_python(f"""
            import pyvek
            pyvek.FLIMSelectKernelsManual({str(tmp_path / 'conv1-kernels.npy')!r}, {str(tmp_path / 'bad.json')!r})
        """)
        assert proc.returncode == 255
        assert "vekFLIMSelectKernelsManual" in proc.stderr or "Dict" in proc.stderr, proc.stderr
        assert message in proc.stderr, proc.stderr
