// The segmentation robot: error bookkeeping, the stop test and the four seed searches.
//
// A search lists one candidate centre per class of component (a border-component label of the
// error's distance transform, or an error value), orders the centres by decreasing component size
// and draws markers at them. Component sizes are found once per component by a walk that serves
// every later voxel of it, so a search costs time in proportion to the image.
#include "vekRobot.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "core/detail/ctext.hpp"
#include "core/detail/memory.hpp"
#include "forest/detail/support.hpp"
#include "image/detail/arith.hpp"
#include "image/detail/checks.hpp"
#include "image/detail/neighborhood.hpp"
#include "vekDialog.h"
#include "vekImageFile.h"
#include "vekRepresentation.h"
#include "vekSimilarity.h"
#include "vekSort.h"

namespace {

using namespace vek::detail;
using forest::AdjRelPtr;
using forest::ImagePtr;
using forest::IntStack;
using forest::Marks;

void requireRobot(const vekRobot *bot, const char *fn) { requireArg(bot, "Robot", fn); }

// The members a seed search reads, checked before it reads them.
void requireSearch(const vekRobot *bot, const char *fn) {
    requireRobot(bot, fn);
    requireImage(bot->gt_img, fn, "Ground truth");
    requireImage(bot->error, fn, "Error image");
    requireSameDomain(bot->error, bot->gt_img, fn);
    requireAdjRel(bot->mrk_radius, fn, "Marker relation");
    requireAdjRel(bot->limit_mrk_rad, fn, "Marker clearance relation");
    checkElements(bot->seeds, bot->gt_img->n, fn);
}

// Sizes of the components of equal value of a label image (joined by a neighbour walk), found on
// demand, each component once: size[p] is 0 until p's component is measured.
class ComponentSizes {
  public:
    ComponentSizes(const vekImage *label, const Neighborhood &nb, int *size, const char *fn)
        : label_(label->val), nb_(nb), size_(size), queued_(label->n, fn), fifo_(fn) {}
    // The size of p's component; each(q) is called for every voxel of it when it is measured now.
    template <typename Each>
    int of(int p, Each &&each) {
        if (size_[p] != 0) return size_[p];
        fifo_.clear();
        fifo_.push(p);
        queued_.set(p);
        for (int head = 0; head < fifo_.size(); head++) {
            const int u = fifo_.data()[head];
            nb_.forEach(u, [&](int q) {
                if (label_[q] == label_[u] && !queued_.test(q)) {
                    queued_.set(q);
                    fifo_.push(q);
                }
            });
        }
        const int count = fifo_.size();
        for (int k = 0; k < count; k++) {
            size_[fifo_.data()[k]] = count;
            each(fifo_.data()[k]);
        }
        return count;
    }
    int of(int p) {
        return of(p, [](int) {});
    }

