// Colour conversions of the colour topic inlined for loops over every pixel of a decoded or
// encoded image, where a call per pixel costs more than decoding the pixel:
// - StudioSwingFromRgb is vekRGBtoYCbCr;
// - Bt2020FromRgb and RgbFromBt2020 are vekRGBtoYCbCrBT2020 and vekYCbCrBT2020toRGB for the depths
//   the image files use (8, 10, 12 and 16 bits; the caller checks the depth).
// The arithmetic is the exported functions', operation for operation, so both give the same result
// for every input; the image tests compare them over every 8-bit triple and lattices of wider ones.
#pragma once

#include <algorithm>

namespace vek::detail {

class StudioSwingFromRgb {
  public:
    explicit StudioSwingFromRgb(int normalization_value)
        : nd_(normalization_value),
          o1_(static_cast<float>(0.06274509803921569 * normalization_value)),
          o2_(static_cast<float>(0.5019607843137255 * normalization_value)) {
        for (int k = 0; k < 9; k++) {
            for (int v = 0; v < 256; v++) products_[k][v] = kWeights[k] * static_cast<float>(v);
        }
    }

    // Y, Cb and Cr of (R, G, B), channels in 0..N.
    void operator()(int R, int G, int B, int &y, int &cb, int &cr) const {
        const double r = static_cast<float>(R), g = static_cast<float>(G), b = static_cast<float>(B);
        y = clampTrunc(kWeights[0] * r + kWeights[1] * g + kWeights[2] * b + o1_);
        cb = clampTrunc(kWeights[3] * r + kWeights[4] * g + kWeights[5] * b + o2_);
        cr = clampTrunc(kWeights[6] * r + kWeights[7] * g + kWeights[8] * b + o2_);
    }

    // The same for `count` interleaved 8-bit RGB samples into three planes, which must not overlap
    // the samples. The products of the 8-bit channels come from tables made with the same
    // multiplications, and are summed in the same order.
    void rows(const unsigned char *__restrict rgb, long count, int *__restrict y, unsigned short *__restrict cb,
              unsigned short *__restrict cr) const {
        const auto &t = products_;
        for (long i = 0; i < count; i++) {
            const int r = rgb[3 * i], g = rgb[3 * i + 1], b = rgb[3 * i + 2];
            y[i] = clampTrunc(t[0][r] + t[1][g] + t[2][b] + o1_);
            cb[i] = static_cast<unsigned short>(clampTrunc(t[3][r] + t[4][g] + t[5][b] + o2_));
            cr[i] = static_cast<unsigned short>(clampTrunc(t[6][r] + t[7][g] + t[8][b] + o2_));
        }
    }

  private:
    // Y's, Cb's and Cr's weights of R, G and B.
    static constexpr double kWeights[9] = {0.256789062,  0.504128906,  0.09790625,  -0.148222656, -0.290992187,
                                           0.439214844,  0.439214844,  -0.367789063, -0.071425781};

    // Truncation toward zero then clamping to 0..N, written as clamping then truncation (the same for
    // the finite sums here, and free of branches).
    int clampTrunc(double x) const { return static_cast<int>(std::min(std::max(x, 0.0), nd_)); }

    double nd_;
    double o1_, o2_;
    double products_[9][256];
};

// The levels of BT.2020 YCbCr at one bit depth.
struct Bt2020Levels {
    double yBlack, chromaMiddle, yWhite, chromaRange, yRange;

    // depth must be 8, 10, 12 or 16.
    static Bt2020Levels of(int depth) {
        switch (depth) {
        case 8: return {16, 128, 235, 224, 219};
        case 10: return {64, 512, 940, 896, 876};
        case 12: return {256, 2048, 3760, 3584, 3504};
        default: return {4096, 32768, 60160, 57344, 56064};
        }
    }
};

inline double maxOfBitDepth(int depth) { return static_cast<double>((1LL << depth) - 1); }

class Bt2020FromRgb {
  public:
    Bt2020FromRgb(int rgbDepth, int ycbcrDepth) : lv_(Bt2020Levels::of(ycbcrDepth)), m_(maxOfBitDepth(rgbDepth)) {}

    void operator()(int R, int G, int B, int &y, int &cb, int &cr) const {
        const double r = R / m_, g = G / m_, b = B / m_;
        const double yp = 0.678 * g + 0.2627 * r + 0.0593 * b;
        const double cbp = std::clamp((b - yp) / 1.8814, -0.5, 0.5);
        const double crp = std::clamp((r - yp) / 1.4746, -0.5, 0.5);
        if (yp < 0) {
            y = static_cast<int>(lv_.yBlack);
        } else if (yp > 1) {
            y = static_cast<int>(lv_.yWhite);
        } else {
            y = static_cast<int>(lv_.yBlack) + static_cast<int>(yp * lv_.yRange);
        }
        cb = static_cast<int>(lv_.chromaMiddle) + static_cast<int>(cbp * lv_.chromaRange);
        cr = static_cast<int>(lv_.chromaMiddle) + static_cast<int>(crp * lv_.chromaRange);
    }

  private:
    Bt2020Levels lv_;
    double m_;
};

class RgbFromBt2020 {
  public:
    RgbFromBt2020(int ycbcrDepth, int rgbDepth) : lv_(Bt2020Levels::of(ycbcrDepth)), m_(maxOfBitDepth(rgbDepth)) {}

    void operator()(int Y, int Cb, int Cr, int &R, int &G, int &B) const {
        const double y = (Y - lv_.yBlack) / lv_.yRange;
        const double cb = (Cb - lv_.chromaMiddle) / lv_.chromaRange;
        const double cr = (Cr - lv_.chromaMiddle) / lv_.chromaRange;
        const double r = 1.4746 * cr + y;
        const double b = 1.8814 * cb + y;
        const double g = (y - 0.2627 * r - 0.0593 * b) / 0.678;
        R = static_cast<int>(std::clamp(r, 0.0, 1.0) * m_);
        G = static_cast<int>(std::clamp(g, 0.0, 1.0) * m_);
        B = static_cast<int>(std::clamp(b, 0.0, 1.0) * m_);
    }

  private:
    Bt2020Levels lv_;
    double m_;
};

} // namespace vek::detail
