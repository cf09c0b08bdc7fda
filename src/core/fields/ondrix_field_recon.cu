// Field reconstructor: the record and its lifecycle, the particle, scale and level-set
// uploads, and the level set from particles.
//
// Level set from particles: every cell starts at F = 6 dx; each particle lowers the 3 x 3 x 3
// cells around its nearest cell to its distance minus R = 0.6 dx (clamped to [-F, F]),
// through an atomic minimum of order-preserving integer keys. Cells within 0.6 dx of that
// splat stay frozen while 8 Jacobi passes of an upwind eikonal update carry distances out to
// F; two smoothing passes (a quarter of the way to the six-neighbour mean) follow.
#include <math.h>
#include <cstdio>
#include <stdexcept>

#include "core/fields/ondrix_field_recon_detail.cuh"
#include "core/device/ondrix_ordered_key.cuh"

using namespace field_recon_detail;

namespace {

constexpr float kFrozenBandCells = 0.6f;
constexpr int kEikonalPasses = 8;
constexpr int kSmoothPasses = 2;
constexpr float kSmoothWeight = 0.25f;

__global__ void ONDRIX_LAUNCH_BOUNDS(kBlock1d)
    k_recon_sub_origin_soa(int n, float ox, float oy, float oz, float* px, float* py, float* pz) {
  const int64_t i = (int64_t)blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= n) return;
  px[i] -= ox;
  py[i] -= oy;
  pz[i] -= oz;
}

// Splits staged xyz triples into the position arrays (minus the origin) and, when `vel` and
// the velocity arrays are given, the velocity arrays.
__global__ void ONDRIX_LAUNCH_BOUNDS(kBlock1d)
    k_recon_deinterleave_sub(int n, const float* pos, const float* vel, float ox, float oy, float oz, float* px,
                             float* py, float* pz, float* vx, float* vy, float* vz) {
  const int64_t i = (int64_t)blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= n) return;
  px[i] = pos[3 * i] - ox;
  py[i] = pos[3 * i + 1] - oy;
  pz[i] = pos[3 * i + 2] - oz;
  if (vel != nullptr && vx != nullptr && vy != nullptr && vz != nullptr) {
    vx[i] = vel[3 * i];
    vy[i] = vel[3 * i + 1];
    vz[i] = vel[3 * i + 2];
  }
}

__global__ void ONDRIX_LAUNCH_BOUNDS(kBlock1d) k_recon_init_ord_phi(int cells, int32_t key, int32_t* phi) {
  const int64_t c = (int64_t)blockIdx.x * blockDim.x + threadIdx.x;
  if (c < cells) phi[c] = key;
}

// Nearest cell index of grid coordinate g: round(g) with halves away from zero, clamped in
// float to [-2, n + 1] first (any value there already touches no cell), so that far or huge
// coordinates convert safely on both backends.
__device__ inline int nearest_cell(float g, int n) {
  const float r = roundf(fminf(fmaxf(g, -2.0f), (float)n + 1.0f));
  return (int)r;
}

__global__ void ONDRIX_LAUNCH_BOUNDS(kBlock1d)
    k_recon_splat_phi(int n, int nx, int ny, int nz, float dx, float radius, float far, const float* px,
                      const float* py, const float* pz, int32_t* phi) {
  const int64_t t = (int64_t)blockIdx.x * blockDim.x + threadIdx.x;
  if (t >= n) return;
  const float x = px[t], y = py[t], z = pz[t];
  if (!isfinite(x) || !isfinite(y) || !isfinite(z)) return;
  const int ci = nearest_cell(x / dx - 0.5f, nx);
  const int cj = nearest_cell(y / dx - 0.5f, ny);
  const int ck = nearest_cell(z / dx - 0.5f, nz);
  const int i0 = max(ci - 1, 0), i1 = min(ci + 1, nx - 1);
  const int j0 = max(cj - 1, 0), j1 = min(cj + 1, ny - 1);
  const int k0 = max(ck - 1, 0), k1 = min(ck + 1, nz - 1);
  for (int k = k0; k <= k1; ++k)
    for (int j = j0; j <= j1; ++j)
      for (int i = i0; i <= i1; ++i) {
        const float ex = (i + 0.5f) * dx - x, ey = (j + 0.5f) * dx - y, ez = (k + 0.5f) * dx - z;
        float d = sqrtf(ex * ex + ey * ey + ez * ez) - radius;
        d = fminf(fmaxf(d, -far), far);
        const int32_t key = ordered_key_of(d);  // -0 and +0 both give key 0
        int32_t* cell = phi + ((int64_t)k * ny + j) * nx + i;
        if (key < atomicLoadRelaxed(cell)) atomicMin(cell, key);
      }
}

