// File-set CSV lists, sorted and in file order: any list reads as a set of paths or is refused.
// The cells are turned into file records in an OpenMP loop, where an error (a cell naming a
// directory, a path too long once "~" is expanded) ends the process from a worker, as everywhere
// else; the seam cannot carry such an error out of the loop, so those lists are left out here.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz_support.hpp"
#include "vekCSV.h"
#include "vekFile.h"
#include "vekFileSet.h"

namespace {

bool cellEndsProcess(const char *cell) {
    char *path = vekExpandUser(cell);
    struct stat st;
    const bool bad = std::strlen(path) >= 4096 || (stat(path, &st) == 0 && S_ISDIR(st.st_mode));
    std::free(path);
    return bad;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    vek::fuzz::TempInput input(data, size, ".csv");
    bool usable = false;
    long cells = 0;
    vek::fuzz::guarded([&] {
        vekCSV *csv = vekReadCSV(input.path(), ',');
        usable = true;
        cells = csv->nrows * csv->ncols;
        for (long r = 0; r < csv->nrows && usable; r++) {
            for (long c = 0; c < csv->ncols && usable; c++) usable = !cellEndsProcess(csv->data[r][c]);
        }
        vekDestroyCSV(&csv);
    });
    if (!usable) return 0;
    for (bool sorted : {false, true}) {
        vek::fuzz::guarded([&] {
            vekFileSet *set = vekLoadFileSetFromCSV(input.path(), sorted);
            // One entry per cell, each with a path.
            if (set->n != cells) std::abort();
            for (long i = 0; i < set->n; i++) {
                if (set->files[i] == nullptr || set->files[i]->path == nullptr) std::abort();
            }
            vekDestroyFileSet(&set);
        });
    }
    return 0;
}
