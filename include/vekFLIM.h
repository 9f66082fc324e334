/* FLIM networks (feature learning from image markers): the architecture record and its JSON file,
 * the files of a model's parameter directory, and the application of a learned network to images
 * (layer by layer, and over whole image sets in batches sized by the free memory).
 *
 * Parameter directory of a model, layer l counted from 1:
 *   "<dir>/conv<l>-kernels.npy"  the kernel bank: a float32 NumPy matrix with one column per kernel
 *                                and one row per tap and input band, row j * nbands + b for tap j of
 *                                the layer's relation (raster order) and band b;
 *   "<dir>/conv<l>-mean.txt", "<dir>/conv<l>-stdev.txt"  one "%f " per input band (no newline);
 *   "<dir>/conv<l>-bias.txt"     "%d\n" (kernel count), then one "%f " per kernel (biased mode).
 * Biased mode is on while the environment variable USE_BIAS is present (its value is not read):
 * layers then do not normalise their input, their banks have the normalisation folded in, taps
 * outside the image take the band means and the layer's bias is added before ReLU.
 *
 * Every record and image returned is new and owned by the caller. Failures are fatal (vekError)
 * and name the reporting function; unreadable parameter files stop with "Cannot open file %s" or
 * "Could not read %d values from %s". */
#ifndef VEK_FLIM_H
#define VEK_FLIM_H

#include "vekAdjacency.h"
#include "vekDataSet.h"
#include "vekDefs.h"
#include "vekFileSet.h"
#include "vekImage.h"
#include "vekKmeans_v2.h"
#include "vekLabeledSet.h"
#include "vekMImage.h"
#include "vekMatrix.h"

VEK_BEGIN_DECLS

/* One layer: convolution, optional ReLU (with the bias in biased mode), pooling with a stride. */
typedef struct vekFLIMLayer {
    int kernel_size[3];      /* kernel extent along x, y, z (z for 3D images only) */
    int dilation_rate[3];    /* distance between taps along x, y, z */
    int nkernels_per_image;  /* kernels kept per training image (learning) */
    int nkernels_per_marker; /* kernels learned per connected marker (learning) */
    int noutput_channels;    /* kernels of the layer: bands of its output */
    bool relu;               /* add the bias (biased mode) and clip at 0 after the convolution */
    char *pool_type;         /* "avg_pool", "max_pool" or "no_pool", owned */
    int pool_size[3];        /* pooling window extent along x, y, z */
    int pool_stride;         /* pooling stride on every axis; 1 keeps the resolution */
} vekFLIMLayer;

typedef struct vekFLIMArch {
    int nlayers;
    vekFLIMLayer *layer;         /* nlayers layers, owned */
    float stdev_factor;          /* added to every deviation computed in learning */
    bool apply_intrinsic_atrous; /* learning dilates later layers by the strides before them */
} vekFLIMArch;

/* ---- Architecture files ---- */

/* The architecture of the JSON file: "stdev_factor" (a number with a fraction), "nlayers", the
 * optional boolean "apply_intrinsic_atrous" (false when absent), then "layer1" .. "layer<n>", each
 * with "conv" ("kernel_size", "dilation_rate": three integers each; "nkernels_per_image",
 * "nkernels_per_marker", "noutput_channels"), "relu" (boolean) and "pooling" ("type" string,
 * "size" three integers, "stride"). A missing key or a value of another type stops with the
 * dictionary's message; an array of fewer than three integers stops naming its key. Released with
 * vekDestroyFLIMArch. */
VEK_API vekFLIMArch *vekReadFLIMArch(const char *filename);
/* Writes the architecture as JSON, keys in the order of the reader's description ("conv" holding
 * "kernel_size", "nkernels_per_marker", "dilation_rate", "nkernels_per_image", "noutput_channels";
 * "pooling" holding "type", "size", "stride"); reading the file back gives the same record. */
VEK_API void vekWriteFLIMArch(const vekFLIMArch *arch, const char *filename);
/* Releases the architecture with its layers and pool types and sets *arch to null; a null address,
 * a null record and a zero-filled record are accepted. */