__global__ void ONDRIX_LAUNCH_BOUNDS(kBlock1d) k_recon_decode_phi(int cells, float* phi, float* seed) {
  const int64_t c = (int64_t)blockIdx.x * blockDim.x + threadIdx.x;
  if (c >= cells) return;
  const float v = float_of_ordered_key(reinterpret_cast<const int32_t*>(phi)[c]);
  phi[c] = v;
  seed[c] = v;
}

// Value of the neighbour of cell (i, j, k) at offset `d` along `axis`, index clamped to the grid.
__device__ inline float clamped_neighbour(const float* a, int i, int j, int k, int nx, int ny, int nz, int axis,
                                          int d) {
  int q[3] = {i, j, k};
  const int n[3] = {nx, ny, nz};
  q[axis] = min(max(q[axis] + d, 0), n[axis] - 1);
  return a[((int64_t)q[2] * ny + q[1]) * nx + q[0]];
}

__global__ void ONDRIX_LAUNCH_BOUNDS(kBlock3dThreads)
    k_recon_eikonal_pass(int nx, int ny, int nz, float dx, float far, float frozen, const float* seed, const float* src,
                         float* dst) {
  int i, j, k;
  if (!thread_index_3d(nx, ny, nz, i, j, k)) return;
  const int64_t c = ((int64_t)k * ny + j) * nx + i;
  const float s = seed[c];
  if (fabsf(s) <= frozen) {
    dst[c] = s;
    return;
  }
  const float cur = src[c];
  const bool inside = cur < 0.0f;
  float a[3];
  for (int axis = 0; axis < 3; ++axis) {
    const float lo = clamped_neighbour(src, i, j, k, nx, ny, nz, axis, -1);
    const float hi = clamped_neighbour(src, i, j, k, nx, ny, nz, axis, +1);
    a[axis] = inside ? -fmaxf(lo, hi) : fminf(lo, hi);
  }
  if (a[0] > a[1]) { const float t = a[0]; a[0] = a[1]; a[1] = t; }
  if (a[1] > a[2]) { const float t = a[1]; a[1] = a[2]; a[2] = t; }
  if (a[0] > a[1]) { const float t = a[0]; a[0] = a[1]; a[1] = t; }
  float t = a[0] + dx;
  if (t > a[1]) {
    const float d = a[1] - a[0];
    t = 0.5f * (a[0] + a[1] + sqrtf(fmaxf(0.0f, 2.0f * dx * dx - d * d)));
    if (t > a[2]) {
      const float S = a[0] + a[1] + a[2];
      const float Q = a[0] * a[0] + a[1] * a[1] + a[2] * a[2];
      t = (S + sqrtf(fmaxf(0.0f, S * S - 3.0f * (Q - dx * dx)))) / 3.0f;
    }
  }
  t = fminf(far, t);
  dst[c] = inside ? fminf(-t, -0.5f * dx) : fmaxf(t, 0.0f);
}

__global__ void ONDRIX_LAUNCH_BOUNDS(kBlock3dThreads)
    k_recon_smooth_phi(int nx, int ny, int nz, float far, float weight, const float* src, float* dst) {
  int i, j, k;
  if (!thread_index_3d(nx, ny, nz, i, j, k)) return;
  const int64_t c = ((int64_t)k * ny + j) * nx + i;
  float sum = 0.0f;
  for (int axis = 0; axis < 3; ++axis) {
    sum += clamped_neighbour(src, i, j, k, nx, ny, nz, axis, -1);
    sum += clamped_neighbour(src, i, j, k, nx, ny, nz, axis, +1);
  }
  const float v = src[c];
  const float m = sum * (1.0f / 6.0f);
  dst[c] = fminf(fmaxf(v + weight * (m - v), -far), far);
}

}  // namespace

namespace field_recon_detail {

GridCounts checked_grid_sizes(int nx, int ny, int nz) {
  const GridCounts g = grid_counts(nx, ny, nz);
  for (int a = 0; a < 3; ++a) {
    if (g.faces[a] > kIndexLimit32) {
      char text[160];
      std::snprintf(text, sizeof(text), "Grid dimensions exceed 32-bit index limit (%s faces)",
                    cell_count_text(int64_t(nx) + (a == 0), int64_t(ny) + (a == 1), int64_t(nz) + (a == 2)).c_str());
      throw std::runtime_error(text);
    }
  }
  return g;
}

}  // namespace field_recon_detail

