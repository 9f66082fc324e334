# Sources of the classification, clustering and metric learning.
list(APPEND VEK_SOURCES
  src/classification/detail/distance.cpp
  src/classification/vekActiveLearning.cpp
  src/classification/vekClassification.cpp
  src/classification/vekClassifierBoundaries.cpp
  src/classification/vekClusterInspection.cpp
  src/classification/vekClustering.cpp
  src/classification/vekCplGraphFile.cpp
  src/classification/vekDivideAndConquer.cpp
  src/classification/vekGenericClassifier.cpp
  src/classification/vekImageClassifier.cpp
  src/classification/vekKmeans.cpp
  src/classification/vekKnnGraphFile.cpp
  src/classification/vekLargeMargin.cpp
  src/classification/vekLogReg.cpp
  src/classification/vekManifold.cpp
  src/classification/vekMST.cpp
  src/classification/vekMetricLearnCore.cpp
  src/classification/vekNeighCompAnalysis.cpp
  src/classification/vekTSNETable.cpp
  src/classification/vekOPFLearning.cpp
  src/classification/vekSVM.cpp
  src/classification/vekSVMFile.cpp
  src/classification/vekUnsupFeatSel.cpp
  src/classification/vekUnsupLearning.cpp
  src/classification/sptree.cpp
  src/classification/tsne.cpp
)

# The lane kernels of the distances take roots of whole lanes of floats: without errno these
# vectorise, to the same correctly rounded values (errno is read nowhere).
set_source_files_properties(src/classification/detail/distance.cpp PROPERTIES COMPILE_OPTIONS -fno-math-errno)
