/* Watershed segmentation of a photograph from markers, as a native program.
 *
 * The same job as examples/demo.py does on the photograph: the basins image of the photograph
 * gives the arc weights; every basin larger than MIN_AREA pixels and deeper than DEPTH levels keeps
 * its regional minimum as a marker; the seeded watershed grows one region from each marker.
 * Writes the label image and the photograph with the region borders drawn in cyan, and prints the
 * number of regions, their sizes and the time of the watershed.
 *
 *     vek_watershed [photo [output-folder]]     (defaults: data/astronaut.png demo-output/native)
 *
 * Build it like any other program, against the installed library (README, "Linking against it"):
 *     cc examples/watershed.c $(pkg-config --cflags --libs vek)
 * or against the build tree:
 *     cc -Iinclude examples/watershed.c -Lbuild/release -lvek -Wl,-rpath,$PWD/build/release */
#include <stdio.h>
#include <stdlib.h>

#include "vek.h"

enum { MIN_AREA = 100, DEPTH = 6 };

static int compareInts(const void *a, const void *b) {
    const int x = *(const int *)a, y = *(const int *)b;
    return (x > y) - (x < y);
}

/* The photograph with the pixels where borders is non-zero painted in rgb (a grey photograph gets
 * its maximum there). */
static vekImage *drawBorders(const vekImage *photo, const vekImage *borders, vekColor rgb) {
    vekImage *out = vekCopyImage(photo);
    const int norm = (int)vekNormalizationValue(vekMaximumValue(photo));
    const vekColor ycbcr = vekRGBtoYCbCr(rgb, norm);
    const int grey = vekMaximumValue(photo);
    const bool colour = vekIsColorImage(out);
    for (int p = 0; p < out->n; p++) {
        if (borders->val[p] == 0) continue;
        if (colour) {
            out->val[p] = ycbcr.val[0];
            out->Cb[p] = (unsigned short)ycbcr.val[1];
            out->Cr[p] = (unsigned short)ycbcr.val[2];
        } else {
            out->val[p] = grey;
        }
    }
    return out;
}

int main(int argc, char **argv) {
    const char *photo_path = argc > 1 ? argv[1] : "data/astronaut.png";
    const char *out_dir = argc > 2 ? argv[2] : "demo-output/native";

    vekImage *photo = vekReadImageByExt("%s", photo_path);
    if (photo == NULL || vekIs3DImage(photo)) {
        fprintf(stderr, "vek_watershed: %s is not a 2-D image\n", photo_path);
        vekDestroyImage(&photo);
        return 1;
    }

    /* Markers: the regional minima that survive an area closing and an h-closing of the gradient,
     * numbered 1, 2, ... */
    vekImage *gradient = vekImageBasins(photo, NULL);
    vekImage *closed = vekFastAreaClose(gradient, MIN_AREA);
    vekImage *filtered = vekHClose(closed, DEPTH, NULL);
    vekImage *minima = vekRegionalMinima(filtered);
    vekImage *markers = vekLabelComp(minima, NULL);
    vekLabeledSet *seeds = vekLabeledSetFromSeedImage(markers, false);

    vekTimer *tic = vekTic();
    vekImage *label = vekWatershed(gradient, NULL, seeds, NULL);
    const float ms = vekCompTime(tic, vekToc());

    vekImage *borders = vekRegionBorders(label);
    vekImage *overlay = drawBorders(photo, borders, (vekColor){{0, 255, 255}, 0.0f});
    vekWriteImageByExt(label, "%s/astronaut-labels.png", out_dir);
    vekWriteImageByExt(overlay, "%s/astronaut-borders.png", out_dir);

    /* Region sizes, smallest first. */
    vekIntArray *counts = vekCountLabelSpels(label);
    int *sizes = vekAllocIntArray((size_t)counts->n);
    int nregions = 0;
    for (long l = 1; l < counts->n; l++) {
        if (counts->val[l] > 0) sizes[nregions++] = counts->val[l];
    }
    if (nregions > 0) {
        qsort(sizes, (size_t)nregions, sizeof(int), compareInts);
        const int median = (sizes[(nregions - 1) / 2] + sizes[nregions / 2]) / 2;
        printf("photograph %dx%d: %d regions, sizes %d to %d pixels (median %d), watershed %.1f ms\n", photo->xsize,
               photo->ysize, nregions, sizes[0], sizes[nregions - 1], median, ms);
    } else {
        printf("photograph %dx%d: no regions\n", photo->xsize, photo->ysize);
    }
    printf("wrote astronaut-labels.png and astronaut-borders.png to %s/\n", out_dir);

    free(sizes);
    vekDestroyIntArray(&counts);
    vekDestroyImage(&overlay);
    vekDestroyImage(&borders);
    vekDestroyImage(&label);
    vekDestroyLabeledSet(&seeds);
    vekDestroyImage(&markers);
    vekDestroyImage(&minima);
    vekDestroyImage(&filtered);
    vekDestroyImage(&closed);
    vekDestroyImage(&gradient);
    vekDestroyImage(&photo);
    return 0;
}
