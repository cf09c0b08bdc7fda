// Surface mesher engine: one build from input to host view. Resolves the settings, picks the
// mesh resolution under the device-memory budget (lowering the oversampling before anything
// is allocated, and again when the surface blocks are counted), runs the stages of the other
// mesher units in order and reads the result back with GPU timing. Also the engine's buffer
// bookkeeping, release and the cached view.
//
// Budget: reserve = min(total/2, max(20 % of total, 2 GiB)); a build may use 104 bytes per
// block of the whole grid beyond the reserve (2,581,110 to 16,000,000 blocks) and about 18 to
// 34 kB per surface block. An oversampling above 1 is lowered to fit; at oversampling 1 a grid
// over 8192 nodes on an axis, or tables or surface storage beyond the free memory, is refused
// as out of device memory before it is allocated, so that no 32-bit node or block arithmetic
// can overflow and nothing is allocated without bound.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/mesher/ondrix_mesher_detail.cuh"

using namespace ondrix::mesher_detail;

namespace {

constexpr const char* kUnit = "src/core/mesher/ondrix_mesher";

constexpr int kFirstPassLimit = 16;
constexpr int kEstimateRetries = 4;
constexpr int64_t kMinBlockBudget = 2581110;
constexpr int64_t kMaxBlockBudget = 16000000;
constexpr uint64_t kBytesPerGridBlock = 104;
// Device bytes of the per-grid tables per block: class, index, scan, MC class, MC index, MC scan.
constexpr uint64_t kTableBytesPerBlock = 26;
constexpr double kSurfaceBlockBytes = 17672.0;
constexpr double kSurfaceBlockBytesWithMask = 23816.0;
constexpr double kSurfaceBlockBytesClip = 10000.0;
constexpr int kMaxCellsPerAxis = 1 << 20;  // caps mesh cell counts before products are formed

// Parameters with the clamps of a build (on a copy of the caller's record).
OndrixMesherParams clamp_params(const OndrixMesherParams& in) {
  OndrixMesherParams p = in;
  auto positive_or = [](float v, float def, float lo, float hi) {
    return std::min(std::max(v > 0.0f ? v : def, lo), hi);  // NaN takes the default
  };
  auto clamp_or_zero = [](float v, float lo, float hi) { return std::isfinite(v) ? std::min(std::max(v, lo), hi) : 0.0f; };
  p.voxel_scale = positive_or(p.voxel_scale, 0.75f, 0.5f, 1.5f);
  p.influence_scale = positive_or(p.influence_scale, 1.75f, 0.5f, 3.5f);
  p.droplet_scale = positive_or(p.droplet_scale, 0.75f, 0.1f, 1.5f);
  p.smoothing_iters = std::min(std::max(p.smoothing_iters, 0), 5);
  p.collider_offset_cells = clamp_or_zero(p.collider_offset_cells, -2.0f, 2.0f);
  p.collider_offset = clamp_or_zero(p.collider_offset, -1.0f, 1.0f);
  p.oversampling = std::isfinite(p.oversampling) && p.oversampling > 0.0f ? p.oversampling : 1.0f;
  p.oversampling = std::min(std::max(p.oversampling, 1.0f), 16.0f);
  return p;
}

MshSettings resolve_settings(const OndrixMesherInput& in) {
  MshSettings s{};
  s.p = clamp_params(in.params);
  const float dx = in.dx;
  s.r = in.particle_radius > 0.0f && std::isfinite(in.particle_radius) ? in.particle_radius : 0.3f * dx;
  if (in.pscale != nullptr && in.pscale_max > 0.0f) s.r = std::min(std::max(in.pscale_max, s.r), 4.0f * dx);
  s.oversample_scale = in.surface_oversampling > 1.0f ? 1.0f / std::cbrt(in.surface_oversampling) : 1.0f;
  s.rs = s.r * s.p.influence_scale;
  s.narrow_band = in.narrow_band != 0 && in.phi != nullptr;
  s.closed_mask = in.closed_boundaries_mask & 63u;
  s.ppc = std::max(1, in.particles_per_cell);
  s.requested_os = s.p.oversampling;
  s.smoothing_iters = s.p.smoothing_iters;
  s.vel_mask_enabled = in.vel_mask.enable != 0;
  s.speed_mask = s.p.vel_smooth_enable != 0 || s.p.vel_smooth_visualize != 0 || s.vel_mask_enabled;
  return s;
}

// Mesh grid of cell size h over the source grid (cell counts capped so products stay exact).
MshGrid make_grid(const OndrixMesherInput& in, double h, float band_iters) {
  MshGrid g{};
  g.h = (float)h;
  g.dx = in.dx;
  const int src[3] = {in.nx, in.ny, in.nz};
  g.blocks = 1;
  for (int a = 0; a < 3; ++a) {
    g.src[a] = src[a];
    g.origin[a] = in.origin[a];
    const double cells = std::ceil((double)src[a] * (double)in.dx / h);
    g.n[a] = cells >= 1.0 ? (int)std::min(cells, (double)kMaxCellsPerAxis) : 1;
    g.N[a] = g.n[a] + 7;
    g.B[a] = (g.n[a] + 14) >> 3;
    g.blocks *= g.B[a];
  }
  g.w = std::max((2.5f + 0.5f * band_iters) * g.h, 3.0f * g.h);
  return g;
}

int max_nodes(const MshGrid& g) { return std::max(g.N[0], std::max(g.N[1], g.N[2])); }

// Lowered oversampling for a factor f: two decimals below f x os, at least 0.01 lower, >= 1.
float lower_oversampling(float os, double f) {
  f = std::min(std::max(f, 0.05), 0.98);
  float next = std::floor((float)f * os * 100.0f) * 0.01f;
  if (next >= os) next = os - 0.01f;
  return std::max(next, 1.0f);
}

std::string mib(uint64_t bytes) {
  char buf[64];
  std::snprintf(buf, sizeof(buf), "%.1f MiB", (double)bytes / (double)kMiB);
  return buf;
}

[[noreturn]] void refuse(int line, const std::string& what, uint64_t need, uint64_t available) {
  throw OndrixCudaError(cudaErrorMemoryAllocation, kUnit, line,
                        what + " need " + std::to_string(need) + " bytes (" + mib(need) + ") of device memory, " +
                            std::to_string(available) + " bytes (" + mib(available) +
                            ") are available, and oversampling 1 cannot be lowered");
}

void empty_view(OndrixMeshHostView* view, bool pinned) {
  std::memset(view, 0, sizeof(*view));
  view->struct_size = sizeof(OndrixMeshHostView);
  view->pinned = pinned ? 1 : 0;
  view->oversampling_requested = 1.0f;
  view->oversampling_used = 1.0f;
}

void set_oversampling(OndrixGpuMesher::Impl& m, OndrixMeshHostView* view, float requested, float used) {
  m.last.os_requested = requested;
  m.last.os_used = used;
  m.last.os_clamped = used < requested - 0.001f;
  view->oversampling_requested = requested;
  view->oversampling_used = used;
  view->oversampling_clamped = m.last.os_clamped ? 1 : 0;
}

void ensure_events(OndrixGpuMesher::Impl& m, int device) {
  if (m.event_device != device) {
    cudaEvent_t* events[3] = {&m.ev_start, &m.ev_gpu_end, &m.ev_copy_end};
    for (cudaEvent_t* e : events) {
      if (*e != nullptr) discard_cuda_failure(cudaEventDestroy(*e));
      *e = nullptr;
    }
    m.event_device = device;
  }
  if (m.ev_start == nullptr) MSH_CHECK(cudaEventCreate(&m.ev_start));
  if (m.ev_gpu_end == nullptr) MSH_CHECK(cudaEventCreate(&m.ev_gpu_end));
  if (m.ev_copy_end == nullptr) MSH_CHECK(cudaEventCreate(&m.ev_copy_end));
}

// Ends a build without a mesh: GPU time from the start event, no copies.
void finish_empty(OndrixGpuMesher::Impl& m, cudaStream_t stream, OndrixMeshHostView* view) {
  MSH_CHECK(cudaEventRecord(m.ev_gpu_end, stream));
  MSH_CHECK(cudaEventSynchronize(m.ev_gpu_end));
  float ms = 0.0f;
  MSH_CHECK(cudaEventElapsedTime(&ms, m.ev_start, m.ev_gpu_end));
  view->gpu_ms = ms;
  view->d2h_ms = 0.0;
}

template <class T>
const T* copy_result(PinnedHostSlab& host, const T* dev, int64_t count, int components, bool pinned,
                     cudaStream_t stream) {
  if (dev == nullptr) return nullptr;
  const size_t bytes = (size_t)count * components * sizeof(T);
  host.ensure_with_headroom(bytes, pinned);
  MSH_CHECK(cudaMemcpyAsync(host.ptr, dev, bytes, cudaMemcpyDeviceToHost, stream));
  return host.as<T>();
}

// Reads the mesh back into the engine's host buffers and fills the view.
void read_back(OndrixGpuMesher::Impl& m, const MshMesh& mesh, cudaStream_t stream, OndrixMeshHostView* view) {
  ONDRIX_CUDA_CHECK_LAUNCHES_AT(kUnit);
  MSH_CHECK(cudaEventRecord(m.ev_gpu_end, stream));
  const int64_t V = mesh.vertices, T = mesh.triangles;
  const bool pinned = m.pinned;
  view->positions_xyz = copy_result(m.host_pos, mesh.pos, V, 3, pinned, stream);
  view->normals_xyz = copy_result(m.host_normal, mesh.nrm, V, 3, pinned, stream);
  view->velocities_xyz = copy_result(m.host_velocity, mesh.vel, V, 3, pinned, stream);
  view->speeds = mesh.vel != nullptr ? copy_result(m.host_speed, mesh.speed, V, 1, pinned, stream) : nullptr;
  view->smooth_mask = copy_result(m.host_mask, mesh.mask, V, 1, pinned, stream);
  view->tri_indices = copy_result(m.host_tri, mesh.tri, T, 3, pinned, stream);
  MSH_CHECK(cudaEventRecord(m.ev_copy_end, stream));
  MSH_CHECK(cudaEventSynchronize(m.ev_copy_end));
  float gpu = 0.0f, d2h = 0.0f;
  MSH_CHECK(cudaEventElapsedTime(&gpu, m.ev_start, m.ev_gpu_end));
  MSH_CHECK(cudaEventElapsedTime(&d2h, m.ev_gpu_end, m.ev_copy_end));
  view->gpu_ms = gpu;
  view->d2h_ms = d2h;
  view->vertex_count = (uint32_t)V;
  view->triangle_count = (uint32_t)T;
  m.last.vertices = (uint32_t)V;
  m.last.triangles = (uint32_t)T;
  m.last.has_normals = view->normals_xyz != nullptr;
  m.last.has_velocities = view->velocities_xyz != nullptr;
  m.last.has_mask = view->smooth_mask != nullptr;
}

// Clip box and MC cell range of a grid attempt.
void set_ranges(MshBuild& b) {
  const MshGrid& g = b.g;
  if (b.particle_mode) {
    b.mc_lo = 0;
    for (int a = 0; a < 3; ++a) b.mc_hi[a] = g.N[a] - 2;
  } else {
    b.mc_lo = 3;
    for (int a = 0; a < 3; ++a) b.mc_hi[a] = g.n[a] + 2;
  }
}

}  // namespace

