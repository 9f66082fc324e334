// NumPy reader: any byte string either reads as a header and its data or is refused with an error,
// without allocating what the file does not hold. A file that reads must survive writing and
// reading back unchanged, and the array and matrix readers must take it or refuse it cleanly.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/fuzz_support.hpp"
#include "vekMatrix.h"
#include "vekNumPy.h"
#include "vekTypedArrays.h"

namespace {

std::size_t elementSize(const char *descr) { return static_cast<std::size_t>(descr[1] - '0'); }

bool sameHeader(const vekNumPyHeader *a, const vekNumPyHeader *b) {
    return std::strcmp(a->descr, b->descr) == 0 && a->fortran_order == b->fortran_order && a->ndim == b->ndim &&
           a->size == b->size && std::memcmp(a->shape, b->shape, sizeof(long) * a->ndim) == 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    vek::fuzz::TempInput input(data, size, ".npy");
    vekNumPyHeader *header = nullptr;
    void *values = nullptr;
    vek::fuzz::guarded([&] { values = vekReadNumPy("%s", &header, input.path()); });
    if (header == nullptr) return 0;

    const std::string copy = std::string(input.path()) + ".out.npy";
    vek::fuzz::guarded([&] {
        vekWriteNumPy(header, values, "%s", copy.c_str());
        vekNumPyHeader *back = nullptr;
        void *backValues = vekReadNumPy("%s", &back, copy.c_str());
        if (!sameHeader(header, back)) std::abort();
        if (std::memcmp(values, backValues, header->size * elementSize(header->descr)) != 0) std::abort();
        std::free(backValues);
        vekDestroyNumPyHeader(&back);
    });
    std::remove(copy.c_str());

    const std::size_t ndim = header->ndim;
    std::free(values);
    vekDestroyNumPyHeader(&header);
    if (ndim == 2) {
        vek::fuzz::guarded([&] {
            vekMatrix *M = vekReadMatrix("%s", input.path());
            vekDestroyMatrix(&M);
        });
        vek::fuzz::guarded([&] {
            vekIntMatrix *M = vekReadIntMatrix("%s", input.path());
            vekDestroyIntMatrix(&M);
        });
    } else {
        vek::fuzz::guarded([&] {
            vekDblArray *arr = vekReadDblArray("%s", input.path());
            vekDestroyDblArray(&arr);
        });
        vek::fuzz::guarded([&] {
            vekIntArray *arr = vekReadIntArray("%s", input.path());
            vekDestroyIntArray(&arr);
        });
        vek::fuzz::guarded([&] {
            vekFloatArray *arr = vekReadFloatArray("%s", input.path());
            vekDestroyFloatArray(&arr);
        });
        vek::fuzz::guarded([&] {
            vekLongArray *arr = vekReadLongArray("%s", input.path());
            vekDestroyLongArray(&arr);
        });
        vek::fuzz::guarded([&] {
            vekCharArray *arr = vekReadCharArray("%s", input.path());
            vekDestroyCharArray(&arr);
        });
    }
    return 0;
}
