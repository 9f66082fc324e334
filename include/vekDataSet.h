/* Data sets: the sample and data-set records, status bits, reference data, counting, comparison
 * and the information print; the twelve numbered distance functions, distance tables and their
 * file; the data-set files (versioned and OPF archives, feature-space parameter and PCA files,
 * CSV and XY text files); sampling plans and training-sample selection; subsets, merges and swaps;
 * the confusion matrix of a test run; normalisation and centralisation, PCA, whitening and linear
 * discriminant analysis.
 *
 * A data set holds `nsamples` samples of `nfeats` float features. Its feature vectors live in one
 * of three ways, and the destroy function must match:
 *   1. own matrix (vekCreateDataSet, vekCopyDataSet(Z, true)): `data` owns its values and sample
 *      i's `feat` is row i; release with vekDestroyDataSet;
 *   2. shared matrix (vekCopyDataSet(Z, false) of a set with a matrix): `data` is a header over the
 *      source's values (`allocated` false); the source must outlive the copy; release with
 *      vekDestroyDataSet, which leaves the source's values alone;
 *   3. no matrix (vekCreateDataSetWithoutFeatsVector): `data` is null and the caller points each
 *      `feat` at a vector owned elsewhere; release with vekDestroyDataSetWithoutFeatVectors (or
 *      vekGeneralDestroyDataSet(&Z, true) when every sample owns a separately allocated vector).
 * Growing a set (vekGrowDataset, vekAddSampleDataset) first gives a way-2 or way-3 set its own
 * matrix, copying the features in, so that it becomes a way-1 set.
 *
 * Every function that takes a data set stops with "Dataset is NULL" for a null one, unless its
 * comment gives another message or another meaning to null. Errors are
 * fatal (vekError) and name the reporting function; warnings print and continue. Nothing here
 * keeps state between calls except the two globals vekDist and vekMinkowski. */
#ifndef VEK_DATASET_H
#define VEK_DATASET_H

#include <stdio.h>

#include "vekBoundingBox.h"
#include "vekDefs.h"
#include "vekFImage.h"
#include "vekFileSet.h"
#include "vekImage.h"
#include "vekImageForest.h"
#include "vekKernel.h"
#include "vekLabeledSet.h"
#include "vekMImage.h"
#include "vekMatrix.h"
#include "vekSet.h"
#include "vekTypedArrays.h"

VEK_BEGIN_DECLS

/* ---- Records ---- */

/* Status bits of a sample; a sample may carry several. Selecting samples by a status s always
 * means: the sample's status shares at least one bit with s. */
typedef enum vekSampleStatus VEK_ENUM_INT {
    VEK_UNKNOWN = 1,
    VEK_TEST = 2,
    VEK_TRAIN = 4,
    VEK_OUTLIER = 8,
    VEK_ERROR = 16,
    VEK_ARTIFICIAL = 32,
    VEK_SUPERVISED = 64,
    VEK_LABELPROPAGATED = 128,
    VEK_PROTOTYPE = 256,
    VEK_CENTROID = 512,
    VEK_ALL = 1023
} vekSampleStatus;

/* The kind of a data set's reference data, and the element count that must equal nsamples:
 * voxels of an image, float image or multiband image, files of a file set, kernels of a kernel
 * bank, rows of a CSV table. */
typedef enum vekRefDataType VEK_ENUM_INT {
    VEK_REF_DATA_NULL = 0,
    VEK_REF_DATA_IMAGE = 1,    /* vekImage */
    VEK_REF_DATA_FIMAGE = 2,   /* vekFImage */
    VEK_REF_DATA_MIMAGE = 3,   /* vekMImage */
    VEK_REF_DATA_FILESET = 4,  /* vekFileSet */
    VEK_REF_DATA_MMKERNEL = 5, /* vekMMKernel */
    VEK_REF_DATA_CSV = 6       /* vekCSV */
} vekRefDataType;

/* Which value of a sample an operation paints or plots. */
typedef enum vekFeatureLabel VEK_ENUM_INT {
    VEK_WEIGHT = 0, /* weight */
    VEK_LABEL = 1,  /* label */
    VEK_CLASS = 2,  /* truelabel */
    VEK_GROUP = 3,  /* group */
    VEK_POINT = 4   /* no value: the sample is marked as a point */
} vekFeatureLabel;

/* A distance between two feature vectors of length n, with per-feature weights alpha (ignored by
 * the functions that use no weights). */
typedef float (*vekArcWeightFun)(float *f1, float *f2, float *alpha, int n);

/* One sample (48 bytes on x86-64). Created with truelabel, label and group 0, id -1, weight 0 and
 * status VEK_UNKNOWN. */
typedef struct vekSample {
    float *feat;             /* nfeats features: normally row i of the data set's matrix */
    double *projection;      /* row of the data set's projection matrix, or null */
    int truelabel;           /* ground-truth class, from 1; 0 means none */
    int label;               /* class assigned by a classifier or propagated */
    int id;                  /* voxel, row or file index, or -1 */
    int group;               /* cluster number, from 1; 0 means none */
    bool isSupervised;       /* the label was given by a supervisor */
    bool isLabelPropagated;  /* the label was propagated */
    int numberTimesChecked;  /* how often a supervisor checked the sample */
    float weight;            /* density, path cost, certainty ... as the writer defines */
    unsigned int status;     /* vekSampleStatus bits */
} vekSample;

/* Feature-space parameters left by centralisation, normalisation, PCA and whitening; held by value
 * in the data set, which owns every array and matrix. */
typedef struct vekFeatSpaceParam {
    float *mean;  /* nfeats means, or null when the set is not centralised */
    float *stdev; /* nfeats deviations, or null when it is not normalised */
    int nfeats;   /* length of mean and stdev */
    char *w;      /* ncomps marks of the principal components kept by supervised PCA, or null */
    int ncomps;   /* number of principal components (length of w) */
    vekMatrix *R; /* PCA rotation (nfeats rows), or null */
    vekMatrix *W; /* whitening matrix, or null */
} vekFeatSpaceParam;

typedef struct vekDataSet {
    vekSample *sample;            /* capacity records, the first nsamples in use */
    int capacity;                 /* sample records and matrix rows allocated */
    int nfeats;
    int nsamples;
    int ngroups;                  /* largest group number */
    int nclasses;                 /* largest true label */
    int ntrainsamples;            /* samples with VEK_TRAIN */
    vekArcWeightFun vekArcWeight; /* the distance function */
    int function_number;          /* 1-12 for the numbered distances, 0 or less for a caller's own */
    float *alpha;                 /* nfeats weights passed to the distance function */
    vekRefDataType ref_data_type;
    void *ref_data;               /* owned reference data of that kind, or null */
    vekFeatSpaceParam fsp;
    vekMatrix *data;              /* feature matrix (nsamples rows), or null */
    vekDoubleMatrix *projection;  /* one row per sample, or null */
} vekDataSet;

/* ---- Creation and release ---- */

/* A data set of nsamples samples with its own zeroed nsamples x nfeats feature matrix (way 1):
 * capacity nsamples, alpha all 1, distance function 1, samples as described at vekSample.
 * Negative sizes are fatal ("Invalid Number of Samples: %d < 0\n", "Invalid Number of Feats: %d <
 * 0\n", reported as vekCreateDataSet). Released with vekDestroyDataSet. */
VEK_API vekDataSet *vekCreateDataSet(int nsamples, int nfeats);
/* As vekCreateDataSet; with alloc_feats false, data and every feat stay null. */
VEK_API vekDataSet *vekCreateDataSetAux(int nsamples, int nfeats, bool alloc_feats);
/* A way-3 data set: the defaults above, capacity 0, data and every feat null. */
VEK_API vekDataSet *vekCreateDataSetWithoutFeatsVector(int nsamples, int nfeats);

/* Frees fsp's arrays and matrices, alpha, the samples, projection, data (its values only when the
 * matrix owns them) and the reference data, then the record; never a sample's own feat. *Z
 * becomes null; a null Z or *Z does nothing. */
VEK_API void vekDestroyDataSet(vekDataSet **Z);
/* Frees fsp's parts, alpha, the samples, projection and the record (not data, not the reference
 * data, except the box of a box or tile data set, which always belongs to it); with destroy_feats
 * it first frees every sample's feat one by one. *Z becomes null. */
VEK_API void vekGeneralDestroyDataSet(vekDataSet **Z, bool destroy_feats);
/* vekGeneralDestroyDataSet(Z, false): the release of a way-3 set whose vectors belong elsewhere. */
VEK_API void vekDestroyDataSetWithoutFeatVectors(vekDataSet **Z);
/* Releases the reference data by its kind and nulls ref_data (ref_data_type is kept). Reference
 * data whose kind is VEK_REF_DATA_NULL or unknown is fatal ("Destroyer for the Ref. Data Type not
 * implemented yet"). */
VEK_API void vekDestroyRefData(vekDataSet *Z);

/* An array of n null data-set pointers, released with vekDestroyDataSetArray. */
VEK_API vekDataSet **vekCreateDataSetArray(int n);
/* Releases the n entries (vekDestroyDataSet when destroy_feats, else
 * vekDestroyDataSetWithoutFeatVectors), then the array; *array becomes null. */
VEK_API void vekDestroyDataSetArray(vekDataSet ***array, int n, bool destroy_feats);

/* ---- Growth and samples ---- */

/* Enlarges the sample records and the matrix rows to capacity (never below nsamples), keeping the
 * samples in use and re-pointing their feat at their rows; new records and rows are zero. A way-2
 * or way-3 set first gets its own matrix holding copies of its features (a buffer the set does
 * not own is never reallocated). Nothing happens when the capacity already suffices. */
VEK_API void vekGrowDataset(vekDataSet *Z, int capacity);
/* Appends a copy of sample as sample nsamples (growing to max(1, 2 x capacity) when full): its
 * feat is its matrix row, the fields of vekCopySample are copied and the features too when
 * sample.feat is not null (which may point into Z itself). */
VEK_API void vekAddSampleDataset(vekDataSet *Z, vekSample sample);
/* Copies truelabel, label, id, group, weight, status, isSupervised and isLabelPropagated; with
 * copy_feats copies nfeats floats into the vector dst->feat points at, otherwise dst->feat becomes
 * src->feat (shared). projection and numberTimesChecked are not copied. */
VEK_API void vekCopySample(const vekSample *src, vekSample *dst, int nfeats, bool copy_feats);
/* Sample i's id becomes i. */
VEK_API void vekSetDataSetIDsincrementally(vekDataSet *Z);

/* ---- Copies ---- */

/* A new data set with Z's sizes, counts, distance function, alpha, deep copies of the reference
 * data, fsp and projection, and each sample's fields (numberTimesChecked 0, projection null).
 * With copy_feats its features are its own matrix (way 1), built from the samples' feat when Z has
 * no matrix; otherwise it shares Z's values (way 2), or, when Z has no matrix, Z's feat pointers
 * (way 3). A sharing copy must not outlive Z. */