// ---- Record and lifecycle ------------------------------------------------------------------

OndrixFieldReconstructor::OndrixFieldReconstructor() = default;

OndrixFieldReconstructor::~OndrixFieldReconstructor() { release(); }

OndrixFieldReconstructor::Impl* OndrixFieldReconstructor::ensure_impl(int device, cudaStream_t stream) {
  if (!impl_) impl_.reset(new Impl());
  impl_->device = device;
  impl_->stream = stream;
  ONDRIX_CUDA_CHECK_AT(cudaSetDevice(device), kUnit);
  return impl_.get();
}

void OndrixFieldReconstructor::release() noexcept {
  if (!impl_) return;
  const TeardownErrorScope teardown;
  if (impl_->stream != nullptr) {
    cudaSetDevice(impl_->device);
    cudaStreamSynchronize(impl_->stream);
  }
  impl_->for_each_buffer([](DeviceScratchSlab& s) { s.release(); });
  impl_.reset();
}

void OndrixFieldReconstructor::reset_history() noexcept {
  if (!impl_) return;
  impl_->history_valid = 0;
  impl_->result_pending = 0;
  impl_->has_mac_vel = 0;
}

void OndrixFieldReconstructor::commit_history() noexcept {
  if (!impl_ || !impl_->result_pending) return;
  Impl& r = *impl_;
  r.old_slot = 1 - r.current_slot();
  r.history_valid = 1;
  r.history_grid = r.pending_grid;
  r.result_pending = 0;
}

size_t OndrixFieldReconstructor::alloc_bytes() const {
  if (!impl_) return 0;
  size_t bytes = 0;
  impl_->for_each_buffer([&](DeviceScratchSlab& s) { bytes += s.capacity; });
  return bytes;
}

// ---- Accessors -----------------------------------------------------------------------------

int OndrixFieldReconstructor::num_particles() const { return impl_ ? impl_->particle_count : 0; }
bool OndrixFieldReconstructor::has_mac_vel() const { return impl_ && impl_->has_mac_vel; }
int OndrixFieldReconstructor::grid_nx() const { return impl_ ? impl_->nx : 0; }
int OndrixFieldReconstructor::grid_ny() const { return impl_ ? impl_->ny : 0; }
int OndrixFieldReconstructor::grid_nz() const { return impl_ ? impl_->nz : 0; }
float OndrixFieldReconstructor::grid_dx() const { return impl_ ? impl_->dx : 0.0f; }

const float* OndrixFieldReconstructor::d_px() const { return impl_ ? impl_->px.as<float>() : nullptr; }
const float* OndrixFieldReconstructor::d_py() const { return impl_ ? impl_->py.as<float>() : nullptr; }
const float* OndrixFieldReconstructor::d_pz() const { return impl_ ? impl_->pz.as<float>() : nullptr; }
const float* OndrixFieldReconstructor::d_phi() const { return impl_ ? impl_->phi.as<float>() : nullptr; }
const float* OndrixFieldReconstructor::d_pscale() const {
  return impl_ && impl_->has_pscale ? impl_->pscale.as<float>() : nullptr;
}

namespace {

const float* face_velocity(const std::unique_ptr<OndrixFieldReconstructor::Impl>& r, int axis, bool previous) {
  if (!r || !r->has_mac_vel) return nullptr;
  return r->vel[axis][previous ? r->previous_slot() : r->current_slot()].as<float>();
}

const uint8_t* face_flags(const std::unique_ptr<OndrixFieldReconstructor::Impl>& r, int axis) {
  if (!r || !r->has_mac_vel) return nullptr;
  return r->flags[axis][r->current_slot()].as<uint8_t>();
}

}  // namespace

const float* OndrixFieldReconstructor::d_u() const { return face_velocity(impl_, 0, false); }
const float* OndrixFieldReconstructor::d_v() const { return face_velocity(impl_, 1, false); }
const float* OndrixFieldReconstructor::d_w() const { return face_velocity(impl_, 2, false); }
const float* OndrixFieldReconstructor::d_u_old() const { return face_velocity(impl_, 0, true); }
const float* OndrixFieldReconstructor::d_v_old() const { return face_velocity(impl_, 1, true); }
const float* OndrixFieldReconstructor::d_w_old() const { return face_velocity(impl_, 2, true); }
const uint8_t* OndrixFieldReconstructor::d_flags_u() const { return face_flags(impl_, 0); }
const uint8_t* OndrixFieldReconstructor::d_flags_v() const { return face_flags(impl_, 1); }
const uint8_t* OndrixFieldReconstructor::d_flags_w() const { return face_flags(impl_, 2); }

