/* The whole public interface of the library. */
#ifndef VEK_H
#define VEK_H

#include "vekDefs.h"
#include "vekBasicDataTypes.h"
#include "vekDialog.h"
#include "vekOS.h"
#include "vekMemory.h"
#include "vekTypedArrays.h"
#include "vekGQueue.h"
#include "vekHeap.h"
#include "vekFIFO.h"
#include "vekLIFO.h"
#include "vekIntQueue.h"

#endif
