# Sources of the images, adjacency relations and image I/O.
list(APPEND VEK_SOURCES
  src/image/vekImage.cpp
  src/image/vekAdjacency.cpp
  src/image/vekKernel.cpp
  src/image/vekLabelImage.cpp
  src/image/vekImageRegions.cpp
  src/image/vekRoi.cpp
  src/image/vekFImage.cpp
  src/image/vekNIfTI.cpp
  src/image/vekRawImage.cpp
  src/image/vekImageSlices.cpp
  src/image/vekImageFile.cpp
  src/image/vekPngJpeg.cpp
  src/image/vekImageMath.cpp
  src/image/vekHistogram.cpp
  src/image/vekRadiometric.cpp
  src/image/vekImageGradient.cpp
  src/image/vekMImage.cpp
  src/image/vekMImageConversion.cpp
  src/image/vekMImageSampling.cpp
  src/image/vekMImageFilter.cpp
  src/image/detail/debugimage.cpp
)
