#!/bin/sh
# Fails when the Python module exports more than the library's public names and its initialisation
# function, or when it depends on an interpreter library (the interpreter that loads it provides
# every Python symbol).
set -eu
module="$1"
defined=$(nm -D --defined-only "$module" | awk '{print $3}')
echo "$defined" | grep -q '^PyInit__pyvek$' || { echo "PyInit__pyvek is not exported"; exit 1; }
echo "$defined" | grep -q '^vekError$' || { echo "vekError is not exported"; exit 1; }
bad=$(echo "$defined" | grep -Ev '^(vek|_vek|objectCount$|PyInit__pyvek$)' || true)
if [ -n "$bad" ]; then
  echo "unexpected exported symbols:"; echo "$bad"; exit 1
fi
if readelf -d "$module" | grep NEEDED | grep -qi 'libpython'; then
  echo "the module links an interpreter library:"; readelf -d "$module" | grep NEEDED; exit 1
fi
echo "module ok: $(echo "$defined" | wc -l) exported symbols, no interpreter library"
