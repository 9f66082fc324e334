// Scratch directories, small file helpers and owned C strings for the file-system tests.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/detail/zip.hpp"

namespace vek::test {

struct CFree {
    void operator()(void *p) const noexcept { std::free(p); }
};

// A string returned by the library, released with free().
using CString = std::unique_ptr<char, CFree>;

inline std::string take(char *s) {
    CString owned(s);
    return s != nullptr ? std::string(s) : std::string("(null)");
}

inline void removeTree(const std::string &path) {
    nftw(
        path.c_str(), [](const char *p, const struct stat *, int, struct FTW *) { return std::remove(p); }, 16,
        FTW_DEPTH | FTW_PHYS);
}

// A fresh directory under /tmp, removed with everything in it at the end of the test.
class ScratchDir {
  public:
    ScratchDir() {
        char tmpl[] = "/tmp/vek-files-XXXXXX";
        if (mkdtemp(tmpl) == nullptr) std::abort();
        path_ = tmpl;
    }
    ~ScratchDir() { removeTree(path_); }
    ScratchDir(const ScratchDir &) = delete;
    ScratchDir &operator=(const ScratchDir &) = delete;
    const std::string &path() const { return path_; }
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// Changes the working directory for the lifetime of the object.
class WorkingDir {
  public:
    explicit WorkingDir(const std::string &dir) {
        char buf[4096];
        if (getcwd(buf, sizeof buf) == nullptr) std::abort();
        saved_ = buf;
        if (chdir(dir.c_str()) != 0) std::abort();
    }
    ~WorkingDir() {
        if (chdir(saved_.c_str()) != 0) std::abort();
    }
    WorkingDir(const WorkingDir &) = delete;
    WorkingDir &operator=(const WorkingDir &) = delete;

  private:
    std::string saved_;
};

inline void writeFile(const std::string &path, const std::string &content) {
    FILE *fp = std::fopen(path.c_str(), "wb");
    ASSERT_NE(fp, nullptr) << path;
    std::fwrite(content.data(), 1, content.size(), fp);
    std::fclose(fp);
}

inline std::string readFile(const std::string &path) {
    FILE *fp = std::fopen(path.c_str(), "rb");
    if (fp == nullptr) return "<missing>";
    std::string content;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, fp)) > 0) content.append(buf, n);
    std::fclose(fp);
    return content;
}

// A pipe that a thread of its own fills with `text` and then closes; path() names its read end as a
// file ("/dev/fd/<n>"), as /dev/stdin fed by a pipe or a shell's <(...) does. Whatever the reader
// left in it is drained before the thread is joined.
class PipeFeed {
  public:
    explicit PipeFeed(std::string text) : text_(std::move(text)) {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "no pipe";
            return;
        }
        read_ = ends[0];
        writer_ = std::thread([this, fd = ends[1]] {
            for (std::size_t at = 0; at < text_.size();) {
                const ssize_t n = write(fd, text_.data() + at, text_.size() - at);
                if (n <= 0) break;
                at += static_cast<std::size_t>(n);
            }
            close(fd);
        });
    }
    ~PipeFeed() {
        char buf[4096];
        while (read_ >= 0 && read(read_, buf, sizeof buf) > 0) {
        }
        if (writer_.joinable()) writer_.join();
        if (read_ >= 0) close(read_);
    }
    PipeFeed(const PipeFeed &) = delete;
    PipeFeed &operator=(const PipeFeed &) = delete;

    std::string path() const { return "/dev/fd/" + std::to_string(read_); }

  private:
    std::string text_;
    int read_ = -1;
    std::thread writer_;
};

// The names in a directory but "." and "..", sorted; {"<unreadable>"} when it cannot be read.
inline std::vector<std::string> listDir(const std::string &path) {
    std::vector<std::string> names;
    DIR *dir = opendir(path.c_str());
    if (dir == nullptr) return {"<unreadable>"};
    while (const dirent *e = readdir(dir)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

inline bool exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Every entry below root as "relative/path" (directories with a trailing '/') mapped to content.
inline std::set<std::string> treeOf(const std::string &root) {
    static thread_local std::set<std::string> *out;
    static thread_local std::size_t skip;
    std::set<std::string> result;
    out = &result;
    skip = root.size() + 1;
    nftw(
        root.c_str(),
        [](const char *p, const struct stat *st, int, struct FTW *ftw) {
            if (ftw->level == 0) return 0;
            std::string rel = std::string(p).substr(skip);
            if (S_ISDIR(st->st_mode)) {
                out->insert(rel + "/");
            } else if (S_ISLNK(st->st_mode)) {
                out->insert(rel + " -> link");
            } else {
                out->insert(rel + " = " + readFile(p));
            }
            return 0;
        },
        16, FTW_PHYS);
    return result;
}

// Archive members by name, and the archive that holds them (made in memory by the library's own
// archive writer).
using Members = std::map<std::string, std::string>;

inline std::string zipOf(const Members &members) {
    vek::detail::ZipWriter zip;
    for (const auto &[name, content] : members) zip.add(name.c_str(), content);
    return zip.finish("zipOf");
}

inline Members membersOf(const vek::detail::ZipReader &zip) {
    Members out;
    for (const std::string &name : zip.names()) zip.read(name.c_str(), &out[name], "membersOf");
    return out;
}

inline Members membersOf(const std::string &archive) {
    return membersOf(*vek::detail::ZipReader::open(archive.c_str(), "membersOf"));
}

// The first local header of an archive's bytes that names the member `name`: where the header
// starts (npos when none names it), the member's compression method, and where its stored bytes
// start, after the name and the extra field.
struct ZipLocalMember {
    std::size_t header = std::string::npos, data = std::string::npos;
    unsigned method = 0;
};

inline ZipLocalMember zipLocalMember(const std::string &bytes, const std::string &name) {
    const std::string signature("PK\3\4", 4);
    const auto u16 = [&](std::size_t i) {
        return static_cast<unsigned>(static_cast<unsigned char>(bytes[i]) |
                                     static_cast<unsigned char>(bytes[i + 1]) << 8);
    };
    for (std::size_t at = bytes.find(signature); at != std::string::npos; at = bytes.find(signature, at + 1)) {
        if (bytes.compare(at + 30, name.size(), name) == 0)
            return {at, at + 30 + u16(at + 26) + u16(at + 28), u16(at + 8)};
    }
    return {};
}

// Fixture for tests that write and read files: a scratch directory per test.
class FileTest : public ::testing::Test {
  protected:
    std::string path(const std::string &name) const { return dir + "/" + name; }
    // Writes `content` to `name` in the scratch directory and returns its path.
    std::string write(const std::string &name, const std::string &content) const {
        writeFile(path(name), content);
        return path(name);
    }
    static std::string slurp(const std::string &p) { return readFile(p); }

  private:
    ScratchDir scratch_; // declared first: `dir` is taken from it

  protected:
    const std::string dir{scratch_.path()};
};

} // namespace vek::test
