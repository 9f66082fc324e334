/* ITSELF saliency: the settings of the pipeline and of its priors, and the text file they are
 * written to.
 *
 * A parameter set is a plain record that owns nothing. Its prior variances switch the optional
 * priors of the pipeline on (a variance greater than 0) or off (0). */
#ifndef VEK_SALIENCY_H
#define VEK_SALIENCY_H

#include <stdbool.h>

#include "vekAdjacency.h"
#include "vekDataSet.h"
#include "vekDefs.h"
#include "vekIGraph.h"
#include "vekImage.h"
#include "vekMImage.h"
#include "vekSaliencyArray.h"
#include "vekTypedArrays.h"

VEK_BEGIN_DECLS

/* Variances of the optional priors; color, white and red_yellow are carried but read by nothing. */
typedef struct vekITSELFPriors {
    float center_variance;
    float color_variance;
    float white_variance;
    float red_yellow_variance;
    float focus_variance;
    float ellipse_variance;
    float foreground_distance_variance;
    float foreground_feature_variance;
} vekITSELFPriors;

/* Every setting of the pipeline. oisf_dist_penalty and enhancement_type are carried for callers;
 * the pipeline reads neither. */
typedef struct vekITSELFParameters {
    int itself_iterations;
    int number_superpixels;
    int obj_seeds_number;
    float oisf_gamma;
    int oisf_iterations;
    float oisf_beta;
    float oisf_alpha;
    float oisf_dist_penalty;
    float superpixel_increase_ratio;
    float query_importance;
    float normalization_value;
    float integration_lambda;
    int integration_iteration;
    int enhancement_type;
    vekITSELFPriors prior_params;
} vekITSELFParameters;

/* A new record with every field 0 (vekDestroyITSELFParameters). */
VEK_API vekITSELFParameters *vekCreateITSELFParameters(void);
/* A new record holding the default set: 12 iterations, 2500 superpixels, 30 object seeds, OISF
 * gamma 10, 3 iterations, beta 12, alpha 0.8, distance penalty 0, superpixel increase ratio 0.8,
 * query importance 1, normalisation value 0.01, integration lambda 0.0001 over 1 iteration,
 * enhancement type 1; prior variances: focus 0.2, ellipse 0.02, foreground distance 0.02,
 * foreground feature 0.05, the others 0. */
VEK_API vekITSELFParameters *vekInitializeITSELFParametersByDefault(void);
/* The default set with 10 object seeds and 5 OISF iterations (for initial maps from U2-Net). */
VEK_API vekITSELFParameters *vekInitializeITSELFParametersByDefaultU2Net(void);
/* The set for maps derived from user scribbles: the default set with 2400 superpixels, 10 object
 * seeds, OISF gamma 1 and 5 iterations, enhancement type 2 and every prior variance 0. */
VEK_API vekITSELFParameters *vekInitializeITSELFParametersByDefaultScribbles(void);
/* Frees *params and sets it to null; a null params or *params is ignored. */
VEK_API void vekDestroyITSELFParameters(vekITSELFParameters **params);
/* Sets the top-level field named exactly parameter_name (case-sensitive, whole string) to value:
 * float fields take it unchanged, int fields its truncation toward zero (NaN gives 0, values
 * beyond the int range the nearest int). The prior variances cannot be set by name; a name that
 * matches no field changes nothing, silently. Modifies params. */
VEK_API void vekITSELFParametersSetParam(vekITSELFParameters *params, const char *parameter_name, float value);
/* Copies every field of src into dst (the prior variances too) except oisf_dist_penalty and
 * enhancement_type, which keep dst's values. Modifies dst. */
VEK_API void vekCopyITSELFParameters(vekITSELFParameters *dst, const vekITSELFParameters *src);
/* Writes params to the text file at path (a plain path), replacing it: twenty lines "name,value"
 * for the fields up to integration_iteration and then the prior variances (center, color, ellipse,
 * focus, red_yellow, white, foreground_distance, foreground_feature, each as
 * "prior_params.<field>"); ints as %d, floats with two decimals (integration_lambda with six),
 * rounded as printf rounds and always with a '.' whatever the locale. oisf_dist_penalty and
 * enhancement_type are not written. Fatal "Cannot open file %s: %s" and "Cannot write file %s: %s"
 * (the path and the system's reason). */
VEK_API void vekWriteITSELFParamsToFile(const vekITSELFParameters *params, const char *path);