VEK_API void vekDestroyFLIMArch(vekFLIMArch **arch);

/* ---- Statistics and bias files (prefix "<dir>/conv<l>" without suffix) ---- */

/* Writes nvalues means to "<prefix>-mean.txt" and nvalues deviations to "<prefix>-stdev.txt", each
 * value as "%f " (no newline). */
VEK_API void vekWriteMeanStdev(const char *prefix, const float *mean, const float *stdev, int nvalues);
/* Reads nvalues values from each of the two files into the caller's arrays; a missing file or one
 * holding fewer values is fatal. */
VEK_API void vekReadMeanStdev(const char *prefix, float *mean, float *stdev, int nvalues);
/* Writes "<prefix>-bias.txt": "%d\n" with nvalues, then "%f " per value. */
VEK_API void vekWriteBias(const char *prefix, const float *bias, int nvalues);
/* The values of "<prefix>-bias.txt" in a new array (free()); the file's count sizes it (callers know
 * it from the kernel bank). A count below 0 or fewer values than it announces is fatal. */
VEK_API float *vekReadBias(const char *prefix);

/* ---- Layers ---- */

/* The layer's kernel taps: vekCuboidWithDilationForConv of kernel_size and dilation_rate when dim3D,
 * else vekRectangularWithDilationForConv of their x and y; raster order, the row order of banks.
 * Released with vekDestroyAdjRel. */
VEK_API vekAdjRel *vekFLIMAdjRelFromKernel(vekFLIMLayer layer, bool dim3D);
/* The same with every dilation multiplied by atrous_factor. */
VEK_API vekAdjRel *vekFLIMAdaptiveAdjRelFromKernel(vekFLIMLayer layer, int atrous_factor, bool dim3D);

/* In place: band b of every voxel becomes (v - mean[b]) / stdev[b]. Parallel. */
VEK_API void vekNormalizeImageByZScore(vekMImage *mimg, const float *mean, const float *stdev);

/* Layer arch->layer[layer_index] applied to each of the nimages images with the parameter files of
 * layer number param_index of param_dir, its dilation multiplied by atrous_factor: convolution by
 * one product of the patch matrix and the bank per image (in row blocks), masking, ReLU (plus the
 * bias in biased mode), pooling. Outside biased mode the images are normalised in place. masks
 * (nimages slots, each null or a mask) may be null: a mask's zero voxels get all bands 0 after the
 * convolution; a mask of another size than the layer's output is replaced in the array by a copy
 * subsampled by the smallest factor f with ceil(size / f) equal to the output's size on every axis
 * (none is fatal). Every image must have the first one's band count. Returns a new array (free())
 * of nimages new images. Parallel. */
VEK_API vekMImage **FLIMConvolutionalLayer(vekMImage **mimgs, int nimages, vekImage **masks, const vekFLIMArch *arch,
                                           int layer_index, int param_index, int atrous_factor,
                                           const char *param_dir);

/* Pooling of every band over the box width x height (x depth for 3D images) with dilation
 * atrous_factor (vekRectangularWithDilation / vekCuboidWithDilation): the average divides the sum
 * of the in-domain taps by the full tap count; the maximum takes the largest in-domain tap. With a
 * stride s above 1 the result keeps the voxels whose coordinates are multiples of s
 * (ceil(size / s) per axis); a stride below 1 is the fatal "Stride %d must be at least 1".
 * Parallel. */
VEK_API vekMImage *vekFLIMAtrousAveragePooling(const vekMImage *mimg, int width, int height, int depth,
                                               int atrous_factor, int stride);
VEK_API vekMImage *vekFLIMAtrousMaxPooling(const vekMImage *mimg, int width, int height, int depth,
                                           int atrous_factor, int stride);

/* The voxels of img whose coordinates are multiples of factor: ceil(xsize / f) x ceil(ysize / f) x
 * ceil(zsize / f); a factor of 1 copies the values. factor < 1 is fatal. */
VEK_API vekImage *SubsampleImage(const vekImage *img, int factor);

