// Tensor building blocks shared by the tensor topic and the neural-network layers: one checked
// constructor, an owner for intermediate tensors, and the entry checks of tensor arguments.
#pragma once

#include <memory>
#include <string>

#include "core/detail/checks.hpp"
#include "core/detail/owned.hpp"
#include "vekTensor.h"

namespace vek::detail {

// A new tensor of nd extents, checked as the constructors document (at least one dimension, no
// negative extent, element count and strides within int), the errors reported under `function`.
// It owns zero-filled storage.
vekTensor *makeTensor(int nd, const int *dims, const char *function);

// The same record over `values`, which it does not own (release it with vekDestroyTensorPointer).
// `values` may be null: a layer's pointer tensor gets its storage later.
vekTensor *makePointerTensor(int nd, const int *dims, float *values, const char *function);

// "(2, 3, 4)" for the extents given.
std::string shapeText(int nd, const int *dims);
inline std::string shapeText(const vekTensor *T) {
    return T == nullptr ? std::string("()") : shapeText(T->ndimension, T->dimension);
}

// An intermediate tensor released when it goes out of scope; release() hands it to the caller.
using TensorOwner = Owned<vekTensor, vekDestroyTensor>;

inline void requireTensor(const vekTensor *T, const char *function, const char *what = "Tensor") {
    requireArg(T, what, function);
}

} // namespace vek::detail
