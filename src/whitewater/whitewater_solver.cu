// WhitewaterSolver store: initialisation, configuration changes, allocation and teardown,
// stream compaction of dead particles, the host download, per-state counts and the two
// diagnostics (particles inside colliders, non-finite or out-of-bounds particles).
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "core/device/ondrix_cuda_check.h"
#include "core/device/ondrix_device_algorithms.cuh"
#include "whitewater/whitewater_launch.cuh"
#include "whitewater/whitewater_random.cuh"
#include "whitewater/whitewater_solver.cuh"

namespace {

using namespace ww_launch;

constexpr const char* kUnit = "src/whitewater";
#define WW_CHECK(call) ONDRIX_CUDA_CHECK_AT(call, kUnit)

using ByteToInt = ondrix::devalg::CastOp<int32_t>;

__global__ void ONDRIX_LAUNCH_BOUNDS(kItemBlock)
    k_ww_kill_disabled_states(int n, WhitewaterConfig config, const uint8_t* state, float* life_left,
                              int32_t* counter) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= n || !(life_left[i] > 0.0f)) return;
  const uint8_t s = state[i];
  const bool allowed = (s == 0 && config.bubble_enabled) || (s == 1 && config.foam_enabled) ||
                       (s == 2 && config.spray_enabled);
  if (allowed) return;
  life_left[i] = 0.0f;
  atomicAdd(counter, 1);
}

__global__ void ONDRIX_LAUNCH_BOUNDS(kItemBlock) k_ww_mark_keep(int n, const float* life_left, uint8_t* keep) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n) keep[i] = life_left[i] > 0.0f ? 1 : 0;
}

template <class T>
__global__ void ONDRIX_LAUNCH_BOUNDS(kItemBlock)
    k_ww_compact_array(int n, const uint8_t* keep, const int32_t* scan, const T* src, T* dst) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n && keep[i]) dst[scan[i]] = src[i];
}

__global__ void ONDRIX_LAUNCH_BOUNDS(kItemBlock)
    k_ww_count_states(int n, const float* life_left, const uint8_t* state, int32_t* counts) {
  __shared__ int32_t block_counts[3];
  if (threadIdx.x < 3) block_counts[threadIdx.x] = 0;
  __syncthreads();
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n && life_left[i] > 0.0f && state[i] <= 2) atomicAdd(&block_counts[state[i]], 1);
  __syncthreads();
  if (threadIdx.x < 3 && block_counts[threadIdx.x] != 0) atomicAdd(&counts[threadIdx.x], block_counts[threadIdx.x]);
}

__global__ void ONDRIX_LAUNCH_BOUNDS(kItemBlock)
    k_ww_count_inside_hull(int n, int nx, int ny, int nz, float dx, MovingCollider collider, RigidPose pose, float box0,
                           float box1, float box2, float box3, float box4, float box5, WwMeshColliders meshes,
                           const float* px, const float* py, const float* pz, const float* life_left,
                           int32_t* counter) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= n || !(life_left[i] > 0.0f)) return;
  const float x = px[i], y = py[i], z = pz[i];
  bool inside = false;
  if (collider.enabled && x >= box0 && x <= box1 && y >= box2 && y <= box3 && z >= box4 && z <= box5)
    inside = collider.sdf_world_pose(x, y, z, pose) < 0.0f;
  const MeshColliderView* views[2] = {&meshes.liquid, &meshes.own.view};
  for (const MeshColliderView* view : views)
    if (!inside && ww_mesh_usable(*view)) inside = mc_eval_sdf(*view, x, y, z, nx, ny, nz, dx) < 0.0f;
  if (inside) atomicAdd(counter, 1);
}

// Finite on both backends without a device isfinite: inf - inf and NaN - NaN are NaN.
__device__ inline bool finite_f(float v) { return v - v == 0.0f; }

