// Zip archives read and written in place. A reader finds members by name and reads them straight
// from the archive; a writer streams the archive to its file as members are added. Nothing is
// unpacked into, or staged in, the temporary directory, so an archive operation that an error ends
// (the process then ends too) leaves nothing behind there.
#pragma once

#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/detail/memory.hpp"
#include "core/detail/output.hpp"

struct archive;
struct archive_entry;

namespace vek::detail {

// The non-empty components of an entry name, without ".". False for an absolute name or one with a
// ".." component: such an entry would land outside the directory it is unpacked into.
bool safeComponents(const char *name, std::vector<std::string> *parts);

// A libarchive read handle with the entry that nextHeader reads headers into, both freed together.
struct ArchiveReadFree {
    archive_entry *entry = nullptr;
    void operator()(archive *a) noexcept;
};
using ArchiveReader = std::unique_ptr<archive, ArchiveReadFree>;

// A read handle for the zip archive at path, or null when it cannot be opened as one; *outOfMemory,
// when given, tells whether that is a lack of memory.
ArchiveReader openZipFile(const char *path, bool *outOfMemory = nullptr);

// The next header of the archive into the handle's entry (*entry points at it), with
// archive_read_next_header's result. libarchive's own entry, which archive_read_next_header fills,
// is made unchecked with the handle: a handle made short of memory may have none.
int nextHeader(ArchiveReader &a, archive_entry **entry);

// archive_read_data, its failures told apart by archiveOutOfMemory.
long readData(archive *a, void *buf, std::size_t size);

// Whether the last failure of `a` (opening it, nextHeader, readData) is a lack of memory.
// libarchive reports one in texts that would pass for a fault of the archive ("No memory for ZIP
// decompression"), and some with no reason at all (a failed allocation of its own when it opens a
// file, zlib's when it starts to inflate: "Can't initialize ZIP decompression."), which errno,
// cleared before each of those calls, still tells.
bool archiveOutOfMemory(archive *a);

// libarchive's text for the last error of `a`, or "unknown error" when it gives none.
const char *archiveError(archive *a);

// The result of archive_read_next_header says a header was read; a warning only says that the
// name is not in the locale's character set.
bool headerRead(int rc);

// The compression method of the entry whose header `a` has just read, as libarchive names it
// ("bzip", "lzma", "xz", "zstd", "??" for one it does not know), when it is neither stored nor
// deflated; empty for those two. They are the methods the library writes and the only ones it
// reads: the bounds on what a member may inflate to are deflate's, and other decoders expand far
// more (bzip2 turns 5 KB into 4 GiB).
std::string unreadMethod(archive *a);

// A regular file that has no name in any directory and lives in memory: it vanishes with the
// object, and with the process however that ends. path() names it for readers and writers that
// take a path ("/proc/self/fd/<n>"); each opening gets its own file offset.
class MemFile {
  public:
    // Stops with "Cannot allocate memory space" under `function` when no such file can be made.
    explicit MemFile(const char *function);
    ~MemFile();
    MemFile(const MemFile &) = delete;
    MemFile &operator=(const MemFile &) = delete;
    const char *path() const noexcept { return path_; }
    int fd() const noexcept { return fd_; }
    // Its whole content, or false when it cannot be read.
    bool read(std::string *out) const;

  private:
    int fd_ = -1;
    char path_[32] = "";
};

// One member of a zip archive, read as a stream: its bytes are inflated as they are read, straight
// from the archive. finish() reads what is left and checks it: a member whose bytes do not inflate,
// or do not match their checksum, is refused there (a reader that stops early, on an error of its
// own, need not call it).
class ZipMember {
  public:
    ZipMember() = default;
    ZipMember(ZipMember &&) noexcept = default;
    ZipMember &operator=(ZipMember &&) noexcept = default;
    explicit operator bool() const noexcept { return fp_ != nullptr; }
    std::FILE *get() const noexcept { return fp_.get(); }
    // Stops under `function` ("Cannot read the zip archive ...") when the member is damaged, or
    // with "Cannot allocate memory space" when memory ran out while it was inflated.
    void finish(const char *function);
    // Stops as finish() does when a read of the stream has failed so far; returns otherwise (the
    // stream's reads report only that they failed, errno ENOMEM when memory ran out).
    void stopOnFailure(const char *function) const;
    // What the stream reads from (defined with the reader).
    struct State;

