// The temporary file that a file written by name is written to before it replaces its target.
#pragma once

#include <sys/types.h>

#include <string>

namespace vek::detail {

// Creates, exclusively, the temporary for `target` in the target's folder, named ".<name>.XXXXXX"
// (hidden, so that an archive of a folder made into that folder leaves it out) or, with
// `keepExtension`, ".<name>.XXXXXX<ext>" for a program that picks a format by the name it writes;
// a name too long for the file system is shortened. `mode` is given to the creation, before the
// file-creation mask and the folder's default ACL. Its descriptor (read-write, close-on-exec, so
// that a copy in place can read it back whatever its mode), its name in *tmp; -1 with errno set
// when none could be made.
int createTemporary(const std::string &target, bool keepExtension, mode_t mode, std::string *tmp);

} // namespace vek::detail
