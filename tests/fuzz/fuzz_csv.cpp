// CSV reader: any byte string either reads as a rectangular table or is refused with an error.
// A table that reads must survive writing and reading back unchanged.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/fuzz_support.hpp"
#include "vekCSV.h"

namespace {

bool sameStrings(char *const *a, char *const *b, long n) {
    for (long i = 0; i < n; i++) {
        if (std::strcmp(a[i], b[i]) != 0) return false;
    }
    return true;
}

bool sameTable(const vekCSV *a, const vekCSV *b) {
    if (a->nrows != b->nrows || a->ncols != b->ncols) return false;
    if ((a->header == nullptr) != (b->header == nullptr)) return false;
    if (a->header != nullptr && !sameStrings(a->header, b->header, a->ncols)) return false;
    for (long r = 0; r < a->nrows; r++) {
        if (!sameStrings(a->data[r], b->data[r], a->ncols)) return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    // The first byte picks the separator, the rest is the file.
    const char separator = (data[0] & 1) ? ';' : ',';
    vek::fuzz::TempInput input(data + 1, size - 1, ".csv");
    vek::fuzz::guarded([&] {
        vekCSV *csv = vekReadCSV(input.path(), separator);
        for (long r = 0; r < csv->nrows; r++) {
            for (long c = 0; c < csv->ncols; c++) {
                if (csv->data[r][c] == nullptr) std::abort();
            }
        }
        const std::string copy = std::string(input.path()) + ".out.csv";
        vekWriteCSV(csv, copy.c_str(), separator);
        vekCSV *back = vekReadCSV(copy.c_str(), separator);
        std::remove(copy.c_str());
        if (!sameTable(csv, back)) std::abort();
        vekDestroyCSV(&back);
        vekDestroyCSV(&csv);
    });
    return 0;
}
