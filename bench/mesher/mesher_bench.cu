// Surface mesher benchmark: meshes the same particles with this engine and with OpenVDB
// (ParticlesToLevelSet at voxel size h with the engine's support radius, then volumeToMesh at
// isovalue 0 and adaptivity 0). Each round runs one build of each back to back; the figures
// are the minima over the rounds of wall time and of process CPU time (all threads, which
// other work on a shared machine inflates less than the wall time), the ratio ours / OpenVDB
// (below 1: ours is faster), and the meshes' vertices, triangles (OpenVDB: triangles + 2 x
// quads), area and volume, with the engine's device bytes and whether its mesh is closed and
// manifold (every edge used by two triangles). Cases: a frame of the 128x64x64
// dam break of bench/dam_break (after the given number of frames), meshed as a fluid meshes it
// (particles, level set and face velocities), and a ball of particles (8 per cell).
// Usage: mesher_bench [dam_break_frames=12, -1 to skip] [rounds=5] [both|ours|openvdb]
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/mesher/ondrix_mesher.cuh"
#include "ondrix_core.h"
#include "dam_break/dam_break_cases.h"
#include "flip/flip_solver.cuh"
#include "openvdb_mesher.h"
#include "side_by_side.h"

namespace {

struct EngineMesh {
  size_t vertices = 0, triangles = 0;
  double area = 0.0, volume = 0.0;
  size_t alloc_bytes = 0;
  size_t open_edges = 0, overused_edges = 0;  // used by one triangle, by more than two
};


EngineMesh measure(const OndrixGpuMesher& mesher, const OndrixMeshHostView& view) {
  EngineMesh out;
  out.vertices = view.vertex_count;
  out.triangles = view.triangle_count;
  out.alloc_bytes = mesher.alloc_bytes();
  // Closed and manifold: every edge used by exactly two triangles.
  std::vector<std::pair<uint32_t, uint32_t>> edges;
  for (uint32_t t = 0; t < view.triangle_count; ++t)
    for (int k = 0; k < 3; ++k) {
      const uint32_t a = view.tri_indices[3 * t + k], b = view.tri_indices[3 * t + (k + 1) % 3];
      edges.push_back({std::min(a, b), std::max(a, b)});
    }
  std::sort(edges.begin(), edges.end());
  for (size_t i = 0; i < edges.size();) {
    size_t j = i;
    while (j < edges.size() && edges[j] == edges[i]) ++j;
    out.open_edges += j - i == 1;
    out.overused_edges += j - i > 2;
    i = j;
  }
  const float* p = view.positions_xyz;
  for (uint32_t t = 0; t < view.triangle_count; ++t) {
    const uint32_t* i = view.tri_indices + 3 * t;
    const double a[3] = {p[3 * i[0]], p[3 * i[0] + 1], p[3 * i[0] + 2]};
    const double b[3] = {p[3 * i[1]], p[3 * i[1] + 1], p[3 * i[1] + 2]};
    const double c[3] = {p[3 * i[2]], p[3 * i[2] + 1], p[3 * i[2] + 2]};
    const double u[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]}, v[3] = {c[0] - a[0], c[1] - a[1], c[2] - a[2]};
    const double n[3] = {u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]};
    out.area += 0.5 * std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
    out.volume += (a[0] * (b[1] * c[2] - b[2] * c[1]) - a[1] * (b[0] * c[2] - b[2] * c[0]) +
                   a[2] * (b[0] * c[1] - b[1] * c[0])) /
                  6.0;
  }
  return out;
}

std::string g_mode = "both";