VEK_API vekDataSet *vekCopyDataSet(const vekDataSet *Z, bool copy_feats);
/* An empty record: every pointer null, both counts 0. */
VEK_API vekFeatSpaceParam vekCreateFeatSpaceParam(void);
/* A deep copy of Z->fsp; its nfeats is set when mean is present, its ncomps when R or W is. */
VEK_API vekFeatSpaceParam vekCopyFeatSpaceParam(const vekDataSet *Z);
/* A new nsamples x nfeats matrix whose row i is a copy of sample i's features. */
VEK_API vekMatrix *vekDataSetToFeatureMatrix(const vekDataSet *Z);
/* Copies ngroups, ntrainsamples and each sample's label, weight and status between two data sets
 * of the same samples ("Incompatible datasets" unless nsamples agree and, when Zsrc has classes,
 * nclasses agree). */
VEK_API void vekCopyClassifResult(const vekDataSet *Zsrc, vekDataSet *Zdst);

/* ---- Reference data ---- */

/* Replaces Z's reference data (warning "Deallocating an existent reference data" when it had
 * some) by a deep copy of ref_data, of the given kind, after checking that its element count
 * equals nsamples; sample ids become 0..nsamples-1. VEK_REF_DATA_NULL only releases. The caller
 * keeps its record. A null record of another kind, an unknown kind and a count mismatch are
 * fatal. */
VEK_API void vekSetRefData(vekDataSet *Z, const void *ref_data, vekRefDataType ref_data_type);
/* As vekSetRefData without the count check and without touching ids; a null ref_data leaves the
 * set without reference data (ref_data_type unchanged). */
VEK_API void vekCopyRefData(vekDataSet *Z, const void *ref_data, vekRefDataType ref_data_type);

/* ---- Status bits ---- */

/* Every sample's status becomes status; ntrainsamples becomes nsamples when it has VEK_TRAIN, else 0. */
VEK_API void vekSetStatus(vekDataSet *Z, unsigned int status);
/* ORs status into every sample; with VEK_TRAIN, ntrainsamples becomes nsamples. */
VEK_API void vekAddStatus(vekDataSet *Z, unsigned int status);
/* Clears the bits of status in every sample; with VEK_TRAIN, ntrainsamples becomes 0. */
VEK_API void vekRemoveStatus(vekDataSet *Z, unsigned int status);
/* The status of every sample listed in set becomes status (an element outside 0..nsamples-1 is
 * fatal); ntrainsamples is recounted. */
VEK_API void vekSetStatusForSet(vekDataSet *Z, const vekSet *set, unsigned int status);
/* Every sample gets status VEK_UNKNOWN, label 0 and weight 0; ntrainsamples becomes 0. */
VEK_API void vekResetDataSet(vekDataSet *Z);
/* Sets ntrainsamples to the number of samples with VEK_TRAIN and returns it. */
VEK_API int vekUpdateNumbTrainSamples(vekDataSet *Z);

/* ---- Predicates ---- */

VEK_API bool vekIsSupervisedDataSet(const vekDataSet *Z);       /* nclasses > 1 */
VEK_API bool vekIsTrainingDataSet(const vekDataSet *Z);         /* ntrainsamples == nsamples */
VEK_API bool vekIsTestingDataSet(const vekDataSet *Z);          /* ntrainsamples == 0 */
VEK_API bool vekIsCentralizedDataSet(const vekDataSet *Z);      /* fsp.mean set */
VEK_API bool vekIsNormalizedDataSet(const vekDataSet *Z);       /* fsp.mean and fsp.stdev set */
VEK_API bool vekIsTransformedDataSetByPCA(const vekDataSet *Z); /* fsp.R set */
VEK_API bool vekIsWhitenedDataSet(const vekDataSet *Z);         /* fsp.W set */

/* ---- Counting ---- */

/* Samples whose status shares a bit with status (and that have the given true label or label). */
VEK_API int vekCountSamples(const vekDataSet *Z, unsigned int status);
VEK_API int vekCountSamplesTrueLabel(const vekDataSet *Z, int truelabel, unsigned int status);
VEK_API int vekCountSamplesLabel(const vekDataSet *Z, int label, unsigned int status);
/* Sets nclasses (ngroups) to the largest true label (group) of the samples and returns it. A data
 * set without samples is fatal (the distinct-values counter refuses an empty array). */
VEK_API int vekCountNumberOfClassesDataSet(vekDataSet *Z);
VEK_API int vekCountNumberOfGroupsDataSet(vekDataSet *Z);
/* A new int array (free()) of nclasses + 1 (ngroups + 1) entries: entry c counts the samples of
 * true label (group) c, c >= 1; entry 0 stays 0. A true label (group) above nclasses (ngroups) is
 * fatal. */
VEK_API int *vekCountSamplesPerClassDataSet(const vekDataSet *Z);
VEK_API int *vekCountSamplesPerGroupDataSet(const vekDataSet *Z);
/* A new array of the nsamples true labels in sample order; filled in parallel. */
VEK_API vekIntArray *vekGetDataSetTrueLabels(const vekDataSet *dataset);
/* The smallest and largest sample weights (from FLT_MAX and -FLT_MAX). Fatal for a null or empty
 * data set and for a null output. */
VEK_API void vekGetMinMaxWeightInDataSet(const vekDataSet *Z, float *min_weight, float *max_weight);
/* Index of the first non-null entry of Zs[0..n-1], -1 when there is none. */
VEK_API int vekGetFirstDataSetIndexFromArray(vekDataSet *const *Zs, int n);
/* Sum of nsamples over the non-null entries (0 when there is none), which must all have the nfeats
 * of the first ("Datasets with different number of feats: %d, %d"). */
VEK_API int vekGetTotalNumberOfSamplesFromDataSets(vekDataSet *const *Zs, int n);

/* ---- Comparison and checks ---- */

/* True when the samples have equal id, truelabel, label, status, weight, group, flags and
 * numberTimesChecked and their first nfeats features agree within 1e-7; the feature pairs compared
 * are printed as "%f %f --> %f\n" on standard output, up to the first that differs. */
VEK_API bool vekCompareSamples(const vekSample *s1, const vekSample *s2, int nfeats);
/* True when nsamples, ntrainsamples, nclasses, function_number and every sample pair agree
 * (vekCompareSamples over Z1's nfeats); with verbose the first difference is printed. */
VEK_API bool vekCompareDataSets(const vekDataSet *Z1, const vekDataSet *Z2, bool verbose);
/* Fatal unless n >= 1 and every data set has the nclasses, nsamples and nfeats of Zs[0]. */
VEK_API void vekValidateDataSets(vekDataSet *const *Zs, int n);
/* Warns, under the name `caller`, once when some true label is 0 and once when some group is 0. */
VEK_API void vekIsThereTrueLabelOrGroupZero(const vekDataSet *Z, const char *caller);
/* Prints a summary on standard output (sizes, status counts, classes and groups, and with
 * print_stats the feature statistics overall and per class). Recounts nclasses and ngroups on the
 * way, so true labels and groups must be non-negative. */
VEK_API void vekPrintDataSetInfo(vekDataSet *Z, bool print_stats);

/* ---- Distance functions ----
 * All take (f1, f2, alpha, n) and keep no state. Sums run over the features in order, in single
 * precision (11 and 12 from the last feature to the first); n <= 0 gives 0 (0.5 for distance 6).
 *   1 weighted Euclidean sqrt(sum alpha_i (f1_i - f2_i)^2)
 *   2 4095 ln(d1 + 1)                 3 sum |f1_i - f2_i|^alpha_i
 *   4 4095 ln(d3 + 1)                 5 1 - exp(-d1 / 20)
 *   6 0.5 - 0.5 sum alpha_i f1_i f2_i (cosine distance of unit vectors)
 *   7 sum alpha_i vekMinkowski->val[m + trunc((f2_i - f1_i) m)], m the table's resolution; an
 *     index outside the table gives |k / m|^exponent directly; fatal without a table
 *   8 1 - |r| (Pearson correlation r)  9 maximal information compression index
 *  10 chi-square sum (f1_i - f2_i)^2 / (f1_i + f2_i + 1e-7)
 *  11 Hellinger 0.707106781 sqrt(sum (sqrt f1_i - sqrt f2_i)^2)
 *  12 Bhattacharyya coefficient sum sqrt(f1_i f2_i) (larger is more alike) */
VEK_API float vekDistance1(float *f1, float *f2, float *alpha, int n);
VEK_API float vekDistance2(float *f1, float *f2, float *alpha, int n);
VEK_API float vekDistance3(float *f1, float *f2, float *alpha, int n);
VEK_API float vekDistance4(float *f1, float *f2, float *alpha, int n);
VEK_API float vekDistance5(float *f1, float *f2, float *alpha, int n);
VEK_API float vekDistance6(float *f1, float *f2, float *alpha, int n);
VEK_API float vekDistance7(float *f1, float *f2, float *alpha, int n);
VEK_API float vekDistance8(float *f1, float *f2, float *alpha, int n);
VEK_API float vekDistance9(float *f1, float *f2, float *alpha, int n);
VEK_API float vekDistance10(float *f1, float *f2, float *alpha, int n);
VEK_API float vekDistance11(float *f1, float *f2, float *alpha, int n);
VEK_API float vekDistance12(float *f1, float *f2, float *alpha, int n);

/* Plain Euclidean distance and its square (single precision, 0 for n <= 0). */
VEK_API float vekEuclideanDistance(const float *f1, const float *f2, int n);
VEK_API float vekSquaredEuclideanDistance(const float *f1, const float *f2, int n);
/* Mean absolute difference (accumulated in double), 0 for n <= 0; alpha is ignored. */
VEK_API float vekL1Norm(float *f1, float *f2, float *alpha, int n);

/* Sets function_number and vekArcWeight to distance function_number (1-12); another number gives
 * the warning "Function number %02d is invalid. Distance function %02d will be used instead." and
 * distance 1. */
VEK_API void vekSetDistanceFunction(vekDataSet *Z, int function_number);

/* ---- The Minkowski lookup table of distance 7 ---- */

/* Entry i holds |(i - resolution) / resolution|^exponent; n = 2 resolution + 1. */
typedef struct vekMinkowskiTable {
    float *val;
    int n;
    int resolution;
    float exponent;
} vekMinkowskiTable;

/* The installed table, null until vekSetMinkowskiTable. Read without locks by distance 7: it must
 * not change while distances are computed. */
VEK_API extern vekMinkowskiTable *vekMinkowski;

/* Builds a table and installs it as vekMinkowski, releasing one installed before. An exponent of
 * 1e-7 or less ("Invalid exponential factor") and a resolution below 1 are fatal. */
VEK_API void vekSetMinkowskiTable(int resolution, float exponent);
/* Releases the installed table; vekMinkowski becomes null. Nothing happens without one. */
VEK_API void vekDestroyMinkowskiTable(void);

/* ---- Distance tables ---- */

/* nrows rows of ncols distances; row r belongs to sample r of the first data set, column c to
 * sample c of the second. The table owns its rows. */
typedef struct vekDistanceTable {
    float **distance_table;
    int nrows;
    int ncols;
} vekDistanceTable;

/* A table installed by a caller for a data set, which the graph and classification code then reads
 * by sample index instead of calling the distance function; null by default and never set by the
 * library. The caller owns it and keeps it matching the data set while it is installed. */