/* For each band, over the voxels where mask is nonzero (all when mask is null): hi the largest
 * value, lo the smallest value above 0; when hi > lo every voxel becomes (v - lo) / (hi - lo),
 * negative results 0 and voxels outside the mask 0; otherwise the band is left unchanged. */
VEK_API void NormalizeImagePerBand(vekMImage *mimg, const vekImage *mask);

/* Writes the patch of each voxel p of mimg under A into row first_row + p of M (column j * m + b
 * for band b of tap j); columns of taps outside the image are left as they are. M must have
 * A->n * m columns and room for the rows. Parallel. */
VEK_API void MImageToFeatureMatrixAtRow(const vekMImage *mimg, const vekAdjRel *A, vekMatrix *M, int first_row);

/* The image of a file that is not a ".mimg": vekReadImageByExt converted into LABNorm2_CSPACE
 * (three bands). */
VEK_API vekMImage *vekReadInputMImage(const char *filename);

/* ---- Extraction over image sets ----
 *
 * image_list is a file-set CSV of names relative to orig_dir (vekLoadFileSetFromDirOrCSV); the
 * image of name N is "<orig_dir>/<N>", read with vekReadMImage when the first name's extension is
 * ".mimg" and with vekReadInputMImage otherwise. The activation of an image goes to
 * "<feat_dir>/<name without extension>.mimg". When object_dir is given and holds
 * "<name without extension><ext>" (ext the set's extension) that file is the image's object mask.
 * Images of equal sizes are processed in batches (vekFLIMBatchSizeCPU); one image of another size
 * makes the whole set go one image at a time. Progress lines go to standard output. device is
 * accepted and ignored: extraction runs on the processor. */
VEK_API void vekFLIMExtractFeatures(const char *orig_dir, const char *image_list, const vekFLIMArch *arch,
                                    const char *param_dir, const char *feat_dir, const char *object_dir, int device);
/* The same for the one-layer architecture arch (its layer 0) with the parameter files of layer
 * number layer_index; masks are "<object_dir>/<name>.nii.gz" for 3D images and "<name>.png"
 * otherwise. */
VEK_API void vekFLIMExtractFeaturesFromLayer(const char *orig_dir, const char *image_list, const vekFLIMArch *arch,
                                             const char *param_dir, int layer_index, const char *feat_dir,
                                             const char *object_dir, int device);

/* Images per batch: 0.85 times the free memory (MiB) over the largest per-layer estimate, at least
 * 1; an architecture without layers gives INT_MAX (the whole set). Prints the free memory. */
VEK_API int vekFLIMBatchSizeCPU(const vekFLIMArch *arch, int nvoxels, int nbands);

/* The workers of the two set-level operations over the files first..last (inclusive) of fs. */
VEK_API void FLIMExtractFeaturesPerBatch(const vekFileSet *fs, int first, int last, const char *orig_dir,
                                         const vekFLIMArch *arch, const char *param_dir, const char *feat_dir,
                                         const char *object_dir);
VEK_API void FLIMExtractFeaturesPerImage(const vekFileSet *fs, int first, int last, const char *orig_dir,
                                         const vekFLIMArch *arch, const char *param_dir, const char *feat_dir,
                                         const char *object_dir);
VEK_API void FLIMExtractFeaturesFromLayerPerBatch(const vekFileSet *fs, int first, int last, const char *orig_dir,
                                                  const vekFLIMArch *arch, const char *param_dir, int layer_index,
                                                  const char *feat_dir, const char *object_dir);
VEK_API void FLIMExtractFeaturesFromLayerPerImage(const vekFileSet *fs, int first, int last, const char *orig_dir,
                                                  const vekFLIMArch *arch, const char *param_dir, int layer_index,
                                                  const char *feat_dir, const char *object_dir);

