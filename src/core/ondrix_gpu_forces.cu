// GPU force set: the view built from the fluid's global force settings and the device byte
// count of its arrays. Uploads come with the force set's own work.
#include "core/ondrix_gpu_forces.cuh"

GpuForcesView OndrixGpuForces::build_view(const OndrixForcesDesc& desc, const float origin[3]) const {
  GpuForcesView v{};
  v.global_affect_flip = desc.affect_flip != 0 ? 1u : 0u;
  v.apply_flip = v.global_affect_flip;
  for (int a = 0; a < 3; ++a) {
    v.wind_velocity[a] = desc.wind_velocity[a];
    v.vortex_center[a] = desc.vortex_center[a] - origin[a];
  }
  v.wind_drag = desc.wind_drag > 0.0f ? desc.wind_drag : 0.0f;
  v.drag_coeff = desc.drag_coeff > 0.0f ? desc.drag_coeff : 0.0f;
  v.num_segments = num_segments;
  v.segments = d_segments;
  v.num_items = static_cast<int32_t>(host_items.size());
  v.items = nullptr;
  return v;
}

void OndrixGpuForces::upload_force_array_host(const float origin[3], int device, cudaStream_t stream,
                                              char* message, size_t message_size) {
  (void)origin;
  (void)device;
  (void)stream;
  (void)message;
  (void)message_size;
}

uint64_t OndrixGpuForces::device_bytes() const {
  uint64_t bytes = 80ull * static_cast<uint64_t>(segment_capacity > 0 ? segment_capacity : 0);
  if (d_luts != nullptr) bytes += 1792;
  bytes += 16ull * (vector_field_voxels[0] + vector_field_voxels[1]);
  bytes += 84ull * static_cast<uint64_t>(items_capacity > 0 ? items_capacity : 0);
  return bytes;
}

void OndrixGpuForces::release() noexcept {
  host_segments.clear();
  host_items.clear();
  num_segments = 0;
  segment_capacity = 0;
  items_capacity = 0;
  vector_field_voxels[0] = vector_field_voxels[1] = 0;
}
