// WhitewaterConfig: the whitewater solver's configuration record, as far as the FLIP side
// uses it so far. A default-constructed record is the template that the descriptor
// conversion starts from; `enabled` 0 suspends a whitewater's substeps. The whitewater
// work completes the record with its emission, transport and look parameters.
#pragma once

#include <cstdint>

struct WhitewaterConfig {
  uint8_t enabled = 0;
  uint8_t spray_enabled = 1;
  uint8_t foam_enabled = 1;
  uint8_t bubble_enabled = 1;
  uint32_t states_mask = 7;  // bit per state: spray, foam, bubble
  int32_t capacity = 2000000;
};
