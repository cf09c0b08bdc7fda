// Memory of the CPU device layer: device allocations (256-byte aligned host memory counted
// against the virtual device's memory), page-locked and registered host memory (tracked so
// that copies know pinned from pageable), copies and sets in stream order, symbols, and
// pointer attributes. Copies from pageable host memory are staged when queued, so the source
// may be reused at once; copies into pageable host memory return only once complete.
#include <cstdlib>
#include <cstring>

#include "coverage.h"
#include "device_counts.h"
#include "runtime_state.h"
#include "settings.h"
#include "usable_device.h"

namespace cuda_host::detail {
namespace {

constexpr size_t kAlignment = 256;

enum class Side { Device, Pinned, Pageable };
enum class Declared { Host, Device, Any };

size_t round_up(size_t n) { return (n + kAlignment - 1) / kAlignment * kAlignment; }

// Classifies [p, p+n) as one side of a copy; `declared` is what the copy kind claims.
// `*device` receives the device owning device memory (-1 for symbols and host memory).
cudaError_t classify_locked(State& st, const void* p, size_t n, Declared declared, Side* out, int* device) {
  uintptr_t base = 0;
  const Allocation* a = find_allocation_locked(st, p, 1, &base);
  const bool fits = a != nullptr && reinterpret_cast<uintptr_t>(p) + n <= base + a->size;
  *device = -1;
  if (a != nullptr && (a->kind == MemKind::Device || a->kind == MemKind::Symbol)) {
    if (declared == Declared::Host || !fits) return cudaErrorInvalidValue;
    *out = Side::Device;
    if (a->kind == MemKind::Device) *device = a->device;
  } else if (a != nullptr && fits) {
    *out = Side::Pinned;  // page-locked host memory is reachable from the device, too
  } else {
    if (declared == Declared::Device) return cudaErrorInvalidValue;
    *out = Side::Pageable;
  }
  return cudaSuccess;
}

bool take_allocation_slot_locked(State& st) {
  ++st.allocation_requests;
  note_allocation_request();
  if (st.allocations_before_failure < 0) return true;
  if (st.allocations_before_failure == 0) {
    st.allocations_before_failure = -1;
    return false;
  }
  --st.allocations_before_failure;
  return true;
}

// A fresh allocation of `bytes` (a multiple of kAlignment), or nullptr. CUDA does not clear
// it: "The memory is not cleared" (cudaMalloc), and page-locked memory is documented no
// further. So, under a fill seed, it holds words drawn from the seed and the allocation's
// ordinal, as a GPU's memory holds whatever its earlier users left: a quarter zeros, a quarter
// ones, the rest any bits, so that two seeds disagree on flags (zero or not) as well as on
// values. Without a seed, whatever the host allocator gives (often zeros), at no cost.
void* allocate_fresh_locked(State& st, size_t bytes) {
  void* p = std::aligned_alloc(kAlignment, bytes);
  if (p == nullptr || !st.fresh_fill) return p;
  const uint64_t key = mix64(*st.fresh_fill ^ mix64(st.fresh_fills++));
  auto* words = static_cast<uint64_t*>(p);
  for (size_t i = 0; i < bytes / sizeof(uint64_t); ++i) {
    const uint64_t r = mix64(key + i);
    words[i] = (r & 3) == 0 ? 0 : (r & 3) == 1 ? ~uint64_t(0) : r;
  }
  return p;
}

struct Region {
  char* ptr;
  size_t pitch;
};

// What a copy costs on a GPU: its direction as the memory is (cudaMemcpyKind order), its
// bytes, and whether the host waits for it as CUDA documents: every synchronous form but
// device to device, and the asynchronous ones into pageable memory or from host to host.
struct CopyCost {
  int direction = 0;
  uint64_t bytes = 0;
  bool host_waits = false;
};

// Whether a copy or set side is memory the device of stream `s` reaches without pageable
// host memory: its own device memory, a symbol, or page-locked host memory (mapped into the
// device's address space under unified addressing, whatever the allocation flags).
bool reachable_from(const CUstream_st& s, Side side, int device) {
  return side == Side::Pinned || (side == Side::Device && (device < 0 || device == s.device));
}

// Queues the work `plan` builds on the call's stream: `stream` for an asynchronous call, else
// the legacy stream, and a synchronous call must be safe against captures. `plan(st, s, work,
// wait, cost, reachable)` checks the call's memory, fills `work`, says whether to wait for it
// to complete and whether its memory is all reachable from the stream's device and, for a
// copy, fills its cost; work queued outside a capture is counted.
template <class Plan>
cudaError_t queue_transfer(cudaStream_t stream, bool async, WorkKind kind, Plan plan) {
  State& st = state();
  std::shared_ptr<CUstream_st> s;
  uint64_t seq = 0;
  bool wait = false;
  CopyCost cost;
  {
    std::lock_guard<std::mutex> lock(st.mu);
    cudaError_t err = resolve_stream_locked(st, async ? stream : nullptr, &s);
    if (err == cudaSuccess && !async) err = check_capture_safe_locked(st);
    if (err != cudaSuccess) return err;
    Work work;
    bool reachable = true;
    err = plan(st, *s, &work, &wait, &cost, &reachable);
    if (err == cudaSuccess) err = enqueue_locked(st, s, kind, std::move(work), {}, &seq, reachable);
    if (err != cudaSuccess) return err;
    if (!s->capture) {
      if (kind == WorkKind::Memset) {
        count(Count::Memset);
      } else {
        count_copy(cost.direction, cost.bytes);
        if (cost.host_waits) {
          count(Count::CopySync);
          note_dependent_call("a copy that waits for the device");
        }
      }
    }
  }
  return wait ? wait_for({s, seq}) : cudaSuccess;
}

// Copies `height` rows of `width` bytes on `stream` (a plain copy is one row). Runs at once
// and waits when the call is synchronous or the destination is pageable host memory.
cudaError_t copy_rows(Region dst, Region src, size_t width, size_t height, cudaMemcpyKind kind,
                      cudaStream_t stream, bool async) {
  if (static_cast<unsigned>(kind) > cudaMemcpyDefault) return cudaErrorInvalidMemcpyDirection;
  if (width == 0 || height == 0) return cudaSuccess;
  if (dst.ptr == nullptr || src.ptr == nullptr) return cudaErrorInvalidValue;
  if (height > 1 && (dst.pitch < width || src.pitch < width)) return cudaErrorInvalidPitchValue;
  const Declared dst_decl = kind == cudaMemcpyDefault ? Declared::Any
                            : (kind == cudaMemcpyHostToDevice || kind == cudaMemcpyDeviceToDevice) ? Declared::Device
                                                                                                    : Declared::Host;
  const Declared src_decl = kind == cudaMemcpyDefault ? Declared::Any
                            : (kind == cudaMemcpyDeviceToHost || kind == cudaMemcpyDeviceToDevice) ? Declared::Device
                                                                                                    : Declared::Host;
  const size_t dst_span = dst.pitch * (height - 1) + width;
  const size_t src_span = src.pitch * (height - 1) + width;
  return queue_transfer(stream, async, WorkKind::Memcpy,
                        [&](State& st, CUstream_st& s, Work* work, bool* wait, CopyCost* cost, bool* reachable) {
    Side dst_side = Side::Pageable;
    Side src_side = Side::Pageable;
    int dst_device = -1, src_device = -1;
    cudaError_t err = classify_locked(st, dst.ptr, dst_span, dst_decl, &dst_side, &dst_device);
    if (err == cudaSuccess) err = classify_locked(st, src.ptr, src_span, src_decl, &src_side, &src_device);
    if (err != cudaSuccess) return err;
    *reachable = reachable_from(s, dst_side, dst_device) && reachable_from(s, src_side, src_device);
    const bool capturing = s.capture != nullptr;
    const bool host_to_host = dst_side != Side::Device && src_side != Side::Device;
    *wait = !capturing && (!async || dst_side == Side::Pageable || host_to_host);
    cost->direction = (src_side == Side::Device ? cudaMemcpyDeviceToHost : 0) +
                      (dst_side == Side::Device ? cudaMemcpyHostToDevice : 0);
    cost->bytes = uint64_t(width) * height;
    cost->host_waits = async ? (host_to_host || dst_side == Side::Pageable)
                             : cost->direction != cudaMemcpyDeviceToDevice;
    if (src_side == Side::Pageable && !*wait && !capturing) {
      // Stage the pageable source now, rows packed.
      auto staged = std::make_shared<std::vector<char>>(width * height);
      for (size_t r = 0; r < height; ++r) std::memcpy(staged->data() + r * width, src.ptr + r * src.pitch, width);
      *work = [dst, staged, width, height]() {
        for (size_t r = 0; r < height; ++r) std::memcpy(dst.ptr + r * dst.pitch, staged->data() + r * width, width);
        return cudaSuccess;
      };
    } else {
      *work = [dst, src, width, height]() {
        for (size_t r = 0; r < height; ++r) std::memmove(dst.ptr + r * dst.pitch, src.ptr + r * src.pitch, width);
        return cudaSuccess;
      };
    }
    return cudaSuccess;
  });
}

cudaError_t set_bytes(void* ptr, int value, size_t count, cudaStream_t stream, bool async) {
  if (count == 0) return cudaSuccess;
  if (ptr == nullptr) return cudaErrorInvalidValue;
  return queue_transfer(stream, async, WorkKind::Memset,
                        [&](State& st, CUstream_st& s, Work* work, bool* wait, CopyCost*, bool* reachable) {
    Side side = Side::Pageable;
    int device = -1;
    const cudaError_t err = classify_locked(st, ptr, count, Declared::Device, &side, &device);
    if (err != cudaSuccess) return err;
    *reachable = reachable_from(s, side, device);
    char* p = static_cast<char*>(ptr);
    *work = [p, value, count]() {
      std::memset(p, value, count);
      return cudaSuccess;
    };
    *wait = !async && !s.capture;
    return cudaSuccess;
  });
}

cudaError_t alloc_host(void** ptr, size_t size, unsigned int flags, MemKind kind) {
  if (ptr == nullptr) return cudaErrorInvalidValue;
  *ptr = nullptr;
  if (flags & ~0xFu) return cudaErrorInvalidValue;
  State& st = state();
  std::lock_guard<std::mutex> lock(st.mu);
  int d = 0;
  cudaError_t err = usable_device_locked(st, &d);
  if (err == cudaSuccess) err = check_capture_safe_locked(st);
  if (err != cudaSuccess) return err;
  if (size == 0) return cudaSuccess;
  if (!take_allocation_slot_locked(st)) return cudaErrorMemoryAllocation;
  void* p = allocate_fresh_locked(st, round_up(size));
  if (p == nullptr) return cudaErrorMemoryAllocation;
  st.allocations[reinterpret_cast<uintptr_t>(p)] = {size, 0, d, kind};
  *ptr = p;
  return cudaSuccess;
}

// Frees an allocation of `kind` starting at `ptr` once all queued work that may use it has run.
cudaError_t release(void* ptr, MemKind kind, cudaError_t not_found) {
  if (ptr == nullptr) return cudaSuccess;
  State& st = state();
  int device = -1;
  {
    std::lock_guard<std::mutex> lock(st.mu);
    auto it = st.allocations.find(reinterpret_cast<uintptr_t>(ptr));
    if (it == st.allocations.end() || it->second.kind != kind) return not_found;
    if (kind == MemKind::Device) {
      device = it->second.device;
      if (st.devices[device].sticky != cudaSuccess) return st.devices[device].sticky;
    }
    const cudaError_t err = check_capture_safe_locked(st);
    if (err != cudaSuccess) return err;
  }
  // Device memory: wait for its device, as CUDA does. Host memory may be the target of
  // queued copies on any device.
  count(Count::FreeSync);
  cudaError_t err = wait_device(device);
  if (err != cudaSuccess) return err;
  std::lock_guard<std::mutex> lock(st.mu);
  auto it = st.allocations.find(reinterpret_cast<uintptr_t>(ptr));
  if (it == st.allocations.end() || it->second.kind != kind) return not_found;
  if (kind == MemKind::Device) st.devices[it->second.device].used -= it->second.charged;
  if (kind != MemKind::Registered) std::free(ptr);
  st.allocations.erase(it);
  return cudaSuccess;
}

}  // namespace

std::optional<unsigned long long> environment_fresh_fill() {
  static const std::optional<unsigned long long> from_environment = environment_unsigned("CUDA_HOST_FILL_SEED");
  return from_environment;
}

const Allocation* find_allocation_locked(State& st, const void* p, size_t size, uintptr_t* base) {
  const uintptr_t addr = reinterpret_cast<uintptr_t>(p);
  auto it = st.allocations.upper_bound(addr);
  if (it == st.allocations.begin()) return nullptr;
  --it;
  if (addr < it->first || addr + (size ? size : 1) > it->first + it->second.size) return nullptr;
  if (base) *base = it->first;
  return &it->second;
}

void free_device_allocations_locked(State& st, int device) {
  for (auto it = st.allocations.begin(); it != st.allocations.end();) {
    const Allocation& a = it->second;
    const bool owned = a.kind == MemKind::Device || (device == -1 && a.kind == MemKind::Pinned);
    if ((device == -1 || (a.kind == MemKind::Device && a.device == device))) {
      if (owned) std::free(reinterpret_cast<void*>(it->first));
      it = st.allocations.erase(it);
    } else {
      ++it;
    }
  }
  for (int d = 0; d < static_cast<int>(st.devices.size()); ++d) {
    if (device == -1 || d == device) st.devices[d].used = 0;
  }
}

cudaError_t register_symbol(void* symbol, size_t symbol_size) {
  State& st = state();
  std::lock_guard<std::mutex> lock(st.mu);
  const uintptr_t addr = reinterpret_cast<uintptr_t>(symbol);
  auto it = st.allocations.find(addr);
  if (it == st.allocations.end()) {
    st.allocations[addr] = {symbol_size, 0, -1, MemKind::Symbol};
  } else if (it->second.kind != MemKind::Symbol) {
    return cudaErrorInvalidSymbol;
  }
  return cudaSuccess;
}

cudaError_t memcpy_symbol(void* symbol, size_t symbol_size, void* host, size_t count, size_t offset,
                          cudaMemcpyKind kind, bool to_symbol, cudaStream_t stream, bool async) {
  if (offset > symbol_size || count > symbol_size - offset) return record(cudaErrorInvalidValue);
  const bool allowed = kind == cudaMemcpyDefault || kind == cudaMemcpyDeviceToDevice ||
                       kind == (to_symbol ? cudaMemcpyHostToDevice : cudaMemcpyDeviceToHost);
  if (!allowed) return record(cudaErrorInvalidMemcpyDirection);
  cudaError_t err = register_symbol(symbol, symbol_size);
  if (err != cudaSuccess) return record(err);
  char* sym = static_cast<char*>(symbol) + offset;
  char* other = static_cast<char*>(host);
  const Region dst{to_symbol ? sym : other, count};
  const Region src{to_symbol ? other : sym, count};
  return record(copy_rows(dst, src, count, 1, kind, stream, async));
}

}  // namespace cuda_host::detail

