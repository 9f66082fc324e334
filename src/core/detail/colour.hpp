// Colour arithmetic shared by the colour conversions and the loops that convert whole images: the
// conversions of vekColor work on one colour, these inline forms let a loop over voxels vectorise
// with the same roundings.
#pragma once

namespace vek::detail {

// 16/255 and 128/255 of N: the studio-swing offsets of luminance and chroma.
inline float lumaOffsetOf(int n) { return static_cast<float>(0.06274509803921569 * n); }
inline float chromaOffsetOf(int n) { return static_cast<float>(0.5019607843137255 * n); }

// x truncated toward zero and clamped to 0..max(n, 0), NaN to 0; written without branches.
inline int truncClampTo(double x, int n) {
    const double top = n > 0 ? static_cast<double>(n) : 0.0;
    double c = x > 0.0 ? x : 0.0;
    c = c < top ? c : top;
    return static_cast<int>(c);
}

// The RGB of a YCbCr colour of range n (vekYCbCrtoRGB): the offsets in single precision, the
// products and sums in double from left to right, each channel truncated and clamped to 0..n.
inline void ycbcrToRgb(int Y, int Cb, int Cr, int n, int &r, int &g, int &b) {
    const float yp = static_cast<float>(Y) - lumaOffsetOf(n);
    const float cbp = static_cast<float>(Cb) - chromaOffsetOf(n);
    const float crp = static_cast<float>(Cr) - chromaOffsetOf(n);
    const double y = 1.164383562 * yp;
    r = truncClampTo(1.596026786 * crp + y, n);
    g = truncClampTo(-0.812967647 * crp + (-0.39176229 * cbp + y), n);
    b = truncClampTo(2.017232143 * cbp + y, n);
}

} // namespace vek::detail
