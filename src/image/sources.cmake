# Sources of the images, adjacency relations and image I/O.
list(APPEND VEK_SOURCES
  src/image/vekImage.cpp
  src/image/vekAdjacency.cpp
  src/image/vekKernel.cpp
  src/image/vekLabelImage.cpp
  src/image/vekImageRegions.cpp
  src/image/vekRoi.cpp
)
