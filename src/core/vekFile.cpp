#include "vekFile.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/detail/ascii.hpp"
#include "core/detail/files.hpp"
#include "core/detail/format.hpp"
#include "core/detail/memory.hpp"
#include "core/detail/opens.hpp"
#include "core/detail/output.hpp"
#include "core/detail/rawio.hpp"
#include "core/detail/strings.hpp"
#include "core/detail/zip.hpp"
#include "vekDialog.h"
#include "vekDir.h"
#include "vekStream.h"
#include "vekString.h"

static_assert(PATH_MAX <= VEK_STR_DEFAULT_SIZE, "realpath writes up to PATH_MAX bytes");

namespace {

// Status bit VEK_TRAIN of the sample status set: a new file entry is a training sample.
constexpr char kTrainStatus = 4;

// Where temporaries go when the caller names no directory: TMPDIR when it names one, else /tmp.
const char *defaultTempDir() {
    const char *dir = std::getenv("TMPDIR");
    return dir != nullptr && dir[0] != '\0' ? dir : "/tmp";
}

using vek::detail::copyString;

char *newString(const std::string &s, const char *function) { return copyString(s.data(), s.size(), function); }

// Appends one more component the way vekJoinPathnames does.
void appendComponent(std::string &path, const char *next) {
    if (next[0] == '/') {
        ++next;
    }
    if (path.empty() || path.back() != '/') {
        path += '/';
    }
    path += next;
}

std::string joinTwo(const char *a, const char *b) {
    std::string path(a);
    appendComponent(path, b);
    return path;
}

// Text after the last '/'.
const char *lastComponent(const char *path) {
    const char *slash = std::strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

// Unlike vekReplaceString, an empty old_text leaves the text as it is (vekSed copies such a file
// unchanged instead of stopping).
std::string replaceAll(const char *text, const char *old_text, const char *new_text) {
    std::string out;
    const std::size_t old_len = std::strlen(old_text);
    if (old_len == 0) {
        return text;
    }
    const char *at = text;
    while (const char *hit = std::strstr(at, old_text)) {
        out.append(at, hit);
        out += new_text;
        at = hit + old_len;
    }
    out += at;
    return out;
}

// The fields of a file name that follows the data-set convention.
struct ConventionFields {
    int label = 0;
    int sample = 0;
    std::string suffix;
};

int parseDecimal(const std::string &token) {
    return static_cast<int>(std::strtol(token.c_str(), nullptr, 10));
}

// Whether a file name follows the convention "^[0-9]+_[0-9]+.+$", matched byte by byte as the C
// locale matches it: digits, '_', a digit and at least one byte more. The platform's matcher
// follows the locale, and in a UTF-8 one refuses a name holding a byte that is not UTF-8.
bool followsConvention(const char *name) {
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    const char *p = name;
    while (digit(*p)) ++p;
    return p != name && p[0] == '_' && digit(p[1]) && p[2] != '\0';
}

bool parseConvention(const char *pathname, ConventionFields *out) {
    const char *name = lastComponent(pathname);
    if (!followsConvention(name)) {
        return false;
    }
    // The extension is found on the whole path so that double extensions such as .nii.gz go whole.
    std::string stem(name);
    const char *ext = vekFileExt(pathname);
    if (ext[0] != '\0' && vekEndsWith(stem.c_str(), ext)) {
        stem.resize(stem.size() - std::strlen(ext));
    }
    std::vector<std::string> tokens;
    std::size_t start = 0;
    for (std::size_t us; (us = stem.find('_', start)) != std::string::npos; start = us + 1) {
        tokens.push_back(stem.substr(start, us - start));
    }
    tokens.push_back(stem.substr(start));
    // The expression guarantees a '_' in the name, before any '.', hence at least two tokens.
    out->label = parseDecimal(tokens[0]);
    out->sample = parseDecimal(tokens[1]);
    out->suffix.clear();
    for (std::size_t i = 2; i < tokens.size(); i++) {
        if (i > 2) {
            out->suffix += '_';
        }
        out->suffix += tokens[i];
    }
    return true;
}

ConventionFields requireConvention(const char *pathname, const char *function) {
    ConventionFields fields;
    if (!parseConvention(pathname, &fields)) {
        vekError("String %s not following the VEK file format.", function, pathname);
    }
    return fields;
}

bool sameFile(const char *a, const char *b) {
    struct stat sa, sb;
    return stat(a, &sa) == 0 && stat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Outcome of a byte copy that reports instead of stopping, so that callers can clean up first.
struct CopyFailure {
    const char *message = nullptr; // null when the copy succeeded
    std::string path;
    // What a failed commit left of the target, and why a write failed (the reason its message gives
    // after the name; a failure to read the source gives none).
    vek::detail::OutputFile::Left left = vek::detail::OutputFile::Left::kKept;
    int err = 0;
    std::string kept{}; // the temporary left beside a target part written
};

// Copies the file source onto the path target (replaced only by a whole copy), in blocks of 1024
// bytes.
CopyFailure copyBytes(const char *source, const char *target) {
    CopyFailure failure;
    vek::detail::FilePtr in(vek::detail::openStream(source, "rb"));
    if (!in) {
        return {"Cannot open file %s", source};
    }
    vek::detail::OutputFile out(target);
    if (!out) {
        return {"Cannot open file %s: %s", target, vek::detail::OutputFile::Left::kKept, out.error()};
    }
    char block[1024];
    std::size_t n;
    while ((n = std::fread(block, 1, sizeof block, in.get())) > 0) {
        if (std::fwrite(block, 1, n, out.get()) != n) {
            return {"Cannot write file %s: %s", target, vek::detail::OutputFile::Left::kKept,
                    vek::detail::whyNotWritten(out)};
        }
    }
    if (std::ferror(in.get())) {
        return {"Cannot read file %s", source};
    }
    if (!out.commit("_vekCopyFileFromDisk")) {
        failure = {"Cannot write file %s: %s", target, out.left(), out.error(), out.kept()};
    }
    return failure;
}

// The target path of a file copy: into target when it is an existing directory.
std::string copyTarget(const char *source, const char *target) {
    if (vek::detail::dirExists(target)) {
        return joinTwo(target, lastComponent(source));
    }
    return target;
}

// Byte copy with the no-op for a file copied onto itself; reports instead of stopping.
CopyFailure copyFileChecked(const char *source, const char *target) {
    const std::string to = copyTarget(source, target);
    // Opening the target for writing would truncate the source before it is read.
    if (sameFile(source, to.c_str())) {
        return {};
    }
    return copyBytes(source, to.c_str());
}

// A new directory dir/<prefix>XXXXXX (the default temporary directory when null); the empty string
// when none can be made.
std::string makeTempDirNoSuffix(const char *prefix, const char *dir) {
    std::string tmpl =
        joinTwo(dir != nullptr ? dir : defaultTempDir(), (std::string(prefix ? prefix : "") + "XXXXXX").c_str());
    if (mkdtemp(tmpl.data()) == nullptr) {
        return {};
    }
    return tmpl;
}

// ---- Unpacking ----

// A descriptor closed when it goes out of scope.
class Fd {
  public:
    explicit Fd(int fd = -1) noexcept : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) close(fd_);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const noexcept { return fd_; }
    void reset(int fd) noexcept {
        if (fd_ >= 0) close(fd_);
        fd_ = fd;
    }
    int release() noexcept {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

  private:
    int fd_;
};

using vek::detail::ArchiveReader;
using vek::detail::headerRead;
using vek::detail::safeComponents;

// Names flagged as UTF-8 in an archive are converted to the current locale's character set, which
// fails for every non-ASCII name in the C locale. While alive, this object makes the calling
// thread's character set UTF-8, so that such names reach the disk as their UTF-8 bytes (names
// without the flag are never converted). Other threads and the process locale are not affected.
class Utf8Names {
  public:
    Utf8Names() noexcept : utf8_(newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr))) {
        if (utf8_ != static_cast<locale_t>(nullptr)) {
            previous_ = uselocale(utf8_);
        }
    }
    ~Utf8Names() {
        if (utf8_ != static_cast<locale_t>(nullptr)) {
            uselocale(previous_);
            freelocale(utf8_);
        }
    }
    Utf8Names(const Utf8Names &) = delete;
    Utf8Names &operator=(const Utf8Names &) = delete;

  private:
    locale_t utf8_;
    locale_t previous_ = static_cast<locale_t>(nullptr);
};

// ---- Packing ----

struct DirId {
    dev_t dev;
    ino_t ino;
};

// The names in a directory other than "." and "..", in byte order; false when it cannot be read.
bool sortedNames(const std::string &path, std::vector<std::string> *names) {
    DIR *d = opendir(path.c_str());
    if (d == nullptr) {
        return false;
    }
    names->clear();
    errno = 0;
    while (const dirent *e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
            names->push_back(e->d_name);
        }
    }
    const bool ok = errno == 0;
    closedir(d);
    std::sort(names->begin(), names->end());
    return ok;
}

