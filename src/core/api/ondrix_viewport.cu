// Thinned particle downloads on the GPU. Each particle is kept when a seeded hash of its
// stable id falls below a threshold, so the sample is spread evenly over the liquid and the
// same particles stay selected from frame to frame. Kept particles are compacted per block
// (one ballot per warp, one atomic add per block), their requested channels packed into the
// object's device buffers, then copied to its host buffers; only the 4-byte kept count is
// read back before the channel copies.
#include <algorithm>
#include <chrono>
#include <cmath>

#include "core/api/ondrix_fluid.h"
#include "core/api/ondrix_viewport.cuh"
#include "core/api/ondrix_whitewater.h"

namespace {

constexpr const char* kUnit = "src/core/api/ondrix_viewport";
constexpr int kThinBlock = 512;  // 16 warps
constexpr int kThinWarps = kThinBlock / 32;

template <class T>
T* ensure_channel(DeviceScratchSlab& dev, PinnedHostSlab& host, int64_t count, int components, bool pinned) {
  const size_t bytes = static_cast<size_t>(count) * components * sizeof(T);
  dev.ensure_growing(bytes);
  host.ensure_growing(bytes, pinned);
  return dev.as<T>();
}

template <class T>
void copy_channel(const T* dev, PinnedHostSlab& host, int64_t count, int components, cudaStream_t stream,
                  const T*& field) {
  if (dev == nullptr) return;
  ONDRIX_CUDA_CHECK_AT(cudaMemcpyAsync(host.ptr, dev, static_cast<size_t>(count) * components * sizeof(T),
                                       cudaMemcpyDeviceToHost, stream),
                       kUnit);
  field = host.as<T>();
}

// Everything the FLIP packing kernels read, by value.
struct FlipPackParams {
  int n;
  const float *px, *py, *pz, *vx, *vy, *vz;
  const uint32_t *id_lo, *id_hi;
  const float* age;
  const float* phi;  // only in oversampled surface mode
  const float *u, *v, *w;
  int nx, ny, nz;
  float dx;
  float origin[3];
  float radius, band_scale, band_width;
  float speed_max, ref_height, sim_time;
  int color_mode;
  uint64_t seed_hash;
  uint32_t threshold;
  int64_t capacity;
  ViewportCopyTargets out;
};

// Trilinear sample at a grid coordinate; the lower corner is clamped to [0, dim - 2] and the
// fractions to [0, 1].
__device__ inline float vt_sample(const float* a, int ax, int ay, int az, float gx, float gy, float gz) {
  const float g[3] = {gx, gy, gz};
  const int dims[3] = {ax, ay, az};
  int i0[3], i1[3];
  float f[3];
  for (int d = 0; d < 3; ++d) {
    const int hi = dims[d] - 2 > 0 ? dims[d] - 2 : 0;
    float fl = floorf(g[d]);
    fl = fminf(fmaxf(fl, 0.0f), static_cast<float>(hi));  // clamp before converting
    i0[d] = static_cast<int>(fl);
    i1[d] = i0[d] + 1 < dims[d] ? i0[d] + 1 : i0[d];
    f[d] = fminf(fmaxf(g[d] - fl, 0.0f), 1.0f);
  }
  auto at = [&](int i, int j, int k) { return a[(static_cast<int64_t>(k) * ay + j) * ax + i]; };
  const float c00 = at(i0[0], i0[1], i0[2]) * (1 - f[0]) + at(i1[0], i0[1], i0[2]) * f[0];
  const float c10 = at(i0[0], i1[1], i0[2]) * (1 - f[0]) + at(i1[0], i1[1], i0[2]) * f[0];
  const float c01 = at(i0[0], i0[1], i1[2]) * (1 - f[0]) + at(i1[0], i0[1], i1[2]) * f[0];
  const float c11 = at(i0[0], i1[1], i1[2]) * (1 - f[0]) + at(i1[0], i1[1], i1[2]) * f[0];
  const float c0 = c00 * (1 - f[1]) + c10 * f[1];
  const float c1 = c01 * (1 - f[1]) + c11 * f[1];
  return c0 * (1 - f[2]) + c1 * f[2];
}

// Curl of the staggered face velocities at a grid-relative position: central differences
// one cell either side, each face array sampled at its own staggering.
__device__ inline void vt_curl(const float* u, const float* v, const float* w, int nx, int ny, int nz, float dx,
                               float x, float y, float z, float curl[3]) {
  const float gx = x / dx, gy = y / dx, gz = z / dx;
  auto U = [&](float a, float b, float c) { return vt_sample(u, nx + 1, ny, nz, a, b - 0.5f, c - 0.5f); };
  auto V = [&](float a, float b, float c) { return vt_sample(v, nx, ny + 1, nz, a - 0.5f, b, c - 0.5f); };
  auto W = [&](float a, float b, float c) { return vt_sample(w, nx, ny, nz + 1, a - 0.5f, b - 0.5f, c); };
  const float s = 0.5f / fmaxf(dx, 1e-6f);
  const float dw_dy = (W(gx, gy + 1, gz) - W(gx, gy - 1, gz)) * s;
  const float dv_dz = (V(gx, gy, gz + 1) - V(gx, gy, gz - 1)) * s;
  const float du_dz = (U(gx, gy, gz + 1) - U(gx, gy, gz - 1)) * s;
  const float dw_dx = (W(gx + 1, gy, gz) - W(gx - 1, gy, gz)) * s;
  const float dv_dx = (V(gx + 1, gy, gz) - V(gx - 1, gy, gz)) * s;
  const float du_dy = (U(gx, gy + 1, gz) - U(gx, gy - 1, gz)) * s;
  curl[0] = dw_dy - dv_dz;
  curl[1] = du_dz - dw_dx;
  curl[2] = dv_dx - du_dy;
}

__device__ inline uint64_t vt_flip_id(const FlipPackParams& p, int i) {
  if (p.id_lo != nullptr && p.id_hi != nullptr)
    return (static_cast<uint64_t>(p.id_hi[i]) << 32) | static_cast<uint64_t>(p.id_lo[i]);
  return static_cast<uint64_t>(i) + 1;
}

// Writes particle i's requested channels to output slot `slot`.
__device__ void vt_write_flip(const FlipPackParams& p, int i, int64_t slot, uint64_t id) {
  const float x = p.px[i], y = p.py[i], z = p.pz[i];
  const float vx = p.vx[i], vy = p.vy[i], vz = p.vz[i];
  const ViewportCopyTargets& o = p.out;
  if (o.pos != nullptr) {
    o.pos[3 * slot + 0] = x + p.origin[0];
    o.pos[3 * slot + 1] = y + p.origin[1];
    o.pos[3 * slot + 2] = z + p.origin[2];
  }
  if (o.vel != nullptr) {
    o.vel[3 * slot + 0] = vx;
    o.vel[3 * slot + 1] = vy;
    o.vel[3 * slot + 2] = vz;
  }
  if (o.id != nullptr) o.id[slot] = id;
  if (o.color != nullptr) {
    float rgb[3];
    viewport_flip_color(sqrtf(vx * vx + vy * vy + vz * vz), p.speed_max, p.color_mode, y + p.origin[1],
                        p.ref_height, rgb);
    o.color[3 * slot + 0] = rgb[0];
    o.color[3 * slot + 1] = rgb[1];
    o.color[3 * slot + 2] = rgb[2];
  }
  if (o.age != nullptr) o.age[slot] = p.age != nullptr ? p.age[i] : p.sim_time;
  if (o.life != nullptr) o.life[slot] = -1.0f;
  if (o.pscale != nullptr) {
    float r = p.radius;
    if (p.phi != nullptr && p.band_scale < 0.9999f) {
      const float phi =
          vt_sample(p.phi, p.nx, p.ny, p.nz, x / p.dx - 0.5f, y / p.dx - 0.5f, z / p.dx - 0.5f);
      const float t = fminf(fmaxf((phi + (p.band_width + 0.25f) * p.dx) / (0.5f * p.dx), 0.0f), 1.0f);
      r = p.radius * (1.0f + (p.band_scale - 1.0f) * t);
    }
    o.pscale[slot] = r;
  }
  if (o.vorticity != nullptr) {
    float curl[3] = {0.0f, 0.0f, 0.0f};
    if (p.u != nullptr && p.v != nullptr && p.w != nullptr) vt_curl(p.u, p.v, p.w, p.nx, p.ny, p.nz, p.dx, x, y, z, curl);
    for (int c = 0; c < 3; ++c) o.vorticity[3 * slot + c] = curl[c];
  }
}

// Block compaction: the output slot of a kept thread (-1 when not kept). Kept threads keep
// their order inside the block; blocks claim their ranges with one atomic add each.
__device__ inline int64_t vt_block_compact_slot(bool keep, int* counter, int* warp_counts, int* block_base) {
  const unsigned ballot = __ballot_sync(0xFFFFFFFFu, keep);
  const int lane = threadIdx.x & 31;
  const int warp = threadIdx.x >> 5;
  if (lane == 0) warp_counts[warp] = __popc(ballot);
  __syncthreads();
  if (threadIdx.x == 0) {
    int run = 0;
    for (int w = 0; w < kThinWarps; ++w) {
      const int c = warp_counts[w];
      warp_counts[w] = run;
      run += c;
    }
    *block_base = run > 0 ? atomicAdd(counter, run) : 0;
  }
  __syncthreads();
  if (!keep) return -1;
  const unsigned below = lane == 0 ? 0u : (ballot & (0xFFFFFFFFu >> (32 - lane)));
  return static_cast<int64_t>(*block_base) + warp_counts[warp] + __popc(below);
}

__global__ void ONDRIX_LAUNCH_BOUNDS_REGISTERS(kThinBlock, 64) k_pack_flip_full(FlipPackParams p) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= p.n) return;
  vt_write_flip(p, i, i, vt_flip_id(p, i));
}

