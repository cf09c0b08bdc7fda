// Mesher family, the runs: meshes of an .oxc frame's FLIP particles, of host points, of a
// point set with radii (kept in the object) and of a live fluid named by its live token.
//
// A run checks its arguments, takes the lock, gathers particles (uploaded into the object's
// reconstructor, or the fluid's device arrays in place), resolves its settings from the
// caller's params and the object's stored ones, rasterises the object's collider onto its
// grid and builds into the object's engine, which keeps the mesh. Before anything is
// uploaded every grid is checked in 64-bit cell counts: a file or host-point grid of more than
// 2^31 - 1 cells, or one whose buffers would not fit the device memory, is refused; a point
// set's grid is coarsened to at most 64,000,000 cells.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "core/api/ondrix_fluid.h"
#include "core/api/ondrix_mesher_object.h"
#include "core/api/ondrix_scene_objects.h"

namespace {

constexpr const char* kUnit = "src/core/api/ondrix_api_mesher_runs";
constexpr uint64_t kMaxRunCells = kIndexLimit32;
// Device bytes per source cell of a run's own buffers: the engine's cell counts, and where
// they are used the collider grid, the level set and the face velocities (a float velocity,
// a float weight and two flag bytes per face, three faces per cell).
constexpr uint64_t kCellCountBytes = 4, kColliderBytes = 4, kPhiBytes = 4, kFaceVelocityBytes = 30;

// The view of a run that ends before the engine: empty, the last mesh untouched.
void empty_run_view(const OndrixMesh_t* m, OndrixMeshHostView* view) {
  std::memset(view, 0, sizeof(*view));
  view->struct_size = sizeof(OndrixMeshHostView);
  view->pinned = m->base.context->use_pinned_host_memory ? 1 : 0;
}

bool positive_finite(float v) { return v > 0.0f && std::isfinite(v); }

// A run needs velocities when the settings transfer them or smooth by speed.
bool needs_velocities(const OndrixMesh_t* m, const OndrixMesherParams& p, bool transfer) {
  return transfer || p.vel_smooth_enable != 0 || p.vel_smooth_visualize != 0 || m->vel_mask.enable != 0;
}

// The fields every uploaded-particle run shares.
OndrixMesherInput common_input(const OndrixMesh_t* m, const OndrixMesherParams& params) {
  const OndrixContext_t* ctx = m->base.context;
  OndrixMesherInput in{};
  in.device = ctx->device_id;
  in.stream = ctx->stream;
  in.pinned_host = ctx->use_pinned_host_memory ? 1 : 0;
  in.nb_outer_width = 5.5f;
  in.particles_per_cell = 8;
  in.surface_oversampling = 1.0f;
  in.oversampling_bandwidth = 1.5f;
  in.closed_boundaries_mask = 63;
  in.moving_collider = default_moving_collider();
  reset_mesh_collider_view(&in.collider_view);
  reset_mesh_collider_view(&in.sdf_grid_view);
  in.params = params;
  in.vel_mask = m->vel_mask;
  return in;
}

void set_grid(OndrixMesherInput& in, const CellGrid& g) {
  in.nx = g.nx;
  in.ny = g.ny;
  in.nz = g.nz;
  in.dx = g.dx;
  for (int a = 0; a < 3; ++a) in.origin[a] = g.origin[a];
}

// The reconstructor's particles and, when the run needed them, its face velocities.
void set_reconstructed_particles(OndrixMesherInput& in, const OndrixFieldReconstructor& r, bool velocities_needed) {
  in.particle_count = r.num_particles();
  in.px = r.d_px();
  in.py = r.d_py();
  in.pz = r.d_pz();
  in.has_mac_velocity = velocities_needed && r.has_mac_vel() ? 1 : 0;
  in.mac_u = r.d_u();
  in.mac_v = r.d_v();
  in.mac_w = r.d_w();
}

// Cells of a run's grid; UINT64_MAX when the product does not fit 64 bits.
uint64_t cell_count(const CellGrid& g) {
  uint64_t cells = std::numeric_limits<uint64_t>::max();
  checked_product(cells, g.nx, g.ny, g.nz);
  return cells;
}

// The guard every run passes before it uploads anything: at most 2^31 - 1 cells, at most the
// cells along y and z that a launch can cover, and the run's per-cell buffers within the free
// device memory plus what the object already holds.
OndrixResult check_run_grid_locked(OndrixMesh_t* m, const char* call, const CellGrid& g, bool with_phi,
                                   bool with_velocity) {
  const uint64_t cells = cell_count(g);
  if (cells > kMaxRunCells) {
    return set_last_errorf(ONDRIX_ERR_INVALID_ARG, "%s: the grid of %s cells exceeds %llu cells.", call,
                           grid_cells_text(g.nx, g.ny, g.nz).c_str(), static_cast<unsigned long long>(kMaxRunCells));
  }
  if (const char axis = axis_beyond_launch_limit(g.ny, g.nz)) {
    return set_last_errorf(ONDRIX_ERR_INVALID_ARG,
                           "%s: the grid has %d cells along %c, beyond the %d that a launch can cover.", call,
                           axis == 'y' ? g.ny : g.nz, axis, kLaunchCellLimitYZ);
  }
  size_t free_bytes = 0, total_bytes = 0;
  if (cudaMemGetInfo(&free_bytes, &total_bytes) != cudaSuccess) {
    discard_cuda_error();  // without the figures the engine's own budget still applies
    return ONDRIX_OK;
  }
  const uint64_t per_cell = kCellCountBytes + (m->collider.active() ? kColliderBytes : 0) + (with_phi ? kPhiBytes : 0) +
                            (with_velocity ? kFaceVelocityBytes : 0);
  const uint64_t need = cells * per_cell;
  const uint64_t available = static_cast<uint64_t>(free_bytes) + m->mesher.alloc_bytes() +
                            m->reconstructor.alloc_bytes() + m->collider_sdf.capacity;
  if (need > available) {
    return set_last_errorf(ONDRIX_ERR_OUT_OF_VRAM,
                           "%s: the grid of %d x %d x %d = %llu cells needs %llu bytes of device memory, %llu bytes "
                           "are available.",
                           call, g.nx, g.ny, g.nz, static_cast<unsigned long long>(cells),
                           static_cast<unsigned long long>(need), static_cast<unsigned long long>(available));
  }
  return ONDRIX_OK;
}

// Builds into `view` and records the build in the object.
void build_locked(OndrixMesh_t* m, const OndrixMesherInput& in, OndrixMeshHostView* view) {
  m->mesher.build_and_fetch(in, view);
  m->has_mesh = 1;
  m->last_gpu_ms = view->gpu_ms;
  m->last_d2h_ms = view->d2h_ms;
  m->last_vertex_count = view->vertex_count;
  m->last_triangle_count = view->triangle_count;
  update_peak_vram_locked(m->base.context);
}

OndrixResult run_host_points(OndrixMesherHandle handle, const float* positions_xyz, const float* velocities_xyz,
                             uint64_t count, const float* domain_origin, const float* domain_size, float dx,
                             const OndrixMesherParams* params, OndrixMeshHostView* out_mesh_view) {
  if (count > 0 && positions_xyz == nullptr) {
    return set_last_error(ONDRIX_ERR_INVALID_ARG, "positions_xyz is NULL while count > 0.");
  }
  if (!positive_finite(dx)) return set_last_error(ONDRIX_ERR_INVALID_ARG, "dx must be > 0.");
  if (const OndrixResult r = check_out_mesh_view(out_mesh_view); r != ONDRIX_OK) return r;

  RegistryLock lock(g_registry_mutex);
  OndrixMesh_t* m = mesher_from_handle_locked(handle);
  if (m == nullptr) return invalid_handle_error(ONDRIX_KIND_MESH);
  const OndrixMesherParams p = resolve_mesher_params(m, params);
  if (count == 0) {
    empty_run_view(m, out_mesh_view);
    return ONDRIX_OK;
  }
  const OndrixContext_t* ctx = m->base.context;
  CellGrid g;
  g.dx = dx;
  float size[3];
  compute_points_aabb_domain(positions_xyz, count, dx, domain_origin, domain_size, g.origin, size, g.nx, g.ny, g.nz);
  const bool velocities = needs_velocities(m, p, p.transfer_velocity != 0) && velocities_xyz != nullptr;
  ONDRIX_CUDA_CHECK_AT(cudaSetDevice(ctx->device_id), kUnit);
  if (const OndrixResult r = check_run_grid_locked(m, "ondrix_mesher_run_from_host_points", g, false, velocities);
      r != ONDRIX_OK) {
    return r;
  }

  OndrixFieldReconstructor& recon = m->reconstructor;
  recon.upload_interleaved_world(ctx->device_id, ctx->stream, positions_xyz, velocities_xyz, count, g.origin);
  if (velocities) recon.reconstruct_mac_vel_only(ctx->device_id, ctx->stream, g.nx, g.ny, g.nz, g.dx);

  OndrixMesherInput in = common_input(m, p);
  set_grid(in, g);
  in.particle_radius = 0.3f * g.dx;
  set_reconstructed_particles(in, recon, velocities);
  prepare_standalone_mesher_collider_locked(m, g.nx, g.ny, g.nz, g.origin, ctx->stream, g.dx, in);
  build_locked(m, in, out_mesh_view);
  return ONDRIX_OK;
}

}  // namespace

