// Index, offset and storage types of geometry.
#pragma once

#include <SYS/SYS_Types.h>

typedef exint GA_Size;
typedef exint GA_Offset;
typedef exint GA_Index;

static const GA_Offset GA_INVALID_OFFSET = -1;
static const GA_Index GA_INVALID_INDEX = -1;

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
