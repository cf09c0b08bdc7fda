// UT_Vector3Array: a growable array of single-precision 3-vectors.
#pragma once

#include <UT/UT_Array.h>
#include <UT/UT_Vector3.h>

typedef UT_Array<UT_Vector3> UT_Vector3Array;
