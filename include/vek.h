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
#include "vekCSV.h"
#include "vekStream.h"
#include "vekFile.h"
#include "vekCompression.h"
#include "vekDir.h"
#include "vekFileSet.h"

#endif
