// The segmentation robot and segmentation resuming, without a peer that computes the same thing:
// - one robot step (the watershed from the robot's seeds, the error update, each search) on a
//   2048 x 2048 ground truth of two objects and a 128^3 one of a sphere and a cube;
// - resuming a 512 x 512 and a 128^3 three-label ground truth with EDT_MARKER markers: time per
//   step, and markers and steps until every label has Dice 0.95;
// - the resuming watershed (gamma 1) against the differential watershed it generalises, on a
//   2048 x 2048 image from the same 400 seeds (ratio goal about 1);
// - placing markers with the box scan against the whole-image scan, 1024 x 1024.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>

#include "segmentation/detail/resuming.hpp"
#include "vekAdjacency.h"
#include "vekDir.h"
#include "vekImageFile.h"
#include "vekImageGradient.h"
#include "vekImageForest.h"
#include "vekMarkers.h"
#include "vekRobot.h"
#include "vekSegmentationResuming.h"
#include "vekSimilarity.h"
#include "vekWatershed.h"

namespace {

// Builds synthetic label images from per-voxel rules, derives noisy grey pictures from them, and
// times seed-placing and watershed code on the result. The robot cases go through RobotRun, which
// brings a robot to a mid-run state that each timed step then starts from again. The resuming case
// captures the library's printed log and takes its marker and step counts from that text. The
// remaining cases prepare their images and seeds before the loop, and reset whatever the timed
// call writes to with the clock stopped.
vekImage *paint(int xs, int ys, int zs, const std::function<int(int, int, int)> &value) {
    vekImage *img = vekCreateImage(xs, ys, zs);
    for (int z = 0; z < zs; z++)
        for (int y = 0; y < ys; y++)
            for (int x = 0; x < xs; x++) vekImgVal(img, x, y, z) = value(x, y, z);
    return img;
}

// Grey levels per label with a little noise.
vekImage *greyOf(const vekImage *gt) {
    vekImage *grey = vekCopyImage(gt);
    std::mt19937 rng(3);
    std::uniform_int_distribution<int> noise(-6, 6);
    // Label l is centred on 40 + 60 * l with noise of at most 6, so label 0 gives 34 to 46 and
    // label 1 gives 94 to 106: the labels never share a grey value. The fixed generator seed
    // repeats the same picture on every run.
    for (int p = 0; p < grey->n; p++) grey->val[p] = 40 + 60 * gt->val[p] + noise(rng);
    return grey;
}

// The square covers 200 to 899 on both axes and the disc of radius 400 covers x 1100 to 1900, so
// the two objects do not touch.
int twoObjects2048(int x, int y, int) {
    const bool a = x >= 200 && x < 900 && y >= 200 && y < 900;
    const int dx = x - 1500, dy = y - 1400;
    return a || dx * dx + dy * dy <= 400 * 400 ? 1 : 0;
}
// The sphere of radius 30 ends at x = 70 and the box starts at x = 76, which leaves a gap of
// background between them.
int sphereAndCube128(int x, int y, int z) {
    const int dx = x - 40, dy = y - 40, dz = z - 40;
    const bool cube = x >= 76 && x < 116 && y >= 70 && y < 120 && z >= 60 && z < 110;
    return cube || dx * dx + dy * dy + dz * dz <= 900 ? 1 : 0;
}

// A robot over a ground truth, written to a scratch directory, two steps into its run.
struct RobotRun {
    vekRobot *bot = nullptr;
    vekImage *basins = nullptr;
    vekAdjRel *A = nullptr;
    // Borrows gt only during construction: the robot gets its images through files, so the caller
    // may free gt while the run is still alive.
    explicit RobotRun(vekImage *gt) {
        char dir[] = "/tmp/vek-bench-robot-XXXXXX";
        const std::string d = mkdtemp(dir);
        const std::string ext = gt->zsize > 1 ? ".scn" : ".pgm";
        vekImage *grey = greyOf(gt);
        vekWriteImageByExt(grey, "%s", (d + "/orig" + ext).c_str());
        vekWriteImageByExt(gt, "%s", (d + "/gt" + ext).c_str());
        bot = vekCreateRobot((d + "/orig" + ext).c_str(), (d + "/gt" + ext).c_str(), 100, 0.99f);
        // The scratch files go as soon as the robot exists, so nothing later in the run may count
        // on reading them again.
        vekRemoveDir(d.c_str());
        A = gt->zsize > 1 ? vekSpheric(1.0f) : vekCircular(1.0f);
        basins = vekImageBasins(grey, A);
        vekDestroyImage(&grey);
        vekRobotUpdateError(bot);
        // Each round searches for seeds, segments from them and then updates the error, so the
        // timed steps start with seeds, a label map and an error state that belong together.
        for (int step = 0; step < 2; step++) {
            std::fflush(stdout);
            gt->zsize > 1 ? vekRobotFindSeedsEDT3D(bot) : vekRobotFindSeedsMSSkel(bot);
            segment();
            vekRobotUpdateError(bot);
        }
    }
    // Computes the new label map from the robot's current seeds before freeing the old one, then
    // hands it to the robot. It is both part of the set-up and the timed kWatershed step.
    void segment() {
        vekImage *segm = vekWatershed(basins, A, bot->seeds, nullptr);
        vekDestroyImage(&bot->segm);
        bot->segm = segm;
    }
    ~RobotRun() {
        vekDestroyRobot(&bot);
        vekDestroyImage(&basins);
        vekDestroyAdjRel(&A);
    }
};

// The values travel as integer benchmark arguments and show up in the result names, for example
// step:4 for kEDT3D. Reordering them would change what a reported number means.
enum Step { kWatershed, kUpdate, kMSSkel, kCenterOfMass, kEDT3D, kCenterOfMass3D };

void BM_RobotStep(benchmark::State &state) {
    const auto step = static_cast<Step>(state.range(0));
    // The two 3-D searches force the volume whatever the dim argument says; the other steps follow
    // dim.
    const bool volume = step == kEDT3D || step == kCenterOfMass3D || state.range(1) == 3;
    vekImage *gt = volume ? paint(128, 128, 128, sphereAndCube128) : paint(2048, 2048, 1, twoObjects2048);
    RobotRun run(gt);
    vekRobot *bot = run.bot;
    for (auto _ : state) {
        state.PauseTiming();
        // The seed list is copied off the clock because a search may change it, and a longer list
        // would make the next iteration a different problem.
        vekLabeledSet *kept = vekCopyOrderedLabeledSet(bot->seeds);
        state.ResumeTiming();
        switch (step) {
        case kWatershed: run.segment(); break;
        case kUpdate: vekRobotUpdateError(bot); break;
        case kMSSkel: vekRobotFindSeedsMSSkel(bot); break;
        case kCenterOfMass: vekRobotFindSeedsCenterOfMass(bot); break;
        case kEDT3D: vekRobotFindSeedsEDT3D(bot); break;
        case kCenterOfMass3D: vekRobotFindSeedsCenterOfMass3D(bot); break;
        }
        state.PauseTiming();
        vekDestroyLabeledSet(&bot->seeds);
        // The robot takes over the copy, so kept must not be freed here. Clearing converged as
        // well keeps one iteration's outcome from reaching the next.
        bot->seeds = kept;
        bot->converged = false;
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * gt->n);
    vekDestroyImage(&gt);
}
BENCHMARK(BM_RobotStep)
    ->ArgNames({"step", "dim"})
    ->Args({kWatershed, 2})->Args({kUpdate, 2})->Args({kMSSkel, 2})->Args({kCenterOfMass, 2})
    ->Args({kWatershed, 3})->Args({kUpdate, 3})->Args({kEDT3D, 3})->Args({kCenterOfMass3D, 3})
    ->Unit(benchmark::kMillisecond);

// Shapes scale with the side s and the first matching test wins. For s = 512 the ball has centre
// (128, 170, 170) and radius 85, and both boxes span x 256 to 447, with y 64 to 255 for label 2
// and 256 to 383 for label 3. Those two therefore share a border, while the ball stays clear of
// them.
int threeLabels(int x, int y, int z, int s) {
    const int dx = x - s / 4, dy = y - s / 3, dz = z - s / 3;
    if (dx * dx + dy * dy + dz * dz <= (s / 6) * (s / 6)) return 1;
    if (x >= s / 2 && x < 7 * s / 8 && y >= s / 8 && y < s / 2 && z >= 0) return 2;
    if (x >= s / 2 && x < 7 * s / 8 && y >= s / 2 && y < 3 * s / 4) return 3;
    return 0;
}

// Succeeds when every label from 0, the background, up to the largest in gt reaches Dice 0.95. The
// last parameter is ignored, so a threshold passed by the caller has no effect here.
bool allAbove(vekImage *label, vekImage *gt, double) {
    const int L = vekMaximumValue(gt);
    vekDblArray *dice = vekDiceSimilarityMultiLabel(label, gt, L);
    bool ok = true;
    for (int l = 0; l <= L; l++) ok = ok && dice->val[l] >= 0.95;
    vekDestroyDblArray(&dice);
    return ok;
}

// Standard output and error go to a scratch file while alive; report() reads what error got.
class Silenced {
  public:
    // The real descriptors are duplicated first so that they can be put back. Flushing before the
    // redirection sends text already buffered to the real output instead of the capture file.
    Silenced() : file_(std::tmpfile()), out_(dup(1)), err_(dup(2)) {
        std::fflush(stdout);
        std::fflush(stderr);
        dup2(fileno(file_), 1);
        // Both streams share one open file and hence one write position, so they append to each
        // other rather than overwrite.
        dup2(fileno(file_), 2);
    }
    ~Silenced() {
        restore();
        std::fclose(file_);
    }
    // Returns the text of both streams. The real outputs come back first, which also flushes
    // buffered text into the file before it is read from the start.
    std::string report() {
        restore();
        std::rewind(file_);
        std::string text;
        // Lines longer than 255 characters arrive in pieces and are joined again by the appending,
        // so the buffer size does not limit them.
        char line[256];
        while (std::fgets(line, sizeof line, file_) != nullptr) text += line;
        return text;
    }