__global__ void ONDRIX_LAUNCH_BOUNDS(kItemBlock)
    k_ww_check_finite_and_bounds(int n, float lx, float ly, float lz, int mode, const float* px, const float* py,
                                 const float* pz, const float* vx, const float* vy, const float* vz,
                                 const float* life_left, const float* pscale, const float* density, int32_t* counter) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= n) return;
  const float x = px[i], y = py[i], z = pz[i];
  const bool bad = !(finite_f(x) && finite_f(y) && finite_f(z) && finite_f(vx[i]) && finite_f(vy[i]) &&
                     finite_f(vz[i]) && finite_f(life_left[i]) && finite_f(pscale[i]) && finite_f(density[i])) ||
                   !ww_in_boundary_region(mode, x, y, z, lx, ly, lz);
  if (bad) atomicAdd(counter, 1);
}

// Profiling is on when ONDRIX_WW_PROFILE is set and starts with '1'.
bool profile_requested() {
  const char* v = std::getenv("ONDRIX_WW_PROFILE");
  return v != nullptr && v[0] == '1';
}

}  // namespace

uint32_t ww_user_seed_mix(uint32_t random_seed) {
  return random_seed == 0 ? 0u : ww_rng::lowbias32(random_seed * 0x9E3779B9u + 0x85EBCA6Bu);
}

void WhitewaterSolver::init(int nx_, int ny_, int nz_, float dx_, float gravity_, uint32_t base_seed,
                            const WhitewaterConfig& c, cudaStream_t stream_) {
  destroy();
  take_grid(nx_, ny_, nz_, dx_, gravity_, base_seed, c, stream_);
  if (config.enabled) allocate_gpu_buffers();
}

void WhitewaterSolver::take_grid(int nx_, int ny_, int nz_, float dx_, float gravity_, uint32_t base_seed,
                                 const WhitewaterConfig& c, cudaStream_t stream_) noexcept {
  config = c;
  sync_ww_state_flags(config);
  nx = nx_;
  ny = ny_;
  nz = nz_;
  dx = dx_;
  gravity = gravity_;
  seed = base_seed ^ 0x77771234u;
  stream = stream_;
  live_count = 0;
  last_gpu_ms = 0.0f;
  capacity = std::max(config.capacity, 1024);
}

void WhitewaterSolver::load_particles(int count, const float* const p[3], const float* const v[3],
                                      const float* life_left_in, const float* life_in, const float* pscale_in,
                                      const float* density_in, const uint8_t* state_in, const uint32_t* seeds,
                                      const uint32_t* id_lo_in, const uint32_t* id_hi_in) {
  allocate_gpu_buffers();
  try {
    const size_t n = static_cast<size_t>(std::max(count, 0));
    auto put = [&](void* dst, const void* src, size_t item) {
      if (n != 0) WW_CHECK(cudaMemcpyAsync(dst, src, n * item, cudaMemcpyHostToDevice, stream));
    };
    float* const pos[3] = {d_px, d_py, d_pz};
    float* const vel[3] = {d_vx, d_vy, d_vz};
    for (int a = 0; a < 3; ++a) {
      put(pos[a], p[a], sizeof(float));
      put(vel[a], v[a], sizeof(float));
    }
    put(d_life_left, life_left_in, sizeof(float));
    put(d_life, life_in, sizeof(float));
    put(d_pscale, pscale_in, sizeof(float));
    put(d_density, density_in, sizeof(float));
    put(d_state, state_in, sizeof(uint8_t));
    put(d_seed, seeds, sizeof(uint32_t));
    put(d_id_lo, id_lo_in, sizeof(uint32_t));
    put(d_id_hi, id_hi_in, sizeof(uint32_t));
    WW_CHECK(cudaStreamSynchronize(stream));
  } catch (...) {
    release_store();
    throw;
  }
  uint64_t next = kWhitewaterFirstId;
  for (int i = 0; i < count; ++i) {
    const uint64_t id = (static_cast<uint64_t>(id_hi_in[i]) << 32) | id_lo_in[i];
    if (id >= next) next = id + 1;
  }
  live_count = count;
  next_id = next;
}

