// Whitewater family, settings and read-out: the air field and emission gates (on the
// whitewater, or through its fluid), the emission mask, the domain walls of standalone
// steps, telemetry, air-field statistics and the particle downloads.
//
// A setting is stored at any time and reaches a ready solver at once, in place, so live
// particles survive it. Queries and downloads run on the stream the whitewater's work
// belongs on now (ww_refresh_stream_locked), and change no grid field of the object.
#include <cmath>
#include <cstring>

#include "core/api/ondrix_fluid.h"
#include "core/api/ondrix_scene_objects.h"
#include "core/api/ondrix_whitewater.h"

namespace {

constexpr const char* kUnit = "src/core/api/ondrix_api_whitewater_settings";

// Selects the device and points the solver at its current stream.
void prepare_gpu_locked(OndrixWW_t* ww) {
  // CUDA keeps the current device per host thread, and an entry point may be called from a
  // different thread each time, so the device is selected again before GPU work.
  ONDRIX_CUDA_CHECK_AT(cudaSetDevice(ww->base.context->device_id), kUnit);
  ww_refresh_stream_locked(ww);
}

// The record and its flag are stored before the ready test, so the setting is kept while there is
// no ready solver, and the GPU is left alone in that case. The stored record holds the caller's
// raw values; limits are applied only to the config built for the solver.
void store_air_advect_locked(OndrixWW_t* ww, const OndrixAirAdvectDesc& desc) {
  ww->air_advect_desc = desc;
  ww->air_advect_set = true;
  if (!ww->solver_ready) return;
  prepare_gpu_locked(ww);
  ww->solver.set_air_advect_config(build_air_advect_config(desc));
}

// Unlike the air settings, the gates are also written into ww->config, and this happens before the
// ready test, so the config is current even without a ready solver. The origin is the whitewater's
// own or, through a fluid, that fluid's domain minimum.
void store_emit_control_locked(OndrixWW_t* ww, const OndrixWWEmitControlDesc& desc, const float* origin) {
  ww->emit_control = desc;
  ww->emit_control_set = true;
  apply_emit_ctrl_to_ww_config(desc, origin, ww->config);
  if (!ww->solver_ready) return;
  prepare_gpu_locked(ww);
  // The solver receives the whole config and not just the gates, so the other fields of ww->config
  // must be current as well.
  ww->solver.update_config(ww->config);
}

// The caller's record or the defaults; false (with the size message stored) for a wrong size.
template <class T>
bool record_or_defaults(const T* given, const char* name, void (*fill)(T*), T& out) {
  if (given == nullptr) {
    fill(&out);
    return true;
  }
  // Tested before the copy because the copy reads sizeof(T) bytes, which would run past the end of
  // a shorter record. On failure out is left untouched.
  if (!check_struct_size(given, name)) return false;
  out = *given;
  return true;
}

}  // namespace

