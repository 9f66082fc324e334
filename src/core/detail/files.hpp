// File-system building blocks shared by the file, directory and archive topics.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "core/detail/owned.hpp"
#include "vekFileSet.h"

namespace vek::detail {

using FileSetPtr = Owned<vekFileSet, vekDestroyFileSet>;

// True when path exists and is a directory (symbolic links followed); false for null.
bool dirExists(const char *path) noexcept;

// Creates path and every missing parent, each with mode 0777 before the file-creation mask; nothing
// happens when it already is a directory. Failure is fatal ("Problem to create the directory: %s")
// under "vekMakeDir". The directories it made are appended to *made (shortest first) when given.
void makeDirs(const char *path, std::vector<std::string> *made = nullptr);

// Creates dir/<prefix>XXXXXX<suffix> (dir TMPDIR or "/tmp" when null, null prefix or suffix empty) exclusively
// with mode 0600 and returns its path, with the open descriptor (close-on-exec) in *fd. Failure is
// fatal ("MKSTEMP Error") under `function`.
std::string makeTempFileFd(const char *prefix, const char *suffix, const char *dir, int *fd, const char *function);

// The bytes of the file at path, read to its end (a pipe, a FIFO, a /proc or sysfs file, whose size
// says nothing, as well as a regular file), and a terminator, released with free(); their count
// (the file may hold NUL bytes) in *size. Errors as vekReadFileAsString's, under its name.
char *readFileText(const char *path, std::size_t *size);

} // namespace vek::detail