  private:
    friend class ZipReader;
    FilePtr fp_;
    State *state_ = nullptr; // owned by the stream
};

// A zip archive whose members are read in place, nothing unpacked. Opening reads the archive's
// directory; members are the plain files at its top level (a name such as "./a.data" counts as
// "a.data"; a later entry of the same name replaces an earlier one); directories, links and nested
// paths are not members. A member is inflated, and its checksum checked, only when it is read.
class ZipReader {
  public:
    // The archive at path; stops under `function` ("Cannot read the zip archive ...") when it is
    // not a zip archive whose directory reads.
    static std::unique_ptr<ZipReader> open(const char *path, const char *function);
    // The archive held in `bytes` (a member of another archive), called `name` in messages; stops
    // under `function` as open() does.
    static std::unique_ptr<ZipReader> fromBytes(std::string bytes, std::string name, const char *function);
    ~ZipReader();
    ZipReader(const ZipReader &) = delete;
    ZipReader &operator=(const ZipReader &) = delete;

    // The archive's path (or name), and "<that>/<member>" for messages about a member.
    const std::string &name() const noexcept { return name_; }
    std::string describe(const char *member) const { return name_ + "/" + member; }

    bool has(const char *member) const { return find(member) != nullptr; }
    // The members' names, in the archive's order.
    std::vector<std::string> names() const;
    // The member as a stream (empty when the archive has no such member).
    ZipMember stream(const char *member, const char *function) const;
    // The whole member, checked; false when the archive has no such member. Memory grows with the
    // bytes that really inflate, whatever size the archive declares.
    bool read(const char *member, std::string *out, const char *function) const;
    // The member copied into a memory file, checked, for readers that take a path; false when
    // absent.
    bool copyTo(const char *member, MemFile &file, const char *function) const;
    // The archive held by a member (a model file keeps its data set as "dataset.zip"); null when
    // absent.
    std::unique_ptr<ZipReader> nested(const char *member, const char *function) const;

  private:
    struct Entry {
        std::string name;
        long long index; // position among the archive's entries
    };
    ZipReader(std::string name, std::string bytes) : name_(std::move(name)), bytes_(std::move(bytes)) {}
    void index(const char *function);
    const Entry *find(const char *member) const;
    // A read handle positioned at the entry's data; stops under `function` when it cannot be made.
    ArchiveReader seek(const Entry &e, const char *function) const;
    // Stops under `function`: "Cannot allocate memory space" when `why` says memory ran out, else
    // "Cannot read the zip archive ...: why", naming the entry when given.
    [[noreturn]] void unreadable(const char *why, const char *function, const char *entry = nullptr) const;
    ArchiveReader handle(std::string *why) const;
    // Reads the rest of the member in blocks handed to `take`; stops under `function` on damage.
    template <typename Take>
    void drain(archive *a, const char *member, Take take, const char *function) const;

    std::string name_;
    std::string bytes_; // the archive itself when it is held in memory, else empty
    bool inMemory_ = false;
    std::vector<Entry> entries_;
    // Where each name stands in entries_: an archive may hold millions of entries, and a search
    // through all of them for each one indexed would take hours.
    std::unordered_map<std::string, std::size_t> byName_;
};

// A stream whose bytes stay in memory (open_memstream), for writers that take a stream.
class MemoryStream {
  public:
    explicit MemoryStream(const char *function);
    ~MemoryStream();
    MemoryStream(const MemoryStream &) = delete;
    MemoryStream &operator=(const MemoryStream &) = delete;
    std::FILE *get() const noexcept { return fp_; }
    // Closes the stream and returns what was written; stops under `function` when it failed.
    std::string finish(const char *function);

