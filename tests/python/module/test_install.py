"""The installed native library, as a program outside the tree sees it, and the notices it and the
Python wheel carry.

The release build (the one whose shared object the ctypes tests load) is installed into a
temporary prefix; the example program is built against the installation twice, through
pkg-config and through the CMake package, and both builds must segment the bundled photograph
exactly as the in-tree build does.
"""
import os
import pathlib
import shutil
import subprocess

import pytest

from conftest import ROOT

EXAMPLE = ROOT / "examples" / "watershed.c"
NOTICES = ROOT / "THIRD_PARTY_NOTICES"
PHOTO = ROOT / "data" / "astronaut.png"

CONSUMER = """\
cmake_minimum_required(VERSION 3.24)
project(consumer C)
find_package(vek 0.1 REQUIRED)
add_executable(watershed {example})
target_link_libraries(watershed PRIVATE vek::vek)
"""


def run(cmd, **kwargs):
    # Tools and programs run without the sanitizer runtime that the test process may preload.
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS")}
    env.update(kwargs.pop("env", {}))
    proc = subprocess.run(cmd, env=env, capture_output=True, text=True, **kwargs)
    assert proc.returncode == 0, f"{cmd}\n{proc.stdout}\n{proc.stderr}"
    return proc.stdout


def segment(program, out_dir):
    """The labels the program writes for the photograph, and its report without the timing."""
    report = run([str(program), str(PHOTO), str(out_dir)])
    regions = report.splitlines()[0].split(", watershed")[0]
    return (out_dir / "astronaut-labels.png").read_bytes(), regions


@pytest.fixture(scope="module")
def prefix(libvek_path, tmp_path_factory):
    build = pathlib.Path(libvek_path).resolve().parent
    if not (build / "cmake_install.cmake").exists() or not (build / "examples" / "vek_watershed").exists():
        pytest.fail(f"{build} is not a CMake build of the library with its examples")
    prefix = tmp_path_factory.mktemp("prefix")
    run(["cmake", "--install", str(build), "--prefix", str(prefix)])
    return prefix


def test_install_lays_out_headers_library_and_package_files(prefix):
    assert (prefix / "include" / "vek" / "vek.h").is_file()
    assert sorted(p.name for p in (prefix / "include" / "vek").glob("*.h")) == \
        sorted(p.name for p in (ROOT / "include").glob("*.h"))
    lib = prefix / "lib"
    assert os.readlink(lib / "libvek.so") == "libvek.so.0"
    assert os.readlink(lib / "libvek.so.0") == "libvek.so.0.1.0"
    assert "Library soname: [libvek.so.0]" in run(["readelf", "-d", str(lib / "libvek.so.0.1.0")])
    for name in ("pkgconfig/vek.pc", "cmake/vek/vekConfig.cmake", "cmake/vek/vekConfigVersion.cmake",
                 "cmake/vek/vekTargets.cmake"):
        assert (lib / name).is_file(), name
    pc = (lib / "pkgconfig" / "vek.pc").read_text()
    assert "Requires.private: zlib libpng libjpeg libarchive\n" in pc
    assert "Libs.private:" in pc
    # The notices of what the shared object carries inside (OpenBLAS, its LAPACK, the runtime
    # exception of GCC's libraries).
    assert (prefix / "share" / "doc" / "vek" / "THIRD_PARTY_NOTICES").read_bytes() == NOTICES.read_bytes()
    # The Python module is a component of its own: a plain install leaves it out.
    installed = {p.relative_to(prefix).parts[0] for p in prefix.rglob("*")}
    assert installed == {"include", "lib", "share"}


def test_the_notices_name_what_the_binaries_carry():
    text = NOTICES.read_text()
    for needed in ("Upstream-Name: OpenBLAS", "Upstream-Name: LAPACK", "GCC RUNTIME LIBRARY EXCEPTION",
                   "Redistributions in binary form must reproduce the above copyright"):
        assert needed in text, needed


def test_the_wheel_carries_the_notices_beside_the_module(tmp_path):
    # The wheel is what the build's `python` component installs (pyproject.toml); the test build
    # of the module is installed the same way into a scratch prefix.
    import _pyvek
    pyproject = (ROOT / "pyproject.toml").read_text()
    assert 'install.components = ["python"]' in pyproject
    assert 'wheel.license-files = ["THIRD_PARTY_NOTICES"]' in pyproject
    build = pathlib.Path(_pyvek.__file__).resolve().parents[2]
    assert (build / "cmake_install.cmake").is_file(), build
    run(["cmake", "--install", str(build), "--component", "python", "--prefix", str(tmp_path)])
    assert (tmp_path / "pyvek" / "THIRD_PARTY_NOTICES").read_bytes() == NOTICES.read_bytes()
    assert any(tmp_path.glob("_pyvek*.so"))


def test_programs_built_against_the_installation_segment_as_the_tree_does(prefix, libvek_path, tmp_path):
    in_tree = segment(pathlib.Path(libvek_path).resolve().parent / "examples" / "vek_watershed", tmp_path / "tree")

    # pkg-config, found through the installed file alone; the flags name the header by its plain name.
    env = {"PKG_CONFIG_PATH": str(prefix / "lib" / "pkgconfig")}
    flags = run(["pkg-config", "--cflags", "--libs", "vek"], env=env).split()
    with_pc = tmp_path / "watershed-pkg-config"
    run(["cc", str(EXAMPLE), "-o", str(with_pc), *flags, f"-Wl,-rpath,{prefix / 'lib'}"])
    assert segment(with_pc, tmp_path / "pc") == in_tree

    # The CMake package: find_package(vek) and the imported target vek::vek.
    project = tmp_path / "consumer"
    project.mkdir()
    (project / "CMakeLists.txt").write_text(CONSUMER.format(example=EXAMPLE.as_posix()))
    generator = ["-G", "Ninja"] if shutil.which("ninja") else []
    run(["cmake", "-S", str(project), "-B", str(project / "build"), *generator, f"-DCMAKE_PREFIX_PATH={prefix}"])
    run(["cmake", "--build", str(project / "build")])
    assert segment(project / "build" / "watershed", tmp_path / "cmake") == in_tree
