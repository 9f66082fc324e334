"""A comma-decimal locale for the tests that run the library in a host's locale: de_DE.UTF-8, built
with localedef into a folder that LOCPATH names, so that such a test never depends on the locales a
machine has installed (scripts/setup installs the locale sources, the Debian package `locales`).
A locale that cannot be built fails the test; it never skips. The native tests' twin is
tests/comma_locale.hpp."""
import subprocess

NAME = "de_DE.UTF-8"


def build(folder):
    """Builds the locale into folder (a pathlib.Path) and returns the environment entries under
    which a child process's setlocale finds it."""
    target = folder / NAME
    proc = subprocess.run(["localedef", "-i", "de_DE", "-f", "UTF-8", str(target)], capture_output=True, text=True)
    assert proc.returncode == 0 and (target / "LC_NUMERIC").is_file(), (
        f"localedef could not build {NAME} (status {proc.returncode}): {proc.stdout}{proc.stderr}")
    return {"LOCPATH": str(folder)}
