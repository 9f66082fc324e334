/*
 * Reads and writes arrays in the .npy format and maps its dtype texts to the library's element
 * types. Reading runs from the path to a stream, then through the preamble and header text, which
 * a cursor-based parser turns into a vekNumPyHeader; the element count and byte size are derived
 * from that header before the data are read. Writing goes the other way: a header is rendered as a
 * padded preamble, followed by the raw elements. One dtype table serves both directions. Neither
 * direction swaps bytes or reorders elements, so fortran_order is only recorded for the caller.
 */
#include "vekNumPy.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "core/detail/fatal.hpp"
#include "core/detail/format.hpp"
#include "core/detail/memory.hpp"
#include "core/detail/numpy.hpp"
#include "core/detail/opens.hpp"
#include "core/detail/output.hpp"
#include "core/detail/rawio.hpp"
#include "core/detail/strings.hpp"
#include "vekDialog.h"
#include "vekFile.h"
#include "vekStream.h"

namespace vek::detail {

// Returns a block of exactly the requested bytes, which the caller must free, or nullptr when the
// stream holds fewer. A negative result from bytesLeft means that the length is unknown, and only
// then is the chunked path below taken.
void *readExactly(std::FILE *fp, std::size_t bytes, const char *function) {
    const long long left = bytesLeft(fp);
    if (left >= 0) {
        // The claimed size is compared with what is left before anything is allocated, so a header
        // that claims too much fails without costing memory.
        if (bytes > static_cast<unsigned long long>(left)) return nullptr;
        Buffer<unsigned char> buf(allocArray<unsigned char>(bytes, function));
        preferHugePages(buf.get(), bytes);
        if (bytes > 0 && std::fread(buf.get(), 1, bytes, fp) != bytes) return nullptr;
        return buf.release();
    }
    // Unknown length: grow geometrically with what arrives, so a false claim costs at most about
    // twice the data that the stream really holds.
    constexpr std::size_t kFirstChunk = std::size_t{1} << 20;
    std::size_t capacity = std::min(bytes, kFirstChunk);
    Buffer<unsigned char> buf(allocArray<unsigned char>(capacity, function));
    std::size_t got = 0;
    while (got < bytes) {
        if (got == capacity) {
            // Capping at bytes keeps the doubling from overflowing or overshooting. For a claim of
            // 5 MiB the capacity goes 1, 2, 4 and then 5 MiB, since 4 is more than half of 5.
            const std::size_t grown = capacity > bytes / 2 ? bytes : capacity * 2;
            auto *p = static_cast<unsigned char *>(std::realloc(buf.get(), grown));
            if (p == nullptr) fatal(function, "Cannot allocate memory space");
            // realloc has already disposed of the old block, so the owner must let go of its
            // pointer before it takes the new one; a reset alone would free the old block a second
            // time.
            buf.release();
            buf.reset(p);
            capacity = grown;
        }
        const std::size_t r = std::fread(buf.get() + got, 1, capacity - got, fp);
        // A short read is not an error, as the loop asks again for the rest; only a read of
        // nothing ends it, and the partial data are then freed by the buffer.
        if (r == 0) return nullptr;
        got += r;
    }
    return buf.release();
}

namespace {

// The dtype texts, their element types and sizes.
struct DType {
    const char *text;
    vekCDataType type;
    std::size_t size;
};
// The texts carry no byte-order prefix, so a prefix must be removed before a lookup. Each type has
// one row, which makes the mapping reversible.
constexpr DType kDTypes[] = {
    {"i1", VEK_TYPE_CHAR, 1},  {"u1", VEK_TYPE_UCHAR, 1},  {"i2", VEK_TYPE_SHORT, 2}, {"u2", VEK_TYPE_USHORT, 2},
    {"i4", VEK_TYPE_INT, 4},   {"u4", VEK_TYPE_UINT, 4},   {"i8", VEK_TYPE_LONG, 8},  {"u8", VEK_TYPE_ULONG, 8},
    {"f4", VEK_TYPE_FLOAT, 4}, {"f8", VEK_TYPE_DOUBLE, 8},
};

const DType *findDType(std::string_view text) {
    for (const DType &d : kDTypes) {
        if (text == d.text) return &d;
    }
    return nullptr;
}

constexpr unsigned char kMagicFirst = 0x93;
// One leading byte, the five letters NUMPY, two version bytes and the two-byte header length.
constexpr std::size_t kPreambleSize = 10;
constexpr std::size_t kAlignment = 16;
// Limits only the headers that vekCreateNumPyHeader builds; the reading path accepts more
// dimensions.
constexpr std::size_t kMaxWrittenDims = 4;

// Walks the header text with a cursor that never leaves it: every search is bounded by the text's
// length, whatever the file claims or holds (embedded NULs included).
class HeaderParser {
  public:
    // The parser keeps a view, not a copy, so the text must outlive it and whatever extentList
    // returns.
    explicit HeaderParser(std::string_view text) : text_(text) {}

