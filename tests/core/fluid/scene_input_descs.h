// The scene-input descriptors the tests fill again and again, each filled in one place: a tank,
// box emitters and sinks, a drain, a cruising hull, and a triangle mesh fixture (positions,
// triangle indices) as a collider, emitter or sink mesh. A mesh descriptor points into its
// fixture, which must outlive it.
#pragma once

#include <array>

#include "ondrix_core.h"

namespace ondrix_test {

// A tank from the box's corner to (max_x, max_z) that holds liquid up to fill_y.
inline OndrixTankDesc tank_desc(float max_x, float max_z, float fill_y) {
  OndrixTankDesc t;
  ondrix_default_tank_desc(&t);
  t.enabled = 1;
  t.tank_max_x = max_x;
  t.tank_max_z = max_z;
  t.fill_max_y = fill_y;
  return t;
}

// An emitter's or a sink's region: `shape` with the given half extents at `center`, never ending.
template <class Desc>
void place(Desc& d, uint32_t shape, const std::array<float, 3>& center, const std::array<float, 3>& half_extents) {
  d.shape = shape;
  for (int a = 0; a < 3; ++a) d.center[a] = center[a], d.half_extents[a] = half_extents[a];
  d.end_frame = -1;
}

// A cube of liquid `half` wide each side of `center`, poured straight down at 1 m/s on every
// frame, never ending.
inline OndrixEmitterDesc pouring_box_emitter(const std::array<float, 3>& center, float half) {
  OndrixEmitterDesc e;
  ondrix_default_emitter_desc(&e);
  place(e, ONDRIX_EMITTER_SHAPE_BOX, center, {half, half, half});
  e.velocity[1] = -1.0f;
  e.continuous = 1;
  return e;
}

// A cube sink `half` wide each side of `center`, never ending.
inline OndrixSinkDesc box_sink(const std::array<float, 3>& center, float half) {
  OndrixSinkDesc k;
  ondrix_default_sink_desc(&k);
  place(k, ONDRIX_EMITTER_SHAPE_BOX, center, {half, half, half});
  return k;
}

// A drain of the given half extents at `center`, its axis up, never ending.
inline OndrixSinkDesc drain_sink(const std::array<float, 3>& center, const std::array<float, 3>& half_extents) {
  OndrixSinkDesc k;
  ondrix_default_sink_desc(&k);
  place(k, ONDRIX_EMITTER_SHAPE_DRAIN, center, half_extents);
  k.axis[0] = 0.0f, k.axis[1] = 1.0f, k.axis[2] = 0.0f;
  return k;
}

// An analytic hull of the given size (length, beam, draft; its deck `deck_height` above the keel
// at both ends) that starts at `start` and runs along +x, reaching cruise_speed after ramp_time.
inline OndrixAnalyticHullDesc cruising_hull(const std::array<float, 3>& size, float deck_height, const std::array<float, 3>& start,
                                            float cruise_speed, float ramp_time) {
  OndrixAnalyticHullDesc h{};
  h.struct_size = sizeof(h);
  h.enabled = 1;
  h.length = size[0];
  h.beam = size[1];
  h.draft = size[2];
  h.deck_height_stern = h.deck_height_bow = deck_height;
  h.start_position[0] = start[0];
  h.start_position[1] = start[1];
  h.start_position[2] = start[2];
  h.cruise_speed = cruise_speed;
  h.ramp_time = ramp_time;
  return h;
}

template <class Mesh>
OndrixColliderMeshDesc collider_mesh(const Mesh& m) {
  OndrixColliderMeshDesc d;
  ondrix_default_collider_mesh_desc(&d);
  d.num_vertices = m.vertices();
  d.num_triangles = m.triangles();
  d.pos_xyz = m.pos.data();
  d.tri_indices = m.tri.data();
  return d;
}
// An emitter or a sink mesh descriptor `d` pointed at the fixture `m`.
template <class Desc, class Mesh>
Desc pointed_at(Desc d, const Mesh& m) {
  d.positions = m.pos.data();
  d.indices = m.tri.data();
  d.num_vertices = m.vertices();
  d.num_triangles = m.triangles();
  return d;
}
template <class Mesh>
OndrixEmitterMeshDesc emitter_mesh(const Mesh& m) {
  OndrixEmitterMeshDesc d;
  ondrix_default_emitter_mesh_desc(&d);
  return pointed_at(d, m);
}
template <class Mesh>
OndrixSinkMeshDesc sink_mesh(const Mesh& m) {
  OndrixSinkMeshDesc d;
  ondrix_default_sink_mesh_desc(&d);
  return pointed_at(d, m);
}

}  // namespace ondrix_test
