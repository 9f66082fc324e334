/* Data sets: the sample and data-set records, status bits, reference data, counting, comparison
 * and the information print; the twelve numbered distance functions, distance tables and their
 * file; the data-set files (versioned and OPF archives, feature-space parameter and PCA files,
 * CSV and XY text files).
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
 * Every function that takes a data set stops with "Dataset is NULL" for a null one. Errors are
 * fatal (vekError) and name the reporting function; warnings print and continue. Nothing here
 * keeps state between calls except the two globals vekDist and vekMinkowski. */
#ifndef VEK_DATASET_H
#define VEK_DATASET_H

#include "vekDefs.h"
#include "vekMatrix.h"
#include "vekSet.h"
#include "vekTypedArrays.h"

VEK_BEGIN_DECLS

/* ---- Records ---- */

/* Status bits of a sample; a sample may carry several. Selecting samples by a status s always
 * means: the sample's status shares at least one bit with s. */
typedef enum vekSampleStatus {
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
typedef enum vekRefDataType {
    VEK_REF_DATA_NULL = 0,
    VEK_REF_DATA_IMAGE = 1,    /* vekImage */
    VEK_REF_DATA_FIMAGE = 2,   /* vekFImage */
    VEK_REF_DATA_MIMAGE = 3,   /* vekMImage */
    VEK_REF_DATA_FILESET = 4,  /* vekFileSet */
    VEK_REF_DATA_MMKERNEL = 5, /* vekMMKernel */
    VEK_REF_DATA_CSV = 6       /* vekCSV */
} vekRefDataType;

/* Which value of a sample an operation paints or plots. */
typedef enum vekFeatureLabel {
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
 * data); with destroy_feats it first frees every sample's feat one by one. *Z becomes null. */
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
 * with "Cannot open file %s" or "Writing error"; the reader with "Cannot open file %s" or "Reading
 * error" (negative counts, a file shorter than the counts say). */
VEK_API void vekWriteDistanceTable(const vekDistanceTable *table, const char *path);
VEK_API vekDistanceTable *vekReadDistanceTable(const char *path);
/* A newline, then each row as "%6.5lf " per value and a newline, on standard output. */
VEK_API void vekPrintDistanceTable(const vekDistanceTable *table);

/* ---- Data-set files ----
 * Archives are zip files of per-field members written into (and read from) a private temporary
 * directory "tmpdir_XXXXXX" in /tmp, which is removed before the operation returns. */

/* Writes the versioned archive (vekWriteDatasetGivenVersion(Z, path, 1)) to the printf-style
 * path, creating its parent directory. The data set is not changed. */
VEK_API void vekWriteDataSet(const vekDataSet *Z, const char *format, ...) VEK_PRINTF(2, 3);
/* Version 0 writes the OPF archive, any other the versioned archive with that number. */
VEK_API void vekWriteDatasetGivenVersion(const vekDataSet *Z, const char *path, int version);
/* The versioned archive: one member per field (text header "rows,cols\n", then raw values). */
VEK_API void vekWriteDataSetZundStandard(const vekDataSet *Z, const char *path, int version);
/* Reads a versioned archive (or, without its version member, an OPF archive) from the printf-style
 * path. Returns null when it has no features or no samples. Headers must be exactly
 * "rows,cols\n" and agree with the data set's sizes; a member shorter than its header says gives
 * the warning "Error while reading data" and zeros for the missing values. */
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

VEK_END_DECLS

#endif