// ---- Impl bookkeeping ---------------------------------------------------------------------------

void* OndrixGpuMesher::Impl::ensure_temp(size_t bytes) {
  DeviceScratchSlab& t = grid_buffers[kGridScanTemp];
  t.ensure_with_headroom(std::max<size_t>(bytes, 4096));
  return t.ptr;
}

void OndrixGpuMesher::Impl::release_active_slabs() noexcept {
  for (DeviceScratchSlab& s : build_buffers) s.release();
}

void OndrixGpuMesher::Impl::release_grid_buffers() noexcept {
  for (DeviceScratchSlab& s : grid_buffers) s.release();
}

bool OndrixGpuMesher::Impl::holds_device_buffers() const { return grid_bytes() + build_bytes() > 0; }

size_t OndrixGpuMesher::Impl::grid_bytes() const {
  size_t sum = 0;
  for (const DeviceScratchSlab& s : grid_buffers) sum += s.capacity;
  return sum;
}

size_t OndrixGpuMesher::Impl::build_bytes() const {
  size_t sum = 0;
  for (const DeviceScratchSlab& s : build_buffers) sum += s.capacity;
  return sum;
}

void OndrixGpuMesher::Impl::query_memory() {
  size_t free_b = 0, total_b = 0;
  if (discard_cuda_failure(cudaMemGetInfo(&free_b, &total_b)) != cudaSuccess || total_b == 0) {
    total_bytes = 8 * kGiB;
    free_bytes = 4 * kGiB;
    reserve = 2 * kGiB;
    return;
  }
  total_bytes = total_b;
  free_bytes = free_b;
  reserve = std::min<uint64_t>(total_b / 2, std::max<uint64_t>((uint64_t)(0.2 * (double)total_b), 2 * kGiB));
}

