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

/* Scene inputs: sources, colliders, forces. */
CHECK_SIZE(OndrixTankDesc, 68);
CHECK_OFFSET(OndrixTankDesc, struct_size, 0);
CHECK_OFFSET(OndrixTankDesc, enabled, 4);
CHECK_OFFSET(OndrixTankDesc, tank_min_x, 8);
CHECK_OFFSET(OndrixTankDesc, tank_min_y, 12);
CHECK_OFFSET(OndrixTankDesc, tank_min_z, 16);
CHECK_OFFSET(OndrixTankDesc, tank_max_x, 20);
CHECK_OFFSET(OndrixTankDesc, tank_max_y, 24);
CHECK_OFFSET(OndrixTankDesc, tank_max_z, 28);
CHECK_OFFSET(OndrixTankDesc, fill_max_y, 32);
CHECK_OFFSET(OndrixTankDesc, fill_min_y, 36);
CHECK_OFFSET(OndrixTankDesc, voxel_size, 40);
CHECK_OFFSET(OndrixTankDesc, closed_boundaries_mask, 44);
CHECK_OFFSET(OndrixTankDesc, reserved_0, 48);
CHECK_OFFSET(OndrixTankDesc, jitter, 60);
CHECK_OFFSET(OndrixTankDesc, seed, 64);

CHECK_SIZE(OndrixEmitterDesc, 92);
CHECK_OFFSET(OndrixEmitterDesc, struct_size, 0);
CHECK_OFFSET(OndrixEmitterDesc, shape, 4);
CHECK_OFFSET(OndrixEmitterDesc, center, 8);
CHECK_OFFSET(OndrixEmitterDesc, half_extents, 20);
CHECK_OFFSET(OndrixEmitterDesc, axis, 32);
CHECK_OFFSET(OndrixEmitterDesc, velocity, 44);
CHECK_OFFSET(OndrixEmitterDesc, velocity_blend, 56);
CHECK_OFFSET(OndrixEmitterDesc, jitter, 60);
CHECK_OFFSET(OndrixEmitterDesc, reserved_0, 64);
CHECK_OFFSET(OndrixEmitterDesc, reserved_1, 68);
CHECK_OFFSET(OndrixEmitterDesc, reserved_2, 72);
CHECK_OFFSET(OndrixEmitterDesc, start_frame, 76);
CHECK_OFFSET(OndrixEmitterDesc, end_frame, 80);
CHECK_OFFSET(OndrixEmitterDesc, continuous, 84);
CHECK_OFFSET(OndrixEmitterDesc, seed, 88);

CHECK_SIZE(OndrixSinkDesc, 56);
CHECK_OFFSET(OndrixSinkDesc, struct_size, 0);
CHECK_OFFSET(OndrixSinkDesc, shape, 4);
CHECK_OFFSET(OndrixSinkDesc, center, 8);
CHECK_OFFSET(OndrixSinkDesc, half_extents, 20);
CHECK_OFFSET(OndrixSinkDesc, axis, 32);
CHECK_OFFSET(OndrixSinkDesc, start_frame, 44);
CHECK_OFFSET(OndrixSinkDesc, end_frame, 48);
CHECK_OFFSET(OndrixSinkDesc, reserved_0, 52);

CHECK_SIZE(OndrixPointSourceDesc, 64);
CHECK_OFFSET(OndrixPointSourceDesc, struct_size, 0);
CHECK_OFFSET(OndrixPointSourceDesc, replace, 4);
CHECK_OFFSET(OndrixPointSourceDesc, count, 8);
CHECK_OFFSET(OndrixPointSourceDesc, positions, 16);
CHECK_OFFSET(OndrixPointSourceDesc, velocities, 24);
CHECK_OFFSET(OndrixPointSourceDesc, ids, 32);
CHECK_OFFSET(OndrixPointSourceDesc, extra_a, 40);
CHECK_OFFSET(OndrixPointSourceDesc, extra_b, 48);
CHECK_OFFSET(OndrixPointSourceDesc, reserved_0, 56);