VEK_API extern vekDistanceTable *vekDist;

/* A table of zeros (negative sizes are fatal), released with vekDestroyDistanceTable. */
VEK_API vekDistanceTable *vekCreateDistanceTable(int nrows, int ncols);
/* Frees the rows, the row array and the record; *table becomes null (nothing for null). */
VEK_API void vekDestroyDistanceTable(vekDistanceTable **table);
/* The table of Z1's distance function (with Z1's alpha and nfeats) between every sample of Z1
 * (rows) and of Z2 (columns), computed in parallel. When Z1 and Z2 are the same record, only the
 * pairs i < j are computed and mirrored, and the diagonal is 0. Different nfeats are fatal
 * ("Different number of features."). */
VEK_API vekDistanceTable *vekCompDistanceTable(const vekDataSet *Z1, const vekDataSet *Z2);
/* The plain Euclidean distances by one matrix product and the squared norms
 * (sqrt(|a|^2 + |b|^2 - 2 a.b), a negative radicand taken as 0); same shape and same-set rule. */
VEK_API vekDistanceTable *vekCompEuclDistanceTable(const vekDataSet *Z1, const vekDataSet *Z2);
/* File: int32 nrows, int32 ncols, then the rows of float32 values, little-endian. The writer stops
 * with "Cannot open file %s: %s" or "Cannot write file %s: %s" (the system's reason); the reader
 * with "Cannot open file %s" or "Reading error" (negative counts, a file shorter than the counts say). */
VEK_API void vekWriteDistanceTable(const vekDistanceTable *table, const char *path);
VEK_API vekDistanceTable *vekReadDistanceTable(const char *path);
/* A newline, then each row as "%6.5lf " per value and a newline, on standard output. */
VEK_API void vekPrintDistanceTable(const vekDistanceTable *table);

/* ---- Data-set files ----
 * Archives are zip files of per-field members. They are streamed into their file member by member
 * as they are made (no external program; memory holds the compressor and a block of output, not
 * the archive), written beside the target and renamed over it once whole, and read in place,
 * member by member, straight from the archive: nothing goes through the temporary directory, so
 * nothing is left there when an error ends the process, and a failed write leaves the old file. A member whose bytes do not inflate, or do not match their checksum, is refused when it
 * is read ("Cannot read the zip archive ..."). Both archives store as the class count the
 * largest true label of the samples (0 without samples), whatever nclasses says, and their
 * readers refuse any other count ("<member> holds %d classes where the largest true label of the
 * samples is %d"). */

/* Writes the versioned archive (vekWriteDatasetGivenVersion(Z, path, 1)) to the printf-style
 * path, creating its parent directory. The data set is not changed. */
VEK_API void vekWriteDataSet(const vekDataSet *Z, const char *format, ...) VEK_PRINTF(2, 3);
/* Version 0 writes the OPF archive, any other the versioned archive with that number. */
VEK_API void vekWriteDatasetGivenVersion(const vekDataSet *Z, const char *path, int version);
/* The versioned archive: one member per field (text header "rows,cols\n", then raw values). */
VEK_API void vekWriteDataSetZundStandard(const vekDataSet *Z, const char *path, int version);
/* Reads a versioned archive (or, without its version member, an OPF archive) from the printf-style
 * path, which must name a file ("Cannot open file %s" otherwise). Returns null when it has no
 * features or no samples. Headers must be exactly "rows,cols\n" and agree with the data set's
 * sizes (a malformed header is refused naming the member and what stands where a count or a
 * separator is expected); a member shorter than its header says gives the warning "Error while
 * reading data" and zeros for the missing values. */
VEK_API vekDataSet *vekReadDataSet(const char *format, ...) VEK_PRINTF(1, 2);
/* The older OPF archive (member info.data): the path must end in ".zip" and the distance function
 * must be one of the numbered ones. */
VEK_API void vekWriteOPFDataSet(const vekDataSet *Z, const char *path);
VEK_API vekDataSet *vekReadOPFDataSet(const char *path);

/* Feature-space parameter file: five fields, each behind a 10-byte marker ("has_mean  ", nfeats
 * and the means; "has_stdev "; "has_w     ", ncomps and the marks; "has_R     " and "has_W     "
 * as raw matrices; "no_..." for an absent field). */
VEK_API void vekWriteFeatSpaceParam(const vekFeatSpaceParam *fsp, const char *path);
VEK_API vekFeatSpaceParam vekReadFeatSpaceParam(const char *path);
/* PCA matrix file: nfeats, ncomps, the nfeats means, then R as a raw matrix. The reader returns a
 * record with nfeats, ncomps, mean and R. */
VEK_API void vekWritePCAMatrix(const vekFeatSpaceParam *fsp, const char *path);
VEK_API vekFeatSpaceParam vekReadPCAMatrix(const char *path);

/* CSV data set: one row per sample, the features ("%f"), the true label ("%d") and, when
 * fileset_path is given and the reference data is a file set, the id; the file set then goes to
 * fileset_path as a one-column CSV. fileset_path may be null. */
VEK_API void vekWriteCSVDataSet(const vekDataSet *Z, const char *csv_path, const char *fileset_path);
/* One sample per row of the table (any one-character separator; a header line is skipped): the
 * first columns are the features; with n_label_cols 1 the last column is the true label, with 2
 * the second-to-last is the true label and the last the id. With fileset_path the reference data
 * is the file set read from that CSV. nclasses is recounted. */
VEK_API vekDataSet *vekReadCSVDataSet(const char *path, char separator, int n_label_cols, const char *fileset_path);
/* One sample per row whose label column (label_col, counted from the end when negative) holds the
 * true label and whose other columns are the features; a line of names_path is read per row (null:
 * no names file). With has_label false the result is null. */
VEK_API vekDataSet *vekReadCSVImageDataSet(const char *csv_path, char separator, bool has_label, int label_col,
                                           const char *names_path);
/* XY file: a count n, then n lines "x y label"; two features x and y per sample. */
VEK_API vekDataSet *vekReadXYDataSet(const char *path);

/* ---- Sampling plans and training-sample selection ----
 * Plans and selections draw from the process-wide rand() generator (vekShuffleIntArray,
 * vekRandomInteger) and never reseed it: after vekRandomSeed(s) a plan repeats. Shuffles of one
 * working array are cumulative, each iteration shuffling the array as the previous one left it.
 * Nothing here runs in parallel but the random partitions' copies; plan construction from several
 * threads at once is not supported. */

/* A plan of niters iterations over nsamples samples: status[i][s] is the mark of sample s in
 * iteration i, VEK_TRAIN or VEK_TEST (0 in a plan from vekCreateSampler). Owned by its creator and
 * released with vekDestroySampler; applying it never changes it. */
typedef struct vekSampler {
    char **status;
    int niters;
    int nsamples;
} vekSampler;

/* A plan with every mark 0. Negative sizes are fatal. */
VEK_API vekSampler *vekCreateSampler(int nsamples, int niters);
/* Frees the rows and the record; *sampler becomes null (nothing for a null address or pointer). */
VEK_API void vekDestroySampler(vekSampler **sampler);
/* Writes iteration `iteration` of the plan into Z: a sample marked VEK_TRAIN loses VEK_TEST and
 * gains VEK_TRAIN, any other mark (also 0) the other way round; other status bits stay.
 * ntrainsamples is recounted. "Invalid iteration." outside [0, niters), "Invalid number of
 * samples." when Z's nsamples differ from the plan's. */
VEK_API void vekDataSetSampling(vekDataSet *Z, const vekSampler *sampler, int iteration);
/* k folds (fold[i] = i mod k, shuffled once, so the first nsamples mod k folds are one larger);
 * iteration f marks fold f VEK_TEST and the others VEK_TRAIN. k < 1 is fatal ("Invalid number of
 * folds"). */
VEK_API vekSampler *vekKFold(int nsamples, int k);
/* As vekKFold with the roles swapped: iteration f trains on fold f alone. */
VEK_API vekSampler *vekInverseKFold(int nsamples, int k);
/* n repetitions of vekKFold (n x k iterations): repetition r shuffles the fold array again, from
 * its previous order, and fills iterations r k .. r k + k - 1. */
VEK_API vekSampler *vekNKFold(int nsamples, int n, int k);
/* nsamples iterations: iteration i tests sample i and trains on all others. */
VEK_API vekSampler *vekLeaveOneOut(int nsamples);
/* n iterations of exactly ntrain VEK_TRAIN marks: one working array of ntrain VEK_TRAIN then
 * VEK_TEST marks, shuffled for every iteration. ntrain outside [0, nsamples] is fatal ("Invalid
 * number of training samples."). */
VEK_API vekSampler *vekRandomSubsampling(int nsamples, int n, int ntrain);
/* n_iters iterations, class-proportional: the classes are the distinct labels in increasing order;
 * class c trains t[c] = trunc(count[c] / n_samples x n_train) samples (in double), and while the
 * counts fall short of n_train one more goes to each class that still has room, in class order,
 * round after round. Each iteration shuffles each class's list (kept in increasing index order at
 * first, then cumulatively) and trains its first t[c] samples. A null labels array and n_train
 * outside [0, n_samples] are fatal. */
VEK_API vekSampler *vekStratifiedRandomSubsampling(const int *labels, int n_samples, int n_iters, int n_train);
/* As the stratified plan with equal counts: with C classes and m samples in the smallest one,
 * C m < n_train prints a warning and trains m per class; otherwise n_train div C per class, the
 * remainder one each to classes 0, 1, ... */
VEK_API vekSampler *vekBalancedRandomSubsampling(const int *labels, int n_samples, int n_iters, int n_train);
/* Marks samples of Z VEK_TRAIN (replacing every status bit) and the others VEK_TEST, and returns
 * their number, also set as ntrainsamples. perc exactly 1 trains all; below 1 it is a fraction
 * (trunc(perc x nsamples) in float), above 1 an absolute count. A lottery draws positions from
 * [0, hi] (vekRandomInteger); a sample is taken at its (skips + 1)-th draw and swapped to position
 * hi, which then shrinks. perc <= 0, a count of 0 and a count above nsamples are fatal. */
VEK_API int vekSelectUnsupTrainSamples(vekDataSet *Z, int skips, float perc);
/* The same lottery for a fraction perc in (0, 1], each sample's skip count
 * trunc((4095 - weight) x 100 / 4095) with the weight clamped to [0, 4095] (NaN as 0), so that
 * heavier samples are taken sooner. */
VEK_API int vekSelectUnsupTrainSamplesByWeight(vekDataSet *Z, float perc);
/* Deprecated (vekDataSetSampling with vekStratifiedRandomSubsampling): per class c = 1..nclasses,
 * q = min(trunc(count[c] x perc), count[c]) samples by the lottery with 100 skips. perc in (0, 1];
 * perc almost 1 trains every sample. A true label outside 1..nclasses and a class without samples
 * are fatal. ntrainsamples is recounted and returned. */