// Chooses the face velocities of the vorticity channel: the solver's grids of the frame file
// of the last step when they were its liquid, else the reconstructor's when they belong to the
// solver's grid (standalone steps), else the bound fluid's (or that of the live token of the
// last live step) while its solver is initialised; otherwise none.
void sync_ww_active_mac_locked(OndrixWW_t* ww) {
  // The view fields set here only borrow memory of the chosen source. They go stale when that
  // source is reallocated or replaced, which is why both downloads in this file call this function
  // just before they read the particles.
  const OndrixWW_t::FileLiquid& f = ww->file_liquid;
  // The test for a positive grid_nx keeps a grid that has not been set from matching a file record
  // whose dimensions are also zero.
  if (f.active && ww->grid_nx > 0 && f.nx == ww->grid_nx && f.ny == ww->grid_ny && f.nz == ww->grid_nz) {
    // The offsets are recomputed from the dimensions, so the arguments, the last one included,
    // must match the layout the slab was filled with. The offsets count bytes, hence the char base
    // pointer and the casts after the addition.
    const OxcLiquidSlabLayout l(f.nx, f.ny, f.nz, true);
    const char* base = f.device.as<const char>();
    ww->view_u = reinterpret_cast<const float*>(base + l.vel[0]);
    ww->view_v = reinterpret_cast<const float*>(base + l.vel[1]);
    ww->view_w = reinterpret_cast<const float*>(base + l.vel[2]);
    ww->view_nx = f.nx, ww->view_ny = f.ny, ww->view_nz = f.nz;
    // The dimensions were just found equal, so the whitewater's own cell size is used for the
    // file's grid.
    ww->view_dx = ww->grid_dx;
    return;
  }
  const OndrixFieldReconstructor& r = ww->reconstructor;
  // The same match of dimensions as for the file. A reconstructor that holds velocities of another
  // grid size is passed over, and the search goes on to the fluid.
  if (r.has_mac_vel() && ww->grid_nx > 0 && r.grid_nx() == ww->grid_nx && r.grid_ny() == ww->grid_ny &&
      r.grid_nz() == ww->grid_nz) {
    ww->view_u = r.d_u(), ww->view_v = r.d_v(), ww->view_w = r.d_w();
    ww->view_nx = r.grid_nx(), ww->view_ny = r.grid_ny(), ww->view_nz = r.grid_nz();
    ww->view_dx = r.grid_dx();
    return;
  }
  OndrixFluid_t* fluid = ww_bound_fluid_locked(ww);
  // The token is tried only without a bound fluid, and zero means that there is none.
  if (fluid == nullptr && ww->live_token != 0) fluid = resolve_live_token_locked(ww->live_token);
  if (fluid != nullptr && fluid->solver_initialized) {
    const FlipSolver& s = fluid->solver;
    ww->view_u = s.d_u, ww->view_v = s.d_v, ww->view_w = s.d_w;
    // These dimensions are the fluid solver's and are not compared with the whitewater's grid. The
    // view carries its own size and spacing for this reason, and readers must use those rather
    // than grid_nx and grid_dx.
    ww->view_nx = s.config.nx, ww->view_ny = s.config.ny, ww->view_nz = s.config.nz;
    ww->view_dx = s.config.voxel_size_dx;
    return;
  }
  // Clearing the pointers and sizes keeps a source chosen by an earlier call from being read after
  // it has gone.
  ww->view_u = ww->view_v = ww->view_w = nullptr;
  ww->view_nx = ww->view_ny = ww->view_nz = 0;
  ww->view_dx = ww->grid_dx;
}

namespace {

// The request of a full download: every live particle, with the descriptor's channels.
OndrixViewportDownloadDesc full_view_request(const OndrixWW_t* ww) {
  OndrixViewportDownloadDesc req;
  // Defaults come first so that the request fields not set below hold valid values.
  ondrix_default_viewport_download_desc(&req);
  req.keep_ratio = 1.0f;
  req.full_download = 1;
  req.ww_state_mask = 7;
  const uint32_t everything_but_vorticity = 0x6BFu;
  // A nonzero descriptor value is extended with position, state and color, so a full download has
  // these even when the caller left them out. Zero means no choice was made and takes the fixed
  // set.
  req.channel_flags = ww->desc.download_channels != 0
                          ? ww->desc.download_channels | ONDRIX_VIEW_POS | ONDRIX_VIEW_STATE | ONDRIX_VIEW_COLOR
                          : everything_but_vorticity;
  return req;
}

}  // namespace

// A null view means that no download is wanted. The velocity source is chosen before the thinning
// call, which may need it for the vorticity channel. No device or stream is selected here, unlike
// in ondrix_download_ww_viewport_thinned.
void ww_download_full_view_locked(OndrixWW_t* ww, OndrixHostParticleView* view) {
  if (view == nullptr) return;
  sync_ww_active_mac_locked(ww);
  ondrix_gpu_thin_ww(ww, full_view_request(ww), view);
}