namespace cuda_host::testing {

void fill_fresh_allocations(std::optional<unsigned long long> seed) {
  detail::State& st = detail::state();
  std::lock_guard<std::mutex> lock(st.mu);
  st.fresh_fill = seed;
  st.fresh_fills = 0;
}

std::optional<unsigned long long> fresh_allocation_fill() {
  detail::State& st = detail::state();
  std::lock_guard<std::mutex> lock(st.mu);
  return st.fresh_fill;
}

}  // namespace cuda_host::testing

using namespace cuda_host::detail;

cudaError_t cudaMalloc(void** devPtr, size_t size) {
  if (devPtr == nullptr) return record(cudaErrorInvalidValue);
  *devPtr = nullptr;
  State& st = state();
  std::lock_guard<std::mutex> lock(st.mu);
  int d = 0;
  cudaError_t err = usable_device_locked(st, &d);
  if (err == cudaSuccess) err = check_capture_safe_locked(st);
  if (err != cudaSuccess) return record(err);
  if (size == 0) return cudaSuccess;
  Device& dev = st.devices[d];
  const size_t charged = round_up(size);
  if (charged < size || charged > dev.config.total_memory - dev.used) return record(cudaErrorMemoryAllocation);
  if (!take_allocation_slot_locked(st)) return record(cudaErrorMemoryAllocation);
  void* p = allocate_fresh_locked(st, charged);
  if (p == nullptr) return record(cudaErrorMemoryAllocation);
  st.allocations[reinterpret_cast<uintptr_t>(p)] = {size, charged, d, MemKind::Device};
  dev.used += charged;
  *devPtr = p;
  return cudaSuccess;
}

