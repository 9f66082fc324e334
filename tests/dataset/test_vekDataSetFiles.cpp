// Data-set files: the versioned and OPF archives (also member by member, as the readers take them
// from an archive), feature-space parameter and PCA files, CSV and XY files.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "core/file_helpers.hpp"
#include "dataset/dataset_helpers.hpp"
#include "dataset/detail/archive.hpp"
#include "dataset/detail/dataset.hpp"
#include "vekAdjacency.h"
#include "vekCSV.h"
#include "vekFImage.h"
#include "vekFile.h"
#include "vekFileSet.h"
#include "vekImage.h"
#include "vekKernel.h"
#include "vekMImage.h"
#include "vek_test.hpp"

namespace dataset_files {

namespace {

using vek::test::DataSet;
using vek::test::dataSetOf;
using vek::test::fatalOf;
using vek::test::membersOf;
using vek::test::readFile;
using vek::test::ScratchDir;
using vek::test::stdoutOf;
using vek::test::writeFile;
using vek::test::zipOf;

// Gives the raw bytes of the values in the byte order of the machine, to be joined with text
// headers into expected or damaged members. It suits plain number types only, since the elements
// are copied as memory; the tests use it with int32_t, float and double.
template <typename T>
std::string bytesOf(const std::vector<T> &values) {
    // The explicit length matters: binary values contain zero bytes, and a string built from the
    // pointer alone would stop at the first one. The int32_t 2, for instance, has three zero
    // bytes.
    return std::string(reinterpret_cast<const char *>(values.data()), values.size() * sizeof(T));
}

// The data set of the examples: 3 samples, 2 features, every field set.
DataSet exampleSet() {
    // Many tests compare against literal numbers taken from this set (107 bytes of info.data,
    // largest true label 2, ids 10 to 12), so a change to its sizes or values must be carried into
    // their expectations.
    DataSet Z = dataSetOf({{1.5f, -2}, {3, 4.25f}, {0, 1e-3f}}, 2);
    const int truelabels[3] = {1, 2, 2}, labels[3] = {2, 2, 1}, groups[3] = {1, 1, 2}, checked[3] = {0, 3, 1};
    // The three statuses cover different cases of the one-byte store: sample 0 has a bit that does
    // not fit in a byte, sample 1 combines two bits that do fit, and sample 2 has none.
    const unsigned statuses[3] = {VEK_TRAIN | VEK_PROTOTYPE, VEK_TEST | VEK_ERROR, 0};
    for (int i = 0; i < 3; i++) {
        vekSample &s = Z->sample[i];
        s.truelabel = truelabels[i];
        s.label = labels[i];
        s.id = 10 + i;
        s.group = groups[i];
        s.status = statuses[i];
        s.numberTimesChecked = checked[i];
        // Gives the weights -0.25, 0.25 and 0.75: distinct, one of them negative, and exact in
        // binary, so the tests can compare them with == after a round trip.
        s.weight = 0.5f * static_cast<float>(i) - 0.25f;
        s.isSupervised = i == 1;
        s.isLabelPropagated = i == 2;
    }
    // Must equal the largest true label above, 2, because the readers refuse another count. The
    // train count below likewise agrees with the single sample that has VEK_TRAIN.
    Z->nclasses = 2;
    Z->ngroups = 2;
    Z->ntrainsamples = 1;
    // Only the first factor is changed. alpha[1] keeps its creation value 1, so the round trip
    // checks one changed and one default entry.
    Z->alpha[0] = 0.75f;
    vekSetDistanceFunction(Z.get(), 6);
    Z->fsp.nfeats = 2;
    Z->fsp.mean = static_cast<float *>(std::calloc(2, sizeof(float)));
    Z->fsp.mean[0] = 0.125f;
    Z->fsp.R = vekCreateMatrix(2, 2);
    Z->fsp.R->val[1] = 0.5f;
    // Equals the number of columns of R. A feature-space file without component marks has no count
    // of its own, and its reader then takes the count from those columns.
    Z->fsp.ncomps = 2;
    return Z;
}

// Writes the example set, reads it back and compares field by field, then opens the same archive
// member by member. The second half pins the bytes on disk, which a round trip alone would not: a
// writer and a reader changed in the same wrong way would still agree with each other.
TEST(VersionedArchive, RoundTripKeepsEveryStoredField) {
    ScratchDir dir;
    DataSet Z = exampleSet();
    // The arguments are columns, then rows: 2 values for each of 3 samples. Index 5 below is
    // therefore the second value of sample 2 (2 * 2 + 1).
    Z->projection = vekCreateDoubleMatrix(2, 3);
    Z->projection->val[5] = -1.25;
    const std::string path = dir / "sub/set.zip";
    // The writer and the reader take a printf-style format with arguments, so a path is passed
    // through "%s" and a percent sign in it is not taken as a conversion. The test itself does not
    // make the directory "sub" before this call.
    vekWriteDataSet(Z.get(), "%s/%s", dir.path().c_str(), "sub/set.zip");
    DataSet R(vekReadDataSet("%s", path.c_str()));
    ASSERT_NE(R, nullptr);
    EXPECT_EQ(R->nsamples, 3);
    EXPECT_EQ(R->nfeats, 2);
    EXPECT_EQ(R->nclasses, 2);
    EXPECT_EQ(R->ngroups, 2);
    EXPECT_EQ(R->ntrainsamples, 1);
    EXPECT_EQ(R->function_number, 6);
    // The archive can hold only the number of the distance function; the reader has to turn the 6
    // back into the function pointer.
    EXPECT_EQ(R->vekArcWeight, &vekDistance6);
    EXPECT_EQ(R->alpha[0], 0.75f);
    EXPECT_EQ(R->alpha[1], 1.0f);
    for (int i = 0; i < 3; i++) {
        const vekSample &a = Z->sample[i], &b = R->sample[i];
        // The feature pointer of a sample must point into the shared matrix of the set that was
        // read, at row i of 2 columns, and not at separate storage. The projection pointers are
        // checked in the same way below.
        EXPECT_EQ(b.feat, R->data->val + 2 * i);
        EXPECT_EQ(b.feat[0], a.feat[0]);
        EXPECT_EQ(b.feat[1], a.feat[1]);
        EXPECT_EQ(b.truelabel, a.truelabel);
        EXPECT_EQ(b.label, a.label);
        EXPECT_EQ(b.id, a.id);
        EXPECT_EQ(b.group, a.group);
        EXPECT_EQ(b.weight, a.weight);
        EXPECT_EQ(b.numberTimesChecked, a.numberTimesChecked);
        EXPECT_EQ(b.isSupervised, a.isSupervised);
        EXPECT_EQ(b.isLabelPropagated, a.isLabelPropagated);
        EXPECT_EQ(b.projection, R->projection->val + 2 * i);
    }
    // One status byte per sample: the prototype bit (256) is not stored; 0 stays 0.
    EXPECT_EQ(R->sample[0].status, static_cast<unsigned>(VEK_TRAIN));
    EXPECT_EQ(R->sample[1].status, static_cast<unsigned>(VEK_TEST | VEK_ERROR));
    EXPECT_EQ(R->sample[2].status, 0u);
    EXPECT_EQ(R->projection->val[5], -1.25);
    ASSERT_NE(R->fsp.mean, nullptr);
    EXPECT_EQ(R->fsp.mean[0], 0.125f);
    EXPECT_EQ(R->fsp.nfeats, 2);
    ASSERT_NE(R->fsp.R, nullptr);
    EXPECT_EQ(R->fsp.R->val[1], 0.5f);
    EXPECT_EQ(R->fsp.ncomps, 2);
    // A field that was not set must come back as null, not as an array of zeros, so that callers
    // can tell absent from present.
    EXPECT_EQ(R->fsp.stdev, nullptr);

    // The feature member: its header line, then 3 x 2 float32.
    const vek::test::Members unpacked = membersOf(path);
    EXPECT_EQ(unpacked.at("feat.data"), "3,2\n" + bytesOf(std::vector<float>{1.5f, -2, 3, 4.25f, 0, 1e-3f}));
    EXPECT_EQ(unpacked.at("version.data"), "1\n");
    // The length 7 is given because the content ends in a zero byte: 4 characters of header and 3
    // status bytes. 0x04 is VEK_TRAIN with the prototype bit dropped, 0x12 is VEK_TEST |
    // VEK_ERROR.
    EXPECT_EQ(unpacked.at("status.data"), std::string("3,1\n\x04\x12\x00", 7));
    EXPECT_EQ(unpacked.at("n_labels.data"), "1,1\n" + bytesOf(std::vector<int32_t>{2}));
    EXPECT_EQ(unpacked.at("ref_data_type.data"), "1,1\n" + bytesOf(std::vector<int32_t>{0}));
}

TEST(VersionedArchive, EmptySetReadsBackAsNull) {
    ScratchDir dir;
    DataSet Z(vekCreateDataSet(0, 2));
    vekWriteDataSet(Z.get(), "%s", (dir / "empty.zip").c_str());
    // The write succeeds and leaves a real archive; it is the reader that answers null for a set
    // without samples, with no fatal error. Callers must check for null before using the result.
    EXPECT_EQ(vekReadDataSet("%s", (dir / "empty.zip").c_str()), nullptr);
    // An empty matrix still stores one zero element after its header. This filler is why the
    // member has 4 bytes of data although "0,2" announces none.
    EXPECT_EQ(membersOf(dir / "empty.zip").at("feat.data"), "0,2\n" + bytesOf(std::vector<float>{0}));
}

TEST(OPFArchive, InfoMemberLayoutAndReadingThroughTheVersionedReader) {
    ScratchDir dir;
    DataSet Z = exampleSet();
    // Version 0 selects the OPF layout and version 1 the versioned one, as the loop over both in
    // the next test uses them.
    vekWriteDatasetGivenVersion(Z.get(), (dir / "opf.zip").c_str(), 0);
    const vek::test::Members unpacked = membersOf(dir / "opf.zip");
    const std::string info = unpacked.at("info.data");
    // The size adds up as 20 bytes of header (5 int32), 3 samples of 25 bytes, 8 bytes for the 2
    // alphas and 4 for the reference data type: 20 + 75 + 8 + 4 = 107.
    ASSERT_EQ(info.size(), 107u);
    int32_t header[5];
    std::memcpy(header, info.data(), 20);
    // The order is samples, features, classes, labels and distance function number. The three
    // equal 2s cannot show a swap among themselves; the cuts and overwritten fields in
    // MalformedOPFInfoIsRefusedAtTheFieldItLacks tell them apart.
    EXPECT_EQ(std::vector<int32_t>(header, header + 5), (std::vector<int32_t>{3, 2, 2, 2, 6}));
    // Sample 1: id, true label, label, weight, status byte, features.
    const char *s1 = info.data() + 20 + 25;
    int32_t id, truelabel, label;
    float weight, feats[2];
    // The fields are copied out with memcpy because the record starts at offset 45 and its
    // features at 45 + 17 = 62. Neither is a multiple of 4, so reading through a cast pointer
    // would be a misaligned access.
    std::memcpy(&id, s1, 4);
    std::memcpy(&truelabel, s1 + 4, 4);
    std::memcpy(&label, s1 + 8, 4);
    std::memcpy(&weight, s1 + 12, 4);
    std::memcpy(feats, s1 + 17, 8);
    EXPECT_EQ(id, 11);
    EXPECT_EQ(truelabel, 2);
    EXPECT_EQ(label, 2);
    EXPECT_EQ(weight, 0.25f);
    EXPECT_EQ(static_cast<unsigned char>(s1[16]), VEK_TEST | VEK_ERROR);
    EXPECT_EQ(feats[1], 4.25f);
    float alpha[2];
    // The alphas follow the last sample record: 20 + 3 * 25 = 95. They end at 103, where the 4
    // bytes of the reference data type begin.
    std::memcpy(alpha, info.data() + 95, 8);
    EXPECT_EQ(alpha[0], 0.75f);
    EXPECT_EQ(unpacked.count("feat_space.fsp"), 1u);

    // The same public reader takes both layouts, so callers need not know which one a zip holds.
    DataSet R(vekReadDataSet("%s", (dir / "opf.zip").c_str()));
    ASSERT_NE(R, nullptr);
    EXPECT_EQ(R->nsamples, 3);
    EXPECT_EQ(R->function_number, 6);
    // info.data has no field for the number of training samples, so this 1 cannot be a plain copy
    // of a stored header value.
    EXPECT_EQ(R->ntrainsamples, 1);
    // The two layouts differ here: the versioned reader returns a stored 0 as 0, whereas this one
    // turns it into VEK_UNKNOWN.
    EXPECT_EQ(R->sample[2].status, static_cast<unsigned>(VEK_UNKNOWN)); // a stored 0
    EXPECT_EQ(R->sample[0].status, static_cast<unsigned>(VEK_TRAIN));
    EXPECT_EQ(R->sample[1].feat[1], 4.25f);
    EXPECT_EQ(R->sample[1].id, 11);
    EXPECT_EQ(R->alpha[0], 0.75f);
    EXPECT_EQ(R->fsp.mean[0], 0.125f);
    EXPECT_EQ(R->nclasses, 2);
}

// Readers refuse a class count other than the largest true label, so the writers store that count
// whatever the data set says (a subset of a larger set keeps the larger set's count).
TEST(BothArchives, StoreTheLargestTrueLabelAsTheClassCount) {
    ScratchDir dir;
    for (const int version : {1, 0}) {
        // 2 is the right count, 7 is too large, as in a subset, and 0 is unset. All three must be
        // stored as 2, while the data set in memory keeps the count it had.
        for (const int nclasses : {2, 7, 0}) {
            DataSet Z = exampleSet();
            Z->nclasses = nclasses;
            const std::string path = dir / "set.zip";
            vekWriteDatasetGivenVersion(Z.get(), path.c_str(), version);
            DataSet R(vekReadDataSet("%s", path.c_str()));
            ASSERT_NE(R, nullptr);
            EXPECT_EQ(R->nclasses, 2) << "version " << version << ", nclasses " << nclasses;
            EXPECT_EQ(Z->nclasses, nclasses) << "the writer changed the data set";
        }
    }
    // Without true labels the count is 0 (an unlabelled set), with negative ones the largest.
    DataSet U = exampleSet();
    // Gives the true labels -1, -2 and -3, whose largest is -1. A search for the maximum that
    // started from 0 would store 0 here and hide the negative labels.
    for (int i = 0; i < U->nsamples; i++) U->sample[i].truelabel = -1 - i;
    vekWriteDataSet(U.get(), "%s", (dir / "u.zip").c_str());
    EXPECT_EQ(DataSet(vekReadDataSet("%s", (dir / "u.zip").c_str()))->nclasses, -1);
    for (int i = 0; i < U->nsamples; i++) U->sample[i].truelabel = 0;
    vekWriteDataSet(U.get(), "%s", (dir / "u.zip").c_str());
    EXPECT_EQ(DataSet(vekReadDataSet("%s", (dir / "u.zip").c_str()))->nclasses, 0);
}

TEST(OPFArchive, RefusedPathsAndFunctions) {
    ScratchDir dir;
    DataSet Z = exampleSet();
    const std::string upper = dir / "set.ZIP";
    // The extension is compared with its case: ".ZIP" is refused where ".zip" is accepted.
    EXPECT_EQ(fatalOf([&] { vekWriteOPFDataSet(Z.get(), upper.c_str()); }),
              "vekWriteOPFDataSet: Extension from Dataset's pathname \"" + upper + "\" should be *.zip");
    Z->function_number = 0;
    // rfind with position 0 can match only at the start, so this tests that the message begins
    // with the text. The rest of the message is left open.
    EXPECT_EQ(fatalOf([&] { vekWriteOPFDataSet(Z.get(), (dir / "set.zip").c_str()); }).rfind(
                  "vekWriteOPFDataSet: Function number is 0, which cannot be identified", 0),
              0u);
    // The test creates no "old.data", so the refusal must come from the name and not from the
    // contents of a file.
    EXPECT_EQ(fatalOf([&] { vekReadOPFDataSet("old.data"); }),
              "vekReadOPFDataSet: Dataset \"old.data\" has old format\nConvert it using the program "
              "demo/Classification/vekConvertOldOPFDataSet");
    EXPECT_EQ(fatalOf([&] { vekWriteDataSet(nullptr, "x.zip"); }), "vekWriteDataSet: Dataset is NULL");
    EXPECT_EQ(fatalOf([&] { vekReadDataSet(nullptr); }), "vekReadDataSet: Pathname is NULL");
}

// ---- Members as the readers see them ----

class Members : public ::testing::Test {
  protected:
    // The state shared by the tests of this fixture: member names mapped to their unpacked
    // contents. valid() fills it, member() and remove() edit it, and archive() zips it anew
    // whenever a reader needs it. Edits stay until valid() is called again, so tests that need a
    // fresh start must call it first.
    vek::test::Members members;
    void member(const std::string &name, const std::string &content) { members[name] = content; }
    void remove(const std::string &name) { members.erase(name); }
    // Fresh members of a valid set of 3 samples and 2 features, as the writer makes them.
    void valid() {
        // Goes through the real writer, so the starting point follows the format by itself. A test
        // then damages one member and knows that the others are as the library writes them.
        DataSet Z = exampleSet();
        vek::detail::ZipWriter zip;
        vek::detail::writeDataSetMembers(Z.get(), zip, 1);
        members = membersOf(*vek::detail::ZipReader::fromBytes(zip.finish("valid"), "set.zip", "valid"));
    }
    std::unique_ptr<vek::detail::ZipReader> archive() const {
        // The archive is made in memory. The name "set.zip" touches no file, but it turns up in
        // messages such as "set.zip/ref_data.csv", so the expected texts depend on it.
        return vek::detail::ZipReader::fromBytes(zipOf(members), "set.zip", "test");
    }
    // The temporary reader lives until the end of the full expression, which covers the whole
    // call. The caller owns the returned data set, which may be null.
    vekDataSet *read() { return vek::detail::readDataSetMembers(*archive()); }
    // Returns the message of the fatal error that the read raises. If the read succeeds instead,
    // the data set is destroyed inside the lambda, so a failing test does not leak it.
    std::string readError() {
        return fatalOf([&] {
            vekDataSet *Z = read();
            vekDestroyDataSet(&Z);
        });
    }
};

TEST_F(Members, MalformedMembersAreRefusedNamingTheMember) {
    // Each row replaces a single member of a valid set. One header of feat.data announces
    // 2000000000 x 2000000000 floats, which is 1.6e19 bytes and beyond a signed 64-bit count: the
    // length check must refuse it without wrapping around and before storage of that size is
    // requested.
    const struct {
        const char *name;
        // A std::string and not a C string, because the contents hold zero bytes, both in the
        // binary values and in the header "3,1\0" that is built with an explicit length.
        std::string content;
        const char *expected;
    } cases[] = {
        {"label.data", "2,1\n" + bytesOf(std::vector<int32_t>{1, 2}),
         "vekReadDataSet: label.data holds 2,1 values where 3,1 are expected"},
        {"alpha.data", "2,2\n" + bytesOf(std::vector<float>{1, 2, 3, 4}),
         "vekReadDataSet: alpha.data holds 2,2 values where 2,1 are expected"},
        {"n_classes.data", "1,1,1\n" + bytesOf(std::vector<int32_t>{2}),
         "vekReadDataSet: The header of n_classes.data holds 3 numbers instead of rows and columns"},
        {"group.data", "-3,1\n", "vekReadDataSet: The header of group.data holds a negative size: -3,1"},
        {"weight.data", "x,1\n",
         "vekReadDataSet: The header of weight.data must be two counts \"rows,cols\" and a newline: 'x' stands "
         "where number 1 is expected"},
        {"weight.data", "3;1\n",
         "vekReadDataSet: The header of weight.data must be two counts \"rows,cols\" and a newline: ';' follows "
         "number 1 where a comma or the newline is expected"},
        {"label.data", "3,",
         "vekReadDataSet: The header of label.data must be two counts \"rows,cols\" and a newline: the end of the "
         "member stands where number 2 is expected"},
        {"status.data", std::string("3,1\0", 4),
         "vekReadDataSet: The header of status.data must be two counts \"rows,cols\" and a newline: byte 0x00 "
         "follows number 2 where a comma or the newline is expected"},
        {"weight.data", "3\n", "vekReadDataSet: The header of weight.data holds 1 numbers instead of rows and columns"},
        {"id.data", "99999999999,1\n",
         "vekReadDataSet: The header of id.data must be two counts \"rows,cols\" and a newline: number 1 is beyond "
         "the int range"},
        // The class count must be the largest true label (2 in the valid set), which sizes the
        // tables of the measures.
        {"n_classes.data", "1,1\n" + bytesOf(std::vector<int32_t>{163000000}),
         "vekReadDataSet: n_classes.data holds 163000000 classes where the largest true label of the samples is 2"},
        {"n_classes.data", "1,1\n" + bytesOf(std::vector<int32_t>{1}),
         "vekReadDataSet: n_classes.data holds 1 classes where the largest true label of the samples is 2"},
        {"true_label.data", "3,1\n" + bytesOf(std::vector<int32_t>{1, 7, 2}),
         "vekReadDataSet: n_classes.data holds 2 classes where the largest true label of the samples is 7"},
        {"projection.data", "2,1\n" + bytesOf(std::vector<double>{1, 2}),
         "vekReadDataSet: projection.data holds 2 rows for 3 samples"},
        {"projection.data", "3,1000000\n" + bytesOf(std::vector<double>{1, 2}),
         "vekReadDataSet: projection.data is shorter than its header says"},
        {"feat.data", "3,2\n" + bytesOf(std::vector<float>{1, 2, 3}),
         "vekReadDataSet: feat.data is shorter than its header says"},
        {"feat.data", "2000000000,2000000000\n", "vekReadDataSet: feat.data is shorter than its header says"},
        {"ref_data_type.data", "1,1\n" + bytesOf(std::vector<int32_t>{1}),
         "vekReadDataSet: There is no Reference Data Image with extension *.[scn,png] in Dataset"},
        {"ref_data_type.data", "1,1\n" + bytesOf(std::vector<int32_t>{4}),
         nullptr /* the member's path, checked below */},
        {"ref_data_type.data", "1,1\n" + bytesOf(std::vector<int32_t>{7}),
         "vekReadDataSet: Setting this Ref. Data Type not implemented yet"},
    };
    for (const auto &c : cases) {
        // Rebuilt for every row; otherwise the damage of an earlier row would remain and could be
        // reported in place of the one under test.
        valid();
        member(c.name, c.content);
        const std::string expected =
            c.expected != nullptr ? c.expected
                                  : "vekReadDataSet: There is no Reference Data FILE \"set.zip/ref_data.csv\" in "
                                    "Dataset";
        // Several rows share a member name, so the start of the content is added to tell them
        // apart in a failure message.
        EXPECT_EQ(readError(), expected) << c.name << ": " << c.content.substr(0, 12);
    }
}

TEST_F(Members, ShortFixedMembersKeepWhatTheyHaveAndWarn) {
    valid();
    // Holds 6 of the 12 bytes announced: the whole value 5 and the first half of a 6. The half
    // value must not reach the data set, hence label 0 for sample 1 below and not 6.
    member("label.data", "3,1\n" + bytesOf(std::vector<int32_t>{5}).substr(0, 4) + std::string("\x06\x00", 2));
    member("projection.data", "3,0\n"); // an empty member without its filler
    remove("true_label.data");
    member("n_classes.data", "1,1\n" + bytesOf(std::vector<int32_t>{0})); // no labels: no classes
    vekDataSet *Z = nullptr;
    std::string out = stdoutOf([&] { Z = read(); });
    // Takes ownership at once, so the data set is released even if a check below fails.
    DataSet hold(Z);
    EXPECT_NE(out.find("Warning in readGenericVectorPointerAsBinary macro: \nError while reading data"),
              std::string::npos);
    EXPECT_EQ(hold->sample[0].label, 5);
    EXPECT_EQ(hold->sample[1].label, 0);
    EXPECT_EQ(hold->sample[2].label, 0);
    EXPECT_EQ(hold->sample[1].truelabel, 0); // absent member: creation value
    // 0.5 * 2 - 0.25: the short label member must not disturb the fields that come from other
    // members.
    EXPECT_EQ(hold->sample[2].weight, 0.75f);
    EXPECT_EQ(hold->projection->ncols, 0);

    // Without a feature member, or with no features, there is no data set.
    member("feat.data", "3,0\n");
    // A header with zero columns gives null, as does a missing member below. Neither is a fatal
    // error, unlike a header that announces more values than the member has.
    EXPECT_EQ(read(), nullptr);
    remove("feat.data");
    EXPECT_EQ(read(), nullptr);
}

// A member whose deflated bytes are damaged is refused when it is read, whether it sizes the data
// set or a short one would only warn.
TEST_F(Members, DamagedMembersAreRefusedNotTakenAsShort) {
    for (const std::string name : {"feat.data", "label.data"}) {
        valid();
        std::string bytes = zipOf(members);
        // Finds where the member lies inside the zip bytes. Only the compressed data is altered
        // and the headers stay intact, so opening the archive below still works and the damage
        // shows when the entry is read.
        const vek::test::ZipLocalMember local = vek::test::zipLocalMember(bytes, name);
        ASSERT_NE(local.header, std::string::npos) << name;
        bytes[local.data + 2] ^= 0x55; // a byte inside the deflated data
        const auto damaged = vek::detail::ZipReader::fromBytes(bytes, "set.zip", "test");
        const std::string error = fatalOf([&] {
            vekDataSet *Z = vek::detail::readDataSetMembers(*damaged);
            vekDestroyDataSet(&Z);
        });
        const std::string expected =
            "vekReadDataSet: Cannot read the zip archive \"set.zip\": entry \"" + name + "\": ";
        // Only the beginning is compared; what follows is the decoder's own description of the
        // damage, which depends on how the altered byte is interpreted.
        EXPECT_EQ(error.rfind(expected, 0), 0u) << error;
    }
}

// Only the methods the library writes are read: a member compressed otherwise (bzip2 turns a few
// kilobytes into gigabytes, far past what deflate allows) is refused naming the member and its
// method, as the decoder names it, when a reader takes it; one that no reader takes costs nothing.
TEST_F(Members, MembersCompressedByOtherMethodsAreRefusedWhenRead) {
    // The method field of the member's local header (offset 8) and of its central entry (offset 10).
    const auto withMethod = [](std::string bytes, const std::string &name, unsigned method) {
        // Each tuple gives a record signature, the offset of its method field and the offset of
        // its name: 8 and 30 in a local header, 10 and 46 in a central entry. Both records are
        // changed so that they agree; a reader that consults just one of them sees the new method
        // either way.
        for (const auto &[signature, field, nameAt] : {std::tuple<std::string, std::size_t, std::size_t>{
                                                           std::string("PK\3\4", 4), 8, 30},
                                                       {std::string("PK\1\2", 4), 10, 46}}) {
            for (std::size_t at = bytes.find(signature); at != std::string::npos; at = bytes.find(signature, at + 1)) {
                // Skips the records of other members, and also signature bytes that happen to
                // occur inside compressed data, as the wanted name does not follow them at this
                // distance.
                if (bytes.compare(at + nameAt, name.size(), name) != 0) continue;
                // Zip fields are little-endian, low byte first. Method 300 is 0x012C and is
                // written as 0x2C, then 0x01; a reader that looked at the low byte alone would
                // take it for 44.
                bytes[at + field] = static_cast<char>(method & 0xff);
                bytes[at + field + 1] = static_cast<char>(method >> 8);
            }
        }
        return bytes;
    };
    const struct {
        unsigned method;
        const char *name;
    } methods[] = {{12, "bzip"}, {14, "lzma"}, {93, "zstd"}, {95, "xz"}, {9, "deflation-64-bit"}, {300, "??"}};
    for (const auto &m : methods) {
        // Inside this loop the name hides the fixture's method member(), so that method cannot be
        // called here without this->.
        for (const std::string member : {"feat.data", "label.data"}) {
            valid();
            // The data is still ordinary deflate and only the method number lies, so the refusal
            // must rest on that number and not on a failed attempt to decode.
            const auto changed = vek::detail::ZipReader::fromBytes(withMethod(zipOf(members), member, m.method),
                                                                   "set.zip", "test");
            EXPECT_EQ(fatalOf([&] {
                          vekDataSet *Z = vek::detail::readDataSetMembers(*changed);
                          vekDestroyDataSet(&Z);
                      }),
                      "vekReadDataSet: Cannot read the zip archive \"set.zip\": entry \"" + member +
                          "\" is compressed with method \"" + m.name +
                          "\" (only stored and deflated entries are read)");
        }
    }
    valid();
    member("unread.data", "nobody reads this member");
    const auto extra =
        vek::detail::ZipReader::fromBytes(withMethod(zipOf(members), "unread.data", 12), "set.zip", "test");
    // Opening and reading must both succeed: the method is judged when an entry is taken, and an
    // entry with an unknown name is not taken.
    vekDataSet *Z = vek::detail::readDataSetMembers(*extra);
    ASSERT_NE(Z, nullptr);
    EXPECT_EQ(Z->nsamples, 3);
    vekDestroyDataSet(&Z);
}

TEST_F(Members, MissingFunctionNumberWarnsAndUsesDistance1) {
    valid();
    remove("function_number.data");
    vekDataSet *Z = nullptr;
    const std::string out = stdoutOf([&] { Z = read(); });
    DataSet hold(Z);
    // The missing member leaves the number at 0, printed as "00". The reader falls back to
    // function 1 with a warning, whereas the OPF writer treats a 0 as fatal.
    EXPECT_NE(out.find("Function number 00 is invalid. Distance function 01 will be used instead."), std::string::npos);
    EXPECT_EQ(hold->function_number, 1);
}

TEST_F(Members, MalformedOPFInfoIsRefusedAtTheFieldItLacks) {
    DataSet Z = exampleSet();
    {
        vek::detail::ZipWriter zip;
        vek::detail::writeOPFMembers(Z.get(), zip);
        // Replaces the fixture's members with those of the OPF layout, so that archive() zips an
        // OPF archive from here on. It still carries the name "set.zip" given there.
        members = membersOf(*vek::detail::ZipReader::fromBytes(zip.finish("opf"), "opf.zip", "opf"));
    }
    const std::string info = members.at("info.data");
    // Both copies keep the full length of 107 bytes, so only the value can cause the refusal.
    // Offset 4 is the feature count and offset 8 the class count.
    auto negative = info;
    const int32_t minus = -1;
    std::memcpy(negative.data() + 4, &minus, 4);
    auto classes = info;
    const int32_t many = 163000000;
    std::memcpy(classes.data() + 8, &many, 4);
    const struct {
        std::string content;
        const char *expected;
    } cases[] = {
        {info.substr(0, 2), "vekReadOPFDataSet: Error when Reading Number of Samples"},
        {info.substr(0, 14), "vekReadOPFDataSet: Error when Reading Number of Labels"},
        {info.substr(0, 20 + 25 + 7), "vekReadOPFDataSet: Error when reading True Label (class) from Sample 1"},
        {info.substr(0, 20 + 25 + 16), "vekReadOPFDataSet: Error when reading Status from Sample 1"},
        {info.substr(0, 20 + 75 + 3), "vekReadOPFDataSet: Error when reading Alpha Array"},
        {info.substr(0, 105), "vekReadOPFDataSet: Error when reading the Ref. Data Type"},
        {info + "x", "vekReadOPFDataSet: info.data holds 108 bytes where 107 are expected"},
        {negative, "vekReadOPFDataSet: info.data holds a negative size: 3 samples, -1 features"},
        {classes, "vekReadOPFDataSet: info.data holds 163000000 classes where the largest true label of the samples "
                  "is 2"},
    };
    for (const auto &c : cases) {
        member("info.data", c.content);
        EXPECT_EQ(fatalOf([&] {
                      vekDataSet *R = vek::detail::readOPFMembers(*archive());
                      vekDestroyDataSet(&R);
                  }),
                  c.expected)
            << c.content.size();
    }
}

// ---- Reference data in both archives ----

struct Kind {
    // Selects how the record is stored and released. It must match what make() returns, because
    // the pointer is untyped and the library casts it by this value.
    vekRefDataType type;
    void *(*make)();
    // Receives the caller's record and one held by a data set, and casts both to the type that
    // belongs to the kind.
    bool (*same)(const void *, const void *);
};

void *makeImage2D() {
    // 3 x 2 pixels. Every maker builds 6 elements (pixels, files, kernels or rows), one for each
    // sample of the data set it is attached to.
    vekImage *img = vekCreateImage(3, 2, 1);
    for (int p = 0; p < 6; p++) img->val[p] = 1000 * p;
    return img;
}
void *makeImage3D() {
    // Three slices of 2 x 1 pixels, again 6 in total; more than one slice makes it a volume and
    // not a flat image.
    vekImage *img = vekCreateImage(2, 1, 3);
    for (int p = 0; p < 6; p++) img->val[p] = 7 * p;
    return img;
}
void *makeWideImage() { // above what a PNG holds: stored as a scene
    vekImage *img = vekCreateImage(3, 2, 1);
    // The values 70000 to 70005 exceed 65535, the largest a 16-bit PNG sample can hold.
    for (int p = 0; p < 6; p++) img->val[p] = 70000 + p;
    return img;
}
bool sameImage(const void *a, const void *b) {
    const auto *x = static_cast<const vekImage *>(a);
    const auto *y = static_cast<const vekImage *>(b);
    // The sizes are compared first, so that memcmp runs only when both arrays have the same number
    // of values.
    return x->xsize == y->xsize && x->ysize == y->ysize && x->zsize == y->zsize &&
           std::memcmp(x->val, y->val, sizeof(int) * static_cast<std::size_t>(x->n)) == 0;
}
void *makeFImage() {
    vekFImage *img = vekCreateFImage(2, 3, 1);
    for (int p = 0; p < 6; p++) img->val[p] = 0.5f * static_cast<float>(p) - 1.0f;
    return img;
}
bool sameFImage(const void *a, const void *b) {
    const auto *x = static_cast<const vekFImage *>(a);
    const auto *y = static_cast<const vekFImage *>(b);
    return x->n == y->n && std::memcmp(x->val, y->val, sizeof(float) * static_cast<std::size_t>(x->n)) == 0;
}
void *makeMImage() {
    vekMImage *img = vekCreateMImage(3, 2, 1, 2);
    // Only band 1 is filled. A mix-up of the bands in the file would move these values and fail
    // the comparison.
    for (int p = 0; p < 6; p++) img->val[p][1] = static_cast<float>(p);
    return img;
}
bool sameMImage(const void *a, const void *b) {
    const auto *x = static_cast<const vekMImage *>(a);
    const auto *y = static_cast<const vekMImage *>(b);
    // Compares all n * m floats in one go, which relies on data->val holding the bands of all
    // pixels in one block.
    return x->n == y->n && x->m == y->m && std::memcmp(x->data->val, y->data->val, sizeof(float) * x->n * x->m) == 0;
}
void *makeFileSet() {
    vekFileSet *fs = vekCreateFileSet(6);
    // Index 3, for example, gives "dir/000002_000003.png". The test does not create these files:
    // only the path strings are stored and compared.
    for (int i = 0; i < 6; i++) fs->files[i] = vekCreateFile("dir/%06d_%06d.png", i % 2 + 1, i);
    return fs;
}
bool sameFileSet(const void *a, const void *b) {
    const auto *x = static_cast<const vekFileSet *>(a);
    const auto *y = static_cast<const vekFileSet *>(b);
    if (x->n != y->n) return false;
    for (long i = 0; i < x->n; i++) {
        if (std::strcmp(x->files[i]->path, y->files[i]->path) != 0) return false;
    }
    return true;
}
void *makeKernels() {
    vekAdjRel *A = vekCircular(1.0f);
    vekMMKernel *K = vekCreateMMKernel(A, 2, 6);
    // The adjacency relation is destroyed while K goes on being used, so K must not depend on it
    // after creation.
    vekDestroyAdjRel(&A);
    for (int k = 0; k < 6; k++) {
        K->bias[k] = static_cast<float>(k);
        K->weight[k][1].val[2] = 0.25f * static_cast<float>(k);
    }
    return K;
}
bool sameKernels(const void *a, const void *b) {
    const auto *x = static_cast<const vekMMKernel *>(a);
    const auto *y = static_cast<const vekMMKernel *>(b);
    // A spot check, not a full comparison: the counts, the last bias (5) and one weight of kernel
    // 3 (0.75). A further value that has to survive needs its own term here.
    return x->nkernels == y->nkernels && x->nbands == y->nbands && x->bias[5] == y->bias[5] &&
           x->weight[3][1].val[2] == y->weight[3][1].val[2];
}
void *makeTable() {
    vekCSV *csv = vekCreateCSV(6, 2);
    for (int i = 0; i < 6; i++) {
        // Row 3, for example, becomes "row3" and "30". The limit of 64 bounds what is written into
        // a cell.
        std::snprintf(csv->data[i][0], 64, "row%d", i);
        std::snprintf(csv->data[i][1], 64, "%d", 10 * i);
    }
    return csv;
}
bool sameTable(const void *a, const void *b) {
    const auto *x = static_cast<const vekCSV *>(a);
    const auto *y = static_cast<const vekCSV *>(b);
    if (x->nrows != y->nrows || x->ncols != y->ncols) return false;
    for (long i = 0; i < x->nrows; i++) {
        for (long j = 0; j < x->ncols; j++) {
            if (std::strcmp(x->data[i][j], y->data[i][j]) != 0) return false;
        }
    }
    return true;
}

TEST(ReferenceData, EveryKindRoundTripsInBothArchives) {
    const Kind kinds[] = {
        {VEK_REF_DATA_IMAGE, makeImage2D, sameImage},   {VEK_REF_DATA_IMAGE, makeImage3D, sameImage},
        {VEK_REF_DATA_IMAGE, makeWideImage, sameImage}, {VEK_REF_DATA_FIMAGE, makeFImage, sameFImage},
        {VEK_REF_DATA_MIMAGE, makeMImage, sameMImage},  {VEK_REF_DATA_FILESET, makeFileSet, sameFileSet},
        {VEK_REF_DATA_MMKERNEL, makeKernels, sameKernels}, {VEK_REF_DATA_CSV, makeTable, sameTable},
    };
    ScratchDir dir;
    for (const Kind &k : kinds) {
        // Six samples, to match the 6 elements that the makers produce. A new kind with another
        // number of elements would need its own data set size.
        DataSet Z(vekCreateDataSet(6, 1));
        void *ref = k.make();
        // ref stays with the test: it is released at the end of the loop body while Z still
        // exists, so the data set must hold its own copy.
        vekSetRefData(Z.get(), ref, k.type);
        for (const char *name : {"versioned.zip", "opf.zip"}) {
            const std::string path = dir / name;
            if (std::string(name) == "opf.zip") {
                vekWriteOPFDataSet(Z.get(), path.c_str());
            } else {
                vekWriteDataSet(Z.get(), "%s", path.c_str());
            }
            DataSet R(vekReadDataSet("%s", path.c_str()));
            ASSERT_NE(R, nullptr);
            EXPECT_EQ(R->ref_data_type, k.type) << name;
            // ref serves as the common reference for both the set read back and, below, the set
            // that was written, because a writer could alter the record while converting it.
            EXPECT_TRUE(k.same(ref, R->ref_data)) << name << " kind " << k.type;
            EXPECT_TRUE(k.same(ref, Z->ref_data)) << "the writer changed the data set";
        }
        // The braces zero all other fields, so the call below sees nothing but the record and its
        // kind.
        vekDataSet holder{}; // releases the caller's record by its kind
        holder.ref_data = ref;
        holder.ref_data_type = k.type;
        vekDestroyRefData(&holder);
    }
}

TEST(ReferenceData, NegativeImagesReachTheSceneWriterAsACopy) {
    ScratchDir dir;
    DataSet Z(vekCreateDataSet(4, 1));
    vekImage *img = vekCreateImage(2, 2, 1);
    img->val[0] = -5;
    img->val[3] = 9;
    vekSetRefData(Z.get(), img, VEK_REF_DATA_IMAGE);
    // Released before the write: the data set works with the copy it made in vekSetRefData.
    vekDestroyImage(&img);
    stdoutOf([&] { vekWriteDataSet(Z.get(), "%s", (dir / "neg.zip").c_str()); });
    // Any change that the writer makes to the pixels in order to store them must happen on a copy;
    // the set in memory keeps its -5.
    EXPECT_EQ(static_cast<vekImage *>(Z->ref_data)->val[0], -5);
    ScratchDir unpacked;
    // Unpacked into a second directory, so that the file found there can only come from the
    // archive. The extension shows that the image was stored as a scene.
    vekUnzipFile((dir / "neg.zip").c_str(), unpacked.path().c_str());
    EXPECT_TRUE(vek::test::exists(unpacked / "ref_data.scn"));
}

// ---- Feature-space parameter and PCA files ----

TEST(FeatSpaceParamFile, LayoutOfTheExamples) {
    ScratchDir dir;
    vekFeatSpaceParam fsp = vekCreateFeatSpaceParam();
    float mean[2] = {1, 2};
    // Points to an array on the stack, so fsp must not be given to a function that frees its
    // fields. That is why only R is destroyed at the end, while the structure that was read is
    // cleared as a whole.
    fsp.mean = mean;
    fsp.nfeats = 2;
    fsp.R = vekCreateMatrix(2, 2);
    for (int i = 0; i < 4; i++) fsp.R->val[i] = static_cast<float>(i);
    vekWriteFeatSpaceParam(&fsp, (dir / "a.fsp").c_str());
    const std::string a = readFile(dir / "a.fsp");
    // Each tag is padded to 10 characters: 10 + 4 + 8 for the means, 10 for no_stdev, 10 for no_w,
    // 10 + 8 + 16 for R and 10 for no_W make 86 bytes.
    EXPECT_EQ(a.size(), 86u);
    EXPECT_EQ(a, "has_mean  " + bytesOf(std::vector<int32_t>{2}) + bytesOf(std::vector<float>{1, 2}) +
                     "no_stdev  no_w      has_R     " + bytesOf(std::vector<int32_t>{2, 2}) +
                     bytesOf(std::vector<float>{0, 1, 2, 3}) + "no_W      ");
    vekFeatSpaceParam back = vekReadFeatSpaceParam((dir / "a.fsp").c_str());
    EXPECT_EQ(back.nfeats, 2);
    EXPECT_EQ(back.mean[1], 2.0f);
    EXPECT_EQ(back.ncomps, 2); // from R's columns when there are no marks
    EXPECT_EQ(back.R->val[3], 3.0f);
    EXPECT_EQ(back.stdev, nullptr);
    EXPECT_EQ(back.W, nullptr);
    vek::detail::clearFeatSpaceParam(&back);
    vekDestroyMatrix(&fsp.R);

    vekFeatSpaceParam only = vekCreateFeatSpaceParam();
    float stdev[2] = {3, 4};
    only.stdev = stdev;
    vekWriteFeatSpaceParam(&only, (dir / "b.fsp").c_str());
    // The stdev field depends on the mean: without a mean neither has_stdev nor no_stdev is
    // written, and the values set above are dropped. The file is just four tags, 40 bytes.
    EXPECT_EQ(readFile(dir / "b.fsp"), "no_mean   no_w      no_R      no_W      ");
}

TEST(FeatSpaceParamFile, EveryFieldRoundTripsAndDamageIsNamed) {
    ScratchDir dir;
    DataSet Z = exampleSet();
    Z->fsp.stdev = static_cast<float *>(std::calloc(2, sizeof(float)));
    Z->fsp.stdev[1] = 9;
    Z->fsp.w = static_cast<char *>(std::calloc(3, 1));
    Z->fsp.w[2] = 1;
    // Three components for three marks, although R has 2 columns. Reading 3 back shows that the
    // stored count wins when there are marks.
    Z->fsp.ncomps = 3;
    Z->fsp.W = vekCreateMatrix(2, 2);
    Z->fsp.W->val[3] = 4;
    const std::string path = dir / "all.fsp";
    vekWriteFeatSpaceParam(&Z->fsp, path.c_str());
    vekFeatSpaceParam back = vekReadFeatSpaceParam(path.c_str());
    EXPECT_EQ(back.stdev[1], 9.0f);
    EXPECT_EQ(back.ncomps, 3);
    EXPECT_EQ(back.w[2], 1);
    EXPECT_EQ(back.W->val[3], 4.0f);
    vek::detail::clearFeatSpaceParam(&back);

    const std::string all = readFile(path);
    // Where the fields begin: nfeats at 10, the means at 14, the second tag at 22, stdev at 32,
    // the third tag at 40, ncomps at 50, the marks at 54 and the fourth tag at 57. A cut at 40
    // ends exactly on a boundary and must still be reported as the missing third tag.
    const struct {
        std::size_t keep;
        const char *expected;
    } cuts[] = {
        {5, "Cannot read the first field"}, {12, "Cannot read nfeats"},  {16, "Cannot read mean"},
        {25, "Cannot read the second field"}, {35, "Cannot read stdev"}, {40, "Cannot read the third field"},
        {52, "Cannot read ncomps"},         {55, "Cannot read w"},       {60, "Cannot read the fourth field"},
    };
    for (const auto &c : cuts) {
        writeFile(dir / "cut.fsp", all.substr(0, c.keep));
        EXPECT_EQ(fatalOf([&] { vekReadFeatSpaceParam((dir / "cut.fsp").c_str()); }),
                  std::string("vekReadFeatSpaceParam: ") + c.expected)
            << c.keep;
    }
    std::string negative = all;
    const int32_t minus = -2;
    // Offset 10 is nfeats, right after the first tag. The negative count is refused with the same
    // message as a truncated one.
    std::memcpy(negative.data() + 10, &minus, 4);
    writeFile(dir / "neg.fsp", negative);
    EXPECT_EQ(fatalOf([&] { vekReadFeatSpaceParam((dir / "neg.fsp").c_str()); }), "vekReadFeatSpaceParam: Cannot read nfeats");
    // Means of 2 features with a rotation of 3 rows.
    vekDestroyMatrix(&Z->fsp.R);
    // The arguments are columns, then rows. The writer accepts the mismatch, and the reader has to
    // notice it.
    Z->fsp.R = vekCreateMatrix(2, 3);
    vekWriteFeatSpaceParam(&Z->fsp, (dir / "odd.fsp").c_str());
    EXPECT_EQ(fatalOf([&] { vekReadFeatSpaceParam((dir / "odd.fsp").c_str()); }),
              "vekReadFeatSpaceParam: The PCA rotation has 3 rows for 2 features");
}

TEST(PCAMatrixFile, RoundTripIgnoresTrailingBytes) {
    ScratchDir dir;
    DataSet Z = exampleSet();
    // Differs from the 2 columns of R, so the 1 read back must come from the file and not from the
    // shape of the matrix.
    Z->fsp.ncomps = 1;
    const std::string path = dir / "pca.bin";
    vekWritePCAMatrix(&Z->fsp, path.c_str());
    std::string bytes = readFile(path);
    // The parts are two 4-byte counts, 8 bytes for the 2 means, 8 for the sizes of the matrix and
    // 16 for its 4 floats: 40 bytes.
    EXPECT_EQ(bytes.size(), 4u + 4 + 8 + 8 + 16);
    // Extra bytes are tolerated here, while one extra byte in info.data of an OPF archive is
    // refused.
    writeFile(path, bytes + "trailing");
    vekFeatSpaceParam back = vekReadPCAMatrix(path.c_str());
    EXPECT_EQ(back.nfeats, 2);
    EXPECT_EQ(back.ncomps, 1);
    EXPECT_EQ(back.mean[0], 0.125f);
    EXPECT_EQ(back.R->val[1], 0.5f);
    vek::detail::clearFeatSpaceParam(&back);
    // The three cuts reach three different reads: within the first count, in the middle of the
    // means (12 = 8 + 4), and one byte short of the end of the matrix. The messages differ only
    // slightly, "Error" against "error", so the exact comparison matters.
    writeFile(path, bytes.substr(0, 2));
    EXPECT_EQ(fatalOf([&] { vekReadPCAMatrix(path.c_str()); }), "vekReadPCAMatrix: Reading Error");
    writeFile(path, bytes.substr(0, 12));
    EXPECT_EQ(fatalOf([&] { vekReadPCAMatrix(path.c_str()); }), "vekReadPCAMatrix: Reading error");
    writeFile(path, bytes.substr(0, bytes.size() - 1));
    EXPECT_EQ(fatalOf([&] { vekReadPCAMatrix(path.c_str()); }), "vekReadRawMatrixFILE: Reading error");
}

// ---- Text files ----

TEST(CSVDataSet, ExamplesAndRoundTrip) {
    ScratchDir dir;
    writeFile(dir / "row.csv", "1.5,2,3\n");
    // The number 1 is the count of trailing label columns. With 1, the last column is the true
    // label and the id is -1; with 2, as below, the last two are the true label and the id, and
    // only 1.5 remains as a feature.
    DataSet one(vekReadCSVDataSet((dir / "row.csv").c_str(), ',', 1, nullptr));
    ASSERT_EQ(one->nfeats, 2);
    EXPECT_EQ(one->sample[0].feat[0], 1.5f);
    EXPECT_EQ(one->sample[0].feat[1], 2.0f);
    EXPECT_EQ(one->sample[0].truelabel, 3);
    EXPECT_EQ(one->sample[0].id, -1);
    EXPECT_EQ(one->nclasses, 3);
    DataSet two(vekReadCSVDataSet((dir / "row.csv").c_str(), ',', 2, nullptr));
    ASSERT_EQ(two->nfeats, 1);
    EXPECT_EQ(two->sample[0].truelabel, 2);
    EXPECT_EQ(two->sample[0].id, 3);
    EXPECT_EQ(fatalOf([&] { vekReadCSVDataSet((dir / "row.csv").c_str(), ',', 4, nullptr); }),
              "vekReadCSVDataSet: Invalid number of label columns: 4 for 3 columns");

    DataSet Z = exampleSet();
    vekFileSet *fs = vekCreateFileSet(3);
    for (int i = 0; i < 3; i++) fs->files[i] = vekCreateFile("img/%06d_%06d.png", 1, i);
    vekSetRefData(Z.get(), fs, VEK_REF_DATA_FILESET);
    vekDestroyFileSet(&fs);
    // Set after vekSetRefData on purpose of order: by the time of writing, sample 0 has id 0 and
    // not the 10 of exampleSet, so an id given earlier could not be relied on here.
    Z->sample[2].id = 7;
    vekWriteCSVDataSet(Z.get(), (dir / "set.csv").c_str(), (dir / "files.csv").c_str());
    // 24 characters cover the first line and the first character of the second. They fix six
    // decimals and the column order: features, true label, id.
    EXPECT_EQ(readFile(dir / "set.csv").substr(0, 24), "1.500000,-2.000000,1,0\n3");
    DataSet back(vekReadCSVDataSet((dir / "set.csv").c_str(), ',', 2, (dir / "files.csv").c_str()));
    ASSERT_EQ(back->nsamples, 3);
    EXPECT_EQ(back->sample[1].feat[1], 4.25f);
    EXPECT_EQ(back->sample[2].id, 7);
    EXPECT_EQ(back->sample[1].truelabel, 2);
    EXPECT_EQ(back->ref_data_type, VEK_REF_DATA_FILESET);
    EXPECT_STREQ(static_cast<vekFileSet *>(back->ref_data)->files[2]->path, "img/000001_000002.png");
    EXPECT_EQ(fatalOf([&] { vekReadCSVDataSet((dir / "set.csv").c_str(), ',', 2, (dir / "none.csv").c_str()); }),
              "vekReadCSVDataSet: There is no Reference Data FILE \"" + (dir / "none.csv") + "\" in Dataset");
}

TEST(CSVDataSet, ImageTablesWithANamesFile) {
    ScratchDir dir;
    writeFile(dir / "img.csv", "0.5,0.25,2\n1,0,1\n");
    // The first name is 10000 characters long, so a reader of the names file cannot rely on a
    // small fixed line buffer.
    std::string longName(10000, 'n');
    writeFile(dir / "names.txt", longName + "\nsecond\n");
    // Label column -1 means the last one, so 2 is the label of the first row and 0.5 and 0.25 are
    // its features. Column 0 below takes the label from the front, and the features are then the
    // columns after it.
    DataSet Z(vekReadCSVImageDataSet((dir / "img.csv").c_str(), ',', true, -1, (dir / "names.txt").c_str()));
    ASSERT_EQ(Z->nfeats, 2);
    EXPECT_EQ(Z->sample[0].feat[0], 0.5f);
    EXPECT_EQ(Z->sample[0].feat[1], 0.25f);
    EXPECT_EQ(Z->sample[0].truelabel, 2);
    EXPECT_EQ(Z->nclasses, 2);
    DataSet first(vekReadCSVImageDataSet((dir / "img.csv").c_str(), ',', true, 0, nullptr));
    EXPECT_EQ(first->sample[1].truelabel, 1);
    EXPECT_EQ(first->sample[1].feat[1], 1.0f);
    // With the flag false the result is null and not a fatal error, so callers have to check for
    // it.
    EXPECT_EQ(vekReadCSVImageDataSet((dir / "img.csv").c_str(), ',', false, 0, nullptr), nullptr);
    writeFile(dir / "short.txt", "only\n");
    // The table has two rows and the file one name: too few names are fatal.
    EXPECT_EQ(fatalOf([&] { vekReadCSVImageDataSet((dir / "img.csv").c_str(), ',', true, -1, (dir / "short.txt").c_str()); }),
              "vekReadCSVImageDataSet: Error when reading a line");
    EXPECT_EQ(fatalOf([&] { vekReadCSVImageDataSet((dir / "img.csv").c_str(), ',', true, -4, nullptr); }),
              "vekReadCSVImageDataSet: Label column -4 is outside the table of 3 columns");
    // Columns count from 0, so 3 is the first index past a table of 3 columns.
    EXPECT_EQ(fatalOf([&] { vekReadCSVImageDataSet((dir / "img.csv").c_str(), ',', true, 3, nullptr); }),
              "vekReadCSVImageDataSet: Label column 3 is outside the table of 3 columns");
    EXPECT_EQ(fatalOf([&] { vekReadCSVImageDataSet((dir / "img.csv").c_str(), ',', true, 1, (dir / "no.txt").c_str()); }),
              "vekReadCSVImageDataSet: Cannot open file " + (dir / "no.txt"));
}

TEST(XYDataSet, ExampleAndRefusals) {
    ScratchDir dir;
    // The first line is the number of samples, then come x, y and the true label of each. The last
    // row shows that fields may be separated by any run of spaces and tabs, also at the start of a
    // line.
    writeFile(dir / "pts.txt", "3\n1 2 1\n3 4 2\n  5\t6 2\n");
    DataSet Z(vekReadXYDataSet((dir / "pts.txt").c_str()));
    ASSERT_EQ(Z->nsamples, 3);
    EXPECT_EQ(Z->nfeats, 2);
    EXPECT_EQ(Z->sample[2].feat[0], 5.0f);
    EXPECT_EQ(Z->sample[2].feat[1], 6.0f);
    EXPECT_EQ(Z->sample[1].truelabel, 2);
    EXPECT_EQ(Z->nclasses, 2);
    // The cases are fewer rows than announced, a count that is no number, a row without its label,
    // a huge count with a single row, and a negative count. The huge one must end in the same
    // reading error and not in a failed allocation.
    for (const char *bad : {"4\n1 2 1\n3 4 2\n5 6 2\n", "x\n", "2\n1 2\n", "2000000000\n1 2 3\n", "-1\n"}) {
        writeFile(dir / "bad.txt", bad);
        EXPECT_EQ(fatalOf([&] { vekReadXYDataSet((dir / "bad.txt").c_str()); }), "vekReadXYDataSet: Reading error")
            << bad;
    }
    // A missing file gives the same message as malformed content, so callers cannot tell the two
    // apart by the text.
    EXPECT_EQ(fatalOf([&] { vekReadXYDataSet((dir / "none.txt").c_str()); }), "vekReadXYDataSet: Reading error");
}

} // namespace

} // namespace dataset_files
