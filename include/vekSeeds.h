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
#include "vekDefs.h"
#include "vekImage.h"
#include "vekLabeledSet.h"
#include "vekList.h"
#include "vekMImage.h"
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
 * element in set order (no z, also for volumes). Fatal "Invalid destination file" when the file
 * cannot be created. */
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
 * "Invalid destination file" when the file cannot be created. */
VEK_API void vekWriteSeeds(vekLabeledSet *seed, vekImage *image, const char *filename, ...) VEK_PRINTF(3, 4);
/* vekReadSeeds for a multiband image, from a plain path: its sizes and offset tables give the
 * scaling and the voxel indices. The caller owns the set (vekDestroyLabeledSet). Fatal "Reading
 * error" reported by "MReadSeeds", as is a file that cannot be opened. */
VEK_API vekLabeledSet *vekMReadSeeds(const vekMImage *img, const char *filename);
/* vekWriteSeeds for a multiband image (its sizes and coordinates), at a plain path. Fatal "Invalid
 * destination file" when the file cannot be created. */
VEK_API void vekMWriteSeeds(vekLabeledSet *seed, const vekMImage *image, const char *filename);

/* Seed-graph file: a line with the count, then "elem marker label" per seed (no handicap). Written
 * in set order at the printf-style path (count 0 for a null set; fatal "Invalid destination file"),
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

VEK_END_DECLS

#endif
