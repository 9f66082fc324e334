/*
 * Checks the .npy writer and reader against each other and against bytes assembled by hand. For
 * reading, npyFile builds a file image in memory, the fixture stores it on disk, and vekReadNumPy
 * loads it into a Read object that releases the header and data at scope end. Writer tests compare
 * the raw file, so they do not depend on the reader being right. Malformed input is judged twice:
 * by the exact error text from fatalOf and, where AllocWatch is available, by the largest single
 * allocation, which must not follow a size claimed in the file. The last test applies the same
 * bound to a pipe, where no file length can be asked for.
 */
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "alloc_watch.hpp"
#include "core/detail/rawio.hpp"
#include "vekNumPy.h"
#include "core/file_helpers.hpp"
#include "vek_test.hpp"

namespace numpy_files {

using vek::test::AllocWatch;
using vek::test::fatalOf;
using vek::test::stdoutOf;

namespace {

// Readers given hostile sizes may allocate the header text (at most 64 KiB) but nothing sized by a
// claim.
constexpr std::size_t kSmallAllocation = std::size_t{1} << 20;

// A version 1.0 file: the preamble, the dict text padded with spaces and a newline so that the
// data start on a multiple of `align`, then the data.
std::string npyFile(const std::string &dict, const std::string &data, std::size_t align = 16) {
    std::string text = dict;
    // 10 is the preamble (6 magic bytes, 2 version bytes, 2 length bytes) and 1 is the closing
    // newline. A 55-byte dict gives 66, which needs 14 spaces to reach 80.
    const std::size_t unpadded = 10 + text.size() + 1;
    // The outer remainder turns a padding of a full `align` into 0 when the text already ends on a
    // boundary.
    text.append((align - unpadded % align) % align, ' ');
    text += '\n';
    std::string out;
    out += '\x93';
    out += "NUMPY";
    out += '\x01';
    // Appended as a single char, because a string literal holding only a NUL would append nothing.
    out += '\x00';
    // The length is stored low byte first and counts the padding and newline: 70 becomes 0x46
    // 0x00. Two bytes limit the text to 65535.
    out += static_cast<char>(text.size() & 0xff);
    out += static_cast<char>(text.size() >> 8);
    return out + text + data;
}

template <typename T>
std::string bytesOf(const std::vector<T> &v) {
    // Copies the memory image of the elements, which agrees with the '<' descriptors only on a
    // little-endian host.
    return std::string(reinterpret_cast<const char *>(v.data()), v.size() * sizeof(T));
}

// Owns what one read returns. Both pointers start null and are released separately, so the
// destructor also works after a read that failed before setting either. Pass it by reference,
// since a copy would release the same pointers twice.
struct Read {
    vekNumPyHeader *header = nullptr;
    void *data = nullptr;
    ~Read() {
        vekDestroyNumPyHeader(&header);
        std::free(data);
    }
    // Needs a header that was read successfully. Zero dimensions give an empty vector.
    std::vector<long> shape() const { return std::vector<long>(header->shape, header->shape + header->ndim); }
};

class NumPyTest : public vek::test::FileTest {
  protected:
    // The path goes in as an argument to "%s", so a percent sign in it is not taken as a format.
    // r.data is assigned only if the call returns, which leaves it null after a fatal error.
    static void read(const std::string &p, Read &r) { r.data = vekReadNumPy("%s", &r.header, p.c_str()); }
};

TEST_F(NumPyTest, WriterIsByteExact) {
    const std::vector<float> five = {1, 2, 3, 4, 5};
    const long shape1[] = {5};
    vekNumPyHeader *h = vekCreateNumPyHeader(VEK_TYPE_FLOAT, shape1, 1);
    vekWriteNumPy(h, five.data(), "%s/%s", dir.c_str(), "five.npy");
    vekDestroyNumPyHeader(&h);
    const std::string dict1 = "{'descr': '<f4', 'fortran_order': False, 'shape': (5,)}";
    ASSERT_EQ(dict1.size(), 55u);
    // The explicit length 10 is needed because the preamble contains NUL bytes. 0x46 is 70: 55
    // bytes of dict, 14 spaces and the newline.
    std::string expected = std::string("\x93NUMPY\x01\x00\x46\x00", 10) + dict1 + std::string(14, ' ') + "\n";
    ASSERT_EQ(expected.size(), 80u) << "the data begin at byte 80";
    EXPECT_EQ(slurp(path("five.npy")), expected + bytesOf(five));

    const std::vector<float> twelve(12, 0.5f);
    const long shape2[] = {3, 4};
    h = vekCreateNumPyHeader(VEK_TYPE_FLOAT, shape2, 2);
    vekWriteNumPy(h, twelve.data(), "%s", path("m.npy").c_str());
    vekDestroyNumPyHeader(&h);
    const std::string dict2 = "{'descr': '<f4', 'fortran_order': False, 'shape': (3, 4)}";
    ASSERT_EQ(dict2.size(), 57u);
    // The dict is two bytes longer than before and the padding two shorter, so the length field
    // stays 0x46.
    expected = std::string("\x93NUMPY\x01\x00\x46\x00", 10) + dict2 + std::string(12, ' ') + "\n";
    EXPECT_EQ(slurp(path("m.npy")), expected + bytesOf(twelve));

    const long shape3[] = {2, 3, 4};
    h = vekCreateNumPyHeader(VEK_TYPE_CHAR, shape3, 3);
    const std::string zeros(24, '\0');
    vekWriteNumPy(h, zeros.data(), "%s", path("any.extension").c_str()); // no extension check on writing
    vekDestroyNumPyHeader(&h);
    const std::string file = slurp(path("any.extension"));
    const std::string dict3 = "{'descr': '<i1', 'fortran_order': False, 'shape': (2, 3, 4)}";
    // One-byte types also get the '<' prefix, and padding begins straight after the closing brace.
    EXPECT_EQ(file.substr(10, dict3.size() + 1), dict3 + " ");
    // The header part is a multiple of 16, so it drops out of the remainder and only the 24 data
    // bytes count: both sides are 8.
    EXPECT_EQ(file.size() % 16, 24 % 16);
}

TEST_F(NumPyTest, EveryDTypeAndOneToFourDimensionsRoundTrip) {
    struct DType {
        vekCDataType type;
        const char *text;
        std::size_t size;
    } dtypes[] = {{VEK_TYPE_CHAR, "i1", 1},  {VEK_TYPE_UCHAR, "u1", 1}, {VEK_TYPE_SHORT, "i2", 2},
                  {VEK_TYPE_USHORT, "u2", 2}, {VEK_TYPE_INT, "i4", 4},   {VEK_TYPE_UINT, "u4", 4},
                  {VEK_TYPE_LONG, "i8", 8},   {VEK_TYPE_ULONG, "u8", 8}, {VEK_TYPE_FLOAT, "f4", 4},
                  {VEK_TYPE_DOUBLE, "f8", 8}};
    // The last two shapes hold no elements, so their files end right after the header text.
    const std::vector<std::vector<long>> shapes = {{5}, {3, 4}, {2, 3, 4}, {2, 1, 3, 2}, {1000}, {0}, {4, 0}};
    std::mt19937 rng(7);
    for (const DType &d : dtypes) {
        for (const auto &shape : shapes) {
            SCOPED_TRACE(std::string(d.text) + " ndim " + std::to_string(shape.size()));
            vekNumPyHeader *h = vekCreateNumPyHeader(d.type, shape.data(), shape.size());
            // The header keeps the bare type text; the byte-order prefix exists only in the file.
            EXPECT_STREQ(h->descr, d.text);
            std::string data(h->size * d.size, '\0');
            // Random bytes may form NaNs, which do not equal themselves as numbers. That is why
            // the data are compared further down as bytes.
            for (char &c : data) c = static_cast<char>(rng());
            vekWriteNumPy(h, data.data(), "%s", path("rt.npy").c_str());
            const std::string file = slurp(path("rt.npy"));
            // The casts to unsigned char stop a length byte of 0x80 or more from being
            // sign-extended and corrupting the sum.
            const std::size_t hlen = static_cast<unsigned char>(file[8]) | static_cast<unsigned char>(file[9]) << 8;
            EXPECT_EQ((10 + hlen) % 16, 0u);
            EXPECT_EQ(file[10 + hlen - 1], '\n');
            // Nothing may follow the data, so the file size is exactly preamble, header text and
            // elements.
            EXPECT_EQ(file.size(), 10 + hlen + data.size());

            Read r;
            read(path("rt.npy"), r);
            EXPECT_STREQ(r.header->descr, d.text);
            EXPECT_FALSE(r.header->fortran_order);
            EXPECT_EQ(r.shape(), shape);
            EXPECT_EQ(r.header->size, h->size);
            EXPECT_EQ(std::string(static_cast<const char *>(r.data), data.size()), data);
            vekDestroyNumPyHeader(&h);
        }
    }
}

TEST_F(NumPyTest, ReaderAcceptsHeadersAsNumPyWritesThem) {
    // 28 bytes of data, from which the cases cut what their shape needs: 24 bytes for a (2, 3)
    // array and 4 for a single value.
    const std::vector<int32_t> seven = {1, -2, 3, -4, 5, -6, 7};
    struct Case {
        const char *name;
        std::string dict;
        std::string data;
        std::size_t align;
        // The expected descriptor after the reader has dropped any '<' or '|' prefix.
        const char *descr;
        bool fortran;
        std::vector<long> shape;
        // Product of the extents. The empty shape gives 1, so one element is still read, while (4,
        // 0) gives 0.
        std::size_t size;
    } cases[] = {
        {"numpy's trailing comma and 64-byte padding", "{'descr': '<i4', 'fortran_order': False, 'shape': (7,), }",
         bytesOf(seven), 64, "i4", false, {7}, 7},
        {"pipe byte-order mark", "{'descr': '|u1', 'fortran_order': False, 'shape': (3,), }", "abc", 64, "u1", false, {3}, 3},
        {"no byte order", "{'descr': 'u1', 'fortran_order': False, 'shape': (3,)}", "abc", 16, "u1", false, {3}, 3},
        {"fortran order", "{'descr': '<i4', 'fortran_order': True, 'shape': (2, 3), }", bytesOf(seven).substr(0, 24),
         64, "i4", true, {2, 3}, 6},
        {"zero dimensions", "{'descr': '<i4', 'fortran_order': False, 'shape': (), }", bytesOf(seven).substr(0, 4),
         64, "i4", false, {}, 1},
        {"double quotes", "{\"descr\": \"<f8\", \"fortran_order\": False, \"shape\": (1,)}", std::string(8, '\0'), 16,
         "f8", false, {1}, 1},
        {"empty array", "{'descr': '<f4', 'fortran_order': False, 'shape': (4, 0), }", "", 64, "f4", false, {4, 0}, 0},
        {"spaces and signs", "{'descr': '<u2', 'fortran_order': False, 'shape': ( 2 ,  +3, ), }",
         std::string(12, '\1'), 64, "u2", false, {2, 3}, 6},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string p = write("ok.npy", npyFile(c.dict, c.data, c.align));
        Read r;
        // An accepted header must also be read silently, without any warning on stdout.
        EXPECT_EQ(stdoutOf([&] { read(p, r); }), "");
        EXPECT_STREQ(r.header->descr, c.descr);
        EXPECT_EQ(r.header->fortran_order, c.fortran);
        EXPECT_EQ(r.shape(), c.shape);
        EXPECT_EQ(r.header->size, c.size);
        // Fortran-ordered data are not transposed on reading, so callers have to look at
        // fortran_order before indexing.
        EXPECT_EQ(std::string(static_cast<const char *>(r.data), c.data.size()), c.data) << "data in file order";
    }
}

TEST_F(NumPyTest, MalformedFilesGiveTheirMessagesWithoutLargeAllocations) {
    if (VEK_TEST_HAS_ALLOC_WATCH) {
        ASSERT_TRUE(AllocWatch::available()) << "sanitizer builds observe every allocation";
    }
    // Twenty zero bytes are exactly five floats, which fits the shape (5,) used by most cases, so
    // the header is the only thing wrong there.
    const std::string f4x5(20, '\0');
    auto good = [](const std::string &shape) {
        return "{'descr': '<f4', 'fortran_order': False, 'shape': " + shape + ", }";
    };
    // The length field promises 70 bytes of text, but cutting the file at 40 leaves 30 after the
    // 10-byte preamble.
    std::string shortHeader = npyFile(good("(5,)"), "");
    shortHeader.resize(40);
    // The shapes near the end are chosen to defeat unchecked arithmetic. 4294967296 squared is
    // 2^64, which wraps to 0 elements, and 4611686018427387904 floats take 2^62 * 4 = 2^64 bytes,
    // which also wraps to 0. For (0, -3) the product is 0, so the sign must be checked on each
    // extent and not on the result.
    struct Case {
        const char *name;
        std::string file;
        // Header errors carry the name of the helper that stopped the parse. Bad extents and
        // missing data share one message from vekReadNumPy.
        std::string message;
    } cases[] = {
        {"empty file", "", "_vekReadNumPyHeaderBeginningBytes: It could not read the magic string"},
        {"short magic", "\x93NUM", "_vekReadNumPyHeaderBeginningBytes: It could not read the magic string"},
        {"bad magic", "\x93NUMPX" + npyFile(good("(5,)"), f4x5).substr(6),
         "_vekReadNumPyHeaderBeginningBytes: Magic string NUMPX is not NUMPY"},
        {"no header length", std::string("\x93NUMPY\x01\x00\x46", 9),
         "_vekReadNumPyHeaderBeginningBytes: It could not read the header length"},
        {"header shorter than its length", shortHeader, "_vekReadNumPyHeader: It could not read the array format"},
        {"key order", npyFile("{'fortran_order': False, 'descr': '<f4', 'shape': (5,), }", f4x5),
         "_vekReadNumPyHeader: Invalid key: \"fortran_order\"\nIt should be \"descr\""},
        {"second key", npyFile("{'descr': '<f4', 'shape': (5,), 'fortran_order': False}", f4x5),
         "_vekReadNumPyHeader: Invalid key: \"shape\"\nIt should be \"fortran_order\""},
        {"third key", npyFile("{'descr': '<f4', 'fortran_order': False, 'Shape': (5,)}", f4x5),
         "_vekReadNumPyHeader: Invalid key: \"Shape\"\nIt should be \"shape\""},
        {"big-endian", npyFile("{'descr': '>f4', 'fortran_order': False, 'shape': (5,), }", f4x5),
         "_vekGetNumpyDType: Big-Endian not support yet"},
        {"half float", npyFile("{'descr': '<f2', 'fortran_order': False, 'shape': (5,), }", f4x5),
         "_vekGetNumpyDType: Unsupported datatype: <f2\nSupported dtypes: i1, i2, i4, i8, u1, u2, u4, u8, f4, f8 "
         "(without prefix or with prefix < or |)"},
        {"complex", npyFile("{'descr': '<c8', 'fortran_order': False, 'shape': (5,), }", f4x5),
         "_vekGetNumpyDType: Unsupported datatype: <c8\nSupported dtypes: i1, i2, i4, i8, u1, u2, u4, u8, f4, f8 "
         "(without prefix or with prefix < or |)"},
        {"bool", npyFile("{'descr': '|b1', 'fortran_order': False, 'shape': (5,), }", f4x5),
         "_vekGetNumpyDType: Unsupported datatype: |b1\nSupported dtypes: i1, i2, i4, i8, u1, u2, u4, u8, f4, f8 "
         "(without prefix or with prefix < or |)"},
        {"bad bool", npyFile("{'descr': '<f4', 'fortran_order': false, 'shape': (5,), }", f4x5),
         "_vekGetFortranOrder: Invalid Boolean Value: false\n"},
        {"no comma after the bool", npyFile("{'descr': '<f4', 'fortran_order': False}", f4x5),
         "_vekSkipChar: Not found char ',' to skip"},
        {"no brace", npyFile("'descr': '<f4', 'fortran_order': False, 'shape': (5,)", f4x5),
         "_vekSkipChar: Not found char '{' to skip"},
        {"no colon", npyFile("{'descr', '<f4'}", f4x5), "_vekSkipChar: Not found char ':' to skip"},
        {"no quote", npyFile("{descr: <f4, fortran_order: False, shape: (5,)}", f4x5),
         "_vekSkipQuote: Not found quote ' or \" to skip"},
        {"unclosed quote", npyFile("{'descr': '<f4", f4x5), "_vekSkipQuote: Not found quote ' or \" to skip"},
        {"no closing parenthesis", npyFile("{'descr': '<f4', 'fortran_order': False, 'shape': (5,", f4x5),
         "_vekSkipChar: Not found char ')' to skip"},
        {"truncated data", npyFile(good("(5,)"), f4x5.substr(0, 12)), "vekReadNumPy: Error when reading data"},
        {"negative extent", npyFile(good("(-1,)"), f4x5), "vekReadNumPy: Error when reading data"},
        {"negative extent beside zero", npyFile(good("(0, -3)"), ""), "vekReadNumPy: Error when reading data"},
        {"overflowing product", npyFile(good("(4294967296, 4294967296)"), f4x5), "vekReadNumPy: Error when reading data"},
        {"overflowing byte count", npyFile(good("(4611686018427387904,)"), f4x5),
         "vekReadNumPy: Error when reading data"},
        {"extent beyond long", npyFile(good("(99999999999999999999,)"), f4x5), "vekReadNumPy: Error when reading data"},
        {"data shorter than claimed", npyFile(good("(1000000000,)"), f4x5), "vekReadNumPy: Error when reading data"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string p = write("bad.npy", c.file);
        // Created after the file has been written, so building the test input does not count
        // towards the largest allocation.
        AllocWatch watch;
        Read r;
        EXPECT_EQ(fatalOf([&] { read(p, r); }), c.message);
        EXPECT_EQ(r.data, nullptr);
        if (AllocWatch::available()) {
            // The (1000000000,) case claims 4 GB for 20 bytes of data, so allocating before
            // comparing the claim with the file would exceed this limit.
            EXPECT_LT(watch.largest(), kSmallAllocation);
        }
    }
}

TEST_F(NumPyTest, PathsAndFilesThatCannotBeRead) {
    const std::string valid = npyFile("{'descr': '<f4', 'fortran_order': False, 'shape': (1,)}", std::string(4, '\0'));
    // The contents are valid, so only the name can cause the error. The check is case-sensitive
    // and wants a real ".npy" ending: the bare name "npy" fails.
    for (const char *name : {"upper.NPY", "archive.npz", "npy"}) {
        const std::string p = write(name, valid);
        Read r;
        EXPECT_EQ(fatalOf([&] { read(p, r); }),
                  "vekReadNumPy: Invalid numpy extension for path \"" + p + "\". Try *.npy");
    }
    Read r;
    // The name passes the extension check, so the error comes from opening the file.
    EXPECT_EQ(fatalOf([&] { read(path("missing.npy"), r); }), "vekReadNumPy: Cannot open file " + path("missing.npy"));
    const long shape[] = {1};
    vekNumPyHeader *h = vekCreateNumPyHeader(VEK_TYPE_FLOAT, shape, 1);
    const float v = 1;
    // The writer's open error ends with the system's reason, which the reader's message does not
    // include.
    EXPECT_EQ(fatalOf([&] { vekWriteNumPy(h, &v, "%s/no/such/dir.npy", dir.c_str()); }),
              "vekWriteNumPy: Cannot open file " + dir + "/no/such/dir.npy: No such file or directory");
    vekDestroyNumPyHeader(&h);
}

TEST(NumPy, MalformedFileEndsTheProcess) {
    const std::string p = ::testing::TempDir() + "vek_npy_death.npy";
    // Length 12 keeps the embedded NUL bytes. The magic is checked first, so it does not matter
    // that the length field says 16 while only two bytes follow.
    std::ofstream(p, std::ios::binary) << std::string("\x93NUMPX\x01\x00\x10\x00{}", 12);
    EXPECT_EXIT(
        {
            vekNumPyHeader *h = nullptr;
            vekReadNumPy("%s", &h, p.c_str());
        },
        ::testing::ExitedWithCode(255), "Error in _vekReadNumPyHeaderBeginningBytes: \nMagic string NUMPX is not NUMPY");
    // The read ends in the child process, so the parent is still here to delete the file.
    std::remove(p.c_str());
}

TEST(NumPy, HeaderConstructionAndDTypeMapping) {
    const long shape[] = {2, 3, 4, 5, 6};
    // Only the first four extents are used, so size is 2 * 3 * 4 * 5 = 120 and the 6 is ignored.
    vekNumPyHeader *h = vekCreateNumPyHeader(VEK_TYPE_USHORT, shape, 4);
    EXPECT_STREQ(h->descr, "u2");
    EXPECT_FALSE(h->fortran_order);
    EXPECT_EQ(h->ndim, 4u);
    EXPECT_EQ(h->size, 120u);
    vekDestroyNumPyHeader(&h);
    // Destroying is a no-op both for a null argument and for a pointer to a null header, which the
    // Read destructor relies on.
    vekDestroyNumPyHeader(nullptr);
    vekNumPyHeader *none = nullptr;
    vekDestroyNumPyHeader(&none);
    // Four dimensions are the most that can be created; five is the first rejected count.
    EXPECT_EQ(fatalOf([&] { vekCreateNumPyHeader(VEK_TYPE_FLOAT, shape, 5); }),
              "vekCreateNumPyHeader: Unsupported number of array dimensions 5 >= 5.");
    EXPECT_EQ(fatalOf([&] { vekCreateNumPyHeader(VEK_TYPE_FLOAT, nullptr, 1); }), "vekCreateNumPyHeader: Shape is NULL");
    EXPECT_EQ(fatalOf([&] { vekCreateNumPyHeader(VEK_TYPE_BOOL, shape, 1); }),
              "vekCDataTypeAsNumPyDType: Unsupported CDataType to NumPy dtype");

    const vekCDataType codes[] = {VEK_TYPE_CHAR, VEK_TYPE_UCHAR, VEK_TYPE_SHORT, VEK_TYPE_USHORT, VEK_TYPE_INT,
                                  VEK_TYPE_UINT, VEK_TYPE_LONG, VEK_TYPE_ULONG, VEK_TYPE_FLOAT,  VEK_TYPE_DOUBLE};
    // Converting to text and back must return the same code. The text is a new allocation that the
    // caller frees.
    for (vekCDataType code : codes) {
        char *text = vekCDataTypeAsNumPyDType(code);
        EXPECT_EQ(vekNumPyDTypeAsCDataType(text), code) << text;
        std::free(text);
    }
    vekCDataType got = VEK_TYPE_INT;
    // Unknown text only warns and yields VEK_TYPE_UNTYPED, unlike an unsupported code, which is
    // fatal. The prefix is not stripped here, so "f4" is known but "<f4" is not. Starting `got` at
    // another value shows that the result comes from the call.
    EXPECT_EQ(stdoutOf([&] { got = vekNumPyDTypeAsCDataType("<f4"); }),
              "\nWarning in vekNumPyDTypeAsCDataType: \nUnsupported numpy datatype <f4\n");
    EXPECT_EQ(got, VEK_TYPE_UNTYPED);
    EXPECT_EQ(fatalOf([&] { vekCDataTypeAsNumPyDType(VEK_TYPE_STRING); }),
              "vekCDataTypeAsNumPyDType: Unsupported CDataType to NumPy dtype");
}

// Streams without a known length (pipes) are read as the data arrive, so a false claim cannot make
// the reader allocate what the stream does not hold.
TEST(NumPy, BoundedReadFromAPipe) {
    // Covers an empty stream, a short one, and 3 MiB, which is more than a pipe holds by default.
    for (std::size_t sent : {std::size_t{0}, std::size_t{100}, std::size_t{3} << 20}) {
        SCOPED_TRACE(sent);
        // The claims are the true size, one byte too many, and 1 TiB.
        for (std::size_t claim : {sent, sent + 1, std::size_t{1} << 40}) {
            int fds[2];
            ASSERT_EQ(pipe(fds), 0);
            std::string payload(sent, '\0');
            for (std::size_t i = 0; i < sent; i++) payload[i] = static_cast<char>(i * 7);
            // Writing needs its own thread: once the pipe is full, write blocks until the other
            // end is read, so a single thread would hang on the 3 MiB payload.
            std::thread writer([&] {
                std::size_t off = 0;
                while (off < payload.size()) {
                    // write may accept only part of the request, so the loop continues from the
                    // offset reached.
                    const ssize_t w = ::write(fds[1], payload.data() + off, payload.size() - off);
                    if (w <= 0) break;
                    off += static_cast<std::size_t>(w);
                }
                // Closing the write end is what gives the reader end-of-file. Without it, a claim
                // larger than the payload would wait forever.
                close(fds[1]);
            });
            std::FILE *fp = fdopen(fds[0], "rb");
            AllocWatch watch;
            void *buf = vek::detail::readExactly(fp, claim, "test");
            // Join before closing the read end, as a writer still at work would then hit a broken
            // pipe. The thread also uses payload and fds by reference, so it must finish within
            // this iteration.
            writer.join();
            // The stream took over fds[0] through fdopen, so this closes the descriptor too.
            std::fclose(fp);
            // A claim of 0 on an empty stream counts as success and must return a non-null buffer.
            if (claim == sent) {
                ASSERT_NE(buf, nullptr);
                EXPECT_EQ(std::string(static_cast<const char *>(buf), sent), payload);
                if (AllocWatch::available()) {
                    EXPECT_GE(watch.largest(), sent) << "the watch sees the buffer";
                }
            } else {
                EXPECT_EQ(buf, nullptr);
                if (AllocWatch::available()) {
                    // Leaves room for a buffer that doubles as data arrive: at 3 MiB sent the
                    // limit is 7 MiB, far below the 1 TiB claim.
                    EXPECT_LE(watch.largest(), 2 * sent + (std::size_t{1} << 20));
                }
            }
            std::free(buf);
        }
    }
}

} // namespace

} // namespace numpy_files
