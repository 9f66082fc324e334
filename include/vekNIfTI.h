/* NIfTI-1 and Analyze 7.5 files: ".nii", gzip-compressed ".nii.gz", and ".hdr" headers with their
 * ".img" data.
 *
 * The reader turns every supported voxel type into an integer image: it applies the file's linear
 * scaling, subtracts the minimum (the smallest voxel of the result is always 0, also when the
 * minimum is positive, with no warning; a negative one is warned of), rounds, and brings the
 * volume into the library's standard orientation, LPS (x from right to left, y from anterior to
 * posterior, z from inferior to superior). The writer stores an integer image with the smallest
 * integer type that holds its values and an affine that declares that same orientation, with the
 * voxel sizes, so that a written image whose minimum is 0 reads back unchanged; any other comes
 * back shifted to a minimum of 0 (values 100 to 150 read back as 0 to 50). 64-bit float data is
 * read from ".nii.gz" files only. Headers are read and written in the machine's byte order
 * (little-endian); files of the other byte order are refused.
 *
 * Paths are printf-style (a format and its arguments, formatted into VEK_STR_DEFAULT_SIZE
 * characters). Every image returned is owned by the caller (vekDestroyImage). Failures are fatal
 * (vekError). */
#ifndef VEK_NIFTI_H
#define VEK_NIFTI_H

#include "vekBasicDataTypes.h"
#include "vekDefs.h"
#include "vekImage.h"
#include "vekMatrix.h"

VEK_BEGIN_DECLS

/* The 348-byte NIfTI-1 header (its Analyze 7.5 ancestor shares the layout). */
typedef struct vekNIfTI1Header {
    int32_t sizeof_hdr;      /* 348 */
    char data_type[10];
    char db_name[18];
    int32_t extents;
    int16_t session_error;
    char regular;
    char dim_info;
    int16_t dim[8];          /* dim[0]: number of dimensions; dim[1..]: sizes */
    float intent_p1, intent_p2, intent_p3;
    int16_t intent_code;
    int16_t datatype;        /* voxel type code */
    int16_t bitpix;          /* bits per voxel */
    int16_t slice_start;
    float pixdim[8];         /* pixdim[0]: qfac; pixdim[1..3]: voxel sizes */
    float vox_offset;        /* offset of the data in a ".nii" file */
    float scl_slope, scl_inter;
    int16_t slice_end;
    char slice_code;
    char xyzt_units;
    float cal_max, cal_min;
    float slice_duration;
    float toffset;
    int32_t glmax, glmin;
    char descrip[80];
    char aux_file[24];
    int16_t qform_code;      /* > 0: the quaternion is valid */
    int16_t sform_code;      /* > 0: the affine rows are valid */
    float quatern_b, quatern_c, quatern_d;
    float qoffset_x, qoffset_y, qoffset_z;
    float srow_x[4], srow_y[4], srow_z[4]; /* voxel-to-world affine rows */
    char intent_name[16];
    char magic[4];           /* "n+1" (single file) or "ni1" (pair); absent in Analyze files */
} vekNIfTI1Header;

/* ---- Images ---- */

/* Reads a ".nii", ".nii.gz" or ".hdr" file (see above). Voxel sizes come from the header. Values
 * that are not finite are left out of the range and become 0, with a warning; a range that an int
 * cannot hold is refused. A file without orientation (neither affine nor quaternion, or an Analyze
 * header without the NIfTI magic) is kept in its file orientation, with a warning. */
VEK_API vekImage *vekReadImageNIfTI(const char *format, ...) VEK_PRINTF(1, 2);
/* vekReadImageNIfTI of the formatted path. */
VEK_API vekImage *vekReadImageAnalyze(const char *format, ...) VEK_PRINTF(1, 2);
/* Writes a grey image to a ".nii" file or to a ".hdr" file and its ".img" data: unsigned 8-bit or
 * 16-bit when the values are not negative and fit, signed 8-bit or 16-bit when both extremes fit,
 * signed 32-bit otherwise; the affine rows (-dx, 0, 0), (0, -dy, 0), (0, 0, dz). */
VEK_API void vekWriteImageNIfTI(const vekImage *img, const char *format, ...) VEK_PRINTF(2, 3);
/* The same as a gzip-compressed ".nii.gz" file. */
VEK_API void vekWriteImageNIfTIGZip(const vekImage *img, const char *format, ...) VEK_PRINTF(2, 3);
/* vekWriteImageNIfTI of the formatted path. */
VEK_API void vekWriteImageAnalyze(const vekImage *img, const char *format, ...) VEK_PRINTF(2, 3);

/* ---- Building blocks of the reader and the writer ---- */

/* Reads the header and the raw voxel data of a ".nii" or ".hdr" path (".nii.gz" for the GZip
 * variant). Returns the header (released with free()); *data receives the raw values (free()),
 * size the sizes (xsize, ysize, zsize, 0) and voxel_size the voxel sizes (dx, dy, dz, 0).
 * Byte-swapped headers, unsupported voxel types, a bits-per-voxel value that does not match the
 * type, sizes that do not fit the data and data offsets other than the format's are refused. */
VEK_API vekNIfTI1Header *_vekReadNIfTI1HeaderAndData(const char *path, void **data, vekImageDomain *size,
                                                     float voxel_size[4]);
VEK_API vekNIfTI1Header *_vekReadNIfTI1HeaderAndDataFromGZip(const char *path, void **data, vekImageDomain *size,
                                                             float voxel_size[4]);
/* World directions of the file's i, j and k axes from the header's quaternion, each scaled by its
 * voxel size (and k reversed when qfac is negative). */
VEK_API void _vekQuaternToNIfTIRotationMatrix(const vekNIfTI1Header *hdr, vekVector *i, vekVector *j, vekVector *k);
/* Axis direction codes of the file's three axes: 0 left to right, 1 right to left, 2 posterior to
 * anterior, 3 anterior to posterior, 4 inferior to superior, 5 superior to inferior. (1, 3, 4),
 * the standard orientation, when the header holds no orientation (with a warning). */
VEK_API void _vekFindImageOrientationOnNIfTI(const vekNIfTI1Header *hdr, int *i_code, int *j_code, int *k_code);
/* A new 4 x 4 matrix (vekDestroyMatrix) that brings axes of these codes to the standard
 * orientation, for vekResliceImageByTransMatrix. */
VEK_API vekMatrix *_vekRotationMatrixToVEKOrientation(int i_code, int j_code, int k_code);
/* Determinant and product of row-major 3 x 3 matrices of nine floats; C may not alias A or B. */
VEK_API float _vekMat33Determinant(const float *M);
VEK_API void _vekMat33Multiply(const float *A, const float *B, float *C);
/* A new header describing img as the writer stores it (released with free()); pair is true for a
 * ".hdr" and ".img" pair. */
VEK_API vekNIfTI1Header *_vekCreateNIfTI1HeaderFromImage(const vekImage *img, bool pair);

VEK_END_DECLS

#endif
