// Arrays of floating-point values.
#pragma once

#include <SYS/SYS_Types.h>
#include <UT/UT_ValArray.h>

typedef UT_ValArray<fpreal32> UT_Fpreal32Array;
typedef UT_ValArray<fpreal64> UT_Fpreal64Array;
typedef UT_ValArray<fpreal> UT_FprealArray;
typedef UT_Fpreal32Array UT_FloatArray;
typedef UT_Fpreal64Array UT_DoubleArray;
