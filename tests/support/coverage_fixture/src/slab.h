// A grow helper kept out of line (its callers are the sites) and a forwarder inlined into
// every caller, as the library's helper headers have.
#pragma once

#include <cstddef>

namespace coverage_fixture {

struct DeviceScratchSlab {
  void* ptr = nullptr;
  size_t capacity = 0;
  __attribute__((noinline)) void ensure(size_t bytes);
};

template <class T>
__attribute__((always_inline)) inline T* grown(DeviceScratchSlab& slab, size_t count) {
  slab.ensure(count * sizeof(T));
  return static_cast<T*>(slab.ptr);
}

}  // namespace coverage_fixture
