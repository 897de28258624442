// One NumPy C-API table for the whole extension: module.cpp imports it,
// every other translation unit that includes this header shares it.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#define PY_ARRAY_UNIQUE_SYMBOL varlind_ARRAY_API
#ifndef VARLIND_IMPORT_NUMPY
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>
