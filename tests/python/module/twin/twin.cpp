// Functions of the second test module (see twin.h).
#include "twin.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

// Functions a caller uses to see how its arguments arrived: scalars come back as text, and library
// records are read, built or, for the set, grown in place.
char *vekTwinEcho(int i, long l, unsigned int u, unsigned long ul, unsigned short us, char c, float f, double d,
                  bool b, enum vekTwinKind k) {
    char buffer[512];
    std::snprintf(buffer, sizeof buffer, "%d %ld %u %lu %hu %d %.9g %.17g %d %d", i, l, u, ul, us, c, f, d, b ? 1 : 0,
                  static_cast<int>(k));
    // The buffer dies with the call, so the text leaves as a heap copy.
    return strdup(buffer);
}

char vekTwinNextChar(char c) { return static_cast<char>(c + 1); }

long vekTwinSum(const vekIntArray *arr) {
    long sum = 0;
    // Testing arr in the condition leaves the sum at 0 for null.
    for (long i = 0; arr && i < arr->n; ++i) sum += arr->val[i];
    return sum;
}

vekIntArray *vekTwinIota(long n) {
    vekIntArray *arr = vekCreateIntArray(n);
    for (long i = 0; i < n; ++i) arr->val[i] = static_cast<int>(i);
    return arr;
}

int vekTwinPushSet(vekSet **S, int k) {
    vekInsertSet(S, k);
    // The size is read through S again because the insertion may replace the head.
    return vekSetSize(*S);
}

long vekTwinImageVoxels(const vekImage *img) { return img ? img->n : 0; }

long vekTwinPathLength(const char *path) { return static_cast<long>(std::strlen(path)); }
