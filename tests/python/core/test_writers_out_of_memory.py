"""A writer that runs out of memory ends cleanly, wherever its memory runs out: its own allocations,
those of the libraries it writes through (libarchive, zlib, libpng), or the OpenMP runtime's.

Each writer runs in a child of the release object (without the sanitizer runtime, whose
reservations an address-space limit would starve) under a limit stepped through its whole
failure window: from the room the write needs above what the child holds down to no room at all,
in steps of 16 KiB. The records are made before the limit is set, so that the window is the
writer's alone. Every run ends with status 0 (the new file in place), with the library's error
(status 255, the old file kept), or, where a dependency gives up on its own, with that
dependency's end (libgomp's "Out of memory allocating ...", status 1, the old file kept); never
by a signal, and never leaving its temporary beside the target.
"""

import limit_steps
import pytest
from conftest import SUPPORT

STEP = 16 << 10

# The child loads nothing but ctypes and the two plain helpers of support/ (the records' mirrors
# there bring NumPy, whose import would leave the limit short of the writers' allocations). It
# mirrors the leading fields it fills.
CHILD = r"""
import array, ctypes, os, random, sys

sys.path.insert(0, sys.argv[6])
import limit_steps, plain_records

lib = ctypes.CDLL(sys.argv[1])
name, folder, errors, step = sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5])
P = ctypes.c_void_p
plain_records.bind(lib, plain_records.SIGNATURES + [
    ("vekCreateLinearSVC", P, [ctypes.c_double]), ("vekSVMTrain", None, [P, P]), ("vekLogRegTrain", P, [P]),
    ("vekCreateColorImage", P, [ctypes.c_int] * 4), ("vekCreateImage", P, [ctypes.c_int] * 3),
    ("vekWriteSVM", None, [P, ctypes.c_char_p]), ("vekReadSVM", P, [ctypes.c_char_p])])
fill = plain_records.fill

class Image(ctypes.Structure):
    _fields_ = [("val", ctypes.POINTER(ctypes.c_int)), ("Cb", ctypes.POINTER(ctypes.c_ushort)),
                ("Cr", ctypes.POINTER(ctypes.c_ushort))]

# The values, drawn once: every run writes the same records.
rng = random.Random(7)
SIDE = 480 * 360
LUMA = array.array("i", (rng.randrange(16, 236) for _ in range(SIDE)))
CHROMA = array.array("H", (rng.randrange(16, 240) for _ in range(2 * SIDE)))
VOXELS = array.array("i", (rng.randrange(4000) for _ in range(24 * 20 * 10)))

def dataset():
    return plain_records.dataset(lib)

def colour():
    img = lib.vekCreateColorImage(480, 360, 1, 8)
    im = ctypes.cast(img, ctypes.POINTER(Image)).contents
    fill(im.val, LUMA)
    fill(im.Cb, CHROMA, SIDE)
    fill(im.Cr, CHROMA[SIDE:])
    return img

def volume():
    img = lib.vekCreateImage(24, 20, 10)
    fill(ctypes.cast(img, ctypes.POINTER(Image)).contents.val, VOXELS)
    return img

# A machine trained once, in a child of its own (no OpenMP runtime may have run in the process
# that forks the writers), and read from its file by every run.
MACHINE = os.path.join(errors, "machine.zip")

def train_and_write_svm():
    machine = lib.vekCreateLinearSVC(1.0)
    lib.vekSVMTrain(machine, dataset())
    lib.vekWriteSVM(machine, MACHINE.encode())

if name == "svm":
    plain_records.made_apart(train_and_write_svm)

def svm():
    return lib.vekReadSVM(MACHINE.encode())

# name: (file name, record maker, writer, whether the writer's path is a printf format)
WRITERS = {
    "opf_data_set": ("z.zip", dataset, lib.vekWriteOPFDataSet, False),
    "data_set": ("z.zip", dataset, lib.vekWriteDataSet, True),
    "knn_graph": ("knn.zip", lambda: lib.vekCreateKnnGraph(dataset(), 5), lib.vekWriteKnnGraph, True),
    "complete_graph": ("cpl.zip", lambda: plain_records.trained_complete_graph(lib), lib.vekWriteCplGraph, False),
    "svm": ("svm.zip", svm, lib.vekWriteSVM, False),
    "logistic_regression": ("lr.zip", lambda: lib.vekLogRegTrain(dataset()), lib.vekWriteLogReg, False),
    "png": ("c.png", colour, lib.vekWriteImagePNG, True),
    "jpeg": ("c.jpg", colour, lib.vekWriteImageJPEG, True),
    "gzip_scene": ("v.scn.gz", volume, lib.vekWriteImageGZip, True),
    "nifti_gzip": ("v.nii.gz", volume, lib.vekWriteImageNIfTIGZip, True),
}
file_name, make, writer, printf = WRITERS[name]
target = os.path.join(folder, file_name)

def write(record, path):
    if printf:
        writer(P(record), b"%s", ctypes.c_char_p(path))
    else:
        writer(P(record), ctypes.c_char_p(path))

OLD = b"the old file, kept by a write that fails"

def attempt(room):
    with open(target, "wb") as f:
        f.write(OLD)
    run = limit_steps.run_limited(room, os.path.join(errors, "stderr"), make,
                                  lambda record: write(record, target.encode()))
    with open(target, "rb") as f:
        run["kept"] = f.read() == OLD
    run["left"] = sorted(n for n in os.listdir(folder) if n != file_name)
    for n in run["left"]:
        os.unlink(os.path.join(folder, n))
    return run

limit_steps.report(attempt, step)
"""


def stepped(libvek_path, tmp_path, name):
    folder, errors = tmp_path / "out", tmp_path / "err"
    folder.mkdir()
    errors.mkdir()
    return limit_steps.stepped(CHILD, [libvek_path, name, folder, errors, STEP, SUPPORT], timeout=600)


WRITERS = ["opf_data_set", "data_set", "knn_graph", "complete_graph", "svm", "logistic_regression", "png", "jpeg",
           "gzip_scene", "nifti_gzip"]


@pytest.mark.parametrize("name", WRITERS)
def test_a_writer_out_of_memory_ends_cleanly_at_every_step(libvek_path, tmp_path, name):
    need, runs = stepped(libvek_path, tmp_path, name)
    for run in limit_steps.whole_window(need, runs, STEP):
        where = f"room {run['room']}: {run}"
        assert run["left"] == [], where
        if run["status"] == 0:
            assert not run["kept"], where
        elif run["status"] == 255:
            assert run["kept"] and "\nError in " in run["stderr"], where
        else:
            assert run["status"] == 1 and run["kept"] and "libgomp: Out of memory allocating" in run["stderr"], where
