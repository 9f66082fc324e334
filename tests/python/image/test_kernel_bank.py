"""Kernel banks: the bank file as a plain struct layout, read and written by the shared object, and
the bank constructors through the module."""
import ctypes
import math
import struct

import pytest

import pyvek
from conftest import run_python
from vek_ctypes import AdjRelP, Matrix


class Band(ctypes.Structure):
    _fields_ = [("val", ctypes.POINTER(ctypes.c_float))]


class MMKernel(ctypes.Structure):
    _fields_ = [
        ("A", AdjRelP),
        ("weight", ctypes.POINTER(ctypes.POINTER(Band))),
        ("bias", ctypes.POINTER(ctypes.c_float)),
        ("nkernels", ctypes.c_int),
        ("nbands", ctypes.c_int),
        ("W", ctypes.POINTER(Matrix)),
        ("mean", ctypes.POINTER(ctypes.c_float)),
    ]


MMKernelP = ctypes.POINTER(MMKernel)

# A bank of 2 kernels of 3 bands over 4 displacements, one of them with a time component.
DISPLACEMENTS = [(0, 0, 0, 0), (-1, 0, 0, 0), (1, 0, 0, 2), (0, 1, 0, -1)]
NBANDS, NKERNELS = 3, 2
WEIGHTS = [[[0.25 * (k * 100 + b * 10 + i) - 3.0 for i in range(4)] for b in range(NBANDS)] for k in range(NKERNELS)]
BIASES = [1.5, -0.75]
W_ROWS = [[float(r * 12 + c) / 8.0 for c in range(12)] for r in range(12)]
MEAN = [0.5 * i for i in range(12)]


def bank_bytes(whitening):
    """The bank file, field by field, little-endian."""
    n = len(DISPLACEMENTS)
    out = struct.pack("<ii", 2, n)
    for axis in range(4):
        out += struct.pack(f"<{n}i", *(d[axis] for d in DISPLACEMENTS))
    out += struct.pack("<ii", NBANDS, NKERNELS)
    for kernel in WEIGHTS:
        for band in kernel:
            out += struct.pack(f"<{n}f", *band)
    out += struct.pack(f"<{NKERNELS}f", *BIASES)
    out += struct.pack("<i", 1 if whitening else 0)
    if whitening:
        out += struct.pack("<ii", 12, 12)
        for row in W_ROWS:
            out += struct.pack("<12f", *row)
        out += struct.pack("<12f", *MEAN)
    return out


@pytest.fixture(scope="module")
def vek(libvek):
    libvek.vekReadMMKernel.restype = MMKernelP
    libvek.vekReadMMKernel.argtypes = [ctypes.c_char_p]
    libvek.vekWriteMMKernel.restype = None
    libvek.vekWriteMMKernel.argtypes = [MMKernelP, ctypes.c_char_p]
    libvek.vekDestroyMMKernel.restype = None
    libvek.vekDestroyMMKernel.argtypes = [ctypes.POINTER(MMKernelP)]
    return libvek


@pytest.mark.parametrize("whitening", [False, True])
def test_struct_written_bank_reads_identically(vek, tmp_path, whitening):
    data = bank_bytes(whitening)
    assert len(data) == (20 + 16 * 4 + 4 * NKERNELS * NBANDS * 4 + 4 * NKERNELS) + (
        8 + 4 * 144 + 4 * 12 if whitening else 0
    )
    source = tmp_path / "struct.bank"
    source.write_bytes(data)
    bank = vek.vekReadMMKernel(str(source).encode())
    try:
        K = bank.contents
        A = K.A.contents
        assert [(A.dx[i], A.dy[i], A.dz[i], A.dt[i]) for i in range(A.n)] == DISPLACEMENTS
        assert (K.nbands, K.nkernels) == (NBANDS, NKERNELS)
        got = [[[K.weight[k][b].val[i] for i in range(4)] for b in range(NBANDS)] for k in range(NKERNELS)]
        assert got == WEIGHTS  # every value is exact in float32
        assert [K.bias[k] for k in range(NKERNELS)] == BIASES
        if whitening:
            W = K.W.contents
            assert (W.nrows, W.ncols) == (12, 12)
            assert [[W.val[r * 12 + c] for c in range(12)] for r in range(12)] == W_ROWS
            assert [K.mean[i] for i in range(12)] == MEAN
        else:
            assert not K.W and not K.mean
        # Written back, the bank is the same file byte for byte.
        copy = tmp_path / "copy.bank"
        vek.vekWriteMMKernel(bank, str(copy).encode())
        assert copy.read_bytes() == data
    finally:
        vek.vekDestroyMMKernel(ctypes.byref(bank))
    assert not bank