// ---- Engine --------------------------------------------------------------------------------------

OndrixGpuMesher::~OndrixGpuMesher() { free_state(); }

void OndrixGpuMesher::release() noexcept {
  ++release_count_;
  free_state();
}

void OndrixGpuMesher::free_state() noexcept {
  if (impl_ == nullptr) return;
  const TeardownErrorScope teardown;
  Impl& m = *impl_;
  if (m.stream != nullptr || m.holds_device_buffers()) cudaStreamSynchronize(m.stream);
  for (cudaEvent_t e : {m.ev_start, m.ev_gpu_end, m.ev_copy_end})
    if (e != nullptr) cudaEventDestroy(e);
  m.release_grid_buffers();
  m.release_active_slabs();
  PinnedHostSlab* hosts[] = {&m.host_counts, &m.host_pos,  &m.host_normal, &m.host_velocity,
                             &m.host_speed,  &m.host_mask, &m.host_tri};
  for (PinnedHostSlab* h : hosts) h->release();
  delete impl_;
  impl_ = nullptr;
}

size_t OndrixGpuMesher::alloc_bytes() const {
  return impl_ == nullptr ? 0 : impl_->grid_bytes() + impl_->build_bytes();
}

void OndrixGpuMesher::fill_cached_view(OndrixMeshHostView* view, double gpu_ms, double d2h_ms) const {
  empty_view(view, false);
  view->gpu_ms = gpu_ms;
  view->d2h_ms = d2h_ms;
  if (impl_ == nullptr) return;
  const Impl& m = *impl_;
  const MshLastResult& r = m.last;
  view->pinned = r.pinned ? 1 : 0;
  view->oversampling_requested = r.os_requested;
  view->oversampling_used = r.os_used;
  view->oversampling_clamped = r.os_clamped ? 1 : 0;
  if (r.vertices == 0 || r.triangles == 0) return;
  view->vertex_count = r.vertices;
  view->triangle_count = r.triangles;
  view->positions_xyz = m.host_pos.as<const float>();
  view->tri_indices = m.host_tri.as<const uint32_t>();
  if (r.has_normals) view->normals_xyz = m.host_normal.as<const float>();
  if (r.has_velocities) {
    view->velocities_xyz = m.host_velocity.as<const float>();
    view->speeds = m.host_speed.as<const float>();
  }
  if (r.has_mask) view->smooth_mask = m.host_mask.as<const float>();
}

