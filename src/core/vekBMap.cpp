#include "vekBMap.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/detail/checks.hpp"
#include "core/detail/format.hpp"
#include "core/detail/memory.hpp"
#include "core/detail/opens.hpp"
#include "core/detail/output.hpp"
#include "core/detail/rawio.hpp"
#include "core/detail/records.hpp"
#include "vekDialog.h"

namespace vek::detail {
namespace {

using File = vek::detail::FilePtr;

// ceil(n / 8) without overflowing near INT_MAX; no bytes for a negative count (vekCreateBMap's).
int bytesFor(int n) { return n <= 0 ? 0 : (n >> 3) + ((n & 7) != 0); }

vekBMap *createBMap(int n, const char *function) {
    vekBMap *bmap = allocArray<vekBMap>(1, function);
    bmap->n = n;
    bmap->nbytes = bytesFor(n);
    bmap->val = allocArray<unsigned char>(static_cast<std::size_t>(bmap->nbytes), function);
    return bmap;
}

// Reads the count line: an optional minus sign, decimal digits and exactly one line feed, nothing
// else. The line feed is the last character taken, so the data starts right after it. A map has no
// negative size: such a count is refused like any other malformed one ("-0" is zero).
bool readCountLine(std::FILE *f, int *n) {
    long long value = 0;
    int digits = 0;
    int c = std::fgetc(f);
    const bool negative = c == '-';
    if (negative) c = std::fgetc(f);
    while (c >= '0' && c <= '9') {
        value = value * 10 + (c - '0');
        if (value > 2147483647LL) return false;
        digits++;
        c = std::fgetc(f);
    }
    if (digits == 0 || c != '\n' || (negative && value != 0)) return false;
    *n = static_cast<int>(value);
    return true;
}

} // namespace
} // namespace vek::detail

using namespace vek::detail;

extern "C" {

vekBMap *vekCreateBMap(int n) { return createBMap(n, "vekCreateBMap"); }

void vekDestroyBMap(vekBMap **bmap) { destroyRecord(bmap); }

void vekFillBMap(vekBMap *bmap, int value) {
    requireBMap(bmap, "vekFillBMap");
    if (bmap->nbytes > 0) {
        std::memset(bmap->val, value != 0 ? 0xFF : 0x00, static_cast<std::size_t>(bmap->nbytes));
    }
}

vekBMap *vekCopyBMap(const vekBMap *src) {
    requireBMap(src, "vekCopyBMap");
    vekBMap *copy = createBMap(src->n, "vekCopyBMap");
    if (copy->nbytes > 0) std::memcpy(copy->val, src->val, static_cast<std::size_t>(copy->nbytes));
    return copy;
}

vekBMap *vekReadBMap(const char *format, ...) {
    requireArg(format, "Pathname", "vekReadBMap");
    PathBuffer path;
    VEK_FORMAT_PATH(path, "vekReadBMap", format);

    File f(vek::detail::openStream(path.c_str(), "rb"));
    if (!f) vekError("Cannot open file: \"%s\"", "vekReadBMap", path.c_str());
    int n = 0;
    if (!readCountLine(f.get(), &n)) vekError("Error when reading the Bit Map Size", "vekReadBMap");

    // The bytes are read before the map is made, so that a count the file does not back allocates
    // nothing for it.
    const int nbytes = bytesFor(n);
    auto *bytes = static_cast<unsigned char *>(readExactly(f.get(), static_cast<std::size_t>(nbytes), "vekReadBMap"));
    if (bytes == nullptr) vekError("Error when reading the Bit Map Values", "vekReadBMap");
    vekBMap *bmap = allocArray<vekBMap>(1, "vekReadBMap");
    bmap->n = n;
    bmap->nbytes = nbytes;
    bmap->val = bytes;
    return bmap;
}

void vekWriteBMap(const vekBMap *bmap, const char *format, ...) {
    requireBMap(bmap, "vekWriteBMap");
    requireArg(format, "Pathname", "vekWriteBMap");
    PathBuffer path;
    VEK_FORMAT_PATH(path, "vekWriteBMap", format);

    vek::detail::OutputFile f(path.c_str());
    if (!f) {
        vekError("Cannot open file: \"%s\": %s", "vekWriteBMap", path.c_str(), vek::detail::systemReason(f.error()));
    }
    const std::size_t nbytes = static_cast<std::size_t>(bmap->nbytes > 0 ? bmap->nbytes : 0);
    const bool ok = std::fprintf(f.get(), "%d\n", bmap->n) > 0 &&
                    (nbytes == 0 || std::fwrite(bmap->val, 1, nbytes, f.get()) == nbytes);
    vek::detail::commitWritten(f, ok, path.c_str(), "vekWriteBMap");
}

} // extern "C"
