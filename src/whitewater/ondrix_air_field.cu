// Air field: settings, grids, the step's kernels (entrainment and solids, advection with
// dissipation and wind, vorticity confinement, red-black pressure projection), timing and
// the statistics query.
#include "whitewater/ondrix_air_field.cuh"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "core/device/ondrix_checked_product.h"
#include "core/device/ondrix_cuda_check.h"

namespace {

constexpr const char* kUnit = "src/whitewater/ondrix_air_field";
// Blocks of the air grid's kernels (one thread per air cell), their launch bound.
constexpr unsigned kAirBlockX = 8, kAirBlockY = 4, kAirBlockZ = 4;
constexpr unsigned kAirBlockThreads = kAirBlockX * kAirBlockY * kAirBlockZ;
static_assert(covers_launch_cell_limit(kAirBlockY) && covers_launch_cell_limit(kAirBlockZ),
              "the air grid (coarser than the liquid's) fits the launch");
#define AIR_CHECK(call) ONDRIX_CUDA_CHECK_AT(call, kUnit)

__host__ __device__ inline int64_t air_index(int i, int j, int k, int nx, int ny) {
  return ((int64_t)k * ny + j) * nx + i;
}

// Lower cell and fraction of a back-traced coordinate (in cells) on an axis of n >= 2 cells.
__device__ inline void trace_axis(float x, int n, int& c, float& f) {
  const float b = fminf(fmaxf(floorf(x), 0.0f), (float)(n - 2));
  c = (int)b;
  f = fminf(fmaxf(x - b, 0.0f), 1.0f);
}

__device__ inline float trilinear(const float* g, int nx, int ny, int ci, int cj, int ck, float fx, float fy,
                                  float fz) {
  const int64_t sy = nx, sz = (int64_t)nx * ny;
  const float* p = g + air_index(ci, cj, ck, nx, ny);
  const float x00 = p[0] + fx * (p[1] - p[0]);
  const float x10 = p[sy] + fx * (p[sy + 1] - p[sy]);
  const float x01 = p[sz] + fx * (p[sz + 1] - p[sz]);
  const float x11 = p[sz + sy] + fx * (p[sz + sy + 1] - p[sz + sy]);
  const float y0 = x00 + fy * (x10 - x00);
  const float y1 = x01 + fy * (x11 - x01);
  return y0 + fz * (y1 - y0);
}

// Liquid velocity of one axis at a cell from its two faces (the mean of the valid ones);
// false when neither face is valid.
__device__ inline bool cell_axis_velocity(const float* f, const uint8_t* flags, int64_t lo, int64_t hi, float& out) {
  const bool a = (flags[lo] & 1) != 0, b = (flags[hi] & 1) != 0;
  if (!a && !b) return false;
  out = (a && b) ? 0.5f * (f[lo] + f[hi]) : (a ? f[lo] : f[hi]);
  return true;
}

__global__ void ONDRIX_LAUNCH_BOUNDS_REGISTERS(kAirBlockThreads, 96)
    k_air_entrain_and_solid(int nx, int ny, int nz, float cell_size, int lnx, int lny, int lnz, float dx, int d,
                            float dt, float entrainment, MovingCollider collider, RigidPose pose,
                            WwMeshColliders meshes, const float* phi, const float* u, const uint8_t* flags_u,
                            const float* v, const uint8_t* flags_v, const float* w, const uint8_t* flags_w, float* au,
                            float* av, float* aw, uint8_t* solid) {
  int i, j, k;
  if (!thread_index_3d(nx, ny, nz, i, j, k)) return;
  const int64_t c = air_index(i, j, k, nx, ny);
  const float px = (i + 0.5f) * cell_size, py = (j + 0.5f) * cell_size, pz = (k + 0.5f) * cell_size;
  bool is_solid = collider.enabled != 0 && collider.sdf_world_pose(px, py, pz, pose) < 0.0f;
  const MeshColliderView* views[2] = {&meshes.liquid, &meshes.own.view};
  for (const MeshColliderView* view : views)
    if (!is_solid && ww_mesh_usable(*view)) is_solid = mc_eval_sdf(*view, px, py, pz, lnx, lny, lnz, dx) < 0.0f;
  solid[c] = is_solid ? 1 : 0;
  if (is_solid) {
    au[c] = av[c] = aw[c] = 0.0f;
    return;
  }

  const int i0 = min(lnx - 1, i * d), i1 = min(i * d + d, lnx);
  const int j0 = min(lny - 1, j * d), j1 = min(j * d + d, lny);
  const int k0 = min(lnz - 1, k * d), k1 = min(k * d + d, lnz);
  const float h = 0.5f * cell_size, inv = 1.0f / fmaxf(h, 1e-5f);
  const int64_t ux = lnx + 1, vy = lny + 1;
  float sum[3] = {0.0f, 0.0f, 0.0f}, W = 0.0f;
  int count = 0;
  for (int z = k0; z < k1; ++z)
    for (int y = j0; y < j1; ++y)
      for (int x = i0; x < i1; ++x) {
        ++count;
        const float p = phi[((int64_t)z * lny + y) * lnx + x];
        if (!(p < h)) continue;
        const int64_t fu = ((int64_t)z * lny + y) * ux + x;
        const int64_t fv = ((int64_t)z * vy + y) * lnx + x;
        const int64_t fw = ((int64_t)z * lny + y) * lnx + x;
        float cu, cv, cw;
        if (!cell_axis_velocity(u, flags_u, fu, fu + 1, cu)) continue;
        if (!cell_axis_velocity(v, flags_v, fv, fv + lnx, cv)) continue;
        if (!cell_axis_velocity(w, flags_w, fw, fw + (int64_t)lnx * lny, cw)) continue;
        const float wt = p <= 0.0f ? 1.0f : 1.0f - p * inv;
        sum[0] += wt * cu;
        sum[1] += wt * cv;
        sum[2] += wt * cw;
        W += wt;
      }
  if (entrainment <= 0.0f || W <= 1e-5f) return;
  const float q = fminf(fmaxf(W / (float)max(count, 1), 0.0f), 1.0f);
  const float a = fminf(1.0f, 0.35f + 0.65f * q) * (1.0f - expf(-dt * entrainment));
  float r[3] = {au[c], av[c], aw[c]};
  for (int t = 0; t < 3; ++t) r[t] += a * (sum[t] / W - r[t]);
  const float speed = sqrtf(r[0] * r[0] + r[1] * r[1] + r[2] * r[2]);
  if (speed > 50.0f) {
    const float s = 50.0f / speed;
    for (float& e : r) e *= s;
  }
  au[c] = r[0];
  av[c] = r[1];
  aw[c] = r[2];
}

__global__ void ONDRIX_LAUNCH_BOUNDS(kAirBlockThreads)
    k_air_advect_and_dissipate(int nx, int ny, int nz, float inv_cell, float dt, float dissipation, bool wind_on,
                               float wind_x, float wind_y, float wind_z, float wind_drag, const uint8_t* solid,
                               const float* u, const float* v, const float* w, float* u_out, float* v_out,
                               float* w_out) {
  int i, j, k;
  if (!thread_index_3d(nx, ny, nz, i, j, k)) return;
  const int64_t c = air_index(i, j, k, nx, ny);
  if (solid[c]) {
    u_out[c] = v_out[c] = w_out[c] = 0.0f;
    return;
  }
  const float x = fminf(fmaxf(i - u[c] * dt * inv_cell, 0.0f), (float)(nx - 1));
  const float y = fminf(fmaxf(j - v[c] * dt * inv_cell, 0.0f), (float)(ny - 1));
  const float z = fminf(fmaxf(k - w[c] * dt * inv_cell, 0.0f), (float)(nz - 1));
  int ci, cj, ck;
  float fx, fy, fz;
  trace_axis(x, nx, ci, fx);
  trace_axis(y, ny, cj, fy);
  trace_axis(z, nz, ck, fz);
  const float decay = expf(-fmaxf(dissipation, 0.0f) * dt);
  float r[3] = {trilinear(u, nx, ny, ci, cj, ck, fx, fy, fz) * decay, trilinear(v, nx, ny, ci, cj, ck, fx, fy, fz) * decay,
                trilinear(w, nx, ny, ci, cj, ck, fx, fy, fz) * decay};
  if (wind_on && wind_drag > 0.0f) {
    const float pull = 1.0f - expf(-0.25f * wind_drag * dt);
    r[0] += (wind_x - r[0]) * pull;
    r[1] += (wind_y - r[1]) * pull;
    r[2] += (wind_z - r[2]) * pull;
  }
  u_out[c] = r[0];
  v_out[c] = r[1];
  w_out[c] = r[2];
}

__global__ void ONDRIX_LAUNCH_BOUNDS(kAirBlockThreads)
    k_air_compute_curl(int nx, int ny, int nz, float half_inv_cell, const uint8_t* solid, const float* u,
                       const float* v, const float* w, float* cx, float* cy, float* cz, float* mag) {
  int i, j, k;
  if (!thread_index_3d(nx, ny, nz, i, j, k)) return;
  const int64_t c = air_index(i, j, k, nx, ny);
  if (i == 0 || j == 0 || k == 0 || i == nx - 1 || j == ny - 1 || k == nz - 1 || solid[c]) {
    cx[c] = cy[c] = cz[c] = mag[c] = 0.0f;
    return;
  }
  const int64_t sy = nx, sz = (int64_t)nx * ny;
  const float dw_dy = (w[c + sy] - w[c - sy]) * half_inv_cell, dv_dz = (v[c + sz] - v[c - sz]) * half_inv_cell;
  const float du_dz = (u[c + sz] - u[c - sz]) * half_inv_cell, dw_dx = (w[c + 1] - w[c - 1]) * half_inv_cell;
  const float dv_dx = (v[c + 1] - v[c - 1]) * half_inv_cell, du_dy = (u[c + sy] - u[c - sy]) * half_inv_cell;
  const float ox = dw_dy - dv_dz, oy = du_dz - dw_dx, oz = dv_dx - du_dy;
  cx[c] = ox;
  cy[c] = oy;
  cz[c] = oz;
  mag[c] = sqrtf(ox * ox + oy * oy + oz * oz);
}

__global__ void ONDRIX_LAUNCH_BOUNDS(kAirBlockThreads)
    k_air_apply_vorticity(int nx, int ny, int nz, float cell_size, float dt, float vorticity, const uint8_t* solid,
                          const float* cx, const float* cy, const float* cz, const float* mag, float* u, float* v,
                          float* w) {
  int i, j, k;
  if (!thread_index_3d(nx, ny, nz, i, j, k)) return;
  if (i < 1 || j < 1 || k < 1 || i >= nx - 1 || j >= ny - 1 || k >= nz - 1) return;
  const int64_t c = air_index(i, j, k, nx, ny);
  if (solid[c]) return;
  const int64_t sy = nx, sz = (int64_t)nx * ny;
  const float s = 0.5f / fmaxf(cell_size, 1e-5f);
  const float ex = (mag[c + 1] - mag[c - 1]) * s, ey = (mag[c + sy] - mag[c - sy]) * s,
              ez = (mag[c + sz] - mag[c - sz]) * s;
  const float len = sqrtf(ex * ex + ey * ey + ez * ez);
  if (len <= 1e-6f) return;
  const float Nx = ex / len, Ny = ey / len, Nz = ez / len;
  const float k_conf = cell_size * vorticity * dt;
  float d[3] = {k_conf * (Ny * cz[c] - Nz * cy[c]), k_conf * (Nz * cx[c] - Nx * cz[c]),
                k_conf * (Nx * cy[c] - Ny * cx[c])};
  const float dl = sqrtf(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
  const float limit = 0.5f * cell_size / fmaxf(dt, 1e-4f);
  if (dl > limit && dl > 1e-6f) {
    const float sc = limit / dl;
    for (float& e : d) e *= sc;
  }
  u[c] += d[0];
  v[c] += d[1];
  w[c] += d[2];
}

// Face value of a collocated component toward one neighbour: 0 toward a solid neighbour, the
// mean inside the grid; at the border 0 behind a closed wall, else the cell's own value.
__device__ inline float face_velocity(const float* g, const uint8_t* solid, int64_t c, int64_t nb, bool inside,
                                      bool closed) {
  if (inside) return solid[nb] ? 0.0f : 0.5f * (g[c] + g[nb]);
  return closed ? 0.0f : g[c];
}

__global__ void ONDRIX_LAUNCH_BOUNDS(kAirBlockThreads)
    k_air_build_div_and_damp_p(int nx, int ny, int nz, float cell_size, uint32_t closed_mask, const uint8_t* solid,
                               const float* u, const float* v, const float* w, float* div, float* pressure) {
  int i, j, k;
  if (!thread_index_3d(nx, ny, nz, i, j, k)) return;
  const int64_t c = air_index(i, j, k, nx, ny);
  if (solid[c]) {
    div[c] = 0.0f;
    pressure[c] = 0.0f;
    return;
  }
  const int64_t sy = nx, sz = (int64_t)nx * ny;
  const float xm = face_velocity(u, solid, c, c - 1, i > 0, closed_mask & 1u);
  const float xp = face_velocity(u, solid, c, c + 1, i < nx - 1, closed_mask & 2u);
  const float ym = face_velocity(v, solid, c, c - sy, j > 0, closed_mask & 4u);
  const float yp = face_velocity(v, solid, c, c + sy, j < ny - 1, closed_mask & 8u);
  const float zm = face_velocity(w, solid, c, c - sz, k > 0, closed_mask & 16u);
  const float zp = face_velocity(w, solid, c, c + sz, k < nz - 1, closed_mask & 32u);
  div[c] = ((xp - xm) + (yp - ym) + (zp - zm)) * cell_size;
  pressure[c] *= 0.85f;
}

__global__ void ONDRIX_LAUNCH_BOUNDS(kAirBlockThreads)
    k_air_rbgs_pressure(int nx, int ny, int nz, uint32_t closed_mask, int parity, const uint8_t* solid,
                        const float* div, float* pressure) {
  int i, j, k;
  if (!thread_index_3d(nx, ny, nz, i, j, k)) return;
  if (((i + j + k) & 1) != parity) return;
  const int64_t c = air_index(i, j, k, nx, ny);
  if (solid[c]) return;
  const int64_t sy = nx, sz = (int64_t)nx * ny;
  float S = 0.0f;
  int n = 0;
  const bool inside[6] = {i > 0, i < nx - 1, j > 0, j < ny - 1, k > 0, k < nz - 1};
  const int64_t nb[6] = {c - 1, c + 1, c - sy, c + sy, c - sz, c + sz};
  for (int f = 0; f < 6; ++f) {
    if (inside[f]) {
      if (!solid[nb[f]]) {
        S += pressure[nb[f]];
        ++n;
      }
    } else if ((closed_mask & (1u << f)) == 0) {
      ++n;  // zero pressure beyond an open wall
    }
  }
  pressure[c] = n > 0 ? (S - div[c]) / ((float)n + 1e-4f) : 0.0f;
}

__device__ inline float face_pressure(const float* p, const uint8_t* solid, int64_t c, int64_t nb, bool inside,
                                      bool closed) {
  if (inside) return solid[nb] ? p[c] : 0.5f * (p[c] + p[nb]);
  return closed ? p[c] : 0.0f;
}

__global__ void ONDRIX_LAUNCH_BOUNDS(kAirBlockThreads)
    k_air_subtract_grad(int nx, int ny, int nz, float inv_cell, uint32_t closed_mask, const uint8_t* solid,
                        const float* pressure, float* u, float* v, float* w) {
  int i, j, k;
  if (!thread_index_3d(nx, ny, nz, i, j, k)) return;
  const int64_t c = air_index(i, j, k, nx, ny);
  if (solid[c]) {
    u[c] = v[c] = w[c] = 0.0f;
    return;
  }
  const int64_t sy = nx, sz = (int64_t)nx * ny;
  const float* p = pressure;
  float gu = u[c] - (face_pressure(p, solid, c, c + 1, i < nx - 1, closed_mask & 2u) -
                     face_pressure(p, solid, c, c - 1, i > 0, closed_mask & 1u)) * inv_cell;
  float gv = v[c] - (face_pressure(p, solid, c, c + sy, j < ny - 1, closed_mask & 8u) -
                     face_pressure(p, solid, c, c - sy, j > 0, closed_mask & 4u)) * inv_cell;
  float gw = w[c] - (face_pressure(p, solid, c, c + sz, k < nz - 1, closed_mask & 32u) -
                     face_pressure(p, solid, c, c - sz, k > 0, closed_mask & 16u)) * inv_cell;
  if (i == 0 && (closed_mask & 1u) && gu < 0.0f) gu = 0.0f;
  if (i == nx - 1 && (closed_mask & 2u) && gu > 0.0f) gu = 0.0f;
  if (j == 0 && (closed_mask & 4u) && gv < 0.0f) gv = 0.0f;
  if (j == ny - 1 && (closed_mask & 8u) && gv > 0.0f) gv = 0.0f;
  if (k == 0 && (closed_mask & 16u) && gw < 0.0f) gw = 0.0f;
  if (k == nz - 1 && (closed_mask & 32u) && gw > 0.0f) gw = 0.0f;
  u[c] = gu;
  v[c] = gv;
  w[c] = gw;
}

}  // namespace

void OndrixAirField::set_config(const AirAdvectConfig& c) {
  const AirAdvectConfig n = normalize_air_advect_config(c);
  if (n.enabled) {
    const bool keep = !allocated || n.downsample == active_downsample;
    config = n;
    if (!keep) destroy();
    return;
  }
  config = n;
  destroy();
}

void OndrixAirField::ensure_allocated(int lnx, int lny, int lnz, float dx, int downsample, cudaStream_t stream) {
  const int d = std::min(std::max(downsample, 2), 4);
  if (allocated && src_nx == lnx && src_ny == lny && src_nz == lnz && std::fabs(dx - src_dx) <= 1e-6f &&
      active_downsample == d)
    return;
  destroy();
  const int gnx = std::max(4, (lnx + d - 1) / d);
  const int gny = std::max(4, (lny + d - 1) / d);
  const int gnz = std::max(4, (lnz + d - 1) / d);
  const size_t cells = (size_t)gnx * gny * gnz;
  // All or nothing: the grid sizes and `allocated` are recorded once every grid and event
  // exists; a failure leaves the field destroyed (its configuration stays) for the next call.
  try {
    replace_device_arrays({device_array(u, cells), device_array(v, cells), device_array(w, cells),
                           device_array(u_tmp, cells), device_array(v_tmp, cells), device_array(w_tmp, cells),
                           device_array(scratch, cells), device_array(pressure, cells), device_array(solid, cells)},
                          kUnit, __LINE__);
    for (float* g : {u, v, w, pressure}) AIR_CHECK(cudaMemsetAsync(g, 0, cells * sizeof(float), stream));
    AIR_CHECK(cudaMemsetAsync(solid, 0, cells, stream));
    AIR_CHECK(cudaEventCreate(&ev_start));
    AIR_CHECK(cudaEventCreate(&ev_stop));
  } catch (...) {
    destroy();
    throw;
  }
  src_nx = lnx;
  src_ny = lny;
  src_nz = lnz;
  src_dx = dx;
  active_downsample = d;
  nx = gnx;
  ny = gny;
  nz = gnz;
  cell_size = (float)d * dx;
  allocated = 1;
  alloc_bytes = (uint64_t)cells * 33u;
}

void OndrixAirField::step(float dt, int frame, int substep, int lnx, int lny, int lnz, float dx, uint32_t closed_mask,
                          const MovingCollider& collider, const RigidPose& pose, const WwMeshColliders& meshes,
                          const GpuForcesView& forces, const float* phi, const float* u_faces, const uint8_t* flags_u,
                          const float* v_faces, const uint8_t* flags_v, const float* w_faces, const uint8_t* flags_w,
                          cudaStream_t stream) {
  if (!config.enabled || !(dt > 0.0f) || !(dx > 0.0f) || lnx <= 0 || lny <= 0 || lnz <= 0) return;
  if (phi == nullptr || u_faces == nullptr || flags_u == nullptr || v_faces == nullptr || flags_v == nullptr ||
      w_faces == nullptr || flags_w == nullptr)
    return;
  ensure_allocated(lnx, lny, lnz, dx, config.downsample, stream);
  if (frame != timing_frame) {
    gpu_ms = 0.0;
    timing_frame = frame;
  }
  AIR_CHECK(cudaEventRecord(ev_start, stream));

  const dim3 block(kAirBlockX, kAirBlockY, kAirBlockZ);
  const dim3 grid((unsigned)((nx + kAirBlockX - 1) / kAirBlockX), (unsigned)((ny + kAirBlockY - 1) / kAirBlockY),
                  (unsigned)((nz + kAirBlockZ - 1) / kAirBlockZ));
  ONDRIX_LAUNCH(k_air_entrain_and_solid, grid, block, 0, stream)
  (nx, ny, nz, cell_size, lnx, lny, lnz, dx, active_downsample, dt, config.entrainment, collider, pose, meshes, phi,
   u_faces, flags_u, v_faces, flags_v, w_faces, flags_w, u, v, w, solid);

  // Wind of the force set: the global wind when it has a drag, else the items' wind.
  bool wind_on = false;
  float wind[3] = {0.0f, 0.0f, 0.0f}, drag = 0.0f;
  if (forces.apply_ww) {
    if (forces.wind_drag > 0.0f) {
      wind_on = true;
      for (int a = 0; a < 3; ++a) wind[a] = forces.wind_velocity[a];
      drag = forces.wind_drag;
    } else {
      wind_on = forces.items_ww_wind != 0;
      for (int a = 0; a < 3; ++a) wind[a] = forces.items_ww_wind_velocity[a];
      drag = forces.items_ww_wind_drag;
    }
  }
  const float inv_cell = 1.0f / cell_size;
  ONDRIX_LAUNCH(k_air_advect_and_dissipate, grid, block, 0, stream)
  (nx, ny, nz, inv_cell, dt, config.dissipation, wind_on, wind[0], wind[1], wind[2], drag, solid, u, v, w, u_tmp, v_tmp,
   w_tmp);
  std::swap(u, u_tmp);
  std::swap(v, v_tmp);
  std::swap(w, w_tmp);

  if (config.vorticity > 0.0f) {
    ONDRIX_LAUNCH(k_air_compute_curl, grid, block, 0, stream)
    (nx, ny, nz, 0.5f * inv_cell, solid, u, v, w, u_tmp, v_tmp, w_tmp, scratch);
    ONDRIX_LAUNCH(k_air_apply_vorticity, grid, block, 0, stream)
    (nx, ny, nz, cell_size, dt, config.vorticity, solid, u_tmp, v_tmp, w_tmp, scratch, u, v, w);
  }

  const int iterations = air_pressure_iterations(config.pressure_iters, substep);
  if (iterations > 0) {
    ONDRIX_LAUNCH(k_air_build_div_and_damp_p, grid, block, 0, stream)
    (nx, ny, nz, cell_size, closed_mask, solid, u, v, w, scratch, pressure);
    for (int it = 0; it < iterations; ++it) {
      ONDRIX_LAUNCH(k_air_rbgs_pressure, grid, block, 0, stream)(nx, ny, nz, closed_mask, 0, solid, scratch, pressure);
      ONDRIX_LAUNCH(k_air_rbgs_pressure, grid, block, 0, stream)(nx, ny, nz, closed_mask, 1, solid, scratch, pressure);
    }
    ONDRIX_LAUNCH(k_air_subtract_grad, grid, block, 0, stream)
    (nx, ny, nz, inv_cell, closed_mask, solid, pressure, u, v, w);
  }

  // A launch of this step refused for its configuration.
  ONDRIX_CUDA_CHECK_LAUNCHES_AT(kUnit);
  if (ev_stop != nullptr) {
    AIR_CHECK(cudaEventRecord(ev_stop, stream));
    timing_pending = 1;
  }
}

void OndrixAirField::finish_timing(int frame, int substep) {
  (void)frame;
  (void)substep;
  if (timing_pending && ev_start != nullptr && ev_stop != nullptr) {
    float ms = 0.0f;
    if (discard_cuda_failure(cudaEventElapsedTime(&ms, ev_start, ev_stop)) == cudaSuccess) gpu_ms += ms;
  }
  timing_pending = 0;
}

void OndrixAirField::query_stats(OndrixAirFieldStats* s, cudaStream_t stream) const {
  if (s == nullptr) return;
  *s = OndrixAirFieldStats{};
  s->struct_size = sizeof(OndrixAirFieldStats);
  if (!config.enabled || !allocated || u == nullptr || v == nullptr || w == nullptr) return;
  if (stream != nullptr) AIR_CHECK(cudaStreamSynchronize(stream));
  if (timing_pending && ev_start != nullptr && ev_stop != nullptr) {
    AIR_CHECK(cudaEventSynchronize(ev_stop));
    float ms = 0.0f;
    if (discard_cuda_failure(cudaEventElapsedTime(&ms, ev_start, ev_stop)) == cudaSuccess) gpu_ms += ms;
    timing_pending = 0;
  }
  s->active = 1;
  s->nx = nx;
  s->ny = ny;
  s->nz = nz;
  s->cell_size = cell_size;
  s->alloc_bytes = alloc_bytes;
  s->gpu_ms = gpu_ms;

  const size_t cells = (size_t)nx * ny * nz;
  std::vector<float> hu(cells, 0.0f), hv(cells, 0.0f), hw(cells, 0.0f);
  std::vector<uint8_t> hs(cells, 0);
  AIR_CHECK(cudaMemcpyAsync(hu.data(), u, cells * sizeof(float), cudaMemcpyDeviceToHost, stream));
  AIR_CHECK(cudaMemcpyAsync(hv.data(), v, cells * sizeof(float), cudaMemcpyDeviceToHost, stream));
  AIR_CHECK(cudaMemcpyAsync(hw.data(), w, cells * sizeof(float), cudaMemcpyDeviceToHost, stream));
  AIR_CHECK(cudaMemcpyAsync(hs.data(), solid, cells, cudaMemcpyDeviceToHost, stream));
  if (stream != nullptr) {
    AIR_CHECK(cudaStreamSynchronize(stream));
  } else {
    AIR_CHECK(cudaDeviceSynchronize());
  }

  float vmin = 0.0f, vmax = 0.0f, hmax = 0.0f;
  double sx = 0.0, sz = 0.0, sw = 0.0;
  for (int k = 0; k < nz; ++k)
    for (int j = 0; j < ny; ++j)
      for (int i = 0; i < nx; ++i) {
        const size_t c = (size_t)air_index(i, j, k, nx, ny);
        if (hs[c]) continue;
        vmin = std::min(vmin, hv[c]);
        vmax = std::max(vmax, hv[c]);
        hmax = std::max(hmax, std::sqrt(hu[c] * hu[c] + hw[c] * hw[c]));
        if (hv[c] < -0.5f) {
          const double down = -(double)hv[c];
          sx += (i + 0.5) * cell_size * down;
          sz += (k + 0.5) * cell_size * down;
          sw += down;
        }
      }
  const double cx = sw > 1e-4 ? sx / sw : nx * 0.5 * cell_size;
  const double cz = sw > 1e-4 ? sz / sw : nz * 0.5 * cell_size;
  double swirl = 0.0;
  long long counted = 0;
  for (int k = 0; k < nz; ++k)
    for (int j = 0; j <= std::min(ny - 1, 3); ++j)
      for (int i = 0; i < nx; ++i) {
        const size_t c = (size_t)air_index(i, j, k, nx, ny);
        if (hs[c]) continue;
        const double ddx = (i + 0.5) * cell_size - cx, ddz = (k + 0.5) * cell_size - cz;
        const double r = std::sqrt(ddx * ddx + ddz * ddz);
        if (r > 1.2 * cell_size) {
          swirl += (hu[c] * ddx + hw[c] * ddz) / r;
          ++counted;
        }
      }
  s->min_vertical_velocity = vmin;
  s->max_vertical_velocity = vmax;
  s->max_horizontal_speed = hmax;
  s->mean_swirl_speed = counted > 0 ? (float)(swirl / (double)counted) : 0.0f;
}

AirFieldView OndrixAirField::view() const {
  AirFieldView a;
  if (!config.enabled || !allocated || u == nullptr || v == nullptr || w == nullptr) return a;
  a.active = 1;
  a.nx = nx;
  a.ny = ny;
  a.nz = nz;
  a.cell_size = cell_size;
  a.inv_cell_size = cell_size > 1e-6f ? 1.0f / cell_size : 0.0f;
  a.advect_strength = config.advect_strength;
  a.u = u;
  a.v = v;
  a.w = w;
  return a;
}

void OndrixAirField::destroy() noexcept {
  free_device_ptr(u);
  free_device_ptr(v);
  free_device_ptr(w);
  free_device_ptr(u_tmp);
  free_device_ptr(v_tmp);
  free_device_ptr(w_tmp);
  free_device_ptr(scratch);
  free_device_ptr(pressure);
  free_device_ptr(solid);
  if (ev_start != nullptr) discard_cuda_failure(cudaEventDestroy(ev_start));
  if (ev_stop != nullptr) discard_cuda_failure(cudaEventDestroy(ev_stop));
  ev_start = ev_stop = nullptr;
  allocated = 0;
  src_nx = src_ny = src_nz = 0;
  src_dx = 0.0f;
  nx = ny = nz = 0;
  cell_size = 0.0f;
  alloc_bytes = 0;
  active_downsample = 0;
  timing_pending = 0;
  timing_frame = -1;
  gpu_ms = 0.0;
}
