// Owned images, small image builders and a stub external converter for the image file tests.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/file_helpers.hpp"
#include "vekColor.h"
#include "vekImage.h"

namespace vek::test {

class ImageHolder {
  public:
    explicit ImageHolder(vekImage *img = nullptr) : img_(img) {}
    ~ImageHolder() { vekDestroyImage(&img_); }
    ImageHolder(const ImageHolder &) = delete;
    ImageHolder &operator=(const ImageHolder &) = delete;
    vekImage *operator->() const { return img_; }
    vekImage *get() const { return img_; }
    void reset(vekImage *img) {
        vekDestroyImage(&img_);
        img_ = img;
    }

  private:
    vekImage *img_;
};

inline vekImage *imageOf(int xs, int ys, int zs, const std::vector<int> &values) {
    vekImage *img = vekCreateImage(xs, ys, zs);
    for (int p = 0; p < img->n; p++) img->val[p] = values.at(static_cast<std::size_t>(p));
    return img;
}

inline std::vector<int> valuesOf(const vekImage *img) { return std::vector<int>(img->val, img->val + img->n); }

template <typename T>
std::vector<int> planeOf(const T *plane, int n) {
    return plane == nullptr ? std::vector<int>{} : std::vector<int>(plane, plane + n);
}

// A colour image whose voxel p holds the YCbCr of rgb[p] at normalisation value 255.
inline vekImage *colourImageOf(int xs, int ys, const std::vector<vekColor> &rgb) {
    vekImage *img = vekCreateColorImage(xs, ys, 1, 8);
    for (int p = 0; p < img->n; p++) {
        const vekColor c = vekRGBtoYCbCr(rgb.at(static_cast<std::size_t>(p)), 255);
        img->val[p] = c.val[0];
        img->Cb[p] = static_cast<unsigned short>(c.val[1]);
        img->Cr[p] = static_cast<unsigned short>(c.val[2]);
    }
    return img;
}

// Puts a stub `convert` first on PATH for the lifetime of the object. The stub records its
// arguments, one per line, in log() and then runs `body` (a shell fragment; "$1" and "$2" are the
// source and the target).
class StubConverter {
  public:
    explicit StubConverter(const std::string &body) {
        const std::string script = dir_ / "convert";
        writeFile(script, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + log() + "'\n" + body + "\n");
        chmod(script.c_str(), 0755);
        const char *old = std::getenv("PATH");
        saved_ = old != nullptr ? old : "";
        setenv("PATH", (dir_.path() + ":" + saved_).c_str(), 1);
    }
    ~StubConverter() { setenv("PATH", saved_.c_str(), 1); }
    StubConverter(const StubConverter &) = delete;
    StubConverter &operator=(const StubConverter &) = delete;

    std::string log() const { return dir_ / "argv.log"; }
    // The recorded arguments, without the program name.
    std::vector<std::string> args() const {
        std::vector<std::string> out;
        const std::string text = readFile(log());
        std::size_t start = 0;
        for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
            out.push_back(text.substr(start, nl - start));
        }
        return out;
    }

  private:
    ScratchDir dir_;
    std::string saved_;
};

} // namespace vek::test