__global__ void ONDRIX_LAUNCH_BOUNDS_REGISTERS(kThinBlock, 64) k_thin_pack_flip(FlipPackParams p, int* counter) {
  __shared__ int warp_counts[kThinWarps];
  __shared__ int block_base;
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  uint64_t id = 0;
  bool keep = false;
  if (i < p.n) {
    id = vt_flip_id(p, i);
    keep = viewport_id_hash24(id, p.seed_hash) < p.threshold;
  }
  const int64_t slot = vt_block_compact_slot(keep, counter, warp_counts, &block_base);
  if (slot >= 0 && slot < p.capacity) vt_write_flip(p, i, slot, id);
}

// Everything the whitewater packing kernel reads, by value.
struct WwPackParams {
  int n;
  const float *px, *py, *pz, *vx, *vy, *vz, *life_left, *life, *pscale, *density;
  const uint8_t* state;
  const uint32_t *seed, *id_lo, *id_hi;
  const float *u, *v, *w;  // attached liquid velocity; null: no vorticity
  int nx, ny, nz;
  float dx;
  float origin[3];
  float radius;
  uint32_t state_mask;  // bit 0 spray, 1 foam, 2 bubble
  uint64_t seed_hash;
  uint32_t threshold;
  int64_t capacity;
  ViewportCopyTargets out;
};

