/* Border voxels of images and objects, conversions between voxel containers and images, and seed
 * files tied to an image.
 *
 * Voxels are named by their index p = x + tby[y] + tbz[z]; scans run in raster order. Sets
 * (vekSet, vekLabeledSet) built by a scan push each element at the head, so they list the last
 * voxel found first; lists (vekList) and int arrays keep raster order. Labelled sets made here give
 * their entries marker -1 and handicap 0 unless stated otherwise.
 *
 * A border test walks the relation's displacements in stored order from the second one on (the
 * first is the origin). Where a relation may be null, a circle of radius 1.0 (planar images,
 * zsize < 2) or a sphere of radius 1.0 (volumes) is made and freed inside.
 *
 * Every set or list element written into an image must be a voxel of it: anything else is the
 * fatal error "Invalid element %d: outside [0, %d)". Returned sets, lists, arrays, bit maps and
 * images are new and owned by the caller (vekDestroySet, vekDestroyLabeledSet, vekDestroyList,
 * vekDestroyIntArray, vekDestroyBMap, vekDestroyImage). */
#ifndef VEK_SEEDS_H
#define VEK_SEEDS_H

#include "vekAdjacency.h"
#include "vekBMap.h"
#include "vekBasicDataTypes.h"
#include "vekBoundingBox.h"
#include "vekColor.h"
#include "vekDataSet.h"
#include "vekDefs.h"
#include "vekGQueue.h"
#include "vekImage.h"
#include "vekLabeledSet.h"
#include "vekList.h"
#include "vekMImage.h"
#include "vekMatrix.h"
#include "vekSet.h"
#include "vekTypedArrays.h"

VEK_BEGIN_DECLS

/* ---- Borders ---- */

/* The voxels on the faces of img's domain. Planar: the column x = 0, the column x = xsize-1, then
 * (when xsize > 2) the rows y = 0 and y = ysize-1 without their ends, each inserted in increasing
 * order, so the set starts with the last one. Volumes: the slices z = 0 and z = zsize-1, then (when
 * zsize > 2) the faces x = 0 and x = xsize-1 and (when xsize > 2 too) y = 0 and y = ysize-1 of the
 * slices in between. A domain one voxel thick along an axis lists the coinciding faces twice. */
VEK_API vekSet *vekImageBorderSet(vekImage *img);
/* The same voxels in the same order, each with label 0. */
VEK_API vekLabeledSet *vekImageBorderLabeledSet(vekImage *img);

/* The non-zero voxels with a neighbour outside the image or of another value. Ain may be null. */
VEK_API vekSet *vekObjectBorderSet(vekImage *label_img, vekAdjRel *Ain);
/* The zero voxels with a neighbour inside the image of another value. Ain may be null. */
VEK_API vekSet *vekBackgroundBorderSet(vekImage *label_img, vekAdjRel *Ain);
/* A bit map of label->n bits set at the object border voxels (as vekObjectBorderSet under A, which
 * is required); their number goes to *n_border_spels. */
VEK_API vekBMap *vekObjectBorderBitMap(vekImage *label, vekAdjRel *A, int *n_border_spels);
/* The object border voxels under A (required), each labelled with its own value. */
VEK_API vekLabeledSet *vekMultiObjectBorderLabeledSet(vekImage *img, vekAdjRel *A);
/* A new image of label_img's domain and voxel sizes holding, at each object border voxel, its
 * label (keep_border_labels true) or 1 (false); 0 elsewhere. A neighbour outside the image makes a
 * voxel a border voxel only when include_image_frame is true. Ain may be null. The caller owns the
 * result (vekDestroyImage). Parallel over the voxels. */
VEK_API vekImage *vekObjectBorders(vekImage *label_img, vekAdjRel *Ain, bool keep_border_labels,
                                   bool include_image_frame);

/* ---- Conversions ---- */

/* Pushes the index of every non-zero voxel of mask, in raster order, onto the existing set *S.
 * Fatal "Image is NULL" for a null mask, "Set is NULL" for a null S. */
VEK_API void vekMaskImageToSet(vekImage *mask, vekSet **S);
/* A new image of the given sizes: 1 at the elements of S, 0 elsewhere. */
VEK_API vekImage *vekMaskImageFromSet(vekSet *S, int xsize, int ysize, int zsize);
/* Writes obj into img at the elements of S, of L, or of iarr (parallel over the array). */
VEK_API void vekSetToImage(vekSet *S, vekImage *img, int obj);
VEK_API void vekListToImage(vekList *L, vekImage *img, int obj);
VEK_API void vekIntArrayToImage(vekIntArray *iarr, vekImage *img, int obj);
/* Writes each element's label (plus 1 when increment_label) into img, in set order. */
VEK_API void vekLabeledSetToImage(vekLabeledSet *S, vekImage *img, bool increment_label);
/* Writes each element's label into img, in set order. */
VEK_API void vekWriteSeedsOnImage(vekImage *img, vekLabeledSet *S);
/* A new image of image's sizes (default voxel sizes), -1 everywhere, then each seed's label at its
 * voxel in set order (a later seed on the same voxel wins). */