    // Moves past the first c at or after the cursor.
    void skipChar(char c) {
        const std::size_t at = text_.find(c, pos_);
        if (at == std::string_view::npos) vekError("Not found char '%c' to skip", "_vekSkipChar", c);
        // A found position is below the text's size, so the cursor is at most equal to the size
        // and later finds and substr calls stay valid.
        pos_ = at + 1;
    }

    // Moves past the quote under the cursor, or else past the first one after it.
    void skipQuote() {
        const std::size_t at = text_.find_first_of("'\"", pos_);
        if (at == std::string_view::npos) vekError("Not found quote ' or \" to skip", "_vekSkipQuote");
        pos_ = at + 1;
    }

    // The text between the next opening quote and its closing quote.
    std::string quoted() {
        skipQuote();
        const std::size_t start = pos_;
        skipQuote();
        // The cursor is already past the closing quote, hence the - 1. In {'descr' the start is 2
        // and the cursor ends at 8, which gives 8 - 1 - 2 = 5 characters.
        return std::string(text_.substr(start, pos_ - 1 - start));
    }

    // A quoted key followed by ':'.
    std::string key() {
        std::string k = quoted();
        skipChar(':');
        return k;
    }

    std::string dtype() {
        std::string d = quoted();
        if (!d.empty() && d[0] == '>') vekError("Big-Endian not support yet", "_vekGetNumpyDType");
        std::string_view bare(d);
        // Both "<f4" and "|u1" lose their prefix and become "f4" and "u1", the form that the dtype
        // table and the stored descr use.
        if (!bare.empty() && (bare[0] == '<' || bare[0] == '|')) bare.remove_prefix(1);
        if (findDType(bare) == nullptr) {
            vekError("Unsupported datatype: %s\nSupported dtypes: i1, i2, i4, i8, u1, u2, u4, u8, f4, f8 (without "
                     "prefix or with prefix < or |)",
                     "_vekGetNumpyDType", d.c_str());
        }
        return std::string(bare);
    }

    bool fortranOrder() {
        while (pos_ < text_.size() && text_[pos_] == ' ') pos_++;
        const std::size_t start = pos_;
        skipChar(',');
        // Leading spaces were skipped but trailing ones were not, so the value must touch its
        // comma: "True ," is refused.
        const std::string value(text_.substr(start, pos_ - 1 - start));
        if (value == "False") return false;
        if (value == "True") return true;
        vekError("Invalid Boolean Value: %s\n", "_vekGetFortranOrder", value.c_str());
    }

    // The extents between '(' and ')': comma-separated base-10 integers; empty entries are skipped.
    std::string_view extentList() {
        skipChar('(');
        const std::size_t start = pos_;
        skipChar(')');
        return text_.substr(start, pos_ - 1 - start);
    }

