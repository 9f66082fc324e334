"""The README stays true: every Python snippet marked for it runs as written from a folder that
holds the repository's data/, and prints what its `# prints:` lines say; its colour conversions are
the PNG reader's and writer's; the families it calls C-only have no entry in the module; the
headers it names exist."""
import ast
import os
import re
import subprocess
import sys

import numpy as np
import pytest
from PIL import Image

import pyvek
from conftest import ROOT

README = (ROOT / "README.md").read_text()
SNIPPETS = re.findall(r"<!-- snippet -->\n```python\n(.*?)```", README, re.S)


def _heading_before(snippet):
    """The title of the README section that holds the snippet, for the test's id."""
    at = README.index(snippet)
    title = re.findall(r"^#+ (.*)$", README[:at], re.M)[-1]
    return re.sub(r"\W+", "-", title.lower()).strip("-")


def test_the_readme_has_its_snippets():
    # the From Python watershed and one per subsystem
    assert len(SNIPPETS) >= 10


@pytest.mark.parametrize("code", SNIPPETS, ids=[_heading_before(s) for s in SNIPPETS])
def test_snippet_runs_as_written(code, tmp_path):
    (tmp_path / "data").symlink_to(ROOT / "data")
    (tmp_path / "snippet.py").write_text(code)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    proc = subprocess.run([sys.executable, "snippet.py"], cwd=tmp_path, capture_output=True, text=True,
                          env=env, timeout=600)
    assert proc.returncode == 0, proc.stderr[-3000:]
    printed = [line.strip() for line in proc.stdout.splitlines()]
    for want in re.findall(r"^# prints: (.*)$", code, re.M):
        assert want.strip() in printed, (want, proc.stdout[-2000:])


def _readme_functions(*names):
    """The functions of those names defined in the README's snippets, compiled from its text."""
    found = {}
    for code in SNIPPETS:
        for node in ast.parse(code).body:
            if isinstance(node, ast.FunctionDef) and node.name in names:
                exec(compile(ast.Module([node], []), "README.md", "exec"), {"np": np}, found)
    assert sorted(found) == sorted(names)
    return [found[n] for n in names]


def test_colour_conversions_are_the_png_reader_and_writer(tmp_path):
    rgb_to_ycbcr, ycbcr_to_rgb = _readme_functions("rgb_to_ycbcr", "ycbcr_to_rgb")
    # The bundled photograph, and a grid of colours: every fifteenth level of each channel (0 and
    # 255 among them) and three more, where the conversions clip.
    levels = np.append(np.arange(0, 256, 15), [1, 128, 254])
    grid = np.stack(np.meshgrid(levels, levels, levels, indexing="ij"), axis=-1).reshape(len(levels) ** 2, -1, 3)
    Image.fromarray(grid.astype(np.uint8)).save(tmp_path / "grid.png")
    for path in (ROOT / "data" / "astronaut.png", tmp_path / "grid.png"):
        rgb = np.asarray(Image.open(path))
        assert rgb.ndim == 3 and rgb.shape[2] == 3, path
        read = pyvek.ReadImageByExt(str(path))
        assert np.array_equal(rgb_to_ycbcr(rgb), read.AsNumPy()), path
        pyvek.WriteImageByExt(read, str(tmp_path / "again.png"))
        assert np.array_equal(ycbcr_to_rgb(read.AsNumPy()), np.asarray(Image.open(tmp_path / "again.png"))), path


def _declared():
    names = set()
    for header in (ROOT / "include").glob("*.h"):
        names.update(re.findall(r"VEK_API[^;(]*?\b(vek\w+)\s*\(", header.read_text()))
    return names


def test_c_only_families_have_no_module_entry():
    paragraph = re.search(r"<!-- c-only -->(.*?)<!-- /c-only -->", README, re.S).group(1)
    named = set(re.findall(r"`(vek\w+)`", paragraph))
    assert len(named) >= 10
    declared = _declared()
    described = set()
    for api in (ROOT / "python" / "interface").glob("*.api"):
        described.update(re.findall(r"^fn [^(]*?\b(vek\w+)\(", api.read_text(), re.M))
    for name in sorted(named):
        assert name in declared, f"{name} is not a function of the library"
        assert name not in described and not hasattr(pyvek, name[3:]), f"{name} has a module entry"


def test_named_headers_exist():
    section = README[README.index("## What it offers"):README.index("## Threads")]
    headers = set(re.findall(r"`(\w+\.h)`", section))
    assert len(headers) > 40
    assert not [h for h in headers if not (ROOT / "include" / h).exists()]