void WhitewaterSolver::swap_store(WhitewaterSolver& o) noexcept {
  using std::swap;
  swap(d_px, o.d_px);
  swap(d_py, o.d_py);
  swap(d_pz, o.d_pz);
  swap(d_vx, o.d_vx);
  swap(d_vy, o.d_vy);
  swap(d_vz, o.d_vz);
  swap(d_life_left, o.d_life_left);
  swap(d_life, o.d_life);
  swap(d_pscale, o.d_pscale);
  swap(d_density, o.d_density);
  swap(d_state, o.d_state);
  swap(d_seed, o.d_seed);
  swap(d_id_lo, o.d_id_lo);
  swap(d_id_hi, o.d_id_hi);
  swap(d_keep, o.d_keep);
  swap(d_scan, o.d_scan);
  swap(d_scan_temp, o.d_scan_temp);
  swap(d_compact_tmp, o.d_compact_tmp);
  swap(d_emit_counter, o.d_emit_counter);
  swap(d_kill_counter, o.d_kill_counter);
  swap(d_inside_counter, o.d_inside_counter);
  swap(d_check_counter, o.d_check_counter);
  swap(d_state_counts, o.d_state_counts);
  swap(h_readback_a, o.h_readback_a);
  swap(h_readback_b, o.h_readback_b);
  swap(h_keep_last, o.h_keep_last);
  swap(ev_total_start, o.ev_total_start);
  swap(ev_total_stop, o.ev_total_stop);
  swap(profile_enabled, o.profile_enabled);
  swap(profile_events, o.profile_events);
  swap(profile_ms, o.profile_ms);
  swap(profile_total_ms, o.profile_total_ms);
  swap(profile_substeps, o.profile_substeps);
  swap(next_id, o.next_id);
  swap(scan_temp_bytes, o.scan_temp_bytes);
  swap(alloc_bytes, o.alloc_bytes);
  swap(capacity, o.capacity);
  swap(live_count, o.live_count);
}

void WhitewaterSolver::update_config(const WhitewaterConfig& c) {
  config = c;
  sync_ww_state_flags(config);
  if (!config.enabled) return;
  if (!allocated()) {
    if (nx < 1 || ny < 1 || nz < 1) return;
    allocate_gpu_buffers();
    if (!allocated()) return;
  }
  if (live_count < 1) return;
  const bool all = config.spray_enabled && config.foam_enabled && config.bubble_enabled;
  if (all) return;
  if (!config.spray_enabled && !config.foam_enabled && !config.bubble_enabled) {
    live_count = 0;
    return;
  }
  WW_CHECK(cudaMemsetAsync(d_kill_counter, 0, sizeof(int32_t), stream));
  ONDRIX_LAUNCH(k_ww_kill_disabled_states, item_blocks(live_count), kItemBlock, 0, stream)
  (live_count, config, d_state, d_life_left, d_kill_counter);
  int32_t* killed = static_cast<int32_t*>(h_readback_a);
  WW_CHECK(cudaMemcpyAsync(killed, d_kill_counter, sizeof(int32_t), cudaMemcpyDeviceToHost, stream));
  ONDRIX_CUDA_CHECK_LAUNCHES_AT(kUnit);  // a count whose kernel was refused is no count
  WW_CHECK(cudaStreamSynchronize(stream));
  if (*killed > 0) compact_dead();
}

