// Files opened by name, and the descriptors the library writes files through.
//
// An open that waits (a FIFO's, for its other end) fails with EINTR when a signal arrives whose
// handler the host installed without SA_RESTART (a timer's, say): the library's opens go on
// waiting, as its writes do.
//
// A host may run with a standard stream closed (a daemon, a program started as `prog >&-`); the
// lowest free descriptor is then 0, 1 or 2, and a file written through it would take in whatever
// the host, or the library's own warnings, printed on that stream meanwhile. So a descriptor the
// library writes a file through is 3 or above. While it is made, every standard descriptor that is
// closed holds a placeholder that nothing can write through (a path-only descriptor of "/"). One
// that lands below 3 all the same (another thread of the library let its placeholder go meanwhile)
// is moved above, and a file that its open made or emptied is emptied again once moved, which
// drops whatever reached it through the standard descriptor; a file extended then may keep such
// bytes.
#pragma once

#include <sys/types.h>

#include <cstdio>

namespace vek::detail {

// open(path, flags, mode) and openat(dir, path, flags, mode), retried while a signal interrupts
// them; with flags that write (O_WRONLY, O_RDWR) the descriptor is 3 or above. -1 with errno set
// when the file cannot be opened (nothing is left behind by an O_CREAT | O_EXCL open that fails).
int openFile(const char *path, int flags, mode_t mode = 0) noexcept;
int openFileAt(int dir, const char *path, int flags, mode_t mode = 0) noexcept;

// A stream on the file at path, opened as fopen(path, mode) opens it, through openFile and
// close-on-exec; null with errno set when it cannot be.
std::FILE *openStream(const char *path, const char *mode) noexcept;

// The open flags of a stream's mode: its access letter (r, w or a: the first character, or for
// zlib's modes the last of them anywhere, "wb9", "9w"), '+' (refused for zlib's, which cannot read
// and write one stream), 'x' and 'e'; -1 with errno EINVAL for a mode that names no access or is
// refused.
int streamFlags(const char *mode, bool zlib = false) noexcept;

// Holds every closed standard descriptor (0, 1, 2) for its scope, so that a descriptor made
// meanwhile is 3 or above; for the makers that openFile does not cover (mkstemp, memfd_create).
class StandardStreamsHeld {
  public:
    StandardStreamsHeld() noexcept;
    ~StandardStreamsHeld();
    StandardStreamsHeld(const StandardStreamsHeld &) = delete;
    StandardStreamsHeld &operator=(const StandardStreamsHeld &) = delete;

  private:
    int held_[3] = {-1, -1, -1};
};

// `fd` when it is 3 or above; otherwise a copy of it there (close-on-exec when `fd` was), `fd`
// closed, and with `empty` (the file was made or emptied by the open) the file emptied again.
// -1 with errno set, `fd` closed, when no descriptor above 2 is free.
int movedAbove(int fd, bool empty) noexcept;

} // namespace vek::detail