VEK_API int vekSelectSupTrainSamples(vekDataSet *Z, float perc);
/* Deals the samples, shuffled once, into npartitions new data sets (stored at *Zs_out, an array
 * from vekCreateDataSetArray): partitions 0..P-2 of nsamples div P samples, the last one of the
 * rest. Each partition gets a copy of Z's reference data, Z's nclasses and ngroups, copies of its
 * samples (vekCopySample) and its recounted ntrainsamples; with copy_feats its own feature matrix,
 * otherwise its samples point at Z's vectors (release with vekDestroyDataSetArray(.., false); Z
 * must outlive them). Returns P. The first P - 1 partitions are filled in parallel. */
VEK_API int vekSplitDatasetIntoRandomlyDataSetArray(vekDataSet *Z, int npartitions, vekDataSet ***Zs_out,
                                                    bool copy_feats);
/* Writes iteration `iteration` of the plan into the files' status ("Invalid iteration.", "Invalid
 * number of samples." as vekDataSetSampling). */
VEK_API void vekSampleFileSet(vekFileSet *fs, const vekSampler *sampler, int iteration);
/* A new file set of deep copies of the files whose status shares a bit with status, in order (a
 * set of 0 files when none does). */
VEK_API vekFileSet *vekExtractFileSamples(const vekFileSet *fs, int status);
/* Marks fs with one iteration of vekRandomSubsampling (method 0) or of
 * vekStratifiedRandomSubsampling over the files' labels (method 1), then replaces *train_out and
 * *test_out (released first when not null) by vekExtractFileSamples of VEK_TRAIN and VEK_TEST.
 * Another method is fatal ("Invalid sampling method chosen"). */
VEK_API void vekSplitFileSetInTwo(vekFileSet *fs, int n_train, int method, vekFileSet **train_out,
                                  vekFileSet **test_out);

/* ---- Subsets, merges and swaps ----
 * Every result is a new data set owned by the caller. The id rule: a sample put into a new data
 * set keeps its id when the source has reference data, otherwise its id becomes its index in the
 * new set. A function whose nothing-taken case gives null says so. */

/* The samples whose status shares a bit with status, every field copied (numberTimesChecked too);
 * the id rule; nclasses and ngroups of Z; ntrainsamples = the result's size when status has
 * VEK_TRAIN, else 0; distance, alpha, fsp and reference data copied. Fatal when nothing is taken
 * ("There are no samples from the desired status"). Copied in parallel. */
VEK_API vekDataSet *vekExtractSamples(const vekDataSet *Z, unsigned int status);
/* The samples of true label truelabel, with status VEK_TRAIN | VEK_SUPERVISED, nclasses =
 * truelabel and ntrainsamples 0; truelabel, label, group, weight and the features kept; the id
 * rule; distance, alpha, fsp, reference data copied. nclasses <= 1 is fatal; nothing taken gives a
 * warning and null. */
VEK_API vekDataSet *vekExtractClass(const vekDataSet *Z, int truelabel);
/* The samples of a group, with status VEK_TRAIN, ngroups = group and ntrainsamples 0; as
 * vekExtractClass otherwise. ngroups <= 0 is fatal; nothing taken gives a warning and null. */
VEK_API vekDataSet *vekExtractGroup(const vekDataSet *Z, int group);
/* The samples of true label above 1, relabelled 2, with status VEK_TRAIN; nclasses 2, ngroups 0.
 * nclasses <= 1 is fatal; nothing taken gives a warning and null. */
VEK_API vekDataSet *vekExtractObjectClasses(const vekDataSet *Z);
/* Copies (vekCopySample, features too) of the samples of true label `label`, in order; nclasses 1,
 * the other fields the defaults of a new data set. */
VEK_API vekDataSet *vekExtractSamplesFromClass(const vekDataSet *Z, int label);
/* Copies of the samples whose true label is not `label` (a class 1..nclasses), in order; nclasses
 * one less, defaults otherwise. Null, printing nothing, when nothing is taken; otherwise a short
 * report of the result's sizes on standard output. */
VEK_API vekDataSet *vekSelectNegativeSamples(const vekDataSet *Z, int label);
/* As vekSelectNegativeSamples, without the report: ntrainsamples recounted, the distance set from
 * Z's function number, alpha and reference data copied. */
VEK_API vekDataSet *vekRemoveClassFromDataSet(const vekDataSet *Z, int label);
/* Drops every sample that lies at distance exactly 0 from a sample of another true label (the
 * installed vekDist table at row i, column j for i < j when there is one, else Z's distance
 * function); the rest keep truelabel, label, id, weight and features, with status VEK_UNKNOWN.
 * nclasses = largest kept true label, ngroups = largest kept label; distance, alpha, fsp and
 * reference data copied. Z must be labelled, hold no training samples and not be centralised;
 * a warning says when classes disappear. The pairs are compared in parallel. */
VEK_API vekDataSet *vekEliminateAmbiguousSamples(const vekDataSet *Z);
/* Copies (vekCopySample) of samples begin..end inclusive; nclasses and ngroups the numbers of
 * distinct true labels and groups taken (0 counted as a value), ntrainsamples those with VEK_TRAIN;
 * distance, alpha and fsp copied. A file set or CSV table as reference data is cut to the taken
 * range (ids become 0, 1, ...); other reference data is copied whole. "Invalid range [%d, %d]. Try
 * a range in the interval [0, %d]" unless 0 <= begin <= end < nsamples. Copied in parallel. */
VEK_API vekDataSet *vekExtractDataSet(const vekDataSet *Z, int begin, int end);
/* *Z1 = samples 0..sample_idx-1 and *Z2 = the rest, each by vekExtractDataSet; sample_idx must lie
 * in [1, nsamples-1]. Whatever *Z1 and *Z2 held is overwritten, not released. */
VEK_API void vekSplitDataSetAt(const vekDataSet *Z, int sample_idx, vekDataSet **Z1, vekDataSet **Z2);
/* The samples of Z1 then those of Z2 (features copied). Either may be null (a copy of the other);
 * both null is fatal. Z1 and Z2 must agree in nfeats, distance function, centralisation (and then
 * fsp mean and deviation) and reference data (the same record, or both file sets, which are
 * merged, or both CSV tables, which are stacked; after a merge or stack ids become indices).
 * nclasses = distinct true labels (0 not counted), ngroups the larger, ntrainsamples recounted;
 * distance, fsp and alpha from Z1. Copied in parallel. */
VEK_API vekDataSet *vekMergeDataSets(const vekDataSet *Z1, const vekDataSet *Z2);
/* *Z1 becomes the merge of *Z1 and Z2 (its old data set released), or a copy of Z2 when *Z1 is
 * null. */
VEK_API void vekMergeDataSetsInPlace(vekDataSet **Z1, const vekDataSet *Z2);
/* The samples of every non-null entry, in array order, with ids 0, 1, ...; ntrainsamples
 * recounted, nclasses and ngroups the largest of the entries'. With copy_feats the result has its
 * own matrix; otherwise its samples point at the entries' vectors (release it with
 * vekDestroyDataSetWithoutFeatVectors; the entries must outlive it). When the first entry's
 * reference data is a file set, the result's is a file set of each copied sample's file (every
 * entry must then have one). */
VEK_API vekDataSet *vekMergeDataSetArray(vekDataSet *const *Zs, int n_datasets, bool copy_feats);
/* From each non-null data set i, the samples that iteration 0 of samplers[i] marks VEK_TRAIN, in
 * order; equal nfeats required; nclasses and ngroups the numbers of distinct true labels and groups
 * taken, ntrainsamples recounted. Without copy_feats the samples point at the sources' vectors, as
 * in vekMergeDataSetArray. */
VEK_API vekDataSet *vekMergeDataSetArrayBySampling(vekDataSet *const *Zs, int n_datasets,
                                                   vekSampler *const *samplers, bool copy_feats);
/* Copies every sample of Zsrc (features too) to samples begin.. of Zdst, then gives every sample
 * of Zdst id = its index. Zdst must have room (nsamples >= begin + Zsrc's), begin >= 0 and the same
 * nfeats, nclasses and ngroups. A Zdst without feature matrix first gets its own, holding the
 * vectors its samples had. A file-set source fills the same slots of Zdst's file set (made when
 * Zdst has no reference data). ntrainsamples is recounted. */
VEK_API void vekCopyDataSetToDataSet(const vekDataSet *Zsrc, vekDataSet *Zdst, int begin);
/* A data set whose sample i holds the features of sample i of Zs[0], then of Zs[1], ...; the other
 * fields stay at their defaults. Null when n < 1; every entry must be present with Zs[0]'s
 * nsamples ("Incompatible datasets."). */
VEK_API vekDataSet *vekConcatDatasetFeatures(vekDataSet *const *Zs, int n);
/* Swaps id, truelabel, label, status, weight and the nfeats feature values of two samples. */
VEK_API void vekSwitchSamples(vekSample *s1, vekSample *s2, int nfeats);
/* For j = 0..min(n_errors, n_not_svs)-1: draws candidates r of not_svs from [0, i] (i from
 * n_not_svs - 1 down) until one has been drawn 101 times, swaps training sample not_svs[r] with
 * test sample errors[j] (vekSwitchSamples) and moves r to position i of not_svs. Indices must lie
 * in their data sets. */
VEK_API void vekSwitchNotSVsPerErrorSamples(vekDataSet *Ztrain, vekDataSet *Ztest, int *not_svs, int n_not_svs,
                                            const int *errors, int n_errors);
/* vekCopyDataSet(Z, true) whose file set has path i = new_dir + the file's name without directory
 * and suffix + suffix (nothing added between them). Z's reference data must be a file set. */
VEK_API vekDataSet *vekUpdateFileSetBaseNameFromDataset(const vekDataSet *Z, const char *new_dir,
                                                        const char *suffix);

/* ---- Classification results ---- */

/* A new nclasses x nclasses matrix counting the samples with VEK_TEST: entry (truelabel - 1,
 * label - 1). With normalize every row with counts is divided by (its count + 1e-7), in double.
 * A true label or label of a test sample outside 1..nclasses is fatal. */
VEK_API vekMatrix *vekComputeConfusionMatrix(const vekDataSet *Z, bool normalize);

/* ---- Images, multiband images, regions, seeds, boxes and tiles to data sets ----
 * Each conversion returns a new data set owned by the caller (vekDestroyDataSet unless said
 * otherwise) and leaves its sources unchanged; the three label operations at the end write into the
 * data set they are given. Unless said otherwise a sample has the defaults of vekCreateDataSet.
 *
 * A sample made from a voxel has the voxel's index p = x + tby[y] + tbz[z] as its id, and samples
 * follow the raster order of their voxels. An integer image is a colour image when both Cb and Cr
 * are present: a colour voxel gives the features Y (val), Cb, Cr, a grey voxel its value. A
 * multiband voxel gives its m band values. Neighbourhood features of a voxel under a relation of n
 * displacements (origin included, in the relation's order) are band-major: entry b n + i is band b
 * (Y, Cb, Cr for a colour image) of the i-th neighbour, 0 for a neighbour outside the domain. The
 * reference data attached is a copy of the source image (the caller keeps its own).
 *
 * Counts are taken in 64 bits: a data set of more than INT_MAX samples is the fatal "Cannot
 * allocate memory space". Loops over voxels, boxes and tiles run in parallel; results never
 * depend on the number of threads. */