OndrixMesherParams resolve_mesher_params(const OndrixMesh_t* m, const OndrixMesherParams* params) {
  OndrixMesherParams p;
  if (params != nullptr) {
    p = *params;
  } else {
    ondrix_default_mesher_params(&p);
  }
  if (p.output_mode == 0) p.output_mode = 1;
  const MesherVelSmoothSettings& vs = m->vel_smooth;
  if (vs.active == 1 && p.vel_smooth_enable == 0 && p.vel_smooth_visualize == 0) {
    p.vel_smooth_enable = static_cast<int32_t>(vs.enable);
    p.vel_smooth_min = vs.min_speed;
    p.vel_smooth_max = vs.max_speed;
    p.vel_smooth_invert = static_cast<int32_t>(vs.invert);
    p.vel_smooth_visualize = static_cast<int32_t>(vs.visualize);
    p.vel_smooth_strength = vs.strength;
  }
  if (!std::isfinite(p.vel_smooth_strength)) p.vel_smooth_strength = 1.0f;
  p.vel_smooth_strength = std::min(std::max(p.vel_smooth_strength, 0.0f), 32.0f);
  if (!std::isfinite(p.oversampling) || p.oversampling < 1.0f) p.oversampling = 1.0f;
  if (p.oversampling > 16.0f) p.oversampling = 16.0f;
  const MesherCsgSettings& c = m->csg;
  if (c.active == 1) {
    if (params == nullptr || p.subtract_colliders == 0) {
      p.subtract_colliders = static_cast<int32_t>(c.subtract_colliders);
      p.collider_offset = c.collider_offset;
    }
    if (params == nullptr || p.trim_domain_bounds == 0) {
      p.trim_domain_bounds = static_cast<int32_t>(c.trim_domain_bounds);
      p.trim_face_mask = c.trim_face_mask;
    }
  }
  return p;
}

