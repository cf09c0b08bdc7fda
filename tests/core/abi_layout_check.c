/* Layout of the public records, checked at compile time. This unit is compiled once as C
 * (this file) and once as C++ (abi_layout_check.cpp includes it), so that both languages
 * see the same sizes and offsets. */
#include <assert.h>
#include <stddef.h>

#include "ondrix_core.h"

#define CHECK_SIZE(T, n) static_assert(sizeof(T) == (n), #T " size")
#define CHECK_OFFSET(T, f, n) static_assert(offsetof(T, f) == (n), #T "." #f " offset")

CHECK_SIZE(OndrixResult, 4);
CHECK_SIZE(OndrixHandleKind, 4);
static_assert(ONDRIX_API_VERSION == 0x01000000u, "interface version");

CHECK_SIZE(OndrixContextDesc, 40);
CHECK_OFFSET(OndrixContextDesc, struct_size, 0);
CHECK_OFFSET(OndrixContextDesc, api_version, 4);
CHECK_OFFSET(OndrixContextDesc, cuda_device_id, 8);
CHECK_OFFSET(OndrixContextDesc, use_pinned_host_memory, 12);
CHECK_OFFSET(OndrixContextDesc, reserved_0, 16);
CHECK_OFFSET(OndrixContextDesc, log_callback, 24);
CHECK_OFFSET(OndrixContextDesc, log_user_data, 32);

CHECK_SIZE(OndrixTelemetryInfo, 424);
static_assert(ONDRIX_TELEMETRY_INFO_SIZE == 424u && ONDRIX_TELEMETRY_INFO_SIZE_V0 == 392u, "telemetry sizes");
CHECK_OFFSET(OndrixTelemetryInfo, struct_size, 0);
CHECK_OFFSET(OndrixTelemetryInfo, cuda_device_id, 4);
CHECK_OFFSET(OndrixTelemetryInfo, gpu_name, 8);
CHECK_OFFSET(OndrixTelemetryInfo, sm_major, 136);
CHECK_OFFSET(OndrixTelemetryInfo, sm_minor, 140);
CHECK_OFFSET(OndrixTelemetryInfo, cuda_driver_version, 144);
CHECK_OFFSET(OndrixTelemetryInfo, cuda_runtime_version, 148);
CHECK_OFFSET(OndrixTelemetryInfo, vram_total_bytes, 152);
CHECK_OFFSET(OndrixTelemetryInfo, vram_used_bytes, 160);
CHECK_OFFSET(OndrixTelemetryInfo, vram_peak_used_bytes, 168);
CHECK_OFFSET(OndrixTelemetryInfo, solver_vram_bytes, 176);
CHECK_OFFSET(OndrixTelemetryInfo, ww_vram_bytes, 184);
CHECK_OFFSET(OndrixTelemetryInfo, mesher_vram_bytes, 192);
CHECK_OFFSET(OndrixTelemetryInfo, grid_nx, 200);
CHECK_OFFSET(OndrixTelemetryInfo, grid_ny, 204);
CHECK_OFFSET(OndrixTelemetryInfo, grid_nz, 208);
CHECK_OFFSET(OndrixTelemetryInfo, voxel_size, 212);
CHECK_OFFSET(OndrixTelemetryInfo, liquid_cell_count, 216);
CHECK_OFFSET(OndrixTelemetryInfo, flip_particle_count, 224);
CHECK_OFFSET(OndrixTelemetryInfo, flip_particle_capacity, 232);
CHECK_OFFSET(OndrixTelemetryInfo, ww_particle_count, 240);
CHECK_OFFSET(OndrixTelemetryInfo, ww_spray_count, 248);
CHECK_OFFSET(OndrixTelemetryInfo, ww_foam_count, 256);
CHECK_OFFSET(OndrixTelemetryInfo, ww_bubble_count, 264);
CHECK_OFFSET(OndrixTelemetryInfo, sim_frame, 272);
CHECK_OFFSET(OndrixTelemetryInfo, substeps, 276);
CHECK_OFFSET(OndrixTelemetryInfo, sim_time_s, 280);
CHECK_OFFSET(OndrixTelemetryInfo, pressure_iterations, 288);
CHECK_OFFSET(OndrixTelemetryInfo, pressure_residual, 292);
CHECK_OFFSET(OndrixTelemetryInfo, max_speed, 296);
CHECK_OFFSET(OndrixTelemetryInfo, particles_in_collider, 300);
CHECK_OFFSET(OndrixTelemetryInfo, step_wall_ms, 304);
CHECK_OFFSET(OndrixTelemetryInfo, flip_step_ms, 312);
CHECK_OFFSET(OndrixTelemetryInfo, ww_step_ms, 320);
CHECK_OFFSET(OndrixTelemetryInfo, viewport_download_ms, 328);
CHECK_OFFSET(OndrixTelemetryInfo, cache_write_ms, 336);
CHECK_OFFSET(OndrixTelemetryInfo, total_step_wall_ms, 344);
CHECK_OFFSET(OndrixTelemetryInfo, narrow_band, 352);
CHECK_OFFSET(OndrixTelemetryInfo, mg_levels, 356);
CHECK_OFFSET(OndrixTelemetryInfo, phase_gpu_ms, 360);
CHECK_OFFSET(OndrixTelemetryInfo, mesh_gpu_ms, 368);
CHECK_OFFSET(OndrixTelemetryInfo, mesh_download_ms, 376);
CHECK_OFFSET(OndrixTelemetryInfo, mesh_vertex_count, 384);
CHECK_OFFSET(OndrixTelemetryInfo, mesh_triangle_count, 388);
CHECK_OFFSET(OndrixTelemetryInfo, collider_gpu_ms, 392);
CHECK_OFFSET(OndrixTelemetryInfo, collider_triangle_count, 400);
CHECK_OFFSET(OndrixTelemetryInfo, boundary_killed_count, 404);
CHECK_OFFSET(OndrixTelemetryInfo, ww_gpu_ms, 408);
CHECK_OFFSET(OndrixTelemetryInfo, particle_cap_reached, 416);
CHECK_OFFSET(OndrixTelemetryInfo, reserved, 420);

/* The test program calls these to show that both compilations took part. */
#ifdef __cplusplus
extern "C" int ondrix_abi_layout_checked_as_cpp(void) { return 1; }
#else
int ondrix_abi_layout_checked_as_c(void) { return 1; }
#endif