CHECK_SIZE(OndrixSdfVolumeDesc, 56);
CHECK_OFFSET(OndrixSdfVolumeDesc, struct_size, 0);
CHECK_OFFSET(OndrixSdfVolumeDesc, nx, 4);
CHECK_OFFSET(OndrixSdfVolumeDesc, ny, 8);
CHECK_OFFSET(OndrixSdfVolumeDesc, nz, 12);
CHECK_OFFSET(OndrixSdfVolumeDesc, voxel_size, 16);
CHECK_OFFSET(OndrixSdfVolumeDesc, origin, 20);
CHECK_OFFSET(OndrixSdfVolumeDesc, phi, 32);
CHECK_OFFSET(OndrixSdfVolumeDesc, velocity, 40);
CHECK_OFFSET(OndrixSdfVolumeDesc, mode, 48);
CHECK_OFFSET(OndrixSdfVolumeDesc, reserved_0, 52);

CHECK_SIZE(OndrixAnalyticHullDesc, 52);
CHECK_OFFSET(OndrixAnalyticHullDesc, struct_size, 0);
CHECK_OFFSET(OndrixAnalyticHullDesc, enabled, 4);
CHECK_OFFSET(OndrixAnalyticHullDesc, scripted_motion, 8);
CHECK_OFFSET(OndrixAnalyticHullDesc, length, 12);
CHECK_OFFSET(OndrixAnalyticHullDesc, beam, 16);
CHECK_OFFSET(OndrixAnalyticHullDesc, draft, 20);
CHECK_OFFSET(OndrixAnalyticHullDesc, deck_height_stern, 24);
CHECK_OFFSET(OndrixAnalyticHullDesc, deck_height_bow, 28);
CHECK_OFFSET(OndrixAnalyticHullDesc, start_position, 32);
CHECK_OFFSET(OndrixAnalyticHullDesc, cruise_speed, 44);
CHECK_OFFSET(OndrixAnalyticHullDesc, ramp_time, 48);

CHECK_SIZE(OndrixRigidPoseDesc, 80);
CHECK_OFFSET(OndrixRigidPoseDesc, struct_size, 0);
CHECK_OFFSET(OndrixRigidPoseDesc, position, 4);
CHECK_OFFSET(OndrixRigidPoseDesc, rotation, 16);
CHECK_OFFSET(OndrixRigidPoseDesc, reserved_0, 52);

CHECK_SIZE(OndrixColliderMeshDesc, 56);
CHECK_OFFSET(OndrixColliderMeshDesc, struct_size, 0);
CHECK_OFFSET(OndrixColliderMeshDesc, num_vertices, 4);
CHECK_OFFSET(OndrixColliderMeshDesc, num_triangles, 8);
CHECK_OFFSET(OndrixColliderMeshDesc, invert, 12);
CHECK_OFFSET(OndrixColliderMeshDesc, pos_xyz, 16);
CHECK_OFFSET(OndrixColliderMeshDesc, vel_xyz, 24);
CHECK_OFFSET(OndrixColliderMeshDesc, tri_indices, 32);
CHECK_OFFSET(OndrixColliderMeshDesc, padding, 40);
CHECK_OFFSET(OndrixColliderMeshDesc, shell_thickness, 44);
CHECK_OFFSET(OndrixColliderMeshDesc, vel_scale, 48);
CHECK_OFFSET(OndrixColliderMeshDesc, reserved_0, 52);

CHECK_SIZE(OndrixProceduralForceDesc, 180);
CHECK_OFFSET(OndrixProceduralForceDesc, struct_size, 0);
CHECK_OFFSET(OndrixProceduralForceDesc, type, 4);
CHECK_OFFSET(OndrixProceduralForceDesc, start_frame, 8);
CHECK_OFFSET(OndrixProceduralForceDesc, end_frame, 12);
CHECK_OFFSET(OndrixProceduralForceDesc, center, 16);
CHECK_OFFSET(OndrixProceduralForceDesc, axis, 28);
CHECK_OFFSET(OndrixProceduralForceDesc, wind_velocity, 40);
CHECK_OFFSET(OndrixProceduralForceDesc, strength, 52);
CHECK_OFFSET(OndrixProceduralForceDesc, radius, 56);
CHECK_OFFSET(OndrixProceduralForceDesc, core_radius, 60);
CHECK_OFFSET(OndrixProceduralForceDesc, half_height, 64);
CHECK_OFFSET(OndrixProceduralForceDesc, falloff, 68);
CHECK_OFFSET(OndrixProceduralForceDesc, suction, 72);
CHECK_OFFSET(OndrixProceduralForceDesc, lift, 76);
CHECK_OFFSET(OndrixProceduralForceDesc, y_min, 80);
CHECK_OFFSET(OndrixProceduralForceDesc, y_max, 84);
CHECK_OFFSET(OndrixProceduralForceDesc, reserved_0, 88);
CHECK_OFFSET(OndrixProceduralForceDesc, reserved_block, 96);

