// Configurations of the dam-break benchmark that other benchmarks step too.
#pragma once

#include "sim_config.h"

// A 128x64x64 grid (dx 1/64) with a 0.4 x 0.6 x 1.0 m block at 30 fps.
inline SimConfig large_block_config() {
  SimConfig c;
  c.nx = 128;
  c.ny = 64;
  c.nz = 64;
  c.voxel_size_dx = 1.0f / 64.0f;
  c.fps = 30;
  const float box[6] = {0.0f, 0.4f, 0.0f, 0.6f, 0.0f, 1.0f};
  for (int a = 0; a < 6; ++a) c.fill_box[a] = box[a];
  return c;
}
