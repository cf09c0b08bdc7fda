// Index, offset and storage types of geometry.
#pragma once

#include <SYS/SYS_Types.h>

typedef exint GA_Size;
typedef exint GA_Offset;
typedef exint GA_Index;

static const GA_Offset GA_INVALID_OFFSET = -1;
static const GA_Index GA_INVALID_INDEX = -1;
// A detail's own element: index and offset 0 of its detail index map.
#define GA_DETAIL_OFFSET GA_Offset(0)

enum GA_AttributeOwner {
  GA_ATTRIB_VERTEX,
  GA_ATTRIB_POINT,
  GA_ATTRIB_PRIMITIVE,
  GA_ATTRIB_GLOBAL,
  GA_ATTRIB_OWNER_N,
  GA_ATTRIB_DETAIL = GA_ATTRIB_GLOBAL,
};

enum GA_Storage {
  GA_STORE_INVALID = -1,
  GA_STORE_BOOL,
  GA_STORE_UINT8,
  GA_STORE_INT8,
  GA_STORE_INT16,
  GA_STORE_INT32,
  GA_STORE_INT64,
  GA_STORE_REAL16,
  GA_STORE_REAL32,
  GA_STORE_REAL64,
  GA_STORE_STRING,
};

enum GA_AttributeScope {
  GA_SCOPE_INVALID = -1,
  GA_SCOPE_PUBLIC,
  GA_SCOPE_PRIVATE,
  GA_SCOPE_GROUP,
};

enum GA_StorageClass {
  GA_STORECLASS_INVALID = -1,
  GA_STORECLASS_INT,
  GA_STORECLASS_REAL,
  GA_STORECLASS_FLOAT = GA_STORECLASS_REAL,
  GA_STORECLASS_STRING,
  GA_STORECLASS_OTHER,
};

// What the values of an attribute mean, so that operations that transform or blend
// geometry treat them right (a position moves with a transform, a normal turns, a colour or
// an id does not). Integer attributes are created non-arithmetic, P as a point, any other
// as void.
enum GA_TypeInfo {
  GA_TYPE_INVALID = -1,
  GA_TYPE_VOID = 0,
  GA_TYPE_POINT,
  GA_TYPE_HPOINT,
  GA_TYPE_VECTOR,
  GA_TYPE_NORMAL,
  GA_TYPE_COLOR,
  GA_TYPE_TRANSFORM,
  GA_TYPE_QUATERNION,
  GA_TYPE_INDEXPAIR,
  GA_TYPE_NONARITHMETIC_INTEGER,
  GA_TYPE_ARITHMETIC_INTEGER,
  GA_TYPE_TEXTURE_COORD,
};

// Identifies one state of an attribute's data; a write that the host should see gives
// the attribute a new one.
typedef int64 GA_DataId;
static const GA_DataId GA_INVALID_DATAID = -1;
