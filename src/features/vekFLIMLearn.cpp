// FLIM learning: kernel banks from the patches of marked voxels, per connected marker, per image and
// by consensus over the training images; the normalisation statistics of the marked voxels and their
// folding into biased banks; whole-model, layer-wise and biased-layer training; manual selection of
// kernels and the conversion of a normalised model into a biased one.
//
// All state lives in files. Every learning call works in its own scratch directory made inside the
// parameter directory (never a fixed name in the working directory, so concurrent runs and read-only
// working directories are fine) and removes exactly that directory when it is done, also before the
// errors it reports itself. Every k-means run is preceded by vekRandomSeed(42), so learning repeats.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "classification/detail/knngraph.hpp"
#include "core/detail/dict.hpp"
#include "core/detail/files.hpp"
#include "core/detail/linalg.hpp"
#include "core/detail/linked.hpp"
#include "core/detail/memory.hpp"
#include "core/detail/output.hpp"
#include "core/detail/owned.hpp"
#include "core/detail/rawio.hpp"
#include "core/detail/strings.hpp"
#include "dataset/detail/dataset.hpp"
#include "features/detail/checks.hpp"
#include "features/detail/flim.hpp"
#include "image/detail/arith.hpp"
#include "image/detail/checks.hpp"
#include "image/detail/mimage.hpp"
#include "vekAdjacency.h"
#include "vekClustering.h"
#include "vekCommon.h"
#include "vekDataSet.h"
#include "vekDialog.h"
#include "vekDict.h"
#include "vekDir.h"
#include "vekDistanceFunctions.h"
#include "vekFLIM.h"
#include "vekFile.h"
#include "vekFileSet.h"
#include "vekIterativeOPF.h"
#include "vekJson.h"
#include "vekKmeans_v2.h"
#include "vekLabeledSet.h"
#include "vekMatrix.h"
#include "vekMatrixOps.h"
#include "vekSeeds.h"

namespace vek::detail {
namespace {

using GraphOwn = Owned<vekGraph, vekDestroyGraph>;
using Text = std::unique_ptr<char, FreeDeleter>;

// Comparisons against this bound are strict, so a deviation of exactly this size is also replaced
// by 1, and so is a negative one.
constexpr float kTinyDeviation = 1e-7f;

// A deviation that would divide by (almost) zero counts as 1: a constant band stays centred.
float usableDeviation(float s) { return s > kTinyDeviation ? s : 1.0f; }

// The private scratch directory of one learning call. remove() deletes exactly it; fail() deletes it
// before reporting, since a reported error ends the process.
class Scratch {
  public:
    // The parent is created first because the temporary directory is made inside it. The text
    // returned for the new directory is held by an owner and copied into path_, so it is freed on
    // leaving the constructor.
    Scratch(const char *parent, const char *fn) {
        if (!vekDirExists("%s", parent)) vekMakeDir(parent);
        Text made(vekMakeTempDir(".flim_tmp_", nullptr, parent));
        path_ = made.get();
        (void)fn;
    }
    // Covers every normal return of a learning call. It does nothing if remove() already ran,
    // because remove() empties the path.
    ~Scratch() { remove(); }
    // Two objects holding the same path would each delete the directory, the first while the other
    // may still be using it, so copying is ruled out.
    Scratch(const Scratch &) = delete;
    Scratch &operator=(const Scratch &) = delete;
    const std::string &path() const { return path_; }
    const char *c_str() const { return path_.c_str(); }
    // Only sets a flag, so path() and c_str() stay usable afterwards; it is remove() that later
    // drops the path without touching the directory.
    void keep() { kept_ = true; }
    // Clearing the path makes a second call harmless. The test for an empty path also keeps
    // vekRemoveDir from ever being called with an empty name.
    void remove() {
        if (!kept_ && !path_.empty()) vekRemoveDir(path_.c_str());
        path_.clear();
    }
    template <typename... Args>
    [[noreturn]] void fail(const char *format, const char *fn, Args... args) {
        // A failure overrides an earlier keep(), so the directory goes even if it had been marked
        // to stay. The removal has to come before vekError, because destructors cannot be relied
        // on once the process is ending.
        kept_ = false;
        remove();
        vekError(format, fn, args...);
    }

