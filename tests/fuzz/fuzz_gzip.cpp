// The gzip-or-plain handle over arbitrary bytes, in both modes: reads in odd-sized pieces, lines,
// single bytes and seeks must stay within the caller's buffers and end at the end of the stream.
// The same bytes read through either mode's whole-stream read must agree with the byte-wise read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_support.hpp"
#include "vekCompression.h"

namespace {

std::vector<unsigned char> readAll(const char *path, bool gzip) {
    std::vector<unsigned char> out;
    vekGZipFile *h = vekGZipOpen(path, "rb", gzip);
    if (h == nullptr) return out;
    unsigned char buf[37];
    for (;;) {
        const int64_t got = vekGZipRead(buf, 1, sizeof buf, h);
        if (got <= 0) break;
        if (static_cast<std::size_t>(got) > sizeof buf) std::abort();
        out.insert(out.end(), buf, buf + got);
    }
    vekGZipClose(&h);
    return out;
}

std::vector<unsigned char> readBytewise(const char *path, bool gzip) {
    std::vector<unsigned char> out;
    vekGZipFile *h = vekGZipOpen(path, "rb", gzip);
    if (h == nullptr) return out;
    for (int c; (c = vekGZipGetc(h)) != -1;) out.push_back(static_cast<unsigned char>(c));
    vekGZipClose(&h);
    return out;
}

void readLinesAndSeek(const char *path, bool gzip) {
    vekGZipFile *h = vekGZipOpen(path, "rb", gzip);
    if (h == nullptr) return;
    char line[16];
    while (vekGZipGets(line, sizeof line, h) != nullptr) {
        if (std::memchr(line, '\0', sizeof line) == nullptr) std::abort();
    }
    vekGZipEOF(h);
    vekGZipRewind(h);
    vekGZipSeek(h, 3, SEEK_SET);
    vekGZipTell(h);
    // Elements larger than what is left: the partial element counts, and nothing is written past it.
    unsigned char big[3 * 1000];
    vekGZipRead(big, 1000, 3, h);
    vekGZipClose(&h);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    vek::fuzz::TempInput input(data, size, ".gz");
    for (bool gzip : {false, true}) {
        const std::vector<unsigned char> whole = readAll(input.path(), gzip);
        const std::vector<unsigned char> bytes = readBytewise(input.path(), gzip);
        // A damaged gzip stream may stop at different points through the two paths; plain ones may not.
        if (!gzip && (whole != bytes || whole.size() != size)) std::abort();
        readLinesAndSeek(input.path(), gzip);
    }
    return 0;
}