/* One sample per voxel (Y, Cb, Cr or the value), status VEK_TEST, a copy of img. */
VEK_API vekDataSet *vekImageToDataSet(const vekImage *img);
/* One sample per voxel of the inclusive box bb, in raster order within the box, as
 * vekImageToDataSet. begin outside img is fatal ("Initial Point (%d, %d, %d) of the Bound. Box is
 * not a valid pixel/voxel for image with size (%d, %d, %d)"), and so is an end before begin on some
 * axis; an end outside img prints the warning "Final Point ..." and is clipped to the image. */
VEK_API vekDataSet *vekImageBoundingBoxToDataSet(const vekImage *img, vekBoundingBox bb);
/* One sample per voxel where region (of img's domain) is nonzero, with status VEK_UNKNOWN |
 * VEK_TRAIN | VEK_SUPERVISED (ntrainsamples stays 0), a copy of img. */
VEK_API vekDataSet *vekImageRegionToDataSet(const vekImage *img, const vekImage *region);
/* One sample per voxel of nonzero label: its coordinates (x, y), or (x, y, z) when zsize > 1, as
 * floats; a copy of label_img. */
VEK_API vekDataSet *vekObjectToDataSet(const vekImage *label_img);
/* One sample per root of the forest (a voxel whose pred is -1), in increasing voxel order: id the
 * root's label, feature k the value of fst->img at the root's k-th displaced voxel under A (origin
 * included when A holds it), 0 outside the domain. No reference data; status as created. */
VEK_API vekDataSet *vekImageForestToDataSet(const vekImageForest *fst, const vekAdjRel *A);
/* One sample per seed, in list order, with the features of the seed's voxel, status VEK_UNKNOWN |
 * VEK_TRAIN | VEK_SUPERVISED (ntrainsamples stays 0) and a copy of the image. With lmin and lmax
 * the smallest and largest seed label, truelabel is the seed's label plus 1 when lmin is 0 (else
 * the label) and nclasses lmax (plus 1 when lmin is 0). A null (empty) seed set gives 0 samples and
 * nclasses INT_MIN. A seed outside the image is fatal. */
VEK_API vekDataSet *vekImageSeedsToDataSet(const vekImage *img, const vekLabeledSet *seeds);
VEK_API vekDataSet *vekMImageSeedsToDataSet(const vekMImage *mimg, const vekLabeledSet *seeds);
/* Neighbourhood features (n, or 3 n for a colour image) of every voxel, or with label_img (same
 * domain and voxel sizes as img) of every voxel of nonzero label, whose truelabel is then that
 * label; nclasses is the number of distinct positive labels. A null A means a circle of radius
 * 1.4142135 (zsize 1) or a sphere of radius 1.7320508 (3-D). Status VEK_UNKNOWN, a copy of img. */
VEK_API vekDataSet *vekImageToDataSetByAdjacencyFeats(const vekImage *img, const vekImage *label_img,
                                                      const vekAdjRel *A);
/* One sample per voxel of the inclusive box bb (z, then y, then x from begin to end), with the
 * neighbourhood features where mask (img's domain) is nonzero and zeros elsewhere. The box must
 * lie inside img ("Initial Point ..." and "Final Point ..." errors) and end must not come before
 * begin. A null A as in vekImageToDataSetByAdjacencyFeats. Status VEK_UNKNOWN, a copy of img. */
VEK_API vekDataSet *vekImageROIToDataSetByAdjacencyFeats(const vekImage *img, const vekImage *mask,
                                                         const vekAdjRel *A, vekBoundingBox bb);
/* Write the neighbourhood features of voxel p (n or 3 n values) into sample->feat; entries of
 * neighbours outside the domain are left as they were. */
VEK_API void vekExtractGrayAdjacencyFeats(const vekImage *img, int p, const vekAdjRel *A, vekSample *sample);
VEK_API void vekExtractColorAdjacencyFeats(const vekImage *img, int p, const vekAdjRel *A, vekSample *sample);
/* One sample per box of bb_ary, with n_feats features: the values (val) of the box's voxels with
 * begin <= (x, y, z) < end, the box clipped to img, x outermost and z innermost (entry ((x - x0) ny
 * + (y - y0)) nz + (z - z0)); the rest stays 0. A box of more voxels than n_feats is fatal. id -1,
 * no reference data. */
VEK_API vekDataSet *vekBoundingBoxArrayToDataSet(const vekImage *img, const vekBoundingBoxArray *bb_ary,
                                                 int n_feats);
/* nsamples samples of Z drawn without repetition (vekRandomInteger, from the process's generator)
 * among those whose voxel (their id in Z's reference image, of an image kind) lies at a distance
 * below size from the image border; features and id copied, a copy of Z's reference data. Fewer
 * candidates than nsamples print "Adjusting number of samples" and take them all. Reported as
 * vekBorderFromImageDataSet. */
VEK_API vekDataSet *vekImageBorderDataSet(const vekDataSet *Z, int size, int nsamples);

/* Without label_img, one sample per voxel: its m band values, then, when coord_scale > 0, x, y
 * (and z for a 3-D image) times coord_scale. label_img (mimg's sizes) has object labels, its
 * distinct positive values; labels <= 0 are background. With one object label: one sample per
 * voxel of that label. With several: one sample per label, in increasing label order, holding the
 * mean band values of the label's voxels; its id is the voxel at the rounded mean position when
 * that voxel carries the label, else the first voxel of the label met in a circle (sphere in 3-D)
 * of radius (int)sqrt(c / 2) + 1 around it (c the label's voxel count), else -1 with a warning;
 * its coordinates are those of the id voxel (of the rounded mean position when the id is -1).
 * Status VEK_TEST, a copy of mimg. A label image without object labels is fatal ("Empty label
 * image"). */
VEK_API vekDataSet *vekMImageToDataSet(const vekMImage *mimg, const vekImage *label_img, float coord_scale);
/* One sample per voxel with the m n neighbourhood features under A (required); status VEK_TEST, a
 * copy of mimg. */
VEK_API vekDataSet *vekMImageToDataSetUsingAdjacency(const vekMImage *mimg, const vekAdjRel *A);
/* One sample per voxel where mask (mimg's sizes) is nonzero; status VEK_TEST, a copy of mimg. */
VEK_API vekDataSet *vekMImageToDataSetInRegion(const vekMImage *mimg, const vekImage *mask);
/* The samples of Z whose voxel lies in the inclusive box bb, in raster order within the box. Z's
 * reference data is a multiband image and sample i is its voxel i (nsamples = voxel count). With
 * copy_feats the new set owns copies of the features; otherwise every feat points at Z's vector:
 * Z must outlive it, and it is released with vekDestroyDataSetWithoutFeatVectors. Both have Z's
 * nfeats, nclasses and ngroups, the samples' fields copied (vekCopySample) and status VEK_TEST.
 * The reference data is a private copy of the box, which the painters refuse and the writers do
 * not store; every destroy function releases it. begin and end as in
 * vekImageBoundingBoxToDataSet. */
VEK_API vekDataSet *vekMImageBoundingBoxToDataSet(const vekDataSet *Z, bool copy_feats, vekBoundingBox bb);
/* Splits the domain of Z's multiband reference image into nearly equal tiles of at most
 * max(1, n / ntiles) voxels (vekNumberOfEquallyDimensionedTilesWithGivenMaximumSize,
 * vekMImageTilesByEquallyDividingAxes) and stores in *Zs a new array (vekCreateDataSetArray) of one
 * vekMImageBoundingBoxToDataSet per tile; returns the number of tiles. The caller releases them
 * with vekDestroyDataSetArray (either flag). ntiles <= 0 is fatal ("Number of tiles %d <= 0"). */
VEK_API int vekMImageTilesToDataSetArray(const vekDataSet *Z, int ntiles, vekDataSet ***Zs, bool copy_feats);
/* Prints "edges: %ld, pixelsize: %ld\n" on standard error, then one sample per (voxel p,
 * displacement i = 1..A->n - 1) pair, sample p (A->n - 1) + i - 1, id its index: band by band
 * sqrt(v_p * v_q), q the displaced voxel, or p itself when that leaves the domain. No reference
 * data. */
VEK_API vekDataSet *vekMImageToEdgesDataSet(const vekMImage *mimg, const vekAdjRel *A);
/* The pairs of vekMImageToEdgesDataSet on which label_img and gt_img (both of mimg's sizes)
 * agree: truelabel 1 when each gives p and q the same value, 2 when each gives them different
 * values; other pairs are left out. The kept pairs fill the samples in order, each with its own
 * index as id; nclasses 2. The matrix keeps room for every pair. */
VEK_API vekDataSet *vekMImageToLabeledEdgesDataSet(const vekMImage *mimg, const vekImage *label_img,
                                                   const vekImage *gt_img, const vekAdjRel *A);
/* Appends a labelled feature record (vekWriteFeaturesInFile) of the m n patch values under A,
 * band-major, for each position of a grid of step stride (>= 1) that keeps A inside the image:
 * x = bx, bx + stride, ... below xsize - bx, likewise y and z, (bx, by, bz) the relation's largest
 * shifts. Position (kx, ky, kz) on the grid goes to fp[kx + cx ky + cx cy kz], with c = ceil((size
 * - 2 b) / stride) positions per axis (1 along z for a 2-D image): the caller opens cx cy cz
 * streams. Rows are gathered in parallel and written one at a time in row order, so that every
 * stream, also one shared by several positions, gets their records whole and in position order,
 * whatever the thread count. No lock is held while the streams are written. */
VEK_API void vekExtractSamplesOfMImages(const vekMImage *mimg, int label, const vekAdjRel *A, int stride,
                                        FILE **fp);

/* One sample per kernel of K: entry b A->n + j is weight j of band b; id the kernel index; status
 * VEK_TRAIN (ntrainsamples nkernels); a copy of K. Biases and whitening are not part of it. */
VEK_API vekDataSet *vekMMKernelToDataSet(const vekMMKernel *K);
/* One sample per row of M, its ncols values; nothing else is set. */
VEK_API vekDataSet *vekFeatureMatrixToDataSet(const vekMatrix *M);

/* Z has one sample per voxel of gt_img. The distinct values of gt_img are numbered 1, 2, ... in
 * their order of first appearance in raster order; sample i's truelabel becomes the number of
 * voxel i's value, and nclasses the number of distinct values. Reported as vekGTToDataset. */
VEK_API void vekImageGTToDataSet(const vekImage *gt_img, vekDataSet *Z);
/* Z's reference data is of an image kind and every sample's id a voxel of label_img. A colour
 * label image is read through its luminance; a non-binary one is thresholded at 128..255 with the
 * warning "The provided label image has more than two labels, a threshold will be applied", a
 * binary one whose maximum exceeds 1 silently. Each sample's truelabel becomes the resulting 0 or
 * 1 at its id, and nclasses 2. label_img is only read. */
