#include "image/detail/debugimage.hpp"

#include <string>

#include "core/detail/forks.hpp"
#include "core/detail/recover.hpp"
#include "vekDialog.h"
#include "vekImageFile.h"

namespace vek::detail {

bool writeDebugImage(const vekImage *img, const char *path, const char *function, const char *consequence) {
    std::string why;
    // The writer by extension takes a mutable image for the formats that shift negative values in
    // place; the debug formats (.nii.gz, .pgm) leave it unchanged.
    // A write by name that fails leaves the file at the path as it was (or none), so nothing is
    // removed: a file there is an earlier run's whole image, or another user's.
    if (recoverFatal([&] { vekWriteImageByExt(const_cast<vekImage *>(img), "%s", path); }, &why)) return true;
    if (consequence != nullptr) {
        vekWarning("Cannot write file %s (%s): %s", function, path, why.c_str(), consequence);
    } else {
        vekWarning("Cannot write file %s (%s)", function, path, why.c_str());
    }
    return false;
}

bool writeSharedDebugImage(const vekImage *img, const char *path, const char *function) {
    if (g_sharedDebugImages.heldHere()) return writeDebugImage(img, path, function);
    // Safe across I/O: the fork handler leaves this lock alone (a fork never waits for the write),
    // and a child frees it.
    const HolderLockHold turn(g_sharedDebugImages);
    return writeDebugImage(img, path, function);
}

} // namespace vek::detail