const float* OndrixGpuMesher::smooth_mask_host_ptr() const {
  if (impl_ == nullptr || !impl_->last.has_mask || impl_->last.vertices == 0) return nullptr;
  return impl_->host_mask.as<const float>();
}

uint32_t OndrixGpuMesher::smooth_mask_vertex_count() const {
  if (impl_ == nullptr || !impl_->last.has_mask) return 0;
  return impl_->last.vertices;
}

namespace {

void run_build(OndrixGpuMesher::Impl& m, const OndrixMesherInput& in, OndrixMeshHostView* view) {
  // 1. Start: the last result is cleared before anything can fail.
  m.last = MshLastResult{};
  m.stream = in.stream;
  m.pinned = in.pinned_host != 0;
  m.last.pinned = m.pinned;
  empty_view(view, m.pinned);
  const bool has_particles = in.particle_count > 0 && in.px != nullptr && in.py != nullptr && in.pz != nullptr;
  if ((!has_particles && in.narrow_band == 0) || in.nx < 1 || in.ny < 1 || in.nz < 1 || !(in.dx > 0.0f)) return;

  // 2. Settings and collider sources.
  MshBuild b{};
  b.in = &in;
  b.stream = in.stream;
  b.s = resolve_settings(in);
  b.particle_mode = !b.s.narrow_band;
  b.has_mac = in.has_mac_velocity != 0 && in.mac_u != nullptr && in.mac_v != nullptr && in.mac_w != nullptr;
  b.mac = MacVelocity{in.mac_u, in.mac_v, in.mac_w, in.nx, in.ny, in.nz, in.dx};
  MSH_CHECK(cudaSetDevice(in.device));
  resolve_collider_sources(in, b.s, in.stream, &b.col);

  // 3. Budget.
  m.query_memory();
  const uint64_t available = m.free_bytes + m.grid_bytes() + m.build_bytes();
  int64_t budget = kMinBlockBudget;
  if (available > m.reserve)
    budget = std::min(std::max((int64_t)((available - m.reserve) / kBytesPerGridBlock), kMinBlockBudget),
                      kMaxBlockBudget);

  // 4. First resolution pass on the whole grid, before anything is allocated.
  const float requested = b.s.requested_os;
  const double base_h = (double)in.dx * (double)b.s.p.voxel_scale;
  float os = requested;
  for (int pass = 0; pass < kFirstPassLimit && os > 1.0f; ++pass) {
    const MshGrid g = make_grid(in, base_h / os, (float)b.s.smoothing_iters);
    const int nodes = max_nodes(g);
    if (nodes <= kMaxNodesPerAxis && g.blocks <= budget) break;
    double f = 1.0;
    if (g.blocks > budget) f = std::min(f, 0.96 * std::cbrt((double)budget / (double)g.blocks));
    if (nodes > kMaxNodesPerAxis) f = std::min(f, 0.98 * kMaxNodesPerAxis / (double)nodes);
    os = lower_oversampling(os, f);
  }

  // 5. Events and the count read-back buffer.
  ensure_events(m, in.device);
  m.host_counts.ensure_growing(4096, m.pinned);

  // 6. Grid attempts.
  const int64_t cells = (int64_t)in.nx * in.ny * in.nz;
  const bool lent_counts = in.cell_scratch != nullptr && in.cell_scratch_bytes >= (uint64_t)cells * 4;
  const double per_block = (b.s.speed_mask ? kSurfaceBlockBytesWithMask : kSurfaceBlockBytes) +
                           (b.s.p.trim_domain_bounds != 0 ? kSurfaceBlockBytesClip : 0.0);
  for (int retry = 0;; ++retry) {
    b.g = make_grid(in, (double)(float)(base_h / os), (float)b.s.smoothing_iters);
    const MshGrid& g = b.g;
    set_ranges(b);
    compute_collider_box(b, &b.col);
    if (os <= 1.0f && max_nodes(g) > kMaxNodesPerAxis) {
      throw OndrixCudaError(cudaErrorMemoryAllocation, kUnit, __LINE__,
                            "mesh grid of " + std::to_string(g.N[0]) + " x " + std::to_string(g.N[1]) + " x " +
                                std::to_string(g.N[2]) + " nodes exceeds " + std::to_string(kMaxNodesPerAxis) +
                                " nodes per axis, and oversampling 1 cannot be lowered");
    }
    if (m.free_bytes < kTableBytesPerBlock * (uint64_t)g.blocks && m.holds_device_buffers()) {
      m.release_grid_buffers();
      m.release_active_slabs();
      m.query_memory();
    }
    const size_t temp_bytes = block_scan_temp_bytes(g.blocks, b.stream);
    const uint64_t count_bytes = has_particles && !lent_counts ? (uint64_t)cells * 4 : 0;
    if (os <= 1.0f) {
      const uint64_t need = kTableBytesPerBlock * (uint64_t)g.blocks + 8 + count_bytes + temp_bytes;
      const uint64_t avail = m.free_bytes + m.grid_bytes();
      if (need > avail) refuse(__LINE__, "mesh block tables", need, avail);
    }
    m.ensure_grid<uint8_t>(kGridBlockClass, (size_t)g.blocks);
    m.ensure_grid<int>(kGridBlockIndex, 4 * (size_t)g.blocks);
    m.ensure_grid<int>(kGridSurfaceScan, 4 * (size_t)g.blocks + 4);
    m.ensure_grid<uint8_t>(kGridMcClass, (size_t)g.blocks);
    m.ensure_grid<int>(kGridMcIndex, 4 * (size_t)g.blocks);
    m.ensure_grid<int>(kGridMcScan, 4 * (size_t)g.blocks + 4);
    b.cell_counts = nullptr;
    if (has_particles) {
      b.cell_counts = lent_counts ? static_cast<int*>(in.cell_scratch)
                                  : m.ensure_grid<int>(kGridCellCounts, (size_t)count_bytes);
    }
    m.ensure_temp(temp_bytes);

    MSH_CHECK(cudaEventRecord(m.ev_start, b.stream));
    count_cells(m, b);
    classify_blocks(m, b);
    b.surface_blocks = count_surface_blocks(m, b);
    if (b.surface_blocks == 0) {
      finish_empty(m, b.stream, view);
      set_oversampling(m, view, requested, os);
      return;
    }

    // Per-block estimate against the free memory less the reserve.
    const double need = (double)b.surface_blocks * per_block * 1.25;
    size_t free_b = 0, total_b = 0;
    if (discard_cuda_failure(cudaMemGetInfo(&free_b, &total_b)) == cudaSuccess && total_b != 0) m.free_bytes = free_b;
    double net = (double)m.free_bytes + (double)m.build_bytes() - (double)m.reserve;
    if (net <= 0.0) net = 64.0 * (double)kMiB;
    if (net < need && os > 1.0f && retry < kEstimateRetries) {
      const double ratio = net / need;
      const double f = ratio > 0.05 ? 0.9 * std::pow(ratio, 0.4) : 0.27153793;
      os = lower_oversampling(os, f);
      m.release_grid_buffers();
      m.release_active_slabs();
      m.query_memory();
      continue;
    }
    if (os <= 1.0f && need > (double)(m.free_bytes + m.build_bytes()))
      refuse(__LINE__, "mesh surface storage of " + std::to_string(b.surface_blocks) + " blocks would",
             (uint64_t)need, m.free_bytes + m.build_bytes());
    if ((double)m.free_bytes < need && m.build_bytes() > 0) m.release_active_slabs();
    break;
  }
  set_oversampling(m, view, requested, os);

  // 8. Per-surface-block storage and the block tables.
  build_block_tables(m, b);
  splat_and_decode(m, b);
  build_speed_mask(m, b);
  smooth_field(m, b);
  if (b.col.processing) apply_collider_offset(m, b);

  MshMesh mesh{};
  if (!extract_surface(m, b, &mesh) || !clip_and_weld(m, b, &mesh)) {
    ONDRIX_CUDA_CHECK_LAUNCHES_AT(kUnit);
    finish_empty(m, b.stream, view);
    return;
  }
  read_back(m, mesh, b.stream, view);
}

void run_node_field(OndrixGpuMesher::Impl& m, const float* nodes, int nx, int ny, int nz, float h,
                    const float origin[3], cudaStream_t stream, OndrixMeshHostView* view) {
  m.last = MshLastResult{};
  m.stream = stream;
  m.pinned = false;
  empty_view(view, false);
  if (nodes == nullptr || nx < 2 || ny < 2 || nz < 2 || !(h > 0.0f)) return;
  OndrixMesherInput in{};
  ondrix_default_mesher_params(&in.params);
  in.params.transfer_velocity = 0;
  MshBuild b{};
  b.in = &in;
  b.stream = stream;
  b.s.p = in.params;
  b.particle_mode = true;
  MshGrid& g = b.g;
  const int N[3] = {nx, ny, nz};
  g.h = h;
  g.dx = h;
  g.blocks = 1;
  for (int a = 0; a < 3; ++a) {
    g.N[a] = N[a];
    g.n[a] = N[a] - 7;
    g.src[a] = N[a];
    g.B[a] = (N[a] + 7) >> 3;
    g.blocks *= g.B[a];
    g.origin[a] = origin[a] + 3.0f * h;  // node i at origin + i h
  }
  set_ranges(b);
  float w = 0.0f;
  const int64_t count = (int64_t)nx * ny * nz;
  for (int64_t i = 0; i < count; ++i) w = std::max(w, std::fabs(nodes[i]));
  g.w = w;
  // Every block is a surface block; nodes past the field are never read.
  b.surface_blocks = g.blocks;
  std::vector<float> field((size_t)(kBlockNodes * g.blocks), w);
  std::vector<int> index((size_t)g.blocks), coords(3 * (size_t)g.blocks);
  for (int bz = 0; bz < g.B[2]; ++bz)
    for (int by = 0; by < g.B[1]; ++by)
      for (int bx = 0; bx < g.B[0]; ++bx) {
        const int64_t id = msh_block_id(g, bx, by, bz);
        index[id] = (int)id;
        coords[3 * id] = bx;
        coords[3 * id + 1] = by;
        coords[3 * id + 2] = bz;
        for (int t = 0; t < kBlockNodes; ++t) {
          const int i = bx * 8 + (t & 7), j = by * 8 + ((t >> 3) & 7), k = bz * 8 + (t >> 6);
          if (i < nx && j < ny && k < nz) field[id * kBlockNodes + t] = nodes[((int64_t)k * ny + j) * nx + i];
        }
      }
  int device = 0;
  MSH_CHECK(cudaGetDevice(&device));
  ensure_events(m, device);
  m.host_counts.ensure_growing(4096, false);
  float* d_field = m.ensure<float>(kFieldA, field.size() * sizeof(float));
  int* d_index = m.ensure_grid<int>(kGridBlockIndex, index.size() * sizeof(int));
  int* d_coords = m.ensure<int>(kSurfaceCoords, coords.size() * sizeof(int));
  m.ensure_grid<uint8_t>(kGridMcClass, (size_t)g.blocks);
  m.ensure_grid<int>(kGridMcIndex, 4 * (size_t)g.blocks);
  m.ensure_grid<int>(kGridMcScan, 4 * (size_t)g.blocks + 4);
  m.ensure_temp(block_scan_temp_bytes(g.blocks, stream));
  MSH_CHECK(cudaMemcpyAsync(d_field, field.data(), field.size() * sizeof(float), cudaMemcpyHostToDevice, stream));
  MSH_CHECK(cudaMemcpyAsync(d_index, index.data(), index.size() * sizeof(int), cudaMemcpyHostToDevice, stream));
  MSH_CHECK(cudaMemcpyAsync(d_coords, coords.data(), coords.size() * sizeof(int), cudaMemcpyHostToDevice, stream));
  MSH_CHECK(cudaEventRecord(m.ev_start, stream));
  b.field = d_field;
  MshMesh mesh{};
  if (!extract_surface(m, b, &mesh)) {
    finish_empty(m, stream, view);
    return;
  }
  read_back(m, mesh, stream, view);
}

}  // namespace

