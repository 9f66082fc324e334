/* NumPy .npy files, version 1.0: the file form of typed arrays, matrices and images.
 *
 * The module moves raw bytes only: the reader returns the data in the file's own element type, in
 * the file's order, and leaves conversion, dimension checks and axis order to its callers; the
 * writer writes whatever buffer it is given under the header it is given. Data are little-endian.
 *
 * dtype texts and element types: "i1" char, "u1" unsigned char, "i2" short, "u2" unsigned short,
 * "i4" int, "u4" unsigned int, "i8" long, "u8" unsigned long, "f4" float, "f8" double. */
#ifndef VEK_NUMPY_H
#define VEK_NUMPY_H

#include "vekBasicDataTypes.h"
#include "vekDefs.h"

VEK_BEGIN_DECLS

/* The header of a .npy file. descr and shape are owned by the record. */
typedef struct vekNumPyHeader {
    char *descr;        /* dtype text without byte-order mark, e.g. "f4" */
    bool fortran_order; /* true when the data are stored column-major */
    size_t ndim;        /* number of dimensions */
    long *shape;        /* ndim extents, slowest first */
    size_t size;        /* number of elements: the product of the extents (1 when ndim is 0) */
} vekNumPyHeader;

/* A new header for writing ndim (at most 4) extents of elements of `type` in C order. The extents
 * are copied. A null shape or more than 4 dimensions is a fatal error. Release it with
 * vekDestroyNumPyHeader. */
VEK_API vekNumPyHeader *vekCreateNumPyHeader(vekCDataType type, const long *shape, size_t ndim);

/* Frees descr, shape and the record; a null address or header is accepted. The caller's pointer is
 * left as it is and must not be used afterwards. */
VEK_API void vekDestroyNumPyHeader(vekNumPyHeader **header);

/* Reads the whole .npy file at the printf-style path (its arguments follow `header`); the path must
 * end with ".npy". Returns a new buffer of header->size elements of the file's element type, as
 * stored, and sets *header to a new header describing them; the caller frees the buffer with free()
 * and the header with vekDestroyNumPyHeader. Any number of dimensions is returned. A malformed
 * header, an unsupported dtype, or data shorter than the header claims is a fatal error. */
VEK_API void *vekReadNumPy(const char *format, vekNumPyHeader **header, ...) VEK_PRINTF(1, 3);

/* Writes header->size elements of the header's element type from data, under the header's text,
 * to the file at the printf-style path (no extension check; no directory is created). The header
 * must have at least one dimension. */
VEK_API void vekWriteNumPy(const vekNumPyHeader *header, const void *data, const char *format, ...)
    VEK_PRINTF(3, 4);

/* The element type of a dtype text; an unknown text gives a warning and VEK_TYPE_UNTYPED. */
VEK_API vekCDataType vekNumPyDTypeAsCDataType(const char *descr);

/* A new string (released with free()) holding the dtype text of a type; a type without one is a
 * fatal error. */
VEK_API char *vekCDataTypeAsNumPyDType(vekCDataType type);

VEK_END_DECLS

#endif
