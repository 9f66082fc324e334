# Sources of the image forest and the forest operators.
list(APPEND VEK_SOURCES
  src/forest/vekImageForest.cpp
  src/forest/vekWatershed.cpp
  src/forest/vekThreshold.cpp
  src/forest/vekSeeds.cpp
  src/forest/vekMathMorph.cpp
  src/forest/vekRepresentation.cpp
  src/forest/vekCompTree.cpp
  src/forest/vekAreaFilters.cpp
  src/forest/vekMarkers.cpp
  src/forest/vekRegionMeasures.cpp
  src/forest/vekGridSampling.cpp
  src/forest/vekPathSampling.cpp
  src/forest/vekSeedLabels.cpp
  src/forest/vekRegion.cpp
  src/forest/vekRegionHierarchy.cpp
  src/forest/vekContours.cpp
  src/forest/vekSkeletons.cpp
  src/forest/vekSkeletons3D.cpp
)
