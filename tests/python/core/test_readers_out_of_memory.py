"""A reader that runs out of memory says so, wherever its memory runs out: its own allocations, the
parse of the JSON text it reads, the dictionary made of it, libarchive's and zlib's inflating of the
members of a model file and of an unpacked archive, zlib's in the compressed image readers, libpng's
and libjpeg's in the PNG and JPEG readers, or the OpenMP runtime's.

Each reader runs in children of the release object (without the sanitizer runtime), the file
written before by a process of its own, in two ways:

- under an address-space limit stepped through its whole failure window, from the room the read
  needs above what the child holds down to no room at all (limit_steps, as the writers' test does).
  The heap gives back its free room at its top before the limit is set (malloc_trim), so that the
  read's first requests, zlib's and libarchive's among them, are those that need new room rather
  than those the heap happened to hold room for. The image readers and the unpacking need a few
  hundred KiB of room: their steps are 4 KiB.
- with one allocation refused, each allocation of the read in turn (a malloc of the test's own,
  preloaded, refuses the k-th request made during the call, with ENOMEM, and serves every other).
  A limit fails only the requests that the heap cannot serve from the room it holds, which a
  library's small ones seldom are; refused one by one, every request of zlib, libpng, libjpeg and
  libarchive is met. The children are forked after a first read, so that every read makes the
  same requests.

Every run ends with status 0 (the record made), with the library's "Cannot allocate memory space"
(status 255), or with libgomp's own end ("Out of memory allocating ...", status 1): never with a
message that blames a good file, and never by a signal. Refused one by one, libarchive's requests
also end the process in libarchive itself where it cannot grow a name it converts ("Fatal Internal
Error in libarchive: ...", status 1), a small request that a limit leaves alone.
"""

import limit_steps
import pytest
from conftest import SUPPORT
from test_allocation_failure import compile_shared

STEP = 16 << 10

