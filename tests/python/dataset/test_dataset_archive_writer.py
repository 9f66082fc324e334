"""Archives as the library writes them: plain zip files, made without any external program, that
independent readers (the standard library's zipfile and the unzip program) take member for member,
deflated as the zip program deflates them; and archives the zip program packs, which the readers
take as their own."""
import ctypes
import os
import shutil
import subprocess
import zipfile

import numpy as np
import pytest
from sklearn.datasets import load_iris

from conftest import run_python

VERSIONED = ["version.data", "feat.data", "alpha.data", "true_label.data", "label.data", "id.data", "group.data",
             "status.data", "n_checked.data", "is_supervised.data", "is_label_propagated.data", "weight.data",
             "n_classes.data", "function_number.data", "n_labels.data", "n_train_samples.data",
             "ref_data_type.data"]


@pytest.fixture(scope="module")
def lib(libvek):
    libvek.vekZipDirContent.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
    libvek.vekZipDirContent.restype = None
    return libvek


def iris_set():
    import pyvek

    iris = load_iris()
    X, y = iris.data.astype(np.float32), (iris.target + 1).astype(np.int32)
    Z = pyvek.CreateDataSetFromNumPy(X, y)
    Z.SetStatus(np.where(np.arange(len(y)) % 3 == 0, pyvek.VEK_TRAIN, pyvek.VEK_TEST).astype(np.int32))
    return Z, X


def write_versioned(Z, path):
    import pyvek

    pyvek.WriteDataSet(Z, str(path))


def write_knn_graph(Z, path):
    import pyvek

    pyvek.WriteKnnGraph(pyvek.CreateKnnGraph(Z, 5), str(path))


def write_cpl_graph(Z, path):
    import pyvek

    G = pyvek.CreateCplGraph(Z)
    pyvek.SupTrain(G)
    pyvek.WriteCplGraph(G, str(path))


# writer, members at the top level, and the members of the data set kept inside (stored as it is)
WRITERS = [
    (write_versioned, VERSIONED, None),
    (write_knn_graph, ["dataset.zip", "info.json"], VERSIONED),
    (write_cpl_graph, ["dataset.zip", "info.data"], ["info.data"]),
]


def check_zip(zf, members, nested):
    assert sorted(zf.namelist()) == sorted(members)
    assert zf.testzip() is None
    for info in zf.infolist():
        # Archives kept as members are stored as they are, as the zip program stores them.
        expected = zipfile.ZIP_STORED if info.filename.endswith(".zip") else zipfile.ZIP_DEFLATED
        assert info.compress_type == expected, info.filename
    if nested is not None:
        with zipfile.ZipFile(zf.open("dataset.zip")) as inner:
            check_zip(inner, nested, None)


@pytest.mark.parametrize("write,members,nested", WRITERS, ids=[w[0].__name__ for w in WRITERS])
def test_archives_are_plain_zips_that_independent_readers_take(tmp_path, write, members, nested):
    Z, X = iris_set()
    path = tmp_path / "out.zip"
    write(Z, path)
    with zipfile.ZipFile(path) as zf:
        check_zip(zf, members, nested)
        if nested is None:
            feat = zf.read("feat.data")
            assert feat.startswith(b"150,4\n")
            assert np.array_equal(np.frombuffer(feat[6:], "<f4").reshape(150, 4), X)
    unzip = shutil.which("unzip")
    assert unzip is not None, "the unzip program (scripts/setup installs it) is the peer reader"
    proc = subprocess.run([unzip, "-tqq", str(path)], capture_output=True, text=True)
    assert proc.returncode == 0, proc.stdout + proc.stderr


def test_directory_archive_keeps_the_tree_without_top_level_dot_files(lib, tmp_path):
    src = tmp_path / "src"
    (src / "sub" / "deeper").mkdir(parents=True)
    (src / "empty").mkdir()
    (src / ".hidden").write_text("top dot file")
    (src / "a.txt").write_text("alpha" * 1000)
    (src / "sub" / ".inner").write_text("nested dot file")
    (src / "sub" / "deeper" / "c.bin").write_bytes(bytes(range(256)))
    (src / "kept.zip").write_bytes(b"PK\5\6" + bytes(18))
    lib.vekZipDirContent(str(src).encode(), str(tmp_path / "d.zip").encode())
    with zipfile.ZipFile(tmp_path / "d.zip") as zf:
        assert sorted(zf.namelist()) == ["a.txt", "empty/", "kept.zip", "sub/", "sub/.inner", "sub/deeper/",
                                         "sub/deeper/c.bin"]
        assert zf.read("a.txt") == b"alpha" * 1000
        assert zf.read("sub/deeper/c.bin") == bytes(range(256))
        assert zf.getinfo("a.txt").compress_size < 100
        assert zf.getinfo("kept.zip").compress_type == zipfile.ZIP_STORED


