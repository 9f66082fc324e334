"""The data-set and sample records: a ctypes mirror written from their field tables against the
module's accessors (which the compiler lays out), and the module's data-set entries."""
import ctypes
import gc
import io
import zipfile

import numpy as np
import pytest

import pyvek
from conftest import run_python
from dataset_ctypes import DataSet, Sample


def mirror(proxy):
    """The record behind a module proxy, seen through the ctypes mirror."""
    return DataSet.from_address(int(proxy.this))


def test_mirror_matches_the_records_layout():
    assert ctypes.sizeof(Sample) == 48
    Z = pyvek.CreateDataSet(3, 2)
    z = mirror(Z)
    # the 3 x 2 example: capacity 3, distance 1, alpha {1, 1}, ids -1, status unknown, rows in a row
    assert (z.capacity, z.nfeats, z.nsamples, z.function_number) == (3, 2, 3, 1)
    assert [z.alpha[k] for k in range(2)] == [1.0, 1.0]
    assert [z.sample[i].id for i in range(3)] == [-1, -1, -1]
    assert [z.sample[i].status for i in range(3)] == [pyvek.VEK_UNKNOWN] * 3
    feat = [ctypes.cast(z.sample[i].feat, ctypes.c_void_p).value for i in range(3)]
    assert feat[2] - feat[1] == 8 and feat[1] - feat[0] == 8
    assert ctypes.addressof(z.data.contents) == int(Z.data.this)
    # every field written through the module's accessors reads back through the mirror (the counts
    # of samples and features only shrink: they give the lengths of the samples and of the weights)
    for k, name in enumerate(["capacity", "nfeats", "nsamples", "ngroups", "nclasses", "ntrainsamples",
                              "function_number"]):
        value = 1 if name in ("nfeats", "nsamples") else 100 + k
        setattr(Z, name, value)
        assert getattr(z, name) == value, name
    Z.ref_data_type = pyvek.VEK_REF_DATA_CSV
    assert z.ref_data_type == 6
    Z.capacity = 3
    s = Z.sample
    for k, name in enumerate(["truelabel", "label", "id", "group", "numberTimesChecked"]):
        setattr(s, name, 7 + k)
        assert getattr(z.sample[0], name) == 7 + k, name
    s.isSupervised, s.isLabelPropagated, s.weight, s.status = True, True, 2.5, 0xFFFFFFFF
    first = z.sample[0]
    assert (first.isSupervised, first.isLabelPropagated, first.weight, first.status) == (True, True, 2.5, 0xFFFFFFFF)
    assert ctypes.string_at(int(Z.fsp), ctypes.sizeof(z.fsp)) == bytes(z.fsp)  # read as a copy
    assert DataSet.fsp.offset == 72 and DataSet.data.offset == 128 and ctypes.sizeof(DataSet) == 144


def test_status_entries_keep_the_training_count():
    Z = pyvek.CreateDataSet(4, 1)
    pyvek.SetStatus(Z, pyvek.VEK_TRAIN | pyvek.VEK_SUPERVISED)
    assert Z.ntrainsamples == 4
    pyvek.AddStatus(Z, pyvek.VEK_TEST)
    assert Z.ntrainsamples == 4
    pyvek.RemoveStatus(Z, pyvek.VEK_TRAIN)
    assert Z.ntrainsamples == 0
    z = mirror(Z)
    assert {z.sample[i].status for i in range(4)} == {pyvek.VEK_SUPERVISED | pyvek.VEK_TEST}


def test_true_labels_and_copies():
    Z = pyvek.CreateDataSet(3, 2)
    values = np.arange(6, dtype=np.float32).reshape(3, 2)
    Z.data.FromNumPy(values)
    z = mirror(Z)
    for i, t in enumerate([1, 3, 2]):
        z.sample[i].truelabel = t
    labels = pyvek.GetDataSetTrueLabels(Z)
    assert isinstance(labels, pyvek.IntArray)
    assert labels.AsNumPy().tolist() == [1, 3, 2]

    own = pyvek.CopyDataSet(Z, True)
    shared = pyvek.CopyDataSet(Z, False)
    Z.data.FromNumPy(values + 10)  # same shape: the values change in place
    assert np.array_equal(own.data.AsNumPy(), values)
    assert np.array_equal(shared.data.AsNumPy(), values + 10)
    assert pyvek.GetDataSetTrueLabels(own).AsNumPy().tolist() == [1, 3, 2]
    del own, shared
    gc.collect()
    assert np.array_equal(Z.data.AsNumPy(), values + 10)