  private:
    const int *label_;
    const Neighborhood &nb_;
    int *size_;
    Marks queued_;
    IntStack fifo_;
};

// The candidate table of a search: per entry a centre (-1: none) and the component size it came
// with.
struct Candidates {
    Candidates(int entries, const char *fn)
        : n(entries), centre(allocArray<int>(static_cast<std::size_t>(entries), fn)),
          size(allocArray<int>(static_cast<std::size_t>(entries), fn)) {
        std::fill_n(centre.get(), entries, -1);
    }
    int n;
    Buffer<int> centre;
    Buffer<int> size;
};

// The largest value of an image, at least 0.
int tableSize(const vekImage *img) { return std::max(vekMaximumValue(img), 0) + 1; }

// Draws markers at the centres of the table, by decreasing component size, until
// max_seed_per_iter markers are drawn; sets `converged` when no seed was inserted.
void placeMarkers(vekRobot *bot, Candidates &table, bool skipCorrect, const char *fn) {
    const vekImage *gt = bot->gt_img;
    const int *error = bot->error->val;
    const vekAdjRel *L = bot->limit_mrk_rad, *M = bot->mrk_radius;
    // The order: vekQuickSort by decreasing size; entries without a centre are skipped.
    Buffer<int> order(allocArray<int>(static_cast<std::size_t>(table.n), fn));
    Buffer<int> key(allocArray<int>(static_cast<std::size_t>(table.n), fn));
    for (int e = 0; e < table.n; e++) {
        order[e] = e;
        key[e] = table.size[e];
    }
    vekQuickSort(key.get(), order.get(), 0, table.n - 1, VEK_DECREASING);

    Marks seeded(gt->n, fn);
    for (const vekLabeledSet *s = bot->seeds; s != nullptr; s = s->next) seeded.set(s->elem);
    const auto inside = [gt](int x, int y, int z) {
        return x >= 0 && x < gt->xsize && y >= 0 && y < gt->ysize && z >= 0 && z < gt->zsize;
    };
    const auto at = [gt](int x, int y, int z) { return x + gt->tby[y] + gt->tbz[z]; };
    int markers = 0, inserted = 0;
    for (int k = 0; k < table.n && markers < bot->max_seed_per_iter; k++) {
        const int p = table.centre[order[k]];
        if (p < 0) continue;
        if (skipCorrect && error[p] == 0) continue;
        const vekVoxel c = vekGetVoxelCoord(gt, p);
        int ux = c.x, uy = c.y, uz = c.z;
        // A displacement that moves the centre along all three axes at once pushes it back from
        // that side (never with a planar relation).
        for (int i = L->n - 1; i >= 1; i--) {
            const int vx = ux + L->dx[i], vy = uy + L->dy[i], vz = uz + L->dz[i];
            if (inside(vx, vy, vz) && vx != ux && vy != uy && vz != uz) {
                ux -= L->dx[i];
                uy -= L->dy[i];
                uz -= L->dz[i];
            }
        }
        const int label = gt->val[p];
        bool clear = true;
        for (int i = 0; i < L->n && clear; i++) {
            const int x = ux + L->dx[i], y = uy + L->dy[i], z = uz + L->dz[i];
            if (inside(x, y, z) && gt->val[at(x, y, z)] != label) clear = false;
        }
        if (!clear) continue;
        markers++;
        for (int i = 0; i < M->n; i++) {
            const int x = ux + M->dx[i], y = uy + M->dy[i], z = uz + M->dz[i];
            if (!inside(x, y, z)) continue;
            const int q = at(x, y, z);
            if (seeded.test(q)) continue;
            seeded.set(q);
            vekInsertLabeledSet(&bot->seeds, q, label);
            inserted++;
        }
    }
    if (inserted == 0) bot->converged = true;
}

// The table entry of voxel p in the distance-transform searches: the border-component label where
// the ground truth is object, 0 (shared by all) where it is background.
inline int entryOf(const int *gt, const int *lab, int p) { return gt[p] != 0 && lab[p] > 0 ? lab[p] : 0; }

// The centroid searches: each error value (entry) gets, at the first of its components in index
// order, the centroid of every voxel measured so far whose component has that component's size.
// Running coordinate sums per size give that centroid without rescanning the size image.
void centerOfMass(vekRobot *bot, const vekAdjRel *A, bool volume, const char *fn) {
    requireSearch(bot, fn);
    const vekImage *err = bot->error;
    const int n = err->n;
    Candidates table(tableSize(err), fn);
    Buffer<int> size(allocArray<int>(static_cast<std::size_t>(n), fn));
    // Coordinate sums and counts per component size: slot[a] (0: none yet) indexes them.
    Buffer<int> slot(allocArray<int>(static_cast<std::size_t>(n) + 1, fn));
    std::vector<std::array<std::int64_t, 4>> sums(1);
    const Neighborhood nb(A, err->xsize, err->ysize, err->zsize, fn);
    ComponentSizes sizes(err, nb, size.get(), fn);
    const int plane = err->xsize * err->ysize;
    for (int p = 0; p < n; p++) {
        const int e = err->val[p];
        if (e < 0 || table.centre[e] >= 0) continue;
        const int a = sizes.of(p, [&](int q) {
            int &k = slot[size[q]];
            if (k == 0) {
                k = static_cast<int>(sums.size());
                sums.push_back({0, 0, 0, 0});
            }
            std::array<std::int64_t, 4> &s = sums[static_cast<std::size_t>(k)];
            s[0] += q % err->xsize;
            s[1] += (q % plane) / err->xsize;
            s[2] += q / plane;
            s[3] += 1;
        });
        if (e == 0 || a <= table.size[e]) continue;
        const std::array<std::int64_t, 4> &s = sums[static_cast<std::size_t>(slot[a])];
        const vekVoxel c{static_cast<int>(s[0] / s[3]), static_cast<int>(s[1] / s[3]),
                         volume ? static_cast<int>(s[2] / s[3]) : 0, 0};
        table.size[e] = a;
        table.centre[e] = vekGetVoxelIndex(err, c);
    }
    placeMarkers(bot, table, false, fn);
}

vekImage *readImage(const char *path, const char *what, const char *fn) {
    requireArg(path, what, fn);
    return vekReadImageByExt("%s", path);
}

} // namespace