/* ---- Superpixel saliency graph ----
 *
 * Nodes are the superpixels 1..n of a label image (n its largest label; every voxel must hold a
 * label of at least 1), superpixel l at index l - 1 of every per-superpixel array. Functions that
 * change the graph take the address of the caller's graph pointer; vekSetSaliencyQuery and
 * vekComputeSuperpixelGraphDissimilarityNew take the graph itself. */

typedef struct vekSaliencyGraph {
    vekIntArray *superpixel_sizes;     /* voxel count of every label 0..n */
    vekFloatArray *superpixel_values;  /* n zeros, read by nothing */
    vekFloatArray **adjacency;         /* n rows of n: 1 within two contacts of each other, diagonal 0 */
    vekFloatArray **color_features;    /* n rows: mean colour bands of each superpixel */
    vekFloatArray **features;          /* n rows: mean feature bands of each superpixel */
    unsigned int feature_dim;          /* length of a features row */
    int query_threshold;               /* threshold of the last threshold-based query */
    vekSaliencyArray *saliency;        /* current per-superpixel map, owned (may be null) */
    vekIntArray *query;                /* n query marks, 0 for none */
    int query_size;                    /* voxels of the marked superpixels */
    vekSaliencyArray *integrated_prior;
    vekSaliencyArray **priors;         /* the prior list, in order of addition */
    int nbpriors;
    float object_query;                /* 1 when the query marks object superpixels */
    int nsuperpixels;                  /* n */
    unsigned int nfeatures;
    int valid;
    /* nbpriors flags: true where the list owns that prior's label image (freed once on destroy) */
    bool *prior_owns_labels;
} vekSaliencyGraph;

/* Builds *graph from a label image (null *graph: a new graph; otherwise its per-superpixel rows are
 * rebuilt and its prior list, integrated prior and valid flag kept). color_mimg and feature_mimg
 * share the label image's domain. Two superpixels are in contact when a voxel of one lies within
 * the planar disk vekCircular(radius) of a voxel of the other; adjacency marks contacts and
 * contacts of contacts. The query is cleared and saliency left null. */
VEK_API void vekCreateOrUpdateSaliencyGraph(vekSaliencyGraph **graph, const vekMImage *color_mimg,
                                            const vekImage *superpixel_labels, const vekMImage *feature_mimg,
                                            float radius);
/* Frees the adjacency, color_features and features rows (the fields keep stale pointers until the
 * caller rebuilds them); a null graph does nothing. */
VEK_API void vekDestroySaliencyGraphSuperpixels(vekSaliencyGraph **graph);
/* Frees everything the graph owns (the owned label images of its priors once each) and the record;
 * sets *graph to null. A null graph or *graph is ignored. */
VEK_API void vekDestroySaliencyGraph(vekSaliencyGraph **graph);
/* Marks query superpixels (query entries 1; 1 or 2 for type 10) and sets object_query, query_size
 * and, for types 6, 7 and 10, query_threshold. a is a strip width in voxels. Types: 0 none; 1 top
 * (y <= a), 2 right (x >= xsize - a), 3 bottom (y >= ysize - a), 4 left (x <= a), 5 any strip;
 * 6 object: at least half of the voxels at or above T = vekOtsu(map), T lowered to max(map) - 1
 * when above it; 7 background: at least half below vekOtsu(map); 8 holding a map value 2; 9 holding
 * a map value 1; 10 every superpixel, 2 when at least half at or above T (as 6), then 1 when at
 * least half below it. Types 6, 8 and 10 set object_query to 1. map may be null for types 0 to 5
 * and other types mark nothing. */
VEK_API void vekSetSaliencyQuery(const vekImage *superpixel_labels, vekSaliencyGraph *graph, int type, int a,
                                 const vekImage *map);

/* Replaces *list (n entries, null when n is 0) by a new array of n + 1 entries ending in prior. */
VEK_API void vekAppendPriorToList(vekSaliencyArray ***list, vekSaliencyArray *prior, int n);
/* Appends prior to the graph's list; the graph owns prior, and also its label image when prior
 * lands at an odd position (1, 3, ...): a caller pairs the priors of one label image so that the
 * list frees each such image once. */
VEK_API void vekAddPriorToGraph(vekSaliencyGraph **graph, vekSaliencyArray *prior);
/* Frees every prior (and the label images the list owns), empties the list and sets every value of
 * integrated_prior, when there is one, to 1. */
VEK_API void vekResetPriorList(vekSaliencyGraph **graph);
/* The same as vekResetPriorList; priors is left null. */
VEK_API void vekDestroyPriorList(vekSaliencyGraph **graph);
/* Builds the priors whose variance in params->prior_params is above 0 and appends them in this
 * order: foreground feature distance (on mimg), foreground distance (also written as a grey image
 * to "priors/foreground_distance_prior.png" under the working directory), image centre, focus (on
 * mimg) and ellipse matching (sizes 400 to 3000). The entries borrow superpixel_labels. */