void WhitewaterSolver::allocate_gpu_buffers() {
  if (allocated()) return;
  const int32_t C = std::max(config.capacity, 1024);
  capacity = C;
  size_t temp = 0;
  WW_CHECK(ondrix::devalg::exclusive_sum(nullptr, temp, ondrix::devalg::transform_input((const uint8_t*)nullptr, ByteToInt{}),
                                         (int32_t*)nullptr, C, stream));
  const size_t scan_bytes = std::max<size_t>(temp, 256);
  const size_t n = (size_t)C;
  // All or nothing: allocated() says that every buffer below exists.
  try {
    ONDRIX_CUDA_HOST_ALLOC_CHECK_AT(cudaMallocHost(&h_readback_a, 32), kUnit);
    ONDRIX_CUDA_HOST_ALLOC_CHECK_AT(cudaMallocHost(&h_readback_b, 32), kUnit);
    ONDRIX_CUDA_HOST_ALLOC_CHECK_AT(cudaMallocHost(reinterpret_cast<void**>(&h_keep_last), 4), kUnit);
    replace_device_arrays({device_array(d_px, n), device_array(d_py, n), device_array(d_pz, n), device_array(d_vx, n),
                           device_array(d_vy, n), device_array(d_vz, n), device_array(d_life_left, n),
                           device_array(d_life, n), device_array(d_pscale, n), device_array(d_density, n),
                           device_array(d_state, n), device_array(d_seed, n), device_array(d_id_lo, n),
                           device_array(d_id_hi, n), device_array(d_keep, n), device_array(d_scan, n),
                           DeviceArraySlot{&d_scan_temp, scan_bytes},
                           device_array(d_compact_tmp, n), device_array(d_emit_counter, 1),
                           device_array(d_kill_counter, 1), device_array(d_inside_counter, 1),
                           device_array(d_check_counter, 1), device_array(d_state_counts, 3)},
                          kUnit, __LINE__);
    WW_CHECK(cudaEventCreate(&ev_total_start));
    WW_CHECK(cudaEventCreate(&ev_total_stop));
    std::fill(std::begin(profile_ms), std::end(profile_ms), 0.0);
    profile_total_ms = 0.0;
    profile_substeps = 0;
    profile_enabled = profile_requested() ? 1 : 0;
    if (profile_enabled) {
      for (cudaEvent_t& e : profile_events) WW_CHECK(cudaEventCreate(&e));
    }
  } catch (...) {
    release_store();
    throw;
  }
  next_id = kWhitewaterFirstId;
  scan_temp_bytes = scan_bytes;
  alloc_bytes = scan_temp_bytes + 62ull * (uint64_t)C + 28ull;
}

void WhitewaterSolver::release_store() noexcept {
  for (float** ch : {&d_px, &d_py, &d_pz, &d_vx, &d_vy, &d_vz, &d_life_left, &d_life, &d_pscale, &d_density})
    free_device_ptr(*ch);
  free_device_ptr(d_state);
  free_device_ptr(d_seed);
  free_device_ptr(d_id_lo);
  free_device_ptr(d_id_hi);
  free_device_ptr(d_keep);
  free_device_ptr(d_scan);
  free_device_ptr(d_scan_temp);
  free_device_ptr(d_compact_tmp);
  free_device_ptr(d_emit_counter);
  free_device_ptr(d_kill_counter);
  free_device_ptr(d_inside_counter);
  free_device_ptr(d_check_counter);
  free_device_ptr(d_state_counts);
  for (void** h : {&h_readback_a, &h_readback_b, reinterpret_cast<void**>(&h_keep_last)}) {
    if (*h != nullptr) discard_cuda_failure(cudaFreeHost(*h));
    *h = nullptr;
  }
  for (cudaEvent_t* e : {&ev_total_start, &ev_total_stop}) {
    if (*e != nullptr) discard_cuda_failure(cudaEventDestroy(*e));
    *e = nullptr;
  }
  for (cudaEvent_t& e : profile_events) {
    if (e != nullptr) discard_cuda_failure(cudaEventDestroy(e));
    e = nullptr;
  }
  profile_enabled = 0;
  std::fill(std::begin(profile_ms), std::end(profile_ms), 0.0);
  profile_total_ms = 0.0;
  profile_substeps = 0;
  alloc_bytes = 0;
  scan_temp_bytes = 0;
}

void WhitewaterSolver::destroy() noexcept {
  release_store();

  free_device_ptr(d_site_cell);
  free_device_ptr(d_site_total);
  free_device_ptr(d_site_counts);
  free_device_ptr(d_site_data);
  free_device_ptr(d_site_offsets);
  free_device_ptr(d_raw_cell);
  free_device_ptr(d_raw_counts);
  free_device_ptr(d_raw_data);
  free_device_ptr(d_raw_order);
  free_device_ptr(d_site_order);
  site_scan_temp.release();
  site_sort_temp.release();
  site_capacity = 0;
  emit_site_alloc_bytes = 0;
  free_device_ptr(d_impact_history);
  impact_alloc_bytes = 0;
  impact_history_valid = 0;

  free_device_ptr(d_hash_counts);
  free_device_ptr(d_hash_starts);
  hash_scan_temp.release();
  free_device_ptr(d_foam_sorted_index);
  free_device_ptr(d_foam_sorted_pos);
  free_device_ptr(d_foam_sorted_vel);
  hash_table_size = 0;
  foam_sorted_capacity = 0;

  air.destroy();
  clear_emit_mask();
  next_id = kWhitewaterFirstId;
  capacity = 0;
  live_count = 0;
  foam_alloc_bytes = 0;
  last_gpu_ms = 0.0f;
}

