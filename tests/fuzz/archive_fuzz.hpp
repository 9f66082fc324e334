// Shared by the fuzz targets of the archive readers, which take whole zip archives. Each input is
// written as an archive into a private box that is also the temporary directory (TMPDIR) while the
// reader runs. Whatever the reader answers, the box must then hold the input alone: archives are
// read in place, never unpacked into the temporary directory.
#pragma once

#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <type_traits>
#include <utility>

#include "fuzz/fuzz_support.hpp"

namespace vek::fuzz {

class ArchiveBox {
  public:
    ArchiveBox() {
        char tmpl[] = "/tmp/vek-fuzz-archive-XXXXXX";
        if (mkdtemp(tmpl) == nullptr) std::abort();
        box_ = tmpl;
        if (const char *old = std::getenv("TMPDIR")) {
            had_ = true;
            saved_ = old;
        }
        setenv("TMPDIR", box_.c_str(), 1);
    }
    ~ArchiveBox() {
        if (had_) {
            setenv("TMPDIR", saved_.c_str(), 1);
        } else {
            unsetenv("TMPDIR");
        }
        std::error_code ignored;
        std::filesystem::remove_all(box_, ignored);
    }
    ArchiveBox(const ArchiveBox &) = delete;
    ArchiveBox &operator=(const ArchiveBox &) = delete;

    // Writes data as the file `name` of the box and returns its path.
    std::string file(const char *name, const uint8_t *data, size_t size) const {
        const std::string path = box_ + "/" + name;
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char *>(data), static_cast<std::streamsize>(size));
        if (!out) std::abort();
        return path;
    }
    std::string path(const char *name) const { return box_ + "/" + name; }

    // Aborts when the box holds anything but the files named.
    void expectOnly(std::set<std::string> names) const {
        for (const auto &entry : std::filesystem::directory_iterator(box_)) {
            if (names.count(entry.path().filename().string()) == 0) {
                std::fprintf(stderr, "left in the temporary directory: %s\n", entry.path().c_str());
                std::abort();
            }
        }
    }

  private:
    std::string box_;
    bool had_ = false;
    std::string saved_;
};

// Reads the archive `data` with `read`, which may refuse it; what reads is written with `write`
// (which may say whether it wrote, by returning a bool) and read again, which may not refuse it.
// The temporary directory holds the input alone after the first read and the two archives after
// the second. Returns what each read made (null when refused or not written).
template <typename T, typename Read, typename Write>
std::pair<T *, T *> readAndWriteBack(const uint8_t *data, size_t size, Read read, Write write) {
    ArchiveBox box;
    const std::string in = box.file("in.zip", data, size);
    T *first = nullptr;
    guarded([&] { first = read(in.c_str()); });
    box.expectOnly({"in.zip"});
    if (first == nullptr) return {nullptr, nullptr};
    const std::string again = box.path("again.zip");
    bool written = true;
    if constexpr (std::is_void_v<decltype(write(first, again.c_str()))>) {
        write(first, again.c_str());
    } else {
        written = write(first, again.c_str());
    }
    T *second = written ? read(again.c_str()) : nullptr;
    box.expectOnly({"in.zip", "again.zip"});
    return {first, second};
}

} // namespace vek::fuzz
