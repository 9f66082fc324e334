// The OPF graph records as Python dictionaries.
#include "bridge.hpp"

namespace vek::py::ext {

// Node index to a one-element list holding its predecessor (-1 at prototypes and at nodes no path
// reached).
PyObject *CplGraph_AsDict(vekCplGraph *self) {
    PyObject *out = PyDict_New();
    for (int i = 0; out != nullptr && i < self->nnodes; i++) {
        PyObject *key = PyLong_FromLong(i);
        PyObject *value = Py_BuildValue("[i]", self->node[i].pred);
        const bool ok = key != nullptr && value != nullptr && PyDict_SetItem(out, key, value) == 0;
        Py_XDECREF(key);
        Py_XDECREF(value);
        if (!ok) Py_CLEAR(out);
    }
    return out;
}

} // namespace vek::py::ext