  private:
    std::FILE *fp_ = nullptr;
    char *bytes_ = nullptr;
    std::size_t size_ = 0;
};

// A zip archive written as it is made, members deflated as zip does by default (nested archives,
// whose names end in ".zip", are stored as they are: deflating them again gains nothing). Members go
// to the archive's file (through an OutputFile: the target is replaced only by a whole archive),
// into a member of an outer archive, or to memory. Memory holds the compressor's state and one
// block of output, not the archive. A failure (the file cannot be written, the compressor runs out
// of memory) is kept: later members are skipped and commit() or finish() reports it.
class ZipWriter {
  public:
    // An archive made in memory, returned by finish().
    ZipWriter();
    // The archive at path; stops under `function` with "Cannot open file %s: <the system's reason>"
    // when it cannot be opened (the target is then untouched).
    ZipWriter(const char *path, const char *function);
    // An archive written as the member `name` of `outer` while it is made; `outer` takes no other
    // member until this one is committed.
    ZipWriter(ZipWriter &outer, const char *name);
    ~ZipWriter();
    ZipWriter(const ZipWriter &) = delete;
    ZipWriter &operator=(const ZipWriter &) = delete;

    // A member made of the given pieces, one after the other.
    struct Piece {
        const void *data;
        std::size_t size;
    };
    void add(const char *name, std::initializer_list<Piece> pieces);
    void add(const char *name, const std::string &bytes) { add(name, {Piece{bytes.data(), bytes.size()}}); }
    // A member written piece by piece: startMember, then exactly `size` bytes through append, then
    // endMember. Nothing else may be added in between.
    void startMember(const char *name, long long size) { begin(name, size, false); }
    void append(const void *data, std::size_t size) { write(data, size); }
    void endMember() { end(); }
    // A member holding what `write` writes to the stream it is given (a stream into memory); stops
    // under `function` when the stream cannot hold it.
    template <typename Write>
    void addWritten(const char *name, Write writer, const char *function) {
        MemoryStream out(function);
        writer(out.get());
        add(name, out.finish(function));
    }
    // A member holding what `writer` writes to the path it is given (a memory file), for writers
    // that take a path; stops under `function` when the file cannot be read back. The writer's
    // messages about the memory file name the archive's file.
    template <typename Write>
    void addWrittenAt(const char *name, Write writer, const char *function) {
        MemFile file(function);
        {
            const ShownAs shown(file.path(), shownPath());
            writer(file.path());
        }
        addMemFile(name, file, function);
    }
    // A member holding the content of the open descriptor, read from its start; false when it
    // cannot be read.
    bool addFile(const char *name, int fd, long long size);
    // A directory entry ("name/").
    void addDirectory(const char *name);
    // Ends an archive made in memory and returns it; stops under `function` when it could not be
    // made.
    std::string finish(const char *function);
    // Ends the archive: the file becomes the target, or the outer archive's member ends. Stops
    // under `function` when it could not be made ("Cannot write file %s: <the system's reason>"
    // when its file could not be written, "Cannot allocate memory space" when memory ran out, "Cannot make the zip
    // archive: %s" otherwise); the old target is then kept.
    void commit(const char *function);
    // The archive's own file while it is written, to be left out of what is archived; null for an
    // archive in memory or nested.
    const OutputFile *file() const noexcept { return file_.get(); }

  private:
    // The file the archive ends up in, for messages: the outermost archive's path (or name, in memory).
    const char *shownPath() const noexcept { return outer_ != nullptr ? outer_->shownPath() : path_.c_str(); }
    static long output(archive *a, void *client, const void *buf, std::size_t size);
    void open();
    void addMemFile(const char *name, const MemFile &file, const char *function);
    // Why the archive's file (the outermost one's) could not be written: its stream's first refused
    // write, else errno as the caller finds it.
    int writeError() const;
    void begin(const char *name, long long size, bool directory);
    void write(const void *data, std::size_t size);
    void end();
    // Ends the archive's last block (the central directory); false on a failure.
    bool close();
    // Keeps the first failure: `why`, or libarchive's own error when null.
    void fail(const char *why = nullptr);
    // Stops under `function` with the kept failure: the library's allocation error when memory ran
    // out (an entry or a buffer that could not be made, libarchive's ENOMEM), else libarchive's text.
    [[noreturn]] void stopOnFailure(const char *function) const;

    archive *a_ = nullptr;
    std::string out_;                   // the archive, when made in memory
    std::unique_ptr<OutputFile> file_;  // its file, when written to one
    ZipWriter *outer_ = nullptr;        // the archive it is a member of, when nested
    std::string path_;                  // the path or member name, for messages
    bool failed_ = false;
    bool outputFailed_ = false;         // the failure is its file's (or the outer archive's)
    bool outOfMemory_ = false;          // the failure is a lack of memory
    std::string why_;
};

} // namespace vek::detail