void prepare_standalone_mesher_collider_locked(OndrixMesh_t* m, int32_t nx, int32_t ny, int32_t nz,
                                               const float origin[3], cudaStream_t stream, float dx,
                                               OndrixMesherInput& in) {
  if (m->collider.active() && nx > 0 && ny > 0 && nz > 0 && dx > 0.0f) {
    const size_t cells = static_cast<size_t>(nx) * static_cast<size_t>(ny) * static_cast<size_t>(nz);
    // One frame without time step: the mesh at rest, rasterised onto the run's grid. An
    // unchanged collider on an unchanged grid keeps the previous rasterisation.
    m->collider.set_domain_min(origin);
    // The view never names a grid that a failed growth has freed: it is written again below.
    if (m->collider_sdf.capacity < cells * sizeof(float)) reset_mesh_collider_view(&m->collider_view);
    m->collider_sdf.ensure_exact(cells * sizeof(float));
    m->collider.begin_frame(0.0f, stream, nullptr);
    m->collider.update_at_alpha(1.0f, 0.0f, nx, ny, nz, dx, false, 0.0f, m->collider_sdf.as<float>(), nullptr, nullptr,
                                nullptr, stream, &m->collider_view);
    m->collider.end_frame(stream, nullptr);
    in.sdf_grid = OndrixMesherSdfGrid{m->collider_sdf.as<float>(), nx, ny, nz, dx, {origin[0], origin[1], origin[2]}};
    in.sdf_grid_view = m->collider_view;
    return;
  }
  const MesherSdfGridCollider& g = m->sdf_grid;
  if (g.active != 0 && g.buffer.ptr != nullptr && g.nx > 0 && g.ny > 0 && g.nz > 0 && g.dx > 0.0f) {
    in.sdf_grid = OndrixMesherSdfGrid{g.buffer.as<float>(), g.nx, g.ny, g.nz, g.dx, {g.origin[0], g.origin[1], g.origin[2]}};
    reset_mesh_collider_view(&in.sdf_grid_view);
  }
}

