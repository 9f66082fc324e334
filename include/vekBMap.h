/* Bit maps: n bits packed into nbytes = ceil(n / 8) bytes.
 *
 * Bit b is bit (b & 7), counted from the least significant bit, of byte val[b >> 3]. The bits of the
 * last byte beyond n exist and take part in fills and copies. A bit map owns its bytes and is
 * released by vekDestroyBMap.
 *
 * File form: the bit count in decimal and one line feed ("%d\n"), immediately followed by the nbytes
 * raw bytes of val, with no further header or trailer. */
#ifndef VEK_BMAP_H
#define VEK_BMAP_H

#include "vekDefs.h"

VEK_BEGIN_DECLS

typedef struct vekBMap {
    unsigned char *val; /* the bytes */
    int nbytes;         /* n / 8 rounded up */
    int n;              /* number of bits */
} vekBMap;

/* Bit operations on bit b; they check no bounds. */
static inline bool vekBMapValue(const vekBMap *bmap, int b) {
    return (bmap->val[b >> 3] & (1u << (b & 7))) != 0;
}
static inline void vekBMapSet1(vekBMap *bmap, int b) {
    bmap->val[b >> 3] = (unsigned char)(bmap->val[b >> 3] | (1u << (b & 7)));
}
static inline void vekBMapSet0(vekBMap *bmap, int b) {
    bmap->val[b >> 3] = (unsigned char)(bmap->val[b >> 3] & ~(1u << (b & 7)));
}
static inline void vekBMapToggle(vekBMap *bmap, int b) {
    bmap->val[b >> 3] = (unsigned char)(bmap->val[b >> 3] ^ (1u << (b & 7)));
}

/* A new bit map of n bits, all 0 (a negative n gets no bytes). */
VEK_API vekBMap *vekCreateBMap(int n);

/* Frees the bytes and the record and sets *bmap to null; a null bmap or *bmap is ignored. */
VEK_API void vekDestroyBMap(vekBMap **bmap);

/* Sets every byte, the bits beyond n included, to 0xFF when value is non-zero and to 0 otherwise. */
VEK_API void vekFillBMap(vekBMap *bmap, int value);

/* A new bit map with the same n and a copy of the bytes. */
VEK_API vekBMap *vekCopyBMap(const vekBMap *src);

/* Reads a bit map from the file named by the printf-style path; the caller destroys it. A missing or
 * malformed count line (a negative count included) or fewer bytes than the count needs is a fatal
 * error. Exactly one line feed is
 * consumed after the count, so a first data byte that looks like white space is data. */
VEK_API vekBMap *vekReadBMap(const char *format, ...) VEK_PRINTF(1, 2);

/* Writes the bit map to the file named by the printf-style path. A null bit map or path, or a file
 * that cannot be created or fully written, is a fatal error. */
VEK_API void vekWriteBMap(const vekBMap *bmap, const char *format, ...) VEK_PRINTF(2, 3);

VEK_END_DECLS

#endif
