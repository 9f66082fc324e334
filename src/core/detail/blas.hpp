// BLAS and LAPACK as the library links them: OpenBLAS's CBLAS interface and the Fortran LAPACK
// routines with 32-bit integers (lapack.h supplies the hidden string-length arguments).
//
// The OpenBLAS linked is Debian's default pthreads build. Its worker pool knows nothing of OpenMP:
// a BLAS call made from inside an OpenMP team would fan out again over all cores from every team
// member. Code that calls BLAS inside a parallel region therefore holds a SerialBlas around the
// region, created on the thread that opens it, so that each call runs on its caller's thread.
#pragma once

#include <complex>

#define LAPACK_COMPLEX_CPP
#include <cblas.h>
#include <lapack.h>

namespace vek::detail {

// While alive, OpenBLAS runs every call on the calling thread; the previous thread count comes
// back at the end. The count is process-wide, so the guard belongs to the thread that opens the
// parallel region, around the whole region, never inside it.
class SerialBlas {
  public:
    SerialBlas() noexcept : saved_(openblas_get_num_threads()) { openblas_set_num_threads(1); }
    ~SerialBlas() { openblas_set_num_threads(saved_); }
    SerialBlas(const SerialBlas &) = delete;
    SerialBlas &operator=(const SerialBlas &) = delete;

  private:
    int saved_;
};

} // namespace vek::detail