VEK_API vekImage *vekSeedImageFromLabeledSet(vekLabeledSet *labeled_set, vekImage *image);
/* The voxels with value > 0 labelled with their value; with decrement, labelled value - 1. */
VEK_API vekLabeledSet *vekLabeledSetFromSeedImage(vekImage *seed_image, bool decrement);
/* Every voxel whose value is not -1, labelled with its value, with marker[p] and handicap[p]; the
 * three images share one domain. */
VEK_API vekLabeledSet *vekLabeledSetFromSeedImageMarkersAndHandicap(vekImage *seed_image, vekImage *marker,
                                                                    vekImage *handicap);
/* The indices of the non-zero voxels of mask, in raster order. */
VEK_API vekList *vekMaskToList(vekImage *mask);
VEK_API vekIntArray *vekMaskToIntArray(vekImage *mask);
/* The voxels with value > 0. */
VEK_API vekSet *vekObjectToSet(vekImage *label_img);
/* The voxels with value > 0, labelled with their value. */
VEK_API vekLabeledSet *vekObjectToLabeledSet(vekImage *label_img);
/* The voxels with value > 0, labelled with their value, or value - 1 when decrement_label. */
VEK_API vekLabeledSet *vekRegionsToLabeledSet(vekImage *label, bool decrement_label);
/* The values (not the indices) of the voxels with value > 0, in raster order, one entry per voxel. */
VEK_API vekList *vekObjectsToList(vekImage *label_img);
/* The voxels of value 255 (label 1) and of value 0 (label 0); other values are left out. */
VEK_API vekLabeledSet *vekFuzzyModelToLabeledSet(vekImage *model);
/* Writes a planar seed file at the plain path: "count xsize ysize" of img, then "x y 0 label 0" per
 * element in set order (no z, also for volumes). Fatal "Invalid destination file: %s" (the system's
 * reason) when the file cannot be created. */
VEK_API void vekWriteSeeds2D(const char *path, vekLabeledSet *S, vekImage *img);

/* ---- Seed files tied to an image ----
 *
 * A seed file holds a header "count xsize ysize" (planar images, zsize <= 1) or
 * "count xsize ysize zsize", then one line per seed "x y marker label handicap" or
 * "x y z marker label handicap". Coordinates are those of the image the file was written for; a
 * reader rescales them to its own image. */

/* Reads the seed file named by the printf-style path for img: each coordinate is multiplied by
 * (image size / file size) in single precision and truncated; seeds that land outside the image are
 * dropped, and so is every seed after the first that lands on a voxel. The set lists the kept seeds
 * in the reverse of their file order; null when none is kept or the count is 0 or less. Fatal
 * "Reading error" for a short header or seed line or a file size of 0 or less. */
VEK_API vekLabeledSet *vekReadSeeds(vekImage *img, const char *filename, ...) VEK_PRINTF(2, 3);
/* Writes seed (may be null: count 0) for image at the printf-style path, lines in set order. Fatal
 * "Invalid destination file: %s" (the system's reason) when the file cannot be created. */
VEK_API void vekWriteSeeds(vekLabeledSet *seed, vekImage *image, const char *filename, ...) VEK_PRINTF(3, 4);
/* vekReadSeeds for a multiband image, from a plain path: its sizes and offset tables give the
 * scaling and the voxel indices. The caller owns the set (vekDestroyLabeledSet). Fatal "Reading
 * error" reported by "MReadSeeds", as is a file that cannot be opened. */
VEK_API vekLabeledSet *vekMReadSeeds(const vekMImage *img, const char *filename);
/* vekWriteSeeds for a multiband image (its sizes and coordinates), at a plain path. Fatal "Invalid
 * destination file" when the file cannot be created. */
VEK_API void vekMWriteSeeds(vekLabeledSet *seed, const vekMImage *image, const char *filename);

/* Seed-graph file: a line with the count, then "elem marker label" per seed (no handicap). Written
 * in set order at the printf-style path (count 0 for a null set; fatal "Invalid destination file: %s"),
 * read from a plain path in the reverse of file order with handicap 0, elements as they stand and
 * repeats kept (null for a count of 0 or less; fatal "Reading error" for a short line). */
VEK_API void vekWriteSeedsGraph(vekLabeledSet *seed, const char *filename, ...) VEK_PRINTF(2, 3);
VEK_API vekLabeledSet *vekReadSeedsGraph(const char *filename);

/* Unlinks from *s every entry labelled -1 (a removal marker) and returns their elements as a new
 * set, the last one found first; null, with *s unchanged, when there is none. The other entries keep
 * their order. */