  private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

// Splits the extent list; the count is bounded by the list's length, itself bounded by the 16-bit
// header length.
std::size_t parseExtents(std::string_view list, long *out) {
    // Called twice: with a null out to count the entries, then with an array of that many longs to
    // fill. For "3, 4" the entries start at 0 and 3 and the count is 2; for "3," the part after
    // the comma is empty and the count is 1; an empty list gives 0, a scalar.
    std::size_t n = 0;
    std::size_t i = 0;
    while (i <= list.size()) {
        while (i < list.size() && list[i] == ' ') i++;
        std::size_t end = list.find(',', i);
        if (end == std::string_view::npos) end = list.size();
        if (end > i) {
            if (out != nullptr) {
                // strtol needs a terminated string, and the view points into the middle of the
                // header text.
                const std::string entry(list.substr(i, end - i));
                out[n] = std::strtol(entry.c_str(), nullptr, 10);
            }
            n++;
        }
        i = end + 1;
    }
    return n;
}

// The keys must come in the order descr, fortran_order, shape, because the cursor only moves
// forward. The result owns copies of the dtype and the extents, so the text may go away
// afterwards; size is left for readNumPyStream to fill.
vekNumPyHeader *parseHeaderText(std::string_view text) {
    HeaderParser parser(text);
    parser.skipChar('{');
    std::string k = parser.key();
    if (k != "descr") vekError("Invalid key: \"%s\"\nIt should be \"descr\"", "_vekReadNumPyHeader", k.c_str());
    const std::string dtype = parser.dtype();
    k = parser.key();
    if (k != "fortran_order") {
        vekError("Invalid key: \"%s\"\nIt should be \"fortran_order\"", "_vekReadNumPyHeader", k.c_str());
    }
    const bool fortran = parser.fortranOrder();
    k = parser.key();
    if (k != "shape") vekError("Invalid key: \"%s\"\nIt should be \"shape\"", "_vekReadNumPyHeader", k.c_str());
    const std::string_view list = parser.extentList();

    NumPyHeaderPtr h(allocArray<vekNumPyHeader>(1, "vekReadNumPy"));
    h->descr = copyString(dtype.c_str(), "vekReadNumPy");
    h->fortran_order = fortran;
    h->ndim = parseExtents(list, nullptr);
    h->shape = allocArray<long>(h->ndim, "vekReadNumPy");
    parseExtents(list, h->shape);
    return h.release();
}

// The product of the extents, or false when an extent is negative or the product overflows. A
// zero extent makes the array empty whatever the others claim.
bool elementCount(const vekNumPyHeader &h, std::size_t *size) {
    // Starting from 1 gives an array without dimensions one element, as a scalar has.
    std::size_t product = 1;
    bool empty = false;
    bool overflow = false;
    for (std::size_t d = 0; d < h.ndim; d++) {
        const long e = h.shape[d];
        if (e < 0) return false;
        if (e == 0) empty = true;
        // An overflow is remembered rather than returned at once, because a later zero extent
        // still makes the array empty. Negative extents are refused even next to a zero.
        if (!empty && !overflow) overflow = !byteCount(product, static_cast<std::size_t>(e), &product);
    }
    if (empty) {
        *size = 0;
        return true;
    }
    if (overflow) return false;
    *size = product;
    return true;
}

NumPyHeaderPtr readHeader(std::FILE *fp) {
    std::fgetc(fp); // the first byte is not checked
    // One byte more than is read, so that the text stays terminated when the error message prints
    // it.
    char magic[6] = {};
    if (std::fread(magic, 1, 5, fp) != 5) vekError("It could not read the magic string", "_vekReadNumPyHeaderBeginningBytes");
    if (std::memcmp(magic, "NUMPY", 5) != 0) {
        vekError("Magic string %s is not NUMPY", "_vekReadNumPyHeaderBeginningBytes", magic);
    }
    std::fgetc(fp); // nor are the version bytes: a file whose length field is not 16-bit fails later
    std::fgetc(fp);
    unsigned char len[2];
    if (std::fread(len, 1, 2, fp) != 2) vekError("It could not read the header length", "_vekReadNumPyHeaderBeginningBytes");
    // The length is stored low byte first: the bytes 0x76 0x00 mean 118 characters.
    const std::size_t hlen = static_cast<std::size_t>(len[0]) | (static_cast<std::size_t>(len[1]) << 8);

    std::string text(hlen, '\0');
    if (hlen > 0 && std::fread(text.data(), 1, hlen, fp) != hlen) {
        vekError("It could not read the array format", "_vekReadNumPyHeader");
    }
    return NumPyHeaderPtr(parseHeaderText(text));
}

std::size_t dtypeSize(const char *descr) {
    const DType *d = findDType(descr);
    return d != nullptr ? d->size : 0;
}

} // namespace
} // namespace vek::detail

using namespace vek::detail;

// Builds everything that precedes the data: the fixed 10 bytes and then the header text, in the
// key order that parseHeaderText expects.
std::string vek::detail::numPyPreamble(const vekNumPyHeader *header) {
    std::string text = "{'descr': '<";
    text += header->descr;
    text += "', 'fortran_order': ";
    text += header->fortran_order ? "True" : "False";
    text += ", 'shape': (";
    char num[32];
    for (std::size_t d = 0; d < header->ndim; d++) {
        // The first extent is always followed by a comma, since a one-element Python tuple needs
        // it: one dimension gives (5,), two give (3, 4) and none gives ().
        std::snprintf(num, sizeof num, d == 0 ? "%ld," : (d + 1 < header->ndim ? " %ld," : " %ld"), header->shape[d]);
        text += num;
    }
    text += ")}";
    // Pad with spaces so that the data start on a 16-byte boundary, then end the header with a
    // newline.
    const std::size_t unpadded = kPreambleSize + text.size() + 1;
    // For f4 and shape (3, 4) the text has 57 characters, so unpadded is 10 + 57 + 1 = 68, 12
    // spaces are added and the data start at byte 80. The outer remainder turns a padding of 16
    // into 0 when the length already fits.
    text.append((kAlignment - unpadded % kAlignment) % kAlignment, ' ');
    text += '\n';
    if (text.size() > UINT16_MAX) {
        vekError("Header text of %zu characters does not fit a version 1.0 file", "vekWriteNumPy", text.size());
    }

    std::string preamble(kPreambleSize, '\0');
    preamble[0] = static_cast<char>(kMagicFirst);
    std::memcpy(&preamble[1], "NUMPY", 5);
    preamble[6] = 1;
    preamble[7] = 0;
    // Low byte first, as readHeader puts it together again. The length counts the padding and the
    // newline but not these 10 bytes.
    preamble[8] = static_cast<char>(text.size() & 0xff);
    preamble[9] = static_cast<char>(text.size() >> 8);

    return preamble + text;
}

// Hands over two separate allocations, the data and the header. The header is stored through the
// out-parameter only after the data have been read in full.
void *vek::detail::readNumPyStream(std::FILE *fp, vekNumPyHeader **header) {
    NumPyHeaderPtr h = readHeader(fp);
    std::size_t bytes = 0;
    // The order matters: elementCount fills h->size, from which byteCount then derives the size in
    // bytes.
    if (!elementCount(*h, &h->size) || !byteCount(h->size, dtypeSize(h->descr), &bytes)) {
        vekError("Error when reading data", "vekReadNumPy");
    }
    void *data = readExactly(fp, bytes, "vekReadNumPy");
    if (data == nullptr) vekError("Error when reading data", "vekReadNumPy");
    *header = h.release();
    return data;
}

extern "C" {

vekNumPyHeader *vekCreateNumPyHeader(vekCDataType type, const long *shape, size_t ndim) {
    if (shape == nullptr) vekError("Shape is NULL", "vekCreateNumPyHeader");
    if (ndim > kMaxWrittenDims) {
        vekError("Unsupported number of array dimensions %ld >= 5.", "vekCreateNumPyHeader", static_cast<long>(ndim));
    }
    NumPyHeaderPtr h(allocArray<vekNumPyHeader>(1, "vekCreateNumPyHeader"));
    // The header takes over this freshly allocated string, and vekDestroyNumPyHeader frees it.
    h->descr = vekCDataTypeAsNumPyDType(type);
    h->fortran_order = false;
    h->ndim = ndim;
    h->shape = allocArray<long>(ndim, "vekCreateNumPyHeader");
    h->size = 1;
    for (std::size_t d = 0; d < ndim; d++) {
        h->shape[d] = shape[d];
        h->size *= static_cast<std::size_t>(shape[d]);
    }
    return h.release();
}

void vekDestroyNumPyHeader(vekNumPyHeader **header) {
    if (header == nullptr || *header == nullptr) return;
    std::free((*header)->descr);
    std::free((*header)->shape);
    std::free(*header);
}

void *vekReadNumPy(const char *format, vekNumPyHeader **header, ...) {
    // The header out-parameter sits between the format and its arguments.
    PathBuffer path;
    va_list ap;
    va_start(ap, header);
    vformatChecked(path.text, sizeof path.text, "vekReadNumPy", format, ap);
    va_end(ap);
    const std::string_view p(path.c_str());
    // The length is tested first because size() - 4 would wrap around for a shorter path. The
    // comparison is case-sensitive.
    if (p.size() < 4 || p.substr(p.size() - 4) != ".npy") {
        vekError("Invalid numpy extension for path \"%s\". Try *.npy", "vekReadNumPy", path.c_str());
    }
    FilePtr fp(vek::detail::openStream(path.c_str(), "rb"));
    if (!fp) vekError("Cannot open file %s", "vekReadNumPy", path.c_str());
    return vek::detail::readNumPyStream(fp.get(), header);
}

void vekWriteNumPy(const vekNumPyHeader *header, const void *data, const char *format, ...) {
    PathBuffer path;
    VEK_FORMAT_PATH(path, "vekWriteNumPy", format);
    const std::size_t elemSize = vekCDataTypeSize(vekNumPyDTypeAsCDataType(header->descr));

    // The preamble is built before the output is opened, so a header text that is too long is
    // reported before the target is touched.
    const std::string preamble = vek::detail::numPyPreamble(header);
    vek::detail::OutputFile fp = vek::detail::openForWriting(path.c_str(), "vekWriteNumPy");
    // The data are written only if the whole preamble was. For an empty array data is not read at
    // all.
    const bool written = std::fwrite(preamble.data(), 1, preamble.size(), fp.get()) == preamble.size() &&
                         (header->size == 0 || std::fwrite(data, elemSize, header->size, fp.get()) == header->size);
    vek::detail::commitWritten(fp, written, path.c_str(), "vekWriteNumPy");
}

// An unknown dtype brings only a warning and VEK_TYPE_UNTYPED here, so callers must be ready for
// that value; the opposite conversion treats an unknown type as an error.
vekCDataType vekNumPyDTypeAsCDataType(const char *descr) {
    if (const DType *d = findDType(descr)) return d->type;
    vekWarning("Unsupported numpy datatype %s", "vekNumPyDTypeAsCDataType", descr);
    return VEK_TYPE_UNTYPED;
}

// Returns a new string that the caller must free.
char *vekCDataTypeAsNumPyDType(vekCDataType type) {
    for (const DType &d : kDTypes) {
        if (d.type == type) return copyString(d.text, "vekCDataTypeAsNumPyDType");
    }
    vekError("Unsupported CDataType to NumPy dtype", "vekCDataTypeAsNumPyDType");
}

} // extern "C"
