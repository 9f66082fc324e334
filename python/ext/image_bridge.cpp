// Images and NumPy arrays: integer and float images as int32 and float32 arrays in (z, y, x)
// order (a trailing axis of 3 for Y, Cb, Cr of colour images), voxel access by index and by
// coordinates, and the module's image constructors from arrays.
#include "bridge.hpp"

#include "image/detail/mimage.hpp"

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <type_traits>
#include <utility>
#include <vector>

namespace vek::py::ext {

namespace {

// ---- Geometry shared by vekImage and vekFImage ----------------------------------------------

template <typename Img>
bool inside(const Img *img, long x, long y, long z) {
    return x >= 0 && x < img->xsize && y >= 0 && y < img->ysize && z >= 0 && z < img->zsize;
}

template <typename Img>
PyObject *raiseOutside(const Img *img, long x, long y, long z) {
    return raiseRuntime("Voxel (%ld, %ld, %ld) is outside the image domain (%d, %d, %d)", x, y, z, img->xsize,
                        img->ysize, img->zsize);
}

template <typename Img>
int indexOf(const Img *img, long x, long y, long z) {
    return static_cast<int>(x) + img->tby[y] + img->tbz[z];
}

template <typename Img>
bool sameDomain(const Img *img, const vekImage *mask) {
    return img->xsize == mask->xsize && img->ysize == mask->ysize && img->zsize == mask->zsize;
}

// The sizes of an image to be made or refilled from an array.
struct Extent {
    int xsize = 0, ysize = 0, zsize = 1;
    std::size_t count() const {
        return static_cast<std::size_t>(xsize) * static_cast<std::size_t>(ysize) * static_cast<std::size_t>(zsize);
    }
};

// The sizes an array gives an image to be made or refilled, its leading `spatial` axes (2 or 3)
// being (y, x) or (z, y, x). Sizes or a voxel count that the image's int fields cannot hold are no
// image the library could make: they are refused with OverflowError (axesFitInt), and as that is
// asked of the array as it was given (fitsBeforeCopy) before it is converted or copied, no such
// array is ever copied nor an image of it allocated.
bool extentOf(const npy_intp *dims, int ndim, int spatial, const char *entry, Extent *out) {
    if (!axesFitInt(entry, dims, ndim, 0, spatial, "voxels")) return false;
    if (out != nullptr) {
        out->xsize = static_cast<int>(dims[spatial - 1]);
        out->ysize = static_cast<int>(dims[spatial - 2]);
        out->zsize = spatial == 3 ? static_cast<int>(dims[0]) : 1;
    }
    return true;
}

bool extentOf(const nd::Array &a, int spatial, const char *entry, Extent *out) {
    return extentOf(PyArray_DIMS(a.get()), a.ndim(), spatial, entry, out);
}

// extentOf of the array as given, before any conversion or copy: spatialOf(rank) says how many of
// its leading axes are spatial, 0 for a rank the entry refuses by its own checks afterwards. Any
// object that is no array passes (its conversion makes an array of what it holds already).
template <typename Spatial>
bool fitsBeforeCopy(PyObject *input, const char *entry, Spatial spatialOf) {
    int ndim = 0;
    const npy_intp *dims = axesOf(input, &ndim);
    const int spatial = dims != nullptr ? spatialOf(ndim) : 0;
    return spatial == 0 || extentOf(dims, ndim, spatial, entry, nullptr);
}

// A refill of another voxel count is refused for an image whose size another record relies on:
// a member whose size its record relies on (pins), an image forest's map or the image it was made
// for (forestMember), and an image that another live record refers to (a forest made for it, one
// whose image it was set to, or that keeps a map given to it), as only forests do.
template <typename Img>
bool sizeStays(const Replacing<Img> &img, const char *entry, int voxels) {
    char amount[32];
    std::snprintf(amount, sizeof amount, "%d voxels", voxels);
    if (!img.sizeMayChange(entry, "size", amount)) return false;
    if constexpr (std::is_same_v<Img, vekImage>) {
        const char *member = forestMember(img.holder);
        if (member != nullptr || referredTo(img.holder)) {
            PyErr_Format(PyExc_ValueError, "in method '%s', the record is %s%s%s another record, which relies on its "
                         "size (%s): a refill of another size is refused",
                         entry, member ? "member '" : "referred to by", member ? member : "", member ? "' of" : "",
                         amount);
            return false;
        }
    }
    return true;
}

// Gives an image or float image the array's geometry: values resized to the new count, voxel
// sizes 1.0, new offset tables. Proxies of the buffers it replaces keep them.
template <typename Img>
void takeGeometry(const Replacing<Img> &img, const Extent &e, const char *function) {
    const std::size_t n = e.count();
    regrow(img, &img->val, n, function);
    int *tby = nullptr, *tbz = nullptr;
    resize(&tby, static_cast<std::size_t>(e.ysize), function);
    resize(&tbz, static_cast<std::size_t>(e.zsize), function);
    for (int y = 0; y < e.ysize; ++y) tby[y] = y * e.xsize;
    for (int z = 0; z < e.zsize; ++z) tbz[z] = z * e.xsize * e.ysize;
    int *oldTby = img->tby, *oldTbz = img->tbz;
    img->tby = tby;
    img->tbz = tbz;
    img.letGo(oldTby, releaseBlock);
    img.letGo(oldTbz, releaseBlock);
    img->xsize = e.xsize;
    img->ysize = e.ysize;
    img->zsize = e.zsize;
    img->dx = img->dy = img->dz = 1.0f;
    img->n = static_cast<int>(n);
}

// The array shape of an image's values: (ysize, xsize) or (zsize, ysize, xsize), `bands` appended.
template <typename T, typename Img>
PyObject *newImageArray(const Img *img, bool threeD, npy_intp bands, T **data) {
    const npy_intp z = img->zsize, y = img->ysize, x = img->xsize;
    if (threeD) return bands ? nd::newArray<T>({z, y, x, bands}, data) : nd::newArray<T>({z, y, x}, data);
    return bands ? nd::newArray<T>({y, x, bands}, data) : nd::newArray<T>({y, x}, data);
}

template <typename T, typename Img>
PyObject *valuesAsArray(const Img *img, bool threeD) {
    T *data = nullptr;
    PyObject *out = newImageArray<T>(img, threeD, 0, &data);
    if (out && img->n > 0) std::memcpy(data, img->val, static_cast<std::size_t>(img->n) * sizeof(T));
    return out;
}

bool is3D(const vekImage *img) { return img->zsize >= 2; }
bool is3D(const vekFImage *img) { return img->zsize > 1; }

// Every voxel of a list of indices set to value, after every index has been checked.
template <typename Img, typename V>
PyObject *setList(Img *img, PyObject *list, V value, const char *entry) {
    std::vector<int> indices;
    if (!indexList(list, img->n, indices, entry)) return nullptr;
    for (int p : indices) img->val[p] = value;
    return none();
}

// Colour interleaving: (Y, Cb, Cr) of voxel p at 3p, 3p + 1, 3p + 2.
void interleave(const vekImage *img, int *out) {
    const std::size_t n = static_cast<std::size_t>(img->n);
    for (std::size_t p = 0; p < n; ++p) {
        out[3 * p] = img->val[p];
        out[3 * p + 1] = img->Cb[p];
        out[3 * p + 2] = img->Cr[p];
    }
}

void deinterleave(const int *in, vekImage *img) {
    const std::size_t n = static_cast<std::size_t>(img->n);
    for (std::size_t p = 0; p < n; ++p) {
        img->val[p] = in[3 * p];
        img->Cb[p] = static_cast<unsigned short>(in[3 * p + 1]);
        img->Cr[p] = static_cast<unsigned short>(in[3 * p + 2]);
    }
}

// The neutral chroma of the image's bit depth (2^depth / 2, kept to 16 bits as the planes are).
int neutralChroma(const vekImage *img) {
    const int depth = vekImageDepth(img);
    if (depth < 1 || depth > 62) return 0;
    return static_cast<int>(((std::uint64_t{1} << depth) / 2) & 0xFFFF);
}

// ToPlot of a 2-D image: three float channels per pixel.
template <typename Img>
bool plottable(const Img *img) {
    if (!is3D(img)) return true;
    nd::fail("ToPlot takes a 2D image; this one has %d slices", img->zsize);
    return false;
}

template <typename Img>
PyObject *voxelIndex(const Img *img, const vekVoxel *v) {
    if (!inside(img, v->x, v->y, v->z)) return raiseOutside(img, v->x, v->y, v->z);
    return PyLong_FromLong(indexOf(img, v->x, v->y, v->z));
}

PyObject *writeImage(vekImage *img, const char *filename) {
    vekWriteImageByExt(img, "%s", filename);
    return none();
}

} // namespace

// ---- vekImage -----------------------------------------------------------------------------------

PyObject *Image___getitem__(vekImage *self, int pixel) {
    if (pixel < 0 || pixel >= self->n) return raiseIndex("Voxel index %d out of range [0, %d)", pixel, self->n);
    if (!vekIsColorImage(self)) return PyLong_FromLong(self->val[pixel]);
    return Py_BuildValue("(iii)", self->val[pixel], static_cast<int>(self->Cb[pixel]), static_cast<int>(self->Cr[pixel]));
}

// The values are converted first: their conversion may run Python code (an __int__, or another thread
// meanwhile) that refills, replaces or releases the image. Then the image is read as it is now, the
// index checked against it and the voxel written, with no Python code in between.
PyObject *Image___setitem__(Rereading<vekImage> self, int pixel, PyObject *color) {
    const Py_ssize_t given = PyTuple_Check(color) ? std::min<Py_ssize_t>(PyTuple_GET_SIZE(color), 3) : 0;
    long v[3] = {0, 0, 0};
    for (Py_ssize_t i = 0; i < given; ++i) {
        if (!longOf(PyTuple_GET_ITEM(color, i), &v[i])) return nullptr;
    }
    if (!self.again("Image___setitem__") || !usable(self.record, "Image")) return nullptr;
    vekImage *img = self.record;
    if (pixel < 0 || pixel >= img->n) return raiseIndex("Voxel index %d out of range [0, %d)", pixel, img->n);
    const bool colour = vekIsColorImage(img);
    const Py_ssize_t need = colour ? 3 : 1;
    if (given < need) {
        return raiseRuntime("Image___setitem__: a %s image takes a tuple of %zd value%s", colour ? "colour" : "grey",
                            need, colour ? "s (Y, Cb, Cr)" : "");
    }
    if (v[0] < INT_MIN || v[0] > INT_MAX) {
        PyErr_SetString(PyExc_OverflowError, "Image___setitem__: the value does not fit an int");
        return nullptr;
    }
    if (!indexRefillAgrees(self.holder, img->val, 1, pixel, static_cast<int>(v[0]), "Image___setitem__")) return nullptr;
    img->val[pixel] = static_cast<int>(v[0]);
    if (colour) {
        img->Cb[pixel] = static_cast<unsigned short>(v[1]);
        img->Cr[pixel] = static_cast<unsigned short>(v[2]);
    }
    return none();
}

PyObject *Image_GetVoxelIndex(vekImage *self, vekVoxel *voxel) { return voxelIndex(self, voxel); }

PyObject *Image_GetCoordIndex(vekImage *self, int x, int y, int z) {
    if (!inside(self, x, y, z)) return raiseOutside(self, x, y, z);
    return PyLong_FromLong(indexOf(self, x, y, z));
}

PyObject *Image_GetVoxel(vekImage *self, int p) {
    if (p < 0 || p >= self->n) return raiseRuntime("Voxel index %d out of range [0, %d)", p, self->n);
    return copied(vekGetVoxelCoord(self, p));
}

PyObject *Image_GetVoxelSizes(vekImage *self) {
    float *data = nullptr;
    PyObject *out = nd::newArray<float>({is3D(self) ? npy_intp{3} : npy_intp{2}}, &data);
    if (!out) return nullptr;
    if (is3D(self)) {
        data[0] = self->dz;
        data[1] = self->dy;
        data[2] = self->dx;
    } else {
        data[0] = self->dy;
        data[1] = self->dx;
    }
    return out;
}

// The array is copied (a strided or byte-swapped one) before the image is read: NumPy may let
// another thread in meanwhile, which may refill the image.
PyObject *Image_SetVoxelSizes(vekImage *self, PyObject *input) {
    nd::Array sizes = nd::ifArrayOf<float>(input);
    if (!sizes) return raiseRuntime("Numpy array of voxel sizes should be float32.");
    if (sizes.ndim() != 1) return raiseRuntime("Numpy array is not unidimensional.");
    const npy_intp k = sizes.dim(0);
    if (k != 2 && k != 3) return raiseRuntime("Invalid numpy array of voxel sizes. Try an array with 2 or 3 dimensions.");
    sizes = nd::contiguousArray(std::move(sizes));
    if (!sizes) return nullptr;
    if (!is3D(self) && k != 2) return raiseRuntime("Image is 2D but the array of voxel sizes does not have 2 elements");
    if (is3D(self) && k != 3) return raiseRuntime("Image is 3D but the array of voxel sizes does not have 3 elements");
    const float *d = sizes.data<float>();
    if (k == 2) {
        self->dx = d[1];
        self->dy = d[0];
        self->dz = 0.0f;
    } else {
        self->dx = d[2];
        self->dy = d[1];
        self->dz = d[0];
    }
    return none();
}

PyObject *Image_AsNumPy(vekImage *self) {
    if (!vekIsColorImage(self)) return valuesAsArray<int32_t>(self, is3D(self));
    int32_t *data = nullptr;
    PyObject *out = newImageArray<int32_t>(self, is3D(self), 3, &data);
    if (out) interleave(self, data);
    return out;
}

PyObject *Image_FromNumPy(Replacing<vekImage> self, PyObject *input, bool is3D) {
    const int spatial = is3D ? 3 : 2;
    const auto spatialOf = [spatial](int rank) { return rank >= spatial ? spatial : 0; };
    if (!fitsBeforeCopy(input, "Image_FromNumPy", spatialOf)) return nullptr;
    nd::Array a = nd::exact<int32_t>(input);
    if (!a) return nullptr;
    if (!a.contiguous()) return raiseRuntime("Input numpy array is not contiguous");
    const bool grey = a.ndim() == spatial;
    const bool colour = a.ndim() == spatial + 1 && a.dim(spatial) == 3;
    if (!grey && !colour) {
        return raiseRuntime(is3D ? "Input does not respect VEK standard for 3D image"
                                 : "Input does not respect VEK standard for 2D image");
    }
    Extent e;
    if (!extentOf(a, spatial, "Image_FromNumPy", &e)) return nullptr;
    const bool resized = e.count() != static_cast<std::size_t>(self->n);
    if (resized && !sizeStays(self, "Image_FromNumPy", self->n)) return nullptr;
    if (!indexRefillAgrees(self.holder, a.data<int32_t>(), grey ? 1 : 3, -1, 0, "Image_FromNumPy")) return nullptr;
    if (resized) {
        takeGeometry(self, e, "FromNumPy");
        const std::size_t n = e.count();
        if (self->Cb) regrow(self, &self->Cb, n, "FromNumPy");
        if (self->Cr) regrow(self, &self->Cr, n, "FromNumPy");
        unsigned short *alpha = self->alpha;
        self->alpha = nullptr;
        self.letGo(alpha, releaseBlock);
    }
    const int *in = a.data<int32_t>();
    if (grey) {
        if (self->n > 0) std::memcpy(self->val, in, static_cast<std::size_t>(self->n) * sizeof(int));
        // Chroma planes resized for a grey array have no values of their own: they become neutral.
        if (resized && (self->Cb || self->Cr)) {
            const auto neutral = static_cast<unsigned short>(neutralChroma(self.record));
            for (unsigned short *plane : {self->Cb, self->Cr}) {
                if (plane) std::fill(plane, plane + self->n, neutral);
            }
        }
        return none();
    }
    const std::size_t n = static_cast<std::size_t>(self->n);
    if (!self->Cb) self->Cb = static_cast<unsigned short *>(std::calloc(n > 0 ? n : 1, sizeof(unsigned short)));
    if (!self->Cr) self->Cr = static_cast<unsigned short *>(std::calloc(n > 0 ? n : 1, sizeof(unsigned short)));
    if (!self->Cb || !self->Cr) vekError("Cannot allocate memory space", "FromNumPy");
    deinterleave(in, self.record);
    return none();
}

PyObject *Image_ToPlot(vekImage *self) {
    if (!plottable(self)) return nullptr;
    float *rgb = nullptr;
    PyObject *out = nd::newArray<float>({self->ysize, self->xsize, 3}, &rgb);
    if (!out) return nullptr;
    if (vekIsColorImage(self)) {
        const int norm = static_cast<int>(vekNormalizationValue(vekMaximumValue(self)));
        const float n = static_cast<float>(norm);
        for (int p = 0; p < self->n; ++p) {
            vekColor ycbcr{{self->val[p], self->Cb[p], self->Cr[p]}, 0.0f};
            vekColor c = vekYCbCrtoRGB(ycbcr, norm);
            for (int i = 0; i < 3; ++i) rgb[3 * p + i] = static_cast<float>(c.val[i]) / n;
        }
    } else {
        const float m = static_cast<float>(vekMaximumValue(self));
        for (int p = 0; p < self->n; ++p) rgb[3 * p] = rgb[3 * p + 1] = rgb[3 * p + 2] = static_cast<float>(self->val[p]) / m;
    }
    return out;
}

PyObject *Image_Write(vekImage *self, const char *filename) { return writeImage(self, filename); }

PyObject *Image_ImgVal(vekImage *self, long x, long y, long z) {
    if (!inside(self, x, y, z)) return raiseOutside(self, x, y, z);
    return PyLong_FromLong(self->val[indexOf(self, x, y, z)]);
}

PyObject *Image_ImgVoxelVal(vekImage *self, vekVoxel v) {
    if (!inside(self, v.x, v.y, v.z)) return raiseOutside(self, v.x, v.y, v.z);
    return PyLong_FromLong(self->val[indexOf(self, v.x, v.y, v.z)]);
}

PyObject *Image_SetList(vekImage *self, PyObject *list, int value) {
    return setList(self, list, value, "Image_SetList");
}

PyObject *Image_SetValue(vekImage *self, int value) {
    vekSetImage(self, value);
    return none();
}

PyObject *Image_Sum(vekImage *self) {
    long long sum = 0;
    for (int p = 0; p < self->n; ++p) sum += self->val[p];
    return PyLong_FromLongLong(sum);
}

// ---- vekFImage ----------------------------------------------------------------------------------

PyObject *FImage___getitem__(vekFImage *self, int pixel) {
    if (pixel < 0 || pixel >= self->n) return raiseIndex("Voxel index %d out of range [0, %d)", pixel, self->n);
    return PyFloat_FromDouble(self->val[pixel]);
}

// As Image___setitem__: the value first (its __float__ may change the image), then the image as it is.
PyObject *FImage___setitem__(Rereading<vekFImage> self, int pixel, PyObject *color) {
    const double v = PyFloat_AsDouble(color);
    if (v == -1.0 && PyErr_Occurred()) return nullptr;
    if (!self.again("FImage___setitem__") || !usable(self.record, "FImage")) return nullptr;
    vekFImage *img = self.record;
    if (pixel < 0 || pixel >= img->n) return raiseIndex("Voxel index %d out of range [0, %d)", pixel, img->n);
    img->val[pixel] = static_cast<float>(v);
    return none();
}

namespace {
template <typename Op>
PyObject *apply(vekFImage *img, Op op) {
    for (int p = 0; p < img->n; ++p) img->val[p] = op(img->val[p]);
    return none();
}
} // namespace

PyObject *FImage_Add(vekFImage *self, float value) {
    return apply(self, [value](float v) { return v + value; });
}
PyObject *FImage_Sub(vekFImage *self, float value) {
    return apply(self, [value](float v) { return v - value; });
}
PyObject *FImage_Mult(vekFImage *self, float value) {
    return apply(self, [value](float v) { return v * value; });
}
PyObject *FImage_Div(vekFImage *self, float value) {
    return apply(self, [value](float v) { return v / value; });
}

PyObject *FImage_GetVoxelIndex(vekFImage *self, vekVoxel *voxel) { return voxelIndex(self, voxel); }

PyObject *FImage_GetVoxel(vekFImage *self, int p) {
    if (p < 0 || p >= self->n) return raiseRuntime("Voxel index %d out of range [0, %d)", p, self->n);
    const int plane = self->xsize * self->ysize;
    vekVoxel v{p % self->xsize, (p % plane) / self->xsize, p / plane, 0};
    return copied(v);
}

PyObject *FImage_AsNumPy(vekFImage *self) { return valuesAsArray<float>(self, is3D(self)); }

PyObject *FImage_FromNumPy(Replacing<vekFImage> self, PyObject *input) {
    if (!fitsBeforeCopy(input, "FImage_FromNumPy", [](int rank) { return rank == 2 || rank == 3 ? rank : 0; })) {
        return nullptr;
    }
    nd::Array a = nd::exact<float>(input);
    if (!a) return nullptr;
    if (!a.contiguous()) return raiseRuntime("Input numpy array is not contiguous");
    if (a.ndim() != 2 && a.ndim() != 3) return raiseRuntime("Input does not respect VEK standard for float image");
    Extent e;
    if (!extentOf(a, a.ndim(), "FImage_FromNumPy", &e)) return nullptr;
    if (e.count() != static_cast<std::size_t>(self->n)) {
        if (!sizeStays(self, "FImage_FromNumPy", self->n)) return nullptr;
        takeGeometry(self, e, "FromNumPy");
    }
    if (self->n > 0) std::memcpy(self->val, a.data<float>(), static_cast<std::size_t>(self->n) * sizeof(float));
    return none();
}

PyObject *FImage_ToPlot(vekFImage *self) {
    if (!plottable(self)) return nullptr;
    float *rgb = nullptr;
    PyObject *out = nd::newArray<float>({self->ysize, self->xsize, 3}, &rgb);
    if (!out) return nullptr;
    const float m = vekFMaximumValue(self);
    for (int p = 0; p < self->n; ++p) rgb[3 * p] = rgb[3 * p + 1] = rgb[3 * p + 2] = self->val[p] / m;
    return out;
}

PyObject *FImage_Write(vekFImage *self, const char *filename) {
    vekImage *img = vekFImageToImage(self, 255);
    writeImage(img, filename);
    vekDestroyImage(&img);
    return none();
}

namespace {
// value at every voxel whose mask value is nonzero (every voxel for a null mask).
PyObject *setMasked(vekFImage *img, const vekImage *mask, float value) {
    if (mask && !sameDomain(img, mask)) return raiseRuntime("Float image and mask have different domains");
    for (int p = 0; p < img->n; ++p) {
        if (!mask || mask->val[p] != 0) img->val[p] = value;
    }
    return none();
}
} // namespace

PyObject *FImage_SetMask(vekFImage *self, const vekImage *mask, float value) { return setMasked(self, mask, value); }
PyObject *FImage_SetInfinity(vekFImage *self, const vekImage *mask) { return setMasked(self, mask, FLT_MAX); }
PyObject *FImage_SetInfinityNeg(vekFImage *self, const vekImage *mask) { return setMasked(self, mask, -FLT_MAX); }

PyObject *FImage_SetList(vekFImage *self, PyObject *list, float value) {
    return setList(self, list, value, "FImage_SetList");
}

// ---- vekMImage and vekMImageArray ----------------------------------------------------------------

PyObject *MImage___getitem__(vekMImage *self, int band) {
    // A band outside the image is the library's own fatal error.
    return owned(vekMImageToImage(self, 255, band));
}

PyObject *MImage___setitem__(vekMImage *self, int band, const vekImage *img) {
    if (band < 0 || static_cast<unsigned long>(band) >= self->m) return raiseRuntime("Index out of MImage bands");
    if (static_cast<unsigned long>(img->n) > self->n) {
        return raiseRuntime("Image of %d voxels does not fit the multiband image of %lu voxels", img->n, self->n);
    }
    for (int p = 0; p < img->n; ++p) self->val[p][band] = static_cast<float>(img->val[p]);
    return none();
}

// `M.data = D`: the bands of voxel p become row p of D (val[p] points there), so that the library,
// which reads the bands through val, and AsNumPy, which reads the matrix, read the same values. D
// must hold a row of m bands per voxel. None leaves the rows where they are: the matrix they lie in
// is never released by the assignment.
bool followRows(vekMImage *self, vekMatrix *D) {
    if (D == nullptr) return true;
    if (D->nrows < 0 || D->ncols < 0 || static_cast<unsigned long>(D->nrows) != self->n ||
        static_cast<unsigned long>(D->ncols) != self->m) {
        PyErr_Format(PyExc_ValueError,
                     "in method 'MImage_data_set', member 'data' must hold a row of m = %lu bands for each of the "
                     "n = %lu voxels, and the value has %d rows of %d",
                     self->m, self->n, D->nrows, D->ncols);
        return false;
    }
    if (!usable(D, "Matrix")) return false;
    if (self->val != nullptr) {
        for (unsigned long p = 0; p < self->n; p++) self->val[p] = D->val + p * self->m;
    }
    return true;
}

PyObject *MImage_AsNumPy(vekMImage *self) {
    const npy_intp z = self->zsize, y = self->ysize, x = self->xsize, m = static_cast<npy_intp>(self->m);
    // The bands of voxel p are the row p of the value matrix: the whole matrix is the array.
    return nd::copyOut<float>(self->data ? self->data->val : nullptr, {z, y, x, m});
}

PyObject *MImage_WriteAsNumPy(vekMImage *self, const char *filename) {
    vekWriteMImageAsNumPy(self, "%s", filename);
    return none();
}

PyObject *MImageArray___getitem__(vekMImageArray *self, int index) {
    if (index < 0 || index >= self->n) return raiseRuntime("Index out of bonds.");
    const vekMImage *img = self->val[index];
    return img ? owned(vekCopyMImage(img)) : none(); // an empty slot holds no image to copy
}

// What a call that applies one value per band to every image of the array reads: the bands of the
// image with the most. An array without images (or a null one) cannot tell, and the library's own
// check meets it.
long long maxBands(const vekMImageArray *record) {
    if (record == nullptr || record->val == nullptr || record->n <= 0) return -1;
    long long most = 0;
    for (int i = 0; i < record->n; i++) {
        if (const vekMImage *img = record->val[i]; img != nullptr) most = std::max(most, static_cast<long long>(img->m));
    }
    return most;
}

// The n images follow n as further arguments: exactly n of them when n is positive, each an Image.
// A count below 1 goes to the library, whose fatal error reports it.
PyObject *StackGrayImages(int n, PyObject *more) {
    const Py_ssize_t given = PyTuple_GET_SIZE(more);
    if (n < 1) return owned(vek::detail::stackGrayImages(nullptr, n));
    if (given != n) {
        PyErr_Format(PyExc_TypeError, "StackGrayImages expected %d arguments, got %zd", n + 1, given + 1);
        return nullptr;
    }
    std::vector<const vekImage *> imgs(static_cast<std::size_t>(n));
    // Each argument holds its image to the end: a later one's `this` may run Python code.
    std::vector<PtrArg> args(static_cast<std::size_t>(n));
    TypeInfo *const ty = descriptor(static_cast<const vekImage *>(nullptr));
    for (int i = 0; i < n; i++) {
        PtrArg &arg = args[static_cast<std::size_t>(i)];
        if (!toSelf(PyTuple_GET_ITEM(more, i), &arg, ty, {"StackGrayImages", i + 2, "vekImage *"})) return nullptr;
        imgs[static_cast<std::size_t>(i)] = static_cast<const vekImage *>(arg.ptr);
    }
    return owned(vek::detail::stackGrayImages(imgs.data(), n));
}

// ---- The module's image constructors ------------------------------------------------------------

PyObject *CreateImageFromNumPy(PyObject *input, bool is3D) {
    const auto spatialOf = [is3D](int rank) { return rank < 2 || rank > 4 ? 0 : (rank >= 3 && is3D) ? 3 : 2; };
    if (!fitsBeforeCopy(input, "CreateImageFromNumPy", spatialOf)) return nullptr;
    nd::Array a = nd::exact<int32_t>(input);
    if (!a) return nullptr;
    if (!a.contiguous()) return raiseRuntime("Input numpy array is not contiguous");
    const int rank = a.ndim();
    if (rank < 2 || rank > 4) return raiseRuntime("Image Numpy Array should have 2 or 3 or 4 dimensions. Found: %d", rank);
    // The spatial axes lead, then at most one channel axis: 3 channels are a colour image, a single
    // channel is the grey image itself. Any other channel count, or a fourth axis without is3D,
    // would be read as raw values of another layout: refused as Image_FromNumPy refuses it.
    const int spatial = spatialOf(rank);
    const bool channels = rank == spatial + 1;
    if (rank > spatial + 1 || (channels && a.dim(spatial) != 3 && a.dim(spatial) != 1)) {
        return raiseRuntime(is3D ? "Input does not respect VEK standard for 3D image"
                                 : "Input does not respect VEK standard for 2D image");
    }
    const bool colour = channels && a.dim(spatial) == 3;
    Extent e;
    if (!extentOf(a, spatial, "CreateImageFromNumPy", &e)) return nullptr;
    vekImage *img = colour ? vekCreateColorImage(e.xsize, e.ysize, e.zsize, 8) : vekCreateImage(e.xsize, e.ysize, e.zsize);
    if (colour) {
        deinterleave(a.data<int32_t>(), img);
    } else if (img->n > 0) {
        std::memcpy(img->val, a.data<int32_t>(), static_cast<std::size_t>(img->n) * sizeof(int));
    }
    return owned(img);
}

PyObject *NDArrayToLabelImage(PyObject *input) {
    // (C, H, W): the pixels of H x W make the image, whose values are channel numbers.
    const auto fits = [](const npy_intp *dims, int rank) {
        return rank != 3 || (axesFitInt("NDArrayToLabelImage", dims, rank, 1, 2, "pixels") &&
                             axesFitInt("NDArrayToLabelImage", dims, rank, 0, 1));
    };
    int ndim = 0;
    const npy_intp *given = axesOf(input, &ndim);
    if (given != nullptr && !fits(given, ndim)) return nullptr;
    nd::Array a = nd::converted<double>(input);
    if (!a) return nullptr;
    if (!a.contiguous()) return raiseRuntime("Input numpy array is not contiguous");
    if (a.ndim() != 3) return raiseRuntime("Image Numpy Array must have 3 dimensions, %d found.", a.ndim());
    if (!fits(PyArray_DIMS(a.get()), 3)) return nullptr;
    const Extent e{static_cast<int>(a.dim(2)), static_cast<int>(a.dim(1)), 1};
    const npy_intp channels = a.dim(0);
    vekImage *img = vekCreateImage(e.xsize, e.ysize, 1);
    const std::size_t n = e.count();
    // A channel wins a pixel only with a value strictly above every earlier one and above -1: ties
    // keep the earlier channel and NaN never wins.
    std::vector<double> best(n, -1.0);
    for (std::size_t p = 0; p < n; ++p) img->val[p] = -1;
    const double *in = a.data<double>();
    for (npy_intp c = 0; c < channels; ++c) {
        const double *band = in + static_cast<std::size_t>(c) * n;
        for (std::size_t p = 0; p < n; ++p) {
            if (band[p] > best[p]) {
                best[p] = band[p];
                img->val[p] = static_cast<int>(c);
            }
        }
    }
    return owned(img);
}

namespace {
// Index and label arrays of the two mapping constructors: contiguous and one-dimensional.
bool indexArrays(const nd::Array &a, const nd::Array &b) {
    if (!a.contiguous() || !b.contiguous()) return nd::fail("Inputs must be contiguous array");
    if (a.ndim() != 1 || b.ndim() != 1) return nd::fail("Inputs must be one dimensional arrays");
    return true;
}
} // namespace

PyObject *ImageFromNumPyLabelIndex(PyObject *index, PyObject *label, int xsize, int ysize, int zsize,
                                   bool is_whole_array) {
    nd::Array idx = nd::converted<int64_t>(index);
    if (!idx) return nullptr;
    nd::Array lab = nd::converted<int64_t>(label);
    if (!lab) return nullptr;
    if (!indexArrays(idx, lab)) return nullptr;
    const long long frame = static_cast<long long>(xsize) * ysize * zsize;
    if (is_whole_array && (idx.dim(0) != frame || lab.dim(0) != frame)) {
        return raiseRuntime("Array size must be equal to image frame");
    }
    if (idx.dim(0) != lab.dim(0)) return raiseRuntime("Inputs must have the same length");
    const int64_t *ix = idx.data<int64_t>();
    const int64_t *lb = lab.data<int64_t>();
    for (npy_intp i = 0; i < idx.dim(0); ++i) {
        if (ix[i] < 0 || ix[i] >= frame) {
            return raiseRuntime("Index %lld at position %zd is outside the image of %lld voxels", static_cast<long long>(ix[i]),
                                static_cast<Py_ssize_t>(i), frame);
        }
    }
    vekImage *img = vekCreateImage(xsize, ysize, zsize);
    for (npy_intp i = 0; i < idx.dim(0); ++i) img->val[ix[i]] = static_cast<int>(lb[i]);
    return owned(img);
}

// The arrays are converted first: NumPy may run Python code to read them, which may change the image.
PyObject *ImageFromNumPyMapping(Rereading<const vekImage> image, PyObject *reference, PyObject *label) {
    nd::Array ref = nd::converted<int64_t>(reference);
    if (!ref) return nullptr;
    nd::Array lab = nd::converted<int64_t>(label);
    if (!lab) return nullptr;
    if (!image.again("ImageFromNumPyMapping") || !usable(image.record, "Image")) return nullptr;
    const vekImage *components = image.record;
    if (!indexArrays(ref, lab)) return nullptr;
    const int64_t *r = ref.data<int64_t>();
    const int64_t *l = lab.data<int64_t>();
    const npy_intp nref = ref.dim(0), nlab = lab.dim(0);
    // Every component label and the reference it leads to are checked before the image is made.
    for (int p = 0; p < components->n; ++p) {
        const int c = components->val[p];
        if (c < 1 || c > nref) {
            return raiseRuntime("Component label %d of voxel %d is outside [1, %zd]", c, p, static_cast<Py_ssize_t>(nref));
        }
        const int target = static_cast<int>(r[c - 1]);
        if (target < 0 || target >= nlab) {
            return raiseRuntime("Reference %d of component %d is outside the %zd labels", target, c,
                                static_cast<Py_ssize_t>(nlab));
        }
    }
    vekImage *img = vekCreateImage(components->xsize, components->ysize, components->zsize);
    for (int p = 0; p < components->n; ++p) img->val[p] = static_cast<int>(l[static_cast<int>(r[components->val[p] - 1])]);
    return owned(img);
}

PyObject *CreateMImageFromNumPy(PyObject *input) {
    // (zsize,) ysize, xsize, then the bands, which must fit an int too.
    const auto fits = [](const npy_intp *dims, int rank, Extent *e) {
        if (rank != 3 && rank != 4) return true;
        return extentOf(dims, rank, rank - 1, "CreateMImageFromNumPy", e) &&
               axesFitInt("CreateMImageFromNumPy", dims, rank, rank - 1, 1);
    };
    int ndim = 0;
    const npy_intp *given = axesOf(input, &ndim);
    if (given != nullptr && !fits(given, ndim, nullptr)) return nullptr;
    nd::Array a = nd::converted<float>(input);
    if (!a) return nullptr;
    if (!a.contiguous()) return raiseRuntime("Input numpy array is not contiguous");
    const int rank = a.ndim();
    if (rank != 3 && rank != 4) return raiseRuntime("Image Numpy Array must have 3 or 4 dimensions, %d found.", rank);
    Extent e;
    if (!fits(PyArray_DIMS(a.get()), rank, &e)) return nullptr;
    const npy_intp bands = a.dim(rank - 1);
    vekMImage *img = vekCreateMImage(e.xsize, e.ysize, e.zsize, static_cast<int>(bands));
    const std::size_t count = e.count() * static_cast<std::size_t>(bands);
    if (count > 0) std::memcpy(img->data->val, a.data<float>(), count * sizeof(float));
    return owned(img);
}

} // namespace vek::py::ext
