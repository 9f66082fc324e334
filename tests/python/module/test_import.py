"""Module initialisation: NumPy's array interface and the type table shared between modules."""
from conftest import run_python


def test_import_fails_cleanly_without_numpy():
    proc = run_python("""
        import sys
        sys.modules["numpy"] = None  # hides NumPy from the import system
        try:
            import _pyvek
        except ImportError as e:
            print("ImportError:", e)
        print("_pyvek" in sys.modules)
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == "ImportError: numpy._core.multiarray failed to import\nFalse\n"
    # NumPy's own import error is printed first.
    assert "ModuleNotFoundError" in proc.stderr


def test_import_fails_on_a_numpy_without_the_array_table():
    proc = run_python("""
        import sys, types
        fake = types.ModuleType("numpy._core._multiarray_umath")
        fake._ARRAY_API = 42
        for name in ("numpy", "numpy._core"):
            sys.modules[name] = types.ModuleType(name)
        sys.modules["numpy._core._multiarray_umath"] = fake
        try:
            import _pyvek
        except ImportError as e:
            print(e)
    """)
    assert proc.stdout == "numpy._core.multiarray failed to import\n"
    assert "RuntimeError: _ARRAY_API is not PyCapsule object" in proc.stderr


def test_modules_share_descriptors_and_classes():
    proc = run_python("""
        import _pyvek_twin as twin   # the second module joins first: it publishes the table
        import _pyvek, pyvek, runtime_data
        print(type(runtime_data.type_pointer_capsule).__name__)
        a = pyvek.CreateIntArray(4)
        a2 = twin.TwinIota(4)
        print(type(a2).__name__, a2.n, twin.TwinSum(a2), twin.TwinSum(a))
        print(pyvek.SetToArray(twin.TwinPushSet(None, 5)[1]).n)
        # A record made by one module is released by the other's destructor entry.
        _pyvek.delete_IntArray(a2)
        try:
            twin.TwinSum(pyvek.Set())
        except TypeError as e:
            print(e)
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == [
        "PyCapsule", "IntArray 4 6 0", "1", "in method 'TwinSum', argument 1 of type 'vekIntArray const *'"]


def test_image_is_shared_between_modules():
    proc = run_python("""
        import _pyvek, _pyvek_twin as twin, pyvek
        img = _pyvek.CreateImage(4, 3, 2)
        print(type(img).__name__, twin.TwinImageVoxels(img), twin.TwinImageVoxels(None))
        try:
            twin.TwinImageVoxels(_pyvek.CreateIntArray(3))
        except TypeError as e:
            print(e)
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == [
        "Image 24 0", "in method 'TwinImageVoxels', argument 1 of type 'vekImage const *'"]
