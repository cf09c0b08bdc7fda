// Message codes of surface operators.
#pragma once

enum SOP_ErrorCodes {
  SOP_ERR_INVALID_SRC = 0,
  SOP_ERR_FILEGEO,
  SOP_ERR_BADGROUP,
  SOP_ERR_BAD_POINTGROUP,
  SOP_MESSAGE,
  SOP_ERR_ILLEGAL_GROUPNAME,
};
