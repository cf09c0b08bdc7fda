// Fibers for the block scheduler: execution contexts on pooled stacks, switched with
// Boost.Context's fcontext primitives. Each worker thread owns one FiberHost; a fiber is
// created once, then runs one task after another (a task returns to the host between runs),
// so a block's fibers cost a stack switch, not an allocation. Every switch is annotated for
// AddressSanitizer and ThreadSanitizer in those builds.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

namespace cuda_host::detail {

class FiberHost;

struct Fiber {
  void* context = nullptr;        // saved context while suspended (fcontext_t)
  char* stack_low = nullptr;      // usable stack [stack_low, stack_low + stack_size)
  std::size_t stack_size = 0;
  void* mapping = nullptr;        // the whole mapping, guard page included
  std::size_t mapping_size = 0;
  void* tsan_fiber = nullptr;
  FiberHost* host = nullptr;
  void (*task)(void* arg) = nullptr;  // what the fiber runs when next resumed from idle
  void* task_arg = nullptr;
};

// The fibers of one worker thread and the switches between them and the worker's own stack.
// Not thread-safe: used only by its owner thread.
class FiberHost {
 public:
  FiberHost();
  ~FiberHost();
  FiberHost(const FiberHost&) = delete;
  FiberHost& operator=(const FiberHost&) = delete;

  // A fiber ready to run `task(arg)` on its next resume.
  Fiber* acquire(void (*task)(void*), void* arg);
  // Returns a fiber whose task has finished to the pool.
  void release(Fiber* fiber);

  // From the worker's stack: runs `fiber` until it suspends or finishes its task.
  void resume(Fiber* fiber);
  // From inside `self`: returns to the worker's stack until resumed again.
  void suspend(Fiber* self);

 private:
  friend void fiber_main(Fiber* self, void* host_context);
  Fiber* create();

  void* host_context_ = nullptr;  // the worker's context while a fiber runs
  const void* host_stack_low_ = nullptr;
  std::size_t host_stack_size_ = 0;
  void* host_tsan_fiber_ = nullptr;
  std::vector<std::unique_ptr<Fiber>> fibers_;
  std::vector<Fiber*> idle_;
};

}  // namespace cuda_host::detail
