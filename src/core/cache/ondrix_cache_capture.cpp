// Frame capture: the caller's half of an asynchronous .oxc write. It claims a ring slot, fills
// the slot's header values from the frame's source (a fluid, a whitewater object alone, or a
// mesh view alone), starts the device-to-host copies of the particles and the level set on the
// engine's copy stream, copies the mesh on the host and queues the slot for the worker. The
// copies are ordered after everything the producer stream had queued, and the producer's later
// work waits for them, so the caller may go on stepping at once: the frame holds the state at
// the capture. The caller's thread never waits for a copy or for the disk.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "core/cache/ondrix_cache.h"

namespace {

constexpr const char* kUnit = "src/core/cache/ondrix_cache";
constexpr float kFallbackDx = 0.02f;            // cell size of a frame without a usable grid
constexpr float kFallbackRadius = 0.006f;       // particle radius of such a frame
constexpr float kDefaultWwRadius = 0.009f;      // whitewater radius without a whitewater object

bool positive_finite(float v) { return std::isfinite(v) && v > 0.0f; }

// The device copies of one capture. The first copy orders the copy stream after the producer's
// queued work; `finish` marks the end of the copies with the slot's event and makes the
// producer's later work wait for it.
class CaptureCopies {
 public:
  CaptureCopies(cudaStream_t copy_stream, cudaEvent_t order_event, cudaStream_t producer)
      : copy_stream_(copy_stream), order_event_(order_event), producer_(producer) {}

  bool issued() const { return issued_; }

  void copy(void* dst, const void* src, size_t bytes) {
    if (bytes == 0) return;
    if (!issued_ && producer_ != nullptr) {
      ONDRIX_CUDA_CHECK_AT(cudaEventRecord(order_event_, producer_), kUnit);
      ONDRIX_CUDA_CHECK_AT(cudaStreamWaitEvent(copy_stream_, order_event_, 0), kUnit);
    }
    issued_ = true;
    ONDRIX_CUDA_CHECK_AT(cudaMemcpyAsync(dst, src, bytes, cudaMemcpyDeviceToHost, copy_stream_), kUnit);
  }

  void finish(cudaEvent_t slot_event) {
    if (!issued_) return;
    ONDRIX_CUDA_CHECK_AT(cudaEventRecord(slot_event, copy_stream_), kUnit);
    if (producer_ != nullptr) ONDRIX_CUDA_CHECK_AT(cudaStreamWaitEvent(producer_, slot_event, 0), kUnit);
  }