/* ---- Learning from image markers ----
 *
 * A training set is the marker files "<name>-seeds.txt" of a marker directory (in the order of
 * vekLoadFileSetFromDirBySuffix); the image of name N is "<image dir>/<N><ext>", ext the extension
 * of the first file of the image directory, read as for extraction. Each learning call works in a
 * private scratch directory ".flim_tmp_XXXXXX" made inside param_dir (created when missing), holding
 * "<name>.mimg" (the current layer's input), "<name>-norm.mimg", "<name>-kernels.npy" and, for the
 * biased layers, "<name>-bias.txt"; the call removes it when done (the PCA learning keeps it and
 * prints its path). Every k-means run is preceded by vekRandomSeed(42): learning repeats. Deviations
 * include the architecture's stdev_factor; one at or below 1e-7 is stored and used as 1. */

/* The seeds with the number of their connected marker (8- or 26-neighbourhood) as label, inserted
 * at the head in the order of seeds (so in reverse). Null seeds give null. */
VEK_API vekLabeledSet *LabelMarkers(const vekMImage *mimg, const vekLabeledSet *seeds);
/* nsamples samples (the first nsamples voxels of markers) of A->n * nbands features: sample i has id
 * i, true label the element's label, its patch under A (zeros outside the image) as features and
 * status VEK_TRAIN | VEK_SUPERVISED; nclasses the largest label. */
VEK_API vekDataSet *vekComputeSeedDataSet(const vekMImage *mimg, const vekLabeledSet *markers, const vekAdjRel *A,
                                          int nsamples);
/* A bank of *nkernels kernels (one per column) from the samples of Z; *nkernels becomes the number
 * obtained. At least as many requested as samples: every sample, scaled to unit length (in place).
 * Otherwise by grouping 0 (k-means, 100 iterations, tolerance 0.001, distance or Euclidean: the
 * prototypes in sample order, unit length), 1 (iterated watersheds on the complete graph: the
 * centres' features) or 2 (unsupervised OPF with c clusters: the prototypes' features); any other
 * grouping stops with "Grouping method must be 0 for KMeans, 1 for IW". */
VEK_API vekMatrix *vekComputeKernelBank(vekDataSet *Z, int *nkernels, int grouping, vekVectorDistanceFun distance);
/* Per connected marker (labels 1..), a k-means bank of nkernels_per_marker kernels, joined in label
 * order; reduced by vekSelectRelevantKernelsByKmeans when more than nkernels_per_image. */
VEK_API vekMatrix *LearnKernelBank(const vekMImage *mimg, const vekLabeledSet *markers, const vekAdjRel *A,
                                   int nsamples, int nkernels_per_image, int nkernels_per_marker);
/* nkernels of the bank's columns: the k-means prototypes (columns as samples), in column order and
 * unchanged. The input is not changed. */
VEK_API vekMatrix *vekSelectRelevantKernelsByKmeans(const vekMatrix *kernels, int nkernels,
                                                    vekVectorDistanceFun distance);
/* The columns as samples, z-scored; the first min(nkernels, columns) columns of R^T, R the PCA
 * rotation of those samples. */
VEK_API vekMatrix *vekSelectRelevantKernelsByPCA(const vekMatrix *kernels, int nkernels, float stdev_factor);
/* The banks "<scratch_dir>/<name>-kernels.npy" of the marker files joined in order, reduced to
 * noutput_channels columns when more: by PCA when the rows are fewer than the kernels (prints
 * "\n By PCA"), else by k-means ("\n By Kmeans"). No marker file stops. */
VEK_API vekMatrix *ConsensusKernelbank(const vekFileSet *marker_set, const char *scratch_dir, int noutput_channels,
                                       float stdev_factor);
/* The first *nkernels columns of R^T (R the PCA rotation of Z; *nkernels lowered to the columns). */
VEK_API vekMatrix *KernelBankByPCA(vekDataSet *Z, int *nkernels);
/* Mean and population deviation (plus stdev_factor) per band over the seeds of all the marker files,
 * on "<scratch_dir>/<name>.mimg". "No marker voxels in %s" when there are none. */
VEK_API void vekStatisticsFromAllSeeds(const vekFileSet *marker_set, const char *scratch_dir, float *mean,
                                       float *stdev, float stdev_factor);