CHILD = r"""
import array, ctypes, json, os, random, sys, zipfile

sys.path.insert(0, sys.argv[4])
import limit_steps, plain_records

P, S, I = ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int
lib = plain_records.bind(ctypes.CDLL(sys.argv[1]), plain_records.SIGNATURES + [
    ("vekWriteKnnGraph", None, [P, S, S]), ("vekWriteCplGraph", None, [P, S]), ("vekReadJson", P, [S, S]),
    ("vekReadKnnGraph", P, [S, S]), ("vekReadCplGraph", P, [S]), ("vekCreateImage", P, [I] * 3),
    ("vekCreateColorImage", P, [I] * 4), ("vekWriteImageNIfTIGZip", None, [P, S, S]),
    ("vekWriteImageGZip", None, [P, S, S]), ("vekWriteImagePNG", None, [P, S, S]),
    ("vekWriteImageJPEG", None, [P, S, S]), ("vekReadImageByExt", P, [S, S]), ("vekUnzipFile", None, [S, S])])
name, folder, mode = sys.argv[2], sys.argv[3], sys.argv[5]
SAMPLES = 1000

# A document of every kind of member the dictionary takes: numbers, strings, arrays and matrices of
# each kind, and objects, one of them of many members.
DOCUMENT = {
    "name": "a network description", "count": 40, "scale": 0.5, "on": True, "none": None,
    "sizes": list(range(300)), "rates": [i / 7 for i in range(300)], "names": [f"band {i}" for i in range(100)],
    "weights": [[(r * 11 + c) / 13 for c in range(16)] for r in range(60)],
    "codes": [[r * c for c in range(8)] for r in range(30)], "labels": [["a", "b"], ["c", "d"]],
    "layers": {f"layer_{i}": {"kernels": [[0.25 * k, 0.5] for k in range(12)], "stride": 2, "activation": "relu",
                              "dilation": [1, 2], "scale": 1.5}
               for i in range(400)},
}

class Image(ctypes.Structure):
    _fields_ = [("val", ctypes.POINTER(ctypes.c_int)), ("Cb", ctypes.POINTER(ctypes.c_ushort)),
                ("Cr", ctypes.POINTER(ctypes.c_ushort))]

rng = random.Random(5)

def volume():
    # Smooth values with some noise, which compress as scans do.
    img = lib.vekCreateImage(40, 36, 24)
    values = array.array("i", (40 * x + 9 * y + 5 * z + rng.randrange(30)
                               for z in range(24) for y in range(36) for x in range(40)))
    plain_records.fill(ctypes.cast(img, ctypes.POINTER(Image)).contents.val, values)
    return img

def colour():
    width, height = 200, 150
    img = lib.vekCreateColorImage(width, height, 1, 8)
    im = ctypes.cast(img, ctypes.POINTER(Image)).contents
    plain_records.fill(im.val, array.array("i", (16 + (x + 2 * y) % 200 for y in range(height) for x in range(width))))
    plain_records.fill(im.Cb, array.array("H", (64 + (3 * x + rng.randrange(8)) % 128
                                                for y in range(height) for x in range(width))))
    plain_records.fill(im.Cr, array.array("H", (64 + (5 * y + rng.randrange(8)) % 128
                                                for y in range(height) for x in range(width))))
    return img

def image_file(file_name, make, writer):
    path = os.path.join(folder, file_name).encode()
    plain_records.made_apart(lambda: writer(make(), b"%s", path))
    return path

def archive():
    # Deflated members of a few thousand rows of text each, one in a folder, and a stored one.
    path = os.path.join(folder, "a.zip")
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        for i in range(3):
            z.writestr(f"part{i}.csv", "".join(f"{i},{r},{r * r % 977}\n" for r in range(4000)))
        z.writestr("inner/notes.txt", "a note\n" * 500)
        z.writestr("raw.bin", bytes(range(256)) * 64, compress_type=zipfile.ZIP_STORED)
    return path

into = os.path.join(folder, "unpacked")

# The read as a library function of (at most) two strings and the strings.
if name == "json":
    path = os.path.join(folder, "doc.json").encode()
    with open(path, "w") as f:
        json.dump(DOCUMENT, f)
    ENTRY = (lib.vekReadJson, b"%s", path)
elif name == "knn_graph":
    path = os.path.join(folder, "knn.zip").encode()
    knn = lambda: lib.vekCreateKnnGraph(plain_records.dataset(lib, SAMPLES), 8)
    plain_records.made_apart(lambda: lib.vekWriteKnnGraph(knn(), b"%s", path))
    ENTRY = (lib.vekReadKnnGraph, b"%s", path)
elif name == "complete_graph":
    path = os.path.join(folder, "cpl.zip").encode()
    cpl = lambda: plain_records.trained_complete_graph(lib, SAMPLES)
    plain_records.made_apart(lambda: lib.vekWriteCplGraph(cpl(), path))
    ENTRY = (lib.vekReadCplGraph, path, None)
elif name == "nifti_gzip":
    ENTRY = (lib.vekReadImageByExt, b"%s", image_file("v.nii.gz", volume, lib.vekWriteImageNIfTIGZip))
elif name == "gzip_scene":
    ENTRY = (lib.vekReadImageByExt, b"%s", image_file("v.scn.gz", volume, lib.vekWriteImageGZip))
elif name == "png":
    ENTRY = (lib.vekReadImageByExt, b"%s", image_file("c.png", colour, lib.vekWriteImagePNG))
elif name == "jpeg":
    ENTRY = (lib.vekReadImageByExt, b"%s", image_file("c.jpg", colour, lib.vekWriteImageJPEG))
else:
    zip_path = archive()
    ENTRY = (lib.vekUnzipFile, zip_path.encode(), into.encode())
UNPACKING = name == "unzip"

def made(record):
    # A reader that gives no record (the JPEG reader's answer to a file it cannot open) has failed.
    if not (record or UNPACKING):
        os._exit(3)

def unpacked_whole():
    # What an unpacking that finished left, against the archive (read here, in the parent).
    with zipfile.ZipFile(zip_path) as z:
        for member in z.namelist():
            with open(os.path.join(into, member), "rb") as f:
                if f.read() != z.read(member):
                    return False
    return True

def checked(run):
    if UNPACKING and run["status"] == 0:
        run["whole"] = unpacked_whole()
    return run

output = os.path.join(folder, "output")
function, first, second = ENTRY
if mode == "limits":
    libc = ctypes.CDLL(None)

    def attempt(room):
        return checked(limit_steps.run_limited(room, output, lambda: libc.malloc_trim(0),
                                               lambda _: made(function(*[a for a in (first, second) if a]))))

    limit_steps.report(attempt, int(sys.argv[6]))
else:
    shim = ctypes.CDLL(sys.argv[6])
    call = shim.vek_test_call_refusing
    call.restype = ctypes.c_long
    call.argtypes = [P, S, S, ctypes.c_long, ctypes.POINTER(P)]
    address = ctypes.cast(function, P)
    record = P()
    # A first read makes what a process makes once (the library's handler, libgomp's state); the
    # second counts the requests of a read.
    call(address, first, second, -1, ctypes.byref(record))
    count = call(address, first, second, -1, ctypes.byref(record))
    print(json.dumps({"count": count}), flush=True)
    for k in range(count):
        def refused():
            call(address, first, second, k, ctypes.byref(record))
            made(record.value)
        print(json.dumps(dict(refused=k, **checked(limit_steps.run_forked(output, refused)))), flush=True)
"""

