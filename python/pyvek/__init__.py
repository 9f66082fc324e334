"""Python interface of the vek library: image analysis and machine learning, mostly by optimum-path
forests over images, data sets and graphs.

The extension module `_pyvek` is flat: one entry per library function, per record constructor,
destructor and member accessor. This package assembles those entries into classes (`Image`,
`DataSet`, ...) and re-exports the functions and constants under their own names: functions keep
their C names without the `vek` prefix (`vekWatershed` is `Watershed`). Records that a call makes
come back as proxies that own them and release them when collected; members read from a record
come back as proxies that borrow them and keep their owner alive.

Rules a Python caller meets first:

- A library error is not an exception: its message goes to standard error and the process ends
  with status 255 (a Jupyter kernel dies with it). A reader refuses a damaged file that way, so a
  program that must outlive bad files reads each one in a child process, as the repository's
  examples/segment_folder.py does. The module's own checks, made before the library is called,
  raise exceptions: TypeError or OverflowError for an argument of the wrong type or range,
  RuntimeError for an array of the wrong shape, ValueError for None given as a record passed by
  value, as the record of a member's getter or as the value of an embedded record or array member,
  and for a proxy whose record was released or replaced by an earlier call ("stale reference in
  method ..."). None given for a pointer to a record passes NULL to the library, which ends the
  process where the record is required (ImageGray(None): "Error in vekImageGray: Image is NULL").
- Colour images hold Y, Cb and Cr planes, not R, G and B: a colour image's `AsNumPy()` is
  (y, x, 3) of Y, Cb, Cr, and `CreateImageFromNumPy` reads such an array so. RGB PNG files are
  read and written through BT.2020 at 8 bits; `ImageToMImage(img, RGB_CSPACE)` gives RGB bands by
  BT.601 studio swing, the colour operators' conversion. The README gives the NumPy conversions.
- Images are int32 arrays and features float32: in a TypeError, 'int' is int32, 'float' float32,
  'double' float64, 'long' int64 and 'unsigned byte' uint8.
- Number parameters take Python numbers (int; float or int; True or False). NumPy scalars other
  than float64 raise TypeError: pass `int(n)` or `float(x)`. An enumeration parameter takes any
  int and passes it on as it is: a function that gives other values a meaning says which
  (FlipImage flips along x for any axis but VEK_AXIS_Y and VEK_AXIS_Z), one that has none stops
  with the library's error.
- An image has a z axis only with two slices or more: CreateImageFromNumPy(a, True) of a
  (1, y, x) array makes a 2-D image, whose AsNumPy() is (y, x) (without True such an array is
  refused). A multiband image always keeps its z axis: AsNumPy() of a 2-D one is (1, y, x, m).
- Labels start at 1; 0 means none (no class, no seed, background). A data set's `nclasses` is its
  largest true label: give scikit-learn's labels 0..k-1 as `y + 1`.
- A data set made by `CreateDataSetFromNumPy` has every sample of status VEK_UNKNOWN, neither
  training nor test: set it before training or classifying, for every sample with
  `SetStatus(Z, VEK_TRAIN)` (or VEK_TEST), sample by sample with `Z.SetStatus(int32 array)`.
- File names are `str` (a pathlib.Path is refused: pass `str(path)`), passed as UTF-8, except in
  the entries that take them as strict ASCII (UnicodeEncodeError otherwise): ReadImageByExt,
  WriteImageByExt, ReadSeeds, WriteSeeds, MReadSeeds, MWriteSeeds, ReadMImage, WriteMImage,
  MImage.WriteAsNumPy, WriteCSV, ReadFLIMArch, WriteFLIMArch and DataSet.SetRefData. A text
  holding a NUL character raises ValueError ("embedded null character ...") before the call. None
  given as a file name passes NULL, and the library ends the process ("Pathname is NULL"), except
  where the entry refuses None itself (ValueError for printf-style paths, TypeError for the strict
  ASCII ones).
- The library prints warnings and progress from C on the process's standard output (descriptor 1):
  contextlib.redirect_stdout does not catch them.
"""
from . import _generated
from ._generated import *  # noqa: F401,F403  (the classes)
from ._proxy import RecordProxy  # noqa: F401

__all__ = _generated.CLASSES + _generated.FUNCTIONS + _generated.CONSTANTS + ["RecordProxy"]
for _name in _generated.FUNCTIONS + _generated.CONSTANTS:
    globals()[_name] = getattr(_generated, _name)
del _name
