/*
 * Checks reading and writing of NIfTI-1 and Analyze files, using files whose bytes the tests
 * control. NiftiFile builds a header and a data block in memory; tests alter its fields, then save
 * it plain, gzipped or as a header and data pair. Read loads a file and keeps both the image and
 * the printed warnings, while refusals are compared with the exact fatal message. Writers are
 * checked by decoding the raw header with headerOf and by reading the file back. The reader
 * subtracts the smallest value, so a round trip returns the written values just when their minimum
 * is 0.
 */
#include <zlib.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "core/file_helpers.hpp"
#include "image/image_helpers.hpp"
#include "vekMatrix.h"
#include "vekNIfTI.h"
#include "vek_test.hpp"

namespace nifti_files {

using vek::test::fatalOf;
using vek::test::ImageHolder;
using vek::test::readFile;
using vek::test::ScratchDir;
using vek::test::sizesOf;
using vek::test::stdoutOf;
using vek::test::valuesOf;
using vek::test::voxelSizesOf;
using vek::test::writeFile;

namespace {

const char *kNoOrientation =
    "\nWarning in vekReadImageNIfTI: \nThere is no Orientation Information (qform_code <= 0 and sform_code <= "
    "0)\nThe standard libVEK's orientation (LPS+) will be adopted\n";

// A NIfTI-1 file under construction: a header with the library's orientation and a data block.
struct NiftiFile {
    // Zeroed, so fields that the constructor does not set, such as qform_code and the quaternion,
    // start at 0.
    vekNIfTI1Header h{};
    std::string data;

    // T has to match the datatype code, because bitpix is derived from sizeof(T) while the code is
    // taken as given. The rank goes to dim[0] and the sizes follow from dim[1]; for a well-formed
    // file their product equals the number of values.
    template <typename T>
    NiftiFile(std::vector<int> dims, short datatype, const std::vector<T> &values) {
        h.sizeof_hdr = 348;
        h.dim[0] = static_cast<int16_t>(dims.size());
        for (std::size_t k = 0; k < dims.size(); k++) {
            h.dim[k + 1] = static_cast<int16_t>(dims[k]);
            h.pixdim[k + 1] = 1.0f;
        }
        h.datatype = datatype;
        h.bitpix = static_cast<int16_t>(8 * sizeof(T));
        // 348 header bytes plus the 4 bytes of the extension flag.
        h.vox_offset = 352.0f;
        h.scl_slope = 1.0f;
        h.sform_code = 1;
        // NIfTI world axes grow towards right, anterior and superior. The negative x and y entries
        // make i run to the left and j to the back, which is LPS.
        h.srow_x[0] = -1.0f;
        h.srow_y[1] = -1.0f;
        h.srow_z[2] = 1.0f;
        std::memcpy(h.magic, "n+1", 4);
        data.assign(reinterpret_cast<const char *>(values.data()), values.size() * sizeof(T));
    }

    // The struct is copied as it lies in memory, so this relies on a layout of 348 bytes without
    // padding and on the byte order of the host.
    std::string headerBytes() const { return std::string(reinterpret_cast<const char *>(&h), 348); }

    // The single-file layout: header, padding up to vox_offset, data.
    std::string bytes() const {
        // Offsets below 352, such as the 0 of a pair, fall back to 352, which also keeps off - 348
        // from wrapping around.
        const std::size_t off = h.vox_offset >= 352.0f ? static_cast<std::size_t>(h.vox_offset) : 352;
        return headerBytes() + std::string(off - 348, '\0') + data;
    }

    void save(const std::string &path) const { writeFile(path, bytes()); }

    void saveGZip(const std::string &path) const {
        gzFile gz = gzopen(path.c_str(), "wb");
        const std::string b = bytes();
        gzwrite(gz, b.data(), static_cast<unsigned>(b.size()));
        gzclose(gz);
    }

    void savePair(const std::string &hdrPath) const {
        writeFile(hdrPath, headerBytes());
        // The last four characters are replaced, so the path must end in an extension such as
        // .hdr.
        writeFile(hdrPath.substr(0, hdrPath.size() - 4) + ".img", data);
    }