// ---- Uploads -------------------------------------------------------------------------------
// The held count is cleared before the buffers grow and set once they hold the new data, so
// a failed allocation leaves no particles rather than a count over absent arrays.

void OndrixFieldReconstructor::upload_soa_world(int device, cudaStream_t stream, const float* px, const float* py,
                                                const float* pz, const float* vx, const float* vy, const float* vz,
                                                uint64_t count, const float* origin) {
  Impl& r = *ensure_impl(device, stream);
  const int32_t n = clamp_count(count);
  r.has_mac_vel = 0;
  r.particle_count = 0;
  r.has_particle_velocity = 0;
  if (n == 0 || px == nullptr || py == nullptr || pz == nullptr) return;
  const bool with_vel = vx != nullptr && vy != nullptr && vz != nullptr;
  const size_t bytes = sizeof(float) * (size_t)n;
  DeviceScratchSlab* pos[3] = {&r.px, &r.py, &r.pz};
  const float* pos_src[3] = {px, py, pz};
  DeviceScratchSlab* vel[3] = {&r.vx, &r.vy, &r.vz};
  const float* vel_src[3] = {vx, vy, vz};
  for (int a = 0; a < 3; ++a) {
    pos[a]->ensure_with_headroom(bytes);
    copy_to_device(*pos[a], pos_src[a], bytes, stream);
  }
  if (with_vel) {
    for (int a = 0; a < 3; ++a) {
      vel[a]->ensure_with_headroom(bytes);
      copy_to_device(*vel[a], vel_src[a], bytes, stream);
    }
  }
  if (origin != nullptr && (origin[0] != 0.0f || origin[1] != 0.0f || origin[2] != 0.0f)) {
    ONDRIX_LAUNCH(k_recon_sub_origin_soa, blocks_1d(n), kBlock1d, 0, stream)
    (n, origin[0], origin[1], origin[2], r.px.as<float>(), r.py.as<float>(), r.pz.as<float>());
    ONDRIX_CUDA_CHECK_LAUNCHES_AT(kUnit);
  }
  r.particle_count = n;
  r.has_particle_velocity = with_vel ? 1 : 0;
}

void OndrixFieldReconstructor::upload_interleaved_world(int device, cudaStream_t stream, const float* pos_xyz,
                                                        const float* vel_xyz, uint64_t count, const float* origin) {
  Impl& r = *ensure_impl(device, stream);
  const int32_t n = clamp_count(count);
  r.has_mac_vel = 0;
  r.particle_count = 0;
  r.has_particle_velocity = 0;
  if (n == 0 || pos_xyz == nullptr) return;
  const bool with_vel = vel_xyz != nullptr;
  const size_t bytes = 3 * sizeof(float) * (size_t)n;
  r.staging.ensure_with_headroom(with_vel ? 2 * bytes : bytes);
  copy_to_device(r.staging, pos_xyz, bytes, stream);
  float* staged_vel = nullptr;
  if (with_vel) {
    staged_vel = r.staging.as<float>() + 3 * (size_t)n;
    ONDRIX_CUDA_CHECK_AT(cudaMemcpyAsync(staged_vel, vel_xyz, bytes, cudaMemcpyHostToDevice, stream), kUnit);
  }
  for (DeviceScratchSlab* s : {&r.px, &r.py, &r.pz}) s->ensure_with_headroom(bytes / 3);
  if (with_vel)
    for (DeviceScratchSlab* s : {&r.vx, &r.vy, &r.vz}) s->ensure_with_headroom(bytes / 3);
  const float o[3] = {origin ? origin[0] : 0.0f, origin ? origin[1] : 0.0f, origin ? origin[2] : 0.0f};
  ONDRIX_LAUNCH(k_recon_deinterleave_sub, blocks_1d(n), kBlock1d, 0, stream)
  (n, r.staging.as<float>(), staged_vel, o[0], o[1], o[2], r.px.as<float>(), r.py.as<float>(), r.pz.as<float>(),
   with_vel ? r.vx.as<float>() : nullptr, with_vel ? r.vy.as<float>() : nullptr,
   with_vel ? r.vz.as<float>() : nullptr);
  ONDRIX_CUDA_CHECK_LAUNCHES_AT(kUnit);
  r.particle_count = n;
  r.has_particle_velocity = with_vel ? 1 : 0;
}

