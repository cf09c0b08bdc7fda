// Shared fixture of the runtime tests: every test starts and ends with the layer's default
// state, and a few helpers to observe when queued work runs.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "cuda_host/cuda_host.h"
#include "cuda_host/detail/seam.h"
#include "cuda_host/test_api.h"

class RuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override { cuda_host::testing::reset(); }
  void TearDown() override { cuda_host::testing::reset(); }
};

// Appends `value` to `log` when the host function runs.
struct LogEntry {
  std::vector<int>* log;
  int value;
};
inline void append_to_log(void* p) {
  auto* e = static_cast<LogEntry*>(p);
  e->log->push_back(e->value);
}

inline void increment(void* p) { static_cast<std::atomic<int>*>(p)->fetch_add(1); }

// Queues a work item that fails with `err` when it runs, as a failing kernel would.
inline cudaError_t enqueue_failure(cudaStream_t stream, cudaError_t err) {
  return cuda_host::detail::enqueue(stream, cuda_host::detail::WorkKind::Kernel, [err]() { return err; });
}
