# Sources of brain MRI analysis.
list(APPEND VEK_SOURCES
  src/medical/vekAsymmetryAnalysis.cpp
  src/medical/vekAnomalyDetection.cpp
  src/medical/vekMSP.cpp
  src/medical/vekBrainPreProcessing.cpp
  src/medical/detail/domes.cpp
)