VEK_API void vekAttachBinaryLabelImageToDataSet(vekDataSet *Z, const vekImage *label_img);
/* Z holds one sample per region of label_img (region r is sample r - 1). For each seed in list
 * order, the sample of the seed's region gets truelabel = the seed's label and status VEK_TRAIN,
 * and nclasses rises to the label plus 1 when that is larger (from 0). Seeds outside the image or
 * on a region outside 1..nsamples are skipped with one warning. ntrainsamples is recounted. */
VEK_API void vekSetTrainingSupervoxelsFromSeeds(vekDataSet *Z, const vekImage *label_img,
                                                const vekLabeledSet *seeds);

/* ---- Data sets back to images, matrices and kernel banks ----
 * None changes the data set; each result is new and owned by the caller. The painters without an
 * image argument paint into an image of the reference image's sizes and voxel sizes (reference
 * data of kind VEK_REF_DATA_IMAGE, VEK_REF_DATA_FIMAGE or VEK_REF_DATA_MIMAGE): every voxel starts
 * at 0 and each sample writes its value at voxel id (ids outside the image are skipped).
 *
 * comp, where accepted, may be null: a label image of the same domain whose components 1..nsamples
 * stand for samples 0..nsamples-1 (as superpixel data sets are made). When given, voxel v receives
 * the value of sample comp[v] - 1 (0 where comp is 0 or below), so that each component shows its
 * sample's value; comp's maximum must be nsamples ("Number of compoments different from number of
 * dataset samples"). */

/* Each sample's label, truelabel or group (label_type VEK_LABEL, VEK_CLASS, VEK_GROUP), minus 1
 * with decrement_labels. VEK_LABEL and VEK_CLASS need nclasses != 0, VEK_GROUP ngroups != 0. */
VEK_API vekImage *vekDataSetToLabelImage(const vekDataSet *Z, const vekImage *comp, bool decrement_labels,
                                         vekFeatureLabel label_type);
/* Each sample's group, minus 1 with decrement_groups (ngroups is not checked). */
VEK_API vekImage *vekDataSetClusterInformationToLabelImage(const vekDataSet *Z, const vekImage *comp,
                                                           bool decrement_groups);
/* With min and max the extreme weights of Z (which must have samples), each sample whose label is
 * not 1 (label -1) or equals label writes (int)((weight - min) / (max - min) * max_val) in single
 * precision; nothing is painted when max - min is almost zero. */
VEK_API vekImage *vekDataSetObjectMap(const vekDataSet *Z, const vekImage *comp, int max_val, int label);
/* Each sample's weight rounded to the nearest integer, halves away from zero; voxel size 1. */
VEK_API vekImage *vekDataSetWeight(const vekDataSet *Z);
/* A colour image (depth of the reference data) in which each sample paints at its id the mean of
 * features 0, 1 and 2 over the samples of its group (minus 1 with decrement_groups, which must lie
 * in 0..ngroups-1) as Y, Cb and Cr, each truncated toward zero (the group sums are taken in double,
 * exact for integer features, and do not depend on the thread count). With fewer than 3 features
 * the chroma stays neutral (and with none the luminance 0). */
VEK_API vekImage *vekDataSetClustersToQuantizedImage(const vekDataSet *Z, bool decrement_groups);
/* Z has one sample per voxel of img (sample i is voxel i): voxel i gets 255 for truelabel 2 and
 * label 2, 170 for truelabel 1 and label 2, 85 for truelabel 2 and label 1, else 0. img's sizes,
 * voxel size 1. */
VEK_API vekImage *vekPixelDataSetToImage(const vekDataSet *Z, const vekImage *img);
/* As above: sample i's weight at voxel i when its label is 2, its negated weight otherwise. */
VEK_API vekFImage *vekPixelDataSetToFImage(const vekDataSet *Z, const vekImage *img);
/* The inverse of vekMImageToEdgesDataSet: prints "(%ld x %d):\n" on standard error (voxels,
 * nsamples); Z has A->n - 1 samples per voxel of mimg. Each sample of label 2 and positive weight
 * whose displaced voxel q lies inside adds its weight at its voxel p and at q. */
VEK_API vekFImage *vekEdgesDataSetToFImage(const vekDataSet *Z, const vekMImage *mimg, const vekAdjRel *A);
/* The kernel bank of Z's reference bank's relation, bands and kernels, weight j of band b of kernel
 * k being feature b A->n + j of sample k; biases 0, no whitening. Z must be such a kernel data set
 * (nsamples = nkernels, nfeats = A->n nbands): "It requires a MMKernel dataset" otherwise. */
VEK_API vekMMKernel *vekDataSetToMMKernel(const vekDataSet *Z);
/* The samples whose status shares a bit with status (a signed 8-bit mask, widened with its sign),
 * in order, as rows: their features followed by 1.0. */
VEK_API vekMatrix *vekDataSetToFeatureMatrixHomogCoord(const vekDataSet *Z, char status);
/* The same samples as one-hot rows of nclasses columns: 1.0 in column truelabel - 1, a row of
 * zeros for a true label outside 1..nclasses. */
VEK_API vekMatrix *vekDataSetToLabelsMatrix(const vekDataSet *Z, char status);

/* ---- Normalisation and centralisation ----
 * The learned transforms read the VEK_TRAIN samples and record what they learned in fsp (mean,
 * stdev, nfeats); the ...TestDataSet... forms apply a reference set's fsp to another set. A set is
 * centralised when fsp.mean is set and normalised when fsp.mean and fsp.stdev are. The copies are
 * vekCopyDataSet(Z, true) (released with vekDestroyDataSet); the InPlace forms change Z. Per-sample
 * loops run in parallel; every sum is taken in sample (or feature) order, so results do not depend
 * on the thread count. Feature means and deviations are summed in double (the deviations in a
 * second pass about the double mean) and fsp holds their float roundings. The learned transforms
 * and the test-set forms alike apply what fsp holds, in double, each value rounded to float once:
 * a training sample and the same sample passed to the test-set form become the same float, and a
 * value differs from its exact transform by the rounding of the mean (half a float spacing of the
 * mean at most) and its own rounding, so that a feature whose spread is small against its values
 * (0.007 about 10^5, where floats are 0.008 apart) keeps its digits. */

/* Stores the float rounding of the mean of the VEK_TRAIN samples (summed in double in sample order,
 * divided by ntrainsamples) in fsp.mean (fsp.nfeats = nfeats) and subtracts it from every sample,
 * each difference rounded once, as vekCentralizeTestDataSet does. Requires
 * ntrainsamples >= 1 ("It requires at least one training sample.") and a set neither centralised
 * nor normalised ("It requires a non-centralized data set"). */
VEK_API void vekCentralizeDataSetInPlace(vekDataSet *Z);
/* The same on a copy; Z is left alone. */
VEK_API vekDataSet *vekCentralizeDataSet(const vekDataSet *Z);
/* Z-score: with mean and population deviation of the VEK_TRAIN samples, stdev_j = deviation_j +
 * stdev_factor, fsp.mean and fsp.stdev are set to their float roundings (fsp.nfeats = nfeats; a
 * mean already there is replaced) and every sample becomes (x - mean) / stdev of those, as
 * vekNormalizeTestDataSet makes it (a feature whose stdev is 1e-7 or less is only centred).
 * Requires a non-normalised set ("It requires a non-normalized training set") and ntrainsamples
 * >= 1 ("It requires at least one training sample."). */
VEK_API void vekNormalizeDataSetByZScoreInPlace(vekDataSet *Z, float stdev_factor);
/* The same on a copy; Z is left alone. */
VEK_API vekDataSet *vekNormalizeDataSetByZScore(const vekDataSet *Z, float stdev_factor);
/* Mean and population deviation per feature over every sample of the n data sets (all of them
 * training sets, none normalised: "It requires a non-normalized Training set"; all with the nfeats
 * of the first: "Datasets with different number of feats: %d, %d"; n >= 1: "Number of Datasets <
 * 1"), in double and rounded once. Prints "# Computing Overall Feature Average #" and "# Computing Overall
 * Feature Standard Deviation #" on standard output. Returns a record with mean, stdev and nfeats
 * only, which the caller owns (its arrays are freed with free()). */
VEK_API vekFeatSpaceParam vekComputeOverallMeanAndStdevFromDatasets(vekDataSet *const *Zs, int n);
/* A copy of Z whose features are x - mean_j with Zref's mean (in double, rounded once); the copy's
 * fsp is a deep copy of Zref's. Zref must be centralised ("It requires a centralized data set
 * reference"), Z not ("It requires an unprocessed testing set"), and Zref's fsp.nfeats must be Z's
 * nfeats ("Number of Feats is incompatible between Z1.fsp and Z2"). */
VEK_API vekDataSet *vekCentralizeTestDataSet(const vekDataSet *Zref, const vekDataSet *Z);
/* As vekCentralizeTestDataSet with Zref's normalisation: x - mean_j, then divided by stdev_j when
 * stdev_j > 1e-7. Zref must be normalised ("It requires a normalized data set as reference"), Z not
 * centralised ("It requires an unprocessed data set"); the nfeats check as above. */
VEK_API vekDataSet *vekNormalizeTestDataSet(const vekDataSet *Zref, const vekDataSet *Z);
/* As vekNormalizeTestDataSet with the parameters fsp, which the result TAKES OVER as its own fsp:
 * the caller must not free fsp's arrays and matrices afterwards. Z must be an unprocessed testing
 * set, not centralised and with ntrainsamples 0 ("It requires an unprocessed testing set"), fsp
 * must hold a mean and a deviation ("FeatSpaceParam mean is NULL", "FeatSpaceParam stdev is NULL")
 * of Z's length ("Number is different between Dataset and FeatSpaceParam - (%d - %d)"). */
VEK_API vekDataSet *vekNormalizeTestDataSet2(const vekDataSet *Z, vekFeatSpaceParam fsp);

/* Sample-wise normalisations (fsp is not written). */
/* Copy with each vector divided by its norm (sum of squares in double); a vector whose sum of
 * squares is 1e-7 or less is fatal ("DataSet contains 0-feature vectors"). */
VEK_API vekDataSet *vekNormOneDataSet(const vekDataSet *Z);
/* Copy with x_i / sqrt(sum x_i^2 + 1e-7) (the sum in single precision): a zero vector stays zero. */
VEK_API vekDataSet *vekUnitNormDataSet(const vekDataSet *Z);
/* In place: x_i / sqrt(sum x_i^2) in single precision; an all-zero vector is left as zeros. */
VEK_API void vekNormalizeDataSetByL2NormInPlace(vekDataSet *Z);
/* Copy with each vector's contrast normalised: (x_i - m) / (s + 1e-7), m and s the vector's mean
 * and population deviation. Z must be a training set ("It requires a training set"). */
VEK_API vekDataSet *vekNormalizeContrastDataSet(const vekDataSet *Z);
/* In place: each vector minus the feature means over all samples (nothing when Z is
 * centralised), then divided by its norm when that exceeds 1e-7; means, differences and norm in
 * double, each value rounded once. */
VEK_API void vekNormalizeSamples(vekDataSet *Z);
/* In place signed power: x > 0 becomes x^power, otherwise -(-x)^power. */
VEK_API void vekPowerNormalizeDataSetInPlace(vekDataSet *Z, float power);
/* In place: every feature times scalar. */
VEK_API void vekMultDataSetByScalar(vekDataSet *Z, float scalar);
/* In place, per feature over all samples: (x - min + 1e-5) / (max - min + 1e-5) in double; a
 * constant feature becomes 1. A set without samples is left as it is. */