vekRobot *vekCreateRobot(const char *orig_path, const char *gt_path, int stop_iter, float stop_acur) {
    constexpr const char *fn = "vekCreateRobot";
    ImagePtr orig(readImage(orig_path, "Image path", fn));
    ImagePtr gt(readImage(gt_path, "Ground-truth path", fn));
    requireSameDomain(orig.get(), gt.get(), fn);
    const int half = vekMaximumValue(gt.get()) / 2;
    for (int p = 0; p < gt->n; p++) gt->val[p] = gt->val[p] > half ? 1 : 0;
    auto *bot = static_cast<vekRobot *>(allocArray<vekRobot>(1, fn));
    bot->stop_iter = stop_iter;
    bot->stop_acur = stop_acur;
    bot->max_seed_per_iter = 1;
    bot->segm = vekCreateImage(orig->xsize, orig->ysize, orig->zsize);
    bot->error = vekCreateImage(orig->xsize, orig->ysize, orig->zsize);
    bot->orig = orig.release();
    bot->gt_img = gt.release();
    bot->mrk_radius = vekCircular(2.0f);
    bot->limit_mrk_rad = vekCircular(3.0f);
    return bot;
}

void vekResetRobotSegmentation(vekRobot *bot) {
    requireRobot(bot, "vekResetRobotSegmentation");
    if (bot->segm != nullptr) vekSetImage(bot->segm, 0);
    if (bot->error != nullptr) vekSetImage(bot->error, 0);
    bot->cur_iter = 0;
    bot->cur_acur = 0.0f;
    bot->converged = false;
    vekDestroyLabeledSet(&bot->seeds);
}

void vekDestroyRobot(vekRobot **bot) {
    if (bot == nullptr || *bot == nullptr) return;
    vekRobot *b = *bot;
    vekDestroyImage(&b->orig);
    vekDestroyImage(&b->error);
    vekDestroyImage(&b->gt_img);
    vekDestroyImage(&b->segm);
    vekDestroyLabeledSet(&b->seeds);
    vekDestroyAdjRel(&b->mrk_radius);
    vekDestroyAdjRel(&b->limit_mrk_rad);
    std::free(b);
    *bot = nullptr;
}

