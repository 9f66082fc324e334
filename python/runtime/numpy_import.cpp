// NumPy's array interface. The headers target the oldest NumPy the module runs with, so NumPy's own
// import sequence performs the version, ABI and byte-order checks at initialisation.
#include "pyvek_runtime.hpp"

#define NPY_NO_DEPRECATED_API NPY_1_20_API_VERSION
#define NPY_TARGET_VERSION NPY_1_20_API_VERSION
#define PY_ARRAY_UNIQUE_SYMBOL vek_pyvek_ARRAY_API
#include <numpy/arrayobject.h>

namespace vek::py {

namespace {
int importArrayInterface() {
    import_array1(-1);
    return 0;
}
} // namespace

bool importNumPy() { return importArrayInterface() == 0; }

} // namespace vek::py