CHECK_SIZE(OndrixVelocityFieldDesc, 56);
CHECK_OFFSET(OndrixVelocityFieldDesc, struct_size, 0);
CHECK_OFFSET(OndrixVelocityFieldDesc, nx, 4);
CHECK_OFFSET(OndrixVelocityFieldDesc, ny, 8);
CHECK_OFFSET(OndrixVelocityFieldDesc, nz, 12);
CHECK_OFFSET(OndrixVelocityFieldDesc, voxel_size, 16);
CHECK_OFFSET(OndrixVelocityFieldDesc, origin, 20);
CHECK_OFFSET(OndrixVelocityFieldDesc, velocity, 32);
CHECK_OFFSET(OndrixVelocityFieldDesc, scale, 40);
CHECK_OFFSET(OndrixVelocityFieldDesc, blend, 44);
CHECK_OFFSET(OndrixVelocityFieldDesc, reserved_0, 48);

CHECK_SIZE(OndrixForcesDesc, 124);
CHECK_OFFSET(OndrixForcesDesc, struct_size, 0);
CHECK_OFFSET(OndrixForcesDesc, affect_flip, 4);
CHECK_OFFSET(OndrixForcesDesc, affect_ww, 8);
CHECK_OFFSET(OndrixForcesDesc, ww_scale, 12);
CHECK_OFFSET(OndrixForcesDesc, wind_velocity, 16);
CHECK_OFFSET(OndrixForcesDesc, wind_drag, 28);
CHECK_OFFSET(OndrixForcesDesc, drag_coeff, 32);
CHECK_OFFSET(OndrixForcesDesc, noise_amplitude, 36);
CHECK_OFFSET(OndrixForcesDesc, noise_frequency, 40);
CHECK_OFFSET(OndrixForcesDesc, noise_speed, 44);
CHECK_OFFSET(OndrixForcesDesc, noise_octaves, 48);
CHECK_OFFSET(OndrixForcesDesc, vortex_strength, 52);
CHECK_OFFSET(OndrixForcesDesc, vortex_center, 56);
CHECK_OFFSET(OndrixForcesDesc, vortex_axis, 68);
CHECK_OFFSET(OndrixForcesDesc, vortex_radius, 80);
CHECK_OFFSET(OndrixForcesDesc, vortex_suction, 84);
CHECK_OFFSET(OndrixForcesDesc, enable_vdb_fields, 88);
CHECK_OFFSET(OndrixForcesDesc, vdb_force_scale, 92);
CHECK_OFFSET(OndrixForcesDesc, vdb_vel_blend, 96);
CHECK_OFFSET(OndrixForcesDesc, curve_enabled, 100);
CHECK_OFFSET(OndrixForcesDesc, curve_follow, 104);
CHECK_OFFSET(OndrixForcesDesc, curve_suction, 108);
CHECK_OFFSET(OndrixForcesDesc, curve_orbit, 112);
CHECK_OFFSET(OndrixForcesDesc, curve_radius, 116);
CHECK_OFFSET(OndrixForcesDesc, curve_max_speed, 120);

CHECK_SIZE(OndrixForceItem, 84);
CHECK_OFFSET(OndrixForceItem, type, 0);
CHECK_OFFSET(OndrixForceItem, pos, 4);
CHECK_OFFSET(OndrixForceItem, dir, 16);
CHECK_OFFSET(OndrixForceItem, use_bounds, 28);
CHECK_OFFSET(OndrixForceItem, bounds_radius, 32);
CHECK_OFFSET(OndrixForceItem, strength, 36);
CHECK_OFFSET(OndrixForceItem, drag, 40);
CHECK_OFFSET(OndrixForceItem, radius, 44);
CHECK_OFFSET(OndrixForceItem, core_radius, 48);
CHECK_OFFSET(OndrixForceItem, falloff, 52);
CHECK_OFFSET(OndrixForceItem, suction, 56);
CHECK_OFFSET(OndrixForceItem, freq, 60);
CHECK_OFFSET(OndrixForceItem, speed, 64);
CHECK_OFFSET(OndrixForceItem, octaves, 68);
CHECK_OFFSET(OndrixForceItem, affect_flip, 72);
CHECK_OFFSET(OndrixForceItem, affect_ww, 76);
CHECK_OFFSET(OndrixForceItem, ww_scale, 80);

