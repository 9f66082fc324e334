"""ctypes mirrors of the data-set records, written from their field tables (include/vekDataSet.h),
with the declarations of the data-set functions and NumPy conversions. Shared by the pytest suite
and the peer benchmarks; kept apart from vek_ctypes so that each handle declares what it uses."""
import ctypes

import numpy as np

import vek_ctypes
from vek_ctypes import (AdjRelP, BoundingBox, BoundingBoxArray, BoundingBoxArrayP, ErrorClassification, FloatArray,
                        ImageP, Matrix, MatrixP, MImage, MImageP, Voxel, c_double_p, c_float_p, c_int_p)

ArcWeightFun = ctypes.CFUNCTYPE(ctypes.c_float, c_float_p, c_float_p, c_float_p, ctypes.c_int)


class Sample(ctypes.Structure):
    _fields_ = [
        ("feat", c_float_p),
        ("projection", c_double_p),
        ("truelabel", ctypes.c_int),
        ("label", ctypes.c_int),
        ("id", ctypes.c_int),
        ("group", ctypes.c_int),
        ("isSupervised", ctypes.c_bool),
        ("isLabelPropagated", ctypes.c_bool),
        ("numberTimesChecked", ctypes.c_int),
        ("weight", ctypes.c_float),
        ("status", ctypes.c_uint),
    ]


class FeatSpaceParam(ctypes.Structure):
    _fields_ = [
        ("mean", c_float_p),
        ("stdev", c_float_p),
        ("nfeats", ctypes.c_int),
        ("w", ctypes.c_char_p),
        ("ncomps", ctypes.c_int),
        ("R", ctypes.POINTER(Matrix)),
        ("W", ctypes.POINTER(Matrix)),
    ]


class DoubleMatrix(ctypes.Structure):
    _fields_ = [
        ("val", c_double_p),
        ("ncols", ctypes.c_int),
        ("nrows", ctypes.c_int),
        ("tbrow", ctypes.POINTER(ctypes.c_long)),
        ("n", ctypes.c_long),
        ("allocated", ctypes.c_bool),
    ]


class DataSet(ctypes.Structure):
    _fields_ = [
        ("sample", ctypes.POINTER(Sample)),
        ("capacity", ctypes.c_int),
        ("nfeats", ctypes.c_int),
        ("nsamples", ctypes.c_int),
        ("ngroups", ctypes.c_int),
        ("nclasses", ctypes.c_int),
        ("ntrainsamples", ctypes.c_int),
        ("vekArcWeight", ctypes.c_void_p),
        ("function_number", ctypes.c_int),
        ("alpha", c_float_p),
        ("ref_data_type", ctypes.c_int),
        ("ref_data", ctypes.c_void_p),
        ("fsp", FeatSpaceParam),
        ("data", ctypes.POINTER(Matrix)),
        ("projection", ctypes.POINTER(DoubleMatrix)),
    ]


class DistanceTable(ctypes.Structure):
    _fields_ = [("distance_table", ctypes.POINTER(c_float_p)), ("nrows", ctypes.c_int), ("ncols", ctypes.c_int)]


class MinkowskiTable(ctypes.Structure):
    _fields_ = [("val", c_float_p), ("n", ctypes.c_int), ("resolution", ctypes.c_int), ("exponent", ctypes.c_float)]


class Sampler(ctypes.Structure):
    _fields_ = [("status", ctypes.POINTER(ctypes.POINTER(ctypes.c_char))), ("niters", ctypes.c_int),
                ("nsamples", ctypes.c_int)]


class File(ctypes.Structure):
    _fields_ = [("path", ctypes.c_char_p), ("label", ctypes.c_int), ("sample", ctypes.c_int),
                ("suffix", ctypes.c_char_p), ("status", ctypes.c_char)]


class FileSet(ctypes.Structure):
    _fields_ = [("n", ctypes.c_long), ("files", ctypes.POINTER(ctypes.POINTER(File)))]


class CSV(ctypes.Structure):
    _fields_ = [("nrows", ctypes.c_long), ("ncols", ctypes.c_long), ("header", ctypes.POINTER(ctypes.c_char_p)),
                ("data", ctypes.POINTER(ctypes.POINTER(ctypes.c_char_p)))]


