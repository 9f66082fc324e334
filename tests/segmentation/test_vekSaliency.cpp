// ITSELF parameter sets and their file, saliency arrays and their image forms, the priors'
// decisions on degenerate inputs, and the tensor scale of drawn shapes. Comparisons with scipy,
// scikit-image and numpy models of the priors are in tests/python/segmentation/test_saliency.py.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <omp.h>
#include <unistd.h>

#include "comma_locale.hpp"
#include "forest/forest_helpers.hpp"
#include "segmentation/detail/saliency.hpp"
#include "vekColor.h"
#include "vekImageFile.h"
#include "vekMImage.h"
#include "vekSaliency.h"
#include "vekSaliencyArray.h"
#include "vekSaliencyPriors.h"
#include "vek_test.hpp"

namespace saliency_maps {

using namespace vek::test;

namespace {

// This and the three deleters after it pass the address of a local copy, as the library's
// destroyers take a pointer to a pointer. Each owner type thus releases its object once, even when
// an ASSERT ends the test early.
struct ParamsDel {
    void operator()(vekITSELFParameters *p) const { vekDestroyITSELFParameters(&p); }
};
using Params = std::unique_ptr<vekITSELFParameters, ParamsDel>;
struct SalDel {
    void operator()(vekSaliencyArray *p) const { vekDestroySaliencyArray(&p); }
};
using Sal = std::unique_ptr<vekSaliencyArray, SalDel>;
struct TsDel {
    void operator()(vekTensorScale *p) const { vekDestroyTensorScale(&p); }
};
using Ts = std::unique_ptr<vekTensorScale, TsDel>;
struct MImgDel {
    void operator()(vekMImage *p) const { vekDestroyMImage(&p); }
};
using MImg = std::unique_ptr<vekMImage, MImgDel>;

// Reads in binary mode so that image bytes arrive unchanged. A file that cannot be opened gives an
// empty string, not an error, so callers need a check on the content or the size.
std::string slurp(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Reserves a unique name with mkstemp, removes that file and adds the suffix, since the image
// functions choose the format by extension. The file itself is created by the code under test and
// deleted by the destructor.
struct TempPath {
    std::string path;
    explicit TempPath(const char *suffix) {
        // mkstemp overwrites the six X characters in place, so the template has to be a writable
        // array and not a pointer to a literal.
        char tmpl[] = "/tmp/vek_saliency_XXXXXX";
        const int fd = mkstemp(tmpl);
        close(fd);
        unlink(tmpl);
        path = std::string(tmpl) + suffix;
    }
    ~TempPath() { std::remove(path.c_str()); }
};

// The text is copied out before tmp goes out of scope and deletes the file, so the result does not
// depend on the file.
std::string written(const vekITSELFParameters *p) {
    TempPath tmp(".csv");
    vekWriteITSELFParamsToFile(p, tmp.path.c_str());
    return slurp(tmp.path);
}

// Copies the scores into a vector, so that one EXPECT_EQ compares length and elements and prints
// both on failure.
std::vector<float> values(const vekSaliencyArray *s) { return std::vector<float>(s->val, s->val + s->n); }

// A planar label image of value 1 with `value` where f(x, y) holds.
template <typename F>
Image drawn(int xs, int ys, F &&f, int value = 2, int background = 1) {
    // With the default values the shape is label 2 and the rest label 1. Results per superpixel
    // are stored at label - 1, so tests on such an image read index 1 for the shape.
    Image img(vekCreateImage(xs, ys, 1));
    for (int y = 0; y < ys; y++) {
        for (int x = 0; x < xs; x++) img->val[x + xs * y] = f(x, y) ? value : background;
    }
    return img;
}

// An ellipse of semi-axes a (along the rotated x) and b, rotated by alpha in image coordinates.
Image ellipseImage(int size, double cx, double cy, double a, double b, double alpha) {
    return drawn(size, size, [&](int x, int y) {
        // The offset from the centre is projected on the rotated axes. For alpha = pi / 2, u
        // becomes dy, so the long axis a runs along the image rows' normal, that is, vertically.
        const double dx = x - cx, dy = y - cy;
        const double u = dx * std::cos(alpha) + dy * std::sin(alpha), v = -dx * std::sin(alpha) + dy * std::cos(alpha);
        return (u * u) / (a * a) + (v * v) / (b * b) <= 1.0;
    });
}

// An axis has no direction, so angles that differ by pi are equal. For 0.05 and 3.10 the plain
// difference is 3.05, but the result is pi - 3.05, about 0.09.
double angleDistanceModPi(double a, double b) {
    double d = std::fmod(std::fabs(a - b), M_PI);
    return std::min(d, M_PI - d);
}

} // namespace

// ---- ITSELF parameters ----

TEST(ITSELFParameters, DefaultSetIsWrittenLineByLine) {
    Params p(vekInitializeITSELFParametersByDefault());
    EXPECT_EQ(written(p.get()),
              "itself_iterations,12\nnumber_superpixels,2500\nobj_seeds_number,30\noisf_gamma,10.00\n"
              "oisf_iterations,3\noisf_beta,12.00\noisf_alpha,0.80\nsuperpixel_increase_ratio,0.80\n"
              "query_importance,1.00\nnormalization_value,0.01\nintegration_lambda,0.000100\n"
              "integration_iteration,1\nprior_params.center_variance,0.00\nprior_params.color_variance,0.00\n"
              "prior_params.ellipse_variance,0.02\nprior_params.focus_variance,0.20\n"
              "prior_params.red_yellow_variance,0.00\nprior_params.white_variance,0.00\n"
              "prior_params.foreground_distance_variance,0.02\nprior_params.foreground_feature_variance,0.05\n");
    // The file has no line for these two fields, so the text above cannot show their defaults and
    // they are read from the struct.
    EXPECT_EQ(p->oisf_dist_penalty, 0.0f);
    EXPECT_EQ(p->enhancement_type, 1);
}

TEST(ITSELFParameters, ReadyMadeSets) {
    Params def(vekInitializeITSELFParametersByDefault()), u2(vekInitializeITSELFParametersByDefaultU2Net()),
        scr(vekInitializeITSELFParametersByDefaultScribbles()), zero(vekCreateITSELFParameters());
    // expect is built up step by step: the U2Net set is the default with two changes, and the
    // scribble set starts from that result, so it also has 10 object seeds and 5 iterations.
    vekITSELFParameters expect = *def;
    expect.obj_seeds_number = 10;
    expect.oisf_iterations = 5;
    // Comparing the whole struct also catches a change in a field that the test does not name.
    EXPECT_EQ(std::memcmp(u2.get(), &expect, sizeof expect), 0);
    expect.number_superpixels = 2400;
    expect.oisf_gamma = 1.0f;
    expect.enhancement_type = 2;
    expect.prior_params = vekITSELFPriors{};
    EXPECT_EQ(std::memcmp(scr.get(), &expect, sizeof expect), 0);
    EXPECT_EQ(scr->itself_iterations, 12);
    EXPECT_EQ(scr->oisf_beta, 12.0f);
    const vekITSELFParameters none{};
    EXPECT_EQ(std::memcmp(zero.get(), &none, sizeof none), 0);
}

TEST(ITSELFParameters, SetParamByExactName) {
    struct Case {
        const char *name;
        float value;
        int number_superpixels;
        float oisf_gamma;
    };
    // Integer fields drop the fraction toward zero, so 1234.9 gives 1234 and -2.9 gives -2. NaN
    // becomes 0 and values beyond the int range stop at its limits; a bare cast of such floats
    // would be undefined.
    const Case cases[] = {
        {"number_superpixels", 1234.9f, 1234, 10.0f},
        {"number_superpixels", -2.9f, -2, 10.0f},
        {"number_superpixels", NAN, 0, 10.0f},
        {"number_superpixels", 1e20f, INT_MAX, 10.0f},
        {"number_superpixels", -1e20f, INT_MIN, 10.0f},
        {"Number_superpixels", 7.0f, 2500, 10.0f},
        {"number_superpixels ", 7.0f, 2500, 10.0f},
        {"number", 7.0f, 2500, 10.0f},
        {"prior_params.focus_variance", 7.0f, 2500, 10.0f},
        {"oisf_gamma", 2.75f, 2500, 2.75f},
    };
    for (const Case &c : cases) {
        Params p(vekInitializeITSELFParametersByDefault());
        // The priors are saved first to show that no name reaches them, not even
        // prior_params.focus_variance. Names that do not match exactly, by case, a trailing space
        // or a missing part, are ignored without an error.
        const vekITSELFPriors priors = p->prior_params;
        vekITSELFParametersSetParam(p.get(), c.name, c.value);
        EXPECT_EQ(p->number_superpixels, c.number_superpixels) << c.name << " " << c.value;
        EXPECT_EQ(p->oisf_gamma, c.oisf_gamma) << c.name;
        EXPECT_EQ(std::memcmp(&p->prior_params, &priors, sizeof priors), 0) << c.name;
    }
    // Every top-level field by its name: ints truncate, floats are kept.
    Params p(vekCreateITSELFParameters());
    const char *names[] = {"itself_iterations", "number_superpixels", "obj_seeds_number", "oisf_gamma",
                           "oisf_iterations", "oisf_beta", "oisf_alpha", "oisf_dist_penalty",
                           "superpixel_increase_ratio", "query_importance", "normalization_value",
                           "integration_lambda", "integration_iteration", "enhancement_type"};
    // Each field gets a value of its own, i + 1.5, so two swapped fields would show up. Field 0
    // receives 1.5 and stores 1 as an int; field 3 receives 4.5 and keeps it as a float.
    for (int i = 0; i < 14; i++) vekITSELFParametersSetParam(p.get(), names[i], static_cast<float>(i) + 1.5f);
    EXPECT_EQ(p->itself_iterations, 1);
    EXPECT_EQ(p->number_superpixels, 2);
    EXPECT_EQ(p->obj_seeds_number, 3);
    EXPECT_EQ(p->oisf_gamma, 4.5f);
    EXPECT_EQ(p->oisf_iterations, 5);
    EXPECT_EQ(p->oisf_beta, 6.5f);
    EXPECT_EQ(p->oisf_alpha, 7.5f);
    EXPECT_EQ(p->oisf_dist_penalty, 8.5f);
    EXPECT_EQ(p->superpixel_increase_ratio, 9.5f);
    EXPECT_EQ(p->query_importance, 10.5f);
    EXPECT_EQ(p->normalization_value, 11.5f);
    EXPECT_EQ(p->integration_lambda, 12.5f);
    EXPECT_EQ(p->integration_iteration, 13);
    EXPECT_EQ(p->enhancement_type, 14);
}

TEST(ITSELFParameters, CopyKeepsDestinationPenaltyAndEnhancement) {
    Params src(vekInitializeITSELFParametersByDefault()), dst(vekCreateITSELFParameters());
    src->oisf_dist_penalty = 3.0f;
    src->enhancement_type = 4;
    src->prior_params.center_variance = 0.7f;
    src->prior_params.white_variance = 0.3f;
    // The destination starts with values unlike the source in the two fields that must survive and
    // in one that must be overwritten, so the test can tell kept from copied.
    dst->oisf_dist_penalty = 9.0f;
    dst->enhancement_type = 8;
    dst->number_superpixels = 1;
    vekCopyITSELFParameters(dst.get(), src.get());
    // The expected struct is the source with the two kept fields put back. The nested priors are
    // therefore expected to be copied too.
    vekITSELFParameters expect = *src;
    expect.oisf_dist_penalty = 9.0f;
    expect.enhancement_type = 8;
    EXPECT_EQ(std::memcmp(dst.get(), &expect, sizeof expect), 0);
}

TEST(ITSELFParameters, DestroyNullAndFileErrors) {
    // Both forms of null are accepted: a null pointer inside a valid address, and a null address.
    vekITSELFParameters *none = nullptr;
    vekDestroyITSELFParameters(&none);
    vekDestroyITSELFParameters(nullptr);
    EXPECT_EQ(none, nullptr);
    Params p(vekInitializeITSELFParametersByDefault());
    EXPECT_EQ(fatalOf([&] { vekWriteITSELFParamsToFile(p.get(), "/nonexistent-dir/params.csv"); }),
              "vekWriteITSELFParamsToFile: Cannot open file /nonexistent-dir/params.csv: No such file or directory");
    // On Linux /dev/full opens normally and then refuses the data. With buffered output the
    // failure may appear only when the buffer is flushed, so the writer has to check that step as
    // well as the opening.
    EXPECT_EQ(fatalOf([&] { vekWriteITSELFParamsToFile(p.get(), "/dev/full"); }),
              "vekWriteITSELFParamsToFile: Cannot write file /dev/full: No space left on device");
    EXPECT_EQ(fatalOf([&] { vekITSELFParametersSetParam(nullptr, "oisf_beta", 1.0f); }),
              "vekITSELFParametersSetParam: ITSELF parameters is NULL");
    EXPECT_EQ(fatalOf([&] { vekWriteITSELFParamsToFile(nullptr, "x"); }),
              "vekWriteITSELFParamsToFile: ITSELF parameters is NULL");
}

TEST(ITSELFParameters, FileRoundsAsPrintfWhateverTheLocale) {
    Params p(vekInitializeITSELFParametersByDefault());
    // 0.125 and 0.375 are exact in binary and lie midway between two printable values: with two
    // decimals they give 0.12 and 0.38, the even last digit in each case. Rounding halves upward
    // would give 0.13 for the first.
    p->oisf_alpha = 0.125f;     // a tie in binary: printf rounds it to even
    p->oisf_beta = 0.375f;
    p->oisf_gamma = 0.004999f;  // below 0.005 prints 0.00
    p->integration_lambda = 1234.5678f;
    char expect[64];
    // The reference text is written before the locale changes and compared with the text written
    // after it.
    const std::string text = written(p.get());
    for (auto [fmt, v] : {std::pair{"oisf_alpha,%.2f\n", 0.125f}, std::pair{"oisf_beta,%.2f\n", 0.375f},
                          std::pair{"oisf_gamma,%.2f\n", 0.004999f}, std::pair{"integration_lambda,%.6f\n", 1234.5678f}}) {
        // The expected lines come from snprintf, also before the switch, so they have a decimal
        // point. The cast only spells out the promotion to double that a variadic call makes
        // anyway.
        std::snprintf(expect, sizeof expect, fmt, static_cast<double>(v));
        EXPECT_NE(text.find(expect), std::string::npos) << expect;
    }
    // Under a locale with a decimal comma a plain printf would write 0,12, and the comma is also
    // the separator between name and value in this file. The assertion stops the test if that
    // locale could not be set.
    vek::test::HostLocale comma;
    ASSERT_TRUE(comma);
    EXPECT_EQ(written(p.get()), text);
}

// ---- Saliency arrays ----

TEST(SaliencyArray, CreateCopyDestroy) {
    Sal s(vekCreateSaliencyArray(3));
    EXPECT_EQ(values(s.get()), (std::vector<float>{0, 0, 0}));
    EXPECT_EQ(s->superpixel_labels, nullptr);
    // The array only borrows the label image. L is declared after s and so released before it,
    // which means that destroying s must neither free nor read superpixel_labels.
    Image L = ownedImageOf(3, 1, 1, {1, 2, 3});
    s->superpixel_labels = L.get();
    s->val[1] = 0.5f;
    Sal c(vekCopySaliencyArray(s.get()));
    EXPECT_EQ(values(c.get()), values(s.get()));
    // A copy takes the scores but not the link to the labels, so whoever needs the labels on the
    // copy has to set them.
    EXPECT_EQ(c->superpixel_labels, nullptr);
    vekSaliencyArray *none = nullptr;
    vekDestroySaliencyArray(&none);
    vekDestroySaliencyArray(nullptr);
    // A zeroed array has a null val, so the destroyer must cope with an array whose scores were
    // never allocated.
    vekSaliencyArray *zeroed = static_cast<vekSaliencyArray *>(calloc(1, sizeof(vekSaliencyArray)));
    vekDestroySaliencyArray(&zeroed);
    EXPECT_EQ(zeroed, nullptr);
}

TEST(SaliencyArray, ImageTruncatesAndSaturates) {
    Image L = ownedImageOf(6, 1, 1, {1, 2, 3, 4, 5, 6});
    Sal s(vekCreateSaliencyArray(6));
    // Scores are scaled by 255 and cut toward zero: 0.999 * 255 = 254.7 gives 254, and -0.999
    // gives -254. NaN turns into 0, and products beyond the int range stop at its limits.
    const float v[] = {1.0f, 0.999f, NAN, 1e10f, -1e10f, -0.999f};
    std::copy(v, v + 6, s->val);
    Image img(vekSaliencyImageFromArray(s.get(), L.get()));
    EXPECT_EQ(valuesOf(img.get()), (std::vector<int>{255, 254, 0, INT_MAX, INT_MIN, -254}));
    // Label l reads score l - 1, so with 6 scores a label of 7 would read past the end. The call
    // stops and names both the label and the voxel.
    Image bad = ownedImageOf(2, 1, 1, {1, 7});
    EXPECT_EQ(fatalOf([&] { Image r(vekSaliencyImageFromArray(s.get(), bad.get())); }),
              "vekSaliencyImageFromArray: Superpixel label 7 at voxel 1 is outside 1..6");
}

TEST(SaliencyArray, PriorFromImageMeansAndEqualValues) {
    Image L = ownedImageOf(4, 1, 1, {1, 1, 2, 3}), img = ownedImageOf(4, 1, 1, {2, 4, 9, 5});
    Sal s(vekSaliencyPriorFromImage(L.get(), img.get()));
    EXPECT_EQ(s->superpixel_labels, L.get());
    // means 3, 9, 5: (v - 3) / 6
    EXPECT_EQ(values(s.get()), (std::vector<float>{0.0f, 1.0f, 2.0f / 6.0f}));
    // Equal means leave a range of 0, which cannot be divided by. The normalisation then gives 1
    // to each superpixel, a result that several degenerate cases further down rely on.
    Image flat = ownedImageOf(4, 1, 1, {5, 5, 5, 5});
    Sal e(vekSaliencyPriorFromImage(L.get(), flat.get()));
    EXPECT_EQ(values(e.get()), (std::vector<float>{1, 1, 1}));
    // A label without voxels gets 0 and takes no part in the normalisation.
    Image gap = ownedImageOf(4, 1, 1, {1, 1, 3, 3});
    // Label 1 has mean 3 and label 3 has mean 7, which map to 0 and 1. Had the empty label 2
    // joined in with its 0 as the minimum, label 1 would get 3 / 7 instead.
    Sal g(vekSaliencyPriorFromImage(gap.get(), img.get()));
    EXPECT_EQ(values(g.get()), (std::vector<float>{0.0f, 0.0f, 1.0f}));
}

TEST(SaliencyArray, BuildersRefuseLabelsBelowOne) {
    // A label of 0 would address score -1, so the builders check the labels first. Each message
    // begins with the name of the function that was called, and only the tail is shared.
    Image L = ownedImageOf(3, 1, 1, {1, 0, 2}), img = ownedImageOf(3, 1, 1, {1, 2, 3});
    const std::string tail = ": Superpixel label 0 at voxel 1 is below 1: superpixels are labelled from 1";
    EXPECT_EQ(fatalOf([&] { Sal s(vekSaliencyPriorFromImage(L.get(), img.get())); }), "vekSaliencyPriorFromImage" + tail);
    EXPECT_EQ(fatalOf([&] { Sal s(vekImageCenterSaliencyPrior(L.get(), 0.5f)); }), "vekImageCenterSaliencyPrior" + tail);
    // The null seed set is not the error here: it is valid input that means no scribbles, and the
    // label check still has to fire.
    EXPECT_EQ(fatalOf([&] { Sal s(vekImageScribbleDistanceSaliencyPrior(L.get(), nullptr, 0.5f)); }),
              "vekImageScribbleDistanceSaliencyPrior" + tail);
    EXPECT_EQ(fatalOf([&] { Ts t(vekSuperpixelToTensorScale(L.get(), 4, 0, 10)); }), "vekSuperpixelToTensorScale" + tail);
    EXPECT_EQ(fatalOf([&] { Sal s(vekImageCenterSaliencyPrior(nullptr, 0.5f)); }),
              "vekImageCenterSaliencyPrior: Label Image is NULL");
}

TEST(SaliencyWriter, GreyRoundTripsAndColourIsTheHeatColour) {
    Image L = ownedImageOf(4, 2, 1, {1, 1, 2, 2, 3, 3, 4, 4});
    Sal s(vekCreateSaliencyArray(4));
    // The scores include both ends of the range and two values between them, one per label, and
    // each label covers two voxels.
    const float v[] = {0.0f, 0.25f, 0.6f, 1.0f};
    std::copy(v, v + 4, s->val);
    TempPath grey(".pgm"), colour(".ppm");
    vekWriteSaliencyImage(L.get(), s.get(), grey.path.c_str(), false);
    Image g(vekReadImageByExt("%s", grey.path.c_str()));
    Image expect(vekSaliencyImageFromArray(s.get(), L.get()));
    EXPECT_EQ(valuesOf(g.get()), valuesOf(expect.get()));
    vekWriteSaliencyImage(L.get(), s.get(), colour.path.c_str(), true);
    // The PPM holds the RGB of the written YCbCr voxels: compare its bytes with the model's voxels
    // converted the same way.
    const std::string ppm = slurp(colour.path);
    ASSERT_GE(ppm.size(), static_cast<std::size_t>(3 * L->n));
    // The pixel data are the last 3 * n bytes of the file, so counting from the end avoids parsing
    // a header of unknown length. The size check before it keeps the pointer inside the string.
    const unsigned char *rgbBytes = reinterpret_cast<const unsigned char *>(ppm.data()) + ppm.size() - 3 * L->n;
    for (int p = 0; p < L->n; p++) {
        float r, gr, b;
        vekHeatColorMapping(v[L->val[p] - 1], &r, &gr, &b);
        const vekColor rgb{{static_cast<int>(std::round(255.0f * r)), static_cast<int>(std::round(255.0f * gr)),
                            static_cast<int>(std::round(255.0f * b))},
                           0.0f};
        const vekColor back = vekYCbCrtoRGB(vekRGBtoYCbCr(rgb, 255), 255);
        for (int k = 0; k < 3; k++) EXPECT_EQ(rgbBytes[3 * p + k], static_cast<unsigned char>(back.val[k])) << p;
    }
}

TEST(SaliencyWriter, IsEmptyMap) {
    EXPECT_TRUE(vekIsEmptyMap(ownedImageOf(3, 2, 1, {7, 7, 7, 7, 7, 7}).get()));
    EXPECT_FALSE(vekIsEmptyMap(ownedImageOf(3, 2, 1, {7, 7, 7, 7, 8, 7}).get()));
    // An image without voxels has no two differing values, so it counts as empty. The test must
    // not read a first voxel that does not exist.
    Image none(vekCreateImage(0, 0, 0));
    EXPECT_TRUE(vekIsEmptyMap(none.get()));
}

// ---- Priors on degenerate inputs ----

TEST(SaliencyPriors, ForegroundDistanceWithoutForegroundIsTheCentrePrior) {
    Image L = drawn(12, 10, [](int x, int y) { return x < 6 && y < 5; });
    for (int p = 0; p < L->n; p++) L->val[p] += (p % 12 >= 6) ? 2 : 0;  // four quadrants 1..4
    // Otsu of a map whose maximum is below 2 is 0, so a map of -1 has no foreground voxel.
    Image sal(vekCreateImage(12, 10, 1));
    for (int p = 0; p < sal->n; p++) sal->val[p] = -1;
    // The same variance goes to both calls, and the comparison is exact: without foreground the
    // distance prior has to yield the very scores of the centre prior, not merely close ones.
    Sal centre(vekImageCenterSaliencyPrior(L.get(), 0.3f));
    Sal fg(vekForegroundDistanceSaliencyPrior(L.get(), sal.get(), 0.3f));
    EXPECT_EQ(values(fg.get()), values(centre.get()));
    EXPECT_EQ(fg->superpixel_labels, L.get());
    // Half of a superpixel's voxels is not enough to make it foreground.
    Image two = ownedImageOf(4, 1, 1, {1, 1, 2, 2});
    Image half = ownedImageOf(4, 1, 1, {0, 9, 0, 0});
    // One voxel of two is above the threshold in superpixel 1, exactly half, so the majority test
    // is strict. With no foreground left, this variant gives equal scores instead of falling back
    // to the centre prior.
    Sal h(vekForegroundDistanceSaliencyPriorNew(two.get(), half.get(), 0.3f));
    EXPECT_EQ(values(h.get()), (std::vector<float>{1, 1}));  // no foreground superpixel: all equal
}

TEST(SaliencyPriors, ScribblesFocusAndFeaturesOnDegenerateInputs) {
    // Superpixels 1 and 2 are the left and right halves of the two upper rows, and superpixel 3 is
    // the whole bottom row.
    Image L = ownedImageOf(4, 3, 1, {1, 1, 2, 2, 1, 1, 2, 2, 3, 3, 3, 3});
    // No object scribble (background seeds only, or none at all): 1 everywhere.
    LSet bg = seedsOf({{0, 0}, {5, 2}});
    Sal none(vekImageScribbleDistanceSaliencyPrior(L.get(), nullptr, 0.5f));
    // The set holds seeds labelled 0 and 2, and neither makes an object scribble. Compare the set
    // with label 1 below, which does change the scores.
    Sal back(vekImageScribbleDistanceSaliencyPrior(L.get(), bg.get(), 0.5f));
    EXPECT_EQ(values(none.get()), (std::vector<float>{1, 1, 1}));
    EXPECT_EQ(values(back.get()), (std::vector<float>{1, 1, 1}));
    // A seed painted over by a later background seed is no object scribble.
    LSet over = seedsOf({{0, 1}, {0, 0}});
    Sal o(vekImageScribbleDistanceSaliencyPrior(L.get(), over.get(), 0.5f));
    EXPECT_EQ(values(o.get()), (std::vector<float>{1, 1, 1}));
    // An object scribble in superpixel 1: it is the nearest, superpixel 2 or 3 the farthest.
    LSet obj = seedsOf({{0, 1}});
    Sal s(vekImageScribbleDistanceSaliencyPrior(L.get(), obj.get(), 0.5f));
    EXPECT_EQ(s->val[0], 1.0f);
    // After the normalisation the farthest superpixel has 0. The minimum is used so that the test
    // does not fix which of the two others is farther away.
    EXPECT_EQ(std::min(s->val[1], s->val[2]), 0.0f);
    // A one-band image: every band weighs 1, the prior follows the band's superpixel means.
    MImg m(vekCreateMImage(4, 3, 1, 1));
    // The band repeats the labels, so the superpixel means are simply 1, 2 and 3.
    for (int p = 0; p < 12; p++) m->val[p][0] = static_cast<float>(L->val[p]);
    Image sal = ownedImageOf(4, 3, 1, {0, 0, 9, 9, 0, 0, 9, 9, 0, 0, 0, 0});
    Sal f(vekForegroundFeatureDistanceSaliencyPrior(L.get(), sal.get(), m.get(), 0.5f));
    EXPECT_EQ(f->superpixel_labels, nullptr);
    // The means 1, 2 and 3 rescaled to 0, 0.5 and 1 enter exp(-d / 0.5), which gives 1, exp(-1)
    // and exp(-2). The comparison allows a few units in the last place because of the exponential.
    const std::vector<float> expect = {1.0f, std::exp(-0.5f / 0.5f), std::exp(-1.0f / 0.5f)};
    for (int i = 0; i < 3; i++) EXPECT_FLOAT_EQ(f->val[i], expect[i]);
    // The focus prior of an image too narrow for the box: one contact per voxel, none strong.
    Image thin = ownedImageOf(2, 3, 1, {1, 2, 1, 2, 1, 2});
    MImg t(vekCreateMImage(2, 3, 1, 1));
    Sal fp(vekFocusPrior(thin.get(), t.get(), 0.2f));
    EXPECT_EQ(values(fp.get()), (std::vector<float>{1, 1}));
    // X-ray without strong edges: all 0 before the normalisation, so all 1 after it.
    MImg flat(vekCreateMImage(4, 3, 1, 2));
    Sal x(vekFocusXRayPrior(L.get(), flat.get(), 0.2f, 1.0f));
    EXPECT_EQ(x->superpixel_labels, nullptr);
    EXPECT_EQ(values(x.get()), (std::vector<float>{1, 1, 1}));
}

TEST(SaliencyPriors, FocusCountsOneContactAtTheFrame) {
    // One superpixel covering a 6 x 6 image: no other superpixel, so every contact is the frame.
    // A voxel within two voxels of the frame counts exactly one; the 2 x 2 centre counts none.
    Image one(vekCreateImage(6, 6, 1));
    Image two(vekCreateImage(6, 6, 1));
    // In a row width of 6 the indices 14, 15, 20 and 21 are the voxels (2, 2), (3, 2), (2, 3) and
    // (3, 3), the centre block.
    for (int p = 0; p < 36; p++) {
        one->val[p] = 1;
        two->val[p] = (p == 14 || p == 15 || p == 20 || p == 21) ? 2 : 1;
    }
    MImg m(vekCreateMImage(6, 6, 1, 1));
    // The 5 x 5 box around a centre voxel stays inside the image and contains the whole centre
    // block, so 25 - 4 = 21 of its voxels belong to label 1. This is where the 4 x 21 contacts
    // come from.
    Sal s(vekFocusPrior(two.get(), m.get(), 1.0f));
    // A flat image has border probability 0 and Otsu threshold 0: every contact with another
    // superpixel is strong. Label 2 (the 2 x 2 centre) reaches the frame with no displacement, so
    // all of its 4 x 21 contacts are strong (ratio 1); label 1 counts frame contacts too (ratio
    // below 1). A single superpixel has frame contacts only.
    Sal single(vekFocusPrior(one.get(), m.get(), 1.0f));
    // With one superpixel the minimum and the maximum are the same, so the normalisation turns any
    // ratio into 1.
    EXPECT_EQ(values(single.get()), (std::vector<float>{1}));
    EXPECT_EQ(s->val[1], 1.0f);
    EXPECT_EQ(s->val[0], 0.0f);
}

// ---- Tensor scale ----

TEST(TensorScale, BoundingBoxSeedSetIsTheRingAndTheInsideOnes) {
    Image img(vekCreateImage(16, 16, 1));
    // Ones at multiples of 3 put both set and unset voxels inside the box, so the test sees that
    // only the set ones are taken.
    for (int p = 0; p < img->n; p++) img->val[p] = (p % 3 == 0);
    const vekBoundingBox bb{{5, 5, 0, 0}, {10, 10, 0, 0}};
    Set S(vekBoundingBoxToSeedSet(img.get(), bb));
    std::vector<int> got = elemsOf(S.get()), expect;
    // Indices are visited from high to low because the set returns its newest element first and
    // the expected list has to match that order.
    for (int p = img->n - 1; p >= 0; p--) {
        const int x = p % 16, y = p / 16;
        // The box covers 5 to 10, so the ring lies one voxel outside it, at 4 and 11. Inside
        // voxels count only from 6 to 9: the box's own outer layer gives no seeds.
        const bool ring = (x == 4 || x == 11 || y == 4 || y == 11) && x >= 4 && x <= 11 && y >= 4 && y <= 11;
        const bool inside = x >= 6 && x <= 9 && y >= 6 && y <= 9 && img->val[p] == 1;
        if (ring || inside) expect.push_back(p);
    }
    EXPECT_EQ(got, expect);
    int ring = 0;
    for (int p : got) ring += (p % 16 == 4 || p % 16 == 11 || p / 16 == 4 || p / 16 == 11);
    // The ring is the outline of an 8 x 8 square, 4 * 8 - 4 = 28 voxels, each present once.
    EXPECT_EQ(ring, 28);
}

TEST(TensorScale, FillEllipseClosesHoles) {
    Image L = drawn(30, 30, [](int x, int y) {
        const int dx = x - 15, dy = y - 14;
        return dx * dx + dy * dy <= 64 && !(dx * dx + dy * dy <= 4);
    });
    vekVoxel c{};
    float area = 0;
    // The call picks the superpixel of label 2 and returns a new image of 0 and 1, with the centre
    // and the area in the two output arguments.
    Image F(vekFillEllipse(L.get(), 2, &c, &area));
    int filled = 0;
    for (int p = 0; p < F->n; p++) {
        const int dx = p % 30 - 15, dy = p / 30 - 14;
        // The expected shape is the full disc of radius 8. The hole of radius 2 has the same label
        // as the surroundings, so only its being enclosed tells the two apart.
        EXPECT_EQ(F->val[p], dx * dx + dy * dy <= 64 ? 1 : 0) << p;
        filled += F->val[p];
    }
    // The area counts the filled voxels, hole included, and not those that had the label at the
    // start.
    EXPECT_EQ(area, static_cast<float>(filled));
    EXPECT_EQ(c.x, 15);
    EXPECT_EQ(c.y, 14);
}

TEST(TensorScale, DiscAndEllipses) {
    Image disc = drawn(41, 41, [](int x, int y) { return (x - 20) * (x - 20) + (y - 20) * (y - 20) <= 100; });
    for (int lo : {0, 100000}) {  // with and without the hole filling
        // The disc has 317 voxels, inside the size range 0 to 100000 and below the one that starts
        // at 100000. A superpixel outside the range skips the filling but is still measured.
        Ts t(vekSuperpixelToTensorScale(disc.get(), 24, lo, 100000));
        EXPECT_NEAR(t->minor_axis->val[1], 10.0f, 1.5f);
        EXPECT_NEAR(t->major_axis->val[1], 10.0f, 1.5f);
        EXPECT_LT(t->anisotropy->val[1], 0.5f);
        // Foci symmetric about the centre and close to it.
        const vekVoxel fa = t->focus_a->val[1], fb = t->focus_b->val[1];
        // Two points symmetric about 20 add up to 40 in each coordinate. The check is exact, so
        // rounding must move both foci by the same amount.
        EXPECT_EQ(fa.x + fb.x, 40);
        EXPECT_EQ(fa.y + fb.y, 40);
        // A circle has both foci at its centre, but a small error in the axes moves them a lot:
        // axes of 11 and 10 put them sqrt(121 - 100), about 4.6 voxels, away. The limit here is 5.
        EXPECT_LE((fa.x - 20) * (fa.x - 20) + (fa.y - 20) * (fa.y - 20), 25);
        EXPECT_EQ(t->m_pairs, 24);
        EXPECT_EQ(t->nsuperpixels, 2);
    }
    struct Case {
        double a, b, alpha;
    };
    for (const Case c : {Case{20, 10, 0}, Case{20, 10, M_PI / 2}, Case{24, 12, M_PI / 6}, Case{22, 11, 2.0},
                         Case{18, 10, 0.8}}) {
        Image e = ellipseImage(64, 31.5, 32.0, c.a, c.b, c.alpha);
        Ts t(vekSuperpixelToTensorScale(e.get(), 24, 50, 100000));
        EXPECT_NEAR(t->minor_axis->val[1], c.b, 2.0) << c.alpha;
        EXPECT_NEAR(t->major_axis->val[1], c.a, 0.15 * c.a) << c.alpha;
        // Image rows grow downward, so a rotation by alpha in image coordinates reads as pi -
        // alpha. For alpha = 0 that is pi, the same axis as 0, which is why the distance is taken
        // modulo pi.
        EXPECT_LT(angleDistanceModPi(t->orientation->val[1], M_PI - c.alpha), 0.1) << c.alpha;
        EXPECT_GE(t->orientation->val[1], 0.0f);
        EXPECT_LE(t->orientation->val[1], static_cast<float>(M_PI));
        EXPECT_GE(t->major_axis->val[1], t->minor_axis->val[1]);
        // The area comes from the fitted axes as pi * major * minor, not from a count of voxels.
        EXPECT_NEAR(t->area->val[1], M_PI * t->major_axis->val[1] * t->minor_axis->val[1], 1e-2);
    }
}

TEST(TensorScale, CropsEqualTheWholeImageAndFrameRegionsAreSafe) {
    // Superpixels of many shapes, some touching the frame, some with holes, some out of range.
    const int xs = 70, ys = 50;
    Image L(vekCreateImage(xs, ys, 1));
    for (int y = 0; y < ys; y++) {
        for (int x = 0; x < xs; x++) {
            // Five columns of 14 and three rows of 17 give labels 1 to 15. The later assignments
            // overwrite earlier ones, so the order disc, hole, corner decides who owns a shared
            // voxel.
            int l = 1 + (x / 14) + 5 * (y / 17);
            if ((x - 35) * (x - 35) + (y - 25) * (y - 25) <= 81) l = 20;  // a disc over several cells
            if ((x - 35) * (x - 35) + (y - 25) * (y - 25) <= 4) l = 21;   // a hole in it
            if (x < 3 && y > 40) l = 22;                                  // at the corner
            L->val[x + xs * y] = l;
        }
    }
    // A full cell has 14 * 17 = 238 voxels: inside the first and third size ranges, above the
    // second. The comparison therefore covers superpixels both with and without hole filling.
    for (auto [lo, hi] : {std::pair{0, 100000}, std::pair{10, 200}, std::pair{150, 300}}) {
        // The two calls differ only in the flag that makes the work happen on a crop around each
        // superpixel instead of the whole image.
        Ts crop(vek::detail::saliency::tensorScale(L.get(), 16, lo, hi, true, "test"));
        Ts full(vek::detail::saliency::tensorScale(L.get(), 16, lo, hi, false, "test"));
        const long n = crop->nsuperpixels;
        // The count is the largest label, not the number of labels in use: 16 to 19 have no voxels
        // but still have entries, which the comparison includes.
        ASSERT_EQ(n, 22);
        // Pointers to members run one check over five arrays. Equality is exact, so cropping may
        // not change even the rounding of a result.
        for (vekFloatArray *vekTensorScale::*f : {&vekTensorScale::anisotropy, &vekTensorScale::orientation,
                                                  &vekTensorScale::minor_axis, &vekTensorScale::major_axis,
                                                  &vekTensorScale::area}) {
            EXPECT_EQ(std::vector<float>((crop.get()->*f)->val, (crop.get()->*f)->val + n),
                      std::vector<float>((full.get()->*f)->val, (full.get()->*f)->val + n));
        }
        for (long i = 0; i < n; i++) {
            EXPECT_EQ(crop->focus_a->val[i].x, full->focus_a->val[i].x);
            EXPECT_EQ(crop->focus_a->val[i].y, full->focus_a->val[i].y);
            EXPECT_EQ(crop->focus_b->val[i].x, full->focus_b->val[i].x);
            EXPECT_GE(crop->major_axis->val[i], crop->minor_axis->val[i]);
        }
    }
    // A superpixel filling a whole narrow image, and labels without voxels.
    Image thin = ownedImageOf(3, 2, 1, {3, 3, 3, 3, 3, 3});
    Ts t(vekSuperpixelToTensorScale(thin.get(), 8, 0, 100));
    // Only label 3 occurs, so entries 0 and 1 belong to labels without voxels and must hold 0.
    // Entry 2 is the superpixel that fills the image.
    EXPECT_EQ(t->minor_axis->val[0], 0.0f);
    EXPECT_EQ(t->area->val[1], 0.0f);
    EXPECT_GE(t->major_axis->val[2], t->minor_axis->val[2]);
}

TEST(TensorScale, ResultsDoNotDependOnTheThreadCount) {
    // 256 superpixels of 16 x 16 voxels, all in the size range: enough crops to run in parallel.
    const int side = 256;
    Image L(vekCreateImage(side, side, 1));
    for (int p = 0; p < L->n; p++) {
        const int x = p % side, y = p / side;
        // Bands of 16 rows are shifted by 0, 1 or 2 columns. At x = 255 a shift of 2 gives 257 /
        // 16 = 16, a 17th column, so the step between bands has to be 17 to keep their labels
        // apart.
        L->val[p] = 1 + (x + (y / 16) % 3) / 16 + 17 * (y / 16);
    }
    // The thread count outlives this test, so it is saved here and put back before the first
    // check.
    const int before = omp_get_max_threads();
    omp_set_num_threads(1);
    Ts one(vekSuperpixelToTensorScale(L.get(), 12, 100, 400));
    omp_set_num_threads(4);
    Ts four(vekSuperpixelToTensorScale(L.get(), 12, 100, 400));
    omp_set_num_threads(before);
    const long n = one->nsuperpixels;
    for (vekFloatArray *vekTensorScale::*f : {&vekTensorScale::anisotropy, &vekTensorScale::orientation,
                                              &vekTensorScale::minor_axis, &vekTensorScale::major_axis}) {
        // The floats must be identical, not close, so no result may depend on which thread
        // computed a superpixel or in what order.
        EXPECT_EQ(std::vector<float>((one.get()->*f)->val, (one.get()->*f)->val + n),
                  std::vector<float>((four.get()->*f)->val, (four.get()->*f)->val + n));
    }
    for (long i = 0; i < n; i++) EXPECT_EQ(one->focus_b->val[i].y, four->focus_b->val[i].y);
}

TEST(EllipseMatching, FilterKeepsEllipsesAndDropsAnL) {
    const int xs = 80, ys = 60;
    // The three shapes do not touch and have values of their own, 200, 150 and 90 to 92, so the
    // output voxels show which shape was kept.
    Image map(vekCreateImage(xs, ys, 1));
    for (int y = 0; y < ys; y++) {
        for (int x = 0; x < xs; x++) {
            int v = 0;
            const double ex = (x - 20.0) / 14.0, ey = (y - 18.0) / 8.0;
            if (ex * ex + ey * ey <= 1.0) v = 200;                             // elliptic blob
            // The L has 30 * 6 + 6 * 30 = 360 voxels, about as many as the ellipse and well within
            // 50 to 2000. It can only be dropped for its shape.
            if ((x >= 45 && x < 75 && y >= 40 && y < 46) || (x >= 45 && x < 51 && y >= 10 && y < 46)) v = 150;  // L
            // The disc has three different values in neighbouring columns, so it stays whole only
            // if components are formed from non-zero voxels and not from equal ones.
            if ((x - 20) * (x - 20) + (y - 45) * (y - 45) <= 36) v = 90 + (x % 3);  // disc
            map->val[x + xs * y] = v;
        }
    }
    Image out(vekFilterSaliencyByEllipseMatching(map.get(), 24, 50, 2000, 0.8f));
    int kept[3] = {0, 0, 0}, background = 0;
    for (int p = 0; p < map->n; p++) {
        if (map->val[p] == 0) {
            background += out->val[p] != 0;
            continue;
        }
        // The filter keeps or clears a voxel but never changes its value, so a kept shape retains
        // its original grey levels.
        EXPECT_TRUE(out->val[p] == 0 || out->val[p] == map->val[p]);
        kept[map->val[p] == 200 ? 0 : map->val[p] == 150 ? 1 : 2] += out->val[p] != 0;
    }
    EXPECT_GT(kept[0], 0);
    EXPECT_EQ(kept[1], 0);
    EXPECT_GT(kept[2], 0);
    EXPECT_EQ(background, 0);
    // A component of exactly min_size voxels is tested, one voxel less is not.
    Image sq = drawn(20, 20, [](int x, int y) { return x >= 5 && x < 10 && y >= 5 && y < 10; }, 9, 0);
    // The square has 5 * 5 = 25 voxels. A threshold of 0 accepts whatever is tested, so the
    // different results for 25 and 26 come from the size limit alone.
    Image at(vekFilterSaliencyByEllipseMatching(sq.get(), 16, 25, 100, 0.0f));
    Image above(vekFilterSaliencyByEllipseMatching(sq.get(), 16, 26, 100, 0.0f));
    EXPECT_EQ(at->val[7 + 20 * 7], 9);
    EXPECT_EQ(above->val[7 + 20 * 7], 0);
    // Even a threshold of 0 never keeps the background.
    Image bg = drawn(20, 20, [](int x, int y) { return x == 3 && y == 3; }, 0, 5);
    Image none(vekFilterSaliencyByEllipseMatching(bg.get(), 16, 0, 1000, 0.0f));
    EXPECT_EQ(none->val[0], 5);  // the non-zero voxels are one component (label 2), kept
    // This lone voxel of value 0 would pass a size range starting at 0 and a threshold of 0, so
    // only its being background keeps it out.
    EXPECT_EQ(none->val[3 + 20 * 3], 0);
}

} // namespace saliency_maps