VEK_API vekSet *vekExtractRemovalMarkers(vekLabeledSet **s);

/* ---- Regional extrema and h-basins ---- */

/* A new image (default voxel sizes) holding 255 at one voxel of each regional minimum of img (a
 * connected plateau, under the 4-neighbourhood in planar images and the 6-neighbourhood in volumes,
 * lower than all its neighbours): the plateau's voxel of lowest index; 0 elsewhere. img is only
 * read. */
VEK_API vekImage *vekRegionalMinima(const vekImage *img);
/* The same for regional maxima (plateaus higher than all their neighbours). */
VEK_API vekImage *vekRegionalMaxima(const vekImage *img);
/* The same on img restricted to the voxels whose mask value is non-zero: only those are marked or
 * taken as neighbours. mask must have img's domain (fatal error of vekVerifyImageDomains). */
VEK_API vekImage *vekRegionalMinimaInRegion(const vekImage *img, const vekImage *mask);
VEK_API vekImage *vekRegionalMaximaInRegion(const vekImage *img, const vekImage *mask);
/* The depth, up to H, to which the closing by reconstruction of img from img + H fills each basin
 * (vekSuperiorRec(img, img + H) - img), as a new image with img's voxel sizes. Fatal "Invalid depth
 * for basins" for H <= 0. */
VEK_API vekImage *vekHBasins(const vekImage *img, int H);
/* vekHBasins of the complement of img (its maximum minus each value): the height, up to H, by
 * which the opening by reconstruction cuts each dome. Fatal "Invalid height for domes" for H <= 0. */
VEK_API vekImage *vekHDomes(const vekImage *img, int H);

/* ---- Connected components ----
 *
 * Components are numbered 1, 2, ... in the raster order of their first voxel; the background is
 * 0. Under a symmetric relation (every displacement's opposite is in it too) the three labellers
 * give one same numbering of the components; under any other relation vekEasyLabelComp and
 * vekFastLabelComp grow each component from its first voxel along the displacements only, while
 * vekLabelComp joins the voxels a displacement links in either direction. Where the relation may
 * be null, the operation makes a circle (zsize < 2) or a sphere of the radius it states and frees
 * it; a given relation is used unchanged and never freed. Label images are new, of the input's
 * domain and voxel sizes, and owned by the caller (vekDestroyImage); labelled sets too
 * (vekDestroyLabeledSet). Large images are labelled in parallel. */

/* The components of the non-zero voxels of bin connected under A (required). */
VEK_API vekImage *vekEasyLabelComp(const vekImage *bin, const vekAdjRel *A);
/* The components of voxels of one same non-zero value connected under Ain (null: radius 1.45 in
 * 2-D, 1.74 in 3-D), so touching objects of different values stay apart. The result is made like
 * bin (vekCreateImageFromImage: colour planes when bin has them). */
VEK_API vekImage *vekFastLabelComp(const vekImage *bin, const vekAdjRel *Ain);
/* The components of the non-zero voxels of bin connected under A (null: radius sqrt(2) in 2-D,
 * sqrt(3) in 3-D). */
VEK_API vekImage *vekLabelComp(const vekImage *bin, const vekAdjRel *A);
/* The root of p in a parent image (each voxel holding the index of its parent, a root its own):
 * every voxel on the walk is pointed straight at the root (label is modified). Fatal "Invalid
 * element %d: outside [0, %d)" for a voxel or parent outside the image, and "The parent links of
 * voxel %d form a cycle" for a walk that never reaches a root. */
VEK_API int vekRootVoxel(vekImage *label, int p);
/* (voxel, label) for every labelled voxel of vekFastLabelComp(bin, A), pushed in raster order (the
 * set starts with the last voxel). */
VEK_API vekLabeledSet *vekLabelCompSet(const vekImage *bin, const vekAdjRel *A);
/* The object border voxels of label_img (vekObjectBorders with the image frame, under the radius-1
 * relation), numbered by their border components: borders of one object connected under Ain (null:
 * radius sqrt(2) in 2-D, sqrt(3) in 3-D) form one component, as vekFastLabelComp numbers them. */
VEK_API vekImage *vekFindAndLabelObjectBorders(const vekImage *label_img, const vekAdjRel *Ain);
/* (voxel, border-component number) for every non-zero voxel of vekFindAndLabelObjectBorders(bin,
 * A), pushed in raster order. */
VEK_API vekLabeledSet *vekLabelObjBorderSet(const vekImage *bin, const vekAdjRel *A);
/* The connected regions of equal non-zero value under adj_rel (required), numbered 1, 2, ... in the
 * order of their first voxel; 0 stays 0. No colour planes. */
VEK_API vekImage *vekRelabelRegions(const vekImage *labelled_img, const vekAdjRel *adj_rel);