VEK_API void vekMinMaxFeatureScale(vekDataSet *Z);

/* Statistics (new matrices, released with vekDestroyMatrix). */
/* 1 x nfeats: the mean of every feature over all samples, summed in double in sample order and
 * divided by nsamples, rounded once (0 for a set without samples). */
VEK_API vekMatrix *vekDataSetMeanFeatures(const vekDataSet *Z);
/* 1 x nfeats: the population deviation of every feature over all samples, about the double mean
 * (squares summed in double), rounded once. */
VEK_API vekMatrix *vekDataSetStdDevFeatures(const vekDataSet *Z);
/* nfeats x nfeats covariance X^T X / (nsamples - 1) of the feature matrix X of a centralised set
 * ("Dataset must be centralized"), the products summed in double and rounded once (the same bits
 * at every thread count). */
VEK_API vekMatrix *vekDatasetCovarianceMatrix(const vekDataSet *Z);

/* ---- PCA, whitening and LDA ----
 * A transform by a matrix T (nfeats rows) maps each sample's row vector x to x T; all samples are
 * transformed by matrix products over blocks of samples, each x T (and the inverse PCA transform's
 * mean + R y) summed in double and rounded to float once, with the same bits at every thread
 * count. The matrices are learned in double and rounded once: the covariances (as
 * vekDatasetCovarianceMatrix), their decompositions, the whitening matrix and every step of the
 * LDA, so that eigenvalues spanning more than single precision resolves (features of 10^3 beside
 * features of 10^-2, or values at a scale of 10^4) keep their directions. Rotations have one
 * column per principal direction, by decreasing singular value. Results are new and owned by the
 * caller. */

/* The PCA rotation of the VEK_TRAIN samples of a centralised set: the right singular vectors of
 * their covariance (its eigenvectors, by decreasing eigenvalue) or, when Z has fewer samples than
 * features, of their feature matrix; nfeats rows, min(rows of that matrix, nfeats) columns.
 * "Dataset must have training samples", "Dataset must be centralized"; a decomposition that does
 * not converge stops with "The algorithm computing SVD failed to converge". */
VEK_API vekMatrix *vekRotationMatrixByPCA(const vekDataSet *Z);
/* The same from all samples; when S is not null *S receives the singular values as a new 1-row
 * matrix (the covariance's eigenvalues when the covariance was decomposed). */
VEK_API vekMatrix *vekRotationMatrixAndSingularValuesByPCA(const vekDataSet *Z, vekMatrix **S);
/* New set of x T for every sample (T needs nfeats rows: "Transformation matrix and dataset have
 * incompatible dimensions. Z = (%d,%d), T = (%d, %d)"): id, truelabel, label, weight and status
 * copied, alpha all 1, counts, distance, reference data and fsp copied, then fsp.R a copy of T and
 * fsp.ncomps its column count. */
VEK_API vekDataSet *vekDataSetTransformBasis(const vekDataSet *Z, const vekMatrix *T);
/* The set projected on its first num_of_comps principal components (fewer when the rotation has
 * fewer columns; fsp.ncomps is the count kept). Z must have training samples and be centralised
 * ("It requires a centralized training set"); num_of_comps above nfeats or nsamples is refused
 * ("There is no need to reduce feature space"). */
VEK_API vekDataSet *vekTransFeatSpaceByPCA(const vekDataSet *Z, int num_of_comps);
/* A centralised testing set (ntrainsamples 0, centred with the training mean) projected on the
 * components of a PCA-transformed training set (only the marked ones when its fsp.w is set).
 * "It requires a transformed training set by PCA", "It requires a centralized testing set",
 * "Incompatible projection". Samples keep truelabel and id and get status VEK_TEST. */
VEK_API vekDataSet *vekTransformTestDataSetByPCA(const vekDataSet *Ztrain, const vekDataSet *Ztest);
/* Back from the components to the original features: mean + R y over the fsp.ncomps components
 * (Ztest's nfeats must be that count: "Incompatible projection"). */
VEK_API vekDataSet *vekInverseTransformTestDataSetByPCA(const vekDataSet *Ztrain, const vekDataSet *Ztest);
/* Supervised PCA: of min(nfeats, nsamples, 2 num_of_comps) principal components, keeps the
 * num_of_comps on which the classes' value ranges overlap least (fsp.w marks them). True labels
 * of training samples must lie in 1..nclasses. Preconditions as vekTransFeatSpaceByPCA. */
VEK_API vekDataSet *vekTransFeatSpaceBySupPCA(const vekDataSet *Z, int num_of_comps);
/* ZCA whitening of a training set that is not whitened yet ("It requires a non-whitened training
 * set"), after contrast normalisation and centralisation unless it is centralised (centre a set
 * first: contrast normalisation scales each sample to a mean of 0 and a deviation of 1 across its
 * own features, which keeps only the shape of each vector):
 * W = U diag(1 / sqrt(s + e)) U^T (C = U S U^T the covariance, e = 10^((log2 nfeats - 2) / 2)),
 * in double and rounded once; the result's vectors are x W (of the rounded W) and its fsp.W a
 * copy of W. A set of fewer than two samples has no covariance ("It requires at least two
 * samples: %d samples"). */
VEK_API vekDataSet *vekWhiteningTransform(const vekDataSet *Z);
/* Marks every sample of Z VEK_TRAIN (Z is changed), centralises a copy and expresses it in its own
 * principal axes (nfeats components). Z needs at least as many samples as features. */
VEK_API vekDataSet *vekAlignDataSetByPCA(vekDataSet *Z);
/* The direction of largest variance of the nonzero voxels of bin (their x, y, z coordinates):
 * (R00, R10, R20), (R00, R10, 0) for a 2-D image. "The object has no voxels" for an empty one. */
VEK_API vekVector vekPrincipalAxis(const vekImage *bin);
/* Linear discriminant analysis of the VEK_TRAIN samples (true labels 1..nclasses, every class
 * with training samples): an nfeats x (nclasses - 1) projection matrix, computed in double (means,
 * deviations, both decompositions and products) and rounded once. The class-centred features,
 * each divided by its deviation sigma_j and all by sqrt(n - C), are columns of one norm,
 * sqrt(nt / (n - C)) (nt the training samples, n all samples, C = nclasses). Their decomposition
 * keeps the directions of singular value above 1e-4 of that norm, those of scikit-learn's svd
 * solver, except a direction below a hundredth of the norm whose singular value is within
 * 2 (1 + sqrt(nfeats / nt)) times the spread that the float rounding of the values gives along it:
 * the rounding of features that are combinations of others, far from the origin. A direction of
 * the class means whose singular value is at most 1e-4 of the largest gives a column of zeros
 * (class means that span fewer than nclasses - 1 dimensions), and a feature whose class-centred
 * deviation is almost zero (a constant one, say) a row of zeros.
 * The matrix projects the values themselves: centre a set far from the origin first
 * (vekCentralizeDataSet, a test set with vekCentralizeTestDataSet), or its projection lies far
 * from 0, where single precision holds the projected values coarsely apart.
 * Needs more than one class ("Linear Discriminant Analysis is a supervised method."), nfeats >=
 * nclasses ("Number of features must be greater than the number of classes."), more samples than
 * classes and a within-class rank of at least nclasses - 1 ("The within-class rank %d is below the
 * number of classes minus one (%d)"). */
VEK_API vekMatrix *vekLinearDiscriminantAnalysis(const vekDataSet *Z);
/* Distances between samples measured inside each sample's local principal subspace: for every
 * sample i, its 3k nearest other samples (vekCreateKnnGraph) minus sample i are decomposed, their
 * differences projected on the first num_of_comps right singular vectors, and the k smallest
 * squared lengths of these projections written to row i at the neighbours' columns. A new
 * nsamples x nsamples matrix (caller owns), zero elsewhere; it holds squared distances and is not
 * symmetric. Every sample must be VEK_TRAIN, nsamples more than 3k (k >= 1), and num_of_comps in
 * 1..min(3k, nfeats). */
VEK_API vekMatrix *vekHighDimensionalDistanceEstimationBasedOnPCA(vekDataSet *Z, int k, int num_of_comps);

/* ---- Seed data sets and labels from seeds ---- */

/* One sample per seed of S, in set order, over a multiband image of m bands: m x A->n features,
 * displacement by displacement in A's order (origin first), the m bands of one displaced voxel
 * together, m zeros for a displacement that leaves the image. Sample k: label = the seed's label,
 * truelabel = that label or 1 when it is 0, id = the seed's voxel; nclasses = the largest true
 * label; every sample VEK_TRAIN | VEK_SUPERVISED. A seed outside the image is fatal. New set owned
 * by the caller (vekDestroyDataSet). */
VEK_API vekDataSet *vekDataSetFromLabeledSet(const vekLabeledSet *S, const vekMImage *input, const vekAdjRel *A);
/* The seeds of every file "<name>-seeds.txt" of markers_dir (vekLoadFileSetFromDirBySuffix order),
 * each over the multiband image "<mimages_dir>/<name>.mimg", as vekDataSetFromLabeledSet lays them
 * out; sample k has id k and, when some seed of its file has label 0, the true labels of that file
 * shifted by 1. Reference data: a two-column CSV table, row k = the seed's voxel and the image path.
 * Every image must have the band count of the first ("All images should have the same number of
 * channels"). No seed file gives an empty set. New set owned by the caller. */
VEK_API vekDataSet *vekDataSetFromAllSeeds(const char *markers_dir, const char *mimages_dir, const vekAdjRel *A);
/* Labels the samples of a data set whose reference data is an image, float image or multiband
 * image from seeds: every sample first becomes VEK_TRAIN; each seed paints its label + 1 into a
 * seed image of the reference domain (later seeds win; seeds outside it are left out). Without
 * region (null), sample i of the set (which must have one sample per voxel) whose voxel id holds a
 * value v > 0 gets truelabel v and VEK_SUPERVISED. With region (a region image of the same domain
 * whose largest value is nsamples; sample s is region s + 1), each sample whose region holds seeds
 * gets the value with the most seed voxels in it (the smallest among equals) and VEK_SUPERVISED;
 * seeds on voxels of region <= 0 do not vote. nclasses is recounted. Parallel over samples. */
VEK_API void vekLabelDataSetFromSeeds(vekDataSet *Z, const vekLabeledSet *seeds, const vekImage *region);
/* Unlabels the samples of impure clusters: P[c][g] = the share of group g's samples that have true
 * label c (P[0][g] those without one); a sample of class c in group g with threshold > P[c][g] +
 * P[0][g] gets truelabel 0 and loses VEK_TRAIN and VEK_LABELPROPAGATED. ngroups and nclasses must be
 * non-zero ("Dataset must have labeled classes and groups"); true labels and groups outside
 * 0..nclasses and 0..ngroups are fatal. ntrainsamples and nclasses are recounted. */