cudaError_t cudaFree(void* devPtr) { return record(release(devPtr, MemKind::Device, cudaErrorInvalidValue)); }

cudaError_t cudaMallocHost(void** ptr, size_t size) {
  return record(alloc_host(ptr, size, cudaHostAllocDefault, MemKind::Pinned));
}
cudaError_t cudaHostAlloc(void** pHost, size_t size, unsigned int flags) {
  return record(alloc_host(pHost, size, flags, MemKind::Pinned));
}
cudaError_t cudaFreeHost(void* ptr) { return record(release(ptr, MemKind::Pinned, cudaErrorInvalidValue)); }

cudaError_t cudaHostRegister(void* ptr, size_t size, unsigned int flags) {
  if (ptr == nullptr || size == 0 || (flags & ~0xFu)) return record(cudaErrorInvalidValue);
  State& st = state();
  std::lock_guard<std::mutex> lock(st.mu);
  const uintptr_t addr = reinterpret_cast<uintptr_t>(ptr);
  auto next = st.allocations.lower_bound(addr);
  if (find_allocation_locked(st, ptr, 1) != nullptr || (next != st.allocations.end() && next->first < addr + size)) {
    return record(cudaErrorHostMemoryAlreadyRegistered);
  }
  st.allocations[addr] = {size, 0, thread_state().device, MemKind::Registered};
  return cudaSuccess;
}

