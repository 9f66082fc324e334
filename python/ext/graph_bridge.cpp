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

// Node index to the list of the node indices of its arcs, nearest first (kmax slots).
PyObject *KnnGraph_AsDict(vekKnnGraph *self) {
    PyObject *out = PyDict_New();
    for (int i = 0; out != nullptr && i < self->nnodes; i++) {
        PyObject *key = PyLong_FromLong(i);
        PyObject *value = PyList_New(self->kmax);
        const vekAdjSet *a = self->node[i].adj;
        for (int r = 0; value != nullptr && r < self->kmax; r++) {
            // A list shorter than kmax (only a caller's edits make one) leaves -1 in the rest.
            PyList_SET_ITEM(value, r, PyLong_FromLong(a != nullptr ? a->node : -1));
            if (a != nullptr) a = a->next;
        }
        const bool ok = key != nullptr && value != nullptr && PyDict_SetItem(out, key, value) == 0;
        Py_XDECREF(key);
        Py_XDECREF(value);
        if (!ok) Py_CLEAR(out);
    }
    return out;
}

PyObject *NormalizedCutPtr() {
    // A function is never owned by the object that carries it.
    return fromRecord(reinterpret_cast<void *>(&vekNormalizedCut), gen::gModuleTypes[gen::T_p_f_p_vekKnnGraph__float],
                      false);
}

} // namespace vek::py::ext
