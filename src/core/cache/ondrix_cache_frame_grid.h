// The grid a cached frame belongs to, as it passes unchanged from the capture slot to the
// writer's frame record, the file header and the reader's frame view: frame index and time,
// cell size and counts, grid corner and extent, and the particle radii.
#pragma once

namespace oxc {

template <class From, class To>
void copy_frame_grid(const From& from, To& to) {
  to.frame_idx = from.frame_idx;
  to.time = from.time;
  to.dx = from.dx;
  to.nx = from.nx;
  to.ny = from.ny;
  to.nz = from.nz;
  for (int a = 0; a < 3; ++a) {
    to.origin[a] = from.origin[a];
    to.extent[a] = from.extent[a];
  }
  to.particle_radius = from.particle_radius;
  to.ww_particle_radius = from.ww_particle_radius;
}

}  // namespace oxc
