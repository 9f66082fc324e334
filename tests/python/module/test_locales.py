"""Texts mean the same in every locale, in an interpreter whose locale is comma-decimal: a child
Python sets locale.setlocale(locale.LC_ALL, "de_DE.UTF-8") (built by the test, reached through
LOCPATH) or "C", then writes or reads files of several kinds through the module and, for the kinds
the module does not carry, through the shared object: the same bytes in both locales, the same
values read back across them, and the interpreter's locale as it was after every call."""
import io
import json
import zipfile

import pytest

import comma_locale
from conftest import run_python

CHILD = r"""
import ctypes, json, locale, pathlib, sys

import numpy as np

import dataset_ctypes as dc
import pyvek
import svm_ctypes as sc
import vek_ctypes

mode, folder, name, libpath = sys.argv[1:]
folder = pathlib.Path(folder)
locale.setlocale(locale.LC_ALL, name)
host = locale.setlocale(locale.LC_ALL)
point = locale.localeconv()["decimal_point"]
lib = ctypes.CDLL(libpath)
dc.bind(lib)
sc.bind(lib)
MatrixP = vek_ctypes.MatrixP
lib.vekCreateMatrix.restype, lib.vekCreateMatrix.argtypes = MatrixP, [ctypes.c_int, ctypes.c_int]
lib.vekDestroyMatrix.restype, lib.vekDestroyMatrix.argtypes = None, [ctypes.POINTER(MatrixP)]
lib.vekWriteMatrixCSV.restype, lib.vekWriteMatrixCSV.argtypes = None, [MatrixP, ctypes.c_char_p]
lib.vekReadMatrixCSV.restype, lib.vekReadMatrixCSV.argtypes = MatrixP, [ctypes.c_char_p]

changed = []
def call(what, f, *args):
    out = f(*args)
    if locale.setlocale(locale.LC_ALL) != host or locale.localeconv()["decimal_point"] != point:
        changed.append(what)
    return out

def path(name):
    return str(folder / name)

X = (np.arange(24, dtype=np.float32).reshape(12, 2) % 7) / 4 + np.repeat([[0.5], [3.5]], 6, axis=0).astype(np.float32)
y = np.repeat([1, 2], 6).astype(np.int32)
values = {}
if mode == "write":
    M = lib.vekCreateMatrix(4, 3)
    for k in range(12):
        M.contents.val[k] = 837.714294 + k * 1.03125
    call("matrix csv", lib.vekWriteMatrixCSV, M, path("m.csv").encode())
    lib.vekDestroyMatrix(ctypes.byref(M))
    call("data set", pyvek.WriteDataSet, pyvek.CreateDataSetFromNumPy(X, y), path("z.zip"))
    h = pyvek.CreateHist(5)
    h.FromNumPy(np.array([86.4, 0.25, 1.5, 2.125, 1000.5], np.float32))
    call("histogram", pyvek.WriteHistogram, h, path("h.txt"))
    Z = dc.dataset_from_array(lib, X, y)
    dc.samples_view(Z)["status"] = 4
    Z.contents.nclasses, Z.contents.ntrainsamples = 2, 12
    svm = lib.vekCreateRBFSVC(1.5, 0.375)
    lib.vekSVMTrain(svm, Z)
    call("svm", lib.vekWriteSVM, svm, path("svm.zip").encode())
    lib.vekDestroySVM(svm)
    dc.destroy_dataset(lib, Z)
else:
    M = call("matrix csv", lib.vekReadMatrixCSV, path("m.csv").encode())
    values["matrix csv"] = [M.contents.val[k] for k in range(M.contents.n)]
    lib.vekDestroyMatrix(ctypes.byref(M))
    Z = call("data set", pyvek.ReadDataSet, path("z.zip"))
    values["data set"] = Z.GetData().ravel().tolist() + Z.GetTrueLabels().tolist()
    values["histogram"] = call("histogram", pyvek.ReadHistogram, path("h.txt")).AsNumPy().tolist()
    svm = call("svm", lib.vekReadSVM, path("svm.zip").encode())
    m = svm.contents.model[0].contents
    values["svm"] = [m.rho[0], svm.contents.params.contents.gamma] + [m.sv_coef[0][i] for i in range(m.l)] + [
        m.SV[i][j].value for i in range(m.l) for j in range(2)]
    dc.destroy_dataset(lib, svm.contents.Z)
    lib.vekDestroySVM(svm)
print(json.dumps({"host": host, "point": point, "changed": changed, "values": values}))
"""


@pytest.fixture(scope="module")
def comma(tmp_path_factory):
    return comma_locale.build(tmp_path_factory.mktemp("locale"))


def child(mode, folder, name, comma, libvek_path):
    proc = run_python(f"import sys\nsys.argv = ['child', {mode!r}, {str(folder)!r}, {name!r}, {libvek_path!r}]\n"
                      + CHILD, env=comma, timeout=120)
    assert proc.returncode == 0, proc.stderr
    report = json.loads(proc.stdout.strip().splitlines()[-1])
    assert report["host"] == name and report["changed"] == []
    assert report["point"] == ("," if name == comma_locale.NAME else ".")
    return report["values"]


def content(folder):
    """Every file of the folder by name; an archive (and an archive inside it) by its members,
    which carry the time they were written."""
    out = {}

    def add(name, data):
        if name.endswith(".zip"):
            with zipfile.ZipFile(io.BytesIO(data)) as z:
                for member in z.namelist():
                    add(f"{name}/{member}", z.read(member))
        else:
            out[name] = data

    for f in sorted(folder.iterdir()):
        add(f.name, f.read_bytes())
    return out


def test_files_mean_the_same_in_a_comma_decimal_interpreter(tmp_path, comma, libvek_path):
    in_c, in_comma = tmp_path / "c", tmp_path / "comma"
    in_c.mkdir()
    in_comma.mkdir()
    child("write", in_c, "C", comma, libvek_path)
    child("write", in_comma, comma_locale.NAME, comma, libvek_path)
    written = content(in_c)
    assert {"m.csv", "h.txt", "z.zip/feat.data", "svm.zip/info.data"} <= set(written)
    assert content(in_comma) == written
    assert b"837.714294,838.745544" in written["m.csv"]
    read_in_c = child("read", in_c, "C", comma, libvek_path)
    assert read_in_c["matrix csv"][0] == pytest.approx(837.714294)
    assert child("read", in_c, comma_locale.NAME, comma, libvek_path) == read_in_c
    assert child("read", in_comma, "C", comma, libvek_path) == read_in_c