cudaError_t cudaHostUnregister(void* ptr) {
  return record(release(ptr, MemKind::Registered, cudaErrorHostMemoryNotRegistered));
}

cudaError_t cudaHostGetDevicePointer(void** pDevice, void* pHost, unsigned int flags) {
  if (pDevice == nullptr || flags != 0) return record(cudaErrorInvalidValue);
  State& st = state();
  std::lock_guard<std::mutex> lock(st.mu);
  const Allocation* a = find_allocation_locked(st, pHost, 1);
  if (a == nullptr || (a->kind != MemKind::Pinned && a->kind != MemKind::Registered)) {
    return record(cudaErrorInvalidValue);
  }
  *pDevice = pHost;  // unified addressing: the same address on both sides
  return cudaSuccess;
}

cudaError_t cudaMemGetInfo(size_t* free, size_t* total) {
  State& st = state();
  std::lock_guard<std::mutex> lock(st.mu);
  int d = 0;
  cudaError_t err = usable_device_locked(st, &d);
  if (err == cudaSuccess) err = st.fail_mem_info;
  if (err != cudaSuccess) return record(err);
  const Device& dev = st.devices[d];
  if (free) *free = dev.config.total_memory - dev.used;
  if (total) *total = dev.config.total_memory;
  return cudaSuccess;
}