void OndrixFieldReconstructor::upload_pscale(int device, cudaStream_t stream, const float* pscale, uint64_t count) {
  Impl& r = *ensure_impl(device, stream);
  const int32_t m = clamp_count(count);
  r.has_pscale = 0;
  if (m < 1 || pscale == nullptr) return;
  const size_t bytes = sizeof(float) * (size_t)m;
  r.pscale.ensure_with_headroom(bytes);
  copy_to_device(r.pscale, pscale, bytes, stream);
  r.has_pscale = 1;
}

void OndrixFieldReconstructor::upload_phi_only(int device, cudaStream_t stream, const float* phi, int nx, int ny,
                                               int nz, float dx) {
  const bool usable = phi != nullptr && usable_grid(nx, ny, nz, dx);
  const GridCounts g = usable ? checked_grid_sizes(nx, ny, nz) : GridCounts{};
  Impl& r = *ensure_impl(device, stream);
  if (!usable) return;
  const size_t bytes = sizeof(float) * (size_t)g.cells;
  r.phi.ensure_with_headroom(bytes);
  copy_to_device(r.phi, phi, bytes, stream);
  r.set_grid(nx, ny, nz, dx);
  ONDRIX_CUDA_CHECK_LAUNCHES_AT(kUnit);
}

// ---- Level set from particles --------------------------------------------------------------

void OndrixFieldReconstructor::reconstruct_phi_and_mac_vel(int device, cudaStream_t stream, int nx, int ny, int nz,
                                                           float dx) {
  const bool usable = usable_grid(nx, ny, nz, dx);
  const GridCounts g = usable ? checked_grid_sizes(nx, ny, nz) : GridCounts{};
  Impl& r = *ensure_impl(device, stream);
  if (!usable) return;
  const bool fresh = r.starts_history(nx, ny, nz, dx);
  r.has_mac_vel = 0;
  const size_t cell_bytes = sizeof(float) * (size_t)g.cells;
  r.phi.ensure_with_headroom(cell_bytes);
  r.phi_tmp.ensure_with_headroom(cell_bytes);
  r.phi_seed.ensure_with_headroom(cell_bytes);
  const uint8_t* prev[3];
  const int slot = r.begin_result(g, fresh, prev);
  r.set_grid(nx, ny, nz, dx);

  const int cells = (int)g.cells;
  const float far = kFarCells * dx;
  float* phi = r.phi.as<float>();
  float* tmp = r.phi_tmp.as<float>();
  const float* seed = r.phi_seed.as<float>();
  ONDRIX_LAUNCH(k_recon_init_ord_phi, blocks_1d(cells), kBlock1d, 0, stream)
  (cells, ordered_key_of(far), reinterpret_cast<int32_t*>(phi));
  if (r.particle_count > 0) {
    ONDRIX_LAUNCH(k_recon_splat_phi, blocks_1d(r.particle_count), kBlock1d, 0, stream)
    (r.particle_count, nx, ny, nz, dx, kParticleRadiusCells * dx, far, r.px.as<float>(), r.py.as<float>(),
     r.pz.as<float>(), reinterpret_cast<int32_t*>(phi));
  }
  ONDRIX_LAUNCH(k_recon_decode_phi, blocks_1d(cells), kBlock1d, 0, stream)(cells, phi, r.phi_seed.as<float>());
  const dim3 grid = grid_3d(nx, ny, nz);
  for (int pass = 0; pass < kEikonalPasses; ++pass) {
    const bool forward = (pass % 2) == 0;
    ONDRIX_LAUNCH(k_recon_eikonal_pass, grid, block_3d(), 0, stream)
    (nx, ny, nz, dx, far, kFrozenBandCells * dx, seed, forward ? phi : tmp, forward ? tmp : phi);
  }
  for (int pass = 0; pass < kSmoothPasses; ++pass) {
    const bool forward = (pass % 2) == 0;
    ONDRIX_LAUNCH(k_recon_smooth_phi, grid, block_3d(), 0, stream)
    (nx, ny, nz, far, kSmoothWeight, forward ? phi : tmp, forward ? tmp : phi);
  }

  r.particle_faces_into(slot, !fresh, prev);
  ONDRIX_CUDA_CHECK_LAUNCHES_AT(kUnit);
  r.hold_result(fresh);
  r.has_mac_vel = 1;
}
