/* The whole public interface of the library. */
#ifndef VEK_H
#define VEK_H

#include "vekDefs.h"
#include "vekBasicDataTypes.h"
#include "vekDialog.h"
#include "vekOS.h"
#include "vekMemory.h"
#include "vekTypedArrays.h"
#include "vekSList.h"
#include "vekString.h"
#include "vekRegex.h"
#include "vekNumerical.h"
#include "vekSort.h"
#include "vekSet.h"
#include "vekAdjSet.h"
#include "vekList.h"
#include "vekBMap.h"
#include "vekVoxelArray.h"
#include "vekBoundingBox.h"
#include "vekGQueue.h"
#include "vekHeap.h"
#include "vekFIFO.h"
#include "vekLIFO.h"
#include "vekIntQueue.h"
#include "vekCommon.h"
#include "vekDistanceFunctions.h"
#include "vekJson.h"
<<<<<<< HEAD
#include "vekStream.h"
#include "vekFile.h"
#include "vekCompression.h"
#include "vekLabeledSet.h"
#include "vekAdjacency.h"
#include "vekImage.h"
#include "vekKernel.h"
#include "vekCSV.h"
#include "vekDir.h"
#include "vekFileSet.h"
=======
>>>>>>> image3
#include "vekDict.h"
#include "vekColor.h"
#include "vekNumPy.h"
#include "vekMatrix.h"
<<<<<<< HEAD
=======
#include "vekStream.h"
#include "vekFile.h"
#include "vekCompression.h"
#include "vekLabeledSet.h"
#include "vekAdjacency.h"
#include "vekImage.h"
#include "vekKernel.h"
#include "vekFImage.h"
#include "vekDir.h"
#include "vekFileSet.h"
>>>>>>> image3

#endif
