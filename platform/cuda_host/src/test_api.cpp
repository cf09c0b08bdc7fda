// Test-only controls of the CPU device layer: replace the virtual devices or change their
// launch limits, inject device query, allocation and launch failures, and return to the default
// state between tests (the execution-order controls live with the order itself, in
// execution_order.cpp).
#include <stdexcept>
#include <string>

#include "coverage.h"
#include "runtime_state.h"

namespace cuda_host::testing {
namespace {

using detail::State;

// Drops all queued work, handles and allocations (queued host functions may refer to
// memory of a finished test, so nothing left over is run).
void clear_all_locked(State& st) {
  for (int d = 0; d < static_cast<int>(st.devices.size()); ++d) detail::discard_device_work_locked(st, d);
  detail::free_device_allocations_locked(st, -1);
  st.streams.clear();
  st.events.clear();
  st.graphs.clear();
  st.bodies.clear();
  st.execs.clear();
}

}  // namespace

void configure_devices(const std::vector<DeviceConfig>& devices) {
  State& st = detail::state();
  std::lock_guard<std::mutex> exec(st.exec);
  std::lock_guard<std::mutex> lock(st.mu);
  clear_all_locked(st);
  st.devices.clear();
  for (size_t i = 0; i < devices.size(); ++i) st.devices.push_back(detail::make_device(devices[i], static_cast<int>(i)));
  st.epoch.fetch_add(1);
}

namespace {
// The properties of `device`, or std::out_of_range naming `call`. Lock held.
cudaDeviceProp& device_prop_locked(State& st, int device, const char* call) {
  if (device < 0 || device >= static_cast<int>(st.devices.size()))
    throw std::out_of_range(std::string("cuda_host::testing::") + call + ": no such device");
  return st.devices[device].prop;
}
}  // namespace

DeviceLimits device_limits(int device) {
  State& st = detail::state();
  std::lock_guard<std::mutex> lock(st.mu);
  const cudaDeviceProp& p = device_prop_locked(st, device, "device_limits");
  DeviceLimits l{};
  for (int i = 0; i < 3; ++i) {
    l.max_grid_size[i] = p.maxGridSize[i];
    l.max_threads_dim[i] = p.maxThreadsDim[i];
  }
  l.max_threads_per_block = p.maxThreadsPerBlock;
  l.shared_mem_per_block = p.sharedMemPerBlock;
  l.shared_mem_per_block_optin = p.sharedMemPerBlockOptin;
  return l;
}

void set_device_limits(int device, const DeviceLimits& limits) {
  State& st = detail::state();
  std::lock_guard<std::mutex> lock(st.mu);
  cudaDeviceProp& p = device_prop_locked(st, device, "set_device_limits");
  for (int i = 0; i < 3; ++i) {
    p.maxGridSize[i] = limits.max_grid_size[i];
    p.maxThreadsDim[i] = limits.max_threads_dim[i];
  }
  p.maxThreadsPerBlock = limits.max_threads_per_block;
  p.sharedMemPerBlock = limits.shared_mem_per_block;
  p.sharedMemPerBlockOptin = limits.shared_mem_per_block_optin;
}

void fail_device_count(cudaError_t err) {
  State& st = detail::state();
  std::lock_guard<std::mutex> lock(st.mu);
  st.fail_count = err;
}

void fail_device_properties(int device, cudaError_t err) {
  State& st = detail::state();
  std::lock_guard<std::mutex> lock(st.mu);
  if (err != cudaSuccess) {
    st.fail_props[device] = err;
  } else if (device == -1) {
    st.fail_props.clear();
  } else {
    st.fail_props.erase(device);
  }
}

void fail_memory_info(cudaError_t err) {
  State& st = detail::state();
  std::lock_guard<std::mutex> lock(st.mu);
  st.fail_mem_info = err;
}

void fail_allocation_after(long long successful) {
  State& st = detail::state();
  std::lock_guard<std::mutex> lock(st.mu);
  st.allocations_before_failure = successful < 0 ? -1 : successful;
}

long long allocation_requests() {
  State& st = detail::state();
  std::lock_guard<std::mutex> lock(st.mu);
  return st.allocation_requests;
}

void refuse_launch_after(long long successful) {
  detail::state().launches_before_refusal.store(successful < 0 ? -1 : successful, std::memory_order_relaxed);
}

long long launch_requests() { return detail::state().launch_requests.load(std::memory_order_relaxed); }

long long unchecked_handoff_count() { return detail::thread_state().handoff_count; }

std::vector<UncheckedHandOff> unchecked_handoffs() {
  std::vector<UncheckedHandOff> out;
  for (const auto& h : detail::thread_state().handoffs) out.push_back({h.first, h.second});
  return out;
}

void clear_unchecked_handoffs() {
  detail::ThreadState& t = detail::thread_state();
  t.unchecked = false;
  t.handoff_count = 0;
  t.handoffs.clear();
}

size_t live_allocations() {
  State& st = detail::state();
  std::lock_guard<std::mutex> lock(st.mu);
  size_t n = 0;
  for (const auto& a : st.allocations)
    if (a.second.kind == detail::MemKind::Device || a.second.kind == detail::MemKind::Pinned) ++n;
  return n;
}

void reset() {
  State& st = detail::state();
  std::lock_guard<std::mutex> exec(st.exec);
  std::lock_guard<std::mutex> lock(st.mu);
  clear_all_locked(st);
  st.devices = detail::default_devices();
  st.fail_count = cudaSuccess;
  st.fail_props.clear();
  st.fail_mem_info = cudaSuccess;
  st.allocations_before_failure = -1;
  st.allocation_requests = 0;
  st.launches_before_refusal.store(-1, std::memory_order_relaxed);
  st.launch_requests.store(0, std::memory_order_relaxed);
  st.fresh_fill = detail::environment_fresh_fill();
  st.fresh_fills = 0;
  st.epoch.fetch_add(1);
  reset_device_counts();
  detail::clear_coverage();
  set_execution_order(environment_execution_order());
}

}  // namespace cuda_host::testing