VEK_API void addAllPriorsToGraph(vekSaliencyGraph **graph, vekImage *superpixel_labels, const vekMImage *mimg,
                                 const vekImage *saliency, const vekITSELFParameters *params);

/* Euclidean distance of two float vectors of length m (accumulated in double); 0 when m < 1. */
VEK_API double computeFeatureDistance(const float *a, const float *b, int m);
/* Euclidean distance of two three-float colours. */
VEK_API double computeColorDistance(const float *a, const float *b);
/* New per-superpixel saliency (n values, no label image) from the graph, its query and sal (values
 * in [0, 1] on its superpixel_labels). With d the feature distance, W = exp(-d / nv) over adjacent
 * pairs and the diagonal, N_i the W-weighted mean of sal + 1e-9 over the neighbours of i, and R_i
 * over the marked j != i: the largest exp(-d / nv) for an object query, else exp(-nv * their sum).
 * Both are min-max normalised (a zero range of N gives 1; a marked superpixel gets R' = 1 under an
 * object query); the value is qi R' + (1 - qi) N', or N' when every R_i is equal. When the values
 * are flat (the size-weighted mean of (v - 0.5)^2 below 0.15) the result is prior 0 of the list
 * averaged over sal's superpixels; a graph without priors then stops with an error. */
VEK_API vekSaliencyArray *vekComputeSuperpixelGraphDissimilarityNew(vekSaliencyGraph *graph,
                                                                    const vekSaliencyArray *sal,
                                                                    float query_importance,
                                                                    float normalization_value);
/* Object map: query type 6 (strip width 2) on saliency, the dissimilarity of saliency's
 * superpixel means, min-max normalised (a zero range gives 1). A copy of the result replaces the
 * graph's saliency. color_mimg is not read. */
VEK_API vekSaliencyArray *vekGBSSingleForegroundMap(vekSaliencyGraph **graph, const vekMImage *color_mimg,
                                                    vekImage *superpixel_labels, const vekImage *saliency,
                                                    float query_importance, float normalization_value);
/* Background map: the same with query type 7 and normalization_value + 0.03. */
VEK_API vekSaliencyArray *vekGBSSingleBackgroundMap(vekSaliencyGraph **graph, const vekMImage *color_mimg,
                                                    vekImage *superpixel_labels, const vekImage *saliency,
                                                    float query_importance, float normalization_value);
/* Fuses nmaps integer maps (0..255, one domain) by a cellular automaton: each iteration thresholds
 * every map at its Otsu threshold (max - 1 when not below the maximum) and at their mean tau, sums
 * the signs (+1 above tau) of all maps over the displacements of A (origin included) into a vote v,
 * and moves every value c to (int)(255 e^U / (e^U + 1)), U = ln(f + 1e-13) / (1 - f + 1e-13) +
 * lambda v, f = c / 255 (255 when e^U overflows). The sum of the maps is stretched to 0..255 (0
 * everywhere when it is constant). New image; parallel over voxels. */
VEK_API vekImage *vekCuboidSaliencyIntegration(vekImage *const *maps, int nmaps, const vekAdjRel *A, int iterations,
                                               float lambda);
/* The same automaton over the images (int)(255 v) of the graph's priors on superpixel_labels, each
 * map voting +1 where it exceeds its own Otsu threshold, with 1e-8 for 1e-13,
 * params->integration_iteration iterations and params->integration_lambda; the sum is stretched in
 * integer arithmetic (0 when constant) and averaged per superpixel into integrated_prior. */
VEK_API void vekCuboidPriorIntegrationImplicit(vekSaliencyGraph **graph, const vekAdjRel *A,
                                               vekImage *superpixel_labels, const vekITSELFParameters *params);
/* Five passes: every superpixel i with saliency S_i > 0.05 takes the current value of the marked
 * superpixel j != i of nearest mean colour (first on ties) when |0.5 - S_j| > |0.5 - S_i| - 0.4.
 * Replaces the graph's saliency. */
VEK_API void implicitSalientRegionSmoothing(vekSaliencyGraph **graph);

/* ---- The ITSELF pipeline ----
 *
 * Images are 0..255 saliency maps on original_image's domain; features (optional) are per-voxel
 * bands for the superpixel features. The pipeline rewrites params->number_superpixels (2080 after
 * a call with the default set) and flushes standard output at every iteration. */

