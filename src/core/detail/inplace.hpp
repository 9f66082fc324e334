// Copying a finished temporary over its target in place, for a target that a rename may not replace
// but a plain write may change: a file of another owner in a sticky folder, a file that is a mount
// point of its own. The copy is not atomic: a failure or a kill during it leaves the target part
// written (the temporary, which holds the whole new content, is the caller's to keep).
#pragma once

namespace vek::detail {

// Whether a rename refused with `err` may leave the target to a copy in place: a file of another
// owner in a sticky folder (EPERM), a file that is a mount point (EBUSY), a target on another file
// system than its folder (EXDEV), a policy that refuses the rename (EACCES).
bool renameRefused(int err) noexcept;

// What a copy in place left at its target.
enum class InPlace {
    kCopied,      // the target holds the whole new content
    kNotOpened,   // the target could not be opened for writing: untouched
    kUnchanged,   // the copy failed before it changed a byte
    kPartWritten, // the copy failed after it changed some
};

// Copies the file read through `in` (a descriptor of its own, read from offset 0) over `target`,
// opened as a plain write opens it, and cuts the target to the new length. The new length is
// reserved first, beside the old bytes (the size unchanged), so that a file system without room
// for it refuses before anything is written; where the file system cannot reserve at all, the copy
// goes on unreserved. *err is why it failed (0 when it did not).
InPlace copyInPlace(int in, const char *target, int *err) noexcept;

} // namespace vek::detail
