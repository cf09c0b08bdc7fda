// The records the header's calls take, each filled so that the call accepts it: descriptors
// with their defaults, small inputs pointing into the arrays here (a point, a 2 x 2 x 2 grid, a
// triangle), and output records carrying their size. The inputs point into the object, which
// therefore is neither copied nor moved.
#pragma once

#include "ondrix_core.h"

namespace ondrix_test {

struct CallRecords {
  CallRecords() {
    ondrix_default_flip_solver_desc(&fluid_desc);
    ondrix_default_whitewater_desc(&ww_desc);
    ondrix_default_mesher_desc(&mesher_desc);
    ondrix_default_cache_desc(&cache_desc);
    cache_desc.async_export = 0;  // no export worker thread per cache
    ondrix_default_tank_desc(&tank);
    ondrix_default_emitter_desc(&emitter);
    ondrix_default_sink_desc(&sink);
    ondrix_default_rigid_pose_desc(&pose);
    ondrix_default_procedural_force_desc(&procedural);
    ondrix_default_forces_desc(&forces);
    ondrix_default_force_item(&force_item);
    ondrix_default_curve_force_desc(&curve);
    ondrix_default_curve_force_pro_desc(&curve_pro);
    ondrix_default_vector_field_desc(&vector_field);
    ondrix_default_air_advect_desc(&air);
    ondrix_default_ww_emit_control_desc(&emit_control);
    ondrix_default_viewport_download_desc(&download);
    ondrix_default_mesher_vel_mask_desc(&vel_mask);
    ondrix_default_cache_write_request(&request);

    points.struct_size = sizeof(points);
    points.count = 1;
    points.positions = xyz;
    volume.struct_size = sizeof(volume);
    volume.nx = volume.ny = volume.nz = 2;
    volume.voxel_size = 0.1f;
    volume.phi = grid8;
    velocity_field.struct_size = sizeof(velocity_field);
    velocity_field.nx = velocity_field.ny = velocity_field.nz = 2;
    velocity_field.voxel_size = 0.1f;
    velocity_field.velocity = grid24;
    hull.struct_size = sizeof(hull);
    hull.enabled = 1;
    hull.length = hull.beam = hull.draft = 1.0f;
    ondrix_default_collider_mesh_desc(&triangle);
    triangle.num_vertices = 3;
    triangle.num_triangles = 1;
    triangle.pos_xyz = corners;
    triangle.tri_indices = indices;
    ondrix_default_emitter_mesh_desc(&emitter_mesh);
    emitter_mesh.positions = corners;
    emitter_mesh.indices = indices;
    emitter_mesh.num_vertices = 3;
    emitter_mesh.num_triangles = 1;
    ondrix_default_sink_mesh_desc(&sink_mesh);
    sink_mesh.positions = corners;
    sink_mesh.indices = indices;
    sink_mesh.num_vertices = 3;
    sink_mesh.num_triangles = 1;
    info.struct_size = sizeof(info);
    stats.struct_size = sizeof(stats);
    mesh_info.struct_size = sizeof(mesh_info);
    host_mesh.struct_size = sizeof(host_mesh);
    mesh_view.struct_size = sizeof(mesh_view);
    particle_view.struct_size = sizeof(particle_view);
    status.struct_size = sizeof(status);
    frame_view.struct_size = sizeof(frame_view);
  }
  CallRecords(const CallRecords&) = delete;
  CallRecords& operator=(const CallRecords&) = delete;

  OndrixFlipSolverDesc fluid_desc;
  OndrixWhitewaterDesc ww_desc;
  OndrixMesherDesc mesher_desc;
  OndrixCacheDesc cache_desc;
  OndrixTankDesc tank;
  OndrixEmitterDesc emitter;
  OndrixSinkDesc sink;
  OndrixRigidPoseDesc pose;
  OndrixProceduralForceDesc procedural;
  OndrixForcesDesc forces;
  OndrixForceItem force_item;
  OndrixCurveForceDesc curve;
  OndrixCurveForceProDesc curve_pro;
  OndrixVectorFieldDesc vector_field;
  OndrixAirAdvectDesc air;
  OndrixWWEmitControlDesc emit_control;
  OndrixViewportDownloadDesc download;
  OndrixMesherVelMaskDesc vel_mask;
  OndrixCacheWriteRequest request;
  OndrixPointSourceDesc points{};
  OndrixSdfVolumeDesc volume{};
  OndrixVelocityFieldDesc velocity_field{};
  OndrixAnalyticHullDesc hull{};
  OndrixColliderMeshDesc triangle;
  OndrixEmitterMeshDesc emitter_mesh;
  OndrixSinkMeshDesc sink_mesh;
  OndrixTelemetryInfo info{};
  OndrixAirFieldStats stats{};
  OndrixMeshInfo mesh_info{};
  OndrixHostMeshView host_mesh{};
  OndrixMeshHostView mesh_view{};
  OndrixHostParticleView particle_view{};
  OndrixCacheStatus status{};
  OndrixCacheFrameView frame_view{};
  float xyz[3] = {0.05f, 0.05f, 0.05f};
  float corners[9] = {0, 0, 0, 1, 0, 0, 0, 1, 0};
  uint32_t indices[3] = {0, 1, 2};
  float grid8[8] = {-1, -1, -1, -1, 1, 1, 1, 1};
  float grid24[24] = {};
  float slice[64] = {};
};

}  // namespace ondrix_test
