import ctypes
import os
import pathlib

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]


@pytest.fixture(scope="session")
def libvek_path():
    path = os.environ.get("VEK_LIBRARY", str(ROOT / "build" / "release" / "libvek.so"))
    if not os.path.exists(path):
        pytest.fail(f"shared object not built: {path}")
    return path


@pytest.fixture(scope="session")
def libvek(libvek_path):
    return ctypes.CDLL(libvek_path)
