/* The whole public interface of the library. */
#ifndef VEK_H
#define VEK_H

#include "vekDefs.h"
#include "vekBasicDataTypes.h"
#include "vekDialog.h"
#include "vekOS.h"
#include "vekMemory.h"
#include "vekTypedArrays.h"
#include "vekStream.h"
#include "vekFile.h"
#include "vekCompression.h"

#endif
