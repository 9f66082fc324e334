/* A first look at the library: what the runtime offers today. */
#include <stdio.h>
#include <stdlib.h>

#include "vek.h"

/* Exercises a few independent library calls and prints their results; the two int arrays stay
   allocated until the end, where free releases them. */
int main(void) {
    printf("vek demo on OS code %d\n", vekGetOS());
    int *values = vekAllocIntArray(8);
    for (int i = 0; i < 8; i++) values[i] = i * i;
    int total = 0;
    int *both = vekConcatIntArray(values, 8, values, 8, &total);
    /* Eight squares joined to themselves make 16 values, so the last, at index 15, is 7 * 7 = 49. */
    printf("concatenated %d squares, last %d\n", total, both[total - 1]);
    printf("an array of 1e6 floats takes %.2f MB; this machine has ", vekMemoryUsedByArray(1000000, 4, 'm'));
    vekPrintMemoryFormatted(vekGetPhysicalSystemMemory());
    printf(" of memory\n");
    vekWarning("This is how the library reports %s", "main", "a warning");
    free(both);
    free(values);
    return 0;
}
