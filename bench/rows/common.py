"""What every row of the peer benchmark suite shares: the handle on the library (one per row, on
which the row declares the functions it calls), the `Case` a row yields and the wrappers of its
calls, the scratch cache of a suite run, muted standard output, and the peers served from other
environments.

The ctypes mirrors of the library's records and their NumPy conversions are the Python tests' own
(tests/python/support); once this module is loaded, rows import them by plain name
(`from vek_ctypes import ImageP`)."""
import ctypes
import functools
import itertools
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
from dataclasses import dataclass, field
from typing import Any, Callable

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "python" / "support"))

from vek_ctypes import array_from_image, array_owning_image, destroy_image  # noqa: E402


# ---- the library ----------------------------------------------------------------------------------


def library_path():
    """The release shared object, or the one VEK_LIBRARY names."""
    return os.environ.get("VEK_LIBRARY", str(ROOT / "build" / "release" / "libvek.so"))


class Handle(ctypes.CDLL):
    """A handle on the library through which only the functions declared when it was made can be
    called. Any other name raises AttributeError: plain ctypes would call it with its default
    conversions (an int result, a pointer cut to 32 bits), or with a declaration that another row
    happened to make on a shared handle."""

    _sealed = False

    def __init__(self, path, declarations):
        super().__init__(path)
        for declare in declarations:
            if callable(declare):
                declare(self)
                continue
            for name, (restype, argtypes) in declare.items():
                fn = getattr(self, name)
                fn.restype, fn.argtypes = restype, argtypes
        self._sealed = True

    def __getattr__(self, name):
        if self._sealed:
            raise AttributeError(f"{name} is not declared on this handle: the row declares every function "
                                 "it calls in its library(...)")
        return super().__getattr__(name)

    def __getitem__(self, name):
        return getattr(self, name) if self._sealed else super().__getitem__(name)


def library(*declarations):
    """A handle of the calling row's own on the library under test, with `declarations` made on it in
    order, a later declaration of a function replacing an earlier one: tables {name: (restype,
    argtypes)} (a mirror module's SIGNATURES, or the row's own) or functions that declare on a
    handle (a mirror module's bind). The row declares there every library function it calls, and its
    helpers call: the handle knows no others."""
    return Handle(library_path(), declarations)


# ---- cases --------------------------------------------------------------------------------------


@dataclass
class Case:
    """One operator at one size: the library's call and its peers' calls on the same input.

    `repeats` rounds are run; a peer listed in `peer_repeats` (a slow one) takes part in that many
    rounds only, and one listed in `timed_once` (slow, and single-threaded whatever the setting) is
    timed in the first thread setting of a suite run only. `agree(peer, mine, theirs)` judges the
    first round's outputs and returns an `agreement.Agreement`. `speed_only` names peers that
    compute something else on purpose, with the reason: their time is shown, their ratio is not
    counted."""

    operator: str
    size: str
    vek: Callable[[], Any]
    peers: dict
    agree: Callable[[str, Any, Any], Any]
    repeats: int = 5
    peer_repeats: dict = field(default_factory=dict)
    speed_only: dict = field(default_factory=dict)
    timed_once: set = field(default_factory=set)
    release: Callable[[], None] = lambda: None
    # hooks around each round, for rows whose calls edit kept state
    begin_round: Callable[[int], None] = lambda r: None
    after_vek: Callable[[int, Any], Any] = lambda r, out: out
    end_round: Callable[[int], None] = lambda r: None


def first_cases(row, count):
    """The row limited to its first `count` cases: one representative size for the default run,
    while the whole row stays runnable by its own name."""

    def limited(quick):
        yield from itertools.islice(row(quick), count)

    limited.__doc__ = row.__doc__
    return limited


class Missing(Exception):
    """Raised by a row when a program or an environment it needs is not there: the suite reports the
    row as skipped, with this reason, instead of failed."""