/* ---- Component selections on binary images ----
 *
 * Components as vekFastLabelComp finds them (a null relation means its default, except for
 * vekComponentArea and the area selections: radius 1.42 in 2-D, 1.74 in 3-D). A kept component
 * keeps the input values of its voxels; every other voxel becomes 0. Ties go to the component whose
 * first voxel comes first. "Invalid number of components" is fatal for K <= 0; a K beyond the
 * number of components keeps them all. */

VEK_API vekImage *vekSelectLargestComp(const vekImage *bin, const vekAdjRel *Ain);
VEK_API vekImage *vekSelectSmallestComp(const vekImage *bin, const vekAdjRel *A);
VEK_API vekImage *vekSelectKLargestComp(const vekImage *bin, const vekAdjRel *A, int K);
VEK_API vekImage *vekSelectKSmallestComp(const vekImage *bin, const vekAdjRel *A, int K);
/* Every foreground voxel holding the voxel count of its component; the background 0. */
VEK_API vekImage *vekComponentArea(const vekImage *bin, const vekAdjRel *A);
/* Components of at least thres voxels, of at most thres voxels, of thres_min to thres_max voxels. */
VEK_API vekImage *vekSelectCompAboveArea(const vekImage *bin, const vekAdjRel *A, int thres);
VEK_API vekImage *vekSelectCompBelowArea(const vekImage *bin, const vekAdjRel *A, int thres);
VEK_API vekImage *vekSelectCompInAreaInterval(const vekImage *bin, const vekAdjRel *A, int thres_min, int thres_max);

/* ---- Region selections on label images ----
 *
 * A region is every voxel of one label value, connected or not; each value from 1 to the maximum
 * counts, so a value no voxel carries is a region of area 0. Values are indices here: an image
 * holding a negative value is refused ("Label image holds the negative label %d: labels must be
 * >= 0"). Ties go to the smaller label. Results carry the input's voxel sizes. */

/* Every voxel holding the voxel count of its label; background voxels 0. */
VEK_API vekImage *vekRegionArea(const vekImage *label);
/* The largest region keeping its label (made like the input), all else 0. */
VEK_API vekImage *vekSelectLargestRegion(const vekImage *label_img);
/* The smallest region (an absent value being the smallest) as 1, all else 0. */
VEK_API vekImage *vekSelectSmallestRegion(const vekImage *label);
/* The regions of at least thres voxels (of fewer than thres voxels) relabelled 1, 2, ... in the
 * order of their values, in a copy of label; an absent value that passes takes a number too. */
VEK_API vekImage *vekSelectRegionsAboveArea(const vekImage *label, int thres);
VEK_API vekImage *vekSelectRegionsBelowArea(const vekImage *label, int thres);
/* The regions of min_area to max_area voxels relabelled as above, written into out (label's domain,
 * checked with vekVerifyImageDomains), into a new image, or into label itself. Counts and bounds
 * are compared as unsigned longs: a negative bound acts as a very large one. */
VEK_API void vekSelectRegionsInAreaIntervalAux(const vekImage *label, vekImage *out, int min_area, int max_area);
VEK_API vekImage *vekSelectRegionsInAreaInterval(const vekImage *label, int min_area, int max_area);
VEK_API void vekSelectRegionsInAreaIntervalInplace(vekImage *label, int min_area, int max_area);
/* The K largest (smallest) regions, the j-th labelled j in a new image; "Invalid number of
 * components" for K <= 0. */
VEK_API vekImage *vekSelectKLargestRegions(const vekImage *label, int K);
VEK_API vekImage *vekSelectKSmallestRegions(const vekImage *label, int K);
/* The connected regions of one value (vekRelabelRegions under radius sqrt(2) in 2-D, sqrt(3) in
 * 3-D) with at least thres voxels, relabelled 1, 2, ... in the order of their first voxel, then
 * grown depth first over every other voxel from the last kept voxel backwards: no voxel stays 0
 * unless no region was kept. */
VEK_API vekImage *vekSelectRegionsAboveAreaAndPropagateTheirLabels(const vekImage *label, int thres);
/* The K largest connected regions under A (required), the j-th labelled j, grown as above; "Invalid
 * number of components" for K <= 0. */
VEK_API vekImage *vekSelectKLargestRegionsAndPropagateTheirLabels(const vekImage *label, const vekAdjRel *A, int K);

/* ---- Grid sampling on masks ----
 *
 * A mask is any image: its non-zero voxels are the object. Samples are voxel indices; returned
 * arrays, sets, images and box arrays are new and owned by the caller (vekDestroyIntArray,
 * vekDestroySet, vekDestroyImage, vekDestroyBoundingBoxArray). A planar image is one with
 * zsize < 2 (circles), anything else a volume (spheres). */

