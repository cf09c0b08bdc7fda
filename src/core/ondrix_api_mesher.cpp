// Mesher family of calls: so far the filler of the speed-mask settings record.
#include <cstring>

#include "core/ondrix_core_internal.h"
#include "core/ondrix_mesher.cuh"

extern "C" {

ONDRIX_API void ondrix_default_mesher_vel_mask_desc(OndrixMesherVelMaskDesc* desc) {
  if (desc == nullptr) return;
  std::memset(desc, 0, sizeof(*desc));
  desc->struct_size = sizeof(OndrixMesherVelMaskDesc);
  desc->speed_min = 0.2f;
  desc->speed_max = 2.5f;
  desc->smooth_iters = 2;
  ondrix::mesher_detail::falloff_ramp(desc->ramp_lut);
}

}  // extern "C"
