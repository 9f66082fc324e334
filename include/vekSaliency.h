/* ITSELF saliency: the settings of the pipeline and of its priors, and the text file they are
 * written to.
 *
 * A parameter set is a plain record that owns nothing. Its prior variances switch the optional
 * priors of the pipeline on (a variance greater than 0) or off (0). */
#ifndef VEK_SALIENCY_H
#define VEK_SALIENCY_H

#include "vekDefs.h"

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
 * enhancement_type are not written. Fatal "Cannot open file %s" and "Cannot write file %s". */
VEK_API void vekWriteITSELFParamsToFile(const vekITSELFParameters *params, const char *path);

VEK_END_DECLS

#endif