/* Object voxels at least `radius` apart, packed as densely as the radius allows. The start voxel is
 * initial_obj_voxel_idx, or, when it is negative, the first object voxel in raster order (fatal
 * "Initial Voxel Index %d is not an object voxel" for a given voxel outside the object or the
 * image, "Binary mask has no object voxel" when there is none to search); a radius of almost zero
 * (|radius| <= 1e-7) gives the start voxel alone, a negative or NaN radius is fatal ("Invalid
 * radius %f"). Otherwise every sample blocks the object voxels closer than `radius` around it
 * (under _vekFindBestAdjRelForGridSampling) and gives one vote to the others of the relation; the
 * next sample is the unblocked voxel of most votes, the one that reached its count first among
 * equals (a maximum-first bucket queue). The samples come in the order they were chosen, the start
 * voxel first. n_samples <= 0 returns all of them; fewer than there are returns n_samples of them
 * drawn by vekShuffleIntArray (the process's random generator: vekRandomSeed makes the draw
 * repeat); as many or more prints "Warning: Number of required samples %ld is >= total number of
 * sampling voxels %ld\nAll sampling points will be considered\n" on standard output and returns
 * all of them. Linear in the samples times the relation's size. */
VEK_API vekIntArray *vekGridSamplingOnMask(const vekImage *bin_mask, float radius, int initial_obj_voxel_idx,
                                           long n_samples);
/* The radius that makes vekGridSamplingOnMask give about n_samples samples, by bisection from
 * sqrt(A / (n pi)) (planar) or (3A / (4 pi n))^(1/3) (volumes) times pi/2, A the object's voxel
 * count: the search stops once a count lies within 5 of n_samples (n_samples / 20 from 120 on) or
 * the bracket is 1e-7 wide, and returns the radius of the closest count found (the first one among
 * equals). 0 for n_samples 1. Fatal "Invalid number of samples %d: at least 1 is needed" and
 * "Binary mask has no object voxel". About 30 runs of the sampler at most. */
VEK_API float vekEstimateGridOnMaskSamplingRadius(const vekImage *bin_mask, int initial_obj_voxel_idx, int n_samples);
/* The relation the grid sampler walks: a circle (sphere when is3D) of radius radius + 0.1 c for the
 * first c = 0, 1, ... whose boundary displacements under the 8-neighbourhood (26-neighbourhood)
 * (vekAdjacencyBoundaries) all lie at least `radius` from the origin, so that it reaches at least
 * that far on every side. Origin first, then by distance. New, released with vekDestroyAdjRel. */
VEK_API vekAdjRel *_vekFindBestAdjRelForGridSampling(bool is3D, float radius);
/* Grid samples of every component of label_img (voxels of one same non-zero value connected under
 * the 8-neighbourhood, 26 in volumes): component i of area a_i gets round(a_i / F * min(n_samples,
 * F)) samples (F the labelled voxels, rounded half away from zero; a share of 0 gives none), placed
 * by vekGridSamplingOnMask with the radius vekEstimateGridOnMaskSamplingRadius finds for it, and
 * kept where mask (label_img's domain) is non-zero. Components are sampled in parallel, each within
 * its bounding box; the set is filled in component order, so it does not depend on the thread
 * count (the last component's last sample first). Null when nothing is kept. */
VEK_API vekSet *vekMultiLabelGridSamplingOnMaskByArea(const vekImage *label_img, const vekImage *mask, int n_samples);
/* The centre voxel (vekGeometricCentersFromLabelImage) of every component, as above, whose share
 * a_i / F of the labelled voxels is at least min_area_perc, kept where mask is non-zero; in
 * component order as above. */
VEK_API vekSet *vekMultiLabelCentroidSamplingOnMaskByArea(const vekImage *label_img, const vekImage *mask,
                                                          float min_area_perc);
/* A binary image (1 at the samples) of obj_map's sizes: the object part, obj_map from
 * (int)(max * thres) to its maximum, sampled by vekMultiLabelGridSamplingOnMaskByArea with
 * round(n_samples * obj_perc) samples, and the background part, from obj_map's minimum to
 * (int)(max * thres), with round(n_samples * (1 - obj_perc)) samples, both counts at least 1 (a
 * voxel at the cut value belongs to both parts); samples kept where mask is non-zero. */
VEK_API vekImage *vekGrayObjMapGridSamplOnMaskByArea(const vekImage *obj_map, const vekImage *mask, int n_samples,
                                                     float thres, float obj_perc);
/* The same parts: the object part sampled by vekMultiLabelCentroidSamplingOnMaskByArea with
 * min_area_perc, the background part by vekMultiLabelGridSamplingOnMaskByArea with n_samples. */
VEK_API vekImage *vekGrayObjMapCentrSamplOnMaskByArea(const vekImage *obj_map, const vekImage *mask, int n_samples,
                                                      float thres, float min_area_perc);
