// Registration-error maps, template images, attenuation weights and supervoxels of one object.
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <functional>
#include <set>
#include <string>

#include "core/file_helpers.hpp"
#include "medical/brain_helpers.hpp"
#include "vekAnomalyDetection.h"
#include "vekMImage.h"
#include "vek_test.hpp"

using namespace vek::test;

namespace {

struct MImageDel {
    void operator()(vekMImage *p) const { vekDestroyMImage(&p); }
};
using MImage = std::unique_ptr<vekMImage, MImageDel>;
struct FImageDel {
    void operator()(vekFImage *p) const { vekDestroyFImage(&p); }
};
using FImage = std::unique_ptr<vekFImage, FImageDel>;

// Two 3x3x3 error blobs of 100 in a 14 x 10 x 6 volume, the object a box around both.
struct ObjectFixture {
    Image map{vekCreateImage(14, 10, 6)}, vol{vekCreateImage(14, 10, 6)}, mask{vekCreateImage(14, 10, 6)};
    ObjectFixture() {
        for (int z = 0; z < 6; z++)
            for (int y = 0; y < 10; y++)
                for (int x = 0; x < 14; x++) {
                    const int p = x + y * 14 + z * 140;
                    mask->val[p] = x >= 1 && x <= 12 && y >= 1 && y <= 8 && z >= 1 && z <= 4 ? 2 : 0;
                    const bool blobA = std::abs(x - 3) <= 1 && std::abs(y - 3) <= 1 && std::abs(z - 2) <= 1;
                    const bool blobB = std::abs(x - 10) <= 1 && std::abs(y - 6) <= 1 && std::abs(z - 3) <= 1;
                    map->val[p] = mask->val[p] != 0 && (blobA || blobB) ? 100 : 0;
                    vol->val[p] = 20 + (x * 7 + y * 3 + z) % 11;
                }
    }
};

} // namespace

TEST(AnomalyDetection, TemplateImageHoldsVolumeAndTemplate) {
    Image img(vekCreateImage(4, 3, 2)), tmpl(vekCreateImage(4, 3, 2));
    for (int p = 0; p < img->n; p++) {
        img->val[p] = p;
        tmpl->val[p] = 100 - p;
    }
    const MImage m(vekBuildImageTemplateMImage(img.get(), tmpl.get()));
    ASSERT_EQ(m->m, 2);
    for (int p = 0; p < img->n; p++) {
        EXPECT_EQ(m->val[p][0], static_cast<float>(p));
        EXPECT_EQ(m->val[p][1], static_cast<float>(100 - p));
    }
}

TEST(AnomalyDetection, FastObjectKeepsDomeSupervoxelsNumberedConsecutively) {
    ScratchDir dir;
    char here[PATH_MAX];
    ASSERT_NE(getcwd(here, sizeof here), nullptr);
    const std::string cwd = here;
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    ObjectFixture f;
    const MImage feats(vekBuildImageTemplateMImage(f.vol.get(), f.map.get()));
    const Image all(_vekISFOnRegErrorsSingleObject(f.map.get(), feats.get(), f.mask.get(), 6, 0.5f, 12.0f, 1.0f, 0.0f));
    const Image fast(_vekISFOnRegErrorsSingleObjectFast(f.map.get(), feats.get(), f.mask.get(), 6, 0.5f, 12.0f, 1.0f, 0.0f));
    ASSERT_EQ(chdir(cwd.c_str()), 0);
    std::set<int> allLabels, fastLabels;
    for (int p = 0; p < all->n; p++) {
        EXPECT_EQ(all->val[p] != 0, f.mask->val[p] != 0);
        if (all->val[p] != 0) allLabels.insert(all->val[p]);
        if (fast->val[p] != 0) fastLabels.insert(fast->val[p]);
    }
    ASSERT_GE(fastLabels.size(), 2u);  // one supervoxel grows from each dome
    EXPECT_LT(fastLabels.size(), allLabels.size());
    EXPECT_EQ(*fastLabels.rbegin(), static_cast<int>(fastLabels.size()));
    // Each kept supervoxel touches a dome.
    std::set<int> touching;
    for (int p = 0; p < fast->n; p++)
        if (fast->val[p] != 0 && f.map->val[p] != 0) touching.insert(fast->val[p]);
    EXPECT_EQ(touching, fastLabels);
}

TEST(AnomalyDetection, RefusesBadArguments) {
    const Image lab(vekCreateImage(3, 3, 1));
    for (int p = 0; p < 9; p++) lab->val[p] = 1;
    const FImage w(vekCreateFImage(2, 2, 1));
    const Image other(vekCreateImage(3, 4, 1));
    struct Case {
        std::function<void()> call;
        std::string want;
    } cases[] = {
        {[&] { FImage(vekComputeLinearAttenuationWeightsByEDT(lab.get(), 0.0f)); },
         "vekComputeLinearAttenuationWeightsByEDT: Maximum Attenuation Factor 0.000000 is out of range (0, 1.0]"},
        {[&] { FImage(vekComputeExponentialAttenuationWeightsByEDT(lab.get(), 1.5f, 1.0f)); },
         "vekComputeExponentialAttenuationWeightsByEDT: Maximum Attenuation Factor 1.500000 is out of range (0, 1.0]"},
        {[&] { FImage(vekComputeExponentialAttenuationWeightsByEDT(lab.get(), 0.5f, 0.0f)); },
         "vekComputeExponentialAttenuationWeightsByEDT: Exponent 0.000000 <= 0"},
        {[&] { Image(vekWeightedRegErrorMagnitude(lab.get(), lab.get(), w.get())); },
         "vekWeightedRegErrorMagnitude: Different number of voxels between the image: 9 and the weighting map: 4"},
        {[&] { Image(vekRegErrorMagnitude(lab.get(), other.get(), nullptr)); }, "vekRegErrorMagnitude: "},
        {[&] { Image(vekRegErrorMagnitude(nullptr, lab.get(), nullptr)); }, "vekRegErrorMagnitude: Image is NULL"},
    };
    for (const Case &c : cases) {
        const std::string got = fatalOf(c.call);
        EXPECT_EQ(got.rfind(c.want, 0), 0u) << got;
    }
}
