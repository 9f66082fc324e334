#!/bin/sh
# Fails when the Python module exports anything but the shared object's public names and its own
# initialisation function, or when it depends on an interpreter library (the interpreter that loads
# it provides every Python symbol) or on a BLAS library (it carries its own, as the shared object),
# or when it can be unloaded (it stays loaded once loaded, as the shared object does).
set -eu
module="$1"
library="$2"
exports() { nm -D --defined-only "$1" | awk '{print $3}' | sort -u; }
exports "$library" > "${TMPDIR:-/tmp}/vek_lib_exports.$$"
echo PyInit__pyvek >> "${TMPDIR:-/tmp}/vek_lib_exports.$$"
want=$(sort -u "${TMPDIR:-/tmp}/vek_lib_exports.$$")
rm -f "${TMPDIR:-/tmp}/vek_lib_exports.$$"
have=$(exports "$module")
if [ "$have" != "$want" ]; then
  echo "the module's exports differ from the library's public names and PyInit__pyvek:"
  printf '%s\n' "$have" > "${TMPDIR:-/tmp}/vek_mod_exports.$$"
  printf '%s\n' "$want" | diff - "${TMPDIR:-/tmp}/vek_mod_exports.$$" || true
  rm -f "${TMPDIR:-/tmp}/vek_mod_exports.$$"
  exit 1
fi
if readelf -d "$module" | grep NEEDED | grep -qi 'libpython'; then
  echo "the module links an interpreter library:"; readelf -d "$module" | grep NEEDED; exit 1
fi
if readelf -d "$module" | grep NEEDED | grep -Eqi 'blas|lapack'; then
  echo "the module depends on a BLAS library:"; readelf -d "$module" | grep NEEDED; exit 1
fi
if ! readelf -d "$module" | grep FLAGS_1 | grep -q NODELETE; then
  echo "the module can be unloaded (no NODELETE flag)"; exit 1
fi
echo "module ok: $(echo "$have" | wc -l) exported symbols, no interpreter library"
