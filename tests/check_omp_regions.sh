#!/bin/sh
# Fails when a parallel region of the library or of the Python module takes no num_threads clause:
# without one a region takes the runtime's default, which a thread count of the library's
# (vek::detail::threadsFor or teamOf, src/core/detail/omp.hpp) never saw, so the region would
# start a team where the library runs on one thread, as in a child forked after its team ran.
set -eu
root="$1"
cd "$root"
# Each pragma with its continuation lines joined, prefixed by file and line.
regions=$(find src python/ext python/runtime -name '*.cpp' -o -name '*.hpp' -o -name '*.c' -o -name '*.h' | sort |
  xargs awk '
    FNR == 1 { open = 0 }
    open { text = text " " $0; if ($0 !~ /\\[[:space:]]*$/) { print where ": " text; open = 0 }; next }
    /^[[:space:]]*#[[:space:]]*pragma[[:space:]]+omp[[:space:]]+parallel/ {
      where = FILENAME ":" FNR; text = $0
      if ($0 ~ /\\[[:space:]]*$/) open = 1; else print where ": " text
    }')
count=$(printf '%s\n' "$regions" | grep -c . || true)
[ "$count" -ge 100 ] || { echo "the pattern finds only $count parallel regions"; exit 1; }
bare=$(printf '%s\n' "$regions" | grep -v 'num_threads(' || true)
if [ -n "$bare" ]; then
  echo "parallel regions without a num_threads clause:"; echo "$bare"; exit 1
fi
echo "parallel regions ok: $count, each with its thread count"
