# Sources of the core runtime, containers and file formats.
list(APPEND VEK_SOURCES
  src/core/vekDialog.cpp
  src/core/vekOS.cpp
  src/core/vekMemory.cpp
  src/core/vekBasicDataTypes.cpp
  src/core/vekTypedArrays.cpp
  src/core/vekSList.cpp
  src/core/vekString.cpp
  src/core/vekRegex.cpp
  src/core/vekNumerical.cpp
  src/core/vekSort.cpp
  src/core/vekSet.cpp
  src/core/vekAdjSet.cpp
  src/core/vekList.cpp
  src/core/vekBMap.cpp
  src/core/vekVoxelArray.cpp
  src/core/vekBoundingBox.cpp
  src/core/vekGQueue.cpp
  src/core/vekHeap.cpp
  src/core/vekFIFO.cpp
  src/core/vekLIFO.cpp
  src/core/vekIntQueue.cpp
  src/core/vekCommon.cpp
  src/core/vekDistanceFunctions.cpp
  src/core/vekJson.cpp
  src/core/vekStream.cpp
  src/core/vekFile.cpp
  src/core/vekCompression.cpp
  src/core/vekLabeledSet.cpp
<<<<<<< HEAD
  src/core/vekCSV.cpp
  src/core/vekDir.cpp
  src/core/vekFileSet.cpp
=======
>>>>>>> image3
  src/core/vekDict.cpp
  src/core/vekColor.cpp
  src/core/vekNumPy.cpp
  src/core/vekMatrix.cpp
  src/core/vekMatrixFiles.cpp
<<<<<<< HEAD
=======
  src/core/vekDir.cpp
  src/core/vekFileSet.cpp
>>>>>>> image3
)
