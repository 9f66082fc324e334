# Sources of the core runtime, containers and file formats.
list(APPEND VEK_SOURCES
  src/core/vekDialog.cpp
  src/core/vekOS.cpp
  src/core/vekMemory.cpp
  src/core/vekBasicDataTypes.cpp
  src/core/vekTypedArrays.cpp
  src/core/vekStream.cpp
  src/core/vekFile.cpp
  src/core/vekCompression.cpp
)