namespace {

// Clears and rewrites the full record, so callers check its size first. A null whitewater or a
// solver that is not ready leaves zeros with a valid struct_size, and the entry points report that
// as success.
void fill_air_stats_locked(OndrixWW_t* ww, OndrixAirFieldStats* out) {
  std::memset(out, 0, sizeof(*out));
  out->struct_size = sizeof(OndrixAirFieldStats);
  if (ww == nullptr || !ww->solver_ready) return;
  prepare_gpu_locked(ww);
  ww->solver.query_air_field_stats(out);
}

// The default for entries without a size test ahead of the handle lookup. The wrappers also name
// its pointer type as the default of Check, because a template type cannot be deduced from a
// default argument.
OndrixResult no_record_check() { return ONDRIX_OK; }

// The frame of every entry point here: `check` runs first (the caller's record sizes), then
// `body` runs under the registry lock on the object `find` returns; a null object answers
// INVALID_HANDLE (its message already stored), and an exception becomes its result code.
template <class Find, class Body, class Check>
OndrixResult run_entry(Find find, Body body, Check check) {
  // The entry points have C linkage, so an exception must be turned into a result code here
  // instead of leaving through a C caller.
  try {
    // Runs before the lock and the handle lookup, so a call with both a wrong record and an
    // invalid handle reports the record.
    const OndrixResult checked = check();
    if (checked != ONDRIX_OK) return checked;
    // Held from the lookup to the end of the body, so another call that takes this lock cannot
    // remove the object in between.
    RegistryLock lock(g_registry_mutex);
    auto* object = find();
    if (object == nullptr) return ONDRIX_ERR_INVALID_HANDLE;
    return body(object);
  } catch (const std::exception& e) {
    return translate_exception(e);
  }
}

// `body(ww)` on the live whitewater behind `handle`; `message` is stored for an invalid one.
template <class Body, class Check = OndrixResult (*)()>
OndrixResult on_whitewater(OndrixWhitewaterHandle handle, const char* message, Body body,
                           Check check = no_record_check) {
  // Capturing by reference is fine because run_entry calls the lambda before this function
  // returns.
  return run_entry([&] { return validate_ww_locked(handle, message); }, body, check);
}

// `body(fluid)` on the live fluid behind `handle`.
template <class Body, class Check = OndrixResult (*)()>
OndrixResult on_fluid(OndrixFluidHandle handle, Body body, Check check = no_record_check) {
  return run_entry([&] { return validate_fluid_locked(handle); }, body, check);
}

// An entry body that reads the caller's record (or the defaults for null) and hands it to
// `store(object, record)`; a record of the wrong size answers ABI_MISMATCH.
template <class Desc, class Store>
auto with_record(const Desc* given, const char* name, void (*fill)(Desc*), Store store) {
  // The lambda is returned and outlives this function's parameters, so it must capture them by
  // copy. Only the pointer to the caller's record is copied; the record is read later, within the
  // same API call. The auto parameter lets one body serve whitewaters and fluids. The size test
  // comes after the handle lookup here, so an invalid handle is reported before a wrong size.
  return [=](auto* object) {
    Desc d;
    if (!record_or_defaults(given, name, fill, d)) return ONDRIX_ERR_ABI_MISMATCH;
    store(object, d);
    return ONDRIX_OK;
  };
}

}  // namespace