__device__ inline uint32_t vt_ww_state_bit(uint8_t state) {
  return state == ONDRIX_WW_STATE_SPRAY ? 1u : state == ONDRIX_WW_STATE_FOAM ? 2u
                                             : state == ONDRIX_WW_STATE_BUBBLE ? 4u : 0u;
}

__device__ void vt_write_ww(const WwPackParams& p, int i, int64_t slot, uint64_t id) {
  const float x = p.px[i], y = p.py[i], z = p.pz[i];
  const ViewportCopyTargets& o = p.out;
  const float span = fmaxf(p.life[i], 0.001f);
  const float left = p.life_left[i];
  const float age = fmaxf(0.0f, span - left);
  const uint8_t state = p.state[i];
  if (o.pos != nullptr) {
    o.pos[3 * slot + 0] = x + p.origin[0];
    o.pos[3 * slot + 1] = y + p.origin[1];
    o.pos[3 * slot + 2] = z + p.origin[2];
  }
  if (o.vel != nullptr) {
    o.vel[3 * slot + 0] = p.vx[i];
    o.vel[3 * slot + 1] = p.vy[i];
    o.vel[3 * slot + 2] = p.vz[i];
  }
  if (o.id != nullptr) o.id[slot] = id;
  if (o.age != nullptr) o.age[slot] = age;
  if (o.life != nullptr) o.life[slot] = span;
  if (o.color != nullptr) {
    const float b = 0.55f + 0.45f * fminf(fmaxf(left / span, 0.0f), 1.0f);
    float rgb[3] = {0.86f * b, 0.94f * b, b};
    if (state == ONDRIX_WW_STATE_FOAM) rgb[0] = 0.95f * b, rgb[1] = 0.98f * b;
    if (state == ONDRIX_WW_STATE_BUBBLE) rgb[0] = 0.26f * b, rgb[1] = 0.72f * b, rgb[2] = 0.8f * b;
    for (int c = 0; c < 3; ++c) o.color[3 * slot + c] = rgb[c];
  }
  if (o.pscale != nullptr) {
    float r = (p.pscale != nullptr && p.pscale[i] > 0.0f) ? p.pscale[i] : p.radius;
    const float a = age / span;
    if (a > 0.85f) {
      const float u = fminf(fmaxf((1.0f - a) / 0.15f, 0.0f), 1.0f);
      r *= 0.05f + 0.95f * u * u * (3.0f - 2.0f * u);
    }
    o.pscale[slot] = r;
  }
  if (o.density != nullptr) o.density[slot] = p.density != nullptr ? p.density[i] : 0.0f;
  if (o.state != nullptr) o.state[slot] = state;
  if (o.vorticity != nullptr) {
    float curl[3] = {0.0f, 0.0f, 0.0f};
    if (p.u != nullptr) vt_curl(p.u, p.v, p.w, p.nx, p.ny, p.nz, p.dx, x, y, z, curl);
    for (int c = 0; c < 3; ++c) o.vorticity[3 * slot + c] = curl[c];
  }
}

