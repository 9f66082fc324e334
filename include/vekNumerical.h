/* Numeric ranges: arithmetic sequences of ints and doubles, geometric sequences of doubles and
 * repeated values, for parameter grids, offsets and tables.
 *
 * Every function returns a new typed array owned by the caller (release it with the matching
 * destroy function). */
#ifndef VEK_NUMERICAL_H
#define VEK_NUMERICAL_H

#include "vekDefs.h"
#include "vekTypedArrays.h"

VEK_BEGIN_DECLS

/* (end - begin) / inc + 1 elements (integer division), element i = begin + i * inc. When the
 * quotient is negative the range runs the other way and the array is empty. inc = 0 is a fatal
 * error. */
VEK_API vekIntArray *vekIntRange(int begin, int end, int inc);

/* n copies of value, filled in parallel; n <= 0 is a fatal error. */
VEK_API vekIntArray *vekIntRepeat(int value, int n);

/* n = (int)((end - begin) / inc + 1) elements, truncated toward zero, element i = i * inc + begin.
 * The count is truncated, not rounded: a quotient that falls just below a whole number because of
 * rounding (0.3 / 0.1) leaves out the end point. inc = 0, or a count that is not finite or does not
 * fit an int, is a fatal error. */
VEK_API vekDblArray *vekRange(double begin, double end, double inc);

/* n = ceil(log_base(end / begin)) + 1 elements, element i = base^i * begin. A count that is not
 * finite (as with begin = 0, end / begin <= 0, base = 1 or base < 0) or does not fit an int is a
 * fatal error; when the count is 0 or less nothing is filled. */
VEK_API vekDblArray *vekGeomRange(double begin, double end, double base);

VEK_END_DECLS

#endif
