// Ownership of library records inside an operator: the record is released by its own destroy
// function (which takes the pointer's address) when its owner goes out of scope.
#pragma once

#include <memory>

namespace vek::detail {

template <typename T, void (*Destroy)(T **)>
struct RecordDestroyer {
    void operator()(T *p) const noexcept { Destroy(&p); }
};

// Owned<vekImage, vekDestroyImage> img(vekCreateImage(...));
template <typename T, void (*Destroy)(T **)>
using Owned = std::unique_ptr<T, RecordDestroyer<T, Destroy>>;

} // namespace vek::detail