def test_an_assigned_matrix_is_read_through_the_data_set_and_not_through_earlier_copies():
    values = np.arange(6, dtype=np.float32).reshape(3, 2)
    Z = pyvek.CreateDataSetFromNumPy(values, np.array([1, 2, 1], np.int32))
    own, shared = pyvek.CopyDataSet(Z, True), pyvek.CopyDataSet(Z, False)
    M = pyvek.Matrix()
    M.FromNumPy(values * 10)
    Z.data = M
    # The library reads the samples' vectors, which are the new matrix's rows...
    assert pyvek.CopyDataSet(Z, True).GetData().tolist() == (values * 10).tolist()
    pyvek.SetStatus(Z, pyvek.VEK_TRAIN)
    assert pyvek.ExtractSamples(Z, pyvek.VEK_TRAIN).GetData().tolist() == (values * 10).tolist()
    # ...and a copy without features of its own, made before, still reads the former matrix, which
    # the assignment left to the process.
    del Z
    gc.collect()
    assert shared.GetData().tolist() == own.GetData().tolist() == values.tolist()
    assert pyvek.CopyDataSet(shared, True).GetData().tolist() == values.tolist()


def fimage_archive(path, values):
    """A versioned archive of len(values) one-feature samples whose reference data is a float image
    holding the values."""
    def member(rows, cols, payload):
        return f"{rows},{cols}\n".encode() + payload

    n = values.size
    buf = io.BytesIO()
    np.save(buf, values.astype(np.float32))
    with zipfile.ZipFile(path, "w") as zf:
        zf.writestr("version.data", "1\n")
        zf.writestr("feat.data", member(n, 1, values.astype("<f4").tobytes()))
        zf.writestr("ref_data_type.data", member(1, 1, np.int32(2).tobytes()))
        zf.writestr("ref_data.npy", buf.getvalue())


def test_reference_data_crosses_as_a_copy(tmp_path):
    values = np.array([[0.5, -1.0], [2.0, 4.5]], dtype=np.float32)
    fimage_archive(tmp_path / "ref.zip", values)
    Z = pyvek.ReadDataSet(str(tmp_path / "ref.zip"))
    assert Z.nsamples == 4 and Z.ref_data_type == pyvek.VEK_REF_DATA_FIMAGE
    W = pyvek.CreateDataSet(4, 1)
    pyvek.SetRefData(W, Z.ref_data, pyvek.VEK_REF_DATA_FIMAGE)
    assert int(W.ref_data) != int(Z.ref_data)
    del Z
    gc.collect()
    assert [mirror(W).sample[i].id for i in range(4)] == [0, 1, 2, 3]
    pyvek.WriteDataSet(W, str(tmp_path / "out" / "copy.zip"))  # the parent directory is made
    back = pyvek.ReadDataSet(str(tmp_path / "out" / "copy.zip"))
    assert back.ref_data_type == pyvek.VEK_REF_DATA_FIMAGE
    fimg = ctypes.cast(int(back.ref_data), ctypes.POINTER(ctypes.POINTER(ctypes.c_float))).contents
    assert np.ctypeslib.as_array(fimg, shape=(4,)).tolist() == values.ravel().tolist()
    assert pyvek.ReadDataSet(str(tmp_path / "ref.zip")).ref_data_type == pyvek.VEK_REF_DATA_FIMAGE


@pytest.mark.parametrize("call, message", [
    ("pyvek.SetRefData(pyvek.CreateDataSet(2, 1), None, pyvek.VEK_REF_DATA_IMAGE)",
     "Error in vekSetRefData: \nReference Data is NULL"),
    ("pyvek.CopyDataSet(None, True)", "Error in vekCopyDataSet: \nDataset is NULL"),
])
def test_null_records_end_with_the_librarys_message(call, message):
    proc = run_python(f"import pyvek\n{call}\n")
    assert proc.returncode == 255
    assert message in proc.stderr