void OndrixGpuMesher::build_and_fetch(const OndrixMesherInput& in, OndrixMeshHostView* view) {
  if (impl_ == nullptr) impl_ = new Impl();
  const bool clean = cudaPeekAtLastError() == cudaSuccess;
  try {
    run_build(*impl_, in, view);
  } catch (...) {
    // The exception reports the build as failed: what its launches left on the thread's last
    // error goes with it, so that the next build's check does not report it. A failure that
    // was there before the build is an earlier call's and is not taken off here; but CUDA
    // keeps one last error per thread, so it is still there only if no call of the build
    // failed (a failing call replaced it) and no check of the build read it (a launch check
    // reports it as the build's own).
    if (clean) discard_cuda_error();
    throw;
  }
}

void OndrixGpuMesher::extract_node_field(const float* nodes, int nx, int ny, int nz, float h, const float origin[3],
                                         cudaStream_t stream, OndrixMeshHostView* view) {
  if (impl_ == nullptr) impl_ = new Impl();
  const bool clean = cudaPeekAtLastError() == cudaSuccess;
  try {
    run_node_field(*impl_, nodes, nx, ny, nz, h, origin, stream, view);
  } catch (...) {
    if (clean) discard_cuda_error();  // as in build_and_fetch
    throw;
  }
}