VEK_API void vekSelectDataSetClassesByCluster(vekDataSet *Z, float threshold);
/* Gives every sample labelled -1 of a data set over a multiband image (sample i = voxel i) the label
 * of the minimax-path forest that reaches it first: the other samples are roots at cost 0, arcs are
 * the 8-neighbourhood (6 in 3-D) weighted by the set's distance (or the installed vekDist table) and
 * path costs are truncated to integers. Labels other than -1 never change; outliers that no
 * labelled sample reaches stay -1. */
VEK_API void vekConqueringOutliersByVEKInMImageDataset(vekDataSet *Z);
/* 1 + the index of the sample of Z nearest to s (Euclidean, the first of equals), or 0 when no
 * sample is nearer than the farthest one (one sample, or all at the same distance). */
VEK_API int vekSampleNearestNeighbor(const vekDataSet *Z, const vekSample *s);
/* ngroups Euclidean distances from s, with their group numbers in *group_out (new array, caller
 * owns): method 1, entry g - 1 the distance to the nearest sample of group g (the largest distance
 * to any sample when g has none); method 2, entry j the distance to the j-th VEK_PROTOTYPE sample
 * (prototypes beyond ngroups are left out); method 3, entry k the distance to the mean of group k + 1
 * (vekExtractCentroidsFromDataSetAsDataSet without outliers); other methods leave both zero. With sort, entries come
 * in increasing distance. The result is the caller's (vekDestroyFloatArray). */
VEK_API vekFloatArray *vekSampleDistanceToGroups(const vekDataSet *Z, const vekSample *s, vekIntArray **group_out,
                                                 int method, bool sort);

/* ---- Region-merging features ----
 * Region vectors built for hierarchical merging (vekCreateRegionHierarchy): sums, so that joined
 * regions get exact vectors from their parts. Region r of a label image (labels 1..n, n its
 * maximum; every voxel must carry a region, else "Minimum label value must be 1") is sample r - 1.
 * Each builder returns a new set (vekDestroyDataSet) that keeps a copy of the label image as
 * reference data and has its distance installed with function_number -1. The merge functions
 * have the shape of vekRegionMergeFun: they return a new vector of nfeats floats that the caller
 * frees (free), and leave their inputs alone. */

/* Five features per region: the sums of three channels (colorspace YCbCr_CSPACE: Y, Cb, Cr as
 * stored; RGB_CSPACE; LAB_CSPACE: unnormalised Lab), the share s / S of the image and the voxel
 * count s. id = r, status VEK_TEST. "Color image expected.", "Invalid colorspace.", "Empty region". */
VEK_API vekDataSet *vekSupervoxelsToMeanSizeDataSet(const vekImage *img, const vekImage *label_img, int colorspace);
/* alpha[0..2]-weighted squared difference of the mean colours plus alpha[3] (p1 + p2)^2, the squared
 * share of the image the joined region would cover (no square root). */
VEK_API float vekDistMeanSizeSupervoxel(float *f1, float *f2, float *alpha, int nfeats);
/* Element-wise sum of two mean-size vectors. */
VEK_API float *vekMergeMeanSizeSupervoxel(float *f1, float *f2, float *alpha, int nfeats);
/* 3 nbins + N + 11 features per region (N the normalisation value of img's maximum): the mean-size
 * vector; largest x, largest y, smallest x, smallest y; three nbins-bin channel histograms (bin
 * width (N + 1) / nbins; Lab quantised by vekLabtoQLab); N + 1 counts of the texture code over
 * vekCircular(sqrt 2) (vekSpheric(sqrt 3) in 3-D; first displacement the most significant bit, set
 * when the neighbour is inside and darker); nbins. id -1. Memory: regions x (3 nbins + N + 11)
 * floats, about 262 MB for 1000 regions of a 16-bit image. "Color image expected", "Invalid number
 * of bins", "Invalid colorspace.", "Invalid color space", "Invalid lbp code" (most 3-D images). */
VEK_API vekDataSet *vekSupervoxelsToSelectiveSearchDataset(const vekImage *img, const vekImage *label_img, int nbins,
                                                           int colorspace);
/* sqrt(mean-size distance) + alpha[4] (1 - colour-histogram intersection) + alpha[5] (1 - texture
 * intersection) + alpha[6] (box the joined region would fill, over the image, minus its share). */
VEK_API float vekDistSelectiveSearchSupervoxel(float *f1, float *f2, float *alpha, int nfeats);
/* Sums of sizes and bins, the enclosing box, and f1's bin count. */
VEK_API float *vekMergeSelectiveSearchSupervoxel(float *f1, float *f2, float *alpha, int nfeats);
/* m + 1 features per region of a multiband image: the m band sums and the voxel count; id = r. A
 * region without voxels: "Missing region %d from %d to %d labels\n" under vekRegionGraphDataSet. */
VEK_API vekDataSet *vekRegionMergingDataSet(const vekMImage *mimg, const vekImage *label_img);
/* Sum over the bands of alpha[i] (mean difference)^2; 0 when nfeats < 2. */
VEK_API float vekRegionMergingDist(float *f1, float *f2, float *alpha, int nfeats);
/* Element-wise sum (sizes add up too). */
VEK_API float *vekRegionMergingFeat(float *f1, float *f2, float *alpha, int nfeats);
/* Element-wise mean, for vectors that hold means. */
VEK_API float *vekMergeVector(float *f1, float *f2, float *alpha, int nfeats);

/* ---- Supervoxel feature data sets ----
 * Region r of a label image (regions 1..n, n its maximum) is sample r - 1 of a set of exactly n
 * samples; voxels of label 0 or below belong to no region, except where a function asks every
 * voxel to carry one ("Minimum label value must be 1"). img is an integer grey or colour image of
 * the label image's domain; N is the normalisation value of its maximum. Each function returns a
 * new set (vekDestroyDataSet); those that say so keep a copy of the label image as reference
 * data. The voxel pass runs in parallel with private per-thread rows merged in thread order;
 * sums are kept in double, exact for integer channels. */

/* Mean Y, Cb, Cr (colour) or mean value (grey) per region; every voxel must carry a region
 * (reported as vekImageCompsToDataSet). id = r, label-image copy. With truelabels (at least n
 * values) sample r - 1 gets truelabels->val[r - 1] and nclasses the number of distinct values;
 * without, truelabel r and nclasses n. A region without voxels gets NaN features. */
VEK_API vekDataSet *vekSupervoxelsToDataSet(const vekImage *img, const vekImage *label_img,
                                            const vekIntArray *truelabels);
/* The m mean bands per region of a multiband image; id = r, status VEK_TEST, no reference data. */
VEK_API vekDataSet *vekMSupervoxelsToDataSet(const vekMImage *mimg, const vekImage *label_img);
/* nbins-bin histograms divided by the region's voxel count (NaN for an empty region): grey value v
 * in bin floor(v / (P / nbins)), P the smallest power of two above N; colour (R, G, B) in cell
 * floor(R/w) + e floor(G/w) + e^2 floor(B/w), e = round(cbrt(nbins)) cells per channel, w = P / e;
 * nbins must be at least e^3. Negative grey values are refused. id = r; true labels as
 * vekSupervoxelsToDataSet when given, else left at 0. */
VEK_API vekDataSet *vekSupervoxelsToHistogramDataSet(const vekImage *img, const vekImage *label_img, int nbins,
                                                     const vekIntArray *truelabels);
/* Raw counts: the grey histogram as above, or cells of normalised Lab (L' N / w ..., clamped to
 * 0..e - 1) for colour; sizes[r - 1] (n entries, the caller's) grows by the region's voxel count.
 * id -1, distance 12. */
VEK_API vekDataSet *vekSupervoxelsToLabOrGrayHistogramDataSet(const vekImage *img, const vekImage *label_img,
                                                              int nbins, int *sizes);
/* Seven features per region of a colour image: mean L', a', b' (normalised Lab), their deviations,
 * and the region's share of the image's voxels. id = r. "Color image expected.", "Empty region". */
VEK_API vekDataSet *vekSupervoxelsToLabColorMeanStdAndSizeDataset(const vekImage *img, const vekImage *label_img);
/* The same with Y / N, Cb / N, Cr / N. */
VEK_API vekDataSet *vekSupervoxelsToYCbCrMeanStdAndSizeDataset(const vekImage *img, const vekImage *label_img);
/* Nine features: mean and deviation of L', a', b', then each channel's third central moment over
 * its deviation cubed (0 when that is almost zero). Reported as vekSupervoxelsToColorMomentsDataset. */
VEK_API vekDataSet *vekSupervoxelsToLabColorMomentsDataset(const vekImage *img, const vekImage *label_img);
/* 3 nbins features: histograms of L', a' and b' in three blocks (bin floor(v nbins) clamped to
 * 0..nbins - 1), divided by the region's count. id = r. "Empty region". */
VEK_API vekDataSet *vekSupervoxelsToLabHistogramDataset(const vekImage *img, const vekImage *label_img, int nbins);
/* Border/interior colour histograms of vekQuantize(img, bins_per_band, max_range) (max_range < 1:
 * N; colours past the last bin join it), B = bins_per_band (grey) or its cube (colour): a voxel
 * with a 4-neighbour (6 in 3-D) of another colour counts in bin q, else in B + q; divided by the
 * region's count. True labels from truelabels (at least n) or r; id -1; distance 2. */
VEK_API vekDataSet *vekSupervoxelsToBICDataset(const vekImage *img, const vekImage *label_img, int bins_per_band,
                                               int max_range, const vekIntArray *truelabels);
/* 59 uniform local binary pattern bins over vekCircular(1.5) (bit j for the j-th neighbour, set
 * when it is inside and not darker), divided by the region's count; 2-D only. id -1, distance 2.
 * Reported as vekSupervoxelsToUniformLBP. */
VEK_API vekDataSet *vekSupervoxelsToUniformLBP2D(const vekImage *img, const vekImage *label_img);
/* nbins orientation bins over [0, pi] of the Sobel gradients (vekLinearFilter), each voxel's
 * magnitude split between the two nearest bin centres k pi / nbins (wrapping from pi to 0), divided
 * by the histogram's sum (a flat region keeps zeros); 2-D only. "Empty region". Reported as
 * vekSupervoxelsToSimplifiedHOG. */
VEK_API vekDataSet *vekSupervoxelsToSimplifiedHOG2D(const vekImage *img, const vekImage *label_img, int nbins);
/* A training set of patch_size x patch_size patches (RGB bands, displacement-major) around the
 * roots of ISF superpixels (about nsuperpixels per image, grid seeds, alpha 0.1, beta 12, two
 * iterations) of every ".png" file of input_dir, patches that leave the image skipped. Sample i:
 * the file's label as truelabel, group i + 1, VEK_TRAIN | VEK_SUPERVISED; the reference data is a
 * file set of the source images. Creates the directory named by output without ".zip" (nothing is
 * written in it) and writes one line per patch to "<that name>.csv". Reseeds the process's random
 * generator from the clock. "no .png files in %s". */
VEK_API vekDataSet *vekPatchesFromSuperpixels(const char *input_dir, const char *output, int nsuperpixels,
                                              int patch_size);

VEK_END_DECLS

#endif
