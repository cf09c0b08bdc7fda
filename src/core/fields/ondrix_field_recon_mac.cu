// Field reconstructor, face stage: particle velocities splatted onto the staggered faces with
// trilinear weights and normalised (flag 1 where the weight exceeds 1e-6), or dense cell
// velocities averaged onto the faces (valid near the liquid or where the velocity is not
// negligible); then three six-neighbour extrapolation passes carry valid velocities three
// faces into empty regions. The two-slot history keeps the previous result: faces with data
// now that were valid before carry flag 3.
#include <math.h>

#include "core/fields/ondrix_field_recon_detail.cuh"
#include "core/fields/flip_solver_grid.cuh"

using namespace field_recon_detail;

namespace {

constexpr float kMinFaceWeight = 1e-6f;
constexpr int kExtrapolationPasses = 3;
constexpr float kDenseNearLiquidCells = 1.5f;
constexpr float kDenseMinSpeed = 1e-4f;

constexpr uint8_t kFlagValid = 1;
constexpr uint8_t kFlagValidBefore = 3;

// Trilinear base face and fractions along one axis of grid coordinate g: floor of `g - shift`
// clamped in float to [0, hi] before converting, fraction clamped to [0, 1].
__device__ inline int face_base(float g, float shift, int hi, float& frac) {
  const float s = g - shift;
  const int b = flip_grid::floor_clamped(s, 0, hi);
  frac = fminf(fmaxf(s - (float)b, 0.0f), 1.0f);
  return b;
}

// Adds one velocity component with its weight to the 8 faces of face grid `axis` around
// grid point g.
__device__ inline void splat_face_axis(int axis, const float g[3], float value, int nx, int ny, int nz, float* vel,
                                       float* weight) {
  const int n[3] = {nx, ny, nz};
  int b[3];
  float f[3];
  for (int a = 0; a < 3; ++a)
    b[a] = a == axis ? face_base(g[a], 0.0f, n[a] - 1, f[a]) : face_base(g[a], 0.5f, n[a] - 2, f[a]);
  int fx, fy, fz;
  face_dims(nx, ny, nz, axis, fx, fy, fz);
  for (int c = 0; c < 2; ++c)
    for (int bb = 0; bb < 2; ++bb)
      for (int a = 0; a < 2; ++a) {
        const float w = (a ? f[0] : 1.0f - f[0]) * (bb ? f[1] : 1.0f - f[1]) * (c ? f[2] : 1.0f - f[2]);
        const int64_t idx = ((int64_t)(b[2] + c) * fy + (b[1] + bb)) * fx + (b[0] + a);
        atomicAdd(&vel[idx], value * w);
        atomicAdd(&weight[idx], w);
      }
}

__global__ void ONDRIX_LAUNCH_BOUNDS(kBlock1d)
    k_recon_p2g_mac(int n, int nx, int ny, int nz, float inv_dx, const float* px, const float* py, const float* pz,
                    const float* vx, const float* vy, const float* vz, float* u, float* v, float* w, float* weight_u,
                    float* weight_v, float* weight_w) {
  const int64_t t = (int64_t)blockIdx.x * blockDim.x + threadIdx.x;
  if (t >= n) return;
  const float g[3] = {px[t] * inv_dx, py[t] * inv_dx, pz[t] * inv_dx};
  const float vel[3] = {vx[t], vy[t], vz[t]};
  for (int a = 0; a < 3; ++a)
    if (!isfinite(g[a]) || !isfinite(vel[a])) return;
  splat_face_axis(0, g, vel[0], nx, ny, nz, u, weight_u);
  splat_face_axis(1, g, vel[1], nx, ny, nz, v, weight_v);
  splat_face_axis(2, g, vel[2], nx, ny, nz, w, weight_w);
}

__device__ inline uint8_t valid_flag(const uint8_t* prev_flags, int64_t f) {
  return prev_flags != nullptr && (prev_flags[f] & kFlagValid) ? kFlagValidBefore : kFlagValid;
}

// Divides the summed velocity by the summed weight; faces with a weight of 1e-6 or less get
// velocity 0 and flag 0. `prev_flags` is null unless the previous result counts.
__global__ void ONDRIX_LAUNCH_BOUNDS(kBlock1d)
    k_recon_norm_mac(int count, const float* weight, const uint8_t* prev_flags, float* vel, uint8_t* flags) {
  const int64_t f = (int64_t)blockIdx.x * blockDim.x + threadIdx.x;
  if (f >= count) return;
  const float w = weight[f];
  if (w > kMinFaceWeight) {
    vel[f] = vel[f] / w;
    flags[f] = valid_flag(prev_flags, f);
  } else {
    vel[f] = 0.0f;
    flags[f] = 0;
  }
}

__global__ void ONDRIX_LAUNCH_BOUNDS(kBlock3dThreads)
    k_recon_extrap_face(int fx, int fy, int fz, const float* vel, const uint8_t* flags, float* out,
                        uint8_t* out_flags) {
  int i, j, k;
  if (!thread_index_3d(fx, fy, fz, i, j, k)) return;
  flip_grid::extrapolate_face_at(i, j, k, fx, fy, fz, vel, flags, out, out_flags);
}

// Face (i, j, k) of `axis` from the two cells beside it (a border face uses its border cell
// twice): the mean of their velocity component (0 without cell velocities or when not
// finite), valid when either cell's phi is within 1.5 dx of the liquid or the velocity
// exceeds 1e-4 in magnitude.
__device__ inline void cell_to_face(int axis, int i, int j, int k, int nx, int ny, int nz, float dx, const float* phi,
                                    const float* cell_vel, const uint8_t* prev_flags, float* vel, uint8_t* flags) {
  int fx, fy, fz;
  face_dims(nx, ny, nz, axis, fx, fy, fz);
  const int64_t f = ((int64_t)k * fy + j) * fx + i;
  const int n[3] = {nx, ny, nz};
  int lo[3] = {i, j, k}, hi[3] = {i, j, k};
  lo[axis] = max(lo[axis] - 1, 0);
  hi[axis] = min(hi[axis], n[axis] - 1);
  const int64_t cl = ((int64_t)lo[2] * ny + lo[1]) * nx + lo[0];
  const int64_t cr = ((int64_t)hi[2] * ny + hi[1]) * nx + hi[0];
  float v = cell_vel != nullptr ? 0.5f * (cell_vel[cl] + cell_vel[cr]) : 0.0f;
  if (!isfinite(v)) v = 0.0f;
  vel[f] = v;
  const float near = kDenseNearLiquidCells * dx;
  const bool valid = phi[cl] <= near || phi[cr] <= near || fabsf(v) > kDenseMinSpeed;
  flags[f] = valid ? valid_flag(prev_flags, f) : 0;
}

__global__ void ONDRIX_LAUNCH_BOUNDS(kBlock3dThreads)
    k_recon_cell_to_mac_u(int nx, int ny, int nz, float dx, const float* phi, const float* cell_vx,
                          const uint8_t* prev_flags, float* u, uint8_t* flags) {
  int i, j, k;
  if (!thread_index_3d(nx + 1, ny, nz, i, j, k)) return;
  cell_to_face(0, i, j, k, nx, ny, nz, dx, phi, cell_vx, prev_flags, u, flags);
}

__global__ void ONDRIX_LAUNCH_BOUNDS(kBlock3dThreads)
    k_recon_cell_to_mac_v(int nx, int ny, int nz, float dx, const float* phi, const float* cell_vy,
                          const uint8_t* prev_flags, float* v, uint8_t* flags) {
  int i, j, k;
  if (!thread_index_3d(nx, ny + 1, nz, i, j, k)) return;
  cell_to_face(1, i, j, k, nx, ny, nz, dx, phi, cell_vy, prev_flags, v, flags);
}

__global__ void ONDRIX_LAUNCH_BOUNDS(kBlock3dThreads)
    k_recon_cell_to_mac_w(int nx, int ny, int nz, float dx, const float* phi, const float* cell_vz,
                          const uint8_t* prev_flags, float* w, uint8_t* flags) {
  int i, j, k;
  if (!thread_index_3d(nx, ny, nz + 1, i, j, k)) return;
  cell_to_face(2, i, j, k, nx, ny, nz, dx, phi, cell_vz, prev_flags, w, flags);
}

// Replaces every non-finite cell by `value`.
__global__ void ONDRIX_LAUNCH_BOUNDS(kBlock1d) k_recon_sanitize_phi(int count, float value, float* phi) {
  const int64_t c = (int64_t)blockIdx.x * blockDim.x + threadIdx.x;
  if (c < count && !isfinite(phi[c])) phi[c] = value;
}

// Three extrapolation passes over each face grid, ping-ponging between the output arrays
// and the scratch arrays; the result is copied back into the output arrays.
void extrapolate_faces(int nx, int ny, int nz, float* const vel[3], uint8_t* const flags[3], float* const scratch[3],
                       uint8_t* const scratch_flags[3], cudaStream_t stream) {
  for (int pass = 0; pass < kExtrapolationPasses; ++pass) {
    const bool forward = (pass % 2) == 0;
    for (int a = 0; a < 3; ++a) {
      int fx, fy, fz;
      face_dims(nx, ny, nz, a, fx, fy, fz);
      ONDRIX_LAUNCH(k_recon_extrap_face, grid_3d(fx, fy, fz), block_3d(), 0, stream)
      (fx, fy, fz, forward ? vel[a] : scratch[a], forward ? flags[a] : scratch_flags[a],
       forward ? scratch[a] : vel[a], forward ? scratch_flags[a] : flags[a]);
    }
  }
  const GridCounts g = grid_counts(nx, ny, nz);
  for (int a = 0; a < 3; ++a) {
    const size_t faces = (size_t)g.faces[a];
    ONDRIX_CUDA_CHECK_AT(
        cudaMemcpyAsync(vel[a], scratch[a], sizeof(float) * faces, cudaMemcpyDeviceToDevice, stream), kUnit);
    ONDRIX_CUDA_CHECK_AT(cudaMemcpyAsync(flags[a], scratch_flags[a], faces, cudaMemcpyDeviceToDevice, stream), kUnit);
  }
}

}  // namespace

