// Dynamic sets and dynamic-tree forests: views of their member lists.
#include "bridge.hpp"

namespace vek::py::ext {

PyObject *DynamicSet_getSet(vekDynamicSet *self) { return self->begin ? borrowed(self->begin) : none(); }

} // namespace vek::py::ext