void vekRobotUpdateError(vekRobot *bot) {
    constexpr const char *fn = "vekRobotUpdateError";
    requireRobot(bot, fn);
    requireImage(bot->segm, fn, "Segmentation");
    requireImage(bot->gt_img, fn, "Ground truth");
    requireSameDomain(bot->segm, bot->gt_img, fn);
    // An error image the caller removed or replaced by one of another domain is made anew.
    if (bot->error == nullptr || bot->error->xsize != bot->segm->xsize || bot->error->ysize != bot->segm->ysize ||
        bot->error->zsize != bot->segm->zsize) {
        vekDestroyImage(&bot->error);
        bot->error = vekCreateImage(bot->segm->xsize, bot->segm->ysize, bot->segm->zsize);
    }
    const int *s = bot->segm->val, *g = bot->gt_img->val;
    int *e = bot->error->val;
    for (int p = 0; p < bot->segm->n; p++) e[p] = s[p] == g[p] ? 0 : g[p] + 1;
    bot->cur_iter++;
    bot->cur_acur = static_cast<float>(vekDiceSimilarity(bot->segm, bot->gt_img));
}

void vekRobotPrintInfo(vekRobot *bot) {
    requireRobot(bot, "vekRobotPrintInfo");
    std::printf("Iteration: %d\n", bot->cur_iter);
    printC(stdout, "Accuracy: %f\n", static_cast<double>(bot->cur_acur));
}

bool vekRobotContinue(vekRobot *bot) {
    requireRobot(bot, "vekRobotContinue");
    bool go = true;
    if (bot->cur_acur > bot->stop_acur) {
        printC(stdout, "TOLM Bot has passed the set accuracy:\nCriteria: %f\nCurrent: %f\n",
               static_cast<double>(bot->stop_acur), static_cast<double>(bot->cur_acur));
        go = false;
    }
    if (bot->cur_iter > bot->stop_iter) {
        std::printf("TOLM Bot has finished the desired %d iterations\n", bot->stop_iter);
        go = false;
    }
    if (bot->converged) {
        std::printf("TOLM Bot is not able to insert anymore markers\n");
        return false;
    }
    return go;
}

void vekRobotFindSeedsMSSkel(vekRobot *bot) {
    constexpr const char *fn = "vekRobotFindSeedsMSSkel";
    requireSearch(bot, fn);
    const vekImage *err = bot->error;
    const AdjRelPtr A(vekCircular(std::sqrt(2.0f)));
    vekImage *distOut = nullptr, *labOut = nullptr;
    const FImagePtr skel(vekMSSkel2D(err, A.get(), VEK_INTERIOR, &distOut, &labOut));
    const ImagePtr dist(distOut), lab(labOut);
    const int n = err->n;
    Candidates table(tableSize(lab.get()), fn);
    Buffer<int> skelMax(allocArray<int>(static_cast<std::size_t>(table.n), fn));
    Buffer<int> distMax(allocArray<int>(static_cast<std::size_t>(table.n), fn));
    Buffer<int> size(allocArray<int>(static_cast<std::size_t>(n), fn));
    const AdjRelPtr four(vekCircular(1.0f));
    const Neighborhood nb(four.get(), err->xsize, err->ysize, err->zsize, fn);
    ComponentSizes sizes(lab.get(), nb, size.get(), fn);
    const int *gt = bot->gt_img->val, *lv = lab->val, *dv = dist->val;
    for (int p = 0; p < n; p++) {
        const int a = sizes.of(p);
        const int e = entryOf(gt, lv, p);
        const auto s = static_cast<int>(skel->val[p]);
        if (a >= table.size[e] && s >= skelMax[e] && dv[p] > distMax[e]) {
            table.centre[e] = p;
            table.size[e] = a;
            skelMax[e] = s;
            distMax[e] = dv[p];
        }
    }
    placeMarkers(bot, table, true, fn);
}

