// OP_ERROR: the severity a node's cook ends with; the node library's own error codes.
#pragma once

#include <UT/UT_Error.h>

typedef UT_ErrorSeverity OP_ERROR;

// The cooking errors of the node library (type "OP").
enum OP_ErrorCodes {
  OP_ERR_CHAN_ERROR = 0,
  OP_ERR_INVALID_SRC,
  OP_ERR_NUMSRC_TOO_FEW,
  OP_ERR_NUMSRC_TOO_MANY,
  OP_ERR_RECURSION,
  OP_ERR_INTERRUPTED,
};
