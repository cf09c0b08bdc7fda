// Shared pieces of the frame's internal tests: a fixture that resets the CPU device layer's
// virtual devices around each test, and a registrable test object.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/api/ondrix_core_internal.h"
#include "cuda_host/test_api.h"

namespace ondrix_test {

// A registrable object for registry tests. Its kind lies outside 1..7, so the library never
// tears it down: the test owns its memory.
struct TestObject {
  OndrixHandleBase base;
  int payload = 0;
};
constexpr OndrixHandleKind kTestKind = static_cast<OndrixHandleKind>(100);
constexpr OndrixHandleKind kOtherTestKind = static_cast<OndrixHandleKind>(101);

// The handle of a registered test object.
inline const void* handle_of_test(const TestObject* o) { return handle_cast<const void*>(o->base.handle); }

// The record behind a live handle of T's kind, found through the registry as the library
// finds it; null when the handle does not validate. Read it only while no other call runs.
template <class T>
T* record_of(const void* handle) {
  RegistryLock lock(g_registry_mutex);
  return static_cast<T*>(validate_handle_locked(handle, T::kKind));
}

// The live context behind a context handle, or null.
inline OndrixContext_t* context_record(OndrixContextHandle handle) {
  RegistryLock lock(g_registry_mutex);
  return find_live_context_locked(handle);
}

inline cuda_host::testing::DeviceConfig device(const std::string& name, size_t gib, int major = 8, int minor = 9) {
  cuda_host::testing::DeviceConfig d;
  d.name = name;
  d.total_memory = gib << 30;
  d.major = major;
  d.minor = minor;
  return d;
}

class DeviceLayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cuda_host::testing::reset();
    ondrix_clear_last_error();
  }
  void TearDown() override { cuda_host::testing::reset(); }
};

inline std::string last_error() { return ondrix_get_last_error(); }

// Failure sweeps: the allocation requests and kernel launches that `run` makes, and then, for
// each of them in turn (requests first), `each(launch, k)` under a trace that names it.
// `refused(launch, k, call)` runs `call` with request `k` (or launch `k`, when `launch`) failing
// as the device layer fails them, and clears the failure after it.
struct DeviceWork {
  long long requests = 0, launches = 0;
};
template <class Run>
DeviceWork device_work_of(Run&& run) {
  namespace cht = cuda_host::testing;
  const long long r0 = cht::allocation_requests(), l0 = cht::launch_requests();
  run();
  return DeviceWork{cht::allocation_requests() - r0, cht::launch_requests() - l0};
}
template <class Each>
void for_each_device_failure(const DeviceWork& work, Each&& each) {
  for (const bool launch : {false, true}) {
    for (long long k = 0; k < (launch ? work.launches : work.requests); ++k) {
      SCOPED_TRACE(std::string(launch ? "launch " : "allocation request ") + std::to_string(k));
      each(launch, k);
    }
  }
}
template <class Call>
auto refused(bool launch, long long k, Call&& call) {
  namespace cht = cuda_host::testing;
  if (launch) cht::refuse_launch_after(k);
  else cht::fail_allocation_after(k);
  auto result = call();
  cht::refuse_launch_after(-1);
  cht::fail_allocation_after(-1);
  return result;
}

}  // namespace ondrix_test