// Keeps live particles of the selected states whose id hash falls below the threshold;
// compacts even when everything is kept, since dead and filtered particles are skipped.
__global__ void ONDRIX_LAUNCH_BOUNDS_REGISTERS(kThinBlock, 64) k_thin_pack_ww(WwPackParams p, int* counter) {
  __shared__ int warp_counts[kThinWarps];
  __shared__ int block_base;
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  uint64_t id = 0;
  bool keep = false;
  if (i < p.n && p.life_left[i] > 0.0f && (vt_ww_state_bit(p.state[i]) & p.state_mask) != 0u) {
    id = (p.id_lo != nullptr && p.id_hi != nullptr)
             ? (static_cast<uint64_t>(p.id_hi[i]) << 32) | p.id_lo[i]
             : (static_cast<uint64_t>(p.seed[i]) << 32) | static_cast<uint32_t>(i + 1);
    keep = p.threshold >= kViewportKeepAll || viewport_id_hash24(id, p.seed_hash) < p.threshold;
  }
  const int64_t slot = vt_block_compact_slot(keep, counter, warp_counts, &block_base);
  if (slot >= 0 && slot < p.capacity) vt_write_ww(p, i, slot, id);
}

unsigned thin_blocks(int64_t n) { return static_cast<unsigned>((n + kThinBlock - 1) / kThinBlock); }

// The thinning passes of one download: ensures buffers for `capacity` points, zeroes the
// kept counter, lets `launch`(targets, capacity, counter) run the thinning kernel and reads
// the kept count back. When more were kept than fit and no cap was asked for, it runs once
// more with room for all of them: the hash and threshold do not change, so the second pass
// selects the same set. Copies the kept points to the host; returns their number.
template <class Launch>
int64_t vt_thin_passes(ViewportBufferSet& set, int64_t n, int64_t capacity, int64_t max_points, uint32_t flags,
                       bool pinned, bool whitewater_channels, cudaStream_t stream, OndrixHostParticleView* out,
                       Launch&& launch) {
  set.dev_counter.ensure_growing(4);
  set.host_counter.ensure_growing(4, pinned);
  ViewportCopyTargets targets;
  int64_t kept = 0;
  for (int pass = 0; pass < 2; ++pass) {
    targets = vt_ensure_buffers(set, capacity, flags, pinned, true, whitewater_channels);
    int* d_counter = set.dev_counter.as<int>();
    ONDRIX_CUDA_CHECK_AT(cudaMemsetAsync(d_counter, 0, sizeof(int), stream), kUnit);
    launch(targets, capacity, d_counter);
    ONDRIX_CUDA_CHECK_LAUNCHES_AT(kUnit);
    ONDRIX_CUDA_CHECK_AT(
        cudaMemcpyAsync(set.host_counter.ptr, d_counter, sizeof(int), cudaMemcpyDeviceToHost, stream), kUnit);
    ONDRIX_CUDA_CHECK_AT(cudaStreamSynchronize(stream), kUnit);
    kept = *set.host_counter.as<int>();
    if (kept > capacity && max_points <= 0 && pass == 0) {
      capacity = std::min<int64_t>(n, kept);
      continue;
    }
    break;
  }
  const int64_t count = std::min<int64_t>(std::max<int64_t>(kept, 0), capacity);
  vt_copy_d2h_and_sync(set, targets, count, stream, out);
  return count;
}

}  // namespace

