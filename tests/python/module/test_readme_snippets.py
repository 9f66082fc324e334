"""The README stays true: every Python snippet marked for it runs as written from a folder that
holds the repository's data/, and prints what its `# prints:` lines say; the families it calls
C-only have no entry in the module; the headers it names exist."""
import os
import re
import subprocess
import sys

import pytest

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