extern "C" {

// A null desc is not an error: it stores the default record, whose enabled field is 0.
ONDRIX_API OndrixResult ondrix_ww_set_air_advect_config(OndrixWhitewaterHandle handle,
                                                        const OndrixAirAdvectDesc* desc) {
  return on_whitewater(handle, kInvalidWhitewater,
                       with_record(desc, "OndrixAirAdvectDesc", ondrix_default_air_advect_desc,
                                   [](OndrixWW_t* ww, const OndrixAirAdvectDesc& d) { store_air_advect_locked(ww, d); }));
}

ONDRIX_API OndrixResult ondrix_set_air_advect_config(OndrixFluidHandle handle, const OndrixAirAdvectDesc* desc) {
  return on_fluid(handle, with_record(desc, "OndrixAirAdvectDesc", ondrix_default_air_advect_desc,
                                      [](OndrixFluid_t* fluid, const OndrixAirAdvectDesc& d) {
                                        // The record is kept on the fluid too, so the setting is
                                        // not lost when no whitewater is bound. A bound one
                                        // receives it at once through the same path as a direct
                                        // call.
                                        fluid->air_advect_desc = d;
                                        fluid->has_air_advect_desc = true;
                                        if (OndrixWW_t* ww = fluid_bound_whitewater_locked(fluid))
                                          store_air_advect_locked(ww, d);
                                      }));
}

ONDRIX_API OndrixResult ondrix_ww_set_emit_control(OndrixWhitewaterHandle handle,
                                                   const OndrixWWEmitControlDesc* desc) {
  return on_whitewater(handle, kInvalidWhitewater,
                       with_record(desc, "OndrixWWEmitControlDesc", ondrix_default_ww_emit_control_desc,
                                   [](OndrixWW_t* ww, const OndrixWWEmitControlDesc& d) {
                                     // Set directly on the whitewater, the noise is anchored at
                                     // its own domain origin; the fluid's variant passes the
                                     // fluid's domain minimum instead.
                                     store_emit_control_locked(ww, d, ww->domain_origin);
                                   }));
}

ONDRIX_API OndrixResult ondrix_set_ww_emit_control(OndrixFluidHandle handle, const OndrixWWEmitControlDesc* desc) {
  return on_fluid(handle, with_record(desc, "OndrixWWEmitControlDesc", ondrix_default_ww_emit_control_desc,
                                      [](OndrixFluid_t* fluid, const OndrixWWEmitControlDesc& d) {
                                        fluid->ww_emit_control = d;
                                        fluid->has_ww_emit_control = true;
                                        // Without a bound whitewater the gates stay stored on the
                                        // fluid and the call still succeeds.
                                        if (OndrixWW_t* ww = fluid_bound_whitewater_locked(fluid))
                                          store_emit_control_locked(ww, d, fluid->desc.domain_min);
                                      }));
}

// Expects 3 * count floats in pos_xyz and count floats in weights. A null array or a count of zero
// or less removes the mask and is reported as success.
ONDRIX_API OndrixResult ondrix_ww_set_emit_mask_points(OndrixWhitewaterHandle handle, const float* pos_xyz,
                                                       const float* weights, int32_t count) {
  return on_whitewater(handle, kInvalidWhitewater, [&](OndrixWW_t* ww) {
    if (pos_xyz == nullptr || weights == nullptr || count <= 0) {
      ww->emit_mask_points.clear();
      ww->emit_mask_weights.clear();
      ww->emit_mask_enabled = false;
      // With the mask gone there is nothing left to upload, so the pending flag is dropped as
      // well.
      ww->emit_mask_dirty = false;
      if (ww->solver_ready) {
        prepare_gpu_locked(ww);
        ww->solver.clear_emit_mask();
      }
      return ONDRIX_OK;
    }
    // Widened before the multiplication below: a count of 1,000,000,000 times 3 would not fit in
    // 32 bits.
    const size_t n = static_cast<size_t>(count);
    // Both arrays are built in locals and swapped in afterwards. If an allocation throws, the
    // previous mask is still complete and its points and weights still match in number.
    std::vector<float> points(pos_xyz, pos_xyz + 3 * n);
    std::vector<float> w(n);
    for (size_t i = 0; i < n; ++i) {
      const float v = weights[i];
      // A non-finite weight counts as full weight 1, and the rest are limited to 0 to 1: -0.5
      // gives 0, 0.3 stays, and 1.8 gives 1.
      w[i] = !std::isfinite(v) ? 1.0f : (v < 0.0f ? 0.0f : (v > 1.0f ? 1.0f : v));
    }
    ww->emit_mask_points.swap(points);
    ww->emit_mask_weights.swap(w);
    ww->emit_mask_enabled = true;
    // Raised before the sync below, and it stays raised when the solver is not ready, so the
    // stored points remain marked as not yet uploaded.
    ww->emit_mask_dirty = true;
    if (ww->solver_ready) {
      prepare_gpu_locked(ww);
      sync_ww_emit_mask_locked(ww, ww->domain_origin);
    }
    return ONDRIX_OK;
  });
}

// Only stores the choice and does no GPU work. The mask is stored even when the boundaries are
// inherited, so it is still there when inheritance is switched off in a later step of the caller.
ONDRIX_API OndrixResult ondrix_ww_set_domain_boundaries(OndrixWhitewaterHandle handle, int32_t inherit_boundaries,
                                                        uint32_t closed_boundaries_mask) {
  return on_whitewater(handle, kInvalidWhitewater, [&](OndrixWW_t* ww) {
    ww->inherit_boundaries = inherit_boundaries != 0;
    // Keeps the six low bits, so 0xFF is stored as 0x3F.
    ww->closed_boundaries_mask = closed_boundaries_mask & 0x3Fu;
    return ONDRIX_OK;
  });
}

ONDRIX_API OndrixResult ondrix_ww_set_sink_mesh(OndrixWhitewaterHandle handle, const OndrixSinkMeshDesc* desc) {
  return on_whitewater(handle, kInvalidWhitewater, [&](OndrixWW_t* ww) {
    OndrixContext_t* ctx = ww->base.context;
    ONDRIX_CUDA_CHECK_AT(cudaSetDevice(ctx->device_id), kUnit);
    // An empty mesh clears the sink, whatever the record's size.
    if (desc == nullptr || desc->num_triangles == 0 || desc->num_vertices == 0) {
      ww->sink.release();
      // The grid made for the sink goes together with its mesh, so clearing leaves neither behind.
      ww_free_sink_grid(ww);
      return ONDRIX_OK;
    }
    if (!check_struct_size(desc, "OndrixSinkMeshDesc")) return ONDRIX_ERR_ABI_MISMATCH;
    if (desc->positions == nullptr || desc->indices == nullptr)
      return set_last_error(ONDRIX_ERR_INVALID_ARG, "OndrixSinkMeshDesc: positions and indices must not be NULL.");
    // The sink is built through the collider mesh path, so its record is translated into a
    // collider record. The braces zero the fields that a sink has no value for. The arrays are
    // still the caller's own.
    OndrixColliderMeshDesc mesh{};
    mesh.struct_size = sizeof(OndrixColliderMeshDesc);
    mesh.num_vertices = desc->num_vertices;
    mesh.num_triangles = desc->num_triangles;
    mesh.pos_xyz = desc->positions;
    mesh.tri_indices = desc->indices;
    // The flag turns into a thickness: nonzero gives 0.6, and zero gives 0.
    mesh.shell_thickness = desc->thin_shell != 0 ? 0.6f : 0.0f;
    mesh.vel_scale = 1.0f;
    // Starts empty so that the test of its first character below can tell whether set_mesh wrote a
    // reason; if not, a general message is stored.
    char message[512] = {0};
    if (!ww->sink.set_mesh(&mesh, ww->domain_origin, ctx->device_id, ctx->stream, message, sizeof(message)))
      return set_last_error(ONDRIX_ERR_INVALID_ARG, message[0] != 0 ? message : "ondrix_ww_set_sink_mesh failed.");
    return ONDRIX_OK;
  });
}

ONDRIX_API OndrixResult ondrix_ww_set_collider_mesh(OndrixWhitewaterHandle handle,
                                                    const OndrixColliderMeshDesc* desc) {
  return on_whitewater(handle, kInvalidWhitewater, [&](OndrixWW_t* ww) {
    OndrixContext_t* ctx = ww->base.context;
    ONDRIX_CUDA_CHECK_AT(cudaSetDevice(ctx->device_id), kUnit);
    char message[512] = {0};
    // A null record, no triangles or no vertices all mean "clear". The size is checked only when
    // there is a mesh to upload.
    if (desc != nullptr && desc->num_triangles != 0 && desc->num_vertices != 0) {
      if (!check_struct_size(desc, "OndrixColliderMeshDesc")) return ONDRIX_ERR_ABI_MISMATCH;
      if (!ww->collider.set_mesh(desc, ww->domain_origin, ctx->device_id, ctx->stream, message, sizeof(message)))
        return set_last_error(ONDRIX_ERR_INVALID_ARG,
                              message[0] != 0 ? message : "ondrix_ww_set_collider_mesh failed.");
      // Reached only after set_mesh succeeded. A failed upload returns earlier, so the piece data
      // is not replaced by that of a rejected mesh.
      ww_set_collider_pieces_locked(ww, desc);
      return ONDRIX_OK;
    }
    // Clearing the mesh keeps an uploaded distance grid and the grids it needs.
    (void)ww->collider.set_mesh(nullptr, ww->domain_origin, ctx->device_id, ctx->stream, message, sizeof(message));
    ww_set_collider_pieces_locked(ww, nullptr);
    if (!ww->collider.active()) ww_free_collider_grids(ww);
    return ONDRIX_OK;
  });
}

// A null sdf or a dimension of zero or less clears the grid. The mesh and the grid are two
// independent inputs of one collider, and each can be set or cleared without the other.
ONDRIX_API OndrixResult ondrix_ww_set_collider_sdf_grid(OndrixWhitewaterHandle handle, const float* sdf,
                                                        const float* vel_x, const float* vel_y, const float* vel_z,
                                                        int32_t nx, int32_t ny, int32_t nz) {
  return on_whitewater(handle, kInvalidWhitewater, [&](OndrixWW_t* ww) {
    OndrixContext_t* ctx = ww->base.context;
    ONDRIX_CUDA_CHECK_AT(cudaSetDevice(ctx->device_id), kUnit);
    char message[512] = {0};
    if (sdf != nullptr && nx > 0 && ny > 0 && nz > 0) {
      size_t cells = 0;
      // The dimensions are checked before the upload gets to read the caller's arrays, and the
      // result of a failed check is returned unchanged.
      if (const OndrixResult r = check_upload_grid("ondrix_ww_set_collider_sdf_grid", nx, ny, nz, &cells);
          r != ONDRIX_OK)
        return r;
      // Combining is asked for only when the collider has mesh triangles at the time of this call;
      // otherwise the grid is handed over to stand alone.
      const int combine = ww->collider.num_triangles() > 0 ? 1 : 0;
      if (!ww->collider.set_sdf_grid(sdf, vel_x, vel_y, vel_z, nx, ny, nz, combine, ctx->device_id, ctx->stream,
                                     message, sizeof(message)))
        return set_last_error(ONDRIX_ERR_INVALID_ARG,
                              message[0] != 0 ? message : "ondrix_ww_set_collider_sdf_grid failed.");
      return ONDRIX_OK;
    }
    (void)ww->collider.set_sdf_grid(nullptr, nullptr, nullptr, nullptr, 0, 0, 0, 0, ctx->device_id, ctx->stream,
                                    message, sizeof(message));
    // A mesh that is still loaded keeps the collider active, so the shared grids are freed only
    // when neither input is left.
    if (!ww->collider.active()) ww_free_collider_grids(ww);
    return ONDRIX_OK;
  });
}

ONDRIX_API OndrixResult ondrix_whitewater_get_telemetry(OndrixWhitewaterHandle handle, OndrixTelemetryInfo* info) {
  uint32_t size = 0;
  // Stores the accepted record size in size. run_entry calls this before the body, so the body can
  // rely on it; both lambdas share the variable by reference.
  const auto check = [&] { return check_telemetry_size(info, &size) ? ONDRIX_OK : ONDRIX_ERR_ABI_MISMATCH; };
  return on_whitewater(
      handle, kInvalidWW,
      [&](OndrixWW_t* ww) {
        // Filled in a local record and copied out by the accepted size.
        OndrixTelemetryInfo t;
        std::memset(&t, 0, sizeof(t));
        // Called first, so that the whitewater's own values assigned below take precedence over
        // what it wrote.
        fill_context_telemetry(ww->base.context, &t, size);
        // The grid of an initialised bound fluid comes before the whitewater's own. With neither,
        // the grid fields keep the values they already have.
        const OndrixFluid_t* fluid = ww_bound_fluid_locked(ww);
        if (fluid != nullptr && fluid->solver_initialized) {
          t.grid_nx = fluid->solver.config.nx;
          t.grid_ny = fluid->solver.config.ny;
          t.grid_nz = fluid->solver.config.nz;
          t.voxel_size = fluid->solver.config.voxel_size_dx;
          t.flip_particle_count = fluid->solver.num_particles;
        } else if (ww->grid_nx > 0 && ww->grid_ny > 0 && ww->grid_nz > 0) {
          t.grid_nx = ww->grid_nx;
          t.grid_ny = ww->grid_ny;
          t.grid_nz = ww->grid_nz;
          t.voxel_size = ww->grid_dx;
        }
        t.ww_vram_bytes = ww_device_bytes(ww);
        t.ww_particle_count = ww->solver.live_count;
        t.ww_spray_count = ww->spray_count;
        t.ww_foam_count = ww->foam_count;
        t.ww_bubble_count = ww->bubble_count;
        t.sim_frame = ww->frame;
        t.sim_time_s = ww->sim_time;
        t.particles_in_collider = ww->inside_hull_count;
        t.step_wall_ms = ww->last_step_ms;
        // Both step times report the same measurement, since the step of this object is the
        // whitewater step.
        t.ww_step_ms = ww->last_step_ms;
        t.viewport_download_ms = ww->last_download_ms;
        t.total_step_wall_ms = ww->total_step_ms;
        t.ww_gpu_ms = ww->last_gpu_ms;
        // Set after the fills so that the caller reads back the size accepted for its record, not
        // the size of the current struct.
        t.struct_size = size;
        // Copies only the accepted number of bytes. A caller with a shorter record receives the
        // leading fields, and nothing is written past its end.
        std::memcpy(info, &t, size);
        return ONDRIX_OK;
      },
      check);
}

ONDRIX_API OndrixResult ondrix_ww_get_air_field_stats(OndrixWhitewaterHandle handle, OndrixAirFieldStats* out) {
  const auto check = [&] { return check_struct_size(out, "OndrixAirFieldStats") ? ONDRIX_OK : ONDRIX_ERR_ABI_MISMATCH; };
  return on_whitewater(
      handle, kInvalidWhitewater,
      [&](OndrixWW_t* ww) {
        // A solver that is not ready is not an error here: the caller gets ONDRIX_OK and a zeroed
        // record.
        fill_air_stats_locked(ww, out);
        return ONDRIX_OK;
      },
      check);
}

ONDRIX_API OndrixResult ondrix_get_air_field_stats(OndrixFluidHandle handle, OndrixAirFieldStats* out) {
  const auto check = [&] { return check_struct_size(out, "OndrixAirFieldStats") ? ONDRIX_OK : ONDRIX_ERR_ABI_MISMATCH; };
  return on_fluid(
      handle,
      [&](OndrixFluid_t* fluid) {
        // The lookup may return null when the fluid has no whitewater; fill_air_stats_locked
        // accepts that and leaves zeros.
        fill_air_stats_locked(fluid_bound_whitewater_locked(fluid), out);
        return ONDRIX_OK;
      },
      check);
}

ONDRIX_API OndrixResult ondrix_download_ww_viewport_thinned(OndrixWhitewaterHandle handle,
                                                            const OndrixViewportDownloadDesc* request,
                                                            OndrixHostParticleView* out_view) {
  // Lives outside both lambdas because the check fills it and the body reads it afterwards.
  OndrixViewportDownloadDesc req;
  const auto check = [&] {
    if (!check_struct_size(out_view, "OndrixHostParticleView")) return ONDRIX_ERR_ABI_MISMATCH;
    // A null request becomes the default one. This runs ahead of the handle lookup, so a wrong
    // record size is reported even for an invalid handle.
    if (!record_or_defaults(request, "OndrixViewportDownloadDesc", ondrix_default_viewport_download_desc, req))
      return ONDRIX_ERR_ABI_MISMATCH;
    return ONDRIX_OK;
  };
  return on_whitewater(
      handle, kInvalidWW,
      [&](OndrixWW_t* ww) {
        if (!ww->solver_ready) {
          *out_view = OndrixHostParticleView{};
          // The line above reset the whole record, so the size must be written again for the
          // caller's next call to pass the size check. The remaining flags repeat what was
          // requested, so an empty view describes itself in the request's terms.
          out_view->struct_size = sizeof(OndrixHostParticleView);
          out_view->channel_flags = req.channel_flags | ONDRIX_VIEW_POS;
          out_view->pinned = ww->base.context->use_pinned_host_memory ? 1u : 0u;
          out_view->full_download = req.full_download != 0 ? 1u : 0u;
          return ONDRIX_OK;
        }
        // The order matters: first the device and stream, then the velocity source, then the
        // thinning that reads through both.
        prepare_gpu_locked(ww);
        sync_ww_active_mac_locked(ww);
        ondrix_gpu_thin_ww(ww, req, out_view);
        // The download is already done, so a failed device selection only skips the memory sample
        // and does not turn the call into an error.
        if (discard_cuda_failure(cudaSetDevice(ww->base.context->device_id)) == cudaSuccess)
          update_peak_vram_locked(ww->base.context);
        return ONDRIX_OK;
      },
      check);
}

}  // extern "C"
