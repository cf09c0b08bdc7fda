// Configurations of the dam-break benchmark that other benchmarks step too.
#pragma once

#include "flip/sim_config.h"

// A 128x64x64 grid (dx 1/64) with a 0.4 x 0.6 x 1.0 m block at 30 fps; `scale` times as
// many cells along each axis in the same box (2: 256x128x128, some 4.5 M particles).
inline SimConfig large_block_config(int scale = 1) {
  SimConfig c;
  c.nx = 128 * scale;
  c.ny = 64 * scale;
  c.nz = 64 * scale;
  c.voxel_size_dx = 1.0f / (64.0f * (float)scale);
  c.fps = 30;
  const float box[6] = {0.0f, 0.4f, 0.0f, 0.6f, 0.0f, 1.0f};
  for (int a = 0; a < 6; ++a) c.fill_box[a] = box[a];
  return c;
}
