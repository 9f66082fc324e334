// The data-set archives' members, written into and read from zip archives in place (nothing goes
// through the temporary directory). The public readers and writers add the archive file; the model
// files of the classifiers keep a data-set archive as a member of their own; the fuzz targets hand
// in archives they assemble in memory from member bytes.
#pragma once

#include <cstdio>
#include <string>

#include "core/detail/zip.hpp"
#include "vekDataSet.h"

namespace vek::detail {

// The feature-space parameter file on an open stream: written (false when a write fell short, the
// writer of the stream reporting it), and read (errors as `function`).
bool writeFeatSpaceParam(const vekFeatSpaceParam *fsp, std::FILE *f);
vekFeatSpaceParam readFeatSpaceParam(std::FILE *f, const char *function);

// The n_classes an archive stores for Z: the largest true label of its samples (0 without
// samples), which is what its readers require, whatever Z->nclasses says.
int storedClassCount(const vekDataSet *Z);

// Members of the versioned archive; the data set is unchanged. Errors are reported as
// vekWriteDataSet.
void writeDataSetMembers(const vekDataSet *Z, ZipWriter &zip, int version);
// A data set from the versioned members of zip, or null when it has no features or no samples.
vekDataSet *readDataSetMembers(const ZipReader &zip);

// The OPF members (info.data, feat_space.fsp, ref_data.*). Errors are reported as
// vekWriteOPFDataSet (which refuses a distance function without a standard number) and
// vekReadOPFDataSet.
void writeOPFMembers(const vekDataSet *Z, ZipWriter &zip);
vekDataSet *readOPFMembers(const ZipReader &zip);

// The data set of either archive: the versioned one when zip has "version.data", else the OPF one.
vekDataSet *readDataSetArchive(const ZipReader &zip);
// Stops with the writer's error when Z cannot be written as the archive of `version` (0: OPF): a
// null or inconsistent data set, or an OPF archive of a distance without a standard number. The
// writers check this before they open their file.
void requireArchivable(const vekDataSet *Z, int version);
// Z's whole archive (version 0: the OPF archive) as the member `member` of a model file's archive,
// streamed into it; `function` names the model's writer in the error of a failed archive.
void writeDataSetArchive(const vekDataSet *Z, int version, ZipWriter &outer, const char *member,
                         const char *function);

} // namespace vek::detail