/* The centres of patches laid over the domain at the given strides: x = hx, hx + stride_x, ... while
 * x <= xsize - hx and x < xsize (hx = patch_xsize / 2), likewise y, and z for volumes (z = 0 alone
 * when zsize < 2, where patch_zsize and stride_z are not used), filled z outer, x inner, as voxel
 * indices x + y xsize + z xsize ysize. An axis without room for a patch gives an empty array.
 * Fatal "Invalid stride %d: at least 1 is needed", "Invalid patch size %d" (negative sizes) and
 * "Invalid image domain" (a size below 1). */
VEK_API vekIntArray *vekGridSamplingForPatchExtraction(vekImageDomain img_dom, int patch_xsize, int patch_ysize,
                                                       int patch_zsize, int stride_x, int stride_y, int stride_z);
/* One box of side `size` (one slice thick in planar images) per entry of voxel_indices, centred on
 * that voxel (vekCentralizeBoundingBox) and clipped to img's domain (vekFitBoundingBoxOnImageDomain).
 * Every entry must be a voxel of img; fatal "Invalid box size %d: at least 1 is needed". Parallel. */
VEK_API vekBoundingBoxArray *vekBoundingBoxesAroundVoxels(const vekImage *img, const vekIntArray *voxel_indices,
                                                          int size);

/* ---- Path-value, hybrid and saliency sampling ---- */

/* n_samples seeds in order of choice, each the voxel whose intensity-weighted path (the sum of
 * |img(q) - img(p)| along its steps, 4-neighbourhood, 6 in volumes) to the nearest earlier seed
 * costs most, the first-queued among equals. The first seed is the centre voxel ((xsize + 1) / 2,
 * (ysize + 1) / 2, (zsize + 1) / 2, each at most size - 1) without a mask, or
 * vekGeometricCenterVoxel(mask) within the non-zero voxels of mask (img's domain; may be null).
 * One forest is kept across the seeds and updated by _vekPerformDVEKForGridSampling for each new
 * seed, which touches only the new seed's zone. A chosen seed re-enters the choice at cost 0, so an
 * image of constant paths (a constant image) repeats seeds in first-in-first-out order after the
 * centre. Prints "vekGridSamplingByMaxPathValues" on a line of standard output. n_samples <= 0
 * gives an empty array; a mask without object voxel is the fatal error of vekGeometricCenterVoxel.
 * Path costs beyond INT_MAX - 1 are never reached. */
VEK_API vekIntArray *vekGridSamplingByMaxPathValues(const vekImage *img, const vekImage *mask, long n_samples);
/* Grows, from `seeds`, the forest of additive intensity-step costs kept in pathval and label (img's
 * domain): each seed gets its label and cost 0 and is queued in Q (a bucket queue made over
 * pathval's values); a voxel p leaving Q is offered to Q2 (when given: taken out if waiting and
 * queued again with its new cost); each neighbour q under A (from the second displacement) with
 * |img(q) - img(p)| + pathval(p) < pathval(q) takes that cost and p's label (taken out of Q and Q2
 * first when waiting). Voxels that no better path reaches keep their values and labels, so a call per
 * new seed updates a forest differentially. Q must be empty; both queues may be replaced inside
 * when their values outgrow them, always in place (the caller's pointers stay valid). Fatal
 * "Priority Queue (Q) must be != NULL", "Cost Map (pathvals) must be != NULL", "Priority Queue (Q)
 * does not point to Cost Map (pathvals)" (Q not made over pathval's values), "Label Image must be
 * != NULL", and "Priority Queue (%s) holds %d elements for %d voxels" for a queue too small for the
 * image; seeds outside the image are fatal as everywhere. */
VEK_API void _vekPerformDVEKForGridSampling(const vekImage *img, const vekLabeledSet *seeds, const vekAdjRel *A,
                                            vekGQueue *Q, vekImage *pathval, vekImage *label, vekGQueue *Q2);
/* 2m seeds: the m = |G| grid seeds G = vekGridSamplingOnMask(bin_mask, the radius estimated for
 * n_samples / 2, -1, n_samples / 2) (G may hold fewer than n_samples / 2), then, for each grid seed
 * in order, its far voxel: the first voxel in raster order of greatest cost in the seed's tree of
 * the forest of additive intensity-step costs (as _vekPerformDVEKForGridSampling, within the mask)
 * grown from all of G. Prints "vekHybridGridSamplingOnMask" on a line of standard output. Fatal
 * "Binary mask is NULL" and "Invalid number of samples %d: at least 2 are needed". */
VEK_API vekIntArray *vekHybridGridSamplingOnMask(const vekImage *img, const vekImage *bin_mask, int n_samples);
/* The same with the forest grown under the cost (0.08 |img(q) - img(root)|)^3 + |q - p| (floats, no
 * accumulation: a voxel takes a lower such cost from any neighbour, also after it left the heap),
 * and the far voxel chosen by a running maximum kept as an integer (a voxel replaces the choice when
 * its cost exceeds the truncated cost of the current one). Prints
 * "vekHybridGridSamplingOnMaskISFCostFunction" on a line of standard output. */
