#!/bin/sh
# Fails when code of the library or of the Python module calls BLAS, LAPACK or OpenBLAS, or includes
# their headers, anywhere but in the one wrapper, src/core/detail/blas.hpp (with blas.cpp): a raw
# call would bypass what the wrapper settles (empty shapes, leading dimensions, the team's cut of
# large products), and OpenBLAS's own functions would reach for a setting of the process.
set -eu
root="$1"
wrapper='src/core/detail/blas\.(hpp|cpp)'
# CBLAS, LAPACK's C and Fortran-name macros, LAPACKE, OpenBLAS's extensions, the headers, and the
# Fortran names themselves (a trailing underscore) of the routines of both libraries.
calls='(\bcblas_|\bLAPACKE?_|\bopenblas_|\bgoto_set_num_threads|#[[:space:]]*include[[:space:]]*[<"](cblas|lapacke?|f77blas|openblas_config)\.h|\b[sdcz](gemm|gemv|ger|symm|symv|syrk|syr2k|trsm|trmm|trsv|trmv|axpy|dot|nrm2|asum|scal|copy|swap|getrf|getri|getrs|gecon|gesv|gesdd|gesvd|gels|gelsd|geqrf|orgqr|ormqr|syev|syevd|syevr|potrf|potri|potrs|posv)_[[:space:]]*\()'
cd "$root"
found=$(grep -rnE --include='*.c' --include='*.cpp' --include='*.h' --include='*.hpp' "$calls" src python/ext python/runtime | grep -Ev "^$wrapper:" || true)
if [ -n "$found" ]; then
  echo "BLAS, LAPACK or OpenBLAS reached outside src/core/detail/blas.hpp:"; echo "$found"; exit 1
fi
# The pattern must see the wrapper's own calls, or it sees nothing.
inside=$(grep -cE "$calls" src/core/detail/blas.hpp || true)
[ "$inside" -ge 3 ] || { echo "the pattern finds no call in the wrapper itself"; exit 1; }
echo "BLAS calls ok: $inside lines in the wrapper, none elsewhere"
