/* Vector statistics over plain float buffers.
 *
 * Buffers are passed with their length; inputs are never modified. Results are accumulated in
 * single precision in index order unless a comment says otherwise. */
#ifndef VEK_METRICS_H
#define VEK_METRICS_H

#include "vekDefs.h"

VEK_BEGIN_DECLS

/* The sum of the n values of array, added in index order in single precision; 0 for n <= 0 (array
 * is not read then). */
VEK_API float vekSumFloatArray(const float *array, int n);

VEK_END_DECLS

#endif
