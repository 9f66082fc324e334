// Files written by name replace their target whole, or not at all.
//
// A writer opens an OutputFile on the target's path, writes through get() (or through a copy of
// fd(), or at path() for a library or a program that opens the file by name) and calls commit()
// once everything is written. The bytes of a regular file, or of a name that does not exist yet,
// go to a temporary file beside the target, named ".<name>.XXXXXX" (hidden, so that an archive of
// a folder made into that folder leaves it out), which commit() renames over the target once it is
// flushed and closed: the target holds the old file or the whole new one, never a part. Any
// failure (commit's own, an OutputFile dropped before commit, an error that ends the process)
// removes the temporary and leaves the old file as it was (but for a copy in place, commit()).
// Only the process that opened a file touches it: a forked child that ends, or fails, neither
// removes nor cuts back its parent's files, nor writes the bytes its parent left in their streams'
// buffers (exit() flushes every stream); and a child that goes on with a write its parent began (a
// fork from a signal handler that interrupted the write) cannot commit it: its writes go nowhere
// and its commit fails with EALREADY, leaving the temporary to the parent, which finishes it.
//
// A file cannot be opened on a thread that holds the lock of the list of files being written: in
// a fork handler that the program registered before the library was loaded (it runs while the
// library's own holds the list), or in a signal handler that interrupted the thread inside the
// list. The open fails with EDEADLK instead of waiting for its own thread for ever.
//
// The thread's cancellation is held off inside OutputFile's own calls (opening, commit, discard),
// whose cancellation points (open, write, close) could not unwind out of them: a thread cancelled
// while it writes through the stream is cancelled at a write, the destructor removing the
// temporary as the unwind passes it, and one cancelled during the commit finishes it first. A
// cancellation held off until the write's end (by these calls, or by the writer: cancel.hpp) is
// acted upon at the start of the thread's next file, before it is opened.
//
// A new file gets what fopen would give it: mode 0666 less the file-creation mask, or what the
// folder's default ACL gives. A replacement is open to no one the old file was closed to: it takes
// the old file's permission bits and its access ACL (an ACL inherited from the folder's default
// goes when the old file had none), its user.* extended attributes and, where the process may give
// it, its owner (attributes.hpp). Where an attribute cannot be copied (the process may not read it,
// the list of them cannot be read), the file is replaced all the same, without it, and the commit
// warns of it; where the access ACL cannot be given, the new file is open to its owner only, and
// where the owner cannot be given, the old owner gains nothing as one of the group or the others. The
// bytes are not forced to the disk (no fsync): the promise is against the failures the process sees
// (a full disk or file system, a write error, an error that ends the process), and waiting for the
// disk on every file would make each writer several times slower than the same write by its peers.
//
// Written in place instead, as fopen(path, "wb") would, truncating first: a target that is not a
// regular file (a device such as /dev/null, a FIFO, a symbolic link, which is written through, as
// is /proc/self/fd/N), a regular file that has other hard links (they keep sharing its content), a
// file the process may not write (the open then fails as it always did), and a target whose folder
// refuses new files (no write permission, a read-only file system). A finished temporary is also
// copied over its target in place when the rename is refused but a plain write is not (commit()).
#pragma once

#include <cstdio>
#include <memory>
#include <string>

namespace vek::detail {

class Losses;

class OutputFile {
  public:
    // How the temporary is named: ".<name>.XXXXXX", or with the target's extension after that
    // (".photo.gif.XXXXXX.gif") for a program that picks the format by the name it writes.
    enum class Naming { kHidden, kKeepExtension };
    // What a symbolic link at the path gets: written through, or replaced by the new file (for a
    // file of fixed name that the library leaves in the working directory, where a link planted
    // under that name must not redirect the write).
    enum class Links { kWriteThrough, kReplace };

    // Opens the file that becomes `path`. It failed when the object tests false, errno and error()
    // saying why; the target is then untouched (a folder out of space or inodes is not written in
    // place). A null path fails with EFAULT.
    // Before it makes anything, it is where a cancellation of the thread that an earlier write
    // held off is acted upon (cancel.hpp): the only way it throws.
    explicit OutputFile(const char *path, Naming naming = Naming::kHidden, Links links = Links::kWriteThrough);
    // Opens `path` to be extended, as fopen(path, "ab") would: what is written is added at its end.
    // A regular file that the commit cannot extend whole, or whose OutputFile is dropped before its
    // commit, is cut back to its old length (another process appending to it meanwhile may lose
    // what it added).
    static OutputFile appending(const char *path) noexcept;
    // Discards what was written unless commit() ran: the temporary is removed (a file written in
    // place keeps what reached it).
    ~OutputFile();
    OutputFile(OutputFile &&other) noexcept;
    OutputFile &operator=(OutputFile &&) = delete;
    OutputFile(const OutputFile &) = delete;
    OutputFile &operator=(const OutputFile &) = delete;

