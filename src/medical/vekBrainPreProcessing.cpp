// Brain MRI pre-processing: bias-field correction through the external program
// N4BiasFieldCorrection, then median filtering, stretching, mid-sagittal alignment and histogram
// matching.
#include "vekBrainPreProcessing.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/detail/linalg.hpp"
#include "core/detail/memory.hpp"
#include "core/detail/omp.hpp"
#include "core/detail/process.hpp"
#include "image/detail/checks.hpp"
#include "medical/detail/brain.hpp"
#include "vekDialog.h"
#include "vekDir.h"
#include "vekFile.h"
#include "vekFiltering.h"
#include "vekImageFile.h"
#include "vekMSP.h"
#include "vekMatrix.h"
#include "vekNIfTI.h"
#include "vekOS.h"
#include "vekRadiometric.h"
#include "vekReslice.h"

using namespace vek::detail;
using namespace vek::detail::brain;

namespace {

constexpr const char *kProgram = "N4BiasFieldCorrection";

// The tools' folder under ZADADE_DIR, or "" when ZADADE_DIR is unset or relative (a relative one
// would name a different folder in every working directory).
std::string toolsFolder() {
    const char *zadade = std::getenv("ZADADE_DIR");
    if (zadade == nullptr || zadade[0] != '/') return "";
    const int os = vekGetOS();
    return std::string(zadade) + "/externals/ANTs/" + (os == 0 ? "Linux" : os == 1 ? "MacOS" : "");
}

bool isExecutableFile(const std::string &path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

// The absolute path of the program: the absolute PATH entries in order, then the tools' folder;
// "" when none holds it.
std::string findProgram() {
    std::vector<std::string> dirs;
    if (const char *path = std::getenv("PATH")) {
        const char *s = path;
        while (true) {
            const char *e = std::strchr(s, ':');
            const std::string dir(s, e != nullptr ? static_cast<std::size_t>(e - s) : std::strlen(s));
            // Empty and relative entries depend on the working directory: not searched.
            if (!dir.empty() && dir[0] == '/') dirs.push_back(dir);
            if (e == nullptr) break;
            s = e + 1;
        }
    }
    const std::string tools = toolsFolder();
    if (!tools.empty()) dirs.push_back(tools);
    for (const std::string &d : dirs) {
        const std::string candidate = d + "/" + kProgram;
        if (isExecutableFile(candidate)) return candidate;
    }
    return "";
}

// A temporary directory removed (with its files) when the owner goes out of scope, unless it was
// removed already.
class TempDir {
  public:
    explicit TempDir(const char *fn) : path_(vekMakeTempDir("tmpdir_", nullptr, nullptr)) { (void)fn; }
    ~TempDir() { remove(); }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    std::string operator/(const char *name) const { return std::string(path_.get()) + "/" + name; }
    void remove() {
        if (path_ != nullptr) {
            vekRemoveDir(path_.get());
            path_.reset();
        }
    }

  private:
    Buffer<char> path_;
};

// Stored NIfTI values as doubles after the header's scaling.
template <typename T>
void scaledValues(const void *raw, int n, double slope, double inter, double *out) {
    const auto *bytes = static_cast<const unsigned char *>(raw);
    for (int p = 0; p < n; p++) {
        T v;
        std::memcpy(&v, bytes + static_cast<std::size_t>(p) * sizeof(T), sizeof(T));
        out[p] = static_cast<double>(v) * slope + inter;
    }
}

// The bias field of the program's file as round(1000 x field), in the library's orientation; the
// integer reader would shift the minimum to 0 and round a field near 1 to 0 or 1.
vekImage *readBiasField(const std::string &path, const vekImage *img, const char *fn) {
    void *raw = nullptr;
    vekImageDomain size{};
    float voxel[4];
    std::unique_ptr<vekNIfTI1Header, FreeDeleter> h(_vekReadNIfTI1HeaderAndDataFromGZip(path.c_str(), &raw, &size, voxel));
    Buffer<unsigned char> data(static_cast<unsigned char *>(raw));
    if (size.xsize * size.ysize * size.zsize != img->n) {
        vekError("Bias field %s has %d x %d x %d voxels, the image %d x %d x %d", fn, path.c_str(), size.xsize,
                 size.ysize, size.zsize, img->xsize, img->ysize, img->zsize);
    }
    const int n = img->n;
    double slope = h->scl_slope, inter = h->scl_inter;
    if (!std::isfinite(slope) || !std::isfinite(inter) || slope == 0.0) {
        slope = 1.0;
        inter = 0.0;
    }
    Buffer<double> v(allocUninitializedArray<double>(static_cast<std::size_t>(n > 0 ? n : 1), fn));
    switch (h->datatype) {
    case 2: scaledValues<std::uint8_t>(data.get(), n, slope, inter, v.get()); break;
    case 4: scaledValues<std::int16_t>(data.get(), n, slope, inter, v.get()); break;
    case 8: scaledValues<std::int32_t>(data.get(), n, slope, inter, v.get()); break;
    case 16: scaledValues<float>(data.get(), n, slope, inter, v.get()); break;
    case 64: scaledValues<double>(data.get(), n, slope, inter, v.get()); break;
    case 256: scaledValues<std::int8_t>(data.get(), n, slope, inter, v.get()); break;
    case 512: scaledValues<std::uint16_t>(data.get(), n, slope, inter, v.get()); break;
    case 768: scaledValues<std::uint32_t>(data.get(), n, slope, inter, v.get()); break;
    default: vekError("Bias field %s has the unsupported voxel type %d", fn, path.c_str(), h->datatype);
    }
    ImagePtr field(vekCreateImage(size.xsize, size.ysize, size.zsize));
    field->dx = voxel[0];
    field->dy = voxel[1];
    field->dz = voxel[2];
    for (int p = 0; p < n; p++) {
        const double s = v[p] * 1000.0;
        // Not a number becomes 0; values beyond the int range saturate.
        field->val[p] = !(s == s) ? 0 : s >= 2147483647.0 ? INT32_MAX : s <= -2147483648.0 ? INT32_MIN
                                                                                       : static_cast<int>(std::lround(s));
    }
    int codes[3] = {1, 3, 4};
    _vekFindImageOrientationOnNIfTI(h.get(), &codes[0], &codes[1], &codes[2]);
    if (codes[0] != 1 || codes[1] != 3 || codes[2] != 4) {
        MatrixOwner M(_vekRotationMatrixToVEKOrientation(codes[0], codes[1], codes[2]));
        field.reset(vekResliceImageByTransMatrix(field.get(), M.get()));
    }
    if (field->xsize != img->xsize || field->ysize != img->ysize || field->zsize != img->zsize) {
        vekError("Bias field %s has domain %d x %d x %d, the image %d x %d x %d", fn, path.c_str(), field->xsize,
                 field->ysize, field->zsize, img->xsize, img->ysize, img->zsize);
    }
    return field.release();
}

} // namespace

extern "C" {

void vekSetANTsEnvironment(void) {
    constexpr const char *fn = "vekSetANTsEnvironment";
    const std::string tools = toolsFolder();
    if (tools.empty()) return;
    const char *old = std::getenv("PATH");
    const std::string path = old != nullptr ? old : "";
    // Already listed: nothing to add (the folder is appended once, however often this is called).
    std::size_t at = 0;
    while (at <= path.size()) {
        const std::size_t e = path.find(':', at);
        const std::size_t end = e == std::string::npos ? path.size() : e;
        if (path.compare(at, end - at, tools) == 0 && end - at == tools.size()) return;
        if (e == std::string::npos) break;
        at = e + 1;
    }
    const std::string value = path.empty() ? tools : path + ":" + tools;
    if (value.size() > 4095) {
        vekWarning("PATH would exceed 4095 characters with %s: left unchanged", fn, tools.c_str());
        return;
    }
    setenv("PATH", value.c_str(), 1);
}

vekImage *vekN4BiasFieldCorrection(const vekImage *img, const vekImage *mask, int shrink_factor, vekImage **out_bias) {
    constexpr const char *fn = "vekN4BiasFieldCorrection";
    requireImage(img, fn);
    if (mask != nullptr) {
        requireImage(mask, fn, "Mask");
        if (mask->xsize != img->xsize || mask->ysize != img->ysize || mask->zsize != img->zsize) {
            vekError("Input Image and Mask with different domains\n(%d, %d, %d)\n(%d, %d, %d)", fn, img->xsize,
                     img->ysize, img->zsize, mask->xsize, mask->ysize, mask->zsize);
        }
    }
    const std::string program = findProgram();
    if (program.empty()) vekError("System command error executing program %s. Try to compile it", fn, kProgram);

    TempDir dir(fn);
    const std::string input = dir / "input_img.nii.gz", maskPath = dir / "mask.nii.gz";
    const std::string output = dir / "output_img.nii.gz", biasPath = dir / "output_bias.nii.gz";
    vekWriteImageNIfTIGZip(img, "%s", input.c_str());

    // The words /bin/sh would make of the command line, one argument each.
    const std::string shrink = std::to_string(shrink_factor);
    const std::string outPair = "[" + output + ",", biasPair = biasPath + "]";
    std::vector<const char *> argv = {program.c_str(), "--input-image", input.c_str()};
    if (mask != nullptr) {
        vekWriteImageNIfTIGZip(mask, "%s", maskPath.c_str());
        argv.insert(argv.end(), {"--mask-image", maskPath.c_str()});
    }
    argv.insert(argv.end(), {"--image-dimensionality", img->zsize > 1 ? "3" : "2", "--shrink-factor", shrink.c_str(),
                             "--convergence", "[50x50x50x50,", "0.0001]", "--output"});
    if (out_bias != nullptr) {
        argv.insert(argv.end(), {outPair.c_str(), biasPair.c_str()});
    } else {
        argv.push_back(output.c_str());
    }
    argv.push_back(nullptr);

    // A status that the host took (runProgram) is no failure: the program is judged by its outputs.
    const int status = runProgram(argv.data());
    if (status != 0 && status != kStatusTaken) {
        dir.remove();
        vekError("System command error executing program %s. Try to compile it", fn, kProgram);
    }
    // A missing output is reported by the reader, after the patient volume has been removed.
    if (!vekFileExists(output.c_str()) || (out_bias != nullptr && !vekFileExists(biasPath.c_str()))) {
        dir.remove();
        vekImage *never = vekReadImageByExt("%s", vekFileExists(output.c_str()) ? biasPath.c_str() : output.c_str());
        return never;  // not reached: the reader stops on a missing file
    }
    ImagePtr result(vekReadImageByExt("%s", output.c_str()));
    if (out_bias != nullptr) *out_bias = readBiasField(biasPath, img, fn);
    dir.remove();
    return result.release();
}

vekImage *vekEffectiveN4BiasFieldCorrection(const vekImage *img, const vekImage *mask, vekImage **out_bias) {
    const ImagePtr first(vekN4BiasFieldCorrection(img, mask, 4, nullptr));
    return vekN4BiasFieldCorrection(first.get(), mask, 6, out_bias);
}

vekImage *vekBrainMRIPreProcessing(const vekImage *mri, int nbits, const vekPlane *msp_in, const vekImage *mask,
                                   const vekImage *ref_mri, const vekImage *ref_mask, bool skip_n4,
                                   bool skip_median_filter, bool skip_msp_alignment, bool skip_hist_matching,
                                   vekPlane **msp_out) {
    constexpr const char *fn = "vekBrainMRIPreProcessing";
    requireImage(mri, fn);
    requireImageOrNull(mask, fn, "Mask");
    requireImageOrNull(ref_mri, fn, "Reference image");
    requireImageOrNull(ref_mask, fn, "Reference mask");
    // 2^31 - 1 is no longer held by an int once computed in single precision.
    if (nbits > 30) vekError("Invalid number of bits %d", fn, nbits);

    ImagePtr cur(vekCopyImage(mri));
    if (!skip_n4) cur.reset(vekEffectiveN4BiasFieldCorrection(cur.get(), nullptr, nullptr));
    if (!skip_median_filter) cur.reset(vekMedianFilter(cur.get(), nullptr));
    if (nbits > 0) {
        const int maxval = static_cast<int>(std::pow(2.0f, static_cast<float>(nbits)) - 1.0f);
        int lo = 0, hi = 0;
        vekMinMaxValues(cur.get(), &lo, &hi);
        if (cur->n > 0 && (lo != 0 || hi != maxval)) cur.reset(vekLinearStretch(cur.get(), lo, hi, 0, maxval));
    }
    if (!skip_msp_alignment) {
        PlanePtr plane;
        if (msp_in != nullptr) {
            plane.reset(vekCreatePlane());
            plane->pos = msp_in->pos;
            plane->normal = msp_in->normal;
            cur.reset(vekRotateImageToMSP(cur.get(), plane.get(), VEK_LINEAR_INTERPOLATION));
        } else {
            vekPlane *found = nullptr;
            cur.reset(vekAlignBrainByMSP(cur.get(), &found));
            plane.reset(found);
        }
        if (msp_out != nullptr) *msp_out = plane.release();
    }
    if (!skip_hist_matching && ref_mri != nullptr) cur.reset(vekMatchHistogram(cur.get(), mask, ref_mri, ref_mask));
    return cur.release();
}

} // extern "C"
