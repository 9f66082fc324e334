"""Data-set archives read and written by an independent reader and writer (the standard library's
zipfile and struct, following the archives' member tables), and malformed archives refused."""
import ctypes
import random
import struct
import zipfile

import numpy as np
import pytest
from sklearn.datasets import load_iris

from conftest import run_python
from dataset_ctypes import bind, dataset_from_array, destroy_dataset, features_of, sample_field

# member: (values' dtype, rows are samples (True), features (None) or one (False))
PER_SAMPLE = {
    "true_label.data": "<i4", "label.data": "<i4", "id.data": "<i4", "group.data": "<i4",
    "status.data": "u1", "n_checked.data": "<i4", "is_supervised.data": "u1",
    "is_label_propagated.data": "u1", "weight.data": "<f4",
}
ONE_VALUE = ["n_classes.data", "function_number.data", "n_labels.data", "n_train_samples.data",
             "ref_data_type.data"]
FIELDS = {"true_label.data": "truelabel", "label.data": "label", "id.data": "id", "group.data": "group",
          "n_checked.data": "numberTimesChecked", "weight.data": "weight", "status.data": "status",
          "is_supervised.data": "isSupervised", "is_label_propagated.data": "isLabelPropagated"}


@pytest.fixture(scope="module")
def lib(libvek):
    return bind(libvek)


def parse_member(raw, dtype):
    """Header "rows,cols\\n", then rows x cols values (or one filler when there are none)."""
    head, _, payload = raw.partition(b"\n")
    rows, cols = (int(x) for x in head.decode().split(","))
    count = rows * cols
    values = np.frombuffer(payload, dtype=dtype)
    assert values.size == max(count, 1), (head, values.size)
    return rows, cols, values[:count]


def write_member(zf, name, values, cols=1, dtype="<f4"):
    values = np.asarray(values, dtype=dtype)
    rows = values.size // cols if cols else values.shape[0]
    payload = values.tobytes() if values.size else np.zeros(1, dtype).tobytes()
    zf.writestr(name, f"{rows},{cols}\n".encode() + payload)


def test_library_archive_read_by_an_independent_reader(lib, tmp_path):
    iris = load_iris()
    X = iris.data.astype(np.float32)
    n = X.shape[0]
    rng = np.random.default_rng(5)
    Z = dataset_from_array(lib, X, iris.target + 1)
    z = Z.contents
    groups = rng.integers(1, 5, n)
    weights = rng.random(n, dtype=np.float32)
    statuses = rng.choice([1, 2, 4, 4 | 64, 4 | 256, 2 | 16, 128], n)
    for i in range(n):
        s = z.sample[i]
        s.id, s.group, s.weight, s.status = 1000 + i, int(groups[i]), float(weights[i]), int(statuses[i])
        s.label, s.numberTimesChecked = int(iris.target[i]), i % 3
        s.isSupervised, s.isLabelPropagated = bool(i % 2), bool(i % 5 == 0)
    z.nclasses, z.ngroups, z.ntrainsamples = 3, 4, int(np.count_nonzero(statuses & 4))
    z.alpha[2] = 0.5
    lib.vekSetDistanceFunction(Z, 11)
    path = tmp_path / "iris.zip"
    lib.vekWriteDataSet(Z, b"%s", str(path).encode())
    destroy_dataset(lib, Z)

    with zipfile.ZipFile(path) as zf:
        members = {name: zf.read(name) for name in zf.namelist()}
    assert set(members) == {"version.data", "feat.data", "alpha.data", *PER_SAMPLE, *ONE_VALUE}
    assert members["version.data"] == b"1\n"
    rows, cols, feats = parse_member(members["feat.data"], "<f4")
    assert (rows, cols) == (n, 4) and np.array_equal(feats.reshape(n, 4), X)
    assert parse_member(members["alpha.data"], "<f4")[2].tolist() == [1, 1, 0.5, 1]
    expected = {
        "true_label.data": iris.target + 1, "label.data": iris.target, "id.data": 1000 + np.arange(n),
        "group.data": groups, "status.data": statuses & 0xFF, "n_checked.data": np.arange(n) % 3,
        "is_supervised.data": np.arange(n) % 2, "is_label_propagated.data": np.arange(n) % 5 == 0,
        "weight.data": weights,
    }
    for name, dtype in PER_SAMPLE.items():
        rows, cols, values = parse_member(members[name], dtype)
        assert (rows, cols) == (n, 1), name
        assert np.array_equal(values, np.asarray(expected[name]).astype(dtype)), name
    single = {name: parse_member(members[name], "<i4")[2].tolist() for name in ONE_VALUE}
    assert single == {"n_classes.data": [3], "function_number.data": [11], "n_labels.data": [4],
                      "n_train_samples.data": [int(np.count_nonzero(statuses & 4))], "ref_data_type.data": [0]}