int WhitewaterSolver::compact_dead() {
  if (!allocated() || live_count <= 0) return 0;
  const int n = live_count;
  ONDRIX_LAUNCH(k_ww_mark_keep, item_blocks(n), kItemBlock, 0, stream)(n, d_life_left, d_keep);
  size_t temp = scan_temp_bytes;
  WW_CHECK(ondrix::devalg::exclusive_sum(d_scan_temp, temp, ondrix::devalg::transform_input((const uint8_t*)d_keep, ByteToInt{}),
                                         d_scan, n, stream));
  int32_t* last_scan = static_cast<int32_t*>(h_readback_a);
  uint8_t keep_last = 0;
  WW_CHECK(cudaMemcpyAsync(last_scan, d_scan + (n - 1), sizeof(int32_t), cudaMemcpyDeviceToHost, stream));
  WW_CHECK(cudaMemcpyAsync(h_keep_last, d_keep + (n - 1), 1, cudaMemcpyDeviceToHost, stream));
  // Refused marks would leave a kept count of stale flags to compact by.
  ONDRIX_CUDA_CHECK_LAUNCHES_AT(kUnit);
  WW_CHECK(cudaStreamSynchronize(stream));
  std::memcpy(&keep_last, h_keep_last, 1);
  const int kept = *last_scan + (keep_last ? 1 : 0);
  const int removed = n - kept;
  if (removed <= 0) return 0;
  if (kept <= 0) {
    live_count = 0;
    return removed;
  }
  const unsigned blocks = item_blocks(n);
  auto compact = [&](auto* channel) {
    using T = std::remove_pointer_t<decltype(channel)>;
    T* tmp = reinterpret_cast<T*>(d_compact_tmp);
    ONDRIX_LAUNCH(k_ww_compact_array<T>, blocks, kItemBlock, 0, stream)(n, d_keep, d_scan, channel, tmp);
    WW_CHECK(cudaMemcpyAsync(channel, tmp, (size_t)kept * sizeof(T), cudaMemcpyDeviceToDevice, stream));
  };
  for (float* ch : {d_px, d_py, d_pz, d_vx, d_vy, d_vz, d_life_left, d_life, d_pscale, d_density}) compact(ch);
  for (uint32_t* ch : {d_seed, d_id_lo, d_id_hi}) compact(ch);
  compact(d_state);
  // A refused compaction copied stale temporaries over the channels: the call that asked for
  // it reports that, not a later one.
  ONDRIX_CUDA_CHECK_LAUNCHES_AT(kUnit);
  live_count = kept;
  return removed;
}

void WhitewaterSolver::download_particles(std::vector<float>& px, std::vector<float>& py, std::vector<float>& pz,
                                          std::vector<float>& vx, std::vector<float>& vy, std::vector<float>& vz,
                                          std::vector<float>& life_left, std::vector<float>& life,
                                          std::vector<uint8_t>& state, std::vector<uint32_t>& seeds) const {
  const size_t n = allocated() ? (size_t)std::max(live_count, 0) : 0;
  std::vector<float>* hosts[8] = {&px, &py, &pz, &vx, &vy, &vz, &life_left, &life};
  const float* devs[8] = {d_px, d_py, d_pz, d_vx, d_vy, d_vz, d_life_left, d_life};
  for (std::vector<float>* h : hosts) h->resize(n);
  state.resize(n);
  seeds.resize(n);
  if (n == 0) return;
  for (int c = 0; c < 8; ++c)
    WW_CHECK(cudaMemcpyAsync(hosts[c]->data(), devs[c], n * sizeof(float), cudaMemcpyDeviceToHost, stream));
  WW_CHECK(cudaMemcpyAsync(state.data(), d_state, n, cudaMemcpyDeviceToHost, stream));
  WW_CHECK(cudaMemcpyAsync(seeds.data(), d_seed, n * sizeof(uint32_t), cudaMemcpyDeviceToHost, stream));
  WW_CHECK(cudaStreamSynchronize(stream));
}