VEK_API vekIntArray *vekHybridGridSamplingOnMaskISFCostFunction(const vekImage *img, const vekImage *bin_mask,
                                                                int n_samples);
/* At most n_seeds voxels of the mask (may be null: every voxel) of highest score, the score of a
 * voxel being the sum of objsm over it and its neighbours within radius sqrt(r), r =
 * round(sqrt(N / n_seeds)) for N mask voxels; after each pick the scores within radius r around it
 * are damped by 1 - exp(-d^2 / (2 sigma^2)), sigma = r / sigma_ratio. Highest first (a binary heap
 * of doubles); the set starts with the last pick. n_seeds 0 or an empty mask gives null. Fatal
 * "Invalid number of seeds!" outside 0..voxel count, and the domain check's error for a mask of
 * another domain. */
VEK_API vekSet *vekObjSalMapSamplByHighestValue(const vekImage *objsm, const vekImage *mask, int n_seeds,
                                                float sigma_ratio);
/* A binary image (1 at the seeds, objsm's domain): round(num_seeds * obj_perc) seeds of
 * vekObjSalMapSamplByHighestValue on objsm within mask (may be null), then the rest on its
 * complement (vekComplement) within the mask less the object seeds; all seeds go to the object when
 * objsm is constant. Fatal "Invalid number of seeds!", "Invalid object percentage!" (outside
 * [0, 1]) and the domain check's error. */
VEK_API vekImage *vekSamplingByOSMOX(const vekImage *objsm, const vekImage *mask, int num_seeds, float obj_perc,
                                     float sigma_ratio);

/* ---- Seeds from labels and data sets, seed features, frame components ----
 *
 * Seeds are labelled sets; every seed must be a voxel of the image it is used with. Sets made here
 * push each seed at the head (marker -1 and handicap 0 unless stated), so they list the last one
 * found first. */

/* A new image made like comp (vekCreateImageFromImage) where the flat zone of comp (8-neighbourhood,
 * 26 in volumes) around each seed holds the seed's label, plus 1 when incr; the first seed in set
 * order that falls in a zone names it, zones without seeds stay 0. */
VEK_API vekImage *vekLabelComponentsBySeeds(const vekImage *comp, const vekLabeledSet *seeds, bool incr);
/* (voxel, true label - 1) for the samples of Z with a true label above 0: at every voxel p of a
 * region r >= 1 of comp (raster order), for sample r - 1; without comp (may be null), at each
 * sample's id in sample order. Z must be a full training set of image, float image or multiband
 * image reference data with classes: fatal "It requires that a full training set", "Reference data
 * must be an vekImage, vekMImage or vekFImage", "There are no labeled seeds", and "Region %d names
 * no sample of the %d" for a region beyond the samples. */
VEK_API vekLabeledSet *vekDataSetToLabeledSeeds(const vekDataSet *Z, const vekImage *comp);
/* The seeds (reversed, each with its marker and handicap 0) plus, as label-1 seeds with the marker
 * they reach, the voxels of the paths that join the object markers (seeds of label >= 1) and their
 * 4-neighbours (6 in volumes): from the first object seed, a flood visits voxels in increasing
 * order of the complement of the eroded closing of img's basins (closed from the background seeds,
 * label 0, or from the image border when there is none); the first voxel of each further marker it
 * reaches adds its predecessor path back to the first seed. Background seeds are never crossed.
 * Warns "Function only works for binary image" for more than two labels. */
VEK_API vekLabeledSet *vekConnectObjectSeeds(const vekImage *img, const vekLabeledSet *seeds);
/* (id, truelabel - 1) for every sample, in sample order, whose group has a share of samples of that
 * true label greater than purity. Groups index a table of 0..ngroups: fatal "Invalid group %d of
 * sample %d: outside [0, %d]". */
VEK_API vekLabeledSet *vekPropagateSeedsToCluster(const vekDataSet *Z, int truelabel, float purity);
/* The seeds (elem, label) whose label l is frequent enough in their group g (groups at the seed's
 * voxel): the share F of the group's seeds that carry l satisfies F >= 1 - threshold for l ==
 * label, or F > threshold. Shares of group 0 are counts, not shares. Fatal "Invalid label %d: labels
 * must be >= 0" and "Invalid group %d: groups must be >= 0". */
VEK_API vekLabeledSet *vekSelectSeedsForEnhancement(const vekLabeledSet *seeds, const vekImage *groups, int label,
                                                    float threshold);
/* One row per seed (all when label < 0, else those of that label), in the reverse of set order,
 * holding the band values of its voxel in mimg. Owned by the caller (vekDestroyDoubleMatrix). */
