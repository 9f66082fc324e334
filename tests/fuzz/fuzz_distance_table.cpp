// Distance-table files: two counts and the rows. Any byte string either reads or is refused,
// without allocating what the file does not hold; a table that reads is written and read back
// unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/dataset_fuzz.hpp"
#include "fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    vek::fuzz::TempInput input(data, size, ".dist");
    vekDistanceTable *T = nullptr;
    vek::fuzz::guarded([&] { T = vekReadDistanceTable(input.path()); });
    if (T == nullptr) return 0;
    if (T->nrows < 0 || T->ncols < 0) std::abort();
    const std::string copy = std::string(input.path()) + ".out.dist";
    vekWriteDistanceTable(T, copy.c_str());
    vekDistanceTable *back = vekReadDistanceTable(copy.c_str());
    if (back->nrows != T->nrows || back->ncols != T->ncols) std::abort();
    for (int r = 0; r < T->nrows; r++) {
        if (!vek::fuzz::sameBits(back->distance_table[r], T->distance_table[r],
                                 static_cast<std::size_t>(T->ncols) * sizeof(float)))
            std::abort();
    }
    std::remove(copy.c_str());
    vekDestroyDistanceTable(&back);
    vekDestroyDistanceTable(&T);
    return 0;
}