void recon_run_mac_splat_and_extrap(int count, int nx, int ny, int nz, float dx, const float* px, const float* py,
                                    const float* pz, const float* vx, const float* vy, const float* vz,
                                    bool keep_prev, const uint8_t* prev_flags_u, const uint8_t* prev_flags_v,
                                    const uint8_t* prev_flags_w, float* u, float* v, float* w, float* weight_u,
                                    float* weight_v, float* weight_w, uint8_t* flags_u, uint8_t* flags_v,
                                    uint8_t* flags_w, uint8_t* flags_tmp_u, uint8_t* flags_tmp_v,
                                    uint8_t* flags_tmp_w, cudaStream_t stream) {
  const GridCounts g = grid_counts(nx, ny, nz);
  float* const vel[3] = {u, v, w};
  float* const weight[3] = {weight_u, weight_v, weight_w};
  uint8_t* const flags[3] = {flags_u, flags_v, flags_w};
  uint8_t* const flags_tmp[3] = {flags_tmp_u, flags_tmp_v, flags_tmp_w};
  const uint8_t* const prev[3] = {prev_flags_u, prev_flags_v, prev_flags_w};
  for (int a = 0; a < 3; ++a) {
    ONDRIX_CUDA_CHECK_AT(cudaMemsetAsync(vel[a], 0, sizeof(float) * (size_t)g.faces[a], stream), kUnit);
    ONDRIX_CUDA_CHECK_AT(cudaMemsetAsync(weight[a], 0, sizeof(float) * (size_t)g.faces[a], stream), kUnit);
  }
  if (count > 0 && vx != nullptr && vy != nullptr && vz != nullptr) {
    ONDRIX_LAUNCH(k_recon_p2g_mac, blocks_1d(count), kBlock1d, 0, stream)
    (count, nx, ny, nz, 1.0f / dx, px, py, pz, vx, vy, vz, u, v, w, weight_u, weight_v, weight_w);
  }
  for (int a = 0; a < 3; ++a) {
    const int faces = (int)g.faces[a];
    ONDRIX_LAUNCH(k_recon_norm_mac, blocks_1d(faces), kBlock1d, 0, stream)
    (faces, weight[a], keep_prev ? prev[a] : nullptr, vel[a], flags[a]);
  }
  extrapolate_faces(nx, ny, nz, vel, flags, weight, flags_tmp, stream);
  ONDRIX_CUDA_CHECK_LAUNCHES_AT(kUnit);
}