 private:
  cudaStream_t copy_stream_;
  cudaEvent_t order_event_;
  cudaStream_t producer_;
  bool issued_ = false;
};

// Header values of the frame by its source; returns the producer stream (null for a
// mesh-only frame). The slot holds a new capture's defaults (reset_capture).
cudaStream_t fill_header(OxcRingSlot& s, const OxcFluidSource* fluid, const OxcWhitewaterSource* ww, bool ww_ready,
                         float time, float dx, const float* origin, const float* extent) {
  s.time = time;
  s.ww_particle_radius = ww != nullptr ? ww->particle_radius : kDefaultWwRadius;
  if (fluid != nullptr) {
    s.dx = fluid->dx;
    s.nx = fluid->nx;
    s.ny = fluid->ny;
    s.nz = fluid->nz;
    for (int a = 0; a < 3; ++a) s.origin[a] = fluid->origin[a];
    s.extent[0] = float(fluid->nx) * fluid->dx;
    s.extent[1] = float(fluid->ny) * fluid->dx;
    s.extent[2] = float(fluid->nz) * fluid->dx;
    s.particle_radius = fluid->particle_radius;
    s.boundary_mask = fluid->boundary_mask;
    s.narrow_band = fluid->narrow_band;
    s.nb_outer_width = fluid->nb_outer_width;
    return fluid->stream;
  }
  if (ww_ready) {
    const bool grid_dx = positive_finite(ww->dx);
    s.dx = grid_dx ? ww->dx : kFallbackDx;
    s.nx = ww->nx;
    s.ny = ww->ny;
    s.nz = ww->nz;
    for (int a = 0; a < 3; ++a) s.origin[a] = ww->origin[a];
    s.extent[0] = float(ww->nx) * s.dx;
    s.extent[1] = float(ww->ny) * s.dx;
    s.extent[2] = float(ww->nz) * s.dx;
    s.particle_radius = grid_dx ? 0.3f * ww->dx : kFallbackRadius;
    s.boundary_mask = ww->boundary_mask;
    return ww->stream;
  }
  // Mesh view alone: no grid; non-finite corners count as 0, negative sizes as 0.
  const bool given_dx = positive_finite(dx);
  s.dx = given_dx ? dx : kFallbackDx;
  s.particle_radius = given_dx ? 0.3f * dx : kFallbackRadius;
  for (int a = 0; a < 3; ++a) {
    s.origin[a] = (origin != nullptr && std::isfinite(origin[a])) ? origin[a] : 0.0f;
    s.extent[a] = (extent != nullptr && std::isfinite(extent[a])) ? std::max(extent[a], 0.0f) : 0.0f;
  }
  return nullptr;
}

// The solver's grids as the whitewater reads them, with its level set unless the phi block
// holds it. A solver that has not stepped yet has none.
void capture_liquid_grids(OxcRingSlot& s, const OxcFluidSource& fluid, CaptureCopies& copies, bool pinned) {
  for (int a = 0; a < 3; ++a) {
    if (fluid.d_vel[a] == nullptr || fluid.d_vel_old[a] == nullptr || fluid.d_flags[a] == nullptr) return;
  }
  if (fluid.d_phi == nullptr || fluid.nx <= 0 || fluid.ny <= 0 || fluid.nz <= 0) return;
  const OxcLiquidSlabLayout l(fluid.nx, fluid.ny, fluid.nz, !s.has_phi);
  uint64_t faces[3], cells = 0;
  oxc::liquid_face_counts(fluid.nx, fluid.ny, fluid.nz, faces, cells);
  s.has_liquid = true;
  s.flags |= oxc::OXC_HAS_LIQUID_GRIDS;
  s.gravity_y = fluid.gravity_y;
  s.liquid.ensure_exact(static_cast<size_t>(l.bytes), pinned);
  char* base = s.liquid.as<char>();
  for (int a = 0; a < 3; ++a) {
    copies.copy(base + l.vel[a], fluid.d_vel[a], static_cast<size_t>(faces[a] * 4));
    copies.copy(base + l.vel_old[a], fluid.d_vel_old[a], static_cast<size_t>(faces[a] * 4));
    copies.copy(base + l.flags[a], fluid.d_flags[a], static_cast<size_t>(faces[a]));
  }
  if (!s.has_phi) copies.copy(base + l.phi, fluid.d_phi, static_cast<size_t>(cells * 4));
}

void capture_flip(OxcRingSlot& s, const OxcFluidSource& fluid, CaptureCopies& copies, bool pinned) {
  const int64_t count = std::max<int32_t>(fluid.num_particles, 0);
  s.flags |= oxc::OXC_HAS_FLIP;
  s.flip_count = count;
  if (count > 0) {
    const size_t bytes = static_cast<size_t>(count) * 4;
    PinnedHostSlab* p[3] = {&s.flip_px, &s.flip_py, &s.flip_pz};
    PinnedHostSlab* v[3] = {&s.flip_vx, &s.flip_vy, &s.flip_vz};
    for (int a = 0; a < 3; ++a) {
      p[a]->ensure_growing(bytes, pinned);
      v[a]->ensure_growing(bytes, pinned);
    }
    s.flip_id_lo.ensure_growing(bytes, pinned);
    s.flip_id_hi.ensure_growing(bytes, pinned);
    for (int a = 0; a < 3; ++a) copies.copy(p[a]->ptr, fluid.d_p[a], bytes);
    for (int a = 0; a < 3; ++a) copies.copy(v[a]->ptr, fluid.d_v[a], bytes);
    if (fluid.d_id_lo != nullptr && fluid.d_id_hi != nullptr) {
      copies.copy(s.flip_id_lo.ptr, fluid.d_id_lo, bytes);
      copies.copy(s.flip_id_hi.ptr, fluid.d_id_hi, bytes);
    } else {
      // Both words 0: the writer numbers the particles 1 to N.
      std::memset(s.flip_id_lo.ptr, 0, bytes);
      std::memset(s.flip_id_hi.ptr, 0, bytes);
    }
    if (fluid.d_age != nullptr) {
      s.flags |= oxc::OXC_FLIP_AGE;
      s.flip_has_age = true;
      s.flip_age.ensure_growing(bytes, pinned);
      copies.copy(s.flip_age.ptr, fluid.d_age, bytes);
    }
  }
  if (fluid.narrow_band && fluid.d_phi != nullptr && fluid.nx > 0 && fluid.ny > 0 && fluid.nz > 0) {
    const size_t bytes = size_t(fluid.nx) * size_t(fluid.ny) * size_t(fluid.nz) * 4;
    s.has_phi = true;
    s.flags |= oxc::OXC_HAS_NB_PHI;
    s.phi.ensure_exact(bytes, pinned);
    copies.copy(s.phi.ptr, fluid.d_phi, bytes);
  }
  capture_liquid_grids(s, fluid, copies, pinned);
}

void capture_whitewater(OxcRingSlot& s, const OxcWhitewaterSource& ww, CaptureCopies& copies, bool pinned) {
  const int64_t count = std::max<int32_t>(ww.live_count, 0);
  s.flags |= oxc::OXC_HAS_WW;
  s.ww_count = count;
  if (count == 0) return;
  const size_t bytes = static_cast<size_t>(count) * 4;
  PinnedHostSlab* floats[8] = {&s.ww_px, &s.ww_py, &s.ww_pz, &s.ww_vx, &s.ww_vy, &s.ww_vz, &s.ww_life_left, &s.ww_life};
  const void* sources[8] = {ww.d_p[0], ww.d_p[1], ww.d_p[2], ww.d_v[0], ww.d_v[1], ww.d_v[2], ww.d_life_left, ww.d_life};
  for (PinnedHostSlab* slab : floats) slab->ensure_growing(bytes, pinned);
  s.ww_state.ensure_growing(static_cast<size_t>(count), pinned);
  const bool ids = ww.d_id_lo != nullptr && ww.d_id_hi != nullptr;
  const bool extra = ww.d_pscale != nullptr && ww.d_density != nullptr;
  if (ids) {
    s.ww_id_lo.ensure_growing(bytes, pinned);
    s.ww_id_hi.ensure_growing(bytes, pinned);
  }
  if (extra) {
    s.ww_pscale.ensure_growing(bytes, pinned);
    s.ww_density.ensure_growing(bytes, pinned);
  }
  for (int k = 0; k < 6; ++k) copies.copy(floats[k]->ptr, sources[k], bytes);
  copies.copy(s.ww_state.ptr, ww.d_state, static_cast<size_t>(count));
  copies.copy(s.ww_life_left.ptr, ww.d_life_left, bytes);
  copies.copy(s.ww_life.ptr, ww.d_life, bytes);
  if (ids) {
    s.ww_has_ids = true;
    copies.copy(s.ww_id_lo.ptr, ww.d_id_lo, bytes);
    copies.copy(s.ww_id_hi.ptr, ww.d_id_hi, bytes);
  }
  if (extra) {
    s.flags |= oxc::OXC_WW_EXTRA;
    s.ww_has_extra = true;
    copies.copy(s.ww_pscale.ptr, ww.d_pscale, bytes);
    copies.copy(s.ww_density.ptr, ww.d_density, bytes);
  }
}

// Host copy of a mesh view (world space), checked by check_write. A view without vertices or
// without triangles leaves the mesh empty with OXC_HAS_MESH set.
void capture_mesh(OxcRingSlot& s, const OndrixMeshHostView& m) {
  s.flags |= oxc::OXC_HAS_MESH;
  if (m.vertex_count == 0 || m.triangle_count == 0) return;
  const size_t v = m.vertex_count;
  const size_t t = m.triangle_count;
  s.mesh_vertex_count = m.vertex_count;
  s.mesh_triangle_count = m.triangle_count;
  s.mesh_positions.assign(m.positions_xyz, m.positions_xyz + 3 * v);
  if (m.normals_xyz != nullptr) {
    s.flags |= oxc::OXC_MESH_NORMALS;
    s.mesh_has_normals = true;
    s.mesh_normals.assign(m.normals_xyz, m.normals_xyz + 3 * v);
  }
  if (m.velocities_xyz != nullptr) {
    s.flags |= oxc::OXC_MESH_VELOCITY;
    s.mesh_has_velocity = true;
    s.mesh_velocities.assign(m.velocities_xyz, m.velocities_xyz + 3 * v);
    if (m.speeds != nullptr) {
      s.mesh_speeds.assign(m.speeds, m.speeds + v);
    } else {
      s.mesh_speeds.resize(v);
      const float* vel = m.velocities_xyz;
      for (size_t i = 0; i < v; ++i) {
        s.mesh_speeds[i] = std::sqrt(vel[3 * i] * vel[3 * i] + vel[3 * i + 1] * vel[3 * i + 1] +
                                     vel[3 * i + 2] * vel[3 * i + 2]);
      }
    }
  }
  s.mesh_triangles.assign(m.tri_indices, m.tri_indices + 3 * t);
  if (m.smooth_mask != nullptr) {
    s.flags |= oxc::OXC_MESH_SMOOTH_MASK;
    s.mesh_has_smooth_mask = true;
    s.mesh_smooth_mask.assign(m.smooth_mask, m.smooth_mask + v);
  }
}

// Why a mesh view cannot be captured as it stands, or "" when it can: a count declared
// without the array to hold it, or values the reader would refuse. A view that declares no
// vertex and no triangle is an empty mesh.
std::string mesh_view_problem(const OndrixMeshHostView& m) {
  if (m.vertex_count > 0 && m.positions_xyz == nullptr) {
    return "positions_xyz is NULL while vertex_count > 0 in mesh view.";
  }
  if (m.triangle_count > 0 && m.tri_indices == nullptr) {
    return "tri_indices is NULL while triangle_count > 0 in mesh view.";
  }
  const char* problem =
      oxc::mesh_values_problem(m.vertex_count, m.triangle_count, m.positions_xyz, m.normals_xyz, m.velocities_xyz,
                               m.velocities_xyz != nullptr ? m.speeds : nullptr, m.tri_indices, m.smooth_mask);
  return problem != nullptr ? std::string(problem) + " in mesh view." : std::string();
}

OndrixResult capture_failure_code(const std::exception& e) {
  if (const auto* cuda = dynamic_cast<const OndrixCudaError*>(&e)) {
    return cuda->code == cudaErrorMemoryAllocation ? ONDRIX_ERR_OUT_OF_VRAM : ONDRIX_ERR_CUDA_FAILURE;
  }
  if (dynamic_cast<const std::bad_alloc*>(&e) != nullptr) return ONDRIX_ERR_OUT_OF_HOST_MEM;
  return ONDRIX_ERR_INTERNAL;
}

}  // namespace

