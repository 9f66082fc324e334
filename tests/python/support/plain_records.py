"""Records of the library made through ctypes and the standard library alone, for the children that
an address-space limit confines (the mirrors of vek_ctypes bring NumPy, whose import would leave
the limit short of the library's allocations): a data set of three classes set apart, and the
graphs trained over it. The structures mirror the leading fields that are filled."""
import array
import ctypes
import os
import random

P = ctypes.c_void_p
c_float_p = ctypes.POINTER(ctypes.c_float)


class Sample(ctypes.Structure):
    _fields_ = [("feat", c_float_p), ("projection", P), ("truelabel", ctypes.c_int)]


class DataSet(ctypes.Structure):
    _fields_ = [("sample", P), ("capacity", ctypes.c_int), ("nfeats", ctypes.c_int), ("nsamples", ctypes.c_int),
                ("ngroups", ctypes.c_int), ("nclasses", ctypes.c_int)]


SAMPLE_BYTES = 48  # sizeof(vekSample)
VEK_TRAIN = 4

SIGNATURES = [
    ("vekCreateDataSet", P, [ctypes.c_int, ctypes.c_int]), ("vekSetStatus", None, [P, ctypes.c_int]),
    ("vekCreateKnnGraph", P, [P, ctypes.c_int]), ("vekCreateCplGraph", P, [P]), ("vekSupTrain", None, [P]),
]


def bind(lib, signatures=SIGNATURES):
    for fn, res, args in signatures:
        getattr(lib, fn).restype = res
        getattr(lib, fn).argtypes = args
    return lib


def fill(dest, values, count=None):
    """Copies the values of an array.array (its first `count`) to the address dest."""
    address, n = values.buffer_info()
    ctypes.memmove(dest, address, (n if count is None else count) * values.itemsize)


def dataset(lib, nsamples=200):
    """nsamples samples of 8 features in three classes set apart, all marked VEK_TRAIN; the same
    values at every call."""
    rng = random.Random(7)
    feats = array.array("f", (rng.random() + 10 * (i // 8 % 3) for i in range(nsamples * 8)))
    Z = lib.vekCreateDataSet(nsamples, 8)
    z = ctypes.cast(Z, ctypes.POINTER(DataSet)).contents
    # The samples' features are the rows of one matrix, the first sample's first.
    fill(Sample.from_address(z.sample).feat, feats)
    for i in range(nsamples):
        Sample.from_address(z.sample + i * SAMPLE_BYTES).truelabel = 1 + i % 3
    z.nclasses = 3
    lib.vekSetStatus(Z, VEK_TRAIN)
    return Z


def trained_complete_graph(lib, nsamples=200):
    g = lib.vekCreateCplGraph(dataset(lib, nsamples))
    lib.vekSupTrain(g)
    return g


def made_apart(make):
    """Runs make() in a child of its own and waits for it: training runs the library's OpenMP
    teams, and a process forked after that runs every loop on its calling thread, so the process
    that forks the limited runs must not train, for their calls to start teams (and meet the OpenMP
    runtime's allocations) as elsewhere."""
    pid = os.fork()
    if pid == 0:
        os.dup2(os.open(os.devnull, os.O_WRONLY), 1)
        make()
        os._exit(0)
    _, status = os.waitpid(pid, 0)
    if status != 0:
        raise RuntimeError(f"the record's child ended with status {status}")