  private:
    void restore() {
        // A negative out_ means the outputs are already back, so the destructor can follow
        // report() without closing the descriptors twice.
        if (out_ < 0) return;
        // Flushing has to come before dup2, or captured text still in the buffers would appear on
        // the real output.
        std::fflush(stdout);
        std::fflush(stderr);
        dup2(out_, 1);
        dup2(err_, 2);
        close(out_);
        close(err_);
        out_ = err_ = -1;
    }
    std::FILE *file_;
    int out_, err_;
};

void BM_ResumeEDTMarker(benchmark::State &state) {
    const int side = static_cast<int>(state.range(0));
    const bool volume = state.range(1) == 3;
    vekImage *gt = volume ? paint(side, side, side, [side](int x, int y, int z) { return threeLabels(x, y, z, side); })
                          : paint(side, side, 1, [side](int x, int y, int) { return threeLabels(x, y, side / 3, side); });
    vekImage *grey = greyOf(gt);
    vekAdjRel *A = volume ? vekSpheric(1.0f) : vekCircular(1.0f);
    vekImage *basins = vekImageBasins(grey, A);
    int markers = 0, steps = 0;
    double seconds = 0.0;
    for (auto _ : state) {
        // The clock starts before the redirection and stops after the log is read back, so seconds
        // includes that small overhead.
        const auto start = std::chrono::steady_clock::now();
        Silenced quiet;
        vekLabeledSet *S = vekLabelToForestPixelRobotEDT(basins, gt, A, 2, nullptr, 200, 4.0, 5.0, 10.0, 0.95,
                                                         allAbove, vekStopLabelReconstructionByNumInterations, false);
        const std::string report = quiet.report();
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        markers = steps = 0;
        // Each match counts as one step and the number behind it, 12 characters on, is added to
        // markers: "Seeds added 7" gives 7 markers and one step. Advancing at by one keeps find
        // from returning the same match again.
        for (std::size_t at = 0; (at = report.find("Seeds added ", at)) != std::string::npos; at++) {
            markers += std::atoi(report.c_str() + at + 12);
            steps++;
        }
        vekDestroyLabeledSet(&S);
    }
    state.counters["markers"] = markers;
    state.counters["steps"] = steps;
    state.counters["ms_per_step"] = steps > 0 ? 1000.0 * seconds / steps : 0.0;
    vekDestroyImage(&basins);
    vekDestroyAdjRel(&A);
    vekDestroyImage(&grey);
    vekDestroyImage(&gt);
}
// The counters keep the last iteration's values, so with a single iteration they describe the same
// run as the reported time.
BENCHMARK(BM_ResumeEDTMarker)->Args({512, 2})->Args({128, 3})->Unit(benchmark::kMillisecond)->Iterations(1);

// 400 seeds on a grid over 2048 x 2048 noise, labels by quadrant; gt splits the image in two.
void BM_ResumingWatershed(benchmark::State &state) {
    const bool resuming = state.range(0) == 1;
    // Values run from 0 to 250. The largest sum, at x = y = 2047, is about 231 million and fits an
    // int.
    vekImage *img = paint(2048, 2048, 1, [](int x, int y, int) { return (x * 7919 + y * 104729) % 251; });
    vekImage *gt = paint(2048, 2048, 1, [](int x, int, int) { return x < 1024 ? 0 : 1; });
    vekAdjRel *A = vekCircular(1.0f);
    vekLabeledSet *seeds = nullptr;
    for (int i = 0; i < 20; i++)
        for (int j = 0; j < 20; j++) {
            // Coordinates run 51, 153, up to 1989. The first ten lie below 1024, so each quadrant
            // gets 100 seeds.
            const int x = 51 + 102 * i, y = 51 + 102 * j;
            // The label encodes the quadrant: 3 for low x and low y, 2 for high x and low y, 1 for
            // low x and high y, 0 for both high.
            vekInsertLabeledSet(&seeds, x + 2048 * y, (x < 1024) + 2 * (y < 1024));
        }
    for (auto _ : state) {
        state.PauseTiming();
        // Both watersheds write into the forest, so each iteration gets a new one, created and
        // destroyed off the clock.
        vekImageForest *fst = vekCreateImageForest(img, A);
        state.ResumeTiming();
        if (resuming) {
            vekDiffOrientedWatershedResuming(fst, gt, seeds, nullptr, 1.0);
        } else {
            vekDiffWatershed(fst, seeds, nullptr);
        }
        state.PauseTiming();
        vekDestroyImageForest(&fst);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * img->n);
    vekDestroyLabeledSet(&seeds);
    vekDestroyAdjRel(&A);
    vekDestroyImage(&gt);
    vekDestroyImage(&img);
}
BENCHMARK(BM_ResumingWatershed)->ArgName("resuming")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Markers at 200 border voxels of a 1024 x 1024 ground truth, by the box and the whole-image scan.
void BM_MarkerScan(benchmark::State &state) {
    using vek::detail::resuming::Scan;
    const Scan scan = state.range(0) == 0 ? Scan::kBox : Scan::kWholeImage;
    // Depth 341 is 1024 / 3, the ball's centre plane, as in the flat resuming case.
    vekImage *gt = paint(1024, 1024, 1, [](int x, int y, int) { return threeLabels(x, y, 341, 1024); });
    vekImage *grey = greyOf(gt);
    vekAdjRel *A = vekCircular(1.0f);
    vekImage *basins = vekImageBasins(grey, A);
    vekImage *dist = nullptr, *root = nullptr;
    vekLabeledSet *border = vekBorderMarkersDistAndRootForPixelSegmentation(basins, gt, &dist, &root, 9.0);
    vekImage *errcomp = vekRelabelSegmentationErrorComponents(gt, nullptr, A);
    vekImage *seed = vekCreateImage(1024, 1024, 1);
    for (auto _ : state) {
        state.PauseTiming();
        // Markers left from the previous iteration would change the work, so the map returns to -1
        // before each timed pass.
        for (int p = 0; p < seed->n; p++) seed->val[p] = -1;
        state.ResumeTiming();
        int count = 0, marked = 0;
        // Takes the first 200 list entries, or fewer if the list is shorter. Marker numbers are
        // count + 1, so they start at 1 and stay distinct from the -1 fill.
        for (const vekLabeledSet *s = border; s != nullptr && count < 200; s = s->next, count++) {
            marked += vek::detail::resuming::selectSeedsBasedOnEDT(vekGetVoxelCoord(gt, s->elem), gt, dist, root, errcomp,
                                                                   10.0, 4.0, seed, nullptr, count + 1, false, scan);
        }
        benchmark::DoNotOptimize(marked);
    }
    vekDestroyImage(&seed);
    vekDestroyImage(&errcomp);
    vekDestroyLabeledSet(&border);
    vekDestroyImage(&dist);
    vekDestroyImage(&root);
    vekDestroyImage(&basins);
    vekDestroyAdjRel(&A);
    vekDestroyImage(&grey);
    vekDestroyImage(&gt);
}
BENCHMARK(BM_MarkerScan)->ArgName("whole_image")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

} // namespace
