// Colour images and a stub external converter for the image file tests, beside the image helpers.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/file_helpers.hpp"
#include "image/image_helpers.hpp"
#include "vekColor.h"
#include "vekImage.h"

namespace vek::test {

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