bool OndrixOxcCacheEngine::check_write(int frame_idx, float time, const OndrixMeshHostView* mesh,
                                       OndrixResult& result, std::string& error) {
  result = ONDRIX_OK;
  error.clear();
  if (frame_idx < 0) {
    error = "frame_idx must be >= 0 for .oxc disk cache.";
  } else if (!std::isfinite(time)) {
    error = "time must be finite for .oxc disk cache.";
  } else if (mesh != nullptr) {
    error = mesh_view_problem(*mesh);
  }
  if (error.empty()) {
    std::lock_guard<std::mutex> lock(state_mutex_);
    if (directory_.empty()) error = oxc::kNoFolder;
  }
  if (error.empty()) return true;
  result = ONDRIX_ERR_INVALID_ARG;
  return false;
}

bool OndrixOxcCacheEngine::enqueue_write(const OxcFluidSource* fluid, const OxcWhitewaterSource* ww,
                                         const OndrixMeshHostView* mesh, int frame_idx, float time,
                                         OndrixResult& result, std::string& error, float dx, const float* origin,
                                         const float* extent, uint32_t signature) {
  const auto start = std::chrono::steady_clock::now();  // the wait for a slot counts
  result = ONDRIX_OK;
  error.clear();
  auto refuse = [&](const std::string& text) {
    result = ONDRIX_ERR_INVALID_ARG;
    error = text;
    return false;
  };
  const bool ww_ready = ww != nullptr && ww->solver_ready;
  if (fluid == nullptr && !ww_ready && mesh == nullptr) {
    return refuse("Fluid, initialized Whitewater, or Mesh view is required for .oxc cache write.");
  }
  const bool mesh_given = mesh != nullptr && (fluid == nullptr || fluid->mesh_output);
  if (!check_write(frame_idx, time, mesh_given ? mesh : nullptr, result, error)) return false;

  const int index = claim_slot(frame_idx, result, error);
  if (index < 0) return false;
  // The channel switches cannot change while this slot is pending: configure waits for
  // pending to reach 0.
  const bool flip_on = fluid != nullptr && cache_flip_enabled();
  const bool ww_on = ww_ready && cache_ww_enabled();
  const bool mesh_on = mesh_given && cache_mesh_enabled();
  OxcRingSlot& s = slot(index);
  const cudaStream_t producer = fill_header(s, fluid, ww, ww_ready, time, dx, origin, extent);
  s.signature = signature;
  CaptureCopies copies(copy_stream_, order_event_, producer);
  try {
    ONDRIX_CUDA_CHECK_AT(cudaSetDevice(device_), kUnit);
    if (flip_on) capture_flip(s, *fluid, copies, use_pinned_);
    if (ww_on) capture_whitewater(s, *ww, copies, use_pinned_);
    if (mesh_on) capture_mesh(s, *mesh);
    copies.finish(s.event);
  } catch (const std::exception& e) {
    // Copies already issued still write into the slot's buffers: let them finish before the
    // slot can be claimed again.
    if (copies.issued()) discard_cuda_failure(cudaStreamSynchronize(copy_stream_));
    result = capture_failure_code(e);
    error = e.what();
    abandon_slot(index, result, error);
    return false;
  }
  queue_slot(index, oxc::ms_since(start));
  return true;
}
