// The data-set archives below the zip layer: their members are written into, and read from, a
// directory. The public readers and writers add the temporary directory and the zip step; the fuzz
// targets call these directly on member files they make themselves.
#pragma once

#include <string>

#include "vekDataSet.h"

namespace vek::detail {

// A private directory "tmpdir_XXXXXX" in /tmp, removed with its content when the object goes (also
// when a fatal error unwinds through a test seam), or earlier by remove().
class TempDir {
  public:
    // A new private directory in the temporary area whose name begins with prefix.
    explicit TempDir(const char *function, const char *prefix = "tmpdir_");
    ~TempDir() { remove(); }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const char *path() const noexcept { return path_.c_str(); }
    void remove() noexcept;

  private:
    std::string path_;
};

// Members of the versioned archive in dir; the data set is unchanged. Errors are reported as
// vekWriteDataSet.
void writeDataSetMembers(const vekDataSet *Z, const char *dir, int version);
// A data set from the versioned members in dir, or null when it has no features or no samples.
vekDataSet *readDataSetMembers(const char *dir);

// The OPF members in dir (info.data, feat_space.fsp, ref_data.*). `owner`, when given, is removed
// before a write or short-read error is reported.
void writeOPFMembers(const vekDataSet *Z, const char *dir, TempDir *owner);
vekDataSet *readOPFMembers(const char *dir, TempDir *owner);

} // namespace vek::detail