void vekRobotFindSeedsEDT3D(vekRobot *bot) {
    constexpr const char *fn = "vekRobotFindSeedsEDT3D";
    requireSearch(bot, fn);
    const vekImage *err = bot->error;
    vekImage *distOut = nullptr, *labOut = nullptr;
    vekEDT3D(bot->error, &distOut, &labOut);
    const ImagePtr dist(distOut), lab(labOut);
    const int n = err->n;
    Candidates table(tableSize(lab.get()), fn);
    Buffer<int> distMax(allocArray<int>(static_cast<std::size_t>(table.n), fn));
    Buffer<int> size(allocArray<int>(static_cast<std::size_t>(n), fn));
    const AdjRelPtr six(vekSpheric(1.0f));
    const Neighborhood nb(six.get(), err->xsize, err->ysize, err->zsize, fn);
    ComponentSizes sizes(lab.get(), nb, size.get(), fn);
    const int *gt = bot->gt_img->val, *lv = lab->val, *dv = dist->val;
    for (int p = 0; p < n; p++) {
        const int a = sizes.of(p);
        const int e = entryOf(gt, lv, p);
        if (a >= table.size[e] && dv[p] > distMax[e]) {
            table.centre[e] = p;
            table.size[e] = a;
            distMax[e] = dv[p];
        }
    }
    placeMarkers(bot, table, true, fn);
}

void vekRobotFindSeedsCenterOfMass(vekRobot *bot) {
    const AdjRelPtr A(vekCircular(1.0f));
    centerOfMass(bot, A.get(), false, "vekRobotFindSeedsCenterOfMass");
}

void vekRobotFindSeedsCenterOfMass3D(vekRobot *bot) {
    const AdjRelPtr A(vekSpheric(1.0f));
    centerOfMass(bot, A.get(), true, "vekRobotFindSeedsCenterOfMass3D");
}

void vekEDT3D(vekImage *label_img, vekImage **dist_out, vekImage **label_out) {
    constexpr const char *fn = "vekEDT3D";
    requireImage(label_img, fn, "Label Image");
    requireArg(dist_out, "Distance output", fn);
    requireArg(label_out, "Label output", fn);
    const AdjRelPtr A(vekSpheric(std::sqrt(2.0f)));
    vekImage *root = nullptr, *pred = nullptr;
    *dist_out = vekEuclDistTrans(label_img, A.get(), VEK_INTERIOR, &root, label_out, &pred);
    vekDestroyImage(&root);
    vekDestroyImage(&pred);
}

void vekObjectVolumeFromVoxel(vekImage *label_img, int p, vekImage *vol, vekFIFO *visit, vekFIFO *mark) {
    constexpr const char *fn = "vekObjectVolumeFromVoxel";
    requireImage(label_img, fn, "Label Image");
    requireImage(vol, fn, "Volume Image");
    requireSameDomain(label_img, vol, fn);
    requireArg(visit, "Visit FIFO", fn);
    requireArg(mark, "Mark FIFO", fn);
    const int n = label_img->n;
    if (visit->n < n || mark->n < n) vekError("The FIFOs hold fewer elements than the image's %d voxels", fn, n);
    checkElement(p, n, fn);
    // A voxel already queued belongs to a component counted before.
    if (vekColorFIFO(visit, p) != VEK_WHITE) return;
    const AdjRelPtr A(vekSpheric(1.0f));
    const Neighborhood nb = neighborhoodOf(A.get(), label_img, fn, Origin::kVisit);
    const int *lv = label_img->val;
    int count = 0;
    vekInsertFIFO(visit, p);
    while (!vekEmptyFIFO(visit)) {
        const int u = vekRemoveFIFO(visit);
        count++;
        nb.forEach(u, [&](int q) {
            if (lv[q] == lv[u] && vekColorFIFO(visit, q) == VEK_WHITE) vekInsertFIFO(visit, q);
        });
    }
    vekInsertFIFO(mark, p);
    while (!vekEmptyFIFO(mark)) {
        const int u = vekRemoveFIFO(mark);
        vol->val[u] = count;
        nb.forEach(u, [&](int q) {
            if (lv[q] == lv[u] && vekColorFIFO(mark, q) == VEK_WHITE) vekInsertFIFO(mark, q);
        });
    }
}