// ---- Record helpers ------------------------------------------------------------------------

void OndrixFieldReconstructor::Impl::ensure_face_buffers(const GridCounts& g, int slot, bool both_slots) {
  for (int a = 0; a < 3; ++a) {
    const size_t faces = (size_t)g.faces[a];
    for (int s = 0; s < 2; ++s) {
      if (s != slot && !both_slots) continue;
      vel[a][s].ensure_with_headroom(sizeof(float) * faces);
      flags[a][s].ensure_with_headroom(faces);
    }
    weight[a].ensure_with_headroom(sizeof(float) * faces);
    flags_tmp[a].ensure_with_headroom(faces);
  }
}

void OndrixFieldReconstructor::Impl::particle_faces_into(int slot, bool keep_prev, const uint8_t* const prev[3]) {
  const bool with_vel = has_particle_velocity && particle_count > 0;
  recon_run_mac_splat_and_extrap(
      particle_count, nx, ny, nz, dx, px.as<float>(), py.as<float>(), pz.as<float>(),
      with_vel ? vx.as<float>() : nullptr, with_vel ? vy.as<float>() : nullptr, with_vel ? vz.as<float>() : nullptr,
      keep_prev, prev[0], prev[1], prev[2], vel[0][slot].as<float>(), vel[1][slot].as<float>(),
      vel[2][slot].as<float>(), weight[0].as<float>(), weight[1].as<float>(), weight[2].as<float>(),
      flags[0][slot].as<uint8_t>(), flags[1][slot].as<uint8_t>(), flags[2][slot].as<uint8_t>(),
      flags_tmp[0].as<uint8_t>(), flags_tmp[1].as<uint8_t>(), flags_tmp[2].as<uint8_t>(), stream);
}