// Adds what lies below root/rel to the archive under names relative to root, as "zip -r" over the
// directory's '*' stores it: names beginning with a dot are left out at the top level only,
// directories are entries of their own, symbolic links are followed, and anything but a file or a
// directory (a dangling link, a pipe) is passed over. A directory already being walked (a link
// back up the tree) is not entered again, and the archive's own files (the one being written and
// the one it replaces), `self`, are not taken in. False when something cannot be read.
bool addTree(vek::detail::ZipWriter &zip, const std::string &root, const std::string &rel,
             std::vector<DirId> *entered, const std::vector<DirId> &self) {
    std::vector<std::string> names;
    if (!sortedNames(rel.empty() ? root : root + "/" + rel, &names)) {
        return false;
    }
    for (const std::string &name : names) {
        if (rel.empty() && name[0] == '.') {
            continue;
        }
        const std::string member = rel.empty() ? name : rel + "/" + name;
        const std::string path = root + "/" + member;
        struct stat st;
        if (stat(path.c_str(), &st) != 0) {
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            const bool loop = std::any_of(entered->begin(), entered->end(),
                                          [&st](const DirId &d) { return d.dev == st.st_dev && d.ino == st.st_ino; });
            if (loop) {
                continue;
            }
            zip.addDirectory((member + "/").c_str());
            entered->push_back({st.st_dev, st.st_ino});
            const bool ok = addTree(zip, root, member, entered, self);
            entered->pop_back();
            if (!ok) {
                return false;
            }
        } else if (S_ISREG(st.st_mode) && !std::any_of(self.begin(), self.end(), [&st](const DirId &d) {
                       return d.dev == st.st_dev && d.ino == st.st_ino;
                   })) {
            Fd fd(vek::detail::openFile(path.c_str(), O_RDONLY | O_CLOEXEC));
            if (fd.get() < 0 || fstat(fd.get(), &st) != 0 || !zip.addFile(member.c_str(), fd.get(), st.st_size)) {
                return false;
            }
        }
    }
    return true;
}

