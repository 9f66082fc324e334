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
import json
import os
import subprocess
import sys

import pytest

STEP = 16 << 10

# The child loads nothing but ctypes: NumPy's import (the records' mirrors in support/ bring it)
# leaves the interpreter's heap with free room where the writers' allocations would land, and the
# limit on address space would not reach them. It mirrors the leading fields it fills.
CHILD = r"""
import array, ctypes, json, os, random, resource, sys

lib = ctypes.CDLL(sys.argv[1])
name, folder, errors, step = sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5])
c_float_p = ctypes.POINTER(ctypes.c_float)

class Image(ctypes.Structure):
    _fields_ = [("val", ctypes.POINTER(ctypes.c_int)), ("Cb", ctypes.POINTER(ctypes.c_ushort)),
                ("Cr", ctypes.POINTER(ctypes.c_ushort))]

class Sample(ctypes.Structure):
    _fields_ = [("feat", c_float_p), ("projection", ctypes.c_void_p), ("truelabel", ctypes.c_int)]

class DataSet(ctypes.Structure):
    _fields_ = [("sample", ctypes.c_void_p), ("capacity", ctypes.c_int), ("nfeats", ctypes.c_int),
                ("nsamples", ctypes.c_int), ("ngroups", ctypes.c_int), ("nclasses", ctypes.c_int)]

SAMPLE_BYTES = 48  # sizeof(vekSample)
P = ctypes.c_void_p
for fn, res, args in [
        ("vekCreateDataSet", P, [ctypes.c_int, ctypes.c_int]), ("vekSetStatus", None, [P, ctypes.c_int]),
        ("vekCreateKnnGraph", P, [P, ctypes.c_int]), ("vekCreateCplGraph", P, [P]), ("vekSupTrain", None, [P]),
        ("vekCreateLinearSVC", P, [ctypes.c_double]), ("vekSVMTrain", None, [P, P]), ("vekLogRegTrain", P, [P]),
        ("vekCreateColorImage", P, [ctypes.c_int] * 4), ("vekCreateImage", P, [ctypes.c_int] * 3),
        ("vekWriteSVM", None, [P, ctypes.c_char_p]), ("vekReadSVM", P, [ctypes.c_char_p])]:
    getattr(lib, fn).restype = res
    getattr(lib, fn).argtypes = args

# The values, drawn once: every run writes the same records.
rng = random.Random(7)
FEATS = array.array("f", (rng.random() + 10 * (i // 8 % 3) for i in range(200 * 8)))  # classes apart
SIDE = 480 * 360
LUMA = array.array("i", (rng.randrange(16, 236) for _ in range(SIDE)))
CHROMA = array.array("H", (rng.randrange(16, 240) for _ in range(2 * SIDE)))
VOXELS = array.array("i", (rng.randrange(4000) for _ in range(24 * 20 * 10)))

def fill(dest, values, count=None):
    address, n = values.buffer_info()
    ctypes.memmove(dest, address, (n if count is None else count) * values.itemsize)

def dataset():
    Z = lib.vekCreateDataSet(200, 8)
    z = ctypes.cast(Z, ctypes.POINTER(DataSet)).contents
    # The samples' features are the rows of one matrix, the first sample's first.
    fill(Sample.from_address(z.sample).feat, FEATS)
    for i in range(200):
        Sample.from_address(z.sample + i * SAMPLE_BYTES).truelabel = 1 + i % 3
    z.nclasses = 3
    lib.vekSetStatus(Z, 4)  # VEK_TRAIN
    return Z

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
if name == "svm":
    pid = os.fork()
    if pid == 0:
        os.dup2(os.open(os.devnull, os.O_WRONLY), 1)
        machine = lib.vekCreateLinearSVC(1.0)
        lib.vekSVMTrain(machine, dataset())
        lib.vekWriteSVM(machine, MACHINE.encode())
        os._exit(0)
    os.waitpid(pid, 0)

def svm():
    return lib.vekReadSVM(MACHINE.encode())

def graph():
    g = lib.vekCreateCplGraph(dataset())
    lib.vekSupTrain(g)
    return g

# name: (file name, record maker, writer, whether the writer's path is a printf format)
WRITERS = {
    "opf_data_set": ("z.zip", dataset, lib.vekWriteOPFDataSet, False),
    "data_set": ("z.zip", dataset, lib.vekWriteDataSet, True),
    "knn_graph": ("knn.zip", lambda: lib.vekCreateKnnGraph(dataset(), 5), lib.vekWriteKnnGraph, True),
    "complete_graph": ("cpl.zip", graph, lib.vekWriteCplGraph, False),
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

def vm_size():
    for line in open("/proc/self/status"):
        if line.startswith("VmSize:"):
            return int(line.split()[1]) * 1024

def attempt(room):
    with open(target, "wb") as f:
        f.write(OLD)
    err = os.path.join(errors, "stderr")
    pid = os.fork()
    if pid == 0:
        fd = os.open(err, os.O_WRONLY | os.O_CREAT | os.O_TRUNC)
        os.dup2(fd, 2)
        os.dup2(fd, 1)
        record = make()
        limit = vm_size() + room
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
        write(record, target.encode())
        os._exit(0)
    _, status = os.waitpid(pid, 0)
    with open(target, "rb") as f:
        kept = f.read() == OLD
    left = sorted(n for n in os.listdir(folder) if n != file_name)
    for n in left:
        os.unlink(os.path.join(folder, n))
    with open(err, errors="replace") as f:
        text = f.read()
    return {"room": room, "signal": os.WTERMSIG(status) if os.WIFSIGNALED(status) else 0,
            "status": os.WEXITSTATUS(status) if os.WIFEXITED(status) else -1, "kept": kept, "left": left,
            "stderr": text[-400:]}

# The room the write needs: the least that lets it finish, to the step.
lo, hi = 0, 256 << 20
if attempt(hi)["status"] != 0:
    print(json.dumps({"need": None}))
    sys.exit(0)
while hi - lo > step:
    mid = (lo + hi) // 2 // step * step
    if attempt(mid)["status"] == 0:
        hi = mid
    else:
        lo = mid
print(json.dumps({"need": hi}), flush=True)
for room in range(hi, -1, -step):
    print(json.dumps(attempt(room)), flush=True)
"""


