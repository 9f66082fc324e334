// Unpacks arbitrary bytes as a zip archive into a private directory: a malformed archive may be
// refused, but must never crash, and nothing may be written outside that directory. A refused
// archive leaves nothing at all: the output directory is made for it and goes with what it wrote.
#include <dirent.h>
#include <ftw.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/fuzz_support.hpp"
#include "vekFile.h"

namespace {

int removeEntry(const char *path, const struct stat *, int, struct FTW *) { return std::remove(path); }

// Aborts when the box holds anything but the output directory, or anything at all after a refusal.
void checkNothingEscaped(const char *box, bool refused) {
    DIR *dir = opendir(box);
    if (dir == nullptr) std::abort();
    while (const dirent *e = readdir(dir)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        if (std::strcmp(e->d_name, "out") != 0) {
            std::fprintf(stderr, "entry written outside the output directory: %s\n", e->d_name);
            std::abort();
        }
        if (refused) {
            std::fprintf(stderr, "a refused archive left its output directory\n");
            std::abort();
        }
    }
    closedir(dir);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    vek::fuzz::TempInput input(data, size, ".zip");
    // The output directory sits one level down, so that an escape through ".." would land in the box.
    char box[] = "/tmp/vek-fuzz-unzip-XXXXXX";
    if (mkdtemp(box) == nullptr) std::abort();
    const std::string out = std::string(box) + "/out";
    bool unpacked = false;
    vek::fuzz::guarded([&] {
        vekUnzipFile(input.path(), out.c_str());
        unpacked = true;
    });
    checkNothingEscaped(box, !unpacked);
    nftw(box, removeEntry, 16, FTW_DEPTH | FTW_PHYS);
    return 0;
}