void ViewportBufferSet::release() noexcept {
  DeviceScratchSlab* dev[] = {&dev_pos, &dev_color, &dev_vel, &dev_id, &dev_age, &dev_life,
                              &dev_pscale, &dev_vorticity, &dev_state, &dev_density, &dev_counter};
  PinnedHostSlab* host[] = {&host_pos, &host_color, &host_vel, &host_id, &host_age, &host_life,
                            &host_pscale, &host_vorticity, &host_state, &host_density, &host_counter};
  for (DeviceScratchSlab* d : dev) d->release();
  for (PinnedHostSlab* h : host) h->release();
}

ViewportCopyTargets vt_ensure_buffers(ViewportBufferSet& s, int64_t count, uint32_t flags, bool pinned,
                                      bool allow_vorticity, bool whitewater_channels) {
  ViewportCopyTargets t;
  if (count <= 0) return t;
  if (flags & ONDRIX_VIEW_POS) t.pos = ensure_channel<float>(s.dev_pos, s.host_pos, count, 3, pinned);
  if (flags & ONDRIX_VIEW_COLOR) t.color = ensure_channel<float>(s.dev_color, s.host_color, count, 3, pinned);
  if (flags & ONDRIX_VIEW_VEL) t.vel = ensure_channel<float>(s.dev_vel, s.host_vel, count, 3, pinned);
  if (flags & ONDRIX_VIEW_ID) t.id = ensure_channel<uint64_t>(s.dev_id, s.host_id, count, 1, pinned);
  if (flags & ONDRIX_VIEW_AGE) t.age = ensure_channel<float>(s.dev_age, s.host_age, count, 1, pinned);
  if (flags & ONDRIX_VIEW_LIFE) t.life = ensure_channel<float>(s.dev_life, s.host_life, count, 1, pinned);
  if (flags & ONDRIX_VIEW_PSCALE) t.pscale = ensure_channel<float>(s.dev_pscale, s.host_pscale, count, 1, pinned);
  if (whitewater_channels && (flags & ONDRIX_VIEW_DENSITY))
    t.density = ensure_channel<float>(s.dev_density, s.host_density, count, 1, pinned);
  if (allow_vorticity && (flags & ONDRIX_VIEW_VORTICITY))
    t.vorticity = ensure_channel<float>(s.dev_vorticity, s.host_vorticity, count, 3, pinned);
  if (whitewater_channels && (flags & ONDRIX_VIEW_STATE))
    t.state = ensure_channel<uint8_t>(s.dev_state, s.host_state, count, 1, pinned);
  return t;
}

void vt_copy_d2h_and_sync(ViewportBufferSet& s, const ViewportCopyTargets& t, int64_t count, cudaStream_t stream,
                          OndrixHostParticleView* view) {
  if (count <= 0) return;
  copy_channel<float>(t.pos, s.host_pos, count, 3, stream, view->pos_xyz);
  copy_channel<float>(t.color, s.host_color, count, 3, stream, view->color_rgb);
  copy_channel<float>(t.vel, s.host_vel, count, 3, stream, view->vel_xyz);
  copy_channel<uint64_t>(t.id, s.host_id, count, 1, stream, view->ids);
  copy_channel<float>(t.age, s.host_age, count, 1, stream, view->age);
  copy_channel<float>(t.life, s.host_life, count, 1, stream, view->life);
  copy_channel<float>(t.pscale, s.host_pscale, count, 1, stream, view->pscale);
  copy_channel<float>(t.density, s.host_density, count, 1, stream, view->density);
  copy_channel<float>(t.vorticity, s.host_vorticity, count, 3, stream, view->vorticity_xyz);
  copy_channel<uint8_t>(t.state, s.host_state, count, 1, stream, view->state);
  ONDRIX_CUDA_CHECK_AT(cudaStreamSynchronize(stream), kUnit);
}

