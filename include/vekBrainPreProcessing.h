/* Pre-processing of brain MRI volumes: bias-field correction by the external program
 * N4BiasFieldCorrection, median filtering, intensity stretching, alignment to the mid-sagittal plane
 * (vekMSP.h) and histogram matching.
 *
 * The program is looked up at every correction, without changing the environment: in the absolute
 * entries of PATH, in order, then in "$ZADADE_DIR/externals/ANTs/Linux" ("MacOS" on macOS) when
 * ZADADE_DIR is set to an absolute path. The first regular executable file found is run by its
 * absolute path with an argument vector (no shell), on NIfTI files in a new private directory
 * (mode 0700) in the temporary directory (TMPDIR, or /tmp) that is removed afterwards, also when
 * the program fails. A run whose exit status the host took (SIGCHLD ignored, or a handler of the
 * host's that waited for it) is judged by the files it wrote.
 *
 * Every image returned is new and owned by the caller (vekDestroyImage); planes are released with
 * vekDestroyPlane. Errors are fatal (vekError) and name the reporting function. */
#ifndef VEK_BRAIN_PRE_PROCESSING_H
#define VEK_BRAIN_PRE_PROCESSING_H

#include "vekDefs.h"
#include "vekImage.h"
#include "vekPlane.h"

VEK_BEGIN_DECLS

/* Appends the external tools' folder, "$ZADADE_DIR/externals/ANTs/Linux" ("MacOS" on macOS), to the
 * process's PATH, once: nothing happens when ZADADE_DIR is unset or not absolute, when PATH already
 * lists the folder, or when the new value would exceed 4095 characters (a warning is printed).
 * Changes the environment of the whole process: call it from one thread at a time, while no other
 * thread reads the environment. The corrections below do not need it. */
VEK_API void vekSetANTsEnvironment(void);

/* The bias-corrected image: the program run as
 *   N4BiasFieldCorrection --input-image D/input_img.nii.gz [--mask-image D/mask.nii.gz]
 *     --image-dimensionality 3|2 --shrink-factor <shrink_factor> --convergence [50x50x50x50, 0.0001]
 *     --output D/output_img.nii.gz   (or: --output [D/output_img.nii.gz, D/output_bias.nii.gz])
 * every blank-separated word one argument (dimensionality 2 when zsize is 1), and its output read by
 * vekReadImageByExt. mask (may be null) must have img's sizes ("Input Image and Mask with different
 * domains\n(%d, %d, %d)\n(%d, %d, %d)", the image's sizes then the mask's). When out_bias is not
 * null it receives the estimated bias field as round(1000 x field), in img's orientation (a field of
 * 1 is 1000). A program that is not found or exits with a non-zero status stops with "System command
 * error executing program N4BiasFieldCorrection. Try to compile it"; a missing output file with the
 * reader's error. */
VEK_API vekImage *vekN4BiasFieldCorrection(const vekImage *img, const vekImage *mask, int shrink_factor,
                                           vekImage **out_bias);

/* Two corrections in a row: shrink factor 4 without bias output, then shrink factor 6 on its result;
 * *out_bias (may be null) receives the second pass's field. */
VEK_API vekImage *vekEffectiveN4BiasFieldCorrection(const vekImage *img, const vekImage *mask, vekImage **out_bias);

/* The pipeline, each step on the previous one's result, starting from a copy of mri:
 *   1. unless skip_n4, vekEffectiveN4BiasFieldCorrection without mask;
 *   2. unless skip_median_filter, vekMedianFilter with its default relation;
 *   3. when nbits > 0, a linear stretch of [min, max] to [0, 2^nbits - 1] unless the image already
 *      spans exactly that range; nbits above 30 is refused ("Invalid number of bits %d");
 *   4. unless skip_msp_alignment, vekRotateImageToMSP to msp_in (may be null) by trilinear
 *      interpolation, or vekAlignBrainByMSP without it; *msp_out (msp_out may be null) receives the
 *      plane used, a new plane (a copy of msp_in when given). With skip_msp_alignment *msp_out is not
 *      touched;
 *   5. unless skip_hist_matching or ref_mri is null, vekMatchHistogram(image, mask, ref_mri,
 *      ref_mask) (the masks may be null): every voxel takes a level that ref_mri holds inside
 *      ref_mask, in the order of the image's values, whatever the depth nbits gave it. */
VEK_API vekImage *vekBrainMRIPreProcessing(const vekImage *mri, int nbits, const vekPlane *msp_in, const vekImage *mask,
                                           const vekImage *ref_mri, const vekImage *ref_mask, bool skip_n4,
                                           bool skip_median_filter, bool skip_msp_alignment, bool skip_hist_matching,
                                           vekPlane **msp_out);

VEK_END_DECLS

#endif