DataSetP = ctypes.POINTER(DataSet)
SamplerP = ctypes.POINTER(Sampler)
FileSetP = ctypes.POINTER(FileSet)
TableP = ctypes.POINTER(DistanceTable)
DISTANCE = (ctypes.c_float, [c_float_p, c_float_p, c_float_p, ctypes.c_int])

SIGNATURES = {
    "vekCreateDataSet": (DataSetP, [ctypes.c_int, ctypes.c_int]),
    "vekDestroyDataSet": (None, [ctypes.POINTER(DataSetP)]),
    "vekSetDistanceFunction": (None, [DataSetP, ctypes.c_int]),
    "vekCompDistanceTable": (TableP, [DataSetP, DataSetP]),
    "vekCompEuclDistanceTable": (TableP, [DataSetP, DataSetP]),
    "vekCreateDistanceTable": (TableP, [ctypes.c_int, ctypes.c_int]),
    "vekDestroyDistanceTable": (None, [ctypes.POINTER(TableP)]),
    "vekWriteDistanceTable": (None, [TableP, ctypes.c_char_p]),
    "vekReadDistanceTable": (TableP, [ctypes.c_char_p]),
    "vekSetMinkowskiTable": (None, [ctypes.c_int, ctypes.c_float]),
    "vekDestroyMinkowskiTable": (None, []),
    "vekEuclideanDistance": (ctypes.c_float, [c_float_p, c_float_p, ctypes.c_int]),
    # printf-style paths: only the format is declared, the path follows as bytes
    "vekWriteDataSet": (None, [DataSetP, ctypes.c_char_p]),
    "vekReadDataSet": (DataSetP, [ctypes.c_char_p]),
    "vekWriteDatasetGivenVersion": (None, [DataSetP, ctypes.c_char_p, ctypes.c_int]),
}
SIGNATURES.update({f"vekDistance{k}": DISTANCE for k in range(1, 13)})

