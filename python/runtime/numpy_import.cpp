// NumPy's array interface. NumPy's own import sequence performs the version, ABI and byte-order
// checks at initialisation.
#include "pyvek_runtime.hpp"

#define VEK_NUMPY_IMPORT
#include "numpy_api.hpp"

namespace vek::py {

namespace {
int importArrayInterface() {
    import_array1(-1);
    return 0;
}
} // namespace

bool importNumPy() { return importArrayInterface() == 0; }

} // namespace vek::py