    explicit operator bool() const noexcept { return fp_ != nullptr; }
    // A binary stream on the file, closed by commit() or by the destructor.
    std::FILE *get() const noexcept { return fp_; }
    // Its descriptor: libraries that take a descriptor and close it get a copy of it
    // (F_DUPFD_CLOEXEC).
    int fd() const noexcept;
    // The file being written: the temporary, or the target itself when it is written in place.
    const char *path() const noexcept;
    // False when the target is written in place (or extended).
    bool replacing() const noexcept;
    // Why the file failed, an errno value: the refusal of the open, the first write through get()
    // that the system refused (the stream's error flag does not keep it), or the commit's failure;
    // 0 while none did.
    int error() const noexcept;

    // Flushes and closes the file and, when it is a temporary, renames it over the target; an
    // attribute of the old file that the temporary could not take is then warned of, under
    // `function` (library code names its writer). Where the rename is refused (the target a file
    // of another owner in a sticky folder, a mount point, on another file system) but the target
    // can be opened for writing, the temporary is copied over it in place instead and removed: the
    // target keeps its owner, mode and attributes (inplace.hpp). A copy that fails before it
    // changed a byte leaves the target as it was; one that fails after leaves it part written, and
    // keeps the temporary, which holds the whole new content, beside it (left() and kept() tell).
    // True when every byte written through the stream reached the file and it is now the target;
    // false (errno saying why) otherwise. Runs once; later calls return false.
    bool commit(const char *function = nullptr) noexcept;

    // What a failed commit left at the target: kKept when no copy in place began (the target as
    // it was, the temporary removed), kUnchanged when a copy in place failed before it changed a
    // byte, kPartWritten when it failed after (the temporary kept).
    enum class Left { kKept, kUnchanged, kPartWritten };
    Left left() const noexcept { return left_; }
    // The temporary that a copy in place that failed part written left beside the target, with the
    // whole new content; empty otherwise.
    const char *kept() const noexcept { return kept_.c_str(); }
    // Closes the file and removes the temporary (a file written in place keeps what reached it).
    void discard() noexcept;

    // The temporary's record in the list of unfinished files (defined with the list).
    struct Pending;
    // The descriptor behind get(), and the first failure of a write through it.
    struct Sink;

  private:
    OutputFile() noexcept = default;
    // Undoes what a failure must not leave (removes the temporary, cuts an extension back).
    void forget() noexcept;
    // Drops the record of a file that is now the target.
    void finished() noexcept;

    std::FILE *fp_ = nullptr;
    std::unique_ptr<Sink> sink_;
    std::string target_;
    Pending *pending_ = nullptr; // registered while the temporary exists; null in place
    std::unique_ptr<Losses> losses_; // what the temporary could not take from the old file; null: none
    std::string kept_;               // the temporary left beside a target part written
    Left left_ = Left::kKept;
    int error_ = 0; // why the open or the commit failed
};

// Removes the temporaries of every OutputFile of this process not yet committed or discarded (and
// cuts back the files being extended): the fatal-error path calls it before the process ends, and
// so does the exit handler of watchExit, for a process that ends through exit() (the program's own,
// or a dependency's that gives up); the objects' destructors run in neither case. The process is
// then ending: a file that another thread opens after it goes to a file without a name, whose
// commit fails (ENOENT), or, where the file system makes none, fails to open (ECANCELED); the
// calling thread (in an exit handler that runs later) writes files as any other, its temporary
// removed if the write fails. A process ended by
// a signal leaves them. It never waits for the calling thread itself: run from a signal handler that
// interrupted this thread while it was changing the list, it walks the list as it stands.
void discardUnfinishedFiles() noexcept;

// Registers discardUnfinishedFiles to run at exit (atexit), once per process. The library's load
// registers it (forks.cpp), before the program that links the library registers any exit handler or
// constructs any global: it runs after all of them, and the files they write are written whole. A
// handler registered before the library was loaded (by a host that loads it with dlopen, or by a
// program whose constructors run before the static library's) runs after it, and its thread may
// still write files then. Every file opened calls it too, for a program that takes the static
// library.
void watchExit() noexcept;

// Test seam, not exported: runs `f` while the calling thread holds the lock of the list of
// unfinished files, as a thread does while it lists or drops a file. Library code never calls it.
void whileFilesListLocked(void (*f)());

// The system's reason for a failure with errno value `err`, in English whatever the host's locale
// ("No space left on device"): the text a message gives after the file's name.
const char *systemReason(int err) noexcept;

// The name that messages about a file written at `path` give: `path` itself, or, while a
// ShownAs of that path lives on the calling thread, the file it stands for. An archive writer
// hands a writer by name the path of a memory file that becomes one of its members: that writer's
// failure is a failure to write the archive, and says so.
const char *shownName(const char *path) noexcept;

class ShownAs {
  public:
    ShownAs(const char *path, const char *shown) noexcept;
    ~ShownAs();
    ShownAs(const ShownAs &) = delete;
    ShownAs &operator=(const ShownAs &) = delete;

  private:
    const char *path_;
    const char *shown_;
    const ShownAs *outer_;

    friend const char *shownName(const char *path) noexcept;
};

} // namespace vek::detail
