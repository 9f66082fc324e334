/* Feature vectors: the record that descriptors return, and its labelled record form appended to
 * open feature files (the per-position records of multiband image patches are written this way).
 *
 * A labelled feature record is a 32-bit integer 0, a 32-bit integer label, then the n values as
 * 32-bit floats, in the machine's byte order (little-endian on the target): 4 (n + 2) bytes, with no
 * separator between records. */
#ifndef VEK_DESCRIPTORS_H
#define VEK_DESCRIPTORS_H

#include <stdio.h>

#include "vekDefs.h"

VEK_BEGIN_DECLS

/* n float values; the record and its values are zero-allocated. */
typedef struct vekFeatures {
    float *val;
    int n;
} vekFeatures;

/* A new record of n zeroed values, released with vekDestroyFeatures. A negative n is the fatal
 * "Cannot allocate memory space". */
VEK_API vekFeatures *vekCreateFeatures(int n);
/* Frees the values and the record; *feats becomes null. A null pointer, a null record and a
 * zero-filled record are accepted. */
VEK_API void vekDestroyFeatures(vekFeatures **feats);
/* Appends one labelled record of feats to the open binary stream fp (at its current position). It
 * takes no lock: callers writing from several threads serialise the calls. A null record or stream
 * and a short write are fatal. */
VEK_API void vekWriteFeaturesInFile(const vekFeatures *feats, int label, FILE *fp);

VEK_END_DECLS

#endif
