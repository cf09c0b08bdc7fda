// Fibers for the block scheduler (see fiber_pool.h).
#include "fiber_pool.h"

#include <sys/mman.h>
#include <unistd.h>

#include <boost/context/detail/fcontext.hpp>
#include <cstdio>
#include <cstdlib>
#include <new>

#if defined(ONDRIX_SANITIZE_ADDRESS)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif
#if defined(ONDRIX_SANITIZE_THREAD)
#include <sanitizer/tsan_interface.h>
#endif

namespace cuda_host::detail {
namespace {

namespace ctx = boost::context::detail;

#if defined(ONDRIX_SANITIZE_ADDRESS) || defined(ONDRIX_SANITIZE_THREAD)
constexpr std::size_t kStackSize = std::size_t(1) << 20;  // instrumented frames are larger
#else
constexpr std::size_t kStackSize = std::size_t(256) << 10;
#endif

// Sanitizer bookkeeping around one switch; the start half runs on the old stack right
// before the jump, the finish half on the same stack once control comes back to it.
struct SwitchGuard {
  void* fake_stack = nullptr;
  void start(const void* stack_low, std::size_t stack_size, void* tsan_fiber) {
#if defined(ONDRIX_SANITIZE_ADDRESS)
    __sanitizer_start_switch_fiber(&fake_stack, stack_low, stack_size);
#endif
#if defined(ONDRIX_SANITIZE_THREAD)
    __tsan_switch_to_fiber(tsan_fiber, 0);
#endif
    (void)stack_low, (void)stack_size, (void)tsan_fiber;
  }
  void finish() {
#if defined(ONDRIX_SANITIZE_ADDRESS)
    __sanitizer_finish_switch_fiber(fake_stack, nullptr, nullptr);
#endif
  }
};

void fiber_entry(ctx::transfer_t from);

}  // namespace

// The body of every fiber: runs tasks forever, returning to the host after each one.
void fiber_main(Fiber* self, void* host_context) {
  FiberHost& host = *self->host;
#if defined(ONDRIX_SANITIZE_ADDRESS)
  // First arrival on this stack: learn the worker stack's bounds for the switches back.
  __sanitizer_finish_switch_fiber(nullptr, &host.host_stack_low_, &host.host_stack_size_);
#endif
  host.host_context_ = host_context;
  for (;;) {
    self->task(self->task_arg);
    self->task = nullptr;
    host.suspend(self);
  }
}

namespace {
void fiber_entry(ctx::transfer_t from) {
  fiber_main(static_cast<Fiber*>(from.data), from.fctx);
  std::abort();  // fiber_main never returns
}
}  // namespace

FiberHost::FiberHost() {
#if defined(ONDRIX_SANITIZE_THREAD)
  host_tsan_fiber_ = __tsan_get_current_fiber();
#endif
}

FiberHost::~FiberHost() {
  // Idle fibers hold no resources on their stacks; drop the stacks without resuming them.
  for (auto& f : fibers_) {
#if defined(ONDRIX_SANITIZE_ADDRESS)
    __asan_unpoison_memory_region(f->stack_low, f->stack_size);
#endif
#if defined(ONDRIX_SANITIZE_THREAD)
    __tsan_destroy_fiber(f->tsan_fiber);
#endif
    munmap(f->mapping, f->mapping_size);
  }
}

Fiber* FiberHost::create() {
  const std::size_t page = std::size_t(sysconf(_SC_PAGESIZE));
  auto fiber = std::make_unique<Fiber>();
  fiber->mapping_size = kStackSize + page;
  void* map = mmap(nullptr, fiber->mapping_size, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (map == MAP_FAILED) throw std::bad_alloc();
  mprotect(map, page, PROT_NONE);  // guard page below the stack
  fiber->mapping = map;
  fiber->stack_low = static_cast<char*>(map) + page;
  fiber->stack_size = kStackSize;
  fiber->host = this;
  fiber->context = ctx::make_fcontext(fiber->stack_low + fiber->stack_size, fiber->stack_size, &fiber_entry);
#if defined(ONDRIX_SANITIZE_THREAD)
  fiber->tsan_fiber = __tsan_create_fiber(0);
#endif
  fibers_.push_back(std::move(fiber));
  return fibers_.back().get();
}

Fiber* FiberHost::acquire(void (*task)(void*), void* arg) {
  Fiber* f;
  if (idle_.empty()) {
    f = create();
  } else {
    f = idle_.back();
    idle_.pop_back();
  }
  f->task = task;
  f->task_arg = arg;
  return f;
}

void FiberHost::release(Fiber* fiber) { idle_.push_back(fiber); }

void FiberHost::resume(Fiber* fiber) {
  SwitchGuard guard;
  guard.start(fiber->stack_low, fiber->stack_size, fiber->tsan_fiber);
  ctx::transfer_t back = ctx::jump_fcontext(fiber->context, fiber);
  guard.finish();
  static_cast<Fiber*>(back.data)->context = back.fctx;
}

void FiberHost::suspend(Fiber* self) {
  SwitchGuard guard;
  guard.start(host_stack_low_, host_stack_size_, host_tsan_fiber_);
  ctx::transfer_t back = ctx::jump_fcontext(host_context_, self);
  guard.finish();
  host_context_ = back.fctx;
}

}  // namespace cuda_host::detail