void report(const char* name, const OndrixMesherInput& in, const std::vector<float>& x, const std::vector<float>& y,
            const std::vector<float>& z, int rounds) {
  OndrixMesherParams p = in.params;
  const float h = in.dx * p.voxel_scale / std::max(p.oversampling, 1.0f);
  const float rs = in.particle_radius * p.influence_scale;
  const bool ours_on = g_mode != "openvdb", vdb_on = g_mode != "ours";
  OndrixGpuMesher mesher;
  OndrixMeshHostView view{};
  ReferenceMesh o;
  bench::MinTiming ours, vdb;
  for (int r = 0; r < rounds; ++r) {
    if (ours_on) ours.add([&] { mesher.build_and_fetch(in, &view); });
    if (vdb_on) vdb.add([&] { o = openvdb_mesh(x, y, z, h, rs); });
  }
  std::printf("%s: %zu particles, source grid %dx%dx%d dx %.5f, mesh cell h %.5f, support radius %.5f\n", name,
              x.size(), in.nx, in.ny, in.nz, in.dx, h, rs);
  std::printf("  %-8s %10s %10s %10s %10s %10s %10s\n", "mesher", "min ms", "cpu ms", "vertices", "triangles",
              "area m2", "volume m3");
  EngineMesh e;
  if (ours_on) {
    e = measure(mesher, view);
    std::printf("  %-8s %10.1f %10.1f %10zu %10zu %10.4f %10.5f   (device bytes %zu, %s)\n", "ondrix", ours.wall,
                ours.cpu, e.vertices, e.triangles, e.area, e.volume, e.alloc_bytes,
                e.open_edges == 0 && e.overused_edges == 0 ? "closed and manifold" : "NOT closed and manifold");
  }
  if (vdb_on)
    std::printf("  %-8s %10.1f %10.1f %10zu %10zu %10.4f %10.5f   (particles ignored %zu)\n", "openvdb", vdb.wall,
                vdb.cpu, o.vertices, o.triangles, o.area, o.volume, o.ignored);
  if (ours_on && vdb_on)
    std::printf("  ratio ondrix/openvdb: time %.2f (cpu %.2f), triangles %.2f, area %.3f, volume %.3f\n",
                ours.wall / std::max(vdb.wall, 1e-9), ours.cpu / std::max(vdb.cpu, 1e-9),
                (double)e.triangles / std::max<size_t>(o.triangles, 1), e.area / std::max(o.area, 1e-12),
                e.volume / (o.volume != 0.0 ? o.volume : 1e-12));
  std::fflush(stdout);
}

OndrixMesherInput base_input(int nx, int ny, int nz, float dx, float radius) {
  OndrixMesherInput in{};
  in.nx = nx;
  in.ny = ny;
  in.nz = nz;
  in.dx = dx;
  in.nb_outer_width = 5.5f;
  in.particles_per_cell = 8;
  in.particle_radius = radius;
  in.oversampling_bandwidth = 1.5f;
  in.closed_boundaries_mask = 63;
  ondrix_default_mesher_params(&in.params);
  in.collider_view.box_max_x = in.collider_view.box_max_y = in.collider_view.box_max_z = -1;
  in.collider_view.far_value = 1e6f;
  in.sdf_grid_view = in.collider_view;
  return in;
}

void dam_break_case(int frames, int rounds) {
  const SimConfig c = large_block_config();
  FlipSolver s;
  s.init(c);
  StepStats st{};
  for (int f = 1; f <= frames; ++f) s.step_frame(1.0f / (float)c.fps, f, st);
  cudaStreamSynchronize(s.stream);
  std::vector<float> x, y, z, vx, vy, vz;
  s.download_particles(x, y, z, vx, vy, vz);
  OndrixMesherInput in = base_input(c.nx, c.ny, c.nz, c.voxel_size_dx, 0.5f * c.particle_diameter_dx * c.voxel_size_dx);
  in.stream = s.stream;
  in.particle_count = s.num_particles;
  in.px = s.d_pos_x;
  in.py = s.d_pos_y;
  in.pz = s.d_pos_z;
  in.vx = s.d_vel_x;
  in.vy = s.d_vel_y;
  in.vz = s.d_vel_z;
  in.phi = s.d_phi;
  in.has_mac_velocity = 1;
  in.mac_u = s.d_u;
  in.mac_v = s.d_v;
  in.mac_w = s.d_w;
  char name[96];
  std::snprintf(name, sizeof(name), "dam break 128x64x64 after %d frames", frames);
  report(name, in, x, y, z, rounds);
}

