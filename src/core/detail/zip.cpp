#include "core/detail/zip.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "core/detail/ascii.hpp"
#include "core/detail/checks.hpp"
#include "core/detail/opens.hpp"
#include "core/detail/rawio.hpp"
#include "vekDialog.h"

namespace vek::detail {

namespace {

constexpr std::size_t kBlock = std::size_t{1} << 16;
constexpr const char *kNoMemory = "Cannot allocate memory space";

// libarchive's zip writer does not check every allocation it makes while it writes an entry's
// headers: its central directory grows by blocks of 64 KiB, and a block it could not get is written
// through a null pointer. Before each such call the writer takes a little more than a block and
// gives it back at once: what the thread just held, the call's own allocations can hold again, so a
// process short of memory stops here, with the library's error, instead of in libarchive. (Below
// the allocator's threshold for mappings of their own, the block comes from and returns to its heap.)
constexpr std::size_t kHeaderReserve = std::size_t{96} << 10;

bool headerRoom() noexcept {
    // Volatile: an allocation whose block is never used may otherwise be left out.
    void *volatile reserve = std::malloc(kHeaderReserve);
    std::free(reserve);
    return reserve != nullptr;
}

// Why libarchive could not read: kNoMemory when it ran out of memory, else its text.
const char *readFailure(archive *a) { return archiveOutOfMemory(a) ? kNoMemory : archiveError(a); }

bool writeAll(int fd, const char *data, std::size_t size) {
    for (std::size_t done = 0; done < size;) {
        const ssize_t w = ::write(fd, data + done, size - done);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(w);
    }
    return true;
}

// The seekable reader trusts the central directory, as the unzip program does, instead of guessing
// entries from the local headers; it does not take an archive without entries, which the streaming
// reader reads.
bool supportZip(archive *a) {
    return archive_read_support_format_zip_seekable(a) == ARCHIVE_OK &&
           archive_read_support_format_zip_streamable(a) == ARCHIVE_OK;
}

// A read handle on the archive at path, or on the `size` bytes at `bytes` when path is null; null
// when it cannot be opened, with the reason in *why when given (kNoMemory when memory ran out).
ArchiveReader openZip(const char *path, const void *bytes, std::size_t size, std::string *why) {
    ArchiveReader a(archive_read_new());
    if (a != nullptr) a.get_deleter().entry = archive_entry_new();
    if (a == nullptr || a.get_deleter().entry == nullptr) {
        if (why != nullptr) *why = kNoMemory;
        a.reset();
        return a;
    }
    errno = 0;
    // The open from memory does not check the client table it makes first (it would then read
    // through a null pointer): the table is made, and checked, here.
    const int rc = !supportZip(a.get())  ? ARCHIVE_FATAL
                   : path != nullptr     ? archive_read_open_filename(a.get(), path, kBlock)
                   : archive_read_set_callback_data(a.get(), nullptr) != ARCHIVE_OK
                       ? ARCHIVE_FATAL
                       : archive_read_open_memory(a.get(), bytes, size);
    if (rc != ARCHIVE_OK) {
        if (why != nullptr) *why = readFailure(a.get());
        a.reset();
    }
    return a;
}

// ---- A member as a stream ----

} // namespace

// What the stream of a member reads from, and the first failure met (its bytes did not inflate, or
// did not match their checksum): the stream's reads report only that they failed.
struct ZipMember::State {
    ArchiveReader a;
    std::string archive;
    std::string entry;
    std::string failure;
};

namespace {

ssize_t readMember(void *cookie, char *buf, std::size_t size) {
    auto *state = static_cast<ZipMember::State *>(cookie);
    const long n = readData(state->a.get(), buf, size);
    if (n < 0) {
        if (state->failure.empty()) state->failure = readFailure(state->a.get());
        errno = state->failure == kNoMemory ? ENOMEM : EIO;
        return -1;
    }
    return static_cast<ssize_t>(n);
}

int closeMember(void *cookie) {
    delete static_cast<ZipMember::State *>(cookie);
    return 0;
}

// Suffixes of files that zip stores without compressing them by default: they are compressed already.
bool storedAsIs(const char *name) {
    for (const char *suffix : {".zip", ".Z", ".zoo", ".arc", ".lzh", ".arj"}) {
        if (endsWithIgnoringCase(name, suffix)) return true;
    }
    return false;
}

} // namespace

bool safeComponents(const char *name, std::vector<std::string> *parts) {
    parts->clear();
    if (name[0] == '/') return false;
    std::string part;
    for (const char *c = name;; ++c) {
        if (*c == '/' || *c == '\0') {
            if (part == "..") return false;
            if (!part.empty() && part != ".") parts->push_back(part);
            part.clear();
            if (*c == '\0') return true;
        } else {
            part += *c;
        }
    }
}

void ArchiveReadFree::operator()(archive *a) noexcept {
    archive_read_free(a);
    archive_entry_free(entry);
    entry = nullptr;
}

int nextHeader(ArchiveReader &a, archive_entry **entry) {
    *entry = a.get_deleter().entry;
    errno = 0;
    return archive_read_next_header2(a.get(), *entry);
}

long readData(archive *a, void *buf, std::size_t size) {
    errno = 0;
    return archive_read_data(a, buf, size);
}

ArchiveReader openZipFile(const char *path, bool *outOfMemory) {
    std::string why;
    ArchiveReader a = openZip(path, nullptr, 0, &why);
    if (outOfMemory != nullptr) *outOfMemory = why == kNoMemory;
    return a;
}

bool archiveOutOfMemory(archive *a) { return archive_errno(a) == ENOMEM || errno == ENOMEM; }

const char *archiveError(archive *a) {
    const char *why = archive_error_string(a);
    return why != nullptr ? why : "unknown error";
}

bool headerRead(int rc) { return rc == ARCHIVE_OK || rc == ARCHIVE_WARN; }

std::string unreadMethod(archive *a) {
    // The zip reader names the method of the entry it has just read in the format's name, "ZIP 2.0
    // (deflation)": the method its decoder will use, the one of the entry's local header.
    const char *format = archive_format_name(a);
    const char *open = format != nullptr ? std::strrchr(format, '(') : nullptr;
    const char *close = open != nullptr ? std::strchr(open, ')') : nullptr;
    // A name that does not tell the method refuses the member: nothing unknown is decoded.
    if (close == nullptr) return format != nullptr && format[0] != '\0' ? format : "??";
    const std::string method(open + 1, close);
    return method == "uncompressed" || method == "deflation" ? std::string() : method;
}

// ---- MemFile ----

MemFile::MemFile(const char *function) {
    {
        const StandardStreamsHeld held;
        fd_ = memfd_create("vek-member", MFD_CLOEXEC);
    }
    fd_ = movedAbove(fd_, true);
    if (fd_ < 0) vekError("Cannot allocate memory space", function);
    std::snprintf(path_, sizeof path_, "/proc/self/fd/%d", fd_);
}

MemFile::~MemFile() {
    if (fd_ >= 0) close(fd_);
}

bool MemFile::read(std::string *out) const {
    struct stat st;
    if (fstat(fd_, &st) != 0) return false;
    out->resize(static_cast<std::size_t>(st.st_size));
    for (std::size_t done = 0; done < out->size();) {
        const ssize_t r = pread(fd_, out->data() + done, out->size() - done, static_cast<off_t>(done));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        done += static_cast<std::size_t>(r);
    }
    return true;
}

// ---- ZipMember ----

void ZipMember::finish(const char *function) {
    if (!fp_) return;
    // The checksum is checked when the last byte is inflated: the rest is read first.
    char block[4096];
    while (std::fread(block, 1, sizeof block, fp_.get()) == sizeof block) {
    }
    stopOnFailure(function);
}

void ZipMember::stopOnFailure(const char *function) const {
    if (!fp_ || state_->failure.empty()) return;
    if (state_->failure == kNoMemory) vekError("%s", function, kNoMemory);
    vekError("Cannot read the zip archive \"%s\": entry \"%s\": %s", function, state_->archive.c_str(),
             state_->entry.c_str(), state_->failure.c_str());
}

// ---- ZipReader ----

ZipReader::~ZipReader() = default;

ArchiveReader ZipReader::handle(std::string *why) const {
    return inMemory_ ? openZip(nullptr, bytes_.data(), bytes_.size(), why) : openZip(name_.c_str(), nullptr, 0, why);
}

std::unique_ptr<ZipReader> ZipReader::open(const char *path, const char *function) {
    std::unique_ptr<ZipReader> z(new ZipReader(path, std::string()));
    z->index(function);
    return z;
}

std::unique_ptr<ZipReader> ZipReader::fromBytes(std::string bytes, std::string name, const char *function) {
    std::unique_ptr<ZipReader> z(new ZipReader(std::move(name), std::move(bytes)));
    z->inMemory_ = true;
    z->index(function);
    return z;
}

void ZipReader::index(const char *function) {
    std::string why;
    ArchiveReader a = handle(&why);
    if (a == nullptr) unreadable(why.c_str(), function);
    std::vector<std::string> parts;
    archive_entry *entry;
    int rc;
    // Headers only: the next header is found without inflating the data before it.
    for (long long i = 0; headerRead(rc = nextHeader(a, &entry)); i++) {
        const char *name = archive_entry_pathname(entry);
        const bool file = archive_entry_filetype(entry) == AE_IFREG && archive_entry_hardlink(entry) == nullptr;
        if (!file || name == nullptr || !safeComponents(name, &parts) || parts.size() != 1) continue;
        const auto [at, added] = byName_.emplace(parts[0], entries_.size());
        if (added) {
            entries_.push_back(Entry{parts[0], i});
        } else {
            entries_[at->second].index = i;
        }
    }
    if (rc != ARCHIVE_EOF) unreadable(readFailure(a.get()), function);
}

void ZipReader::unreadable(const char *why, const char *function, const char *entry) const {
    if (std::strcmp(why, kNoMemory) == 0) vekError("%s", function, kNoMemory);
    if (entry != nullptr)
        vekError("Cannot read the zip archive \"%s\": entry \"%s\": %s", function, name_.c_str(), entry, why);
    vekError("Cannot read the zip archive \"%s\": %s", function, name_.c_str(), why);
}

const ZipReader::Entry *ZipReader::find(const char *member) const {
    const auto at = byName_.find(member);
    return at != byName_.end() ? &entries_[at->second] : nullptr;
}

std::vector<std::string> ZipReader::names() const {
    std::vector<std::string> out;
    for (const Entry &e : entries_) out.push_back(e.name);
    return out;
}

ArchiveReader ZipReader::seek(const Entry &e, const char *function) const {
    std::string why;
    ArchiveReader a = handle(&why);
    if (a == nullptr) unreadable(why.c_str(), function);
    archive_entry *entry = nullptr;
    for (long long i = 0; i <= e.index; i++) {
        const int rc = nextHeader(a, &entry);
        if (!headerRead(rc))
            unreadable(rc == ARCHIVE_EOF ? "it is gone" : readFailure(a.get()), function, e.name.c_str());
    }
    const std::string method = unreadMethod(a.get());
    if (!method.empty())
        vekError("Cannot read the zip archive \"%s\": entry \"%s\" is compressed with method \"%s\" (only stored "
                 "and deflated entries are read)",
                 function, name_.c_str(), e.name.c_str(), method.c_str());
    return a;
}

ZipMember ZipReader::stream(const char *member, const char *function) const {
    ZipMember out;
    const Entry *e = find(member);
    if (e == nullptr) return out;
    auto *state = new ZipMember::State{seek(*e, function), name_, member, std::string()};
    static const cookie_io_functions_t kIo = {readMember, nullptr, nullptr, closeMember};
    out.fp_.reset(fopencookie(state, "rb", kIo));
    if (!out.fp_) {
        delete state;
        vekError("Cannot allocate memory space", function);
    }
    out.state_ = state;
    return out;
}

template <typename Take>
void ZipReader::drain(archive *a, const char *member, Take take, const char *function) const {
    Buffer<char> block(static_cast<char *>(std::malloc(kBlock)));
    if (!block) vekError("Cannot allocate memory space", function);
    for (;;) {
        const long n = readData(a, block.get(), kBlock);
        if (n == 0) return;
        if (n < 0) unreadable(readFailure(a), function, member);
        take(block.get(), static_cast<std::size_t>(n));
    }
}

bool ZipReader::read(const char *member, std::string *out, const char *function) const {
    const Entry *e = find(member);
    if (e == nullptr) return false;
    ArchiveReader a = seek(*e, function);
    out->clear();
    drain(
        a.get(), member,
        [out, function](const char *data, std::size_t n) {
            try {
                out->append(data, n);
            } catch (...) {
                vekError("Cannot allocate memory space", function);
            }
        },
        function);
    return true;
}

bool ZipReader::copyTo(const char *member, MemFile &file, const char *function) const {
    const Entry *e = find(member);
    if (e == nullptr) return false;
    ArchiveReader a = seek(*e, function);
    drain(
        a.get(), member,
        [&file, function](const char *data, std::size_t n) {
            if (!writeAll(file.fd(), data, n)) vekError("Cannot allocate memory space", function);
        },
        function);
    return true;
}

std::unique_ptr<ZipReader> ZipReader::nested(const char *member, const char *function) const {
    std::string bytes;
    if (!read(member, &bytes, function)) return nullptr;
    return fromBytes(std::move(bytes), describe(member), function);
}

// ---- MemoryStream ----

MemoryStream::MemoryStream(const char *function) {
    fp_ = open_memstream(&bytes_, &size_);
    if (fp_ == nullptr) vekError("Cannot allocate memory space", function);
}

MemoryStream::~MemoryStream() {
    if (fp_ != nullptr) std::fclose(fp_);
    std::free(bytes_);
}

std::string MemoryStream::finish(const char *function) {
    const bool failed = std::ferror(fp_) != 0;
    const int closed = std::fclose(fp_);
    fp_ = nullptr;
    if (failed || closed != 0) vekError("Cannot allocate memory space", function);
    try {
        return std::string(bytes_, size_);
    } catch (...) {
        vekError("Cannot allocate memory space", function);
    }
}

// ---- ZipWriter ----

ZipWriter::ZipWriter() : path_("archive") { open(); }

ZipWriter::ZipWriter(const char *path, const char *function)
    : file_(std::make_unique<OutputFile>(path)), path_(path != nullptr ? path : "") {
    requireArg(path, "Pathname", function);
    if (!*file_) vekError("Cannot open file %s: %s", function, path, systemReason(file_->error()));
    open();
}

ZipWriter::ZipWriter(ZipWriter &outer, const char *name) : outer_(&outer), path_(outer.path_ + "/" + name) {
    // Stored, its size unknown until it ends: the outer archive gives its lengths after its data.
    outer.begin(name, -1, false);
    open();
}

ZipWriter::~ZipWriter() {
    if (a_ != nullptr) archive_write_free(a_);
}

long ZipWriter::output(archive *a, void *client, const void *buf, std::size_t size) {
    auto *w = static_cast<ZipWriter *>(client);
    int err = 0;
    if (w->file_ != nullptr) {
        if (std::fwrite(buf, 1, size, w->file_->get()) != size) err = errno != 0 ? errno : EIO;
    } else if (w->outer_ != nullptr) {
        w->outer_->write(buf, size);
        if (w->outer_->failed_) err = EIO;
    } else {
        // Called from libarchive's C code: no exception may leave it.
        try {
            w->out_.append(static_cast<const char *>(buf), size);
        } catch (...) {
            archive_set_error(a, ENOMEM, "Cannot allocate memory space");
            return -1;
        }
    }
    if (err != 0) {
        w->outputFailed_ = true;
        archive_set_error(a, err, "%s", systemReason(err));
        return -1;
    }
    return static_cast<long>(size);
}

void ZipWriter::open() {
    a_ = archive_write_new();
    if (a_ == nullptr) return fail(kNoMemory);
    if (archive_write_set_format_zip(a_) != ARCHIVE_OK ||
        archive_write_set_format_option(a_, "zip", "compression", "deflate") != ARCHIVE_OK ||
        archive_write_set_format_option(a_, "zip", "compression-level", "6") != ARCHIVE_OK ||
        archive_write_set_bytes_per_block(a_, static_cast<int>(kBlock)) != ARCHIVE_OK ||
        archive_write_set_bytes_in_last_block(a_, 1) != ARCHIVE_OK ||
        archive_write_open2(a_, this, nullptr, output, nullptr, nullptr) != ARCHIVE_OK) {
        fail();
    }
}

void ZipWriter::fail(const char *why) {
    if (failed_) return;
    failed_ = true;
    const char *said = why == nullptr && a_ != nullptr ? archive_error_string(a_) : why;
    outOfMemory_ = (said != nullptr && std::strcmp(said, kNoMemory) == 0) ||
                   (why == nullptr && a_ != nullptr && archive_errno(a_) == ENOMEM);
    why_ = said != nullptr ? said : "cannot make the archive";
}

void ZipWriter::stopOnFailure(const char *function) const {
    if (outOfMemory_ && !outputFailed_) vekError("%s", function, kNoMemory);
    vekError("Cannot make the zip archive: %s", function, why_.c_str());
}

void ZipWriter::begin(const char *name, long long size, bool directory) {
    if (failed_) return;
    const bool store = !directory && storedAsIs(name);
    // The method of the next entries can be switched between entries (format options cannot).
    if (store && archive_write_zip_set_compression_store(a_) != ARCHIVE_OK) return fail();
    archive_entry *e = archive_entry_new();
    if (e == nullptr) return fail(kNoMemory);
    // The setter cannot report that it found no memory for its copy of the name: an entry without
    // one would be written with a null name. The name is read back instead.
    archive_entry_set_pathname(e, name);
    const char *set = archive_entry_pathname(e);
    if (set == nullptr || std::strcmp(set, name) != 0) {
        archive_entry_free(e);
        return fail(kNoMemory);
    }
    archive_entry_set_filetype(e, directory ? AE_IFDIR : AE_IFREG);
    archive_entry_set_perm(e, directory ? 0755 : 0644);
    if (directory) {
        archive_entry_set_size(e, 0);
    } else if (size >= 0) {
        archive_entry_set_size(e, size);
    }
    archive_entry_set_mtime(e, std::time(nullptr), 0);
    if (!headerRoom()) {
        archive_entry_free(e);
        return fail(kNoMemory);
    }
    const int rc = archive_write_header(a_, e);
    archive_entry_free(e);
    if (rc != ARCHIVE_OK) return fail();
    if (store && archive_write_zip_set_compression_deflate(a_) != ARCHIVE_OK) fail();
}

void ZipWriter::write(const void *data, std::size_t size) {
    for (std::size_t done = 0; !failed_ && done < size;) {
        const la_ssize_t w = archive_write_data(a_, static_cast<const char *>(data) + done, size - done);
        if (w <= 0) return fail();
        done += static_cast<std::size_t>(w);
    }
}

void ZipWriter::end() {
    if (failed_) return;
    if (!headerRoom()) return fail(kNoMemory);
    if (archive_write_finish_entry(a_) != ARCHIVE_OK) fail();
}

bool ZipWriter::close() {
    if (failed_) return false;
    if (!headerRoom()) {
        fail(kNoMemory);
    } else if (archive_write_close(a_) != ARCHIVE_OK) {
        fail();
    }
    return !failed_;
}

void ZipWriter::add(const char *name, std::initializer_list<Piece> pieces) {
    long long size = 0;
    for (const Piece &p : pieces) size += static_cast<long long>(p.size);
    begin(name, size, false);
    for (const Piece &p : pieces) write(p.data, p.size);
    end();
}

bool ZipWriter::addFile(const char *name, int fd, long long size) {
    begin(name, size, false);
    Buffer<char> block(static_cast<char *>(std::malloc(kBlock)));
    if (!block) fail(kNoMemory);
    bool read = true;
    for (long long done = 0; !failed_ && done < size;) {
        const auto want = static_cast<std::size_t>(std::min(size - done, static_cast<long long>(kBlock)));
        const ssize_t r = pread(fd, block.get(), want, static_cast<off_t>(done));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            fail("a file ended early or could not be read");
            read = false;
            break;
        }
        write(block.get(), static_cast<std::size_t>(r));
        done += r;
    }
    end();
    return read;
}

void ZipWriter::addMemFile(const char *name, const MemFile &file, const char *function) {
    struct stat st;
    if (fstat(file.fd(), &st) != 0 || !addFile(name, file.fd(), st.st_size))
        vekError("Cannot write file %s: %s", function, shownPath(), systemReason(writeError()));
}

int ZipWriter::writeError() const {
    if (outer_ != nullptr) return outer_->writeError();
    if (file_ != nullptr) return whyNotWritten(*file_);
    return errno != 0 ? errno : EIO;
}

void ZipWriter::addDirectory(const char *name) {
    begin(name, 0, true);
    end();
}

std::string ZipWriter::finish(const char *function) {
    if (!close()) stopOnFailure(function);
    return std::move(out_);
}

void ZipWriter::commit(const char *function) {
    const bool made = close();
    if (outer_ != nullptr) {
        outer_->end();
        if (!made) outer_->fail(outOfMemory_ ? kNoMemory : why_.c_str());
        return;
    }
    if (file_ == nullptr) return;
    if (made && file_->commit(function)) return;
    if (made) writeFailed(path_.c_str(), function, *file_);
    if (outputFailed_) writeFailed(path_.c_str(), function, whyNotWritten(*file_));
    stopOnFailure(function);
}

} // namespace vek::detail