int OndrixFieldReconstructor::Impl::begin_result(const GridCounts& g, bool fresh, const uint8_t* prev[3]) {
  const int slot = history_valid ? old_slot : 0;
  ensure_face_buffers(g, slot, !history_valid);
  for (int a = 0; a < 3; ++a) prev[a] = fresh ? nullptr : flags[a][1 - old_slot].as<uint8_t>();
  return slot;
}

void OndrixFieldReconstructor::Impl::hold_result(bool fresh) {
  result_pending = 1;
  pending_grid = Grid{nx, ny, nz, dx};
  newest_alone = fresh ? 1 : 0;
}

// ---- Entry points --------------------------------------------------------------------------

void OndrixFieldReconstructor::reconstruct_mac_vel_only(int device, cudaStream_t stream, int nx, int ny, int nz,
                                                        float dx) {
  const bool usable = usable_grid(nx, ny, nz, dx);
  const GridCounts g = usable ? checked_grid_sizes(nx, ny, nz) : GridCounts{};
  Impl& r = *ensure_impl(device, stream);
  r.has_mac_vel = 0;
  if (!usable || !r.has_particle_velocity || r.particle_count <= 0) return;
  // Slot 0 may hold the history's last result: the history ends here.
  r.history_valid = 0;
  r.result_pending = 0;
  r.ensure_face_buffers(g, 0, false);
  r.set_grid(nx, ny, nz, dx);
  const uint8_t* const none[3] = {nullptr, nullptr, nullptr};
  r.particle_faces_into(0, false, none);
  r.old_slot = 1;
  r.newest_alone = 1;
  r.has_mac_vel = 1;
}

