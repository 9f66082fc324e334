"""ctypes access to the segmentation and similarity measures, on a handle of the shared object of
its own (its declarations cannot clash with other tests' mirrors of the same records).

Shared by tests/python/segmentation/test_segmentation_measures.py,
tests/python/segmentation/test_similarity.py and the peer benchmark rows; the layouts follow
include/vekImage.h, include/vekFImage.h, include/vekTypedArrays.h, include/vekMetrics.h and
include/vekBoundingBox.h."""
import ctypes

from vek_ctypes import (AdjRelP, BoundingBox, BoundingBoxArray, BoundingBoxArrayP, DblArray, DblArrayP,
                        ErrorClassification, FImage, FImageP, FloatArray, FloatArrayP, Image, ImageP, LabeledSetP,
                        SetP, Voxel, array_from_image, c_float_p, c_int_p, image_from_array, int_set,
                        made_relation_offsets, take, values_of)
from vek_ctypes import library as _library


class IntMatrix(ctypes.Structure):
    _fields_ = [("val", c_int_p), ("ncols", ctypes.c_int), ("nrows", ctypes.c_int), ("tbrow", c_int_p),
                ("n", ctypes.c_int)]


class BMap(ctypes.Structure):
    _fields_ = [("val", ctypes.POINTER(ctypes.c_ubyte)), ("nbytes", ctypes.c_int), ("n", ctypes.c_int)]


IntMatrixP = ctypes.POINTER(IntMatrix)
BMapP = ctypes.POINTER(BMap)
I2 = [ImageP, ImageP]

