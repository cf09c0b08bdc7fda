// Coverage recording: identities only (a kernel's function address, the return addresses of
// an allocation request's callers), which the test turns into names. The call chain is taken
// with backtrace() and cut to the frames after this library's own, so that it starts at the
// call of the runtime function.
#include "coverage.h"

#include <dlfcn.h>
#include <execinfo.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "cuda_host/test_api.h"

namespace cuda_host::detail {
namespace {

struct Recorder {
  std::atomic<bool> on{false};
  std::mutex mu;
  testing::Coverage seen;
};
Recorder& recorder() {
  static Recorder r;
  return r;
}

// The load base of this library, to tell its own frames from its callers'.
const void* layer_base() {
  static const void* base = [] {
    Dl_info info{};
    return dladdr(reinterpret_cast<const void*>(&note_allocation_request), &info) != 0 ? info.dli_fbase : nullptr;
  }();
  return base;
}

}  // namespace

void note_kernel_run(const void* kernel) {
  Recorder& r = recorder();
  if (!r.on.load(std::memory_order_relaxed)) return;
  std::lock_guard<std::mutex> lock(r.mu);
  r.seen.kernels.insert(kernel);
}

void note_allocation_request() {
  Recorder& r = recorder();
  if (!r.on.load(std::memory_order_relaxed)) return;
  constexpr int kDepth = 16;  // the layer's own frames come first
  void* frames[kDepth];
  const int n = backtrace(frames, kDepth);
  std::vector<const void*> chain;
  const void* own = layer_base();
  // Frames before the layer's own (an interceptor of backtrace() in a sanitizer's runtime)
  // are passed over, then the layer's frames; the chain starts at the first frame after them.
  bool reached_own = false;
  for (int i = 0; i < n && chain.size() < testing::kAllocationChainFrames; ++i) {
    Dl_info info{};
    const bool inside = dladdr(frames[i], &info) != 0 && info.dli_fbase == own;
    reached_own = reached_own || inside;
    if (reached_own && (!inside || !chain.empty())) chain.push_back(frames[i]);
  }
  std::lock_guard<std::mutex> lock(r.mu);
  r.seen.allocation_chains.insert(std::move(chain));
}

void clear_coverage() {
  Recorder& r = recorder();
  std::lock_guard<std::mutex> lock(r.mu);
  r.on.store(false);
  r.seen = {};
}

}  // namespace cuda_host::detail

namespace cuda_host::testing {

void record_coverage(bool on) {
  detail::Recorder& r = detail::recorder();
  std::lock_guard<std::mutex> lock(r.mu);
  if (on) r.seen = {};
  r.on.store(on);
}

Coverage recorded_coverage() {
  detail::Recorder& r = detail::recorder();
  std::lock_guard<std::mutex> lock(r.mu);
  return r.seen;
}

}  // namespace cuda_host::testing
