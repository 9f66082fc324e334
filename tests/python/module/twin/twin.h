/* Functions of the second test module: they exercise every argument conversion and share records
 * with _pyvek through the common type table. Not part of the library. */
#ifndef VEK_TWIN_H
#define VEK_TWIN_H

#include <stddef.h>

#include "vekImage.h"
#include "vekSet.h"
#include "vekTypedArrays.h"

VEK_BEGIN_DECLS

typedef enum vekTwinKind VEK_ENUM_INT { VEK_TWIN_FIRST = 0, VEK_TWIN_SECOND = 7 } vekTwinKind;

/* The converted arguments written as "i l u ul us c f d b k" (the char as its code, the float
 * with 9 significant digits, the double with 17); a new string the caller frees. */
char *vekTwinEcho(int i, long l, unsigned int u, unsigned long ul, unsigned short us, char c, float f, double d,
                  bool b, enum vekTwinKind k);

/* The character after c. */
char vekTwinNextChar(char c);

/* The sum of the elements; 0 for null. */
long vekTwinSum(const vekIntArray *arr);

/* A new array holding 0 to n - 1. */
vekIntArray *vekTwinIota(long n);

/* Inserts k at the head of *S; returns the new size. */
int vekTwinPushSet(vekSet **S, int k);

/* The number of voxels of an image; 0 for null. */
long vekTwinImageVoxels(const vekImage *img);

/* The length of a file name given in plain ASCII. */
long vekTwinPathLength(const char *path);

VEK_END_DECLS

#endif