void OndrixFieldReconstructor::upload_dense_fields(int device, cudaStream_t stream, const float* phi, const float* vx,
                                                   const float* vy, const float* vz, int nx, int ny, int nz,
                                                   float dx) {
  const bool usable = phi != nullptr && usable_grid(nx, ny, nz, dx);
  const GridCounts g = usable ? checked_grid_sizes(nx, ny, nz) : GridCounts{};
  Impl& r = *ensure_impl(device, stream);
  if (!usable) return;
  const bool fresh = r.starts_history(nx, ny, nz, dx);
  r.has_mac_vel = 0;
  r.particle_count = 0;
  r.has_pscale = 0;
  const bool with_vel = vx != nullptr && vy != nullptr && vz != nullptr;
  r.has_particle_velocity = with_vel ? 1 : 0;

  const int cells = (int)g.cells;
  const size_t cell_bytes = sizeof(float) * (size_t)g.cells;
  r.phi.ensure_with_headroom(cell_bytes);
  copy_to_device(r.phi, phi, cell_bytes, stream);
  ONDRIX_LAUNCH(k_recon_sanitize_phi, blocks_1d(cells), kBlock1d, 0, stream)
  (cells, kFarCells * dx, r.phi.as<float>());
  const uint8_t* prev[3];
  const int slot = r.begin_result(g, fresh, prev);
  DeviceScratchSlab* cell_vel[3] = {&r.cell_vx, &r.cell_vy, &r.cell_vz};
  const float* cell_src[3] = {vx, vy, vz};
  if (with_vel) {
    for (int a = 0; a < 3; ++a) {
      cell_vel[a]->ensure_with_headroom(cell_bytes);
      copy_to_device(*cell_vel[a], cell_src[a], cell_bytes, stream);
    }
  }
  r.set_grid(nx, ny, nz, dx);

  float* vel[3];
  uint8_t* flags[3];
  float* scratch[3];
  uint8_t* scratch_flags[3];
  for (int a = 0; a < 3; ++a) {
    vel[a] = r.vel[a][slot].as<float>();
    flags[a] = r.flags[a][slot].as<uint8_t>();
    scratch[a] = r.weight[a].as<float>();
    scratch_flags[a] = r.flags_tmp[a].as<uint8_t>();
  }
  const float* p = r.phi.as<float>();
  const float* cv[3];
  for (int a = 0; a < 3; ++a) cv[a] = with_vel ? cell_vel[a]->as<float>() : nullptr;
  ONDRIX_LAUNCH(k_recon_cell_to_mac_u, grid_3d(nx + 1, ny, nz), block_3d(), 0, stream)
  (nx, ny, nz, dx, p, cv[0], prev[0], vel[0], flags[0]);
  ONDRIX_LAUNCH(k_recon_cell_to_mac_v, grid_3d(nx, ny + 1, nz), block_3d(), 0, stream)
  (nx, ny, nz, dx, p, cv[1], prev[1], vel[1], flags[1]);
  ONDRIX_LAUNCH(k_recon_cell_to_mac_w, grid_3d(nx, ny, nz + 1), block_3d(), 0, stream)
  (nx, ny, nz, dx, p, cv[2], prev[2], vel[2], flags[2]);
  extrapolate_faces(nx, ny, nz, vel, flags, scratch, scratch_flags, stream);
  ONDRIX_CUDA_CHECK_LAUNCHES_AT(kUnit);
  r.hold_result(fresh);
  r.has_mac_vel = 1;
}