# Sampling plans, subsets and merges, statistics and classification measures.
_i, _f, _d, _b, _u = ctypes.c_int, ctypes.c_float, ctypes.c_double, ctypes.c_bool, ctypes.c_uint
SIGNATURES.update({
    "vekRandomSeed": (None, [_u]),
    "vekCreateSampler": (SamplerP, [_i, _i]),
    "vekDestroySampler": (None, [ctypes.POINTER(SamplerP)]),
    "vekDataSetSampling": (None, [DataSetP, SamplerP, _i]),
    "vekKFold": (SamplerP, [_i, _i]),
    "vekInverseKFold": (SamplerP, [_i, _i]),
    "vekNKFold": (SamplerP, [_i, _i, _i]),
    "vekLeaveOneOut": (SamplerP, [_i]),
    "vekRandomSubsampling": (SamplerP, [_i, _i, _i]),
    "vekStratifiedRandomSubsampling": (SamplerP, [c_int_p, _i, _i, _i]),
    "vekBalancedRandomSubsampling": (SamplerP, [c_int_p, _i, _i, _i]),
    "vekSelectUnsupTrainSamples": (_i, [DataSetP, _i, _f]),
    "vekSelectUnsupTrainSamplesByWeight": (_i, [DataSetP, _f]),
    "vekSelectSupTrainSamples": (_i, [DataSetP, _f]),
    "vekSplitDatasetIntoRandomlyDataSetArray": (_i, [DataSetP, _i, ctypes.POINTER(ctypes.POINTER(DataSetP)), _b]),
    "vekDestroyDataSetArray": (None, [ctypes.POINTER(ctypes.POINTER(DataSetP)), _i, _b]),
    "vekCreateFileSet": (FileSetP, [ctypes.c_long]),
    "vekDestroyFileSet": (None, [ctypes.POINTER(FileSetP)]),
    "vekSampleFileSet": (None, [FileSetP, SamplerP, _i]),
    "vekExtractFileSamples": (FileSetP, [FileSetP, _i]),
    "vekSplitFileSetInTwo": (None, [FileSetP, _i, _i, ctypes.POINTER(FileSetP), ctypes.POINTER(FileSetP)]),
    "vekExtractSamples": (DataSetP, [DataSetP, _u]),
    "vekExtractClass": (DataSetP, [DataSetP, _i]),
    "vekExtractGroup": (DataSetP, [DataSetP, _i]),
    "vekExtractObjectClasses": (DataSetP, [DataSetP]),
    "vekEliminateAmbiguousSamples": (DataSetP, [DataSetP]),
    "vekExtractDataSet": (DataSetP, [DataSetP, _i, _i]),
    "vekMergeDataSets": (DataSetP, [DataSetP, DataSetP]),
    "vekMergeDataSetArray": (DataSetP, [ctypes.POINTER(DataSetP), _i, _b]),
    "vekConcatDatasetFeatures": (DataSetP, [ctypes.POINTER(DataSetP), _i]),
    "vekSwitchNotSVsPerErrorSamples": (None, [DataSetP, DataSetP, c_int_p, _i, c_int_p, _i]),
    "vekSetRefData": (None, [DataSetP, ctypes.c_void_p, _i]),
    "vekComputeConfusionMatrix": (MatrixP, [DataSetP, _b]),
    "vekDestroyMatrix": (None, [ctypes.POINTER(MatrixP)]),
    "vekMedianIntArray": (_i, [c_int_p, _i]),
    "vekMedianFloatArray": (_f, [c_float_p, _i]),
    "vekWeightedMedianFloatArray": (_f, [c_float_p, _i, c_float_p]),
    "vekSumFloatArray": (_f, [c_float_p, _i]),
    "vekMaxIndexFloatArray": (_i, [c_float_p, _i]),
    "vekMinIndexFloatArray": (_i, [c_float_p, _i]),
    "vekVarianceFloatArray": (_f, [c_float_p, _i]),
    "vekCorrCoef": (_f, [c_float_p, c_float_p, _i]),
    "vekMICI": (_f, [c_float_p, c_float_p, _i]),
    "vekCreateFloatArray": (ctypes.POINTER(FloatArray), [ctypes.c_long]),
    "vekDestroyFloatArray": (None, [ctypes.POINTER(ctypes.POINTER(FloatArray))]),
    "vekKullbackLeiblerDivergence": (_f, [ctypes.POINTER(FloatArray), ctypes.POINTER(FloatArray)]),
    "vekCreateMImage": (ctypes.POINTER(MImage), [_i, _i, _i, _i]),
    "vekDestroyMImage": (None, [ctypes.POINTER(ctypes.POINTER(MImage))]),
    "vekMImageMahalanobisDouble": (_d, [ctypes.POINTER(MImage), c_double_p, _i, _i]),
    "vekTruePositives": (_f, [DataSetP]),
    "vekNormAccuracy": (_f, [DataSetP]),
    "vekClassifAccuracy": (_f, [DataSetP]),
    "vekOPFAccuracy": (_f, [DataSetP, _b]),
    "vekSkewedTruePositives": (_f, [DataSetP]),
    "vekTruePositivesByClass": (ctypes.POINTER(FloatArray), [DataSetP]),
    "vekFscore": (_f, [DataSetP, _i]),
    "vekFscoreMulticlass": (_f, [DataSetP]),
    "vekCohenKappaScore": (_f, [DataSetP]),
    "vekMeasureErrorClassification": (ErrorClassification, [DataSetP]),
    "vekMeasureMCC": (_f, [ErrorClassification]),
})


# Normalisation, PCA, whitening and LDA; k-means and k-medoids (vekKmeans_v2.h).
VectorDistanceFun = ctypes.CFUNCTYPE(ctypes.c_float, c_float_p, c_float_p, ctypes.c_int)


class CentroidHistory(ctypes.Structure):
    _fields_ = [("group", ctypes.c_int), ("n", ctypes.c_int), ("centroid", c_float_p),
                ("history", ctypes.POINTER(c_float_p))]


class KMeansHistory(ctypes.Structure):
    _fields_ = [("k", ctypes.c_int), ("niters", ctypes.c_int), ("nfeats", ctypes.c_int),
                ("cluster", ctypes.POINTER(ctypes.POINTER(CentroidHistory)))]


