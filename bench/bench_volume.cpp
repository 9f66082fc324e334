// Volume readers, reslicing and axis switches against their floors: a plain memcpy of the voxels
// (what a permutation costs at best), a naive unblocked scatter (what blocking must beat), and the
// raw read of the file's bytes. Files are made once per run in a temporary directory.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vekImage.h"
#include "vekImageSlices.h"
#include "vekMatrix.h"
#include "vekNIfTI.h"
#include "vekReslice.h"

namespace {

// Measures operations on whole volumes as bytes per second, so that library calls and hand-written
// baselines can be read side by side. The in-memory cases fill a cube with pseudo-random voxels,
// then allocate, fill and free one output per iteration. The reading cases share a pair of files
// that are created on first use and deleted at program exit.
vekImage *volume(int n) {
    vekImage *img = vekCreateImage(n, n, n);
    unsigned v = 12345u;
    for (int p = 0; p < img->n; p++) {
        v = v * 1664525u + 1013904223u;
        // Keeps the top 12 bits, so voxels range from 0 to 4095.
        img->val[p] = static_cast<int>(v >> 20);
    }
    return img;
}

// Taking the array by reference preserves its length, so sizeof rows is the full 64 bytes; a
// pointer parameter would copy only a pointer's worth.
vekMatrix *matrixOf(const float (&rows)[16]) {
    vekMatrix *M = vekCreateMatrix(4, 4);
    std::memcpy(M->val, rows, sizeof rows);
    return M;
}

std::string tempDir() {
    char tmpl[] = "/tmp/vek-bench-XXXXXX";
    // mkdtemp replaces the X characters in place, so tmpl holds the real path afterwards. The
    // caller has to remove the directory.
    if (mkdtemp(tmpl) == nullptr) std::abort();
    return tmpl;
}

void cube(benchmark::internal::Benchmark *b) { b->Arg(256)->Arg(512)->Unit(benchmark::kMillisecond); }

// The operation is a template argument, so each axis switch becomes a benchmark of its own with
// the function's name in the report.
template <vekImage *(*Op)(const vekImage *)>
void BM_Switch(benchmark::State &state) {
    vekImage *img = volume(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        vekImage *out = Op(img);
        benchmark::DoNotOptimize(out->val);
        vekDestroyImage(&out);
    }
    // Counts each voxel once at 4 bytes, though it is both read and written: a side of 512 gives
    // 536870912 bytes per iteration. The baselines count the same way.
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(img->n) * 4);
    vekDestroyImage(&img);
}

} // namespace

BENCHMARK(BM_Switch<vekSwitchXByY>)->Apply(cube);
BENCHMARK(BM_Switch<vekSwitchXByZ>)->Apply(cube);
BENCHMARK(BM_Switch<vekSwitchYByZ>)->Apply(cube);
BENCHMARK(BM_Switch<vekInvertX>)->Apply(cube);

// The floor of any permutation: allocate and copy every voxel once.
static void BM_MallocMemcpy(benchmark::State &state) {
    vekImage *img = volume(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        // Allocation stays inside the loop because the library operations also return a new image
        // each time.
        int *out = static_cast<int *>(std::malloc(sizeof(int) * static_cast<size_t>(img->n)));
        std::memcpy(out, img->val, sizeof(int) * static_cast<size_t>(img->n));
        benchmark::DoNotOptimize(out);
        std::free(out);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(img->n) * 4);
    vekDestroyImage(&img);
}
BENCHMARK(BM_MallocMemcpy)->Apply(cube);

// x and z traded by a plain triple loop in input order: the scatter that blocking improves on.
static void BM_NaiveSwitchXByZ(benchmark::State &state) {
    vekImage *img = volume(static_cast<int>(state.range(0)));
    const int X = img->xsize, Y = img->ysize, Z = img->zsize;
    for (auto _ : state) {
        int *out = static_cast<int *>(std::calloc(static_cast<size_t>(img->n), sizeof(int)));
        for (int z = 0; z < Z; z++)
            for (int y = 0; y < Y; y++)
                for (int x = 0; x < X; x++) {
                    // The output has sides Z, Y, X and its y axis is reversed. With side 256,
                    // voxel (1, 0, 2) moves from index 131073 to 2 + 255 * 256 + 65536 = 130818.
                    // Neighbours along x land Z * Y elements apart, which is what makes this order
                    // slow.
                    out[z + static_cast<int64_t>(Y - 1 - y) * Z + static_cast<int64_t>(x) * Z * Y] =
                        img->val[x + static_cast<int64_t>(y) * X + static_cast<int64_t>(z) * X * Y];
                }
        benchmark::DoNotOptimize(out);
        std::free(out);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(img->n) * 4);
    vekDestroyImage(&img);
}
BENCHMARK(BM_NaiveSwitchXByZ)->Apply(cube);

