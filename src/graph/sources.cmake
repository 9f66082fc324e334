# Sources of the image graphs, superpixels and dynamic trees.
list(APPEND VEK_SOURCES
  src/graph/vekDynamicForest.cpp
  src/graph/vekDynamicTrees.cpp
  src/graph/vekIGraph.cpp
  src/graph/vekIGraphMorphology.cpp
  src/graph/vekIterativeOPF.cpp
  src/graph/vekRISF.cpp
  src/graph/vekSuperpixelBorders.cpp
)
