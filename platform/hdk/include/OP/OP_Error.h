// OP_ERROR: the severity a node's cook ends with.
#pragma once

#include <UT/UT_Error.h>

typedef UT_ErrorSeverity OP_ERROR;