def stepped(libvek_path, tmp_path, name):
    folder, errors = tmp_path / "out", tmp_path / "err"
    folder.mkdir()
    errors.mkdir()
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS")}
    # Two OpenMP threads keep the window the size of one worker's.
    env.update(OMP_NUM_THREADS="2")
    proc = subprocess.run([sys.executable, "-c", CHILD, libvek_path, name, str(folder), str(errors), str(STEP)],
                          env=env, capture_output=True, text=True, timeout=600)
    assert proc.returncode == 0, proc.stderr
    lines = [json.loads(line) for line in proc.stdout.splitlines()]
    return lines[0]["need"], lines[1:]


WRITERS = ["opf_data_set", "data_set", "knn_graph", "complete_graph", "svm", "logistic_regression", "png", "jpeg",
           "gzip_scene", "nifti_gzip"]


@pytest.mark.parametrize("name", WRITERS)
def test_a_writer_out_of_memory_ends_cleanly_at_every_step(libvek_path, tmp_path, name):
    need, runs = stepped(libvek_path, tmp_path, name)
    assert need is not None, "the write did not finish with room to spare"
    assert len(runs) == need // STEP + 1
    for run in runs:
        where = f"room {run['room']}: {run}"
        assert run["signal"] == 0, where
        assert run["left"] == [], where
        if run["status"] == 0:
            assert not run["kept"], where
        elif run["status"] == 255:
            assert run["kept"] and "\nError in " in run["stderr"], where
        else:
            assert run["status"] == 1 and run["kept"] and "libgomp: Out of memory allocating" in run["stderr"], where
    assert any(run["status"] != 0 for run in runs), "no step of the window ran out of memory"