CHECK_SIZE(OndrixCurveForceDesc, 48);
CHECK_OFFSET(OndrixCurveForceDesc, struct_size, 0);
CHECK_OFFSET(OndrixCurveForceDesc, num_points, 4);
CHECK_OFFSET(OndrixCurveForceDesc, num_segments, 8);
CHECK_OFFSET(OndrixCurveForceDesc, pos, 16);
CHECK_OFFSET(OndrixCurveForceDesc, radius, 24);
CHECK_OFFSET(OndrixCurveForceDesc, seg_a, 32);
CHECK_OFFSET(OndrixCurveForceDesc, seg_b, 40);

CHECK_SIZE(OndrixCurveForceProDesc, 1904);
CHECK_OFFSET(OndrixCurveForceProDesc, struct_size, 0);
CHECK_OFFSET(OndrixCurveForceProDesc, num_points, 4);
CHECK_OFFSET(OndrixCurveForceProDesc, num_segments, 8);
CHECK_OFFSET(OndrixCurveForceProDesc, enabled, 12);
CHECK_OFFSET(OndrixCurveForceProDesc, pos_xyz, 16);
CHECK_OFFSET(OndrixCurveForceProDesc, vel_xyz, 24);
CHECK_OFFSET(OndrixCurveForceProDesc, curve_u, 32);
CHECK_OFFSET(OndrixCurveForceProDesc, radius, 40);
CHECK_OFFSET(OndrixCurveForceProDesc, seg_a, 48);
CHECK_OFFSET(OndrixCurveForceProDesc, seg_b, 56);
CHECK_OFFSET(OndrixCurveForceProDesc, treat_as_wind, 64);
CHECK_OFFSET(OndrixCurveForceProDesc, air_resistance, 68);
CHECK_OFFSET(OndrixCurveForceProDesc, follow, 72);
CHECK_OFFSET(OndrixCurveForceProDesc, suction, 76);
CHECK_OFFSET(OndrixCurveForceProDesc, orbit, 80);
CHECK_OFFSET(OndrixCurveForceProDesc, inherit_vel, 84);
CHECK_OFFSET(OndrixCurveForceProDesc, influence_radius, 88);
CHECK_OFFSET(OndrixCurveForceProDesc, max_speed, 92);
CHECK_OFFSET(OndrixCurveForceProDesc, affect_flip, 96);
CHECK_OFFSET(OndrixCurveForceProDesc, affect_ww, 100);
CHECK_OFFSET(OndrixCurveForceProDesc, ww_scale, 104);
CHECK_OFFSET(OndrixCurveForceProDesc, lut_global, 108);
CHECK_OFFSET(OndrixCurveForceProDesc, lut_follow, 364);
CHECK_OFFSET(OndrixCurveForceProDesc, lut_suction, 620);
CHECK_OFFSET(OndrixCurveForceProDesc, lut_orbit, 876);
CHECK_OFFSET(OndrixCurveForceProDesc, lut_vel, 1132);
CHECK_OFFSET(OndrixCurveForceProDesc, lut_radius_along, 1388);
CHECK_OFFSET(OndrixCurveForceProDesc, lut_force_along, 1644);
CHECK_OFFSET(OndrixCurveForceProDesc, reserved_0, 1900);

CHECK_SIZE(OndrixVectorFieldDesc, 64);
CHECK_OFFSET(OndrixVectorFieldDesc, struct_size, 0);
CHECK_OFFSET(OndrixVectorFieldDesc, nx, 4);
CHECK_OFFSET(OndrixVectorFieldDesc, ny, 8);
CHECK_OFFSET(OndrixVectorFieldDesc, nz, 12);
CHECK_OFFSET(OndrixVectorFieldDesc, origin, 16);
CHECK_OFFSET(OndrixVectorFieldDesc, voxel_size, 28);
CHECK_OFFSET(OndrixVectorFieldDesc, vx, 32);
CHECK_OFFSET(OndrixVectorFieldDesc, vy, 40);
CHECK_OFFSET(OndrixVectorFieldDesc, vz, 48);
CHECK_OFFSET(OndrixVectorFieldDesc, mask, 56);

/* The test program calls these to show that both compilations took part. */
#ifdef __cplusplus
extern "C" int ondrix_abi_layout_checked_as_cpp(void) { return 1; }
#else
int ondrix_abi_layout_checked_as_c(void) { return 1; }
#endif