_DS1 = (DataSetP, [DataSetP])
_DS2 = (DataSetP, [DataSetP, DataSetP])
_INPLACE = (None, [DataSetP])
SIGNATURES.update({
    "vekCopyDataSet": (DataSetP, [DataSetP, _b]),
    "vekCentralizeDataSetInPlace": _INPLACE,
    "vekCentralizeDataSet": _DS1,
    "vekNormalizeDataSetByZScoreInPlace": (None, [DataSetP, _f]),
    "vekNormalizeDataSetByZScore": (DataSetP, [DataSetP, _f]),
    "vekComputeOverallMeanAndStdevFromDatasets": (FeatSpaceParam, [ctypes.POINTER(DataSetP), _i]),
    "vekCentralizeTestDataSet": _DS2,
    "vekNormalizeTestDataSet": _DS2,
    "vekNormalizeTestDataSet2": (DataSetP, [DataSetP, FeatSpaceParam]),
    "vekCopyFeatSpaceParam": (FeatSpaceParam, [DataSetP]),
    "vekNormOneDataSet": _DS1,
    "vekUnitNormDataSet": _DS1,
    "vekNormalizeDataSetByL2NormInPlace": _INPLACE,
    "vekNormalizeContrastDataSet": _DS1,
    "vekNormalizeSamples": _INPLACE,
    "vekPowerNormalizeDataSetInPlace": (None, [DataSetP, _f]),
    "vekMultDataSetByScalar": (None, [DataSetP, _f]),
    "vekMinMaxFeatureScale": _INPLACE,
    "vekDataSetMeanFeatures": (MatrixP, [DataSetP]),
    "vekDataSetStdDevFeatures": (MatrixP, [DataSetP]),
    "vekDatasetCovarianceMatrix": (MatrixP, [DataSetP]),
    "vekRotationMatrixByPCA": (MatrixP, [DataSetP]),
    "vekRotationMatrixAndSingularValuesByPCA": (MatrixP, [DataSetP, ctypes.POINTER(MatrixP)]),
    "vekDataSetTransformBasis": (DataSetP, [DataSetP, MatrixP]),
    "vekTransFeatSpaceByPCA": (DataSetP, [DataSetP, _i]),
    "vekTransformTestDataSetByPCA": _DS2,
    "vekInverseTransformTestDataSetByPCA": _DS2,
    "vekTransFeatSpaceBySupPCA": (DataSetP, [DataSetP, _i]),
    "vekWhiteningTransform": _DS1,
    "vekAlignDataSetByPCA": _DS1,
    "vekLinearDiscriminantAnalysis": (MatrixP, [DataSetP]),
    "vekHighDimensionalDistanceEstimationBasedOnPCA": (MatrixP, [DataSetP, _i, _i]),
    "vekSetStatus": (None, [DataSetP, _u]),
    "vekKMeans": (None, [DataSetP, _i, _i, c_int_p, ctypes.POINTER(KMeansHistory), VectorDistanceFun, _f]),
    "vekKMedoids": (None, [DataSetP, _i, _i, VectorDistanceFun]),
    "vekGetDataSetPrototypes": (c_int_p, [DataSetP]),
})


def matrix_array(M):
    """A copy of a matrix's values as a 2-D NumPy array."""
    m = M.contents
    if m.nrows * m.ncols == 0:
        return np.zeros((m.nrows, m.ncols), np.float32)
    return np.ctypeslib.as_array(m.val, shape=(m.nrows, m.ncols)).copy()


def destroy_matrix(lib, M):
    lib.vekDestroyMatrix(ctypes.byref(M))


# The conversions between images and data sets that the module does not wrap (and the box arrays,
# which no module entry makes).
IMAGE_SIGNATURES = {
    "vekCreateBoundingBoxArray": (BoundingBoxArrayP, [ctypes.c_long]),
    "vekDestroyBoundingBoxArray": (None, [ctypes.POINTER(BoundingBoxArrayP)]),
    "vekBoundingBoxArrayToDataSet": (DataSetP, [ImageP, BoundingBoxArrayP, ctypes.c_int]),
    "vekImageToDataSet": (DataSetP, [ImageP]),
    "vekImageBoundingBoxToDataSet": (DataSetP, [ImageP, BoundingBox]),
    "vekImageToDataSetByAdjacencyFeats": (DataSetP, [ImageP, ImageP, AdjRelP]),
    "vekImageROIToDataSetByAdjacencyFeats": (DataSetP, [ImageP, ImageP, AdjRelP, BoundingBox]),
    "vekImageBorderDataSet": (DataSetP, [DataSetP, ctypes.c_int, ctypes.c_int]),
    "vekMImageToDataSet": (DataSetP, [MImageP, ImageP, ctypes.c_float]),
    "vekMImageToDataSetUsingAdjacency": (DataSetP, [MImageP, AdjRelP]),
    "vekMImageToEdgesDataSet": (DataSetP, [MImageP, AdjRelP]),
    "vekExtractSamplesOfMImages": (None, [MImageP, ctypes.c_int, AdjRelP, ctypes.c_int,
                                          ctypes.POINTER(ctypes.c_void_p)]),
    "vekDataSetToLabelImage": (ImageP, [DataSetP, ImageP, ctypes.c_bool, ctypes.c_int]),
    "vekRandomSeed": (None, [ctypes.c_uint]),
}