void ball_case(int rounds) {
  const float dx = 1.0f / 64.0f, R = 0.3f, c = 0.4f;
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> jitter(-0.2f, 0.2f);
  std::vector<float> x, y, z;
  const float s = 0.5f * dx;
  for (float pz = c - R; pz < c + R; pz += s)
    for (float py = c - R; py < c + R; py += s)
      for (float px = c - R; px < c + R; px += s) {
        const float qx = px + jitter(rng) * s, qy = py + jitter(rng) * s, qz = pz + jitter(rng) * s;
        if ((qx - c) * (qx - c) + (qy - c) * (qy - c) + (qz - c) * (qz - c) > R * R) continue;
        x.push_back(qx);
        y.push_back(qy);
        z.push_back(qz);
      }
  const size_t n = x.size();
  float *dx_p = nullptr, *dy_p = nullptr, *dz_p = nullptr;
  cudaMalloc(&dx_p, n * sizeof(float));
  cudaMalloc(&dy_p, n * sizeof(float));
  cudaMalloc(&dz_p, n * sizeof(float));
  cudaMemcpy(dx_p, x.data(), n * sizeof(float), cudaMemcpyHostToDevice);
  cudaMemcpy(dy_p, y.data(), n * sizeof(float), cudaMemcpyHostToDevice);
  cudaMemcpy(dz_p, z.data(), n * sizeof(float), cudaMemcpyHostToDevice);
  OndrixMesherInput in = base_input(52, 52, 52, dx, 0.5f * 0.6f * dx);
  in.particle_count = (int)n;
  in.px = dx_p;
  in.py = dy_p;
  in.pz = dz_p;
  report("ball of radius 0.3 m", in, x, y, z, rounds);
  cudaFree(dx_p);
  cudaFree(dy_p);
  cudaFree(dz_p);
}

}  // namespace

// Device memory that a mesher's collider grid holds while the grid grows by a z layer a load
// (256 x 256 x 256 cells, then 257, 258): the held buffer takes what the grid needs, and a load
// briefly holds the old grid and the new one (the old stays in use until the new one is whole).
void collider_grid_growth_case() {
  OndrixContextHandle ctx = nullptr;
  OndrixMesherHandle mesher = nullptr;
  if (ondrix_create_context(nullptr, &ctx) != ONDRIX_OK || ondrix_create_mesher(ctx, nullptr, &mesher) != ONDRIX_OK) {
    std::printf("collider grid growth: no context or mesher: %s\n", ondrix_get_last_error());
    return;
  }
  const auto used = [] {
    size_t free_bytes = 0, total = 0;
    cudaDeviceSynchronize();
    cudaMemGetInfo(&free_bytes, &total);
    return total - free_bytes;
  };
  const size_t base = used();
  const int n = 256;
  const float origin[3] = {0.0f, 0.0f, 0.0f};
  std::vector<float> sdf(size_t(n) * n * (n + 2), 1.0f);
  std::printf("mesher collider grid growing by a layer (256 x 256 x nz floats):\n");
  size_t held_before = 0, peak = 0;
  for (int nz = n; nz <= n + 2; ++nz) {
    if (ondrix_mesher_set_collider_sdf_grid(mesher, sdf.data(), n, n, nz, origin, 1.0f / n) != ONDRIX_OK) {
      std::printf("  load failed: %s\n", ondrix_get_last_error());
      break;
    }
    const size_t held = used() - base;
    peak = std::max(peak, held_before + held);  // during the load both grids are held
    std::printf("  nz %d: grid %.1f MiB, held %.1f MiB\n", nz, double(n) * n * nz * 4 / 1048576.0, held / 1048576.0);
    held_before = held;
  }
  std::printf("  peak while loading %.1f MiB\n", peak / 1048576.0);
  ondrix_destroy_mesher(mesher);
  ondrix_destroy_context(ctx);
}

int main(int argc, char** argv) {
  const int frames = argc > 1 ? std::atoi(argv[1]) : 12;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  if (argc > 3) g_mode = argv[3];
  if (frames >= 0) dam_break_case(frames, rounds);
  ball_case(rounds);
  collider_grid_growth_case();
  return 0;
}