def test_python_written_archive_reads_back(lib, tmp_path):
    rng = np.random.default_rng(9)
    n, d = 40, 6
    X = rng.normal(size=(n, d)).astype(np.float32)
    fields = {"true_label.data": rng.integers(1, 4, n), "id.data": rng.integers(-5, 500, n),
              "status.data": rng.choice([0, 2, 4, 20], n), "weight.data": rng.random(n),
              "is_supervised.data": rng.integers(0, 3, n)}
    entries = [("feat.data", X.ravel(), d, "<f4"), ("alpha.data", np.full(d, 0.25), 1, "<f4"),
               ("projection.data", np.zeros((n, 0)), 0, "<f8"),  # empty: header and its filler
               ("n_classes.data", [3], 1, "<i4"), ("function_number.data", [3], 1, "<i4")]
    entries += [(name, values, 1, PER_SAMPLE[name]) for name, values in fields.items()]
    random.Random(4).shuffle(entries)
    path = tmp_path / "python.zip"
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as zf:
        zf.writestr("version.data", "1\n")
        for name, values, cols, dtype in entries:
            write_member(zf, name, values, cols, dtype)
    Z = lib.vekReadDataSet(b"%s", str(path).encode())
    try:
        z = Z.contents
        assert (z.nsamples, z.nfeats, z.nclasses, z.function_number, z.ngroups) == (n, d, 3, 3, 0)
        assert np.array_equal(features_of(Z), X)
        assert [z.alpha[k] for k in range(d)] == [0.25] * d
        assert z.projection.contents.nrows == n and z.projection.contents.ncols == 0
        for name, values in fields.items():
            got = sample_field(Z, FIELDS[name], np.float64)
            want = np.asarray(values, np.float64)
            if name == "is_supervised.data":
                want = want != 0
            if name == "weight.data":
                want = want.astype(np.float32)
            assert np.array_equal(got, want), name
        assert sample_field(Z, "label", np.int32).tolist() == [0] * n  # absent member: creation value
    finally:
        destroy_dataset(lib, Z)


def test_opf_info_member_field_by_field(lib, tmp_path):
    X = np.array([[1.5, -2], [3, 4.25], [0, 1e-3]], dtype=np.float32)
    Z = dataset_from_array(lib, X, [1, 2, 2])
    z = Z.contents
    for i, (ident, label, weight, status) in enumerate([(10, 2, -0.25, 4 | 256), (11, 2, 0.25, 18), (12, 1, 0.75, 0)]):
        z.sample[i].id, z.sample[i].label, z.sample[i].weight, z.sample[i].status = ident, label, weight, status
    z.nclasses, z.ngroups = 2, 5
    lib.vekSetDistanceFunction(Z, 6)
    path = tmp_path / "opf.zip"
    lib.vekWriteDatasetGivenVersion(Z, str(path).encode(), 0)
    destroy_dataset(lib, Z)
    with zipfile.ZipFile(path) as zf:
        assert set(zf.namelist()) == {"info.data"}
        info = zf.read("info.data")
    assert len(info) == 107 == 20 + (17 + 4 * 2) * 3 + 4 * 2 + 4
    assert struct.unpack_from("<5i", info, 0) == (3, 2, 2, 5, 6)
    records = [struct.unpack_from("<iiifB2f", info, 20 + 25 * i) for i in range(3)]
    assert [r[:4] for r in records] == [(10, 1, 2, -0.25), (11, 2, 2, 0.25), (12, 2, 1, 0.75)]
    assert [r[4] for r in records] == [4, 18, 0]  # the status's low byte
    assert np.array_equal(np.array([r[5:] for r in records], np.float32), X)
    assert struct.unpack_from("<2fi", info, 95) == (1.0, 1.0, 0)
    back = lib.vekReadDataSet(b"%s", str(path).encode())
    try:
        assert sample_field(back, "status", np.int64).tolist() == [4, 18, 1]  # a stored 0 reads as unknown
        assert back.contents.ntrainsamples == 1
        assert np.array_equal(features_of(back), X)
    finally:
        destroy_dataset(lib, back)


def test_malformed_archives_are_refused(tmp_path):
    cases = []
    with zipfile.ZipFile(tmp_path / "rows.zip", "w") as zf:
        zf.writestr("version.data", "1\n")
        write_member(zf, "feat.data", np.zeros(6), 2)
        write_member(zf, "label.data", [1, 2], 1, "<i4")
    cases.append(("rows.zip", "label.data holds 2,1 values where 3,1 are expected"))
    with zipfile.ZipFile(tmp_path / "info.zip", "w") as zf:
        zf.writestr("info.data", struct.pack("<5i", 3, 2, 2, 2, 1) + b"\0" * 45)
    cases.append(("info.zip", "Error when reading Feat. Vector from Sample 1"))
    code = "import sys, pyvek\npyvek.ReadDataSet(sys.argv[1])\n"
    for name, message in cases:
        proc = run_python(code.replace("sys.argv[1]", repr(str(tmp_path / name))))
        assert proc.returncode == 255, proc.stderr
        assert message in proc.stderr