/* The same per marker file: row i (nbands values) of mean and stdev for the i-th file. */
VEK_API void vekStatisticsFromAllSeedsPerImage(const vekFileSet *marker_set, const char *scratch_dir, float *mean,
                                               float *stdev, float stdev_factor);
/* The per-image banks of the scratch directory joined in order with their "-bias.txt" values into
 * bias (nkernels_total values); marker files without a bank (a budget of 0) are skipped. */
VEK_API vekMatrix *ConsensusBias(const vekFileSet *marker_set, const char *scratch_dir, int nkernels_total,
                                 float *bias);

/* Learns every layer of arch from the images of orig_dir and the markers of markers_dir into
 * param_dir ("conv<l>-kernels.npy", the statistics with prefixes "conv<l>" and "m-norm<l>", the bias
 * in biased mode); each layer's noutput_channels becomes the number of kernels obtained. Every layer
 * is learned at full resolution; with apply_intrinsic_atrous the dilation grows by the strides of
 * the layers before. */
VEK_API void vekFLIMLearnModel(const char *orig_dir, const char *markers_dir, const char *param_dir,
                               vekFLIMArch *arch);
/* The same with each bank the first principal directions of all the z-scored marker patches; a
 * layer with fewer patches than its patch length is refused. */
VEK_API void vekFLIMLearnModelPCA(const char *orig_dir, const char *markers_dir, const char *param_dir,
                                  vekFLIMArch *arch);
/* Learns layer 0 of arch as layer number param_index from the images of activ_dir, writes its files
 * and the training images' activations ("<output_dir>/<name>.mimg", stride 1), and the atrous factor
 * of the next layer ("<param_dir>/intrinsic_atrous.txt"). */
VEK_API void vekFLIMLearnLayer(const char *activ_dir, const char *markers_dir, const char *param_dir,
                               int param_index, vekFLIMArch *arch, const char *output_dir);
/* As vekFLIMLearnLayer with per-image budgets (noutput_channels split over the marker files, the
 * first ones getting one more) and per-image statistics folded into the kernels and their biases;
 * the mean and deviation files hold 0 and 1. No marker file stops. */
VEK_API void vekFLIMLearnBiasedLayer(const char *activ_dir, const char *markers_dir, const char *param_dir,
                                     int param_index, vekFLIMArch *arch, const char *output_dir);
/* Trains layer `layer` (1..nlayers of "<param_dir>/arch.json", else "Invalid layer %d: the
 * architecture has %d layers"), first (re)training the layers below down to the highest one with
 * parameter files; writes "arch_layer<l>.json", the layer's files and "layer<l>/", and updates
 * "arch.json". */
VEK_API void vekFLIMTrain(int layer, const char *param_dir, const char *orig_dir, const char *seeds_dir);
/* Trains the layer when it has no parameter files, then writes the activations of every image of
 * the list ("<param_dir>/input.csv" for layer 1, "<param_dir>/layer<l-1>.csv" otherwise) into
 * "<param_dir>/layer<l>/", extracting the layer below first when its directory misses images. */
VEK_API void FLIMExtractFeaturesFromLayer(int layer, const char *param_dir, const char *orig_dir,
                                          const char *seeds_dir, bool flag);
/* A new bank of the columns named by the integer array "selected_kernels" of the JSON file: entry e
 * gives column |e|, negated when e < 0 (|e| below the bank's columns, else "Invalid kernel index %d:
 * the bank has %d kernels"). In biased mode the bank's bias file is rewritten (atomically) with the
 * biases of the chosen kernels. */
VEK_API vekMatrix *vekFLIMSelectKernelsManual(const char *kernel_bank_path, const char *selected_kernels_path);
/* Folds each layer's statistics into its bank and writes the bank and its bias into output_dir
 * (created when missing); the mean and deviation files are not copied. */
VEK_API void vekFLIMConvertModel2BIAS(const vekFLIMArch *arch, int ninput_channels, const char *param_dir,
                                      const char *output_dir);

VEK_END_DECLS

#endif