    // Sets the 3 x 3 part. The translations and sform_code are untouched, so a test that wants
    // these rows ignored has to clear the code itself.
    void sform(std::vector<float> x, std::vector<float> y, std::vector<float> z) {
        for (int k = 0; k < 3; k++) {
            h.srow_x[k] = x[static_cast<std::size_t>(k)];
            h.srow_y[k] = y[static_cast<std::size_t>(k)];
            h.srow_z[k] = z[static_cast<std::size_t>(k)];
        }
    }
};

// Reads a file, returning the image and what the reader printed.
struct Read {
    ImageHolder img;
    std::string out;
    // The path is passed through a %s because the reader takes a printf format; a percent sign in
    // the path would otherwise be interpreted.
    explicit Read(const std::string &path) { out = stdoutOf([&] { img.reset(vekReadImageNIfTI("%s", path.c_str())); }); }
};

vekNIfTI1Header headerOf(const std::string &path, bool gzip = false) {
    vekNIfTI1Header h{};
    if (gzip) {
        gzFile gz = gzopen(path.c_str(), "rb");
        gzread(gz, &h, 348);
        gzclose(gz);
    } else {
        // The file must hold at least 348 bytes, or the copy would read beyond the string.
        std::memcpy(&h, readFile(path).data(), 348);
    }
    return h;
}

std::vector<int> ramp(int n, int from) {
    std::vector<int> v(static_cast<std::size_t>(n));
    for (int i = 0; i < n; i++) v[static_cast<std::size_t>(i)] = from + i;
    return v;
}

} // namespace

TEST(NIfTIRead, MinimumIsAlwaysSubtracted) {
    ScratchDir dir;
    // The minimum of 10 is subtracted without a message; the warning is for negative values, as in
    // the next file.
    NiftiFile u8({5, 1, 1}, 2, std::vector<uint8_t>{10, 20, 30, 40, 50});
    u8.save(dir / "u8.nii");
    Read a(dir / "u8.nii");
    EXPECT_EQ(a.out, "");
    EXPECT_EQ(sizesOf(a.img.get()), std::vector<int>({5, 1, 1}));
    EXPECT_EQ(valuesOf(a.img.get()), std::vector<int>({0, 10, 20, 30, 40}));

    NiftiFile s16({3, 1}, 4, std::vector<int16_t>{-100, 0, 100});
    s16.save(dir / "s16.nii");
    Read b(dir / "s16.nii");
    EXPECT_EQ(b.out, "\nWarning in vekReadImageNIfTI: \nShifting negative values within [-100.000000, 100.000000] to a "
                     "positive range\n\n");
    EXPECT_EQ(valuesOf(b.img.get()), std::vector<int>({0, 100, 200}));

    NiftiFile f32({2}, 16, std::vector<float>{0.4f, 1.5f});
    f32.save(dir / "f.nii");
    EXPECT_EQ(valuesOf(Read(dir / "f.nii").img.get()), std::vector<int>({0, 1}));

    // A 32-bit integer above 2^24 is kept exact.
    NiftiFile s32({3}, 8, std::vector<int32_t>{0, 16777217, 2000000001});
    s32.save(dir / "s32.nii");
    EXPECT_EQ(valuesOf(Read(dir / "s32.nii").img.get()), std::vector<int>({0, 16777217, 2000000001}));
    // Both values exceed the signed 32-bit range, and floats near 4e9 are 256 apart. The
    // difference of 5 survives just if they are read as unsigned and kept in a type more exact
    // than float.
    NiftiFile u32({2}, 768, std::vector<uint32_t>{4000000000u, 4000000005u});
    u32.save(dir / "u32.nii");
    EXPECT_EQ(valuesOf(Read(dir / "u32.nii").img.get()), std::vector<int>({0, 5}));
    NiftiFile s8({2}, 256, std::vector<int8_t>{-128, 127});
    s8.save(dir / "s8.nii");
    EXPECT_EQ(valuesOf(Read(dir / "s8.nii").img.get()), std::vector<int>({0, 255}));
    // 65535 - 3 = 65532; read as signed, 65535 would be -1.
    NiftiFile u16({2}, 512, std::vector<uint16_t>{65535, 3});
    u16.save(dir / "u16.nii");
    EXPECT_EQ(valuesOf(Read(dir / "u16.nii").img.get()), std::vector<int>({65532, 0}));
}

TEST(NIfTIRead, Scaling) {
    ScratchDir dir;
    struct Case {
        float slope, inter;
        std::vector<int> expected;
    };
    // Stored 0 and 3: slope 2 and intercept 1 give 1 and 7; a zero slope, (1, 0) and non-finite
    // fields mean no scaling (NaN must not turn every voxel into NaN).
    for (const Case &c : {Case{2.0f, 1.0f, {0, 6}}, Case{0.0f, 5.0f, {0, 3}}, Case{1.0f, 0.0f, {0, 3}},
                          Case{std::nanf(""), std::nanf(""), {0, 3}}, Case{2.0f, INFINITY, {0, 3}},
                          Case{-1.0f, 0.0f, {3, 0}}}) {
        // Scaling comes before the shift, so slope -1 turns 0 and 3 into 0 and -3, and the shift
        // gives 3 and 0. With slope 2 and an infinite intercept the slope is dropped as well,
        // otherwise the second voxel would be 6.
        NiftiFile f({2}, 2, std::vector<uint8_t>{0, 3});
        f.h.scl_slope = c.slope;
        f.h.scl_inter = c.inter;
        f.save(dir / "s.nii");
        EXPECT_EQ(valuesOf(Read(dir / "s.nii").img.get()), c.expected) << c.slope << " " << c.inter;
    }
}

TEST(NIfTIRead, NonFiniteVoxelsAndHugeRanges) {
    ScratchDir dir;
    NiftiFile f({4}, 16, std::vector<float>{2.0f, NAN, 5.0f, -INFINITY});
    f.save(dir / "nan.nii");
    Read r(dir / "nan.nii");
    EXPECT_EQ(r.out,
              "\nWarning in vekReadImageNIfTI: \n2 voxels hold no finite value (NaN or infinity); they are set to 0\n");
    // The minimum is taken over the finite values 2 and 5, and the other voxels are 0 in the
    // shifted image. Had they been set to 0 before the shift, the result would be 2, 0, 5, 0.
    EXPECT_EQ(valuesOf(r.img.get()), std::vector<int>({0, 0, 3, 0}));

    // This range spans 6e9, above the int limit of 2147483647; the next file spans 2e9 and fits.
    NiftiFile wide({2}, 16, std::vector<float>{-3e9f, 3e9f});
    wide.save(dir / "wide.nii");
    EXPECT_EQ(fatalOf([&] { vekReadImageNIfTI("%s", (dir / "wide.nii").c_str()); }),
              "vekReadImageNIfTI: The value range [-3000000000.000000, 3000000000.000000] cannot be held by an integer "
              "image");
    NiftiFile fits({2}, 16, std::vector<float>{-1e9f, 1e9f});
    fits.save(dir / "fits.nii");
    EXPECT_EQ(valuesOf(Read(dir / "fits.nii").img.get()), std::vector<int>({0, 2000000000}));
}

TEST(NIfTIRead, OrientationCodesAndReslicing) {
    ScratchDir dir;
    // 3 x 2 x 2 volume whose voxel p holds p.
    const std::vector<uint8_t> values = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    // Codes 0, 2 and 4 mean that a file axis runs towards +x, +y or +z, and 1, 3 and 5 the
    // opposite directions. stdoutOf captures whatever the call prints.
    auto codes = [](const NiftiFile &f) {
        int i, j, k;
        stdoutOf([&] { _vekFindImageOrientationOnNIfTI(&f.h, &i, &j, &k); });
        return std::vector<int>({i, j, k});
    };

    NiftiFile lps({3, 2, 2}, 2, values);
    lps.h.pixdim[1] = 0.5f;
    lps.h.pixdim[3] = 2.0f;
    EXPECT_EQ(codes(lps), std::vector<int>({1, 3, 4}));
    lps.save(dir / "lps.nii");
    Read a(dir / "lps.nii");
    EXPECT_EQ(a.out, "");
    EXPECT_EQ(valuesOf(a.img.get()), ramp(12, 0));
    // The voxel sizes come from pixdim, not from the affine, whose axes still have length 1.
    EXPECT_EQ(voxelSizesOf(a.img.get()), std::vector<float>({0.5f, 1.0f, 2.0f}));

    // RAS: reversed along x and y.
    NiftiFile ras = lps;
    // The lengths 2 and 3 have no effect on the image: the rows supply directions, and the voxel
    // sizes stay those of pixdim.
    ras.sform({2, 0, 0}, {0, 3, 0}, {0, 0, 1});
    EXPECT_EQ(codes(ras), std::vector<int>({0, 2, 4}));
    ras.save(dir / "ras.nii");
    Read b(dir / "ras.nii");
    ASSERT_EQ(sizesOf(b.img.get()), std::vector<int>({3, 2, 2}));
    EXPECT_EQ(voxelSizesOf(b.img.get()), std::vector<float>({0.5f, 1.0f, 2.0f}));
    // Voxel (0, 0, 0) now holds what the file stores at (2, 1, 0), which is 2 + 3 * 1 = 5.
    for (int z = 0; z < 2; z++)
        for (int y = 0; y < 2; y++)
            for (int x = 0; x < 3; x++) EXPECT_EQ(vekImgVal(b.img.get(), x, y, z), (2 - x) + 3 * (1 - y) + 6 * z);

    // Axes swapped by the affine: file i runs along world y, j along world x.
    NiftiFile swapped = lps;
    swapped.sform({0, -1, 0}, {-1, 0, 0}, {0, 0, 1});
    // Column i of the affine is (0, -1, 0), towards -y, hence 3. Column j is (-1, 0, 0), towards
    // -x, hence 1.
    EXPECT_EQ(codes(swapped), std::vector<int>({3, 1, 4}));
    swapped.save(dir / "swapped.nii");
    Read c(dir / "swapped.nii");
    // Sizes and voxel sizes change places along with the axes. No axis is reversed, since they
    // already run in the library's directions, so voxel (1, 2, 1) is the file's (2, 1, 1).
    EXPECT_EQ(sizesOf(c.img.get()), std::vector<int>({2, 3, 2}));
    EXPECT_EQ(voxelSizesOf(c.img.get()), std::vector<float>({1.0f, 0.5f, 2.0f}));
    EXPECT_EQ(vekImgVal(c.img.get(), 1, 2, 1), vekImgVal(a.img.get(), 2, 1, 1));

    // qform only: the zero quaternion is the identity rotation (RAS); qfac -1 reverses k too.
    NiftiFile q = lps;
    // With sform_code 0 the reader turns to the quaternion. pixdim[0] holds qfac, the sign of the
    // third axis, and not a voxel size.
    q.h.sform_code = 0;
    q.h.qform_code = 1;
    q.h.pixdim[0] = 1.0f;
    EXPECT_EQ(codes(q), std::vector<int>({0, 2, 4}));
    q.h.pixdim[0] = -1.0f;
    EXPECT_EQ(codes(q), std::vector<int>({0, 2, 5}));
    q.save(dir / "q.nii");
    Read d(dir / "q.nii");
    // Now z is reversed too: voxel (0, 0, 0) holds 2 + 3 + 6 = 11.
    for (int z = 0; z < 2; z++)
        for (int y = 0; y < 2; y++)
            for (int x = 0; x < 3; x++) EXPECT_EQ(vekImgVal(d.img.get(), x, y, z), (2 - x) + 3 * (1 - y) + 6 * (1 - z));
    // A quaternion for a half turn about z: (0, 0, 1) maps x to -x and y to -y, which is LPS.
    q.h.pixdim[0] = 1.0f;
    q.h.quatern_d = 1.0f;
    EXPECT_EQ(codes(q), std::vector<int>({1, 3, 4}));

    // Neither code: warning, file orientation kept.
    NiftiFile none = lps;
    none.h.sform_code = 0;
    // These rows would mean RAS and reverse x and y, but without a positive code they are ignored.
    none.sform({1, 0, 0}, {0, 1, 0}, {0, 0, 1});
    none.save(dir / "none.nii");
    Read e(dir / "none.nii");
    EXPECT_EQ(e.out, kNoOrientation);
    EXPECT_EQ(valuesOf(e.img.get()), ramp(12, 0));

    // An Analyze header (no NIfTI magic) is not oriented, whatever its affine fields hold.
    NiftiFile analyze = ras;
    // sform_code is still 1 here. vox_offset also still says 352, yet the data in the .img file
    // starts at byte 0 and is read from there.
    std::memset(analyze.h.magic, 0, 4);
    analyze.savePair(dir / "an.hdr");
    Read f(dir / "an.hdr");
    EXPECT_EQ(f.out, kNoOrientation);
    EXPECT_EQ(valuesOf(f.img.get()), ramp(12, 0));
}

TEST(NIfTIRead, LayoutsOffsetsAndRanks) {
    ScratchDir dir;
    // The smallest value is 5, so a correct read gives 0..7 whatever the layout.
    const std::vector<int16_t> v = {5, 6, 7, 8, 9, 10, 11, 12};
    NiftiFile base({2, 2, 2}, 4, v);

    // .hdr and .img pair, found next to the header even inside a directory named like a header.
    std::string sub = dir / "x.hdr.d";
    // The .hdr inside the directory name must stay as it is when the reader derives the name of
    // the data file.
    ASSERT_EQ(mkdir(sub.c_str(), 0777), 0);
    NiftiFile pair = base;
    std::memcpy(pair.h.magic, "ni1", 4);
    pair.h.vox_offset = 0.0f;
    pair.savePair(sub + "/scan.hdr");
    EXPECT_EQ(valuesOf(Read(sub + "/scan.hdr").img.get()), ramp(8, 0));
    ImageHolder viaAnalyze(vekReadImageAnalyze("%s/scan.hdr", sub.c_str()));
    EXPECT_EQ(valuesOf(viaAnalyze.get()), ramp(8, 0));
    std::remove((sub + "/scan.img").c_str());
    EXPECT_EQ(fatalOf([&] { vekReadImageNIfTI("%s/scan.hdr", sub.c_str()); }),
              "_vekReadNIfTI1HeaderAndData: Image (data) file " + sub + "/scan.img does not exist");

    // vox_offset 368: refused uncompressed, read compressed (the extension block is skipped).
    NiftiFile ext = base;
    // bytes() then pads with 368 - 348 = 20 zero bytes, room for the 4-byte flag and a 16-byte
    // extension block.
    ext.h.vox_offset = 368.0f;
    ext.save(dir / "ext.nii");
    ext.saveGZip(dir / "ext.nii.gz");
    EXPECT_EQ(fatalOf([&] { vekReadImageNIfTI("%s/ext.nii", dir.path().c_str()); }),
              "_vekReadNIfTI1HeaderAndData: Invalid NifTI1 file. Voxel offset 368 should be 352");
    EXPECT_EQ(valuesOf(Read(dir / "ext.nii.gz").img.get()), ramp(8, 0));
    // Unlike 352 and 368, 360 is not a multiple of 16, and the compressed reader refuses it.
    ext.h.vox_offset = 360.0f;
    ext.saveGZip(dir / "odd.nii.gz");
    EXPECT_EQ(fatalOf([&] { vekReadImageNIfTI("%s/odd.nii.gz", dir.path().c_str()); }),
              "_vekReadNIfTI1HeaderAndDataFromGZip: Invalid NifTI1 file. Voxel offset 360 should be 352");

    // 64-bit reals: compressed only, the plain reader's refusal followed by that cause.
    NiftiFile f64({3}, 64, std::vector<double>{1.0, 2.5, -1.0});
    f64.save(dir / "d.nii");
    f64.saveGZip(dir / "d.nii.gz");
    EXPECT_EQ(fatalOf([&] { vekReadImageNIfTI("%s/d.nii", dir.path().c_str()); }),
              "_vekReadNIfTI1HeaderAndData: Error: Data format not supported or header is corrupted.\nData that is NOT "
              "supported: Temporal series, Statistical images, or multiple volumes in a single file.\nThe data is "
              "64-bit float, which is read only from a compressed .nii.gz file");
    // The minimum is -1, so 2.5 becomes 3.5, which is rounded to 4 and not cut to 3.
    EXPECT_EQ(valuesOf(Read(dir / "d.nii.gz").img.get()), std::vector<int>({2, 4, 0}));

    // 4-D with one volume, 2-D and 1-D.
    NiftiFile four({2, 2, 2, 1}, 4, v);
    four.save(dir / "four.nii");
    EXPECT_EQ(sizesOf(Read(dir / "four.nii").img.get()), std::vector<int>({2, 2, 2}));
    // The data still holds one volume, yet the refusal names the time series and not the amount of
    // data.
    four.h.dim[4] = 5;
    four.save(dir / "five.nii");
    EXPECT_EQ(fatalOf([&] { vekReadImageNIfTI("%s/five.nii", dir.path().c_str()); }),
              "_vekReadNIfTI1HeaderAndData: Unsuported Image as Time Series");
    NiftiFile flat({4, 2}, 4, v);
    flat.h.pixdim[1] = 0.25f;
    flat.h.pixdim[3] = 7.0f;  // not a dimension of this file
    flat.save(dir / "flat.nii");
    Read r2(dir / "flat.nii");
    // The missing third dimension gets size 1 and voxel size 1; the 7 above has no effect.
    EXPECT_EQ(sizesOf(r2.img.get()), std::vector<int>({4, 2, 1}));
    EXPECT_EQ(voxelSizesOf(r2.img.get()), std::vector<float>({0.25f, 1.0f, 1.0f}));
}

TEST(NIfTIRead, MalformedFilesAreRefused) {
    ScratchDir dir;
    // The two readers report these faults under their own names and in slightly different words,
    // so a case carries two expected texts.
    const std::string plain = "_vekReadNIfTI1HeaderAndData: Error: Data format not supported or header is corrupted.\nData "
                              "that is NOT supported: Temporal series, Statistical images, or multiple volumes in a single "
                              "file.";
    const std::string gz = "_vekReadNIfTI1HeaderAndDataFromGZip: Error: Data format not supported, or header is "
                           "corrupted.\nData that is NOT supported: complex, RGB, temporal series and statistical images.";
    struct Case {
        const char *what;
        void (*edit)(NiftiFile &);
        std::string plainMsg, gzMsg;
    };
    const std::string shortData = "Invalid total number of image voxel data in NifTI1 file";
    const std::string bigEndian = "The header is big-endian: only little-endian files are read";
    // 1543569408 is 348 with its four bytes reversed (0x5C010000 against 0x0000015C). A bitpix of
    // 32 contradicts the 8-bit datatype. A third size of 30000 asks for 2 * 2 * 30000 = 120000
    // bytes where 8 exist. With 30000 in three sizes there would be 2.7e13 voxels, more than an
    // int can count, and the refusal is the allocation message instead.
    const Case cases[] = {
        {"byte-swapped", [](NiftiFile &f) { f.h.sizeof_hdr = 1543569408; }, plain + "\n" + bigEndian,
         gz + "\n" + bigEndian},
        {"complex", [](NiftiFile &f) { f.h.datatype = 32; }, plain, gz},
        {"rgb", [](NiftiFile &f) { f.h.datatype = 128; }, plain, gz},
        {"unlisted code", [](NiftiFile &f) { f.h.datatype = 1024; }, plain, gz},
        {"bitpix mismatch", [](NiftiFile &f) { f.h.bitpix = 32; }, plain, gz},
        {"dim0 zero", [](NiftiFile &f) { f.h.dim[0] = 0; }, plain, gz},
        {"dim0 five", [](NiftiFile &f) { f.h.dim[0] = 5; }, plain, gz},
        {"negative size", [](NiftiFile &f) { f.h.dim[2] = -3; }, plain, gz},
        {"sizes beyond data", [](NiftiFile &f) { f.h.dim[3] = 30000; },
         "_vekReadNIfTI1HeaderAndData: " + shortData, "_vekReadNIfTI1HeaderAndDataFromGZip: " + shortData},
        {"short data", [](NiftiFile &f) { f.data.resize(f.data.size() - 1); },
         "_vekReadNIfTI1HeaderAndData: " + shortData, "_vekReadNIfTI1HeaderAndDataFromGZip: " + shortData},
        {"more voxels than an image holds", [](NiftiFile &f) { f.h.dim[1] = f.h.dim[2] = f.h.dim[3] = 30000; },
         "_vekReadNIfTI1HeaderAndData: Cannot allocate memory space",
         "_vekReadNIfTI1HeaderAndDataFromGZip: Cannot allocate memory space"},
    };
    for (const Case &c : cases) {
        // A fresh well-formed file for each case, so that one edit does not carry over to the
        // next.
        NiftiFile f({2, 2, 2}, 2, std::vector<uint8_t>(8, 1));
        c.edit(f);
        f.save(dir / "bad.nii");
        f.saveGZip(dir / "bad.nii.gz");
        EXPECT_EQ(fatalOf([&] { vekReadImageNIfTI("%s/bad.nii", dir.path().c_str()); }), c.plainMsg) << c.what;
        EXPECT_EQ(fatalOf([&] { vekReadImageNIfTI("%s/bad.nii.gz", dir.path().c_str()); }), c.gzMsg) << c.what;
    }
    writeFile(dir / "tiny.nii", std::string(100, 'x'));
    EXPECT_EQ(fatalOf([&] { vekReadImageNIfTI("%s/tiny.nii", dir.path().c_str()); }),
              "_vekReadNIfTI1HeaderAndData: Invalid NifTI1 (or ANALYZE 7.5 hdr) file. It can't read the 348 bytes from "
              "header");
    EXPECT_EQ(fatalOf([&] { vekReadImageNIfTI("%s/none.nii", dir.path().c_str()); }),
              "_vekReadNIfTI1HeaderAndData: Cannot open file " + dir.path() + "/none.nii");
    EXPECT_EQ(fatalOf([&] { vekReadImageNIfTI("%s/IMG.NII", dir.path().c_str()); }),
              "vekReadImageNIfTI: Invalid file format: .NII. Try .nii, .nii.gz, or .hdr");
    void *data = nullptr;
    vekImageDomain size;
    float voxel[4];
    // The low-level reader is called directly. It is expected to stop at the name, so size and
    // voxel can be passed without initial values.
    EXPECT_EQ(fatalOf([&] { _vekReadNIfTI1HeaderAndData("x.img", &data, &size, voxel); }),
              "_vekReadNIfTI1HeaderAndData: Invalid file format: .img. Try .nii or .hdr");
    EXPECT_EQ(fatalOf([&] { _vekReadNIfTI1HeaderAndData(nullptr, &data, &size, voxel); }),
              "_vekReadNIfTI1HeaderAndData: Pathname is NULL");
    // The dot before gz has to be a real dot; treated as a pattern character it would let the X
    // through.
    EXPECT_EQ(fatalOf([&] { vekReadImageNIfTI("%s/a.niiXgz", dir.path().c_str()); }),
              "vekReadImageNIfTI: Invalid file format: .niiXgz. Try .nii or .hdr");
}

TEST(NIfTIWrite, StoredTypeFollowsTheValues) {
    ScratchDir dir;
    // The smallest fitting type is expected: without negatives uint8, uint16, then int32; with
    // them int8, int16, then int32. For -100..40000 the upper end exceeds 32767, so 32 bits are
    // needed.
    struct Case {
        int lo, hi;
        short datatype, bitpix;
    };
    // -10..200 needs 16 bits: neither int8 nor uint8 holds both extremes.
    for (const Case &c : {Case{0, 255, 2, 8}, Case{0, 1000, 512, 16}, Case{0, 100000, 8, 32}, Case{-5, 100, 256, 8},
                          Case{-10, 200, 4, 16}, Case{-128, 127, 256, 8}, Case{-129, 100, 4, 16},
                          Case{-100, 40000, 8, 32}, Case{-40000, 10, 8, 32}, Case{-2000000000, 100000000, 8, 32}}) {
        ImageHolder img(vek::test::imageOf(2, 1, 1, {c.lo, c.hi}));
        vekWriteImageNIfTI(img.get(), "%s/t.nii", dir.path().c_str());
        const vekNIfTI1Header h = headerOf(dir / "t.nii");
        EXPECT_EQ(h.datatype, c.datatype) << c.lo << ".." << c.hi;
        EXPECT_EQ(h.bitpix, c.bitpix) << c.lo << ".." << c.hi;
        // 352 bytes before the data plus two voxels: with 16 bits, 352 + 4 = 356.
        EXPECT_EQ(readFile(dir / "t.nii").size(), 352u + 2u * static_cast<unsigned>(c.bitpix / 8));
        // Read back: the minimum is subtracted, everything else is exact.
        Read r(dir / "t.nii");
        // The difference is formed in 64 bits because hi - lo could overflow an int; the largest
        // one here, 2100000000, still fits the cast back.
        EXPECT_EQ(valuesOf(r.img.get()), std::vector<int>({0, static_cast<int>(int64_t{c.hi} - c.lo)})) << c.lo;
    }
}

TEST(NIfTIWrite, HeaderFieldsAndRoundTrips) {
    ScratchDir dir;
    ImageHolder vol(vek::test::rampImage(4, 3, 2));
    vol->dx = 0.5f;
    vol->dy = 0.75f;
    vol->dz = 2.0f;
    vekWriteImageNIfTI(vol.get(), "%s/v.nii", dir.path().c_str());
    const vekNIfTI1Header h = headerOf(dir / "v.nii");
    EXPECT_EQ(h.sizeof_hdr, 348);
    EXPECT_EQ(std::vector<int>(h.dim, h.dim + 5), std::vector<int>({3, 4, 3, 2, 0}));
    EXPECT_EQ(std::vector<float>(h.pixdim, h.pixdim + 4), std::vector<float>({0, 0.5f, 0.75f, 2.0f}));
    EXPECT_EQ(h.vox_offset, 352.0f);
    EXPECT_EQ(std::vector<float>({h.scl_slope, h.scl_inter}), std::vector<float>({1, 0}));
    EXPECT_EQ(std::vector<int>({h.qform_code, h.sform_code}), std::vector<int>({0, 1}));
    // The diagonal is (-dx, -dy, dz) without translation, so the sform alone states the LPS
    // orientation and the voxel sizes.
    EXPECT_EQ(std::vector<float>(h.srow_x, h.srow_x + 4), std::vector<float>({-0.5f, 0, 0, 0}));
    EXPECT_EQ(std::vector<float>(h.srow_y, h.srow_y + 4), std::vector<float>({0, -0.75f, 0, 0}));
    EXPECT_EQ(std::vector<float>(h.srow_z, h.srow_z + 4), std::vector<float>({0, 0, 2.0f, 0}));
    // The length is given so that the terminating zero byte is compared too.
    EXPECT_EQ(std::string(h.magic, 4), std::string("n+1\0", 4));
    const std::string bytes = readFile(dir / "v.nii");
    // The four flag bytes between header and data are zero, meaning that no extension follows.
    EXPECT_EQ(bytes.substr(348, 4), std::string(4, '\0'));
    EXPECT_EQ(bytes.substr(352, 3), std::string("\x00\x01\x02", 3));

    // v.nii was written above. The other two are written here by their own writers, and then the
    // three go through the same reader.
    for (const char *name : {"v.nii", "w.nii.gz", "p.hdr"}) {
        const std::string path = dir / name;
        if (std::string(name) == "w.nii.gz") {
            vekWriteImageNIfTIGZip(vol.get(), "%s", path.c_str());
        } else if (std::string(name) == "p.hdr") {
            vekWriteImageAnalyze(vol.get(), "%s", path.c_str());
        }
        Read r(path);
        EXPECT_EQ(r.out, "") << name;
        EXPECT_EQ(sizesOf(r.img.get()), std::vector<int>({4, 3, 2})) << name;
        EXPECT_EQ(voxelSizesOf(r.img.get()), std::vector<float>({0.5f, 0.75f, 2.0f})) << name;
        EXPECT_EQ(valuesOf(r.img.get()), valuesOf(vol.get())) << name;
    }
    EXPECT_EQ(readFile(dir / "p.hdr").size(), 348u);
    // 4 * 3 * 2 voxels of one byte, with no header in front.
    EXPECT_EQ(readFile(dir / "p.img").size(), 24u);
    EXPECT_EQ(std::string(headerOf(dir / "p.hdr").magic, 4), std::string("ni1\0", 4));
    EXPECT_EQ(headerOf(dir / "p.hdr").vox_offset, 0.0f);
    EXPECT_EQ(headerOf(dir / "w.nii.gz", true).datatype, 2);

    // A volume whose minimum is not 0 comes back shifted to 0, with no warning.
    ImageHolder high(vek::test::rampImage(51, 1, 1, 100));
    // The values 100..150 contain no negative, so the shift happens silently.
    vekWriteImageNIfTI(high.get(), "%s/high.nii", dir.path().c_str());
    Read highBack(dir / "high.nii");
    EXPECT_EQ(highBack.out, "");
    EXPECT_EQ(valuesOf(highBack.img.get()), ramp(51, 0));

    // Voxel sizes whose squares overflow a float, or that are not positive numbers, still give
    // the library's orientation on the way back.
    ImageHolder odd(vek::test::rampImage(3, 2, 2));
    // -4 and infinity are replaced by 1 in the affine, while 2e34 is positive and finite and is
    // kept. Its square, 4e68, lies above the float limit of about 3.4e38, so an axis length
    // computed in float would become infinite.
    odd->dx = -4.0f;
    odd->dy = std::numeric_limits<float>::infinity();
    odd->dz = 2e34f;
    vekWriteImageNIfTI(odd.get(), "%s/odd.nii", dir.path().c_str());
    const vekNIfTI1Header oh = headerOf(dir / "odd.nii");
    EXPECT_EQ(std::vector<float>({oh.srow_x[0], oh.srow_y[1], oh.srow_z[2]}), std::vector<float>({-1.0f, -1.0f, 2e34f}));
    Read oddBack(dir / "odd.nii");
    EXPECT_EQ(oddBack.out, "");
    EXPECT_EQ(valuesOf(oddBack.img.get()), valuesOf(odd.get()));

    // A 2-D image: dim[0] 2 and dz 1 after reading.
    ImageHolder flat(vek::test::rampImage(3, 2, 1, 1000));
    flat->dz = 0.0f;
    vekWriteImageNIfTI(flat.get(), "%s/flat.nii", dir.path().c_str());
    // A single slice makes the file two-dimensional, so the dz of 0 does not come back, and the
    // values 1000..1005 need 16 bits.
    EXPECT_EQ(headerOf(dir / "flat.nii").dim[0], 2);
    EXPECT_EQ(headerOf(dir / "flat.nii").datatype, 512);
    Read r(dir / "flat.nii");
    EXPECT_EQ(voxelSizesOf(r.img.get()), std::vector<float>({1, 1, 1}));
    EXPECT_EQ(valuesOf(r.img.get()), ramp(6, 0));
}

TEST(NIfTIWrite, RefusedPathsAndFiles) {
    ScratchDir dir;
    ImageHolder img(vek::test::rampImage(2, 2, 1));
    EXPECT_EQ(fatalOf([&] { vekWriteImageNIfTI(img.get(), "%s/a.nii.gz", dir.path().c_str()); }),
              "vekWriteImageNIfTI: Invalid file format: .nii.gz. Try .nii, or .hdr");
    EXPECT_EQ(fatalOf([&] { vekWriteImageNIfTIGZip(img.get(), "%s/a.nii", dir.path().c_str()); }),
              "vekWriteImageNIfTIGZip: Invalid file format: .nii. Try .nii.gz");
    EXPECT_EQ(fatalOf([&] { vekWriteImageNIfTI(img.get(), "%s/no/a.nii", dir.path().c_str()); }),
              "vekWriteImageNIfTI: Cannot open file " + dir.path() + "/no/a.nii: No such file or directory");
    EXPECT_EQ(fatalOf([&] { vekWriteImageNIfTIGZip(img.get(), "%s/no/a.nii.gz", dir.path().c_str()); }),
              "vekWriteImageNIfTIGZip: Cannot open file " + dir.path() + "/no/a.nii.gz: No such file or directory");
    // /dev/full is a device, so a path below it fails with a different system error than a missing
    // directory does.
    EXPECT_EQ(fatalOf([&] { vekWriteImageNIfTI(img.get(), "/dev/full/x.nii"); }),
              "vekWriteImageNIfTI: Cannot open file /dev/full/x.nii: Not a directory");
    // The header's sizes are signed 16-bit integers, and 40000 does not fit.
    ImageHolder wide(vekCreateImage(40000, 1, 1));
    EXPECT_EQ(fatalOf([&] { vekWriteImageNIfTI(wide.get(), "%s/w.nii", dir.path().c_str()); }),
              "vekWriteImageNIfTI: Image sizes (40000, 1, 1) exceed the format's limit of 32767");
}

TEST(NIfTIWrite, FullDeviceIsReported) {
    ScratchDir dir;
    // The links lead to the device under names with the extensions that the writers accept.
    ASSERT_EQ(symlink("/dev/full", (dir / "full.nii").c_str()), 0);
    ASSERT_EQ(symlink("/dev/full", (dir / "full.nii.gz").c_str()), 0);
    // Buffered output may report the full device as late as the flush or close, so a writer that
    // checks just its write calls could miss it.
    ImageHolder img(vek::test::rampImage(64, 64, 4));
    // /dev/full accepts the open and fails the writes: the failure must not pass for success.
    EXPECT_EQ(fatalOf([&] { vekWriteImageNIfTI(img.get(), "%s/full.nii", dir.path().c_str()); }),
              "vekWriteImageNIfTI: Cannot write file " + dir.path() + "/full.nii: No space left on device");
    EXPECT_EQ(fatalOf([&] { vekWriteImageNIfTIGZip(img.get(), "%s/full.nii.gz", dir.path().c_str()); }),
              "vekWriteImageNIfTIGZip: Cannot write file " + dir.path() + "/full.nii.gz: No space left on device");
}

TEST(NIfTIHelpers, MatricesAndReorientation) {
    // Stored row by row. The determinant is 1 * (0 - 24) - 2 * (0 - 20) + 3 * (0 - 5) = 1, so the
    // inverse below has whole-number entries and the product can be compared exactly.
    const float A[9] = {1, 2, 3, 0, 1, 4, 5, 6, 0};
    EXPECT_FLOAT_EQ(_vekMat33Determinant(A), 1.0f);
    const float B[9] = {-24, 18, 5, 20, -15, -4, -5, 4, 1};  // the inverse of A
    float C[9];
    _vekMat33Multiply(A, B, C);
    EXPECT_EQ(std::vector<float>(C, C + 9), std::vector<float>({1, 0, 0, 0, 1, 0, 0, 0, 1}));

    // Takes over the matrix: the 16 values are copied before it is destroyed.
    auto rows = [](vekMatrix *M) {
        std::vector<float> v(M->val, M->val + 16);
        vekDestroyMatrix(&M);
        return v;
    };
    EXPECT_EQ(rows(_vekRotationMatrixToVEKOrientation(1, 3, 4)),
              std::vector<float>({1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}));
    EXPECT_EQ(rows(_vekRotationMatrixToVEKOrientation(0, 2, 4)),
              std::vector<float>({-1, 0, 0, 0, 0, -1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}));
    // Rows are the library's axes, columns the file's. i runs towards -z (5), so row 2 has -1 in
    // column 0. j runs towards +x (0), against the library's x, giving -1 in row 0. k runs towards
    // -y (3), giving +1 in row 1.
    EXPECT_EQ(rows(_vekRotationMatrixToVEKOrientation(5, 0, 3)),
              std::vector<float>({0, -1, 0, 0, 0, 0, 1, 0, -1, 0, 0, 0, 0, 0, 0, 1}));

    vekNIfTI1Header h{};
    h.pixdim[1] = 2.0f;
    h.pixdim[2] = -1.0f;  // not positive: taken as 1
    h.pixdim[3] = 3.0f;
    // The negative sign flips the third axis. With quatern_b taken as 0 the rotation is the
    // identity, so the axes scaled by the voxel sizes are (2, 0, 0), (0, 1, 0) and (0, 0, -3).
    h.pixdim[0] = -1.0f;
    h.quatern_b = NAN;  // not finite: taken as 0
    vekVector i, j, k;
    _vekQuaternToNIfTIRotationMatrix(&h, &i, &j, &k);
    EXPECT_EQ(std::vector<float>({i.x, i.y, i.z, j.x, j.y, j.z, k.x, k.y, k.z}),
              std::vector<float>({2, 0, 0, 0, 1, 0, 0, 0, -3}));

    ImageHolder img(vek::test::rampImage(2, 2, 1));
    // Passing true gives the header of a pair, with magic ni1 and offset 0. The caller owns the
    // result and frees it.
    vekNIfTI1Header *made = _vekCreateNIfTI1HeaderFromImage(img.get(), true);
    EXPECT_EQ(std::string(made->magic, 4), std::string("ni1\0", 4));
    EXPECT_EQ(made->vox_offset, 0.0f);
    std::free(made);
}

} // namespace nifti_files
