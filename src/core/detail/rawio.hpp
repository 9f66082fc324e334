// Reading sized binary payloads whose sizes come from file headers, which are never trusted: a
// byte count is checked for overflow and against what the file still holds before anything is
// allocated for it.
#pragma once

#include <sys/stat.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "core/detail/checks.hpp"
#include "core/detail/memory.hpp"
#include "core/detail/opens.hpp"
#include "core/detail/output.hpp"
#include "vekDialog.h"

namespace vek::detail {

// A stream closed when it goes out of scope, also when a fatal error unwinds through a test seam.
using UniqueFile = FilePtr;

// Opens path for binary reading or writing, or stops with "Cannot open file %s" under `function`
// (for writing, followed by ": " and the system's reason); a null path stops with "Pathname is
// NULL". What is written becomes the file at path only through commitWritten.
inline FilePtr openForReading(const char *path, const char *function) {
    requireArg(path, "Pathname", function);
    FilePtr fp(vek::detail::openStream(path, "rb"));
    if (!fp) vekError("Cannot open file %s", function, path);
    return fp;
}
inline OutputFile openForWriting(const char *path, const char *function) {
    requireArg(path, "Pathname", function);
    OutputFile out(path);
    if (!out) vekError("Cannot open file %s: %s", function, shownName(path), systemReason(out.error()));
    return out;
}

// Why a write to `out` fell short: the first write through its stream that the system refused,
// else errno as the caller finds it (a write around the stream, through its descriptor or a
// compressor on a copy of it, has just failed), else an input/output error.
inline int whyNotWritten(const OutputFile &out) {
    const int err = errno;
    if (out.error() != 0) return out.error();
    return err != 0 ? err : EIO;
}

// Stops with "Cannot write file %s: <the system's reason>" under `function`: the file at path
// could not be written (an OutputFile not committed keeps the old file).
[[noreturn]] inline void writeFailed(const char *path, const char *function, int err) {
    vekError("Cannot write file %s: %s", function, shownName(path), systemReason(err));
}

// The same after a commit failed with `err`, having left the target as `left` says: where it was
// copying over the target in place, the message adds what the target holds now and, when it is
// part written, the temporary `kept` beside it that holds the whole new content.
[[noreturn]] inline void writeFailed(const char *path, const char *function, OutputFile::Left left, int err,
                                     const char *kept) {
    switch (left) {
    case OutputFile::Left::kUnchanged:
        vekError("Cannot write file %s: %s; the file is unchanged", function, shownName(path), systemReason(err));
    case OutputFile::Left::kPartWritten:
        vekError("Cannot write file %s: %s; the file was left part written, its whole new content is in %s",
                 function, shownName(path), systemReason(err), kept);
    case OutputFile::Left::kKept: break;
    }
    writeFailed(path, function, err);
}

// The same for the commit of `out` that failed.
[[noreturn]] inline void writeFailed(const char *path, const char *function, const OutputFile &out) {
    writeFailed(path, function, out.left(), out.error(), out.kept());
}

// Makes what was written through `out` the file at path, or, when `written` is false or any of it
// did not reach the file, stops with writeFailed (the old file kept, or what the copy in place
// left, as the message says).
inline void commitWritten(OutputFile &out, bool written, const char *path, const char *function) {
    if (!written) writeFailed(path, function, whyNotWritten(out));
    if (!out.commit(function)) writeFailed(path, function, out);
}

// Bytes between the stream's position and the end of its file; -1 when the stream is not a
// regular file (a pipe, a device), whose length cannot be known in advance.
inline long long bytesLeft(std::FILE *fp) {
    struct stat st;
    if (fstat(fileno(fp), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    const long long pos = ftello(fp);
    if (pos < 0) return -1;
    return st.st_size > pos ? st.st_size - pos : 0;
}

// count * elemSize in *bytes, or false when the product does not fit a size_t.
inline bool byteCount(std::size_t count, std::size_t elemSize, std::size_t *bytes) noexcept {
    if (elemSize != 0 && count > static_cast<std::size_t>(-1) / elemSize) return false;
    *bytes = count * elemSize;
    return true;
}

// Reads exactly `bytes` bytes from the stream's position into a new zero-filled buffer (released
// with free(); never null, also for 0 bytes). Returns null, having allocated nothing large, when
// the stream cannot deliver them all: on a regular file the count is compared with the bytes left
// before the buffer is made; on other streams the buffer grows with the data actually received.
void *readExactly(std::FILE *fp, std::size_t bytes, const char *function);

} // namespace vek::detail