ViewportSelection viewport_selection(int64_t n, float keep, int64_t cap, bool full_download) {
  ViewportSelection sel;
  if (n <= 0) return sel;
  if (full_download || (keep >= 1.0f && cap <= 0)) {
    sel.full = true;
    sel.threshold = kViewportKeepAll;
    sel.capacity = n;
    return sel;
  }
  if (!(keep > 0.0f)) return sel;  // nothing (NaN included)
  double g = 1.0;
  bool keep_all = false;
  if (keep < 1.0f) {
    g = keep;
    if (cap > 0 && static_cast<double>(keep) * static_cast<double>(n) > static_cast<double>(cap))
      g = static_cast<double>(cap) / static_cast<double>(n);
  } else if (n > cap) {  // keep >= 1 with a cap
    g = static_cast<double>(cap) / static_cast<double>(n);
  } else {
    keep_all = true;
  }
  if (keep_all) {
    sel.threshold = kViewportKeepAll;
    sel.capacity = n;
    return sel;
  }
  const double t = std::floor(16777216.0 * g);
  sel.threshold = t >= 16777216.0 ? kViewportKeepAll : static_cast<uint32_t>(t > 0.0 ? t : 0.0);
  if (sel.threshold == 0) return sel;
  const double m = static_cast<double>(n) * g;
  const double var = m * (1.0 - g);
  const double sigma = var > 0.0 ? std::sqrt(var) : 0.0;
  const int64_t slack = std::max<int64_t>(4096, static_cast<int64_t>(std::ceil(12.0 * sigma)) +
                                                    static_cast<int64_t>(std::floor(m)) / 16);
  int64_t c = std::min<int64_t>(n, std::llround(m) + slack);
  if (cap > 0) c = std::min(c, cap);
  sel.capacity = std::max<int64_t>(c, 1);
  return sel;
}

double ondrix_gpu_thin_flip(OndrixFluid_t* fluid, const OndrixViewportDownloadDesc& req,
                            OndrixHostParticleView* out) {
  const auto start = std::chrono::steady_clock::now();
  const FlipSolver& solver = fluid->solver;
  const SimConfig& cfg = solver.config;
  const bool pinned = fluid->base.context->use_pinned_host_memory;
  const uint32_t flags = req.channel_flags | ONDRIX_VIEW_POS;
  const int64_t n = solver.num_particles;

  *out = OndrixHostParticleView{};
  out->struct_size = sizeof(OndrixHostParticleView);
  out->channel_flags = flags;
  out->source_count = n;
  out->pinned = pinned ? 1u : 0u;
  out->full_download = req.full_download != 0 ? 1u : 0u;

  // Positions and the reference height come from the frame the solver was built in: after a
  // structural change the descriptor may already name a new domain that the solver's
  // particles are not in yet.
  FlipPackParams p{};
  p.n = static_cast<int>(n);
  p.px = solver.d_pos_x, p.py = solver.d_pos_y, p.pz = solver.d_pos_z;
  p.vx = solver.d_vel_x, p.vy = solver.d_vel_y, p.vz = solver.d_vel_z;
  p.id_lo = solver.d_id_lo, p.id_hi = solver.d_id_hi;
  p.age = solver.d_age;
  p.u = solver.d_u, p.v = solver.d_v, p.w = solver.d_w;
  p.nx = cfg.nx, p.ny = cfg.ny, p.nz = cfg.nz;
  p.dx = cfg.voxel_size_dx;
  for (int a = 0; a < 3; ++a) p.origin[a] = cfg.domain_min[a];
  p.radius = fluid->desc.particle_radius > 0.0f ? fluid->desc.particle_radius
                                                 : 0.5f * cfg.particle_diameter_dx * cfg.voxel_size_dx;
  const bool oversampled = cfg.reseed && cfg.surface_oversampling > 1.0f;
  p.band_scale = oversampled ? 1.0f / std::cbrt(cfg.surface_oversampling) : 1.0f;
  p.phi = oversampled ? solver.d_phi : nullptr;
  p.band_width = cfg.oversampling_bandwidth;
  p.speed_max = req.color_speed_max > 0.0f ? req.color_speed_max : 4.6f;
  p.ref_height = cfg.domain_min[1] + cfg.collider.start_position[1];
  p.sim_time = static_cast<float>(fluid->sim_time_s);
  p.color_mode = req.color_mode;
  p.seed_hash = viewport_seed_hash(req.seed);

  const ViewportSelection sel = viewport_selection(n, req.keep_ratio, req.max_points, req.full_download != 0);
  cudaStream_t stream = solver.stream;
  ViewportBufferSet& set = fluid->viewport;
  if (sel.full) {
    p.out = vt_ensure_buffers(set, n, flags, pinned, true, false);
    p.capacity = n;
    ONDRIX_LAUNCH(k_pack_flip_full, thin_blocks(n), kThinBlock, 0, stream)(p);
    ONDRIX_CUDA_CHECK_LAUNCHES_AT(kUnit);
    out->count = n;
    vt_copy_d2h_and_sync(set, p.out, n, stream, out);
  } else if (sel.threshold > 0 && sel.capacity > 0) {
    p.threshold = sel.threshold;
    out->count = vt_thin_passes(set, n, sel.capacity, req.max_points, flags, pinned, false, stream, out,
                                [&](const ViewportCopyTargets& targets, int64_t capacity, int* d_counter) {
                                  p.out = targets;
                                  p.capacity = capacity;
                                  ONDRIX_LAUNCH(k_thin_pack_flip, thin_blocks(n), kThinBlock, 0, stream)(p, d_counter);
                                });
  }

  const double ms =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count() / 1e6;
  out->download_ms = ms;
  fluid->last_viewport_ms = ms;
  return ms;
}

