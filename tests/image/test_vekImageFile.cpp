/*
 * Checks the library's image readers and writers by running them on scratch files and comparing
 * pixel values, exact file bytes and error text. Most tests build a small image in memory, write
 * it, then read it back or inspect the raw bytes, while the refusal tests feed a broken file or an
 * unsuitable image and compare the message. The groups run from scene files and PNM files to the
 * dispatch by file extension, the external converter and reading whole sets of files. Converter
 * tests put a stub script in place of the real program and look at the arguments it received and
 * the files left behind. Those that change PATH in the test process itself save it first and put
 * it back, because later tests share the same environment.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/child_process.hpp"
#include "image/image_io_helpers.hpp"
#include "vekColor.h"
#include "vekFileSet.h"
#include "vekImageFile.h"
#include "vekMatrix.h"
#include "vek_test.hpp"

namespace image_file {

using vek::test::exists;
using vek::test::fatalOf;
using vek::test::ImageHolder;
using vek::test::imageOf;
using vek::test::readFile;
using vek::test::ScratchDir;
using vek::test::stdoutOf;
using vek::test::StubConverter;
using vek::test::valuesOf;
using vek::test::writeFile;

namespace {

// The ASSERT macros return from this helper only, so the calling test goes on after a failure
// here. Empty content passes, since gzwrite returns 0 for a length of 0.
void writeGzip(const std::string &path, const std::string &content) {
    gzFile gz = gzopen(path.c_str(), "wb");
    ASSERT_NE(gz, nullptr);
    ASSERT_EQ(gzwrite(gz, content.data(), static_cast<unsigned>(content.size())), static_cast<int>(content.size()));
    gzclose(gz);
}

// Inflates the whole file into a string. The marker for a file that cannot be opened cannot be
// mistaken for a scene header, so comparisons fail with a readable value. zlib hands back a file
// that is not compressed as it stands, so a successful read alone does not prove that the file was
// compressed.
std::string readGzip(const std::string &path) {
    gzFile gz = gzopen(path.c_str(), "rb");
    if (gz == nullptr) return "<missing>";
    std::string out;
    char buf[4096];
    // gzread returns 0 at the end and a negative number on error, and both end the loop. A damaged
    // stream therefore yields the part decoded up to then.
    int n;
    while ((n = gzread(gz, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    gzclose(gz);
    return out;
}

std::vector<float> voxelSizeOf(const vekImage *img) { return {img->dx, img->dy, img->dz}; }

// Takes ints so that values above 127 can be listed without a narrowing error, and builds a string
// that may hold zero bytes. For example, bytes({44, 1}) is 300 as a little-endian pair.
std::string bytes(std::initializer_list<int> list) {
    std::string s;
    for (int b : list) s.push_back(static_cast<char>(b));
    return s;
}

// Reads the luma from val and the chroma from Cb and Cr, so the image must be a colour image.
std::vector<int> colourOf(const vekImage *img, int p) { return {img->val[p], img->Cb[p], img->Cr[p]}; }

std::vector<int> channels(vekColor c) { return {c.val[0], c.val[1], c.val[2]}; }

} // namespace

// ---- Scene files ------------------------------------------------------------------------------------

TEST(SceneFile, RoundTripsAtEachWidthThroughBothForms) {
    ScratchDir dir;
    // The maximum stored in the image decides the sample width in the file: up to 255 takes 8
    // bits, up to 65535 takes 16, and more takes 32.
    struct Case {
        int maximum;
        int bits;
    } cases[] = {{255, 8}, {65535, 16}, {INT_MAX, 32}};
    for (const Case &c : cases) {
        // Twelve voxels, of which only the last changes between cases, so the width follows from
        // that one value.
        ImageHolder img(imageOf(3, 2, 2, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, c.maximum}));
        img->dx = 0.5f;
        img->dy = 2.0f;
        img->dz = 3.25f;
        const std::string plain = dir / "a.scn", packed = dir / "a.zscn";
        vekWriteImage(img.get(), "%s", plain.c_str());
        vekWriteImageGZip(img.get(), "%s", packed.c_str());
        const std::string bits = std::to_string(c.bits);
        // A find result of 0 means that the text starts the file. The plain form spreads its
        // header over four lines.
        EXPECT_EQ(readFile(plain).substr(0, 40).find("SCN\n3 2 2\n0.500000 2.000000 3.250000\n" + bits + "\n"), 0u);
        // The compressed form holds the same fields on a single line, which is why each form needs
        // its own reader.
        EXPECT_EQ(readGzip(packed).find("SCN 3 2 2 0.500000 2.000000 3.250000 " + bits + "\n"), 0u);
        // The header takes 38 bytes besides the digits of the width: 4 for the type line, 6 for
        // the sizes, 27 for the voxel sizes and 1 for the last line break. At 16 bits the file is
        // 38 + 2 + 12 * 2 = 64 bytes, so padding or a missing sample would show.
        EXPECT_EQ(readFile(plain).size(), 38 + bits.size() + 12u * (c.bits / 8));
        for (const std::string &path : {plain, packed}) {
            ImageHolder back(path == plain ? vekReadImage("%s", path.c_str()) : vekReadImageGZip("%s", path.c_str()));
            EXPECT_EQ(valuesOf(back.get()), valuesOf(img.get())) << path << " " << c.bits;
            EXPECT_EQ(voxelSizeOf(back.get()), voxelSizeOf(img.get()));
            EXPECT_EQ(back->zsize, 2);
        }
    }
}

TEST(SceneFile, VolumesOfManyBlocksRoundTrip) {
    // Values are read and written in blocks of 2^20 by several workers; a volume of a few blocks and
    // a partial one must come back whole at every width.
    ScratchDir dir;
    for (int top : {200, 60000, 1 << 30}) {
        // 1031 * 1024 * 3 is 3167232 voxels, which makes three full blocks of 1048576 and a last
        // one of 21504.
        ImageHolder img(vekCreateImage(1031, 1024, 3));
        unsigned v = 12345u + static_cast<unsigned>(top);
        for (int p = 0; p < img->n; p++) {
            // Unsigned arithmetic wraps, so this is a repeatable pseudo-random sequence. A block
            // put in the wrong place gives a mismatch, which a constant or short-period fill could
            // hide.
            v = v * 1664525u + 1013904223u;
            img->val[p] = static_cast<int>((v >> 4) % static_cast<unsigned>(top));
        }
        // Places the exact maximum in the last, partial block. The width is then right only if the
        // search for the maximum reaches the end of the volume.
        img->val[img->n - 1] = top;
        vekWriteImage(img.get(), "%s", (dir / "big.scn").c_str());
        ImageHolder back(vekReadImage("%s", (dir / "big.scn").c_str()));
        ASSERT_EQ(back->n, img->n);
        // Comparing memory gives one result per width instead of printing millions of values when
        // a test fails.
        EXPECT_EQ(std::memcmp(back->val, img->val, sizeof(int) * static_cast<std::size_t>(img->n)), 0) << top;
    }
}

TEST(SceneFile, EmptyDomainsRoundTrip) {
    ScratchDir dir;
    // One zero dimension makes the voxel count 0 while the other sizes stay as given. The files
    // then carry a header and no samples, and the sizes 0, 5 and 1 must still come back from it.
    ImageHolder empty(vekCreateImage(0, 5, 1));
    vekWriteImage(empty.get(), "%s", (dir / "e.scn").c_str());
    vekWriteImageGZip(empty.get(), "%s", (dir / "e.zscn").c_str());
    ImageHolder a(vekReadImage("%s", (dir / "e.scn").c_str()));
    ImageHolder b(vekReadImageGZip("%s", (dir / "e.zscn").c_str()));
    for (const vekImage *img : {a.get(), b.get()}) {
        EXPECT_EQ(std::vector<int>({img->xsize, img->ysize, img->zsize, img->n}), std::vector<int>({0, 5, 1, 0}));
    }
}

TEST(SceneFile, ScenesStreamThroughPipes) {
    // A pipe has no length and no offsets: values go through the stream in order.
    ScratchDir dir;
    const std::string fifo = dir / "pipe.scn";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ImageHolder img(imageOf(3, 1, 1, {1, 300, 7}));
    std::string written;
    // Opening a FIFO blocks until the other end is opened too, so the reading side needs its own
    // thread. With both ends on one thread, the write would wait forever.
    std::thread drain([&] { written = readFile(fifo); });
    vekWriteImage(img.get(), "%s", fifo.c_str());
    // The join must come before written is looked at, because the thread fills it and the string
    // has no lock.
    drain.join();
    // The maximum of 300 selects 16 bits for all three values. 300 is 1 * 256 + 44, so it appears
    // as the bytes 44 and 1.
    EXPECT_EQ(written, "SCN\n3 1 1\n1.000000 1.000000 1.000000\n16\n" + bytes({1, 0, 44, 1, 7, 0}));
    // The same FIFO now serves the other direction: the thread blocks in its open until the
    // library opens the pipe for reading.
    std::thread feed([&] { writeFile(fifo, written); });
    ImageHolder back(vekReadImage("%s", fifo.c_str()));
    feed.join();
    EXPECT_EQ(valuesOf(back.get()), valuesOf(img.get()));
}

TEST(SceneFile, ValuesAreLittleEndianAndWidenedUnsignedOrSigned) {
    ScratchDir dir;
    const std::string p16 = dir / "u16.scn", p32 = dir / "s32.scn";
    // Header fields may be spread over any whitespace; the rest of the bits line is skipped.
    writeFile(p16, "SCN 2\n1 1 1 1 1 16 trailing words\n" + bytes({0x01, 0x02, 0xff, 0xff}));
    writeFile(p32, "SCN\n1 1 1\n1 1 1\n32\n" + bytes({0xfe, 0xff, 0xff, 0xff}));
    ImageHolder a(vekReadImage("%s", p16.c_str()));
    // The bytes 01 02 give 2 * 256 + 1 = 513, and ff ff stays 65535, because narrow samples are
    // widened without a sign.
    EXPECT_EQ(valuesOf(a.get()), std::vector<int>({0x0201, 65535}));
    ImageHolder b(vekReadImage("%s", p32.c_str()));
    // At 32 bits the sample fills the whole int, so fe ff ff ff comes back as -2.
    EXPECT_EQ(valuesOf(b.get()), std::vector<int>({-2}));
}

TEST(SceneFile, NegativeMinimumShiftsTheCallersImageWithANotice) {
    ScratchDir dir;
    // Both writers share the rule, but each puts its own name in the notice, so the name also
    // serves to build the expected text.
    for (const char *fn : {"vekWriteImage", "vekWriteImageGZip"}) {
        // Subtracting the minimum of -5 turns -5, 0, 3, 10 into 0, 5, 8, 15.
        ImageHolder img(imageOf(4, 1, 1, {-5, 0, 3, 10}));
        const std::string path = dir / "shift.scn.gz";
        const std::string out = stdoutOf([&] {
            if (std::strcmp(fn, "vekWriteImage") == 0) {
                vekWriteImage(img.get(), "%s", path.c_str());
            } else {
                vekWriteImageGZip(img.get(), "%s", path.c_str());
            }
        });
        EXPECT_EQ(out, std::string("\nWarning in ") + fn +
                           ": \nShifting image values from [-5,10] to [0,15] on the original image\n\n");
        // The shift is done in place: after the call the caller holds the new values, and the old
        // ones can be had back only by someone who knows the offset.
        EXPECT_EQ(valuesOf(img.get()), std::vector<int>({0, 5, 8, 15}));
        ImageHolder back(std::strcmp(fn, "vekWriteImage") == 0 ? vekReadImage("%s", path.c_str())
                                                               : vekReadImageGZip("%s", path.c_str()));
        EXPECT_EQ(valuesOf(back.get()), std::vector<int>({0, 5, 8, 15}));
    }
    // A range beyond 32 bits cannot be shifted into the file: refused before the image changes.
    ImageHolder wide(imageOf(2, 1, 1, {INT_MIN, 1}));
    const std::string path = dir / "wide.scn";
    EXPECT_EQ(fatalOf([&] { vekWriteImage(wide.get(), "%s", path.c_str()); }),
              "vekWriteImage: Cannot write image values from -2147483648 to 1: their range does not fit in 32 bits");
    EXPECT_EQ(valuesOf(wide.get()), std::vector<int>({INT_MIN, 1}));
    EXPECT_FALSE(exists(path));
}

TEST(SceneFile, MalformedPlainScenesAreRefused) {
    ScratchDir dir;
    const std::string path = dir / "bad.scn";
    // The cases go through the header in reading order: type, sizes, voxel sizes, width, then
    // samples. 65536 * 65536 is 2^32 voxels, too many for an int count, so it fails as a size.
    // 40000 * 40000 is 1600000000, which an int can hold, so that header is accepted as a size and
    // fails for the missing samples.
    struct Case {
        std::string content;
        const char *message;
    } cases[] = {
        {"", "vekReadImage: Reading error: Image type"},
        {"SCX 1 1 1 1 1 1 8\n", "vekReadImage: Invalid file type"},
        {"SCN 1 x", "vekReadImage: Reading error: Image resolution/size"},
        {"SCN 1 -1 1", "vekReadImage: Reading error: Image resolution/size"},
        {"SCN 65536 65536 1 1 1 1 8\n", "vekReadImage: Reading error: Image resolution/size"},
        // No voxels, but offset tables of 2.5 GB.
        {"SCN 2 643838085 0 1 1 1 32\n", "vekReadImage: Reading error: Image resolution/size"},
        {"SCN 1 1 1 1 1", "vekReadImage: Reading error: Pixel/Voxel size"},
        {"SCN 1 1 1 1 1 1", "vekReadImage: Reading error"},
        {"SCN 1 1 1 1 1 1 12\n", "vekReadImage: Input scene must be 8, 16, or 32 bit"},
        {"SCN 2 2 1 1 1 1 8\n" + bytes({1, 2, 3}), "vekReadImage: Reading error"},
        {"SCN 2 1 1 1 1 1 16\n" + bytes({1, 2, 3}), "vekReadImage: Reading error 16 bits"},
        {"SCN 2 1 1 1 1 1 32\n" + bytes({1, 2, 3, 4}), "vekReadImage: Reading error"},
        // A header promising 1.6 billion bytes is refused before anything is allocated for it.
        {"SCN 40000 40000 1 1 1 1 8\n" + bytes({1, 2}), "vekReadImage: Reading error"},
    };
    for (const Case &c : cases) {
        writeFile(path, c.content);
        // The content is added to the failure output because all cases share one file name.
        EXPECT_EQ(fatalOf([&] { vekReadImage("%s", path.c_str()); }), c.message) << c.content;
    }
    EXPECT_EQ(fatalOf([&] { vekReadImage("%s", (dir / "none.scn").c_str()); }),
              "vekReadImage: Cannot open file: \"" + (dir / "none.scn") + "\"");
}

TEST(SceneFile, MalformedCompressedScenesAreRefused) {
    ScratchDir dir;
    const std::string path = dir / "bad.zscn";
    // The reader expects the whole header on the first line and quotes the line it got when it
    // does not match. Short data is counted in voxels and not in bytes: four bytes at 32 bits are
    // reported as 1 voxel read.
    struct Case {
        std::string content;
        const char *message;
    } cases[] = {
        // A plain scene compressed by another tool has a four-line header.
        {"SCN\n2 1 1\n1 1 1\n8\n" + bytes({1, 2}),
         "vekReadImageGZip: Reading error! Image header does not match what is expected: SCN\n"},
        {"SCX 2 1 1 1 1 1 8\n", "vekReadImageGZip: Invalid file type"},
        {"SCN 2 1 1 1 1 1 9\n", "vekReadImageGZip: Input scene must be 8, 16, or 32 bit"},
        {"SCN 4 1 1 1 1 1 8\n" + bytes({7}), "vekReadImageGZip: Reading error 8 bits. 1 voxels read when 4 were expected"},
        {"SCN 2 1 1 1 1 1 32\n" + bytes({7, 0, 0, 0}),
         "vekReadImageGZip: Reading error 32 bits. 1 voxels read when 2 were expected"},
        {"SCN 40000 40000 1 1 1 1 16\n",
         "vekReadImageGZip: Reading error! Image header does not match what is expected: SCN 40000 40000 1 1 1 1 16\n"},
    };
    for (const Case &c : cases) {
        writeGzip(path, c.content);
        EXPECT_EQ(fatalOf([&] { vekReadImageGZip("%s", path.c_str()); }), c.message) << c.content;
    }
}

// ---- PNM files ------------------------------------------------------------------------------------------

TEST(PnmFile, P5ReadsBytesAndBigEndianPairsAfterComments) {
    // PNM stores wide samples with the high byte first, the reverse of scene files. The bytes 01
    // 02 mean 258 here and 513 in a scene.
    ScratchDir dir;
    const std::string p8 = dir / "a.pgm", p16 = dir / "b.pgm";
    writeFile(p8, "P5\n# made by hand\n# second line\n3 1\n255 rest of the line\n" + bytes({0, 7, 255}));
    writeFile(p16, "P5 2 1 65535\n" + bytes({0x01, 0x02, 0xff, 0xfe}));
    ImageHolder a(vekReadImageP5("%s", p8.c_str()));
    EXPECT_EQ(valuesOf(a.get()), std::vector<int>({0, 7, 255}));
    // PNM has no voxel size and no third dimension, so the reader sets 1 by 1 in the plane and a
    // depth of 0.
    EXPECT_EQ(voxelSizeOf(a.get()), std::vector<float>({1.0f, 1.0f, 0.0f}));
    ImageHolder b(vekReadImageP5("%s", p16.c_str()));
    EXPECT_EQ(valuesOf(b.get()), std::vector<int>({258, 65534}));
}

TEST(PnmFile, MalformedPnmFilesAreRefused) {
    ScratchDir dir;
    const std::string path = dir / "bad.pnm";
    // A maximum value from 1 to 65535 is accepted, and above 255 each sample takes two bytes. So a
    // 2 by 1 P5 file with maximum 1000 needs 4 bytes and fails with 3, and a single P6 pixel with
    // maximum 1023 needs 6 and fails with 5. A file with a zero width is refused as well when its
    // other dimension is huge.
    struct Case {
        int reader; // 5, 2 or 6
        std::string content;
        const char *message;
    } cases[] = {
        {5, "", "vekReadImageP5: Reading error"},
        {5, "P6 1 1 255\n", "vekReadImageP5: Invalid image type"},
        {5, "P5 1\n", "vekReadImageP5: Reading error"},
        {5, "P5 1 1\n", "vekReadImageP5: Reading error"},
        {5, "P5 1 1 0\n" + bytes({0}), "vekReadImageP5: Invalid maximum value"},
        {5, "P5 1 1 65536\n" + bytes({0, 0}), "vekReadImageP5: Invalid maximum value"},
        {5, "P5 2 2 255\n" + bytes({1, 2, 3}), "vekReadImageP5: Reading error"},
        {5, "P5 2 1 1000\n" + bytes({1, 2, 3}), "vekReadImageP5: Reading error"},
        {5, "P5 40000 40000 255\n" + bytes({1}), "vekReadImageP5: Reading error"},
        {5, "P5 -3 1 255\n" + bytes({1}), "vekReadImageP5: Reading error"},
        {5, "P5 0 900000000 255\n", "vekReadImageP5: Reading error"},
        {2, "P5 1 1 255\n1", "vekReadImageP2: Invalid image type"},
        {2, "P2 3 1 255\n1 2", "vekReadImageP2: Reading error"},
        {2, "P2 40000 40000 255\n1 2 3", "vekReadImageP2: Reading error"},
        {6, "P6 1 1 70000\n", "vekReadImageP6: Invalid maximum value"},
        // A short P6 file is an error, not an image padded with zeros.
        {6, "P6 2 1 255\n" + bytes({1, 2, 3, 4, 5}), "vekReadImageP6: Reading error"},
        {6, "P6 1 1 1023\n" + bytes({1, 2, 3, 4, 5}), "vekReadImageP6: Reading error"},
        {6, "P6 40000 40000 255\n" + bytes({1, 2, 3}), "vekReadImageP6: Reading error"},
    };
    for (const Case &c : cases) {
        writeFile(path, c.content);
        // Just one branch matches the case. Each reader checks the type for itself, so a P6 file
        // given to the P5 reader is refused and not passed on.
        const std::string got = fatalOf([&] {
            if (c.reader == 5) vekReadImageP5("%s", path.c_str());
            if (c.reader == 2) vekReadImageP2("%s", path.c_str());
            if (c.reader == 6) vekReadImageP6("%s", path.c_str());
        });
        EXPECT_EQ(got, c.message) << c.content;
    }
    EXPECT_EQ(fatalOf([&] { vekReadImageP6("%s", (dir / "none.ppm").c_str()); }),
              "vekReadImageP6: Cannot open file " + (dir / "none.ppm"));
}

TEST(PnmFile, P5WriterPicksItsSampleWidthAndChecksBeforeWriting) {
    ScratchDir dir;
    const std::string path = dir / "w.pgm";
    // A maximum of 200 fits one byte per sample. With 65535 below, each sample takes two bytes,
    // and 258 becomes 1, 2.
    ImageHolder small(imageOf(3, 1, 1, {0, 100, 200}));
    vekWriteImageP5(small.get(), "%s", path.c_str());
    EXPECT_EQ(readFile(path), "P5\n3 1\n255\n" + bytes({0, 100, 200}));
    ImageHolder wide(imageOf(2, 1, 1, {258, 65535}));
    vekWriteImageP5(wide.get(), "%s", path.c_str());
    EXPECT_EQ(readFile(path), "P5\n2 1\n65535\n" + bytes({1, 2, 255, 255}));
    // Negative values keep their 16-bit two's complement, with a warning.
    ImageHolder negative(imageOf(2, 1, 1, {-1, 5}));
    const std::string out = stdoutOf([&] { vekWriteImageP5(negative.get(), "%s", path.c_str()); });
    EXPECT_NE(out.find("Warning in vekWriteImageP5"), std::string::npos) << out;
    // The maximum of 5 would fit a single byte, so it is the negative value that brings in the
    // wide form. -1 is stored as 255, 255, which a reader can only see as 65535: the sign is lost
    // in the file.
    EXPECT_EQ(readFile(path), "P5\n2 1\n65535\n" + bytes({255, 255, 0, 5}));
    // Too large a maximum is refused before the file is created.
    ImageHolder big(imageOf(2, 1, 1, {-4, 70000}));
    const std::string never = dir / "never.pgm";
    // The message gives the maximum first and the minimum second. The maximum of 70000 is what
    // rules the image out, since a negative minimum alone is only warned about.
    EXPECT_EQ(fatalOf([&] { vekWriteImageP5(big.get(), "%s", never.c_str()); }),
              "vekWriteImageP5: Cannot write image as P5 (70000/-4)");
    EXPECT_FALSE(exists(never));
}

TEST(PnmFile, P2WritesDecimalRowsWithTheDepthsMaxval) {
    ScratchDir dir;
    const std::string path = dir / "t.pgm";
    // Holds a negative value and one above 255. As P2 is decimal text, -2 is written as it is and
    // survives the round trip, which it would not in P5.
    ImageHolder img(imageOf(3, 2, 1, {0, 300, 7, -2, 1, 2}));
    vekWriteImageP2(img.get(), "%s", path.c_str());
    // The maximum of 300 is rounded up to 4095, the top of a 12-bit depth. A space follows each
    // number, the last of a row included.
    EXPECT_EQ(readFile(path), "P2\n3 2\n4095\n0 300 7 \n-2 1 2 \n");
    ImageHolder back(vekReadImageP2("%s", path.c_str()));
    EXPECT_EQ(valuesOf(back.get()), valuesOf(img.get()));
    EXPECT_EQ(voxelSizeOf(back.get()), std::vector<float>({1.0f, 1.0f, 0.0f}));
}

TEST(PnmFile, P6ReadsEightBitRgbThroughTheStudioSwingConversion) {
    ScratchDir dir;
    const std::string path = dir / "c.ppm";
    // Three pixels, black, white and pure red, with three bytes each.
    writeFile(path, "P6\n# comment\n3 1\n255\n" + bytes({0, 0, 0, 255, 255, 255, 255, 0, 0}));
    ImageHolder img(vekReadImageP6("%s", path.c_str()));
    ASSERT_TRUE(vekIsColorImage(img.get()));
    EXPECT_EQ(colourOf(img.get(), 0), std::vector<int>({16, 128, 128}));
    // In this range black has luma 16 and white 235. White gives 127 in the last channel where
    // black gives 128, so the expected values pin down the conversion's rounding as well as its
    // formula.
    EXPECT_EQ(colourOf(img.get(), 1), std::vector<int>({235, 128, 127}));
    EXPECT_EQ(colourOf(img.get(), 2), std::vector<int>({81, 90, 239}));
    EXPECT_EQ(voxelSizeOf(img.get()), std::vector<float>({1.0f, 1.0f, 0.0f}));
}

TEST(PnmFile, P6ReadsWideSamplesIntoTheNextBt2020Depth) {
    ScratchDir dir;
    const std::string path = dir / "w.ppm";
    // The maximum value in the file gives the input depth, and the image is stored one step deeper
    // along 10, 12 and 16, with 16 staying at 16. Deeper storage leaves room for the rounding of
    // the conversion.
    struct Case {
        int maxval, inDepth, outDepth;
    } cases[] = {{1023, 10, 12}, {4095, 12, 16}, {65535, 16, 16}, {256, 8, 10}};
    for (const Case &c : cases) {
        const int r = c.maxval, g = c.maxval / 3, b = 1;
        // Splits each sample into a high and a low byte. For a maximum of 1023, green is 341 and
        // is written as 1, 85. The three channels differ, so a swapped pair cannot pass unnoticed.
        writeFile(path, "P6\n1 1\n" + std::to_string(c.maxval) + "\n" +
                            bytes({r >> 8, r & 255, g >> 8, g & 255, b >> 8, b & 255}));
        ImageHolder img(vekReadImageP6("%s", path.c_str()));
        // The expected colour comes from the library's own conversion. The test therefore checks
        // the byte order and the chosen depths, and not the conversion formula.
        EXPECT_EQ(colourOf(img.get(), 0), channels(vekRGBtoYCbCrBT2020(vekRGBColor(r, g, b), c.inDepth, c.outDepth)))
            << c.maxval;
    }
}

TEST(PnmFile, P6WriterChoosesTheSmallestBt2020DepthAndRoundTrips) {
    ScratchDir dir;
    const std::string path = dir / "out.ppm";
    // The depth is the smallest whose top value holds the image maximum: 1023 still goes into 10
    // bits, and 3000 needs 12.
    struct Case {
        int maximum;
        const char *maxval;
        int depth;
    } cases[] = {{256, "1023", 10}, {1023, "1023", 10}, {3000, "4095", 12}, {60000, "65535", 16}};
    for (const Case &c : cases) {
        // The image is created with depth 16 in all cases, yet the header must follow the values
        // found in it.
        ImageHolder img(vekCreateColorImage(2, 1, 1, 16));
        img->val[0] = c.maximum;
        img->val[1] = c.maximum / 2;
        // Gives the second voxel a chroma unlike the first one's, so a writer that mixed up voxels
        // or channels would be caught.
        img->Cb[1] = static_cast<unsigned short>(c.maximum / 3);
        vekWriteImageP6(img.get(), "%s", path.c_str());
        const std::string text = readFile(path);
        const std::string header = std::string("P6\n2 1\n") + c.maxval + "\n";
        ASSERT_EQ(text.substr(0, header.size()), header);
        // Two voxels of three two-byte samples make 12 bytes. This has to be an ASSERT because the
        // loop below indexes into the text.
        ASSERT_EQ(text.size(), header.size() + 12);
        for (int p = 0; p < 2; p++) {
            // Input and output depth are the same on writing, while the reader widens to the next
            // depth.
            const vekColor want = vekYCbCrBT2020toRGB(vekRGBColor(img->val[p], img->Cb[p], img->Cr[p]), c.depth, c.depth);
            for (int k = 0; k < 3; k++) {
                // Each voxel takes 6 bytes and each channel 2, so channel 2 of voxel 1 starts 10
                // bytes after the header.
                const std::size_t at = header.size() + 6 * p + 2 * k;
                // Where char is signed, a byte above 127 would turn negative and spoil the sum,
                // hence the casts before the shift.
                const int sample = (static_cast<unsigned char>(text[at]) << 8) | static_cast<unsigned char>(text[at + 1]);
                EXPECT_EQ(sample, want.val[k]) << c.maximum << " voxel " << p << " channel " << k;
            }
        }
    }
    // Eight-bit colour survives a write and a read within the conversions' rounding.
    std::vector<vekColor> rgb;
    // The multipliers are odd, so no channel repeats a value within the 64 colours, and they
    // spread over the whole range from 0 to 255.
    for (int i = 0; i < 64; i++) rgb.push_back(vekRGBColor((i * 37) % 256, (i * 91) % 256, (i * 13) % 256));
    ImageHolder img(vek::test::colourImageOf(8, 8, rgb));
    vekWriteImageP6(img.get(), "%s", path.c_str());
    ImageHolder back(vekReadImageP6("%s", path.c_str()));
    for (int p = 0; p < img->n; p++) {
        // The stored channels went to RGB and back with rounding at both steps, so exact equality
        // cannot be asked for.
        for (int k = 0; k < 3; k++) EXPECT_NEAR(colourOf(back.get(), p)[k], colourOf(img.get(), p)[k], 4) << p;
    }
}

TEST(PnmFile, P6WriterRefusesWhatItCannotStoreBeforeCreatingTheFile) {
    ScratchDir dir;
    const std::string path = dir / "never.ppm";
    ImageHolder grey(imageOf(1, 1, 1, {3}));
    EXPECT_EQ(fatalOf([&] { vekWriteImageP6(grey.get(), "%s", path.c_str()); }), "vekWriteImageP6: Image is not colored");
    // The lowest and highest values a P6 sample can take are 0 and 65535. The two values tried
    // here, -1 and 65536, lie just outside them.
    ImageHolder negative(vekCreateColorImage(1, 1, 1, 8));
    negative->val[0] = -1;
    EXPECT_EQ(fatalOf([&] { vekWriteImageP6(negative.get(), "%s", path.c_str()); }),
              "vekWriteImageP6: Cannot write image as P6");
    negative->val[0] = 65536;
    EXPECT_EQ(fatalOf([&] { vekWriteImageP6(negative.get(), "%s", path.c_str()); }),
              "vekWriteImageP6: Cannot write image as P6");
    // One check covers all three attempts, as they share the path.
    EXPECT_FALSE(exists(path));
}

// /dev/full opens normally and fails on writing with ENOSPC. Output as small as this can sit in a
// buffer until it is flushed or closed, so a writer that does not check those steps would report
// success.
TEST(ImageWriters, AFailedWriteIsAnErrorNamingTheFile) {
    ImageHolder grey(imageOf(2, 1, 1, {1, 300}));
    ImageHolder colour(vekCreateColorImage(2, 1, 1, 8));
    EXPECT_EQ(fatalOf([&] { vekWriteImage(grey.get(), "/dev/full"); }),
              "vekWriteImage: Cannot write file /dev/full: No space left on device");
    EXPECT_EQ(fatalOf([&] { vekWriteImageGZip(grey.get(), "/dev/full"); }),
              "vekWriteImageGZip: Cannot write file /dev/full: No space left on device");
    EXPECT_EQ(fatalOf([&] { vekWriteImageP5(grey.get(), "/dev/full"); }),
              "vekWriteImageP5: Cannot write file /dev/full: No space left on device");
    EXPECT_EQ(fatalOf([&] { vekWriteImageP2(grey.get(), "/dev/full"); }),
              "vekWriteImageP2: Cannot write file /dev/full: No space left on device");
    EXPECT_EQ(fatalOf([&] { vekWriteImageP6(colour.get(), "/dev/full"); }),
              "vekWriteImageP6: Cannot write file /dev/full: No space left on device");
}

// ---- By extension ---------------------------------------------------------------------------------------

TEST(ImageByExt, ReaderChoosesByLowerCasedExtension) {
    ScratchDir dir;
    ImageHolder img(imageOf(2, 1, 1, {5, 9}));
    // Both .pgm files are read by the same call although one is binary and the other text, so the
    // reader must look at the type inside the file and not only at the name.
    vekWriteImageP5(img.get(), "%s", (dir / "IMG.PGM").c_str());
    vekWriteImageP2(img.get(), "%s", (dir / "text.pgm").c_str());
    vekWriteImageGZip(img.get(), "%s", (dir / "v.scn.gz").c_str());
    vekWriteImage(img.get(), "%s", (dir / "v.SCN").c_str());
    for (const char *name : {"IMG.PGM", "text.pgm", "v.scn.gz", "v.SCN"}) {
        ImageHolder back(vekReadImageByExt("%s/%s", dir.path().c_str(), name));
        EXPECT_EQ(valuesOf(back.get()), valuesOf(img.get())) << name;
    }
    // The double extension is recognised in lower case only.
    writeFile(dir / "IMG.NII.GZ", "x");
    // The one-letter content is no image of any kind, but the message shows that the call stops at
    // the extension.
    EXPECT_EQ(fatalOf([&] { vekReadImageByExt("%s", (dir / "IMG.NII.GZ").c_str()); }),
              "vekReadImageByExt: Invalid image format: \".gz\" - Try .scn, .zscn, .scn.gz, .pgm, .pgm, .png, .nii, "
              ".nii.gz, .hdr");
    writeFile(dir / "a.TIFF", "x");
    EXPECT_EQ(fatalOf([&] { vekReadImageByExt("%s", (dir / "a.TIFF").c_str()); }),
              "vekReadImageByExt: vek do not support (yet) tiff format");
    // NIfTI's own reader takes upper-case extensions no further.
    writeFile(dir / "BRAIN.NII", "x");
    EXPECT_EQ(fatalOf([&] { vekReadImageByExt("%s", (dir / "BRAIN.NII").c_str()); }),
              "vekReadImageNIfTI: Invalid file format: .NII. Try .nii, .nii.gz, or .hdr");
    // Existence is checked ahead of the format, so the caller gets this message and not one from
    // the PNG reader.
    EXPECT_EQ(fatalOf([&] { vekReadImageByExt("%s", (dir / "none.png").c_str()); }),
              "vekReadImageByExt: Image " + (dir / "none.png") + " does not exist");
    // The extension leads to two possible PNM readers, and an empty file has no type to choose
    // between them.
    writeFile(dir / "empty.pgm", "");
    EXPECT_EQ(fatalOf([&] { vekReadImageByExt("%s", (dir / "empty.pgm").c_str()); }),
              "vekReadImageByExt: Reading Error");
}

TEST(ImageByExt, WriterChoosesByExtensionAndCreatesTheParentDirectory) {
    ScratchDir dir;
    // A grey .pgm is written as binary P5 when its maximum fits 8 bits and as text P2 above that,
    // so 200 and 300 fall on different sides.
    ImageHolder small(imageOf(2, 1, 1, {0, 200}));
    ImageHolder large(imageOf(2, 1, 1, {0, 300}));
    vekWriteImageByExt(small.get(), "%s/new/sub/a.pgm", dir.path().c_str());
    EXPECT_EQ(readFile(dir / "new/sub/a.pgm").substr(0, 11), "P5\n2 1\n255\n");
    vekWriteImageByExt(large.get(), "%s", (dir / "b.PGM").c_str());
    EXPECT_EQ(readFile(dir / "b.PGM"), "P2\n2 1\n4095\n0 300 \n");
    vekWriteImageByExt(large.get(), "%s", (dir / "c.Zscn").c_str());
    // readGzip would also return a plain scene, so the space after SCN is what tells the
    // compressed one-line header from the plain one, where a line break follows.
    EXPECT_EQ(readGzip(dir / "c.Zscn").substr(0, 4), "SCN ");
    ImageHolder colour(vekCreateColorImage(1, 1, 1, 8));
    vekWriteImageByExt(colour.get(), "%s", (dir / "d.ppm").c_str());
    EXPECT_EQ(readFile(dir / "d.ppm").substr(0, 11), "P6\n1 1\n255\n");
    // A null image is only warned about: the call returns and the process goes on.
    EXPECT_EQ(stdoutOf([] { vekWriteImageByExt(nullptr, "whatever.png"); }),
              "\nWarning in vekWriteImageByExt: \nImage is NULL... Nothing to write\n");
    EXPECT_EQ(fatalOf([&] { vekWriteImageByExt(small.get(), "%s", (dir / "a.tif").c_str()); }),
              "vekWriteImageByExt: vek do not support (yet) tiff format");
    // Grey images go to the NIfTI and Analyze writers, and come back through the reader by
    // extension.
    ImageHolder vol(imageOf(2, 2, 2, {0, 1, 2, 3, 4, 5, 6, 700}));
    // A voxel depth unlike the other two sizes shows that the spacing travels through the file and
    // is not a default.
    vol->dz = 3.0f;
    for (const char *name : {"v.nii", "v.nii.gz", "v.hdr"}) {
        vekWriteImageByExt(vol.get(), "%s/nifti/%s", dir.path().c_str(), name);
        ImageHolder back(vekReadImageByExt("%s/nifti/%s", dir.path().c_str(), name));
        EXPECT_EQ(valuesOf(back.get()), valuesOf(vol.get())) << name;
        EXPECT_EQ(back->dz, 3.0f) << name;
    }
    // The type mark sits in the last four bytes of the 348-byte header. The length is passed to
    // the string constructor because the mark ends in a zero byte, which would otherwise be cut
    // off.
    EXPECT_EQ(readFile(dir / "nifti/v.nii").substr(344, 4), std::string("n+1\0", 4));
    EXPECT_EQ(readFile(dir / "nifti/v.hdr").size(), 348u);
    // The samples of the .hdr form are in a separate .img file. The maximum of 700 needs 16 bits,
    // so 8 voxels make 16 bytes.
    EXPECT_EQ(readFile(dir / "nifti/v.img").size(), 16u);
    // 300 characters are already over the limit before the extension is added, so the name must be
    // refused and not cut short.
    const std::string longName(300, 'x');
    EXPECT_EQ(fatalOf([&] { vekWriteImageByExt(small.get(), "%s.pgm", longName.c_str()); }),
              "vekWriteImageByExt: Path or argument list longer than 299 characters");
}

TEST(ImageByExtDeathTest, UnknownExtensionForAGreyImagePrintsTheListAndExits) {
    ScratchDir dir;
    ImageHolder img(imageOf(1, 1, 1, {1}));
    // The message shows the lower-cased extension. A grey image with such a name does not go to
    // the converter, as a colour image would.
    const std::string path = dir / "a.BMP";
    // The list goes to standard output; the child sends it to standard error for the match.
    EXPECT_EXIT(
        {
            dup2(STDERR_FILENO, STDOUT_FILENO);
            vekWriteImageByExt(img.get(), "%s", path.c_str());
        },
        ::testing::ExitedWithCode(255),
        "Invalid image format: \\.bmp\\. Please select among the accepted ones: \\.scn, \\.zscn, \\.scn\\.gz, "
        "\\.ppm, \\.pgm, \\.png, \\.nii, \\.hdr, \\.img");
    // The call ran in a child process, but parent and child share the file system, so a file made
    // there would be seen here.
    EXPECT_FALSE(exists(path));
}

TEST(ImageByExtDeathTest, UpperCaseNIfTIAndAnalyzeNamesAreRefused) {
    // The dispatchers lower-case the extension, but the NIfTI and Analyze readers and writers match
    // the name as written, and a double extension is recognised in lower case only: "VOL.NII.GZ" has
    // the extension .GZ. Each file read holds a volume that its lower-case name reads back.
    ScratchDir dir;
    ImageHolder vol(imageOf(2, 2, 2, {0, 1, 2, 3, 4, 5, 6, 700}));
    // The messages are regular expressions, hence the escaped dots. Without the escapes a dot
    // would match any character.
    struct Case {
        const char *lower, *upper, *readMessage, *writeMessage;
    };
    const Case cases[] = {
        {"v.nii", "VOL.NII", "Error in vekReadImageNIfTI: \nInvalid file format: \\.NII\\. Try \\.nii, \\.nii\\.gz, or \\.hdr",
         "Error in vekWriteImageNIfTI: \nInvalid file format: \\.NII\\. Try \\.nii, or \\.hdr"},
        {"v.nii.gz", "VOL.NII.GZ",
         "Error in vekReadImageByExt: \nInvalid image format: \"\\.gz\" - Try \\.scn, \\.zscn, \\.scn\\.gz, \\.pgm, "
         "\\.pgm, \\.png, \\.nii, \\.nii\\.gz, \\.hdr",
         "Invalid image format: \\.gz\\. Please select among the accepted ones: \\.scn, \\.zscn, \\.scn\\.gz, "
         "\\.ppm, \\.pgm, \\.png, \\.nii, \\.hdr, \\.img"},
        {"v.hdr", "VOL.HDR", "Error in vekReadImageNIfTI: \nInvalid file format: \\.HDR\\. Try \\.nii, \\.nii\\.gz, or \\.hdr",
         "Error in vekWriteImageNIfTI: \nInvalid file format: \\.HDR\\. Try \\.nii, or \\.hdr"},
    };
    for (const Case &c : cases) {
        vekWriteImageByExt(vol.get(), "%s", (dir / c.lower).c_str());
        // Copies a valid file byte for byte under the upper-case name, so only the name can be the
        // cause of the refusal.
        writeFile(dir / c.upper, readFile(dir / c.lower));
        ImageHolder back(vekReadImageByExt("%s", (dir / c.lower).c_str()));
        ASSERT_EQ(valuesOf(back.get()), valuesOf(vol.get())) << c.lower;
    }
    // A .hdr file has its samples in a partner file, so the upper-case pair needs both halves.
    // This must follow the loop, which is where v.img is written.
    writeFile(dir / "VOL.IMG", readFile(dir / "v.img"));
    for (const Case &c : cases) {
        // The written file gets a name of its own, such as NEWVOL.NII, because the upper-case file
        // to be read exists already and would hide a file made by mistake.
        const std::string upper = dir / c.upper, written = dir / (std::string("NEW") + c.upper);
        EXPECT_EXIT(vekReadImageByExt("%s", upper.c_str()), ::testing::ExitedWithCode(255), c.readMessage) << c.upper;
        // The unknown extension's list goes to standard output; the child sends it to standard error.
        EXPECT_EXIT(
            {
                dup2(STDERR_FILENO, STDOUT_FILENO);
                vekWriteImageByExt(vol.get(), "%s", written.c_str());
            },
            ::testing::ExitedWithCode(255), c.writeMessage)
            << c.upper;
        EXPECT_FALSE(exists(written)) << c.upper;
    }
}

TEST(ImageByExt, NamesAndFormats) {
    ImageHolder grey(vekCreateImage(2, 2, 1));
    ImageHolder colour(vekCreateColorImage(2, 2, 1, 8));
    ImageHolder colour3d(vekCreateColorImage(2, 2, 3, 8));
    EXPECT_EQ(vek::test::take(vekImageExt(grey.get())), ".pgm");
    EXPECT_EQ(vek::test::take(vekImageExt(colour.get())), ".ppm");
    // A colour volume gets the scene extension and not .ppm, since a PPM holds a single plane.
    EXPECT_EQ(vek::test::take(vekImageExt(colour3d.get())), ".scn");
    EXPECT_TRUE(vekIsValidFormat("a/b.png"));
    EXPECT_TRUE(vekIsValidFormat("b.scn.gz"));
    EXPECT_TRUE(vekIsValidFormat("b.mimg"));
    // The format checks compare the extension as written, unlike the reader and writer by
    // extension, which lower-case it first.
    EXPECT_FALSE(vekIsValidFormat("b.PNG"));
    EXPECT_FALSE(vekIsValidFormat("b.bmp"));
    EXPECT_FALSE(vekIsValidFormat("noext"));
    EXPECT_TRUE(vekIsValid3DFormat("b.nii.gz"));
    EXPECT_TRUE(vekIsValid3DFormat("b.hdr"));
    EXPECT_FALSE(vekIsValid3DFormat("b.png"));
}

// ---- The external converter -----------------------------------------------------------------------

TEST(Converter, ColourWritePassesBothPathsLiterallyWithoutAShell) {
    ScratchDir dir;
    // The stub's body is a shell script in which $1 is the source and $2 the destination. A plain
    // copy makes the converter's input visible in the final file.
    StubConverter stub("cp \"$1\" \"$2\"");
    ImageHolder colour(vekCreateColorImage(2, 1, 1, 8));
    // The name holds both kinds of quotes and two kinds of command substitution. If a shell ever
    // parsed it, the touch would leave a file called pwned.
    const std::string target = dir / "it's a \"test\" $(touch pwned) `id`.jpg";
    vekWriteImageByExt(colour.get(), "%s", target.c_str());
    const std::vector<std::string> args = stub.args();
    ASSERT_EQ(args.size(), 2u);
    // The converter writes in the private directory, a file of the target's extension (from which
    // it takes the format), which the library then writes to the target; it is gone afterwards.
    EXPECT_EQ(args[1].rfind("/tmp/", 0), 0u) << args[1];
    // 14 is the length of the expected tail, ten characters for the name with its slash and four
    // for the extension.
    EXPECT_EQ(args[1].substr(args[1].size() - 14), "/converted.jpg");
    EXPECT_FALSE(exists(args[1]));
    // The temporary is a PPM in a private directory, gone afterwards.
    EXPECT_EQ(args[0].substr(args[0].size() - 9), "/temp.ppm");
    EXPECT_EQ(args[0].rfind("/tmp/", 0), 0u);
    EXPECT_FALSE(exists(args[0]));
    // Cutting off the 9 characters of the file name leaves the private directory, which must be
    // gone as well as its contents.
    EXPECT_FALSE(exists(args[0].substr(0, args[0].size() - 9)));
    EXPECT_EQ(readFile(target).substr(0, 11), "P6\n2 1\n255\n");
    // A touch with a relative name acts in the current directory, so that is looked at as well as
    // the scratch directory.
    EXPECT_FALSE(exists("pwned"));
    EXPECT_FALSE(exists(dir / "pwned"));
}

TEST(Converter, ColourImageBoundForNIfTIOrAnalyzeIsRefusedBeforeAnythingIsMade) {
    // The converter writes neither format: it would leave a colour image under such a name in
    // another one (the stub's copy, a PPM, stands for that). Any letter case is refused, the parent
    // directory is not made and the converter not run; every other name still goes through it.
    ScratchDir dir;
    ImageHolder colour(vekCreateColorImage(2, 1, 1, 8));
    struct Case {
        const char *name;
        bool refused;
    };
    // Only .nii, .nii.gz and .hdr are refused, in any mix of case. The names .img and a bare .gz
    // still reach the converter.
    const Case cases[] = {{"c.nii", true},   {"c.nii.gz", true}, {"c.hdr", true},  {"COL.NII", true},
                          {"C.Nii.Gz", true}, {"COL.HDR", true},  {"c.jpg", false}, {"COL.JPG", false},
                          {"c.img", false},   {"c.gz", false}};
    for (const Case &c : cases) {
        // A fresh stub for each case keeps a log left by an earlier one from being taken for this
        // one's.
        StubConverter stub("cp \"$1\" \"$2\"");
        // The parent directory is named after the case and does not exist yet. An accepted write
        // has to create it, and a refused one must leave it missing.
        const std::string parent = dir / c.name, target = parent + "/" + c.name;
        if (c.refused) {
            EXPECT_EQ(fatalOf([&] { vekWriteImageByExt(colour.get(), "%s", target.c_str()); }),
                      "vekWriteImageByExt: Cannot write colour image " + target +
                          ": NIfTI and Analyze files are written from grey images only, and the converter writes "
                          "neither format");
            EXPECT_FALSE(exists(parent)) << c.name;
            EXPECT_FALSE(exists(stub.log())) << c.name;
        } else {
            vekWriteImageByExt(colour.get(), "%s", target.c_str());
            EXPECT_EQ(stub.args().size(), 2u) << c.name;
            EXPECT_EQ(readFile(target).substr(0, 11), "P6\n2 1\n255\n") << c.name;
        }
    }
}

TEST(Converter, RelativeNameWithALeadingDashIsNotAnOption) {
    ScratchDir dir;
    StubConverter stub("cp \"$1\" \"$2\"");
    ImageHolder colour(vekCreateColorImage(2, 1, 1, 8));
    // The target has to be relative for its first character to be the dash, so the test moves into
    // the scratch directory. An absolute path would start with a slash.
    vek::test::WorkingDir cwd(dir.path());
    vekWriteImageByExt(colour.get(), "-out.bmp");
    ASSERT_EQ(stub.args().size(), 2u);
    // Option parsers look at the first character of an argument, so this one is what decides.
    EXPECT_NE(stub.args()[1][0], '-');
    EXPECT_TRUE(exists(dir / "-out.bmp"));
    EXPECT_FALSE(exists(stub.args()[1])) << "the converter's output replaced the target";
}

TEST(Converter, FailureOrMissingOutputIsAnError) {
    ScratchDir dir;
    ImageHolder colour(vekCreateColorImage(2, 1, 1, 8));
    ImageHolder grey(imageOf(2, 1, 1, {1, 2}));
    const std::string target = dir / "a.bmp";
    {
        // The three calls share one failing converter, and each reports the error under its own
        // name and wording.
        StubConverter failing("exit 1");
        EXPECT_EQ(fatalOf([&] { vekWriteImageByExt(colour.get(), "%s", target.c_str()); }),
                  "vekWriteImageByExt: Program convert failed or is not installed");
        EXPECT_EQ(fatalOf([&] { vekReadImageAsP5("%s", target.c_str()); }), "vekReadImageAsP5: Command error");
        EXPECT_EQ(fatalOf([&] { vekWriteImageExtFormat(grey.get(), "%s", target.c_str()); }),
                  "vekWriteImageExtFormat: Command error");
    }
    {
        // Status 0 without an output is no success: nothing stale can be read back.
        StubConverter silent("exit 0");
        EXPECT_EQ(fatalOf([&] { vekReadImageAsP6("%s", target.c_str()); }), "vekReadImageAsP6: Command error");
        EXPECT_EQ(fatalOf([&] { vekWriteImageByExt(colour.get(), "%s", target.c_str()); }),
                  "vekWriteImageByExt: Program convert failed or is not installed");
    }
    {
        // An empty directory as the whole PATH means that no program is found at all, a different
        // route to the same message as a converter that ran and failed.
        ScratchDir empty;
        const char *old = std::getenv("PATH");
        const std::string saved = old != nullptr ? old : "";
        setenv("PATH", empty.path().c_str(), 1);
        EXPECT_EQ(fatalOf([&] { vekReadImageAsP5("%s", target.c_str()); }), "vekReadImageAsP5: Command error");
        setenv("PATH", saved.c_str(), 1);
    }
    // By now no stub is in place, and the message concerns the dimensions and not the converter.
    // The depth is therefore checked before the command could fail.
    ImageHolder volume(vekCreateImage(2, 2, 2));
    EXPECT_EQ(fatalOf([&] { vekWriteImageExtFormat(volume.get(), "%s", target.c_str()); }),
              "vekWriteImageExtFormat: It is not handling 3D images yet");
}

// What a converter call that ends the process printed on standard error, and the status it ended
// with: run in a forked child whose TMPDIR is `tmpdir`, and whose PATH is `path` when not empty.
std::pair<int, std::string> endOfConverterCall(const std::string &tmpdir, const std::string &path,
                                               const std::function<void()> &call) {
    // The file lies beside the directory and not in it, because the caller later requires the
    // directory to be empty.
    const std::string errors = tmpdir + ".stderr";
    const int status = vek::test::inChild(
        [&] {
            // The variables are set in the child only, so the test process keeps its own values.
            setenv("TMPDIR", tmpdir.c_str(), 1);
            if (!path.empty()) setenv("PATH", path.c_str(), 1);
            const int fd = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            // dup2 gives a descriptor that stays open across exec, so messages from the converter
            // land in the same file. The status 126 keeps a failed setup apart from the library's
            // 255.
            if (fd < 0 || dup2(fd, STDERR_FILENO) < 0) return 126;
            call();
            // Reached only when the call returns, so a status of 0 means that the expected error
            // did not happen.
            return 0;
        },
        60);
    const std::string said = readFile(errors);
    std::remove(errors.c_str());
    return {status, said};
}

// Every error that ends a call of the converter route, the call's own (no converter on PATH, no
// output where it was asked for, a converter that made one file per frame) or one of the writers and
// readers it calls (an output that is no image, a target that cannot be opened), leaves TMPDIR as it
// found it: the private folder goes, with the image written for the converter and all it made.
TEST(Converter, AnErrorThatEndsTheProcessLeavesTmpdirAsItFoundIt) {
    ScratchDir dir, tmpdir, nowhere;
    ImageHolder colour(vekCreateColorImage(2, 1, 1, 8));
    ImageHolder grey(imageOf(2, 1, 1, {1, 2}));
    const std::string bmp = dir / "a.bmp", gif = dir / "a.gif", folder = dir / "folder.gif";
    // A directory with the target's name makes the final open fail after the converter has already
    // succeeded, which is the latest point at which files can be left over.
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    struct Case {
        const char *name;
        const char *stub; // the converter's body; null: no converter on PATH
        std::function<void()> call;
        std::string said;
    };
    // The body for one file per frame takes $2 apart at its last dot: out.gif would become
    // out-0.gif and out-1.gif, and out.gif itself is never made. Both extra files have to be
    // cleared away too, although the library did not name them.
    const Case cases[] = {
        {"no converter, colour image by extension", nullptr,
         [&] { vekWriteImageByExt(colour.get(), "%s", bmp.c_str()); },
         "Error in vekWriteImageByExt: \nProgram convert failed or is not installed\n"},
        {"no converter, reading", nullptr, [&] { vekReadImageAsP5("%s", bmp.c_str()); },
         "Error in vekReadImageAsP5: \nCommand error\n"},
        {"one file per frame", "cp \"$1\" \"${2%.*}-0.${2##*.}\"; cp \"$1\" \"${2%.*}-1.${2##*.}\"",
         [&] { vekWriteImageExtFormat(grey.get(), "%s", gif.c_str()); },
         "Error in vekWriteImageExtFormat: \nCommand error\n"},
        {"an output that is no image", "printf 'not an image' > \"$2\"",
         [&] { vekReadImageAsP6("%s", bmp.c_str()); }, "Error in vekReadImageP6: \nInvalid image type\n"},
        {"a target that cannot be opened", "cp \"$1\" \"$2\"",
         [&] { vekWriteImageByExt(colour.get(), "%s", folder.c_str()); }, "Cannot open file " + folder},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<StubConverter> stub(c.stub != nullptr ? new StubConverter(c.stub) : nullptr);
        // An empty string leaves PATH alone, so the child inherits the one through which the stub
        // is found. Otherwise PATH is set to the empty directory.
        const std::string path = c.stub != nullptr ? "" : nowhere.path();
        const auto [status, said] = endOfConverterCall(tmpdir.path(), path, c.call);
        EXPECT_EQ(status, 255) << said;
        // Only a part is searched for, since the captured text can hold more than this message.
        EXPECT_NE(said.find(c.said), std::string::npos) << said;
        // The directory is shared by all cases, so a leftover from one would make the later ones
        // fail as well. The trace name tells which came first.
        EXPECT_EQ(vek::test::listDir(tmpdir.path()), std::vector<std::string>{});
    }
}

TEST(Converter, ReadsAndWritesThroughTemporaryPnmFiles) {
    ScratchDir dir;
    // The stub stands for a converter that understands the source: it hands back a known file.
    const std::string pgm = dir / "known.pgm", ppm = dir / "known.ppm";
    writeFile(pgm, "P5 2 1 255\n" + bytes({3, 4}));
    writeFile(ppm, "P6 1 1 255\n" + bytes({255, 0, 0}));
    {
        // The stub picks its answer by the extension of the destination, so the two readers get
        // files of different types from the same source name.
        StubConverter stub("case \"$2\" in *.pgm) cp '" + pgm + "' \"$2\";; *) cp '" + ppm + "' \"$2\";; esac");
        ImageHolder a(vekReadImageAsP5("%s", (dir / "photo.webp").c_str()));
        // photo.webp is never created. The values can only have come from the known file, by way
        // of the temporary one.
        EXPECT_EQ(valuesOf(a.get()), std::vector<int>({3, 4}));
        EXPECT_EQ(stub.args()[0], dir / "photo.webp");
        EXPECT_EQ(stub.args()[1].substr(stub.args()[1].size() - 9), "/temp.pgm");
        ImageHolder b(vekReadImageAsP6("%s", (dir / "photo.webp").c_str()));
        EXPECT_EQ(colourOf(b.get(), 0), std::vector<int>({81, 90, 239}));
    }
    {
        StubConverter stub("cp \"$1\" \"$2\"");
        ImageHolder grey(imageOf(2, 1, 1, {1, 2}));
        vekWriteImageExtFormat(grey.get(), "%s", (dir / "out.gif").c_str());
        EXPECT_EQ(readFile(dir / "out.gif"), "P5\n2 1\n255\n" + bytes({1, 2}));
        EXPECT_EQ(stub.args()[0].substr(stub.args()[0].size() - 9), "/temp.pgm");
    }
}

TEST(Converter, RoundTripThroughImageMagick) {
    // Only ImageMagick's convert is trusted to convert; whatever else is first on PATH is not used.
    FILE *p = popen("/usr/bin/convert -version 2>/dev/null", "r");
    char line[256] = "";
    if (p != nullptr) {
        if (std::fgets(line, sizeof line, p) == nullptr) line[0] = '\0';
        pclose(p);
    }
    // A missing or different program fails the test instead of skipping it.
    ASSERT_NE(std::strstr(line, "ImageMagick"), nullptr)
        << "/usr/bin/convert is not ImageMagick's (package imagemagick)";
    const char *old = std::getenv("PATH");
    const std::string saved = old != nullptr ? old : "";
    setenv("PATH", "/usr/bin:/bin", 1);
    ScratchDir dir;
    std::vector<vekColor> rgb;
    // Red rises from 0 to 220 while green falls from 255 to 35, and blue jumps about, so the
    // twelve pixels have clearly different colours.
    for (int i = 0; i < 12; i++) rgb.push_back(vekRGBColor(20 * i, 255 - 20 * i, (i * 77) % 256));
    ImageHolder img(vek::test::colourImageOf(4, 3, rgb));
    // A colour image of any name but the library's own formats goes through the converter, which
    // writes the format that the name asks for.
    const std::pair<const char *, std::string> written[] = {{"c.bmp", "BM"}, {"c.jpg", "\xFF\xD8\xFF"}};
    // The first bytes identify the format really written, so a PPM stored under another name would
    // be caught.
    for (const auto &[name, magic] : written) {
        vekWriteImageByExt(img.get(), "%s", (dir / name).c_str());
        EXPECT_EQ(readFile(dir / name).substr(0, magic.size()), magic) << name;
    }
    ImageHolder jpeg(vekReadImageByExt("%s", (dir / "c.jpg").c_str()));
    // JPEG is lossy, so only the kind of image and its size are compared. The BMP below keeps the
    // samples and is compared channel by channel.
    EXPECT_TRUE(vekIsColorImage(jpeg.get()));
    EXPECT_EQ(jpeg->n, img->n);
    ImageHolder back(vekReadImageAsP6("%s", (dir / "c.bmp").c_str()));
    ASSERT_EQ(back->n, img->n);
    for (int q = 0; q < img->n; q++) {
        for (int k = 0; k < 3; k++) EXPECT_NEAR(colourOf(back.get(), q)[k], colourOf(img.get(), q)[k], 4) << q;
    }
    ImageHolder grey(imageOf(3, 1, 1, {0, 128, 255}));
    vekWriteImageExtFormat(grey.get(), "%s", (dir / "g.png").c_str());
    ImageHolder greyBack(vekReadImageAsP5("%s", (dir / "g.png").c_str()));
    // Grey values pass through no colour conversion and PNG is lossless, so they must come back
    // exactly.
    EXPECT_EQ(valuesOf(greyBack.get()), valuesOf(grey.get()));
    setenv("PATH", saved.c_str(), 1);
}

// ---- Image sets ---------------------------------------------------------------------------------------

TEST(ImageSet, ParallelReadEqualsSequentialReadsInSetOrder) {
    ScratchDir dir;
    std::vector<std::string> paths;
    // Nine files in rotation over three formats, so readers for different formats run side by
    // side.
    for (int i = 0; i < 9; i++) {
        // A '%' in a file name must reach the reader as text, not as a format.
        const std::string path = dir / ("im%d%s_" + std::to_string(i) + (i % 3 == 0 ? ".pgm" : i % 3 == 1 ? ".scn" : ".zscn"));
        // The values depend on i, so two images that changed places would be noticed. All have six
        // voxels, as the matrix below needs rows of equal length.
        ImageHolder img(imageOf(3, 2, 1, {i, i + 1, i + 2, 3 * i, 7, 100 + i}));
        vekWriteImageByExt(img.get(), "%s", path.c_str());
        paths.push_back(path);
    }
    vekFileSet *set = vekCreateFileSet(static_cast<long>(paths.size()));
    for (std::size_t i = 0; i < paths.size(); i++) set->files[i] = vekCreateFile("%s", paths[i].c_str());
    vekImageArray *arr = vekReadImageSet(set);
    ASSERT_EQ(arr->n, static_cast<long>(paths.size()));
    for (std::size_t i = 0; i < paths.size(); i++) {
        // A separate sequential read of the same file serves as the reference for each slot, which
        // checks the order as well as the values.
        ImageHolder one(vekReadImageByExt("%s", paths[i].c_str()));
        ASSERT_NE(arr->val[i], nullptr);
        EXPECT_EQ(valuesOf(arr->val[i]), valuesOf(one.get())) << paths[i];
    }
    vekIntMatrix *M = vekReadGrayImageSetAsIntMatrix(set);
    ASSERT_EQ(M->nrows, 9);
    ASSERT_EQ(M->ncols, 6);
    for (int r = 0; r < M->nrows; r++) {
        // tbrow gives the offset at which a row starts within val. Row r must hold the six voxels
        // of image r, in the same order.
        EXPECT_EQ(std::vector<int>(M->val + M->tbrow[r], M->val + M->tbrow[r] + 6), valuesOf(arr->val[r]));
    }
    vekDestroyIntMatrix(&M);
    vekDestroyImageArray(&arr);
    // A later image of another size is named after the loop.
    ImageHolder odd(imageOf(2, 1, 1, {1, 2}));
    vekWriteImageByExt(odd.get(), "%s", (dir / "odd.pgm").c_str());
    // The old entry is destroyed before its slot is overwritten, as the set held the only pointer
    // to it here.
    vekDestroyFile(&set->files[4]);
    set->files[4] = vekCreateFile("%s", (dir / "odd.pgm").c_str());
    // The odd image sits in the middle of the set. Its 2 voxels are measured against the 6 of the
    // others, and the message has to name the file at that position and not the first or last.
    EXPECT_EQ(fatalOf([&] { vekReadGrayImageSetAsIntMatrix(set); }),
              "vekReadGrayImageSetAsIntMatrix: Image " + (dir / "odd.pgm") + " has 2 voxels instead of 6");
    vekDestroyFileSet(&set);
}

} // namespace image_file
