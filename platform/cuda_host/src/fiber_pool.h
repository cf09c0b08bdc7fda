// Fibers for the block scheduler: execution contexts on pooled stacks, switched with
// Boost.Context's fcontext primitives. Each worker thread owns one FiberHost. A fiber runs
// the host's task function forever: the task decides what to run and switches directly to
// another fiber (or back to the worker's own stack) when it has to wait, so a block's fibers
// cost one stack switch per wait, not an allocation. Switches are annotated for
// AddressSanitizer and ThreadSanitizer in those builds.
#pragma once

#include <boost/context/detail/fcontext.hpp>
#include <cstddef>

#include "device_state_allocator.h"

#if defined(ONDRIX_SANITIZE_ADDRESS)
#include <sanitizer/common_interface_defs.h>
#endif
#if defined(ONDRIX_SANITIZE_THREAD)
#include <sanitizer/tsan_interface.h>
#endif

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
};

// The fibers of one worker thread. Not thread-safe: used only by its owner thread.
class FiberHost {
 public:
  // Every fiber runs task(arg, itself) when first switched to; the task never returns.
  using Task = void (*)(void* arg, Fiber* self);
  FiberHost(Task task, void* arg);
  ~FiberHost();
  FiberHost(const FiberHost&) = delete;
  FiberHost& operator=(const FiberHost&) = delete;

  // The worker thread's own context, to switch back to.
  Fiber* host() { return &host_; }
  // An idle fiber (a new one when none is idle). Throws std::bad_alloc.
  Fiber* acquire();
  // Marks a fiber idle; it may be the running one, which then switches away. Never
  // allocates: room for every fiber is reserved when one is created.
  void release(Fiber* fiber) { idle_.push_back(fiber); }
  // Suspends `from` (the running context) and continues `to`.
  inline void switch_to(Fiber* from, Fiber* to);

 private:
  friend struct FiberEntry;
  Fiber* create();

  Task task_;
  void* task_arg_;
  Fiber host_;
  // Like the stacks, the fiber records and these lists come from malloc (device state).
  DeviceStateVector<Fiber*> fibers_;
  DeviceStateVector<Fiber*> idle_;
};

// The two sides of a switch, passed through the jump: the resumed side records where the
// suspended side stopped, and a fiber started for the first time learns who it is.
struct SwitchArgs {
  Fiber* from;
  Fiber* to;
};

// Inline: a switch is on the path of every barrier and warp collective.
__attribute__((always_inline)) inline void FiberHost::switch_to(Fiber* from, Fiber* to) {
  SwitchArgs args{from, to};
#if defined(ONDRIX_SANITIZE_ADDRESS)
  void* fake_stack = nullptr;
  __sanitizer_start_switch_fiber(&fake_stack, to->stack_low, to->stack_size);
#endif
#if defined(ONDRIX_SANITIZE_THREAD)
  __tsan_switch_to_fiber(to->tsan_fiber, 0);
#endif
  const boost::context::detail::transfer_t back = boost::context::detail::jump_fcontext(to->context, &args);
#if defined(ONDRIX_SANITIZE_ADDRESS)
  __sanitizer_finish_switch_fiber(fake_stack, nullptr, nullptr);
#endif
  const SwitchArgs* in = static_cast<const SwitchArgs*>(back.data);
  in->from->context = back.fctx;
}

}  // namespace cuda_host::detail