double ondrix_gpu_thin_ww(OndrixWW_t* ww, const OndrixViewportDownloadDesc& req, OndrixHostParticleView* out) {
  const auto start = std::chrono::steady_clock::now();
  const WhitewaterSolver& solver = ww->solver;
  const WhitewaterConfig& cfg = ww->config;
  const bool pinned = ww->base.context->use_pinned_host_memory;
  const uint32_t flags = req.channel_flags | ONDRIX_VIEW_POS;
  const int64_t n = solver.allocated() ? solver.live_count : 0;

  *out = OndrixHostParticleView{};
  out->struct_size = sizeof(OndrixHostParticleView);
  out->channel_flags = flags;
  out->source_count = n;
  out->pinned = pinned ? 1u : 0u;
  out->full_download = req.full_download != 0 ? 1u : 0u;

  uint32_t mask = (cfg.spray_enabled != 0 ? 1u : 0u) | (cfg.foam_enabled != 0 ? 2u : 0u) |
                  (cfg.bubble_enabled != 0 ? 4u : 0u);
  if (req.ww_state_mask != 0) mask &= req.ww_state_mask;
  // The ratio is honoured even when the cap would hold every particle.
  const ViewportSelection sel = viewport_selection(n, req.keep_ratio, req.max_points, req.full_download != 0);
  if (n > 0 && mask != 0 && sel.threshold > 0 && sel.capacity > 0) {
    WwPackParams p{};
    p.n = static_cast<int>(n);
    p.px = solver.d_px, p.py = solver.d_py, p.pz = solver.d_pz;
    p.vx = solver.d_vx, p.vy = solver.d_vy, p.vz = solver.d_vz;
    p.life_left = solver.d_life_left, p.life = solver.d_life;
    p.pscale = solver.d_pscale, p.density = solver.d_density;
    p.state = solver.d_state, p.seed = solver.d_seed;
    p.id_lo = solver.d_id_lo, p.id_hi = solver.d_id_hi;
    p.dx = ww->view_dx > 0.0f ? ww->view_dx : ww->grid_dx;
    p.nx = ww->view_nx, p.ny = ww->view_ny, p.nz = ww->view_nz;
    if (ww->view_u != nullptr && ww->view_v != nullptr && ww->view_w != nullptr && p.nx > 1 && p.ny > 1 &&
        p.nz > 1 && p.dx > 1e-6f) {
      p.u = ww->view_u, p.v = ww->view_v, p.w = ww->view_w;
    }
    for (int a = 0; a < 3; ++a) p.origin[a] = ww->domain_origin[a];
    p.radius = cfg.particle_radius;
    p.state_mask = mask;
    p.seed_hash = viewport_seed_hash(req.seed);
    p.threshold = sel.threshold;

    cudaStream_t stream = solver.stream != nullptr ? solver.stream : ww->base.context->stream;
    out->count = vt_thin_passes(ww->viewport, n, sel.capacity, req.max_points, flags, pinned, true, stream, out,
                                [&](const ViewportCopyTargets& targets, int64_t capacity, int* d_counter) {
                                  p.out = targets;
                                  p.capacity = capacity;
                                  ONDRIX_LAUNCH(k_thin_pack_ww, thin_blocks(n), kThinBlock, 0, stream)(p, d_counter);
                                });
  }

  const double ms =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count() / 1e6;
  out->download_ms = ms;
  ww->last_download_ms = ms;
  return ms;
}
