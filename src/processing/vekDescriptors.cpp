// Feature vectors and their labelled records in open feature files.
#include "vekDescriptors.h"

#include <cstdint>
#include <cstdio>

#include "core/detail/checks.hpp"
#include "core/detail/records.hpp"
#include "processing/detail/features.hpp"
#include "vekDialog.h"

bool vek::detail::writeFeatureRecord(const float *val, int n, int label, std::FILE *fp) {
    const std::int32_t head[2] = {0, label};
    if (std::fwrite(head, sizeof head[0], 2, fp) != 2) return false;
    const auto count = static_cast<std::size_t>(n > 0 ? n : 0);
    return count == 0 || std::fwrite(val, sizeof(float), count, fp) == count;
}

extern "C" {

vekFeatures *vekCreateFeatures(int n) {
    constexpr const char *fn = "vekCreateFeatures";
    if (n < 0) vekError("Cannot allocate memory space", fn);
    return vek::detail::createRecord<vekFeatures>(n, fn);
}

void vekDestroyFeatures(vekFeatures **feats) { vek::detail::destroyRecord(feats); }

void vekWriteFeaturesInFile(const vekFeatures *feats, int label, FILE *fp) {
    constexpr const char *fn = "vekWriteFeaturesInFile";
    vek::detail::requireArg(feats, "Features", fn);
    vek::detail::requireArg(fp, "File", fn);
    if (feats->n > 0 && feats->val == nullptr)
        vekError("Features is inconsistent: %d values without their array", fn, feats->n);
    if (!vek::detail::writeFeatureRecord(feats->val, feats->n, label, fp))
        vekError("Writing Error: feats->val", fn);
}

} // extern "C"