// Opens (creating it when missing) the directory name inside parent, never through a symbolic link;
// *created tells whether it was made here.
int openSubdir(int parent, const char *name, bool *created) {
    *created = mkdirat(parent, name, 0777) == 0;
    if (!*created && errno != EEXIST) {
        return -1;
    }
    return openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// The directory reached from root through the first `depth` components, never through a symbolic
// link; -1 when it cannot be opened.
int openBelow(int root, const std::vector<std::string> &parts, std::size_t depth) {
    Fd dir(dup(root));
    for (std::size_t i = 0; i < depth && dir.get() >= 0; i++) {
        dir.reset(openat(dir.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    return dir.release();
}

// What an extraction has written below its root, each as its components: the files it created and
// the directories it made, in order, so that an extraction that stops can take them back.
struct Extracted {
    std::vector<std::vector<std::string>> files;
    std::vector<std::vector<std::string>> dirs;
};

// Removes what a stopped extraction wrote: its files, then the directories it made, deepest first;
// a directory that holds anything else (the caller's files) stays. Every step goes through
// directories opened without following links, as the extraction's own did.
void takeBack(int root, const Extracted &made) {
    const auto remove = [root](const std::vector<std::string> &parts, int flags) {
        Fd dir(openBelow(root, parts, parts.size() - 1));
        if (dir.get() >= 0) {
            unlinkat(dir.get(), parts.back().c_str(), flags);
        }
    };
    for (const auto &parts : made.files) {
        remove(parts, 0);
    }
    for (auto it = made.dirs.rbegin(); it != made.dirs.rend(); ++it) {
        remove(*it, AT_REMOVEDIR);
    }
}

// Why an extraction stopped, for its message: the entry it is about (none for the archive as a
// whole) and what was wrong with it: a name that would land outside the output directory or a
// method the library does not read (both found before anything is written), a file that could not
// be written, or what libarchive or the file system said.
struct UnzipFailure {
    std::string entry;
    bool outside = false;
    std::string method;
    std::string unwritten; // the file that could not be written, and why
    int unwrittenErr = 0;
    std::string why;
    bool outOfMemory = false; // libarchive ran out of memory
};

std::string joined(const std::vector<std::string> &parts, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; i++) out += (i > 0 ? "/" : "") + parts[i];
    return out;
}

// Copies the entry's data to fd; false with the reason in *failed (libarchive's text for data that
// does not inflate or check, the file's name in `unwritten` for a write the file system refused).
bool writeEntryData(archive *a, int fd, const std::string &path, UnzipFailure *failed) {
    char block[1 << 16];
    for (;;) {
        const long n = vek::detail::readData(a, block, sizeof block);
        if (n == 0) {
            return true;
        }
        if (n < 0) {
            failed->why = vek::detail::archiveError(a);
            failed->outOfMemory = vek::detail::archiveOutOfMemory(a);
            return false;
        }
        for (la_ssize_t done = 0; done < n;) {
            const ssize_t w = write(fd, block + done, static_cast<std::size_t>(n - done));
            if (w < 0) {
                if (errno == EINTR) continue;
                failed->unwritten = path;
                failed->unwrittenErr = errno;
                return false;
            }
            done += w;
        }
    }
}

// Writes one file or directory entry below root (out_dir), every step relative to a directory
// descriptor opened without following links, so nothing lands outside root; what it creates goes to
// *made, why it stopped to *failed.
bool extractEntry(archive *a, archive_entry *entry, int root, const char *out_dir,
                  const std::vector<std::string> &parts, Extracted *made, UnzipFailure *failed) {
    const bool is_dir = archive_entry_filetype(entry) == AE_IFDIR;
    // What the file system refused, with its reason (errno, read before anything else runs).
    const auto refused = [failed](int err, const std::string &what) {
        failed->why = what + ": " + vek::detail::systemReason(err);
        return false;
    };
    Fd dir(dup(root));
    if (dir.get() < 0) {
        return refused(errno, "cannot open the output directory");
    }
    const std::size_t ndirs = is_dir ? parts.size() : parts.size() - 1;
    for (std::size_t i = 0; i < ndirs; i++) {
        bool created = false;
        dir.reset(openSubdir(dir.get(), parts[i].c_str(), &created));
        if (created) {
            made->dirs.emplace_back(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(i) + 1);
        }
        if (dir.get() < 0) {
            // Also a name that the archive holds as a file and as a folder.
            const int err = errno;
            return refused(err, "cannot make the folder \"" + joined(parts, i + 1) + "\"");
        }
    }
    if (is_dir) {
        return true;
    }
    // Existing files are replaced without asking; whatever was there (a link included) goes first.
    const char *name = parts.back().c_str();
    if (unlinkat(dir.get(), name, 0) != 0 && errno != ENOENT) {
        const int err = errno;
        return refused(err, "cannot replace \"" + joined(parts, parts.size()) + "\"");
    }
    mode_t mode = archive_entry_perm(entry) & 0777;
    if (mode == 0) {
        mode = 0666;
    }
    Fd out(vek::detail::openFileAt(dir.get(), name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (out.get() < 0) {
        const int err = errno;
        return refused(err, "cannot create \"" + joined(parts, parts.size()) + "\"");
    }
    made->files.push_back(parts);
    const std::string path = std::string(out_dir) + "/" + joined(parts, parts.size());
    if (!writeEntryData(a, out.get(), path, failed)) {
        return false;
    }
    if (close(out.release()) != 0) {
        failed->unwritten = path;
        failed->unwrittenErr = errno;
        return false;
    }
    return true;
}

// Only plain files and directories are restored: links and special files are skipped.
bool isRestored(archive_entry *entry) {
    const auto type = archive_entry_filetype(entry);
    return archive_entry_hardlink(entry) == nullptr && (type == AE_IFREG || type == AE_IFDIR);
}

// Extracts the zip archive into the existing directory out_dir. Every entry name, and the method of
// every file entry, is checked before anything is written; why it stopped goes to *failed. An
// extraction that stops midway removes what it wrote.
bool unzipInto(const char *archive_path, const char *out_dir, UnzipFailure *failed) {
    Utf8Names utf8;
    std::vector<std::string> parts;
    {
        ArchiveReader a = vek::detail::openZipFile(archive_path, &failed->outOfMemory);
        if (a == nullptr) {
            return false;
        }
        archive_entry *entry;
        int rc;
        while (headerRead(rc = vek::detail::nextHeader(a, &entry))) {
            const char *name = archive_entry_pathname(entry);
            if (name == nullptr) {
                return false;
            }
            if (!safeComponents(name, &parts)) {
                failed->entry = name;
                failed->outside = true;
                return false;
            }
            if (!parts.empty() && isRestored(entry) && archive_entry_filetype(entry) == AE_IFREG) {
                std::string method = vek::detail::unreadMethod(a.get());
                if (!method.empty()) {
                    failed->entry = name;
                    failed->method = std::move(method);
                    return false;
                }
            }
        }
        if (rc != ARCHIVE_EOF) {
            failed->outOfMemory = vek::detail::archiveOutOfMemory(a.get());
            return false;
        }
    }
    Fd root(open(out_dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ArchiveReader a = vek::detail::openZipFile(archive_path, &failed->outOfMemory);
    if (root.get() < 0 || a == nullptr) {
        return false;
    }
    Extracted made;
    archive_entry *entry;
    int rc;
    while (headerRead(rc = vek::detail::nextHeader(a, &entry))) {
        const char *name = archive_entry_pathname(entry);
        if (name == nullptr || !safeComponents(name, &parts)) {
            break;
        }
        if (parts.empty() || !isRestored(entry)) {
            continue;
        }
        // Checked again where it is decoded: the archive may have changed since the first pass.
        const bool file = archive_entry_filetype(entry) == AE_IFREG;
        if (file && !vek::detail::unreadMethod(a.get()).empty()) {
            break;
        }
        if (!extractEntry(a.get(), entry, root.get(), out_dir, parts, &made, failed)) {
            failed->entry = name;
            break;
        }
    }
    if (rc == ARCHIVE_EOF) {
        return true;
    }
    if (!headerRead(rc) && failed->why.empty()) {
        failed->why = vek::detail::archiveError(a.get());
        failed->outOfMemory = vek::detail::archiveOutOfMemory(a.get());
    }
    takeBack(root.get(), made);
    return false;
}

} // namespace

namespace vek::detail {

bool dirExists(const char *path) noexcept {
    struct stat st;
    return path != nullptr && stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

void makeDirs(const char *path, std::vector<std::string> *made) {
    if (dirExists(path)) {
        return;
    }
    std::string prefix = path[0] == '/' ? "/" : "";
    const char *at = path;
    while (*at != '\0') {
        const char *slash = std::strchr(at, '/');
        const std::size_t len = slash != nullptr ? static_cast<std::size_t>(slash - at) : std::strlen(at);
        if (len > 0) {
            prefix.append(at, len);
            prefix += '/';
            if (!dirExists(prefix.c_str())) {
                if (mkdir(prefix.c_str(), 0777) == 0) {
                    if (made != nullptr) {
                        made->push_back(prefix);
                    }
                } else if (!dirExists(prefix.c_str())) {
                    vekError("Problem to create the directory: %s", "vekMakeDir", path);
                }
            }
        }
        at += len;
        if (*at == '/') {
            ++at;
        }
    }
}

std::string makeTempFileFd(const char *prefix, const char *suffix, const char *dir, int *fd, const char *function) {
    const std::string name = std::string(prefix ? prefix : "") + "XXXXXX" + (suffix ? suffix : "");
    std::string tmpl = joinTwo(dir != nullptr ? dir : defaultTempDir(), name.c_str());
    const int suffix_len = suffix != nullptr ? static_cast<int>(std::strlen(suffix)) : 0;
    // Created in place with O_EXCL and mode 0600: no other process can have or take this file.
    {
        const vek::detail::StandardStreamsHeld held;
        *fd = mkostemps(tmpl.data(), suffix_len, O_CLOEXEC);
    }
    if (*fd >= 0 && (*fd = vek::detail::movedAbove(*fd, true)) < 0) {
        unlink(tmpl.c_str());
    }
    if (*fd < 0) {
        vekError("MKSTEMP Error", function);
    }
    return tmpl;
}

char *readFileText(const char *path, std::size_t *size) {
    const char *fn = "vekReadFileAsString";
    Fd fd;
    errno = 0;
    fd.reset(openFile(path, O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0 && errno == ENOMEM) {
        vekError("Cannot allocate memory space", fn);
    }
    struct stat st;
    if (fd.get() >= 0 && (fstat(fd.get(), &st) != 0 || S_ISDIR(st.st_mode))) {
        fd.reset(-1);
    }
    if (fd.get() < 0) {
        vekError("Cannot open file %s", fn, path);
    }
    // Read to the end, whatever the size says: a pipe, a FIFO or a terminal has none, a /proc file
    // says 0 and a sysfs file 4096 whatever it holds, and a regular file may have grown since. The
    // size of a regular file is the first guess, so that it is read into one buffer of its length.
    std::size_t capacity = S_ISREG(st.st_mode) && st.st_size > 0 ? static_cast<std::size_t>(st.st_size) + 1 : 4096;
    Buffer<char> text(allocUninitializedArray<char>(capacity, fn));
    std::size_t got = 0;
    while (true) {
        if (got + 1 == capacity) {
            if (capacity > SIZE_MAX / 2) vekError("Cannot allocate memory space", fn);
            char *grown = static_cast<char *>(std::realloc(text.get(), capacity * 2));
            if (grown == nullptr) vekError("Cannot allocate memory space", fn);
            text.release();
            text.reset(grown);
            capacity *= 2;
        }
        const ssize_t n = read(fd.get(), text.get() + got, capacity - 1 - got);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            vekError("Number of read chars is different from the allocated string size", fn);
        }
    }
    text[got] = '\0';
    *size = got;
    return text.release();
}

} // namespace vek::detail

using vek::detail::dirExists;

extern "C" {

// ---- Whole files ----

char *vekReadFileAsString(const char *format, ...) {
    vek::detail::PathBuffer path;
    VEK_FORMAT_PATH(path, "vekReadFileAsString", format);
    std::size_t size = 0;
    return vek::detail::readFileText(path.c_str(), &size);
}

void vekWriteStringToFile(const char *str, const char *format, ...) {
    const char *fn = "vekWriteStringToFile";
    vek::detail::PathBuffer path;
    VEK_FORMAT_PATH(path, fn, format);
    vek::detail::OutputFile fp = vek::detail::openForWriting(path.c_str(), fn);
    const std::size_t len = std::strlen(str);
    vek::detail::commitWritten(fp, std::fwrite(str, 1, len, fp.get()) == len, path.c_str(), fn);
}

bool vekFindInFile(const char *pathname, const char *pattern) {
    const char *fn = "vekSearchInFile";
    if (pathname == nullptr) {
        vekError("Pathname from the File is NULL", fn);
    }
    if (!vekFileExists(pathname)) {
        vekError("Pathname is not a File or does not exists", fn);
    }
    if (pattern == nullptr) {
        vekError("String is NULL", fn);
    }
    FILE *fp = vek::detail::openStream(pathname, "r");
    if (fp == nullptr) {
        vekError("Cannot open file %s", fn, pathname);
    }
    char piece[VEK_STR_DEFAULT_SIZE];
    bool found = false;
    while (!found && std::fgets(piece, sizeof piece, fp) != nullptr) {
        found = std::strstr(piece, pattern) != nullptr;
    }
    std::fclose(fp);
    return found;
}

void vekSed(const char *pathname, const char *old_text, const char *new_text) {
    const char *fn = "vekSed";
    if (pathname == nullptr) {
        vekError("Pathname is NULL", fn);
    }
    if (old_text == nullptr) {
        vekError("Old Substring is NULL", "vekReplaceString");
    }
    if (new_text == nullptr) {
        vekError("New Substring is NULL", "vekReplaceString");
    }
    std::string text;
    {
        vek::detail::FilePtr in(vek::detail::openStream(pathname, "r"));
        if (!in) {
            vekError("Cannot open file %s", fn, pathname);
        }
        while (char *line = vekGetLine(in.get())) {
            text += replaceAll(line, old_text, new_text);
            std::free(line);
            text += '\n';
        }
    }
    // Read whole first: a file written in place (a link, say) is emptied when it is opened. The new
    // text replaces the file only once it is whole; the file keeps its permissions.
    vek::detail::OutputFile out = vek::detail::openForWriting(pathname, fn);
    vek::detail::commitWritten(out, std::fwrite(text.data(), 1, text.size(), out.get()) == text.size(), pathname,
                               fn);
}

size_t vekCDataTypeSize(vekCDataType type) {
    switch (type) {
    case VEK_TYPE_CHAR:
    case VEK_TYPE_UCHAR: return 1;
    case VEK_TYPE_SHORT:
    case VEK_TYPE_USHORT: return 2;
    case VEK_TYPE_INT:
    case VEK_TYPE_UINT:
    case VEK_TYPE_FLOAT: return 4;
    case VEK_TYPE_LONG:
    case VEK_TYPE_ULONG:
    case VEK_TYPE_DOUBLE:
    case VEK_TYPE_PTR: return 8;
    default: vekError("Unsupported CDataType", "vekCDataTypeSize");
    }
}

// ---- Paths ----

char *vekFilename(const char *pathname, const char *suffix) {
    const char *fn = "vekFilename";
    if (pathname == nullptr) {
        vekError("Pathname is NULL", fn);
    }
    std::string name(lastComponent(pathname));
    if (suffix != nullptr && suffix[0] != '\0' && vekEndsWith(name.c_str(), suffix)) {
        name.resize(name.size() - std::strlen(suffix));
    }
    return newString(name, fn);
}

char *vekDirname(const char *pathname) {
    const char *fn = "vekDirname";
    if (pathname == nullptr) {
        vekError("Pathname is NULL", fn);
    }
    std::string dir(pathname);
    if (dir.empty() || dir.back() != '/') {
        const std::size_t slash = dir.rfind('/');
        dir.resize(slash == std::string::npos ? 0 : slash + 1);
    }
    while (!dir.empty() && dir.back() == '/') {
        dir.pop_back();
    }
    return newString(dir, fn);
}

const char *vekFileExt(const char *pathname) {
    if (pathname == nullptr) {
        vekError("Pathname is NULL", "vekFileExt");
    }
    const char *dot = std::strrchr(pathname, '.');
    if (dot == nullptr || dot == pathname) {
        return "";
    }
    for (const char *twice : {".tar.gz", ".tar.bz", ".tar.bz2", ".scn.gz", ".nii.gz"}) {
        if (vekEndsWith(pathname, twice)) {
            return dot - 4;
        }
    }
    return dot;
}

char *vekBasename(const char *pathname) {
    const char *fn = "vekBasename";
    if (pathname == nullptr) {
        vekError("Pathname is NULL", fn);
    }
    const char *ext = vekFileExt(pathname);
    if (ext[0] == '\0') {
        return copyString(pathname, fn);
    }
    // The extension is the tail of the path (vekFileExt points into it): only that tail goes, so
    // the same text in a directory name ("x.png/y.png") stays.
    return copyString(pathname, static_cast<std::size_t>(ext - pathname), fn);
}

bool vekAreFileExtensionsEqual(const char *pathname1, const char *pathname2) {
    if (pathname1 == nullptr || pathname2 == nullptr) {
        vekError("One or both files are NULL", "vekAreFileExtensionsEqual");
    }
    return std::strcmp(vekFileExt(pathname1), vekFileExt(pathname2)) == 0;
}

char *vekJoinPathnames(int n, ...) {
    const char *fn = "vekJoinPathnames";
    if (n < 1) {
        vekError("Number of pathnames to be concatenated is <= 0", fn);
    }
    va_list ap;
    va_start(ap, n);
    std::string path;
    for (int i = 0; i < n; i++) {
        const char *next = va_arg(ap, const char *);
        if (next == nullptr) {
            va_end(ap);
            vekError("Pathname is NULL", fn);
        }
        if (i == 0) {
            path = next;
        } else {
            appendComponent(path, next);
        }
    }
    va_end(ap);
    return newString(path, fn);
}

char *vekAbsPathname(const char *pathname) {
    const char *fn = "vekAbsPathname";
    if (pathname == nullptr) {
        vekError("Pathname is NULL", fn);
    }
    std::string expanded(pathname);
    if (const char *home = std::getenv("HOME")) {
        if (std::strcmp(pathname, "~") == 0) {
            expanded = home;
        } else if (std::strncmp(pathname, "~/", 2) == 0) {
            expanded = joinTwo(home, pathname + 2);
        }
    }
    char *abs = vek::detail::allocArray<char>(VEK_STR_DEFAULT_SIZE, fn);
    if (realpath(expanded.c_str(), abs) == nullptr) {
        std::free(abs);
        vekError("Problems with the function realpath\nPath: %s", fn, expanded.c_str());
    }
    return abs;
}

char *vekExpandUser(const char *str) {
    if (str == nullptr) {
        return nullptr;
    }
    const char *home = std::getenv("HOME");
    const std::string expanded = home != nullptr ? replaceAll(str, "~", home) : std::string(str);
    return newString(expanded, "vekExpandUser");
}

char *vekAddEscapeChars(const char *pathname) {
    const char *fn = "vekAddEscapeChars";
    if (pathname == nullptr) {
        vekError("Pathname is NULL", fn);
    }
    std::string escaped;
    for (const char *c = pathname; *c != '\0'; ++c) {
        if (*c == '(' || *c == ')' || *c == '/') {
            escaped += '\\';
        }
        escaped += *c;
    }
    return newString(escaped, fn);
}

bool vekIsImagePathnameValid(const char *pathname) {
    if (pathname == nullptr) {
        vekError("Image Pathname is NULL", "vekIsImagePathnameValid");
    }
    // The lower-cased path against "^.+\\.(jpg|jpeg|pgm|ppm|scn|png|scn\\.gz|zscn|hdr|nii|nii\\.gz)$",
    // as the C locale lowers and matches it: at least one byte, whatever it is, before one of the
    // extensions. The platform's matcher and tolower follow the locale: under tr_TR "SCAN.NII"
    // would not lower to an extension, and in a UTF-8 locale no name holding a byte that is not
    // UTF-8 (a Latin-1 name) would match.
    const std::size_t n = std::strlen(pathname);
    for (const char *ext :
         {".jpg", ".jpeg", ".pgm", ".ppm", ".scn", ".png", ".scn.gz", ".zscn", ".hdr", ".nii", ".nii.gz"}) {
        if (n > std::strlen(ext) && vek::detail::endsWithIgnoringCase(pathname, ext)) return true;
    }
    return false;
}

bool vekIsImageFile(const char *pathname) {
    if (pathname == nullptr) {
        vekError("Image Pathname is NULL", "vekIsImageFile");
    }
    return vekFileExists(pathname) && vekIsImagePathnameValid(pathname);
}

bool vekFileExists(const char *pathname) {
    struct stat st;
    return pathname != nullptr && stat(pathname, &st) == 0 && !S_ISDIR(st.st_mode);
}

// ---- File entries and the naming convention ----

vekFile *vekCreateFile(const char *format, ...) {
    const char *fn = "vekCreateFile";
    vek::detail::PathBuffer path;
    VEK_FORMAT_PATH(path, fn, format);
    if (dirExists(path.c_str())) {
        vekError("Pathname \"%s\" is a directory", fn, path.c_str());
    }
    vekFile *file = vek::detail::allocArray<vekFile>(1, fn);
    file->path = copyString(path.c_str(), fn);
    vekUpdateDataSetFileInfo(file);
    file->status = kTrainStatus;
    return file;
}

vekFile *vekCopyFile(const vekFile *file) {
    const char *fn = "vekCopyFile";
    if (file == nullptr) {
        vekError("The file to be copied is NULL", fn);
    }
    vekFile *copy = vek::detail::allocArray<vekFile>(1, fn);
    copy->path = copyString(file->path, fn);
    copy->label = file->label;
    copy->sample = file->sample;
    if (file->suffix != nullptr) {
        copy->suffix = copyString(file->suffix, fn);
    }
    copy->status = file->status;
    return copy;
}

void vekDestroyFile(vekFile **file) {
    if (file == nullptr || *file == nullptr) {
        return;
    }
    std::free((*file)->path);
    std::free((*file)->suffix);
    std::free(*file);
    *file = nullptr;
}

void vekPrintFileInfo(const vekFile *file) {
    if (file == nullptr) {
        return;
    }
    std::printf("Pathname: %s\n", file->path);
    std::printf("Stored on disk: %s\n", vekFileExists(file->path) ? "TRUE" : "FALSE");
}

bool vekValidDataSetFilenameConvention(const char *pathname) {
    if (pathname == nullptr) {
        vekError("Pathname is NULL", "vekValidDataSetFilenameConvention");
    }
    ConventionFields fields;
    return parseConvention(pathname, &fields);
}

int vekImageSampleLabel(const char *pathname) { return requireConvention(pathname, "vekImageSampleLabel").label; }

int vekImageSampleId(const char *pathname) {
    // Reported under the label function: both read the same fields.
    return requireConvention(pathname, "vekImageSampleLabel").sample;
}

int *vekGetImageSampleInfo(const char *pathname) {
    const char *fn = "vekGetImageSampleInfo";
    const ConventionFields fields = requireConvention(pathname, fn);
    int *info = vek::detail::allocArray<int>(2, fn);
    info[0] = fields.label;
    info[1] = fields.sample;
    return info;
}

char *vekImageSuffix(const char *pathname) {
    const char *fn = "vekImageSuffix";
    return newString(requireConvention(pathname, fn).suffix, fn);
}

void vekUpdateDataSetFileInfo(vekFile *file) {
    ConventionFields fields;
    if (!parseConvention(file->path, &fields)) {
        return;
    }
    file->label = fields.label;
    file->sample = fields.sample;
    std::free(file->suffix);
    file->suffix = newString(fields.suffix, "vekUpdateDataSetFileInfo");
}

int _vekCmpFilesSortFileSet(const void *a, const void *b) {
    const vekFile *fa = *static_cast<vekFile *const *>(a);
    const vekFile *fb = *static_cast<vekFile *const *>(b);
    return std::strcmp(fa->path, fb->path);
}

// ---- Copy, move, remove ----

void vekCopyFromDisk(const char *source, const char *target) {
    const char *fn = "vekCopyFromDisk";
    if (source == nullptr) {
        vekError("Source Filename is NULL", fn);
    }
    if (target == nullptr) {
        vekError("Target Filename is NULL", fn);
    }
    const bool is_file = vekFileExists(source);
    const bool is_dir = dirExists(source);
    if (!is_file && !is_dir) {
        vekError("Source filename \"%s\" does not exist", fn, source);
    }
    if (is_dir && vekFileExists(target)) {
        vekError("Cannot overwrite a non-directory \"%s\" with directory \"%s\"", fn, target, source);
    }
    if (is_file) {
        _vekCopyFileFromDisk(source, target);
    } else {
        vekCopyDirFromDisk(source, target);
    }
}

void _vekCopyFileFromDisk(const char *source, const char *target) {
    if (source == nullptr) {
        vekError("Source Filename is NULL", "_vekCopyFileFromDisk");
    }
    if (target == nullptr) {
        vekError("Target Filename is NULL", "_vekCopyFileFromDisk");
    }
    const CopyFailure failure = copyFileChecked(source, target);
    if (failure.left != vek::detail::OutputFile::Left::kKept) {
        vek::detail::writeFailed(failure.path.c_str(), "_vekCopyFileFromDisk", failure.left, failure.err,
                                 failure.kept.c_str());
    }
    if (failure.message != nullptr) {
        vekError(failure.message, "_vekCopyFileFromDisk", failure.path.c_str(),
                 vek::detail::systemReason(failure.err));
    }
}

void vekRenameOrMoveFile(const char *pathname, const char *new_pathname) {
    const char *fn = "vekRenameOrMoveFile";
    struct stat st;
    if (pathname == nullptr || new_pathname == nullptr || stat(pathname, &st) != 0) {
        return;
    }
    if (S_ISDIR(st.st_mode)) {
        vekWarning("The pathname \"%s\" is a DIRECTORY... Nothing to do", fn, pathname);
        return;
    }
    if (std::rename(pathname, new_pathname) != 0) {
        vekError("Problem to rename/move the file: \"%s\"", fn, pathname);
    }
}

void vekRemoveFile(const char *pathname) {
    if (vekFileExists(pathname) && unlink(pathname) != 0) {
        vekError("Problem to remove the file: \"%s\"", "vekRemoveFile", pathname);
    }
}

// ---- Temporary files and archives ----

char *vekMakeTempFile(const char *prefix, const char *suffix, const char *dir) {
    const char *fn = "vekMakeTempFile";
    int fd = -1;
    const std::string path = vek::detail::makeTempFileFd(prefix, suffix, dir, &fd, fn);
    close(fd);
    return newString(path, fn);
}

char *vekMakeTempPathname(const char *prefix, const char *suffix, const char *dir) {
    const char *fn = "vekMakeTempFile";
    int fd = -1;
    const std::string path = vek::detail::makeTempFileFd(prefix, suffix, dir, &fd, fn);
    close(fd);
    unlink(path.c_str());
    return newString(path, "vekMakeTempPathname");
}

char *vekMakeTempDir(const char *prefix, const char *suffix, const char *dir) {
    const char *fn = "vekMakeTempDir";
    // mkdtemp wants its six X last; a suffix is added by an exclusive rename of the new directory.
    for (int attempt = 0; attempt < 100; attempt++) {
        const std::string made = makeTempDirNoSuffix(prefix, dir);
        if (made.empty()) {
            break;
        }
        if (suffix == nullptr || suffix[0] == '\0') {
            return newString(made, fn);
        }
        const std::string named = made + suffix;
        if (renameat2(AT_FDCWD, made.c_str(), AT_FDCWD, named.c_str(), RENAME_NOREPLACE) == 0) {
            return newString(named, fn);
        }
        const int err = errno;
        rmdir(made.c_str());
        if (err != EEXIST) {
            break;
        }
    }
    vekError("MKSTEMP Error", fn);
}

void vekZipDirContent(const char *dir, const char *archive_path) {
    const char *fn = "vekZipDirContent";
    if (!dirExists(dir)) {
        vekError("Dir \"%s\" does not exist", fn, dir != nullptr ? dir : "(null)");
    }
    if (archive_path == nullptr) {
        vekError("Zip File is NULL", fn);
    }
    // The directory may hold the archive: neither the file it replaces nor the one being written
    // (beside it, and renamed over it once whole) is packed.
    struct stat st;
    std::vector<DirId> self;
    if (stat(archive_path, &st) == 0) {
        self.push_back({st.st_dev, st.st_ino});
    }
    vek::detail::ZipWriter zip(archive_path, fn);
    if (fstat(zip.file()->fd(), &st) == 0) {
        self.push_back({st.st_dev, st.st_ino});
    }
    std::vector<DirId> entered;
    if (stat(dir, &st) == 0) {
        entered.push_back({st.st_dev, st.st_ino});
    }
    if (!addTree(zip, dir, "", &entered, self)) {
        vekError("System Cmd Error when zipping the content of the directory \"%s\"", fn, dir);
    }
    zip.commit(fn);
}

void vekUnzipFile(const char *archive_path, const char *out_dir) {
    const char *fn = "vekUnzipFile";
    // The names and lists of the unpacking grow in standard containers.
    vek::detail::requireAllocationFailureHandler();
    if (archive_path == nullptr) {
        vekError("Zip File is NULL", fn);
    }
    if (out_dir == nullptr) {
        vekError("Output Directory is NULL", fn);
    }
    // Directories made for the output are taken back with what was extracted into them.
    std::vector<std::string> made;
    vek::detail::makeDirs(out_dir, &made);
    UnzipFailure failed;
    if (!unzipInto(archive_path, out_dir, &failed)) {
        for (auto it = made.rbegin(); it != made.rend(); ++it) {
            rmdir(it->c_str());
        }
        if (failed.outOfMemory) {
            vekError("Cannot allocate memory space", fn);
        }
        if (failed.outside) {
            vekError("Zip File \"%s\" has an entry outside the output directory: \"%s\"", fn, archive_path,
                     failed.entry.c_str());
        }
        if (!failed.method.empty()) {
            vekError("Zip File \"%s\": entry \"%s\" is compressed with method \"%s\" (only stored and deflated "
                     "entries are read)",
                     fn, archive_path, failed.entry.c_str(), failed.method.c_str());
        }
        if (!failed.unwritten.empty()) {
            vekError("Cannot write file %s: %s", fn, failed.unwritten.c_str(),
                     vek::detail::systemReason(failed.unwrittenErr));
        }
        if (!failed.entry.empty() && !failed.why.empty()) {
            vekError("Zip File \"%s\": entry \"%s\": %s", fn, archive_path, failed.entry.c_str(), failed.why.c_str());
        }
        vekError("System Cmd Error when unzipping the Zip File  \"%s\"", fn, archive_path);
    }
}

} // extern "C"