def require_program(program, installer="scripts/setup (make bench runs it)"):
    """The path of `program` (a name looked up on PATH, or a path); Missing when there is none."""
    found = shutil.which(str(program))
    if found is None:
        raise Missing(f"needs the program {program}, which {installer} installs")
    return found


def side(shape):
    return " x ".join(map(str, shape)) if len(set(shape)) > 1 else f"{shape[0]}^{len(shape)}"


def image_call(lib, fn, shape, *args):
    """A call of a library operator that returns a new image, copied out to NumPy and released."""

    def call():
        out = fn(*args)
        values = array_from_image(out, shape)
        destroy_image(lib, out)
        return values

    return call


def owned_image_call(lib, fn, shape, *args):
    """A call of a library operator that returns a new image, handed to NumPy without a copy (the
    array owns the image), as the peers hand over the arrays they fill."""

    def call():
        return array_owning_image(lib, fn(*args), shape)

    return call


def untimed_copy(lib, shape):
    """An after-round hook that copies a returned image out to NumPy and releases it, outside the
    timed span: the library's time is its call, as the peers' is theirs."""

    def after(_round, out):
        values = array_from_image(out, shape)
        destroy_image(lib, out)
        return values

    return after


def cached(name, compute):
    """An array computed once per suite run: the parent hands every worker the same scratch directory
    (VEK_BENCH_CACHE), and inputs come from fixed seeds, so a reference that the check of one thread
    setting computed is reused by the next one."""
    folder = os.environ.get("VEK_BENCH_CACHE")
    if not folder:
        return compute()
    path = pathlib.Path(folder) / f"{name}.npy"
    if path.exists():
        return np.load(path)
    value = compute()
    np.save(path, value)
    return value


class quiet_stdout:
    """Sends what the library prints on standard output (the slicing code prints its rotation angles
    once per slice) to /dev/null for the duration of a call."""

    def __enter__(self):
        self.libc = ctypes.CDLL(None)
        self.libc.fflush(None)
        self.saved = os.dup(1)
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, 1)
        os.close(devnull)

    def __exit__(self, *exc):
        self.libc.fflush(None)
        os.dup2(self.saved, 1)
        os.close(self.saved)


# ---- peers ----------------------------------------------------------------------------------------


def suite_torch():
    """PyTorch on the suite's thread count (the child's OMP_NUM_THREADS)."""
    import torch

    torch.set_num_threads(int(os.environ.get("OMP_NUM_THREADS", os.cpu_count() or 1)))
    return torch


@functools.cache
def contrib_python():
    """The Python of the OpenCV contrib environment (~/.cache/vek-bench/opencv-contrib-env, made on first use);
    None, with the reason on standard error, when it cannot be made (tried once per process)."""
    sys.path.insert(0, str(ROOT / "bench"))
    import opencv_contrib_peer

    py = opencv_contrib_peer.ensure()
    if py is None:
        print(f"    the OpenCV contrib environment {opencv_contrib_peer.ENV} cannot be made (pip install of "
              "bench/requirements-contrib.txt failed): its peers are left out", file=sys.stderr, flush=True)
    return py


class ContribPeer:
    """A peer served by a script of bench/ in the OpenCV contrib environment (proc is None when the
    environment cannot be made): the input array is saved once as name.npy and loaded by the
    script; a call is one command over a pipe, which the script answers with "done"."""

    def __init__(self, name, array, args, who):
        self.proc = None
        self.who = who
        py = contrib_python()
        if py is None:
            return
        self.tmp = tempfile.TemporaryDirectory()
        path = os.path.join(self.tmp.name, f"{name}.npy")
        np.save(path, array)
        self.proc = subprocess.Popen([str(py), *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self._say(f"load {path}")

    def _say(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        if self.proc.stdout.readline().strip() != "done":
            raise RuntimeError(f"{self.who} stopped")

    def close(self):
        if self.proc is not None:
            self.proc.stdin.close()
            self.proc.wait()
            self.tmp.cleanup()
