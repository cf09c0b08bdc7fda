// Allocator of the state a worker thread keeps to run blocks (its scheduler's tables, its
// fibers and their records): from malloc, not from the program's operator new. That state
// stands for the device's own resources; a GPU running a kernel takes nothing from the host
// program's heap, so a program (or a test) that replaces operator new to run out of host
// memory must not make a launch fail.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <new>
#include <vector>

namespace cuda_host::detail {

template <class T>
struct DeviceStateAllocator {
  using value_type = T;
  DeviceStateAllocator() = default;
  template <class U>
  DeviceStateAllocator(const DeviceStateAllocator<U>&) {}
  T* allocate(std::size_t n) {
    void* p = std::malloc(n * sizeof(T));
    if (p == nullptr) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, std::size_t) { std::free(p); }
  template <class U>
  bool operator==(const DeviceStateAllocator<U>&) const {
    return true;
  }
  template <class U>
  bool operator!=(const DeviceStateAllocator<U>&) const {
    return false;
  }
};

template <class T>
using DeviceStateVector = std::vector<T, DeviceStateAllocator<T>>;

}  // namespace cuda_host::detail
