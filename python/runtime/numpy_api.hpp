// NumPy's C interface as the module uses it: the headers target the oldest NumPy the module runs
// with, and every translation unit shares the one function table that numpy_import.cpp fills at
// initialisation.
#pragma once

#define NPY_NO_DEPRECATED_API NPY_1_20_API_VERSION
#define NPY_TARGET_VERSION NPY_1_20_API_VERSION
#define PY_ARRAY_UNIQUE_SYMBOL vek_pyvek_ARRAY_API
#ifndef VEK_NUMPY_IMPORT
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>