ExternalGridStatus external_points_grid(const float* pos_xyz, int32_t count, float dx, float influence_scale,
                                        float voxel_scale, float radius_cap, CellGrid* out) {
  float lo[3], hi[3];
  bool any = false;
  for (int32_t i = 0; i < count; ++i) {
    const float* p = pos_xyz + 3 * static_cast<size_t>(i);
    if (!std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(p[2])) continue;
    for (int a = 0; a < 3; ++a) {
      lo[a] = any ? std::min(lo[a], p[a]) : p[a];
      hi[a] = any ? std::max(hi[a], p[a]) : p[a];
    }
    any = true;
  }
  if (!any) return ExternalGridStatus::kNoFinitePoint;
  const float margin = std::max(3.0f * dx, std::min(std::max(influence_scale, 0.5f), 3.5f) * radius_cap +
                                               std::min(std::max(voxel_scale, 0.5f), 1.5f) * 3.0f * dx);
  // Extents in double: the box of finite floats may span more than the float range.
  double extent[3];
  for (int a = 0; a < 3; ++a) {
    out->origin[a] = lo[a] - margin;
    extent[a] = (static_cast<double>(hi[a]) - lo[a]) + 2.0 * margin;
  }
  double n[3], cells = 0.0;
  float h = dx;
  auto count_cells = [&]() {
    for (int a = 0; a < 3; ++a) n[a] = std::max(8.0, std::ceil(extent[a] / h));
    cells = n[0] * n[1] * n[2];
  };
  count_cells();
  // Each pass shrinks the count by at least 1.02^3, and much more while it is far off.
  for (int pass = 0; cells > kExternalPointsMaxCells && pass < 64; ++pass) {
    h *= static_cast<float>(std::cbrt(cells / kExternalPointsMaxCells) * 1.02);
    if (!std::isfinite(h)) return ExternalGridStatus::kUnbounded;
    count_cells();
  }
  if (!(cells <= kExternalPointsMaxCells) || !std::isfinite(out->origin[0]) || !std::isfinite(out->origin[1]) ||
      !std::isfinite(out->origin[2])) {
    return ExternalGridStatus::kUnbounded;
  }
  out->dx = h;
  out->nx = static_cast<int32_t>(n[0]);
  out->ny = static_cast<int32_t>(n[1]);
  out->nz = static_cast<int32_t>(n[2]);
  return ExternalGridStatus::kOk;
}

