// Names of the host's small vector types.
#pragma once

#include <SYS/SYS_Types.h>

template <typename T> class UT_Vector3T;
template <typename T> class UT_Vector4T;

typedef UT_Vector3T<fpreal32> UT_Vector3F;
typedef UT_Vector3T<fpreal64> UT_Vector3D;
typedef UT_Vector3T<fpreal32> UT_Vector3;
typedef UT_Vector3T<int32> UT_Vector3i;
typedef UT_Vector4T<fpreal32> UT_Vector4F;
typedef UT_Vector4T<fpreal64> UT_Vector4D;
typedef UT_Vector4T<fpreal32> UT_Vector4;