  private:
    std::string path_;
    bool kept_ = false;
};

// Strips the directory and the "-seeds.txt" suffix, so "img01-seeds.txt" gives "img01". This name
// ties a marker file to its image and to its "-norm.mimg", "-kernels.npy" and "-bias.txt" files in
// the scratch directory.
std::string markerName(const vekFileSet *fs, long i) {
    Text name(vekFilename(fs->files[i]->path, "-seeds.txt"));
    return std::string(name.get());
}

// ---- Patches and banks ----

// The patch of voxel p under A, band values per tap (row j * m + b), zeros outside the image.
void patchOf(const vekMImage *img, const vekAdjRel *A, int p, float *out) {
    const int m = static_cast<int>(img->m), xs = img->xsize, ys = img->ysize, zs = img->zsize;
    // Undoes p = x + y * xs + z * xs * ys. With xs = 10 and ys = 5, voxel 57 gives x = 7, y = 5 %
    // 5 = 0 and z = 1.
    const int x = p % xs, y = (p / xs) % ys, z = p / (xs * ys);
    for (int j = 0; j < A->n; j++) {
        const int qx = x + A->dx[j], qy = y + A->dy[j], qz = z + A->dz[j];
        // Tap j owns m consecutive floats. With 3 bands, band 1 of tap 2 is at 2 * 3 + 1 = 7.
        // foldBank and the kernel rows depend on this same layout, so a change here must be made
        // there too.
        float *dst = out + static_cast<std::size_t>(j) * m;
        // The test is made on coordinates, before the linear index is formed. A tap one step
        // beyond the right edge would otherwise index a valid voxel at the start of the next row
        // and bring unrelated values into the patch.
        if (qx < 0 || qy < 0 || qz < 0 || qx >= xs || qy >= ys || qz >= zs) {
            std::fill_n(dst, m, 0.0f);
            continue;
        }
        const std::size_t q = static_cast<std::size_t>(qx) + static_cast<std::size_t>(qy) * xs +
                              static_cast<std::size_t>(qz) * xs * ys;
        std::copy_n(img->data->val + q * m, m, dst);
    }
}

// vekCreateMatrix takes the columns first. Going through this helper lets the rest of the code say
// rows, then columns, without mixing up the two.
vekMatrix *newBank(int rows, int cols) { return vekCreateMatrix(cols, rows); }

// Storage is row by row while a kernel is a column, so neighbouring weights of one kernel lie
// ncols floats apart. No bounds are checked here.
float &at(vekMatrix *M, int r, int c) { return M->val[static_cast<std::size_t>(r) * M->ncols + c]; }

// Columns of the banks side by side, in order; every bank must have the first one's rows.
vekMatrix *joinBanks(const std::vector<MatrixOwner> &banks, const char *fn) {
    // The first pass finds the common row count and the total width, the second copies. Null banks
    // are skipped in both, so they add no columns. A bank with rows but no columns is accepted,
    // and a list without any bank gives a 0 by 0 matrix.
    int rows = 0, cols = 0;
    bool first = true;
    for (const MatrixOwner &B : banks) {
        if (!B) continue;
        if (first) rows = B->nrows;
        first = false;
        if (B->nrows != rows) vekError("Kernel banks of %d and %d rows cannot be joined", fn, rows, B->nrows);
        cols += B->ncols;
    }
    vekMatrix *J = newBank(rows, cols);
    int c0 = 0;
    for (const MatrixOwner &B : banks) {
        if (!B) continue;
        for (int r = 0; r < rows; r++)
            for (int c = 0; c < B->ncols; c++) at(J, r, c0 + c) = B->val[static_cast<std::size_t>(r) * B->ncols + c];
        // c0 is the column where the next bank starts. After banks of 2 and 3 columns it is 5, and
        // column 1 of the second bank has landed in column 2 + 1 = 3. ConsensusBias lays out its
        // biases by the same running offset.
        c0 += B->ncols;
    }
    return J;
}

// The first n columns of M.
vekMatrix *firstColumns(const vekMatrix *M, int n) {
    // n must not exceed M->ncols, or each row copy would run on into the following row. The
    // callers clamp n with std::min before they get here.
    vekMatrix *R = newBank(M->nrows, n);
    for (int r = 0; r < M->nrows; r++) std::copy_n(M->val + static_cast<std::size_t>(r) * M->ncols, n, R->val + static_cast<std::size_t>(r) * n);
    return R;
}

// The columns of bank whose samples of Z carry VEK_PROTOTYPE, in sample order, into `ncols` columns
// (missing ones stay zero); with unit, each scaled to unit length.
vekMatrix *prototypeColumns(vekDataSet *Z, int ncols, bool unit) {
    vekMatrix *K = newBank(Z->nfeats, ncols);
    // c counts the prototypes found and not the samples seen, so the filled columns are
    // contiguous. The loop also stops once ncols are filled, which keeps writes inside K when more
    // samples than that are flagged.
    int c = 0;
    for (int s = 0; s < Z->nsamples && c < ncols; s++) {
        if ((Z->sample[s].status & VEK_PROTOTYPE) == 0) continue;
        // The scaling is done in the dataset itself, so the features of Z are changed for the
        // caller as well.
        if (unit) vekUnitNorm(Z->sample[s].feat, Z->nfeats);
        for (int r = 0; r < Z->nfeats; r++) at(K, r, c) = Z->sample[s].feat[r];
        c++;
    }
    return K;
}

// Each column of a bank as a sample.
vekDataSet *kernelsAsSamples(const vekMatrix *kernels) {
    // A bank has one kernel per column and a feature matrix one sample per row, hence the
    // transpose. A bank of 27 rows and 12 columns becomes 12 samples of 27 features, which the
    // k-means and PCA selections can then treat like patches.
    MatrixOwner T(vekTransposeMatrix(kernels));
    return vekFeatureMatrixToDataSet(T.get());
}

// Directories count as well as files, and every failure of stat reads as absent, including one
// caused by missing access rights.
bool exists(const std::string &path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// ---- Statistics ----

// The marked voxels of every training image of the scratch directory: per image, the sums of their
// band values (double) and their count, in a callback.
template <typename Visit>
int visitMarkedVoxels(const vekFileSet *markers, const char *scratch_dir, Visit visit) {
    // Stays -1 when there are no marker files; otherwise it becomes the band count of the first
    // image. The images are not compared here, so a visitor that needs equal band counts has to
    // check them itself.
    int nbands = -1;
    for (long i = 0; i < markers->n; i++) {
        const std::string name = markerName(markers, i);
        // One image and its seed list are loaded at a time and released at the end of the
        // iteration. A visitor must therefore copy what it needs and not hold on to either
        // pointer.
        MImagePtr img(vekReadMImage(textf("%s/%s.mimg", scratch_dir, name.c_str()).c_str()));
        LabeledSetPtr S(vekMReadSeeds(img.get(), markers->files[i]->path));
        if (nbands < 0) nbands = static_cast<int>(img->m);
        visit(i, img.get(), S.get());
    }
    return nbands;
}

void finishDeviation(float *stdev, int n, float stdev_factor) {
    // The factor is added before the near-zero test, so it also lifts constant bands. A deviation
    // of 0 with factor 0.01 becomes 0.01, while with factor 0 it becomes 1.
    for (int b = 0; b < n; b++) stdev[b] = usableDeviation(stdev[b] + stdev_factor);
}

// ---- Folding ----

// w / stdev[b] for every tap and band, the bias of each kernel lowered by w' mean[b].
void foldBank(vekMatrix *K, int nbands, const float *mean, const float *stdev, float *bias) {
    // A kernel has one row per tap and band, so 27 rows with 3 bands mean 9 taps. Rows beyond a
    // whole number of taps would be left unfolded, so the row count must be a multiple of nbands.
    const int ntaps = nbands > 0 ? K->nrows / nbands : 0;
    std::fill_n(bias, K->ncols, 0.0f);
    for (int k = 0; k < K->ncols; k++) {
        for (int j = 0; j < ntaps; j++) {
            for (int b = 0; b < nbands; b++) {
                float &w = at(K, j * nbands + b, k);
                // The weight must be divided before it enters the bias, since w * (x - mean) /
                // stdev equals (w / stdev) * x - (w / stdev) * mean. With w = 2, mean = 3 and
                // stdev = 4, the weight becomes 0.5 and the bias drops by 1.5. For x = 7 both
                // forms give 2. The bank is changed in place, so folding it twice would scale it
                // twice.
                w = w / usableDeviation(stdev[b]);
                bias[k] -= w * mean[b];
            }
        }
    }
}

// ---- Training sets ----

// The marker files of a training run and, for each, its image's name; the image extension comes
// from the first file of the image directory.
struct TrainingSet {
    // names[i] belongs to markers->files[i]. The learners index both with the same i, so neither
    // may be sorted or filtered alone.
    FileSetPtr markers;
    std::vector<std::string> names;
    std::string ext;
};

TrainingSet listTraining(const char *images, const char *markers_dir, bool dirOrCSV, Scratch &scratch, const char *fn) {
    TrainingSet t;
    FileSetPtr imgs(dirOrCSV ? vekLoadFileSetFromDirOrCSV(images, 1, true) : vekLoadFileSetFromDir(images, 1));
    t.markers.reset(vekLoadFileSetFromDirBySuffix(markers_dir, "-seeds.txt", 1));
    // Failing through the scratch object removes the directory already made for this call. The
    // check also guarantees at least one name afterwards, which t.names[0] and the division by the
    // number of images rely on.
    if (!t.markers || t.markers->n == 0) scratch.fail("No marker files in %s", fn, markers_dir);
    if (!imgs || imgs->n == 0) scratch.fail("No images in %s", fn, images);
    // The extension carries its dot, as the comparison with ".mimg" in copyTrainingImages shows.
    // All training images are looked up with this one extension, so the image directory must use
    // it throughout.
    t.ext = vekFileExt(imgs->files[0]->path);
    for (long i = 0; i < t.markers->n; i++) t.names.push_back(markerName(t.markers.get(), i));
    return t;
}

// Each training image, read by the extension rule of extraction, as "<scratch>/<name>.mimg".
void copyTrainingImages(const TrainingSet &t, const char *images, const Scratch &scratch) {
    for (const std::string &name : t.names) {
        const std::string path = textf("%s/%s%s", images, name.c_str(), t.ext.c_str());
        // A multi-band file is read as it is, which is the case for activations written by an
        // earlier layer. Any other extension goes through the reader for input images. Both end up
        // as .mimg, so later steps need to know only one format.
        MImagePtr img(t.ext == ".mimg" ? vekReadMImage(path.c_str()) : vekReadInputMImage(path.c_str()));
        vekWriteMImage(img.get(), textf("%s/%s.mimg", scratch.c_str(), name.c_str()).c_str());
    }
}

MImagePtr readScratch(const Scratch &scratch, const std::string &name) {
    return MImagePtr(vekReadMImage(textf("%s/%s.mimg", scratch.c_str(), name.c_str()).c_str()));
}

void writeFactor(const char *param_dir, int factor, const char *fn) {
    const std::string path = textf("%s/intrinsic_atrous.txt", param_dir);
    OutputFile fp = openForWriting(path.c_str(), fn);
    std::fprintf(fp.get(), "%d", factor);
    commitWritten(fp, true, path.c_str(), fn);
}

int readFactor(const char *param_dir, const char *fn) {
    const std::string path = textf("%s/intrinsic_atrous.txt", param_dir);
    // A missing file is created with factor 1 and then read back like any other, so the first use
    // and later ones follow the same path.
    if (!exists(path)) writeFactor(param_dir, 1, fn);
    Text s(vekReadFileAsString("%s", path.c_str()));
    char *end = nullptr;
    const long v = std::strtol(s.get(), &end, 10);
    // end == s.get() means that no digit was read. Values outside 1 to 1048576 are refused before
    // the narrowing to int, so the cast cannot change the number.
    if (end == s.get() || v < 1 || v > 1 << 20) vekError("Invalid atrous factor in %s", fn, path.c_str());
    return static_cast<int>(v);
}

// Replaces every training image by the layer's output at full resolution (stride 1 for the pass),
// written to out_dir (the scratch directory when null).
void nextLayerPass(const TrainingSet &t, const Scratch &scratch, vekFLIMArch *arch, int l, int param, int factor,
                   const char *param_dir, const char *out_dir) {
    // With stride 1 the output keeps the size of the input, so the voxel indices from the marker
    // files still fit the activations that the next layer learns from. The true stride is put back
    // at the end because the architecture belongs to the caller, and finishLayer or the next turn
    // of learnModel multiplies the atrous factor by it.
    const int stride = arch->layer[l].pool_stride;
    arch->layer[l].pool_stride = 1;
    for (const std::string &name : t.names) {
        MImagePtr img = readScratch(scratch, name);
        vekMImage *in = img.get();
        // l picks the entry in arch and param the number in the parameter file names. They differ
        // when a one-layer architecture stands for layer p, where l is 0 and param is p. No
        // kernels are passed in memory, so the files of this layer must already be in param_dir.
        vekMImage **out = FLIMConvolutionalLayer(&in, 1, nullptr, arch, l, param, factor, param_dir);
        MImagePtr res(out[0]);
        // Only the array of one pointer is freed here. The image it pointed to already belongs to
        // res.
        std::free(out);
        const char *dir = out_dir != nullptr ? out_dir : scratch.c_str();
        vekWriteMImage(res.get(), textf("%s/%s.mimg", dir, name.c_str()).c_str());
    }
    arch->layer[l].pool_stride = stride;
}

// Per image: normalise, learn its bank, write both to the scratch directory; then the consensus.
vekMatrix *learnBanks(const TrainingSet &t, const Scratch &scratch, const vekFLIMLayer &L, const vekAdjRel *A,
                      const float *mean, const float *stdev, float stdev_factor) {
    const int F = static_cast<int>(t.names.size());
    for (int i = 0; i < F; i++) {
        const std::string &name = t.names[static_cast<std::size_t>(i)];
        // The raw "<name>.mimg" is read and left untouched, and the normalised copy goes to a
        // separate "-norm" file. nextLayerPass later reads the raw image again, so overwriting it
        // here would feed the layer input that is already normalised.
        MImagePtr img = readScratch(scratch, name);
        std::printf("Processing file %s: %d of %d files\r", name.c_str(), i + 1, F);
        std::fflush(stdout);
        vekNormalizeImageByZScore(img.get(), mean, stdev);
        vekWriteMImage(img.get(), textf("%s/%s-norm.mimg", scratch.c_str(), name.c_str()).c_str());
        LabeledSetPtr seeds(vekMReadSeeds(img.get(), t.markers->files[i]->path));
        // The labels stored in the marker file are replaced by component numbers, so each
        // connected marker gets its own group of kernels whatever label it was drawn with.
        LabeledSetPtr comps(LabelMarkers(img.get(), seeds.get()));
        // The count covers the complete seed list, so every marked voxel contributes a patch,
        // without subsampling.
        const int n = vekLabeledSetSize(comps.get());
        MatrixOwner B(LearnKernelBank(img.get(), comps.get(), A, n, L.nkernels_per_image, L.nkernels_per_marker));
        // The bank has to be on disk because ConsensusKernelbank collects the banks by file name
        // and not from memory.
        vekWriteMatrix(B.get(), "%s/%s-kernels.npy", scratch.c_str(), name.c_str());
    }
    return ConsensusKernelbank(t.markers.get(), scratch.c_str(), L.noutput_channels, stdev_factor);
}

void writeBiasFolded(vekMatrix *K, int nbands, const float *mean, const float *stdev, const std::string &prefix,
                     const char *fn) {
    // At least one element is allocated, so a bank without kernels still gets a valid buffer, of
    // which vekWriteBias then writes zero values.
    Buffer<float> bias(allocArray<float>(static_cast<std::size_t>(std::max(K->ncols, 1)), fn));
    // This rewrites the weights of K. Callers must save the matrix after this call, because a bank
    // saved earlier would hold unfolded weights next to a bias computed for folded ones.
    foldBank(K, nbands, mean, stdev, bias.get());
    vekWriteBias(prefix.c_str(), bias.get(), K->ncols);
}

void checkLearnArgs(const char *a, const char *b, const char *param_dir, const vekFLIMArch *arch, const char *fn) {
    requireArg(a, "Image directory", fn);
    requireArg(b, "Marker directory", fn);
    requireArg(param_dir, "Parameter directory", fn);
    requireRecord(arch, fn, "Architecture");
    if (arch->nlayers < 1 || arch->layer == nullptr) vekError("Architecture has no layers", fn);
}

// The whole model, by kernel banks (pca false) or by PCA of all patches.
void learnModel(const char *orig_dir, const char *markers_dir, const char *param_dir, vekFLIMArch *arch, bool pca,
                const char *fn) {
    checkLearnArgs(orig_dir, markers_dir, param_dir, arch, fn);
    Scratch scratch(param_dir, fn);
    TrainingSet t = listTraining(orig_dir, markers_dir, true, scratch, fn);
    std::printf("%s\n", t.ext.c_str());
    copyTrainingImages(t, orig_dir, scratch);
    const bool biased = biasedMode();
    // Grows by the stride of each layer already passed. With strides 2, 2 and 1 and intrinsic
    // atrous on, the three layers use 1, 2 and 4. Without that option it stays 1.
    int factor = 1;
    for (int l = 0; l < arch->nlayers; l++) {
        vekFLIMLayer &L = arch->layer[l];
        // The image is read again for every layer, because nextLayerPass has replaced it with the
        // activations of the layer before. Its band count is therefore the number of kernels
        // learned there. It is released right after, before the learning loads images of its own.
        MImagePtr first = readScratch(scratch, t.names[0]);
        const bool dim3D = first->zsize > 1;
        const int nbands = static_cast<int>(first->m);
        first.reset();
        AdjRelPtr A;
        if (l == 0) {
            A.reset(vekFLIMAdjRelFromKernel(L, dim3D));
        } else {
            if (arch->apply_intrinsic_atrous) {
                // The stride of the previous layer is applied here instead of in the pass itself,
                // which ran at stride 1. The taps are spread by the accumulated factor in place of
                // shrinking the image.
                factor *= arch->layer[l - 1].pool_stride;
                std::printf("Updating atrous factor\n");
                std::fflush(stdout);
            }
            A.reset(vekFLIMAdaptiveAdjRelFromKernel(L, factor, dim3D));
        }
        std::vector<float> mean(static_cast<std::size_t>(nbands)), stdev(static_cast<std::size_t>(nbands));
        // The statistics come from the scratch images, so from layer 2 on they describe
        // activations and not the original pixels.
        vekStatisticsFromAllSeeds(t.markers.get(), scratch.c_str(), mean.data(), stdev.data(), arch->stdev_factor);
        const std::string prefix = textf("%s/conv%d", param_dir, l + 1);
        MatrixOwner K;
        if (!pca) {
            std::printf("\nLayer %d\n", l + 1);
            std::fflush(stdout);
            K.reset(learnBanks(t, scratch, L, A.get(), mean.data(), stdev.data(), arch->stdev_factor));
            std::printf("\n nkernels %d\n", K->ncols);
            if (biased) writeBiasFolded(K.get(), nbands, mean.data(), stdev.data(), prefix, fn);
            // The bank may hold fewer kernels than requested. Storing the real count before
            // nextLayerPass keeps the architecture in step with the kernel file just written, and
            // it is also how the caller learns the size.
            L.noutput_channels = K->ncols;
            vekWriteMatrix(K.get(), "%s-kernels.npy", prefix.c_str());
            vekWriteMeanStdev(prefix.c_str(), mean.data(), stdev.data(), nbands);
            vekWriteMeanStdev(textf("%s/m-norm%d", param_dir, l + 1).c_str(), mean.data(), stdev.data(), nbands);
        } else {
            DataSetPtr Z(vekDataSetFromAllSeeds(markers_dir, scratch.c_str(), A.get()));
            // Each patch is a sample with one feature per tap and band, so 9 taps over 3 bands
            // need at least 27 marked voxels. scratch.fail is used so that the directory is
            // removed here too, although a successful PCA run keeps it.
            if (Z->nsamples < Z->nfeats)
                scratch.fail("Layer %d has %d marker patches, fewer than its patch length %d", fn, l + 1, Z->nsamples,
                             Z->nfeats);
            vekNormalizeDataSetByZScoreInPlace(Z.get(), arch->stdev_factor);
            int n = L.noutput_channels;
            // n goes in as the requested count and comes back as the count delivered, never larger
            // than the request.
            K.reset(KernelBankByPCA(Z.get(), &n));
            L.noutput_channels = n;
            std::printf("\n Layer %d\n", l + 1);
            std::printf("\n Number of kernels=%d\n", n);
            std::fflush(stdout);
            vekWriteMeanStdev(prefix.c_str(), mean.data(), stdev.data(), nbands);
            if (biased) writeBiasFolded(K.get(), nbands, mean.data(), stdev.data(), prefix, fn);
            vekWriteMatrix(K.get(), "%s-kernels.npy", prefix.c_str());
        }
        // Must stay last in the loop: it needs the parameter files written above, and it
        // overwrites the images that the statistics and the learning of this layer have read.
        nextLayerPass(t, scratch, arch, l, l + 1, factor, param_dir, nullptr);
    }
    if (pca) {
        // The PCA learning leaves its scratch images for inspection.
        scratch.keep();
        std::printf("Scratch files kept in %s\n", scratch.c_str());
    }
}

// Adjacency and atrous factor of layer p (1-based) learned from images of dim3D.
int layerFactor(const vekFLIMLayer &L, int p, bool dim3D, const char *param_dir, AdjRelPtr &A, const char *fn) {
    // Layer 1 never looks at the factor file, so training it again starts from 1 whatever an
    // earlier run left behind. For later layers the file is the only link between separate calls.
    if (p == 1) {
        A.reset(vekFLIMAdjRelFromKernel(L, dim3D));
        return 1;
    }
    const int factor = readFactor(param_dir, fn);
    A.reset(vekFLIMAdaptiveAdjRelFromKernel(L, factor, dim3D));
    return factor;
}

void finishLayer(const TrainingSet &t, const Scratch &scratch, vekFLIMArch *arch, int p, int factor,
                 const char *param_dir, const char *output_dir, const char *fn) {
    if (!vekDirExists("%s", output_dir)) vekMakeDir(output_dir);
    // Index 0 is the only entry used of the architecture, while p names the parameter files.
    // Unlike in learnModel, the activations go to output_dir, where trainOne finds them as the
    // input of the next layer.
    nextLayerPass(t, scratch, arch, 0, p, factor, param_dir, output_dir);
    // The pass above still needs the factor of this layer, so the product is formed only
    // afterwards. A layer run at factor 2 with stride 2 leaves 4 in the file. With the option off,
    // the factor is written back unchanged.
    if (arch->apply_intrinsic_atrous) {
        factor *= arch->layer[0].pool_stride;
        std::printf("Updating atrous factor for next layer\n");
        std::fflush(stdout);
    }
    writeFactor(param_dir, factor, fn);
}

void checkLayerArgs(const char *activ_dir, const char *markers_dir, const char *param_dir, int p,
                    const vekFLIMArch *arch, const char *output_dir, const char *fn) {
    checkLearnArgs(activ_dir, markers_dir, param_dir, arch, fn);
    requireArg(output_dir, "Output directory", fn);
    if (p < 1) vekError("Invalid layer %d", fn, p);
}

// True only if all three files are missing, so a layer with just some of them counts as present
// and stops the search in vekFLIMTrain.
bool layerFilesAbsent(const char *param_dir, int layer) {
    return !exists(textf("%s/conv%d-kernels.npy", param_dir, layer)) &&
           !exists(textf("%s/conv%d-mean.txt", param_dir, layer)) &&
           !exists(textf("%s/conv%d-stdev.txt", param_dir, layer));
}

// Its callers use it for the range check and ignore the result. It has to come before any use of
// layer - 1 as an index into the architecture.
int archLayers(const char *param_dir, int layer, const char *fn) {
    FLIMArchPtr arch(vekReadFLIMArch(textf("%s/arch.json", param_dir).c_str()));
    if (layer < 1 || layer > arch->nlayers)
        vekError("Invalid layer %d: the architecture has %d layers", fn, layer, arch->nlayers);
    return arch->nlayers;
}

void trainOne(int layer, const char *param_dir, const char *orig_dir, const char *seeds_dir) {
    constexpr const char *fn = "vekFLIMTrain";
    // Layer 1 reads the original images and every later one the output directory of the layer
    // before, which is why vekFLIMTrain runs the layers in ascending order.
    const std::string input = layer == 1 ? std::string(orig_dir) : textf("%s/layer%d/", param_dir, layer - 1);
    const std::string output = textf("%s/layer%d/", param_dir, layer);
    // Old activations are removed first, so that images no longer among the training set do not
    // linger beside the new ones.
    if (vekDirExists("%s", output.c_str())) vekRemoveDir(output.c_str());
    vekMakeDir(output.c_str());
    FLIMArchPtr one(static_cast<vekFLIMArch *>(std::calloc(1, sizeof(vekFLIMArch))));
    if (!one) vekError("Cannot allocate memory space", fn);
    {
        FLIMArchPtr whole(vekReadFLIMArch(textf("%s/arch.json", param_dir).c_str()));
        one->nlayers = 1;
        one->layer = static_cast<vekFLIMLayer *>(std::calloc(1, sizeof(vekFLIMLayer)));
        if (one->layer == nullptr) vekError("Cannot allocate memory space", fn);
        // The structure copy also copies the pool_type pointer, which would leave two
        // architectures owning one string. The next statement gives this one its own copy, before
        // the end of the block releases the other architecture.
        one->layer[0] = whole->layer[layer - 1];
        one->layer[0].pool_type = copyString(whole->layer[layer - 1].pool_type != nullptr ? whole->layer[layer - 1].pool_type : "", fn);
        one->stdev_factor = whole->stdev_factor;
        one->apply_intrinsic_atrous = whole->apply_intrinsic_atrous;
    }
    vekWriteFLIMArch(one.get(), textf("%s/arch_layer%d.json", param_dir, layer).c_str());
    vekFLIMLearnLayer(input.c_str(), seeds_dir, param_dir, layer, one.get(), output.c_str());
    FLIMArchPtr whole(vekReadFLIMArch(textf("%s/arch.json", param_dir).c_str()));
    // Learning sets the real number of kernels in the one-layer architecture. Carrying it over to
    // arch.json keeps the model description in agreement with the bank on disk.
    whole->layer[layer - 1].noutput_channels = one->layer[0].noutput_channels;
    vekWriteFLIMArch(whole.get(), textf("%s/arch.json", param_dir).c_str());
}

// A missing directory counts as 0 files, so it looks the same as an empty one to the comparison
// made before extraction.
long filesIn(const std::string &dir) {
    if (!vekDirExists("%s", dir.c_str())) return 0;
    FileSetPtr fs(vekLoadFileSetFromDir(dir.c_str(), 1));
    return fs ? fs->n : 0;
}


} // namespace
} // namespace vek::detail

using namespace vek::detail;

extern "C" {

vekLabeledSet *LabelMarkers(const vekMImage *mimg, const vekLabeledSet *seeds) {
    constexpr const char *fn = "LabelMarkers";
    requireMImage(mimg, fn);
    // An empty seed list gives an empty result, and no image is built for it.
    if (seeds == nullptr) return nullptr;
    ImagePtr bin(vekCreateImage(mimg->xsize, mimg->ysize, mimg->zsize));
    for (const vekLabeledSet *s = seeds; s != nullptr; s = s->next) {
        if (s->elem < 0 || s->elem >= static_cast<int>(bin->n)) vekError("Seed %d is outside the image", fn, s->elem);
        // All seeds get the same value, so their own labels play no part. Two markers drawn with
        // different labels but touching each other become one component.
        bin->val[s->elem] = 255;
    }
    // The radii are the square roots of 2 and 3, the distance to a diagonal neighbour in the plane
    // and in space. Voxels that touch only at a corner therefore still belong to the same marker.
    AdjRelPtr A(mimg->zsize < 2 ? vekCircular(1.4142135f) : vekSpheric(1.7320508f));
    ImagePtr label(vekLabelComp(bin.get(), A.get()));
    vekLabeledSet *out = nullptr;
    for (const vekLabeledSet *s = seeds; s != nullptr; s = s->next) vekInsertLabeledSet(&out, s->elem, label->val[s->elem]);
    return out;
}

vekDataSet *vekComputeSeedDataSet(const vekMImage *mimg, const vekLabeledSet *markers, const vekAdjRel *A,
                                  int nsamples) {
    constexpr const char *fn = "vekComputeSeedDataSet";
    requireMImage(mimg, fn);
    requireAdjRel(A, fn);
    if (nsamples < 0) vekError("Invalid number of samples: %d", fn, nsamples);
    const int have = vekLabeledSetSize(markers);
    // Checked before the loop, which walks the list nsamples times without testing for its end. A
    // longer list is allowed, and only its first nsamples entries are used.
    if (have < nsamples) vekError("The marker list holds %d voxels for %d samples", fn, have, nsamples);
    const int m = static_cast<int>(mimg->m);
    // The feature length is taps times bands, the same length as a kernel column, so a patch can
    // be copied into a bank directly.
    vekDataSet *Z = vekCreateDataSet(nsamples, A->n * m);
    int maxLabel = 0;
    const vekLabeledSet *s = markers;
    for (int i = 0; i < nsamples; i++, s = s->next) {
        if (s->elem < 0 || static_cast<unsigned long>(s->elem) >= mimg->n) vekError("Seed %d is outside the image", fn, s->elem);
        vekSample &smp = Z->sample[i];
        patchOf(mimg, A, s->elem, smp.feat);
        smp.id = i;
        smp.truelabel = s->label;
        smp.status = VEK_TRAIN;
        smp.status |= VEK_SUPERVISED;
        maxLabel = std::max(maxLabel, s->label);
    }
    // This is the highest label and not the number of distinct ones. Labels 1 and 4 give 4, and
    // LearnKernelBank skips the empty classes 2 and 3.
    Z->nclasses = maxLabel;
    Z->ntrainsamples = nsamples;
    return Z;
}

vekMatrix *vekComputeKernelBank(vekDataSet *Z, int *nkernels, int grouping, vekVectorDistanceFun distance) {
    constexpr const char *fn = "vekComputeKernelBank";
    requireArg(Z, "Dataset", fn);
    requireArg(nkernels, "Number of kernels", fn);
    vekRandomSeed(42);
    const int n = Z->nsamples;
    // With no more patches than kernels wanted there is nothing to group, so each patch becomes a
    // kernel of unit length. A request for 5 kernels from 3 patches returns 3 columns and sets
    // *nkernels to 3. The patches are scaled inside Z, so the dataset is changed too.
    if (*nkernels >= n) {
        *nkernels = n;
        vekMatrix *K = newBank(Z->nfeats, n);
        for (int s = 0; s < n; s++) {
            vekUnitNorm(Z->sample[s].feat, Z->nfeats);
            for (int r = 0; r < Z->nfeats; r++) at(K, r, s) = Z->sample[s].feat[r];
        }
        return K;
    }
    const int k = *nkernels;
    if (grouping == 0) {
        vekKMeans(Z, k, 100, nullptr, nullptr, distance != nullptr ? distance : vekEuclideanDistance, 0.001f);
        // Only this grouping scales its prototypes to unit length; the two below return them as
        // they stand in the dataset.
        return prototypeColumns(Z, k, true);
    }
    if (grouping == 1) {
        for (int s = 0; s < n; s++) Z->sample[s].status |= VEK_TRAIN;
        GraphOwn graph(vekCreateGraph(Z));
        graph->is_complete = 1;
        vekIteratedWatersheds(graph.get(), k, 100, 0, 0, true);
        vekMatrix *K = newBank(Z->nfeats, k);
        for (int c = 0; c < k; c++) {
            // centers holds node numbers, and the node gives the sample, so two steps are needed
            // to reach the features of a centre.
            const float *f = Z->sample[graph->node[graph->centers[c]].sample].feat;
            for (int r = 0; r < Z->nfeats; r++) at(K, r, c) = f[r];
        }
        return K;
    }
    if (grouping == 2) {
        for (int s = 0; s < n; s++) Z->sample[s].status |= VEK_TRAIN;
        // A sample has at most n - 1 others as neighbours. The lower bound of 1 keeps the argument
        // positive when there is a single sample.
        KnnGraphPtr graph(vekCreateKnnGraph(Z, std::max(1, n - 1)));
        // The clustering reports how many clusters it formed, which need not be k. The width of
        // the bank and *nkernels both follow the reported number, so no column is reserved for a
        // missing cluster.
        const int c = vekUnsupTrainWithCClusters(graph.get(), k);
        *nkernels = c;
        return prototypeColumns(Z, c, false);
    }
    vekError("Grouping method must be 0 for KMeans, 1 for IW", fn);
}

vekMatrix *vekSelectRelevantKernelsByKmeans(const vekMatrix *kernels, int nkernels, vekVectorDistanceFun distance) {
    constexpr const char *fn = "vekSelectRelevantKernelsByKmeans";
    requireMatrix(kernels, fn, "Kernel bank");
    DataSetPtr Z(kernelsAsSamples(kernels));
    vekRandomSeed(42);
    // A null distance falls back to the Euclidean one. The shown callers come here only with fewer
    // kernels wanted than the bank has, so there are always enough samples for the clusters.
    vekKMeans(Z.get(), nkernels, 100, nullptr, nullptr, distance != nullptr ? distance : vekEuclideanDistance, 0.001f);
    return prototypeColumns(Z.get(), nkernels, false);
}

vekMatrix *vekSelectRelevantKernelsByPCA(const vekMatrix *kernels, int nkernels, float stdev_factor) {
    constexpr const char *fn = "vekSelectRelevantKernelsByPCA";
    requireMatrix(kernels, fn, "Kernel bank");
    DataSetPtr Z(kernelsAsSamples(kernels));
    // Every kernel is made a training sample and the counter is set to match, so flags and count
    // agree when the normalisation and the PCA run. The assignment replaces any earlier status
    // bits.
    for (int s = 0; s < Z->nsamples; s++) Z->sample[s].status = VEK_TRAIN;
    Z->ntrainsamples = Z->nsamples;
    vekNormalizeDataSetByZScoreInPlace(Z.get(), stdev_factor);
    MatrixOwner R(vekRotationMatrixByPCA(Z.get()));
    MatrixOwner T(vekTransposeMatrix(R.get()));
    // The request is capped at the number of columns available, as firstColumns requires. The
    // result can thus be narrower than nkernels, and callers read its ncols.
    return firstColumns(T.get(), std::min(nkernels, T->ncols));
}

vekMatrix *ConsensusKernelbank(const vekFileSet *marker_set, const char *scratch_dir, int noutput_channels,
                               float stdev_factor) {
    constexpr const char *fn = "ConsensusKernelbank";
    requireFileSet(marker_set, fn);
    requireArg(scratch_dir, "Scratch directory", fn);
    if (marker_set->n == 0) vekError("No marker files in %s", fn, scratch_dir);
    std::vector<MatrixOwner> banks;
    // Banks are read in marker file order, which fixes the column order of the joined bank and so
    // makes the selection below repeatable.
    for (long i = 0; i < marker_set->n; i++)
        banks.emplace_back(vekReadMatrix("%s/%s-kernels.npy", scratch_dir, markerName(marker_set, i).c_str()));
    MatrixOwner J(joinBanks(banks, fn));
    // With 12 joined kernels and 16 channels requested, all 12 are returned unchanged. The
    // learners therefore take the channel count from the result and not from the request.
    if (noutput_channels >= J->ncols) return J.release();
    std::printf("number of kernels %d, feature space dimension %d\n", J->ncols, J->nrows);
    // The choice depends on the shape of the joined bank. With 27 rows and 40 kernels PCA is used,
    // and with 75 rows and 40 kernels k-means picks among them. PCA yields new directions, whereas
    // k-means returns columns flagged as prototypes.
    if (J->nrows < J->ncols) {
        vekMatrix *K = vekSelectRelevantKernelsByPCA(J.get(), noutput_channels, stdev_factor);
        std::printf("\n By PCA\n");
        return K;
    }
    vekMatrix *K = vekSelectRelevantKernelsByKmeans(J.get(), noutput_channels, vekEuclideanDistance);
    std::printf("\n By Kmeans\n");
    return K;
}

vekMatrix *LearnKernelBank(const vekMImage *mimg, const vekLabeledSet *markers, const vekAdjRel *A, int nsamples,
                           int nkernels_per_image, int nkernels_per_marker) {
    constexpr const char *fn = "LearnKernelBank";
    requireMImage(mimg, fn);
    requireAdjRel(A, fn);
    DataSetPtr Z(vekComputeSeedDataSet(mimg, markers, A, nsamples));
    std::vector<MatrixOwner> banks;
    // Labels start at 1, so voxels labelled 0 contribute no kernels. Classes without samples are
    // skipped and leave no gap in the joined bank.
    for (int c = 1; c <= Z->nclasses; c++) {
        DataSetPtr Zc(vekExtractSamplesFromClass(Z.get(), c));
        if (!Zc || Zc->nsamples == 0) continue;
        // A fresh copy for each marker, because vekComputeKernelBank lowers the value when a
        // marker has fewer voxels than kernels. Sharing one variable would cut the budget of all
        // later markers as well.
        int nk = nkernels_per_marker;
        banks.emplace_back(vekComputeKernelBank(Zc.get(), &nk, 0, vekEuclideanDistance));
    }
    // The empty bank still has the right number of rows, so joinBanks can combine it with the
    // banks of other images.
    if (banks.empty()) return newBank(Z->nfeats, 0);
    MatrixOwner J(joinBanks(banks, fn));
    // The per-image limit applies only when it is exceeded. Three markers with 5 kernels each give
    // 15, which a limit of 10 reduces to 10 and a limit of 20 leaves alone.
    if (nkernels_per_image < J->ncols) return vekSelectRelevantKernelsByKmeans(J.get(), nkernels_per_image, vekEuclideanDistance);
    return J.release();
}

vekMatrix *KernelBankByPCA(vekDataSet *Z, int *nkernels) {
    constexpr const char *fn = "KernelBankByPCA";
    requireArg(Z, "Dataset", fn);
    requireArg(nkernels, "Number of kernels", fn);
    MatrixOwner R(vekRotationMatrixByPCA(Z));
    MatrixOwner T(vekTransposeMatrix(R.get()));
    *nkernels = std::min(*nkernels, T->ncols);
    return firstColumns(T.get(), *nkernels);
}

void vekStatisticsFromAllSeeds(const vekFileSet *marker_set, const char *scratch_dir, float *mean, float *stdev,
                               float stdev_factor) {
    constexpr const char *fn = "vekStatisticsFromAllSeeds";
    requireFileSet(marker_set, fn);
    requireArg(scratch_dir, "Scratch directory", fn);
    requireArg(mean, "Mean", fn);
    requireArg(stdev, "Stdev", fn);
    if (marker_set->n == 0) vekError("No marker files in %s", fn, scratch_dir);
    std::vector<double> sum, sq;
    long count = 0;
    const int m = visitMarkedVoxels(marker_set, scratch_dir, [&](long, const vekMImage *img, const vekLabeledSet *S) {
        // The first image fixes the number of bands, and the empty vector serves as the sign that
        // none has been seen yet. Every later image must match it, because the second pass indexes
        // all images by this same m.
        if (sum.empty()) sum.assign(img->m, 0.0);
        if (img->m != sum.size()) vekError("All images should have the same number of channels", fn);
        for (; S != nullptr; S = S->next, count++)
            for (std::size_t b = 0; b < sum.size(); b++) sum[b] += img->data->val[static_cast<std::size_t>(S->elem) * img->m + b];
    });
    // Guards both divisions by count further down. Single images without marked voxels are fine
    // here, as long as some image has one.
    if (count == 0) vekError("No marker voxels in %s", fn, scratch_dir);
    // All voxels are pooled, so an image with more marks weighs more. Values 1 and 3 in one image
    // and 8 in another give 12 / 3 = 4, and not 5, the mean of the two image means.
    for (int b = 0; b < m; b++) mean[b] = static_cast<float>(sum[b] / static_cast<double>(count));
    sq.assign(static_cast<std::size_t>(m), 0.0);
    // The deviation needs the finished mean, so the images are read from disk a second time
    // instead of being held in memory together.
    visitMarkedVoxels(marker_set, scratch_dir, [&](long, const vekMImage *img, const vekLabeledSet *S) {
        for (; S != nullptr; S = S->next)
            for (int b = 0; b < m; b++) {
                const double d = img->data->val[static_cast<std::size_t>(S->elem) * img->m + b] - mean[b];
                sq[b] += d * d;
            }
    });
    // Divides by the count itself and not by count - 1. A single marked voxel thus gives 0 without
    // a division by zero, and finishDeviation then turns this into a usable value.
    for (int b = 0; b < m; b++) stdev[b] = static_cast<float>(std::sqrt(sq[b] / static_cast<double>(count)));
    finishDeviation(stdev, m, stdev_factor);
}

void vekStatisticsFromAllSeedsPerImage(const vekFileSet *marker_set, const char *scratch_dir, float *mean,
                                       float *stdev, float stdev_factor) {
    constexpr const char *fn = "vekStatisticsFromAllSeedsPerImage";
    requireFileSet(marker_set, fn);
    requireArg(scratch_dir, "Scratch directory", fn);
    requireArg(mean, "Mean", fn);
    requireArg(stdev, "Stdev", fn);
    visitMarkedVoxels(marker_set, scratch_dir, [&](long i, const vekMImage *img, const vekLabeledSet *S) {
        const int m = static_cast<int>(img->m);
        // Row i of both arrays belongs to marker file i. The caller must provide one row of m
        // floats per marker file, with the same m for all images.
        float *mu = mean + i * m, *sd = stdev + i * m;
        std::vector<double> sum(static_cast<std::size_t>(m), 0.0), sq(static_cast<std::size_t>(m), 0.0);
        long count = 0;
        for (const vekLabeledSet *s = S; s != nullptr; s = s->next, count++)
            for (int b = 0; b < m; b++) sum[b] += img->data->val[static_cast<std::size_t>(s->elem) * m + b];
        // Stricter than the pooled statistics: here every image needs at least one marked voxel,
        // because each is normalised by its own mean and deviation.
        if (count == 0) vekError("No marker voxels in %s", fn, marker_set->files[i]->path);
        for (int b = 0; b < m; b++) mu[b] = static_cast<float>(sum[b] / static_cast<double>(count));
        for (const vekLabeledSet *s = S; s != nullptr; s = s->next)
            for (int b = 0; b < m; b++) {
                const double d = img->data->val[static_cast<std::size_t>(s->elem) * m + b] - mu[b];
                sq[b] += d * d;
            }
        for (int b = 0; b < m; b++) sd[b] = static_cast<float>(std::sqrt(sq[b] / static_cast<double>(count)));
        finishDeviation(sd, m, stdev_factor);
    });
}

vekMatrix *ConsensusBias(const vekFileSet *marker_set, const char *scratch_dir, int nkernels_total, float *bias) {
    constexpr const char *fn = "ConsensusBias";
    requireFileSet(marker_set, fn);
    requireArg(scratch_dir, "Scratch directory", fn);
    if (nkernels_total > 0) requireArg(bias, "Bias", fn);
    std::vector<MatrixOwner> banks;
    int c0 = 0;
    for (long i = 0; i < marker_set->n; i++) {
        const std::string name = markerName(marker_set, i);
        const std::string bank = textf("%s/%s-kernels.npy", scratch_dir, name.c_str());
        // An image whose budget was 0 has neither bank nor bias.
        if (!exists(bank)) continue;
        banks.emplace_back(vekReadMatrix("%s", bank.c_str()));
        int count = 0;
        Buffer<float> b(readCountedFloats(textf("%s/%s-bias.txt", scratch_dir, name.c_str()), &count, fn));
        const int nk = banks.back()->ncols;
        // Bank and bias are written as a pair, so differing counts mean that the files do not
        // belong together. The check comes before the copy, which takes nk values from the buffer.
        if (count != nk) vekError("Bias file of %s holds %d values for %d kernels", fn, name.c_str(), count, nk);
        // bias has room for nkernels_total values only, so the limit is tested before each copy.
        // The test after the loop catches the opposite case of too few kernels.
        if (c0 + nk > nkernels_total) vekError("The banks hold more than %d kernels", fn, nkernels_total);
        std::copy_n(b.get(), nk, bias + c0);
        c0 += nk;
    }
    if (c0 != nkernels_total) vekError("The banks hold %d kernels, not %d", fn, c0, nkernels_total);
    return joinBanks(banks, fn);
}

void vekFLIMLearnModel(const char *orig_dir, const char *markers_dir, const char *param_dir, vekFLIMArch *arch) {
    learnModel(orig_dir, markers_dir, param_dir, arch, false, "vekFLIMLearnModel");
}

void vekFLIMLearnModelPCA(const char *orig_dir, const char *markers_dir, const char *param_dir, vekFLIMArch *arch) {
    learnModel(orig_dir, markers_dir, param_dir, arch, true, "vekFLIMLearnModelPCA");
}

void vekFLIMLearnLayer(const char *activ_dir, const char *markers_dir, const char *param_dir, int param_index,
                       vekFLIMArch *arch, const char *output_dir) {
    constexpr const char *fn = "vekFLIMLearnLayer";
    checkLayerArgs(activ_dir, markers_dir, param_dir, param_index, arch, output_dir, fn);
    const int p = param_index;
    Scratch scratch(param_dir, fn);
    TrainingSet t = listTraining(activ_dir, markers_dir, false, scratch, fn);
    copyTrainingImages(t, activ_dir, scratch);
    MImagePtr first = readScratch(scratch, t.names[0]);
    const int nbands = static_cast<int>(first->m);
    AdjRelPtr A;
    const int factor = layerFactor(arch->layer[0], p, first->zsize > 1, param_dir, A, fn);
    first.reset();
    std::vector<float> mean(static_cast<std::size_t>(nbands)), stdev(static_cast<std::size_t>(nbands));
    // Uses the raw scratch copies, before learnBanks normalises each image with these values.
    vekStatisticsFromAllSeeds(t.markers.get(), scratch.c_str(), mean.data(), stdev.data(), arch->stdev_factor);
    std::printf("\nLayer %d\n", p);
    std::fflush(stdout);
    MatrixOwner K(learnBanks(t, scratch, arch->layer[0], A.get(), mean.data(), stdev.data(), arch->stdev_factor));
    const std::string prefix = textf("%s/conv%d", param_dir, p);
    // Folding alters K in place, so it has to come before the bank is written a few statements
    // below.
    if (biasedMode()) writeBiasFolded(K.get(), nbands, mean.data(), stdev.data(), prefix, fn);
    arch->layer[0].noutput_channels = K->ncols;
    vekWriteMatrix(K.get(), "%s-kernels.npy", prefix.c_str());
    vekWriteMeanStdev(prefix.c_str(), mean.data(), stdev.data(), nbands);
    vekWriteMeanStdev(textf("%s/m-norm%d", param_dir, p).c_str(), mean.data(), stdev.data(), nbands);
    finishLayer(t, scratch, arch, p, factor, param_dir, output_dir, fn);
}

void vekFLIMLearnBiasedLayer(const char *activ_dir, const char *markers_dir, const char *param_dir, int param_index,
                             vekFLIMArch *arch, const char *output_dir) {
    constexpr const char *fn = "vekFLIMLearnBiasedLayer";
    checkLayerArgs(activ_dir, markers_dir, param_dir, param_index, arch, output_dir, fn);
    const int p = param_index;
    Scratch scratch(param_dir, fn);
    TrainingSet t = listTraining(activ_dir, markers_dir, false, scratch, fn);
    const int F = static_cast<int>(t.names.size());
    const vekFLIMLayer &L = arch->layer[0];
    // The channels are shared out evenly, and the first r images take one more. Ten channels over
    // 4 images give q = 2 and r = 2, so the budgets are 3, 3, 2 and 2. With 2 channels over 5
    // images, the last three get 0 and write no bank.
    const int q = L.noutput_channels / F, r = L.noutput_channels % F;
    copyTrainingImages(t, activ_dir, scratch);
    MImagePtr first = readScratch(scratch, t.names[0]);
    const int nbands = static_cast<int>(first->m);
    AdjRelPtr A;
    const int factor = layerFactor(L, p, first->zsize > 1, param_dir, A, fn);
    first.reset();
    const std::size_t cells = static_cast<std::size_t>(F) * nbands;
    std::vector<float> mean(cells, 0.0f), stdev(cells, 0.0f);
    // Each image gets its own mean and deviation, in contrast to vekFLIMLearnLayer, where one pair
    // serves all images.
    vekStatisticsFromAllSeedsPerImage(t.markers.get(), scratch.c_str(), mean.data(), stdev.data(), arch->stdev_factor);
    std::printf("\nLayer %d\n", p);
    std::fflush(stdout);
    int T = 0;
    for (int i = 0; i < F; i++) {
        const std::string &name = t.names[static_cast<std::size_t>(i)];
        const int budget = i < r ? q + 1 : q;
        MImagePtr img = readScratch(scratch, name);
        std::printf("Processing file %s: %d of %d files\n", name.c_str(), i + 1, F);
        std::fflush(stdout);
        const float *mu = mean.data() + static_cast<std::size_t>(i) * nbands;
        const float *sd = stdev.data() + static_cast<std::size_t>(i) * nbands;
        vekNormalizeImageByZScore(img.get(), mu, sd);
        vekWriteMImage(img.get(), textf("%s/%s-norm.mimg", scratch.c_str(), name.c_str()).c_str());
        if (budget == 0) continue;
        LabeledSetPtr seeds(vekMReadSeeds(img.get(), t.markers->files[i]->path));
        LabeledSetPtr comps(LabelMarkers(img.get(), seeds.get()));
        MatrixOwner B(LearnKernelBank(img.get(), comps.get(), A.get(), vekLabeledSetSize(comps.get()), budget,
                                 L.nkernels_per_marker));
        std::printf("\n nkernels %d \n", B->ncols);
        Buffer<float> bias(allocArray<float>(static_cast<std::size_t>(std::max(B->ncols, 1)), fn));
        // The kernels were learned on an image normalised by mu and sd, so those same values must
        // be folded in. Afterwards the banks of all images apply to unnormalised input and can be
        // joined, although each image had different statistics.
        foldBank(B.get(), nbands, mu, sd, bias.get());
        vekWriteBias(textf("%s/%s", scratch.c_str(), name.c_str()).c_str(), bias.get(), B->ncols);
        vekWriteMatrix(B.get(), "%s/%s-kernels.npy", scratch.c_str(), name.c_str());
        // Counts the kernels really learned, which can be fewer than the budget. ConsensusBias
        // insists on exactly this total.
        T += B->ncols;
    }
    Buffer<float> bias(allocArray<float>(static_cast<std::size_t>(std::max(T, 1)), fn));
    MatrixOwner K(ConsensusBias(t.markers.get(), scratch.c_str(), T, bias.get()));
    const std::string prefix = textf("%s/conv%d", param_dir, p);
    vekWriteMatrix(K.get(), "%s-kernels.npy", prefix.c_str());
    vekWriteBias(prefix.c_str(), bias.get(), T);
    arch->layer[0].noutput_channels = K->ncols;
    // The normalisation is already inside weights and biases. Mean 0 and deviation 1 make the
    // stored statistics neutral, so they do not shift or scale the input a second time.
    const std::vector<float> zeros(static_cast<std::size_t>(nbands), 0.0f), ones(static_cast<std::size_t>(nbands), 1.0f);
    vekWriteMeanStdev(prefix.c_str(), zeros.data(), ones.data(), nbands);
    vekWriteMeanStdev(textf("%s/m-norm%d", param_dir, p).c_str(), zeros.data(), ones.data(), nbands);
    finishLayer(t, scratch, arch, p, factor, param_dir, output_dir, fn);
}

void vekFLIMTrain(int layer, const char *param_dir, const char *orig_dir, const char *seeds_dir) {
    constexpr const char *fn = "vekFLIMTrain";
    requireArg(param_dir, "Parameter directory", fn);
    requireArg(orig_dir, "Image directory", fn);
    requireArg(seeds_dir, "Marker directory", fn);
    archLayers(param_dir, layer, fn);
    // The lowest layer to (re)train: down through the layers without parameter files, stopping at
    // the first that has them (its activations are regenerated) or at layer 1.
    int start = layer;
    while (start > 1 && layerFilesAbsent(param_dir, start)) start--;
    // Every layer from start upwards is trained again, since each one learns from the activations
    // of the one below. Asking for layer 4 when only layers 1 and 2 have files gives start = 2,
    // and layers 2, 3 and 4 are trained.
    for (int l = start; l <= layer; l++) trainOne(l, param_dir, orig_dir, seeds_dir);
}

void FLIMExtractFeaturesFromLayer(int layer, const char *param_dir, const char *orig_dir, const char *seeds_dir,
                                  bool flag) {
    constexpr const char *fn = "FLIMExtractFeaturesFromLayer";
    requireArg(param_dir, "Parameter directory", fn);
    requireArg(orig_dir, "Image directory", fn);
    requireArg(seeds_dir, "Marker directory", fn);
    archLayers(param_dir, layer, fn);
    // Training comes first because it writes the parameter files and arch_layer<n>.json that the
    // extraction below reads.
    if (layerFilesAbsent(param_dir, layer)) vekFLIMTrain(layer, param_dir, orig_dir, seeds_dir);
    const std::string output = textf("%s/layer%d/", param_dir, layer);
    const std::string input = layer == 1 ? std::string(orig_dir) : textf("%s/layer%d/", param_dir, layer - 1);
    const std::string list = layer == 1 ? textf("%s/input.csv", param_dir) : textf("%s/layer%d.csv", param_dir, layer - 1);
    // Training leaves activations only for images that have markers, so the directory below may
    // hold fewer files than the original one. In that case the layer below is extracted first, and
    // the recursion ends at layer 1 at the latest.
    if (layer > 1 && filesIn(input) < filesIn(orig_dir)) FLIMExtractFeaturesFromLayer(layer - 1, param_dir, orig_dir, seeds_dir, flag);
    if (!exists(list)) vekError("Cannot open file %s", fn, list.c_str());
    // This also drops activations left by training, which were computed at stride 1 and only for
    // the marked images.
    if (vekDirExists("%s", output.c_str())) vekRemoveDir(output.c_str());
    vekMakeDir(output.c_str());
    FLIMArchPtr arch(vekReadFLIMArch(textf("%s/arch_layer%d.json", param_dir, layer).c_str()));
    vekFLIMExtractFeaturesFromLayer(input.c_str(), list.c_str(), arch.get(), param_dir, layer, output.c_str(), nullptr, -1);
    if (!vekDirExists("%s", output.c_str())) vekMakeDir(output.c_str());
}

vekMatrix *vekFLIMSelectKernelsManual(const char *kernel_bank_path, const char *selected_kernels_path) {
    constexpr const char *fn = "vekFLIMSelectKernelsManual";
    requireArg(kernel_bank_path, "Kernel bank path", fn);
    requireArg(selected_kernels_path, "Selected kernels path", fn);
    MatrixOwner K(vekReadMatrix("%s", kernel_bank_path));
    DeepDictPtr dict(vekReadJson("%s", selected_kernels_path));
    const vekIntArray *sel =
        vekGetGValFromDict(vekInitStrGVal("selected_kernels"), dict.get(), VEK_TYPE_INT_ARRAY).int_array_val;
    // An absent selection counts as empty and gives a bank with all rows and no columns.
    const int n = sel != nullptr ? static_cast<int>(sel->n) : 0;
    // A kernel may be taken once as it is and once negated: each entry copies a whole column, so a
    // selection that repeats entries could ask for any multiple of the bank. The entries are checked
    // in order: the first that names no kernel, or that repeats an earlier one, is reported. The
    // entries seen are kept in a table of the selection's size (never in one over the bank, whose
    // column count a file may make as large as the int range with no weights at all).
    std::unordered_map<long, int> firstEntry; // key 2|e| for e, 2|e| + 1 for its negation -e
    firstEntry.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; i++) {
        // The sign means negation and the magnitude is the column, so -3 takes column 3 times -1.
        // Kernel 0 has no negated form, because -0 is 0. Magnitudes must stay below ncols, which
        // keeps the column accesses below in range.
        const long e = sel->val[i];
        if (std::labs(e) >= K->ncols)
            vekError("Invalid kernel index %d: the bank has %d kernels", fn, sel->val[i], K->ncols);
        const auto [first, fresh] = firstEntry.emplace(2 * std::labs(e) + (e < 0 ? 1 : 0), i);
        if (!fresh) vekError("Kernel index %ld is selected twice, as entries %d and %d", fn, e, first->second, i);
    }
    MatrixOwner R(newBank(K->nrows, n));
    for (int i = 0; i < n; i++) {
        const int e = sel->val[i], c = std::abs(e);
        const float sign = e < 0 ? -1.0f : 1.0f;
        for (int r = 0; r < K->nrows; r++) at(R.get(), r, i) = sign * at(K.get(), r, c);
    }
    if (biasedMode()) {
        Text dir(vekDirname(kernel_bank_path));
        Text base(vekFilename(kernel_bank_path, "-kernels.npy"));
        const std::string prefix = textf("%s/%s", dir.get(), base.get());
        std::printf("%s \n", prefix.c_str());
        int count = 0;
        Buffer<float> bias(readCountedFloats(prefix + "-bias.txt", &count, fn));
        // One bias per kernel of the full bank is required, since the selection indexes the biases
        // by the column numbers checked above.
        if (count != K->ncols) vekError("Bias file %s-bias.txt holds %d values for %d kernels", fn, prefix.c_str(), count, K->ncols);
        std::vector<float> chosen(static_cast<std::size_t>(n));
        for (int i = 0; i < n; i++) {
            std::printf("k %d\n", sel->val[i]);
            chosen[static_cast<std::size_t>(i)] = bias[std::abs(sel->val[i])];
        }
        vekWriteBias(prefix.c_str(), chosen.data(), n);
    }
    return R.release();
}

void vekFLIMConvertModel2BIAS(const vekFLIMArch *arch, int ninput_channels, const char *param_dir,
                              const char *output_dir) {
    constexpr const char *fn = "vekFLIMConvertModel2BIAS";
    requireRecord(arch, fn, "Architecture");
    requireArg(param_dir, "Parameter directory", fn);
    requireArg(output_dir, "Output directory", fn);
    if (ninput_channels < 1) vekError("Invalid number of input channels: %d", fn, ninput_channels);
    if (!vekDirExists("%s", output_dir)) vekMakeDir(output_dir);
    // Tracks the number of channels entering the current layer. Starting from the input channels,
    // it becomes the kernel count of each layer in turn, so the layers must be converted in order.
    int C = ninput_channels;
    for (int l = 1; l <= arch->nlayers; l++) {
        const std::string prefix = textf("%s/conv%d", param_dir, l);
        MatrixOwner K(vekReadMatrix("%s-kernels.npy", prefix.c_str()));
        // Each tap needs one weight per input channel. With 3 channels, 27 rows pass as 9 taps and
        // 28 rows are refused, since foldBank would leave the last row out.
        if (K->nrows % C != 0) vekError("Kernel bank of layer %d has %d rows for %d input channels", fn, l, K->nrows, C);
        std::vector<float> mean(static_cast<std::size_t>(C)), stdev(static_cast<std::size_t>(C));
        vekReadMeanStdev(prefix.c_str(), mean.data(), stdev.data(), C);
        const std::string out = textf("%s/conv%d", output_dir, l);
        // The folding changes K in memory, and the matrix written next to output_dir is the folded
        // one. Both files must come from the same run, because the biases fit only these weights.
        writeBiasFolded(K.get(), C, mean.data(), stdev.data(), out, fn);
        vekWriteMatrix(K.get(), "%s-kernels.npy", out.c_str());
        C = K->ncols;
    }
}

} // extern "C"