cudaError_t cudaPointerGetAttributes(cudaPointerAttributes* attributes, const void* ptr) {
  if (attributes == nullptr) return record(cudaErrorInvalidValue);
  State& st = state();
  std::lock_guard<std::mutex> lock(st.mu);
  const Allocation* a = find_allocation_locked(st, ptr, 1);
  void* p = const_cast<void*>(ptr);
  if (a == nullptr) {
    *attributes = {cudaMemoryTypeUnregistered, -2, nullptr, p};
  } else if (a->kind == MemKind::Device || a->kind == MemKind::Symbol) {
    *attributes = {cudaMemoryTypeDevice, a->device < 0 ? thread_state().device : a->device, p, nullptr};
  } else {
    *attributes = {cudaMemoryTypeHost, a->device, p, p};
  }
  return cudaSuccess;
}

cudaError_t cudaMemset(void* devPtr, int value, size_t count) {
  return record(set_bytes(devPtr, value, count, nullptr, false));
}
cudaError_t cudaMemsetAsync(void* devPtr, int value, size_t count, cudaStream_t stream) {
  return record(set_bytes(devPtr, value, count, stream, true));
}

cudaError_t cudaMemcpy(void* dst, const void* src, size_t count, cudaMemcpyKind kind) {
  return record(copy_rows({static_cast<char*>(dst), count}, {static_cast<char*>(const_cast<void*>(src)), count},
                          count, 1, kind, nullptr, false));
}
cudaError_t cudaMemcpyAsync(void* dst, const void* src, size_t count, cudaMemcpyKind kind, cudaStream_t stream) {
  return record(copy_rows({static_cast<char*>(dst), count}, {static_cast<char*>(const_cast<void*>(src)), count},
                          count, 1, kind, stream, true));
}
cudaError_t cudaMemcpy2D(void* dst, size_t dpitch, const void* src, size_t spitch, size_t width, size_t height,
                         cudaMemcpyKind kind) {
  return record(copy_rows({static_cast<char*>(dst), dpitch}, {static_cast<char*>(const_cast<void*>(src)), spitch},
                          width, height, kind, nullptr, false));
}
cudaError_t cudaMemcpy2DAsync(void* dst, size_t dpitch, const void* src, size_t spitch, size_t width, size_t height,
                              cudaMemcpyKind kind, cudaStream_t stream) {
  return record(copy_rows({static_cast<char*>(dst), dpitch}, {static_cast<char*>(const_cast<void*>(src)), spitch},
                          width, height, kind, stream, true));
}