def test_archives_are_written_with_no_zip_program_on_the_path(tmp_path):
    empty = tmp_path / "bin"
    empty.mkdir()
    proc = run_python(f"""
        import numpy as np, pyvek, shutil
        assert shutil.which("zip") is None
        X = np.arange(60, dtype=np.float32).reshape(20, 3)
        Z = pyvek.CreateDataSetFromNumPy(X, (np.arange(20) % 4 + 1).astype(np.int32))
        pyvek.WriteDataSet(Z, {str(tmp_path / "set.zip")!r})
        R = pyvek.ReadDataSet({str(tmp_path / "set.zip")!r})
        assert np.array_equal(R.GetData(), X) and R.nclasses == 4
        print("ok")
    """, env={"PATH": str(empty)})
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == ["ok"]


def repack_with_the_zip_program(path, work):
    """Unpacks the archive with unzip and packs its members again with the zip program, run in the
    members' directory as the library once ran it (an archive kept as a member is repacked first)."""
    unzip, zip_ = shutil.which("unzip"), shutil.which("zip")
    assert unzip is not None and zip_ is not None, "scripts/setup installs the zip and unzip programs"
    work.mkdir()
    subprocess.run([unzip, "-qq", str(path), "-d", str(work)], check=True)
    for name in sorted(os.listdir(work)):
        if name.endswith(".zip"):
            repack_with_the_zip_program(work / name, work.with_name(work.name + "-" + name))
            shutil.move(str(work.with_name(work.name + "-" + name) / "repacked.zip"), str(work / name))
    out = work / "repacked.zip"
    subprocess.run([zip_, "-q", "-r", str(out), *sorted(os.listdir(work))], cwd=work, check=True)
    return out


def fields_of(Z):
    return [Z.GetData(), Z.GetTrueLabels(), Z.GetLabels(), Z.GetIds(), Z.GetWeights(), Z.GetStatus()]


# Each reader returns what it read: the graph's structure (None for a data set), its data set's
# class count and its data set's fields.
def read_versioned(path):
    import pyvek

    Z = pyvek.ReadDataSet(str(path))
    return None, Z.nclasses, fields_of(Z)


def read_knn_graph(path):
    import pyvek

    G = pyvek.ReadKnnGraph(str(path))
    return (G.AsDict(), G.k), G.Z.nclasses, fields_of(G.Z)


def read_cpl_graph(path):
    import pyvek

    G = pyvek.ReadCplGraph(str(path))
    return G.AsDict(), G.Z.nclasses, fields_of(G.Z)


# Archives of every kind, packed by the zip program, read back as the library's own archive does:
# the program puts each member's sizes in its local header where the library's writer puts them
# after the data, and a model file's data set is then an archive of the program's too.
READERS = [(write_versioned, read_versioned), (write_knn_graph, read_knn_graph), (write_cpl_graph, read_cpl_graph)]


@pytest.mark.parametrize("write,read", READERS, ids=[r[0].__name__ for r in READERS])
def test_archives_the_zip_program_packs_read_as_the_library_own(tmp_path, write, read):
    Z, X = iris_set()
    mine = tmp_path / "mine.zip"
    write(Z, mine)
    theirs = repack_with_the_zip_program(mine, tmp_path / "work")
    with zipfile.ZipFile(theirs) as zf:
        assert zf.testzip() is None
        assert all(not i.flag_bits & 8 for i in zf.infolist())  # sizes in the local headers, not after
    (structure, nclasses, fields), (structure_, nclasses_, fields_) = read(mine), read(theirs)
    assert structure_ == structure
    assert nclasses_ == nclasses == 3
    assert np.array_equal(fields_[0], X)
    for got, want in zip(fields_, fields):
        assert np.array_equal(got, want)