SIGNATURES = {
    "vekCreateImage": (ImageP, [ctypes.c_int] * 3),
    "vekDestroyImage": (None, [ctypes.POINTER(ImageP)]),
    "vekDestroyFImage": (None, [ctypes.POINTER(FImageP)]),
    "vekDestroyFloatArray": (None, [ctypes.POINTER(FloatArrayP)]),
    "vekDestroyDblArray": (None, [ctypes.POINTER(DblArrayP)]),
    "vekCircular": (AdjRelP, [ctypes.c_float]),
    "vekSpheric": (AdjRelP, [ctypes.c_float]),
    "vekDestroyAdjRel": (None, [ctypes.POINTER(AdjRelP)]),
    "vekInsertSet": (None, [ctypes.POINTER(SetP), ctypes.c_int]),
    "vekDestroySet": (None, [ctypes.POINTER(SetP)]),
    "vekSmoothWeightImage": (FImageP, [ImageP, ctypes.c_float]),
    "vekWeightNormFactor": (FImageP, [FImageP, AdjRelP]),
    "vekBorderImage": (ImageP, [ImageP, ctypes.c_bool]),
    "vekSegmentationErrors": (ErrorClassification, I2),
    "vekFScore": (ctypes.c_float, I2),
    "vekFScoreMultiLabel": (FloatArrayP, I2 + [ctypes.c_int]),
    "vekFBetaScore": (ctypes.c_float, I2 + [ctypes.c_float]),
    "vekJaccard": (ctypes.c_float, I2),
    "vekBoundaryRecall": (ctypes.c_float, I2 + [ctypes.c_float]),
    "vekUnderSegmentation": (ctypes.c_float, I2),
    "vekUnderSegmentationSLIC": (ctypes.c_float, I2 + [ctypes.c_float]),
    "vekCompactness2D": (ctypes.c_float, [ImageP]),
    "vekTopologyMeasure": (ctypes.c_float, [ImageP]),
    "vekDiceSimilarity": (ctypes.c_double, I2),
    "vekDiceSimilarityMultiLabel": (DblArrayP, I2 + [ctypes.c_int]),
    "vekGeneralBalancedCoeff": (ctypes.c_double, I2),
    "vekASA": (ctypes.c_double, I2),
    "vekASD": (ctypes.c_double, I2),
    "vekASDMultiLabel": (DblArrayP, I2 + [ctypes.c_int]),
    "vekASSD": (ctypes.c_double, I2),
    "vekASSDMultiLabel": (DblArrayP, I2 + [ctypes.c_int]),
    "vekMeanDistBetweenBoundaries": (ctypes.c_float, I2),
    "vekBorderGradMatchingScore": (ctypes.c_double, [SetP, ImageP]),
    "vekBorderRegionOfInfluenceGradMatchingScore": (ctypes.c_double, [SetP, ImageP, AdjRelP, ctypes.c_double]),
    "vekShannonEntropy": (ctypes.c_double, [ImageP]),
    "vekJointEntropy": (ctypes.c_double, I2),
    "vekNormalizedMutualInformation": (ctypes.c_double, I2),
    "vekImageEuclideanDistance": (ctypes.c_double, I2),
    "vekConnCompLabeling": (ImageP, [ImageP, c_int_p]),
    "vekConnectedThreshold": (ImageP, [ImageP, AdjRelP, ImageP, ctypes.c_int, ctypes.c_int]),
    "vekDescendantMap": (ImageP, [ImageP, AdjRelP, BMapP]),
    "vekCreateBMap": (BMapP, [ctypes.c_int]),
    "vekDestroyBMap": (None, [ctypes.POINTER(BMapP)]),
    "vekBorderImageToLabelImage": (ImageP, [ImageP]),
    "vekMajorityVoting": (ImageP, [ImageP, IntMatrixP]),
    "vekCreateIntMatrix": (IntMatrixP, [ctypes.c_int, ctypes.c_int]),
    "vekDestroyIntMatrix": (None, [ctypes.POINTER(IntMatrixP)]),
    "vekBoundingBoxArrayToLabel": (ImageP, [ImageP, BoundingBoxArrayP]),
    "vekCreateBoundingBoxArray": (BoundingBoxArrayP, [ctypes.c_long]),
    "vekDestroyBoundingBoxArray": (None, [ctypes.POINTER(BoundingBoxArrayP)]),
    "vekCreateSuperpixelBoundariesMask": (ImageP, [ImageP, ctypes.c_int]),
    "vekCreateJointMaskFromFileDir": (ImageP, [ctypes.c_char_p, ctypes.c_int, ctypes.c_int]),
    "vekMaskJoinOperStrToMaskJoinOper": (ctypes.c_int, [ctypes.c_char_p]),
    "vekShiftCoordsFromSet": (SetP, [SetP, ImageP, ctypes.c_int, ctypes.c_int, ctypes.c_int]),
    "vekShiftCoordsFromLabeledSet": (LabeledSetP, [LabeledSetP, ImageP, ctypes.c_int, ctypes.c_int, ctypes.c_int]),
    "vekInsertLabeledSet": (None, [ctypes.POINTER(LabeledSetP), ctypes.c_int, ctypes.c_int]),
    "vekDestroyLabeledSet": (None, [ctypes.POINTER(LabeledSetP)]),
}



def library(path):
    """A handle of its own on the shared object at `path`, with the declarations above."""
    return _library(path, SIGNATURES)


class Images:
    """Library images made from arrays, destroyed together."""

    def __init__(self, lib):
        self.lib, self.made = lib, []

    def __call__(self, arr, dx=1.0):
        """A new vekImage of a 2-D (y, x) or 3-D (z, y, x) integer array."""
        img = image_from_array(self.lib, arr)
        img.contents.dx = dx
        self.made.append(img)
        return img

    def take(self, img, shape):
        """The values of an image the library made, which is then destroyed."""
        return take(self.lib.vekDestroyImage, img, lambda r: array_from_image(r, shape))

    def close(self):
        for img in self.made:
            self.lib.vekDestroyImage(ctypes.byref(img))
        self.made = []


def take_fimage(lib, fimg, shape):
    return take(lib.vekDestroyFImage, fimg, lambda r: array_from_image(r, shape))


def take_doubles(lib, arr):
    return take(lib.vekDestroyDblArray, arr, values_of)


def take_floats(lib, arr):
    return take(lib.vekDestroyFloatArray, arr, values_of)


def relation(lib, make, radius):
    """The displacements of vekCircular or vekSpheric(radius), in stored order, as (dx, dy, dz)."""
    return made_relation_offsets(lib, make, radius)