def module_bank_weights(K):
    """Weights of a module bank as one flat list per kernel (bands in order), read in place."""
    lists = ctypes.cast(int(K.weight), ctypes.POINTER(ctypes.POINTER(Band)))
    n = K.A.n
    return [[lists[k][b].val[i] for b in range(K.nbands) for i in range(n)] for k in range(K.nkernels)]


def module_floats(pointer, n):
    return list((ctypes.c_float * n).from_address(int(pointer)))


def test_random_bank_through_the_module():
    A = pyvek.Rectangular(3, 3)
    pyvek.RandomSeed(17)
    K = pyvek.RandomMMKernel(A, 2, 4)
    assert isinstance(K, pyvek.MMKernel) and K.this.own()
    assert (K.nkernels, K.nbands, K.A.n) == (4, 2, 9)
    assert K.W is None and K.mean is None
    assert module_floats(K.bias, 4) == [0.0] * 4
    weights = module_bank_weights(K)
    for kernel in weights:
        assert math.fsum(kernel) == pytest.approx(0.0, abs=1e-5)
        assert math.fsum(w * w for w in kernel) == pytest.approx(1.0, abs=1e-5)
    pyvek.RandomSeed(17)
    assert module_bank_weights(pyvek.RandomMMKernel(A, 2, 4)) == weights
    pyvek.RandomSeed(18)
    assert module_bank_weights(pyvek.RandomMMKernel(A, 2, 4)) != weights


def test_gabor_kernel_bank_through_the_module():
    G = pyvek.GaborKernelBank(7, 4, 2, 8, 4, 2, 2)
    assert isinstance(G, pyvek.MMKernel)
    assert (G.nkernels, G.nbands, G.A.n) == (8, 1, 49)
    A = G.A
    offsets = [A[i][:2] for i in range(A.n)]
    # Kernel o * 2 + j: orientation o * pi / 4, wavelength 4 or 6 pixels, deviations 2 and 2.
    for k, kernel in enumerate(module_bank_weights(G)):
        theta, freq = (k // 2) * math.pi / 4, 1.0 / (4, 6)[k % 2]
        for (dx, dy), w in zip(offsets, kernel):
            xr = -dx * math.cos(theta) + dy * math.sin(theta)
            yr = dx * math.sin(theta) + dy * math.cos(theta)
            expected = math.exp(-0.5 * (xr * xr / 4 + yr * yr / 4)) * math.cos(2 * math.pi * freq * yr)
            assert w == pytest.approx(expected, abs=1e-5), (k, dx, dy)


def test_a_bank_past_the_memory_or_the_index_range_is_refused_before_allocating():
    # 10^12 bands of 9 weights: 68 TB; 2^31 - 1 bands of 9 weights in one kernel: past its int row.
    for counts, refusal in [("1000000, 1000000", "The kernel bank needs "),
                            ("2147483647, 1", "The kernel bank would hold 19327352823 weights per kernel")]:
        proc = run_python(f"import pyvek\npyvek.RandomMMKernel(pyvek.Circular(1.5), {counts})", timeout=60)
        assert proc.returncode == 255 and f"Error in vekCreateMMKernel: \n{refusal}" in proc.stderr, proc.stderr
