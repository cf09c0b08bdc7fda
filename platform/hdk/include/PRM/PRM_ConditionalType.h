// Kinds of parameter conditionals.
#pragma once

enum PRM_ConditionalType {
  PRM_CONDTYPE_DISABLE = 0,
  PRM_CONDTYPE_HIDE = 1,
  PRM_CONDTYPE_NO_COOK = 2,
  PRM_CONDTYPE_NUM_TYPES = 3,
};