def bind_images(lib):
    return vek_ctypes.bind(bind(lib), IMAGE_SIGNATURES)


def bind(lib):
    return vek_ctypes.bind(lib, SIGNATURES)


def minkowski(lib):
    """The installed Minkowski table (vekMinkowski), or None."""
    p = ctypes.POINTER(MinkowskiTable).in_dll(lib, "vekMinkowski")
    return p.contents if p else None


def dataset_from_array(lib, features, truelabels=None):
    """A new data set whose sample i holds row i of a 2-D float32 array."""
    features = np.ascontiguousarray(features, dtype=np.float32)
    n, d = features.shape
    Z = lib.vekCreateDataSet(n, d)
    if n * d:
        ctypes.memmove(Z.contents.data.contents.val, features.ctypes.data, features.nbytes)
    if truelabels is not None:
        for i, t in enumerate(truelabels):
            Z.contents.sample[i].truelabel = int(t)
    return Z


# vekSample as a NumPy record, for whole-array reads and writes of the sample fields.
SAMPLE_DTYPE = np.dtype({
    "names": ["feat", "projection", "truelabel", "label", "id", "group", "isSupervised", "isLabelPropagated",
              "numberTimesChecked", "weight", "status"],
    "formats": [np.uintp, np.uintp, np.int32, np.int32, np.int32, np.int32, np.bool_, np.bool_, np.int32,
                np.float32, np.uint32],
    "offsets": [Sample.feat.offset, Sample.projection.offset, Sample.truelabel.offset, Sample.label.offset,
                Sample.id.offset, Sample.group.offset, Sample.isSupervised.offset, Sample.isLabelPropagated.offset,
                Sample.numberTimesChecked.offset, Sample.weight.offset, Sample.status.offset],
    "itemsize": ctypes.sizeof(Sample),
})


def samples_view(Z):
    """The data set's samples in use as a structured NumPy array over the records themselves (no
    copy): writing a field writes the samples."""
    z = Z.contents
    if z.nsamples == 0:
        return np.zeros(0, SAMPLE_DTYPE)
    buf = (ctypes.c_char * (z.nsamples * SAMPLE_DTYPE.itemsize)).from_address(ctypes.addressof(z.sample.contents))
    return np.frombuffer(buf, dtype=SAMPLE_DTYPE)


def features_of(Z):
    """The features of every sample, read through each sample's own vector."""
    z = Z.contents
    out = np.empty((z.nsamples, z.nfeats), dtype=np.float32)
    for i in range(z.nsamples):
        out[i] = np.ctypeslib.as_array(z.sample[i].feat, shape=(z.nfeats,))
    return out


def matrix_features(Z):
    """A copy of the samples' rows of the data set's feature matrix."""
    z = Z.contents
    return np.ctypeslib.as_array(z.data.contents.val, (z.nsamples, z.nfeats)).copy()


def sample_field(Z, name, dtype=None):
    z = Z.contents
    return np.array([getattr(z.sample[i], name) for i in range(z.nsamples)], dtype=dtype)


def table_array(T):
    """A copy of a distance table's values."""
    t = T.contents
    out = np.empty((t.nrows, t.ncols), dtype=np.float32)
    for r in range(t.nrows):
        out[r] = np.ctypeslib.as_array(t.distance_table[r], shape=(t.ncols,))
    return out


def destroy_dataset(lib, Z):
    lib.vekDestroyDataSet(ctypes.byref(Z))


def sampler_rows(S):
    """The marks of a plan, one row per iteration."""
    s = S.contents
    out = np.zeros((s.niters, s.nsamples), np.uint8)
    for i in range(s.niters if s.nsamples else 0):
        row = ctypes.cast(s.status[i], ctypes.POINTER(ctypes.c_uint8))
        out[i] = np.ctypeslib.as_array(row, shape=(s.nsamples,))
    return out


def destroy_sampler(lib, S):
    lib.vekDestroySampler(ctypes.byref(S))


def destroy_table(lib, T):
    lib.vekDestroyDistanceTable(ctypes.byref(T))