// The NIfTI reader's reorientations: RAS to LPS (x and y reversed) and an axis swap.
static void BM_Reslice(benchmark::State &state) {
    vekImage *img = volume(static_cast<int>(state.range(0)));
    const float flip[16] = {-1, 0, 0, 0, 0, -1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    // Maps (x, y, z) to (-y, -x, z), so x and y trade places and both reverse. This matrix and
    // flip are symmetric and read the same by rows or by columns.
    const float swap[16] = {0, -1, 0, 0, -1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    vekMatrix *M = matrixOf(state.range(1) == 0 ? flip : swap);
    for (auto _ : state) {
        vekImage *out = vekResliceImageByTransMatrix(img, M);
        benchmark::DoNotOptimize(out->val);
        vekDestroyImage(&out);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(img->n) * 4);
    vekDestroyMatrix(&M);
    vekDestroyImage(&img);
}
BENCHMARK(BM_Reslice)->ArgNames({"n", "swap"})->Args({256, 0})->Args({256, 1})->Unit(benchmark::kMillisecond);

// Reading: a .nii.gz 256^3 int16 volume and a .nii 512^3 float32 one, written once; the .nii read is
// compared with reading its bytes into memory.
namespace {

struct Files {
    std::string dir, gz, raw;
    Files() {
        dir = tempDir();
        gz = dir + "/vol.nii.gz";
        raw = dir + "/vol.nii";
        vekImage *img = vekCreateImage(256, 256, 256);
        // The value is 7 times x plus the slice number modulo 100: p = 65537 gives 7 + 1 = 8, and
        // the maximum is 1785 + 99 = 1884.
        for (int p = 0; p < img->n; p++) img->val[p] = (p % 256) * 7 + (p / 65536) % 100;  // compressible, 16-bit
        vekWriteImageNIfTIGZip(img, "%s", gz.c_str());
        vekDestroyImage(&img);

        vekNIfTI1Header h{};
        // Value-initialisation zeroes every field that is not set below.
        h.sizeof_hdr = 348;
        h.dim[0] = 3;
        h.dim[1] = h.dim[2] = h.dim[3] = 512;
        // Code 16 is NIfTI's 32-bit float, and bitpix has to agree with it.
        h.datatype = 16;
        h.bitpix = 32;
        h.pixdim[1] = h.pixdim[2] = h.pixdim[3] = 1.0f;
        // Voxels start after the 348-byte header and the 4 extension bytes written below; all
        // three sizes must change together.
        h.vox_offset = 352.0f;
        h.scl_slope = 1.0f;
        h.sform_code = 1;
        // NIfTI world axes point right, anterior and superior, so the negative x and y rows store
        // the volume in LPS order.
        h.srow_x[0] = -1.0f;
        h.srow_y[1] = -1.0f;
        h.srow_z[2] = 1.0f;
        std::memcpy(h.magic, "n+1", 4);
        std::FILE *fp = std::fopen(raw.c_str(), "wb");
        std::fwrite(&h, 1, 348, fp);
        const char ext[4] = {0, 0, 0, 0};
        std::fwrite(ext, 1, 4, fp);
        const size_t plane = 512 * 512;
        float *buf = static_cast<float *>(std::malloc(plane * sizeof(float)));
        // Writing slice by slice needs a 1 MiB buffer instead of 512 MiB for the whole volume.
        for (int z = 0; z < 512; z++) {
            for (size_t i = 0; i < plane; i++) buf[i] = static_cast<float>((i * 2654435761u) % 10007) * 0.25f - z;
            std::fwrite(buf, sizeof(float), plane, fp);
        }
        std::free(buf);
        std::fclose(fp);
    }
    ~Files() {
        // rmdir removes only an empty directory, so both files go first.
        std::remove(gz.c_str());
        std::remove(raw.c_str());
        rmdir(dir.c_str());
    }
};

const Files &files() {
    // Built on the first call, so a run that selects none of the reading benchmarks writes no
    // files.
    static Files f;
    return f;
}

} // namespace

static void BM_ReadNIfTIGZip256Int16(benchmark::State &state) {
    // Fetched before the loop, which keeps creating the files out of the measured time.
    const std::string &path = files().gz;
    for (auto _ : state) {
        vekImage *img = vekReadImageNIfTI("%s", path.c_str());
        benchmark::DoNotOptimize(img->val);
        vekDestroyImage(&img);
    }
    // Counts the unpacked 16-bit voxels, not the smaller compressed file.
    state.SetBytesProcessed(state.iterations() * int64_t{256} * 256 * 256 * 2);
}
BENCHMARK(BM_ReadNIfTIGZip256Int16)->Unit(benchmark::kMillisecond);

static void BM_ReadNIfTI512Float32(benchmark::State &state) {
    const std::string &path = files().raw;
    for (auto _ : state) {
        vekImage *img = vekReadImageNIfTI("%s", path.c_str());
        benchmark::DoNotOptimize(img->val);
        vekDestroyImage(&img);
    }
    state.SetBytesProcessed(state.iterations() * int64_t{512} * 512 * 512 * 4);
}
BENCHMARK(BM_ReadNIfTI512Float32)->Unit(benchmark::kMillisecond);

static void BM_FreadBytes512Float32(benchmark::State &state) {
    const std::string &path = files().raw;
    const size_t bytes = size_t{512} * 512 * 512 * 4;
    for (auto _ : state) {
        std::FILE *fp = std::fopen(path.c_str(), "rb");
        char *buf = static_cast<char *>(std::malloc(bytes));
        // Skips the header and extension, so this baseline moves exactly the voxel bytes that the
        // .nii reader is credited with.
        std::fseek(fp, 352, SEEK_SET);
        benchmark::DoNotOptimize(std::fread(buf, 1, bytes, fp));
        std::fclose(fp);
        std::free(buf);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
}
BENCHMARK(BM_FreadBytes512Float32)->Unit(benchmark::kMillisecond);