extern "C" {

ONDRIX_API OndrixResult ondrix_mesher_run_from_oxc(OndrixMesherHandle handle, const char* oxc_path_utf8,
                                                   const OndrixMesherParams* params, OndrixMeshHostView* out_mesh_view) {
  try {
    if (oxc_path_utf8 == nullptr || oxc_path_utf8[0] == '\0') {
      return set_last_error(ONDRIX_ERR_INVALID_ARG, "oxc_path_utf8 is NULL or empty.");
    }
    if (const OndrixResult r = check_out_mesh_view(out_mesh_view); r != ONDRIX_OK) return r;

    RegistryLock lock(g_registry_mutex);
    OndrixMesh_t* m = mesher_from_handle_locked(handle);
    if (m == nullptr) return invalid_handle_error(ONDRIX_KIND_MESH);
    OndrixCacheFrameView frame{};
    frame.struct_size = sizeof(OndrixCacheFrameView);
    std::string error;
    const int read = m->cache_engine.read_file_path(oxc_path_utf8, &frame, error);
    if (read < 0) return set_last_error(static_cast<OndrixResult>(read), error);
    const OndrixMesherParams p = resolve_mesher_params(m, params);
    if (frame.flip_count == 0 || frame.flip_px == nullptr) {
      empty_run_view(m, out_mesh_view);
      return ONDRIX_OK;
    }

    const CellGrid g = cached_frame_grid(frame);
    const std::vector<float>& phi = m->cache_engine.last_phi();
    const bool with_phi = !phi.empty() && static_cast<uint64_t>(phi.size()) == cell_count(g);
    const bool file_velocities = frame.flip_vx != nullptr && frame.flip_vy != nullptr && frame.flip_vz != nullptr;
    const bool velocities = needs_velocities(m, p, p.transfer_velocity != 0) && file_velocities;
    const OndrixContext_t* ctx = m->base.context;
    ONDRIX_CUDA_CHECK_AT(cudaSetDevice(ctx->device_id), kUnit);
    if (const OndrixResult r = check_run_grid_locked(m, "ondrix_mesher_run_from_oxc", g, with_phi, velocities);
        r != ONDRIX_OK) {
      return r;
    }

    OndrixFieldReconstructor& recon = m->reconstructor;
    recon.upload_soa_world(ctx->device_id, ctx->stream, frame.flip_px, frame.flip_py, frame.flip_pz, frame.flip_vx,
                           frame.flip_vy, frame.flip_vz, frame.flip_count, g.origin);
    if (velocities) recon.reconstruct_mac_vel_only(ctx->device_id, ctx->stream, g.nx, g.ny, g.nz, g.dx);

    OndrixMesherInput in = common_input(m, p);
    set_grid(in, g);
    in.particle_radius = frame.particle_radius > 0.0f ? frame.particle_radius : 0.3f * g.dx;
    in.closed_boundaries_mask = static_cast<uint32_t>(m->cache_engine.last_boundary_mask());
    set_reconstructed_particles(in, recon, velocities);
    if (with_phi) {
      recon.upload_phi_only(ctx->device_id, ctx->stream, phi.data(), g.nx, g.ny, g.nz, g.dx);
      in.narrow_band = 1;
      in.nb_outer_width = m->cache_engine.last_nb_outer_width();
      in.phi = recon.d_phi();
    }
    prepare_standalone_mesher_collider_locked(m, g.nx, g.ny, g.nz, g.origin, ctx->stream, g.dx, in);
    build_locked(m, in, out_mesh_view);
    return ONDRIX_OK;
  } catch (const std::exception& e) {
    return translate_exception(e);
  }
}

ONDRIX_API OndrixResult ondrix_mesher_run_from_host_points_vel(OndrixMesherHandle handle, const float* positions_xyz,
                                                               const float* velocities_xyz, uint64_t count,
                                                               const float* domain_origin, const float* domain_size,
                                                               float dx, const OndrixMesherParams* params,
                                                               OndrixMeshHostView* out_mesh_view) {
  try {
    return run_host_points(handle, positions_xyz, velocities_xyz, count, domain_origin, domain_size, dx, params,
                           out_mesh_view);
  } catch (const std::exception& e) {
    return translate_exception(e);
  }
}

ONDRIX_API OndrixResult ondrix_mesher_run_from_host_points(OndrixMesherHandle handle, const float* positions_xyz,
                                                           uint64_t count, const float* domain_origin,
                                                           const float* domain_size, float dx,
                                                           const OndrixMesherParams* params,
                                                           OndrixMeshHostView* out_mesh_view) {
  return ondrix_mesher_run_from_host_points_vel(handle, positions_xyz, nullptr, count, domain_origin, domain_size, dx,
                                                params, out_mesh_view);
}

ONDRIX_API OndrixResult ondrix_mesher_mesh_external_points(OndrixMesherHandle handle, const float* pos_xyz,
                                                           const float* vel_xyz, const float* pscale, int32_t count,
                                                           const OndrixMesherDesc* desc, float dx) {
  try {
    if (count < 0 || (count > 0 && pos_xyz == nullptr)) {
      return set_last_error(ONDRIX_ERR_INVALID_ARG, "ondrix_mesher_mesh_external_points: invalid count or pos_xyz.");
    }
    if (!positive_finite(dx)) {
      return set_last_error(ONDRIX_ERR_INVALID_ARG, "ondrix_mesher_mesh_external_points: dx must be > 0.");
    }
    if (desc != nullptr && !check_struct_size(desc, "OndrixMesherDesc")) return ONDRIX_ERR_ABI_MISMATCH;

    RegistryLock lock(g_registry_mutex);
    OndrixMesh_t* m = mesher_from_handle_locked(handle);
    if (m == nullptr) return invalid_handle_error(ONDRIX_KIND_MESH);
    const OndrixContext_t* ctx = m->base.context;
    // The caller's descriptor becomes the object's once the points and their grid are accepted.
    const auto adopt_desc = [&] {
      if (desc != nullptr) m->desc = *desc;
    };

    // Settings: the object's, with the descriptor's resolution, radius and attributes.
    OndrixMesherParams p = resolve_mesher_params(m, nullptr);
    bool transfer = vel_xyz != nullptr;
    bool empty = count == 0;
    if (desc != nullptr) {
      p.voxel_scale = desc->voxel_scale > 0.0f ? desc->voxel_scale : 0.75f;
      p.oversampling = positive_finite(desc->oversampling) ? std::min(std::max(desc->oversampling, 1.0f), 16.0f) : 1.0f;
      p.influence_scale = desc->influence_scale > 0.0f ? desc->influence_scale : 1.75f;
      const bool wants_velocity = desc->attribute_flags == 0 || (desc->attribute_flags & 2u) != 0;
      transfer = transfer && wants_velocity;
      empty = empty || desc->enabled == 0;
      if (!empty) {
        p.smoothing_iters = std::min(std::max(desc->smoothing_iters, 0), 5);
        p.compute_normals = desc->compute_normals != 0 ? 1 : 0;
      }
    }
    p.output_mode = 1;
    p.transfer_velocity = transfer ? 1 : 0;
    OndrixMeshHostView view;
    if (empty) {
      // An input without grid or particles: the engine clears its last mesh.
      adopt_desc();
      OndrixMesherInput in = common_input(m, OndrixMesherParams{});
      in.dx = 0.02f;
      in.particle_radius = 0.006f;
      m->mesher.build_and_fetch(in, &view);
      m->has_mesh = 1;
      m->last_gpu_ms = m->last_d2h_ms = 0.0;
      m->last_vertex_count = m->last_triangle_count = 0;
      return ONDRIX_OK;
    }

    float radius = 0.3f * dx;
    if (pscale != nullptr) {
      for (int32_t i = 0; i < count; ++i) {
        if (std::isfinite(pscale[i]) && pscale[i] > 1e-6f) radius = std::max(radius, pscale[i]);
      }
    }
    const float radius_cap = std::min(4.0f * dx, radius);
    CellGrid g;
    const ExternalGridStatus status =
        external_points_grid(pos_xyz, count, dx, p.influence_scale, p.voxel_scale, radius_cap, &g);
    if (status == ExternalGridStatus::kNoFinitePoint) {
      return set_last_error(ONDRIX_ERR_INVALID_ARG,
                            "ondrix_mesher_mesh_external_points: all input positions are non-finite.");
    }
    if (status == ExternalGridStatus::kUnbounded) {
      return set_last_error(ONDRIX_ERR_INVALID_ARG,
                            "ondrix_mesher_mesh_external_points: the points' box cannot be covered by 64000000 cells.");
    }
    const bool velocities = needs_velocities(m, p, transfer) && vel_xyz != nullptr;
    ONDRIX_CUDA_CHECK_AT(cudaSetDevice(ctx->device_id), kUnit);
    if (const OndrixResult r = check_run_grid_locked(m, "ondrix_mesher_mesh_external_points", g, false, velocities);
        r != ONDRIX_OK) {
      return r;
    }
    adopt_desc();

    OndrixFieldReconstructor& recon = m->reconstructor;
    recon.upload_interleaved_world(ctx->device_id, ctx->stream, pos_xyz, vel_xyz, static_cast<uint64_t>(count),
                                   g.origin);
    recon.upload_pscale(ctx->device_id, ctx->stream, pscale, static_cast<uint64_t>(count));
    if (velocities) recon.reconstruct_mac_vel_only(ctx->device_id, ctx->stream, g.nx, g.ny, g.nz, g.dx);

    OndrixMesherInput in = common_input(m, p);
    set_grid(in, g);
    in.particle_radius = 0.3f * g.dx;
    in.closed_boundaries_mask = 0;
    set_reconstructed_particles(in, recon, velocities);
    in.pscale = recon.d_pscale();
    in.pscale_max = radius_cap;
    prepare_standalone_mesher_collider_locked(m, g.nx, g.ny, g.nz, g.origin, ctx->stream, g.dx, in);
    build_locked(m, in, &view);
    return ONDRIX_OK;
  } catch (const std::exception& e) {
    return translate_exception(e);
  }
}

ONDRIX_API OndrixResult ondrix_mesher_run_from_live_token(OndrixMesherHandle handle, uint64_t live_token,
                                                          const OndrixMesherParams* params,
                                                          OndrixMeshHostView* out_mesh_view) {
  try {
    if (const OndrixResult r = check_out_mesh_view(out_mesh_view); r != ONDRIX_OK) return r;
    RegistryLock lock(g_registry_mutex);
    OndrixMesh_t* m = mesher_from_handle_locked(handle);
    if (m == nullptr) return invalid_handle_error(ONDRIX_KIND_MESH);
    OndrixFluid_t* fluid = resolve_live_token_locked(live_token);
    if (fluid == nullptr) {
      return set_last_error(ONDRIX_ERR_STALE_TOKEN, "Stale, destroyed, or invalid Ondrix live_token.");
    }
    const OndrixContext_t* ctx = m->base.context;
    if (fluid->base.context->device_id != ctx->device_id) {
      return set_last_error(ONDRIX_ERR_UNSUPPORTED, "Live token belongs to a different CUDA device.");
    }
    if (!fluid->solver_initialized || fluid->needs_reinit) ensure_fluid_initialized_locked(fluid);

    // The run goes on the object's stream, after the work queued on the fluid's stream.
    ONDRIX_CUDA_CHECK_AT(cudaSetDevice(ctx->device_id), kUnit);
    if (m->token_event == nullptr) {
      ONDRIX_CUDA_CHECK_AT(cudaEventCreateWithFlags(&m->token_event, cudaEventDisableTiming), kUnit);
    }
    if (fluid->solver.stream != nullptr) {
      ONDRIX_CUDA_CHECK_AT(cudaEventRecord(m->token_event, fluid->solver.stream), kUnit);
      ONDRIX_CUDA_CHECK_AT(cudaStreamWaitEvent(ctx->stream, m->token_event, 0), kUnit);
    }
    auto* collider = static_cast<OndrixCollider_t*>(
        resolve_token_locked(fluid->base.context, &fluid->collider_token, ONDRIX_KIND_COLLIDER));

    OndrixMesherInput in = live_fluid_mesher_input(*fluid, collider);
    in.device = ctx->device_id;
    in.stream = ctx->stream;
    in.pinned_host = ctx->use_pinned_host_memory ? 1 : 0;
    in.cell_scratch = nullptr;  // the solver's workspace belongs to the fluid's stream
    in.cell_scratch_bytes = 0;
    in.narrow_band = fluid->solver.config.narrow_band != 0 &&
                             (fluid->has_stepped || fluid->last_step_stats.liquid_cells > 0)
                         ? 1
                         : 0;
    in.params = resolve_mesher_params(m, params);
    in.vel_mask = m->vel_mask;
    prepare_standalone_mesher_collider_locked(m, in.nx, in.ny, in.nz, in.origin, ctx->stream, in.dx, in);
    build_locked(m, in, out_mesh_view);
    return ONDRIX_OK;
  } catch (const std::exception& e) {
    return translate_exception(e);
  }
}

}  // extern "C"