VEK_API vekDoubleMatrix *vekSeedsFeatures(const vekLabeledSet *seeds, const vekMImage *mimg, int label);
/* Resizes data (m columns, m = mimg's bands) and label to one row per superpixel holding seeds, in
 * increasing superpixel order: the row is the sum of the band vectors of those seeds divided by m
 * times their number (the mean divided by m), the label 1 when the seeds of label >= 1 outnumber the
 * others, else 0. superpixel shares mimg's domain and holds no negative value. Both records are
 * modified. */
VEK_API void vekSeedsSuperpixelBins(const vekLabeledSet *seeds, const vekMImage *mimg, const vekImage *superpixel,
                                    vekDoubleMatrix *data, vekIntArray *label);
/* A copy of image (a grey image gets neutral chroma first) with every seed painted over its
 * A-neighbourhood (origin included, A required) with colour `label` of ctb_rgb, its three values
 * written as they are into val, Cb and Cr. Fatal "Number of labels is greater than color table
 * size" when a label has no colour, "Invalid label %d: labels must be >= 0". */
VEK_API vekImage *vekDrawDilatedSeeds(const vekImage *image, const vekLabeledSet *seeds, const vekAdjRel *A,
                                      const vekColorTable *ctb_rgb);
/* Clears, in bin, every component of non-zero voxels (8-neighbourhood, 26 in volumes) that touches
 * the first column, the first row or, in volumes, the first slice; components touching only the
 * last ones stay. */
VEK_API void vekRemoveFrameCompInPlace(vekImage *bin);
/* The same on a copy of bin, which is returned. */
VEK_API vekImage *vekRemoveFrameComp(const vekImage *bin);
/* A new image of bin's sizes holding bin's values except in the components (vekFastLabelComp with
 * its default relation) that have a voxel with x <= frame_dx, x >= xsize - 1 - frame_dx, y <=
 * frame_dy or y >= ysize - 1 - frame_dy, or, unless frame_dz < 0, z <= frame_dz or z >= zsize - 1 -
 * frame_dz; those become 0. */
VEK_API vekImage *vekRemoveCompNearFrame(const vekImage *bin, int frame_dx, int frame_dy, int frame_dz);

/* ---- Skeleton points and paths ----
 *
 * Sets built here list voxels in decreasing index order (each pushed at the head during a raster
 * scan), except the path. */

/* The non-zero voxels of skel that have exactly one non-zero neighbour under A (required;
 * displacements after the origin, those leaving the image ignored). */
VEK_API vekSet *vekEndPoints(const vekImage *skel, const vekAdjRel *A);
/* The path from src to dst over the non-zero voxels of skel, a breadth-first search under A
 * (required) in displacement order; the set's head is src, its last element dst (one voxel when
 * src is dst). Fatal "End points must be skeleton points" when src or dst is zero in skel (or not a
 * voxel of it), "Path was not found" when no such path exists. */
VEK_API vekSet *vekFindPathOnSkeleton(const vekImage *skel, const vekAdjRel *A, int src, int dst);
/* Every non-zero voxel of skel. */
VEK_API vekSet *vekSkeletonPoints(const vekImage *skel);

/* ---- Contour walk ----
 *
 * The outer contours of the objects (non-zero pixels) of a planar image are walked keeping the
 * object on the left and the background (or the outside of the image) on the right, a depth-first
 * search over the 8-neighbourhood in clockwise order (vekClockCircular(sqrt(2))) with the side
 * relations L = vekLeftSide(A, 1.0) and R = vekRightSide(A, 1.0). Border pixels are the object
 * pixels with a 4-neighbour of another value or outside the image; pred holds -1 at pixels no walk
 * has visited. The walk does not enter one-pixel-wide parts, and some sharp concave turns stop it. */

/* True when the arc from pixel u (coordinates; z ignored) along displacement i of A to pixel q
 * (index) can be walked: q is a border pixel not yet visited, the pixel u + L[i] lies in the image
 * and in the object, and the pixel u + R[i] lies outside the image or in the background. */
VEK_API bool vekValidArc(const vekBMap *border, const vekImage *pred, const vekImage *bin, const vekAdjRel *A,
                         const vekAdjRel *L, const vekAdjRel *R, vekVoxel u, int i, int q);
/* True when pixel p (a border pixel not yet visited) can start a contour: the search from p finds
 * two valid arcs, counting in *count (set to 0 by the caller) across its branches. */
VEK_API bool vekValidStartingPixel(const vekBMap *border, const vekImage *pred, const vekImage *bin,
                                   const vekAdjRel *A, const vekAdjRel *L, const vekAdjRel *R, int p, int *count);
/* The position of each outer-contour pixel along its contour: each contour starts at its last
 * valid border pixel in index order, which gets the contour's length N, and is numbered back from
 * the pixel that closes it (1) along the walk; pixels off the closed contours, and contours of
 * three pixels, stay 0. A new image of bin's domain and voxel sizes. Fatal "Input image must be a
 * 2D image" unless zsize is 1. */
VEK_API vekImage *vekLabelContPixel(const vekImage *bin);

VEK_END_DECLS

#endif