# The k-th request (from 0) of a call made through vek_test_call_refusing fails with ENOMEM; every
# other request, and every request outside such a call, is served.
REFUSING_MALLOC = r"""
#define _GNU_SOURCE
#include <errno.h>
#include <stdatomic.h>
#include <stddef.h>
#include <stdlib.h>

extern void *__libc_malloc(size_t);
extern void *__libc_calloc(size_t, size_t);
extern void *__libc_realloc(void *, size_t);
extern void *__libc_memalign(size_t, size_t);

/* Requests made since the call began, -1 outside it; the request refused, -1 for none. */
static atomic_long made = -1;
static long refused = -1;

static int refuse(void) {
    if (atomic_load(&made) < 0 || atomic_fetch_add(&made, 1) != refused) return 0;
    errno = ENOMEM;
    return 1;
}

void *malloc(size_t n) { return refuse() ? NULL : __libc_malloc(n); }
void *calloc(size_t k, size_t n) { return refuse() ? NULL : __libc_calloc(k, n); }
/* realloc(p, 0) frees p: nothing is asked. */
void *realloc(void *p, size_t n) { return (p == NULL || n > 0) && refuse() ? NULL : __libc_realloc(p, n); }
void *memalign(size_t a, size_t n) { return refuse() ? NULL : __libc_memalign(a, n); }
void *aligned_alloc(size_t a, size_t n) { return refuse() ? NULL : __libc_memalign(a, n); }
int posix_memalign(void **out, size_t a, size_t n) {
    void *p = refuse() ? NULL : __libc_memalign(a, n);
    if (p == NULL) return ENOMEM;
    *out = p;
    return 0;
}

/* The readers take two strings: a printf format and its path, or two paths. */
typedef void *(*reader)(const char *, ...);

/* f(a, b) into *result with request k refused (none when k is -1): the requests it made. */
long vek_test_call_refusing(reader f, const char *a, const char *b, long k, void **result) {
    refused = k;
    atomic_store(&made, 0);
    *result = f(a, b);
    return atomic_exchange(&made, -1);
}
"""

# The readers, and the steps of their windows under limits.
READERS = {"json": STEP, "knn_graph": STEP, "complete_graph": STEP, "nifti_gzip": 4 << 10, "gzip_scene": 4 << 10,
           "png": 4 << 10, "jpeg": 4 << 10, "unzip": 4 << 10}

# The readers through zlib, libpng, libjpeg and libarchive whose every request is refused in turn:
# the image readers, the unpacking, and the complete graph's, whose data set is an archive inside
# the model's, read from memory (a kNN graph's read makes tens of thousands of requests).
REFUSED_ONE_BY_ONE = ["nifti_gzip", "gzip_scene", "png", "jpeg", "unzip", "complete_graph"]


def check_ending(run, *dependency_ends):
    """The run ended with the record made, the library's allocation error, or one of the ends of
    the dependencies (libgomp's, and those given)."""
    where = f"{run}"
    assert run["signal"] == 0, where
    assert run.get("whole", True), where
    if run["status"] == 255:
        assert "Cannot allocate memory space" in run["stderr"], where
    elif run["status"] != 0:
        assert run["status"] == 1, where
        ends = ("libgomp: Out of memory allocating",) + dependency_ends
        assert any(end in run["stderr"] for end in ends), where


@pytest.mark.parametrize("name", READERS)
def test_a_reader_out_of_memory_says_so_at_every_step(libvek_path, tmp_path, name):
    step = READERS[name]
    need, runs = limit_steps.stepped(CHILD, [libvek_path, name, tmp_path, SUPPORT, "limits", step], timeout=900)
    for run in limit_steps.whole_window(need, runs, step):
        check_ending(run)


@pytest.fixture(scope="module")
def refusing_malloc(tmp_path_factory):
    return compile_shared(REFUSING_MALLOC, tmp_path_factory.mktemp("refusing") / "refusing_malloc.so", "cc")


@pytest.mark.parametrize("name", REFUSED_ONE_BY_ONE)
def test_a_reader_refused_any_one_allocation_says_so(libvek_path, tmp_path, refusing_malloc, name):
    lines = limit_steps.child_lines(CHILD, [libvek_path, name, tmp_path, SUPPORT, "refusals", refusing_malloc],
                                    timeout=600, LD_PRELOAD=str(refusing_malloc))
    count, runs = lines[0]["count"], lines[1:]
    assert len(runs) == count > 0
    libarchive_end = ("Fatal Internal Error in libarchive: ",) if name in ("unzip", "complete_graph") else ()
    for run in runs:
        check_ending(run, *libarchive_end)
    assert any(run["status"] == 255 for run in runs), "no refusal reached the reader"