void WhitewaterSolver::count_states(int& spray, int& foam, int& bubble) const {
  spray = foam = bubble = 0;
  if (!allocated() || live_count <= 0) return;
  if (!config.spray_enabled && !config.foam_enabled && !config.bubble_enabled) return;
  WW_CHECK(cudaMemsetAsync(d_state_counts, 0, 3 * sizeof(int32_t), stream));
  ONDRIX_LAUNCH(k_ww_count_states, item_blocks(live_count), kItemBlock, 0, stream)
  (live_count, d_life_left, d_state, d_state_counts);
  int32_t* counts = static_cast<int32_t*>(h_readback_b);
  WW_CHECK(cudaMemcpyAsync(counts, d_state_counts, 3 * sizeof(int32_t), cudaMemcpyDeviceToHost, stream));
  ONDRIX_CUDA_CHECK_LAUNCHES_AT(kUnit);  // a count whose kernel was refused is no count
  WW_CHECK(cudaStreamSynchronize(stream));
  bubble = config.bubble_enabled ? counts[0] : 0;
  foam = config.foam_enabled ? counts[1] : 0;
  spray = config.spray_enabled ? counts[2] : 0;
}

int WhitewaterSolver::count_particles_inside_hull(const MovingCollider& collider, const RigidPose& pose,
                                                  const MeshColliderView& view,
                                                  const MeshColliderView& own_view) const {
  if (!allocated() || live_count <= 0) return 0;
  const WwMeshColliders meshes{view, WwOwnCollider{own_view}};
  if (!ww_any_mesh_usable(meshes) && !collider.enabled) return 0;
  float box[6] = {0, 0, 0, 0, 0, 0};
  if (collider.enabled) hull_world_box(collider, pose, dx, box);
  WW_CHECK(cudaMemsetAsync(d_inside_counter, 0, sizeof(int32_t), stream));
  ONDRIX_LAUNCH(k_ww_count_inside_hull, item_blocks(live_count), kItemBlock, 0, stream)
  (live_count, nx, ny, nz, dx, collider, pose, box[0], box[1], box[2], box[3], box[4], box[5], meshes, d_px, d_py, d_pz,
   d_life_left, d_inside_counter);
  int32_t* count = static_cast<int32_t*>(h_readback_b);
  WW_CHECK(cudaMemcpyAsync(count, d_inside_counter, sizeof(int32_t), cudaMemcpyDeviceToHost, stream));
  ONDRIX_CUDA_CHECK_LAUNCHES_AT(kUnit);  // a count whose kernel was refused is no count
  WW_CHECK(cudaStreamSynchronize(stream));
  return *count;
}

bool WhitewaterSolver::verify_finite_and_bounds(int& bad) const {
  bad = 0;
  if (!allocated() || live_count <= 0) return true;
  WW_CHECK(cudaMemsetAsync(d_check_counter, 0, sizeof(int32_t), stream));
  ONDRIX_LAUNCH(k_ww_check_finite_and_bounds, item_blocks(live_count), kItemBlock, 0, stream)
  (live_count, nx * dx, ny * dx, nz * dx, config.boundary_mode, d_px, d_py, d_pz, d_vx, d_vy, d_vz, d_life_left,
   d_pscale, d_density, d_check_counter);
  int32_t* count = static_cast<int32_t*>(h_readback_b);
  WW_CHECK(cudaMemcpyAsync(count, d_check_counter, sizeof(int32_t), cudaMemcpyDeviceToHost, stream));
  WW_CHECK(cudaStreamSynchronize(stream));
  bad = *count;
  return bad == 0;
}

void WhitewaterSolver::query_air_field_stats(OndrixAirFieldStats* stats) const { air.query_stats(stats, stream); }

void WhitewaterSolver::set_air_advect_config(const AirAdvectConfig& c) { air.set_config(c); }
