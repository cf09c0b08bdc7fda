// Several threads creating and destroying contexts, registering objects and reading
// telemetry at once; run under ThreadSanitizer with -DONDRIX_SANITIZE=thread.
#include <atomic>
#include <thread>

#include "test_support.h"

using namespace ondrix_test;

namespace {

class ConcurrencyTest : public DeviceLayerTest {};

TEST_F(ConcurrencyTest, ContextsObjectsAndTelemetryFromManyThreads) {
  OndrixContextHandle shared = nullptr;
  ASSERT_EQ(ondrix_create_context(nullptr, &shared), ONDRIX_OK);

  constexpr int kThreads = 4;
  constexpr int kRounds = 40;
  std::atomic<int> failures{0};
  std::atomic<int> log_calls{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      auto fail = [&] { failures.fetch_add(1); };
      for (int round = 0; round < kRounds; ++round) {
        OndrixContextDesc desc;
        ondrix_default_context_desc(&desc);
        desc.use_pinned_host_memory = (round + t) % 2;
        desc.log_callback = [](int32_t, const char*, void* user) { static_cast<std::atomic<int>*>(user)->fetch_add(1); };
        desc.log_user_data = &log_calls;
        OndrixContextHandle ctx = nullptr;
        if (ondrix_create_context(&desc, &ctx) != ONDRIX_OK) {
          fail();
          continue;
        }
        TestObject objects[3];
        {
          RegistryLock lock(g_registry_mutex);
          OndrixContext_t* live = find_live_context_locked(ctx);
          for (TestObject& o : objects)
            if (register_object_locked(live, &o.base, kTestKind) != ONDRIX_OK) fail();
          if (validate_handle_locked(handle_of_test(&objects[1]), kTestKind) != &objects[1]) fail();
          unregister_handle_locked(&objects[1]);
          // Device memory in use keeps changing, so telemetry keeps raising peaks.
          live->slice_device.ensure_growing(size_t(round + 1 + t) << 20);
        }
        OndrixTelemetryInfo info{};
        info.struct_size = (round % 2) ? 424 : 392;
        if (ondrix_context_get_telemetry(ctx, &info) != ONDRIX_OK) fail();
        info.struct_size = 424;
        if (ondrix_context_get_telemetry(shared, &info) != ONDRIX_OK) fail();
        if (ondrix_context_synchronize(ctx) != ONDRIX_OK) fail();
        // A failure on this thread leaves this thread's text only.
        if (ondrix_create_context(nullptr, nullptr) != ONDRIX_ERR_INVALID_ARG) fail();
        if (std::string(ondrix_get_last_error()) != "out_ctx is NULL.") fail();
        ondrix_destroy_context(ctx);  // withdraws the two objects still registered
        {
          RegistryLock lock(g_registry_mutex);
          for (TestObject& o : objects)
            if (validate_handle_locked(handle_of_test(&o), ONDRIX_KIND_ANY) != nullptr) fail();
        }
      }
    });
  }
  // Meanwhile the calls that take no lock.
  for (int i = 0; i < 200; ++i) {
    char name[64];
    if (ondrix_query_gpu_summary(name, sizeof(name), nullptr, nullptr, nullptr) != ONDRIX_OK) failures.fetch_add(1);
    (void)ondrix_compute_vram_safe_flip_cap(uint64_t(i) << 26, uint64_t(16) << 30, i);
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(log_calls.load(), kThreads * kRounds);
  ondrix_destroy_context(shared);
}

}  // namespace