/* The refined saliency map (new image, 0..255). Stops with "ITSELF needs at least one iteration"
 * when params->itself_iterations < 1; images below the seed count stop in the sampler. */
VEK_API vekImage *vekITSELF(vekImage *original_image, vekImage *initial_saliency, const vekMImage *features,
                            vekITSELFParameters *params);
/* The same operation as vekITSELF. */
VEK_API vekImage *vekITSELF_Priors(vekImage *original_image, vekImage *initial_saliency, const vekMImage *features,
                                   vekITSELFParameters *params);
/* ITSELF as a colour image of initial_saliency's bit depth: Y the refined map, Cb = Cr = 128. A map
 * whose largest value is at most 1 is returned as a copy without running ITSELF. */
VEK_API vekImage *vekSESS(vekImage *original_image, vekImage *initial_saliency, vekITSELFParameters *params,
                          const vekMImage *features);
/* New superpixels (labels from 1) by OISF seeded by vekSamplingByOSMOX on saliency; first sets
 * params->number_superpixels to its product by the increase ratio (at least 30). */
VEK_API vekImage *updateSuperpixels(vekImage *original_image, vekImage *saliency, vekITSELFParameters *params);
/* One saliency update: stores the product of the object and background maps as entry iteration + 1
 * of *map_list and returns the cuboid integration of entries 0..iteration + 1 averaged over the
 * superpixels (new image). feature_mimg is not read; saliency is read only. */
VEK_API vekImage *computeAndUpdateSaliency(vekImage ***map_list, int iteration, vekSaliencyGraph **graph,
                                           const vekMImage *color_mimg, const vekMImage *feature_mimg,
                                           vekImage *superpixel_labels, const vekImage *saliency,
                                           const vekITSELFParameters *params);
/* The same, also appending the object and background maps to the graph's prior list; the list
 * takes superpixel_labels (freed once when the list goes). */
VEK_API vekImage *computeAndUpdateSaliencyByPriors(vekImage ***map_list, int iteration, vekSaliencyGraph **graph,
                                                   const vekMImage *color_mimg, const vekMImage *feature_mimg,
                                                   vekImage *superpixel_labels, const vekImage *saliency,
                                                   const vekITSELFParameters *params);
/* The final map from the itself_iterations + 1 maps of map_list, prior 0 and the graph built on
 * superpixel_labels (new image). */
VEK_API vekImage *getFinalSaliency(vekImage *const *map_list, vekSaliencyGraph **graph, vekImage *superpixel_labels,
                                   const vekITSELFParameters *params);

/* ---- Image utilities ---- */

/* Three bands: vekYCbCrtoLabNorm of every voxel of a colour image; the grey value three times
 * (not normalised) for a grey one. */
VEK_API vekMImage *convertToLab(const vekImage *image);
/* The implicit graph OISF runs on: image's bands (Lab for colour, grey otherwise) extended by the
 * saliency band, over mask, with vekCircular(1) (2-D) or vekSpheric(1) (3-D). */
VEK_API vekIGraph *vekInitOISFIGraph(const vekImage *image, const vekImage *mask, const vekImage *saliency);
/* mimg's bands and a last band saliency / vekNormalizationValue(max(saliency)). */
VEK_API vekMImage *vekExtendMImageByGrayObjSalMap(const vekMImage *mimg, const vekImage *saliency);
/* The number of components of equal nonzero value connected by 8 (2-D) or 26 (3-D) neighbours. */
VEK_API int vekConnCompCounting(const vekImage *image);
/* Every band rescaled by (v - min) / (max - min), the maximum from 0; 0 when max = min. */
VEK_API vekMImage *vekNormalizeByBand(const vekMImage *mimg);
/* mimg's voxels as a data set clustered by k-means with grid-sampled initial centres; *ngroups
 * receives the number of groups. */
VEK_API vekDataSet *computeQuantizedDatasetKMeans(const vekMImage *mimg, int k, int *ngroups, int max_iterations,
                                                  float min_improvement);
/* Writes image with the superpixel borders painted yellow (one voxel) at path (by its extension). */
VEK_API void vekWriteOverlay(const vekImage *image, const vekImage *superpixel_labels, const char *path);
/* Writes a normalised Lab image as an 8-bit colour image at path (by its extension). */
VEK_API void vekWriteLabAsRGB(const vekMImage *lab_mimg, const char *path);
/* The same operation, arguments and messages as vekSamplingByOSMOX. */
VEK_API vekImage *vekSamplingByOSMOX_new(const vekImage *objsm, const vekImage *mask, int num_seeds, float obj_perc,
                                         float sigma_ratio);

VEK_END_DECLS

#endif
