"""FLIM learning from image markers against numpy models: statistics, k-means kernels, repeatability
across thread counts, learned layers reproduced by extraction, and manual kernel selection."""

import json
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import pyvek
from conftest import run_python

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
    for doc, message in (({"selected_kernels": [1, 4]}, "Invalid kernel index 4: the bank has 4 kernels"),
                         ({"selected_kernels": [1, -4]}, "Invalid kernel index -4: the bank has 4 kernels"),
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
