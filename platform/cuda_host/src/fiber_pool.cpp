// Fibers for the block scheduler (see fiber_pool.h).
#include "fiber_pool.h"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <new>

#if defined(ONDRIX_SANITIZE_ADDRESS)
#include <sanitizer/asan_interface.h>
#endif

namespace cuda_host::detail {
namespace {

namespace ctx = boost::context::detail;

#if defined(ONDRIX_SANITIZE_ADDRESS) || defined(ONDRIX_SANITIZE_THREAD)
constexpr std::size_t kStackSize = std::size_t(1) << 20;  // instrumented frames are larger
#else
constexpr std::size_t kStackSize = std::size_t(256) << 10;
#endif

}  // namespace

struct FiberEntry {
  static void run(ctx::transfer_t t) {
    const SwitchArgs* args = static_cast<const SwitchArgs*>(t.data);
    args->from->context = t.fctx;
    Fiber* self = args->to;
#if defined(ONDRIX_SANITIZE_ADDRESS)
    __sanitizer_finish_switch_fiber(nullptr, nullptr, nullptr);
#endif
    FiberHost& host = *self->host;
    host.task_(host.task_arg_, self);
    std::abort();  // tasks never return
  }
};

FiberHost::FiberHost(Task task, void* arg) : task_(task), task_arg_(arg) {
  host_.host = this;
#if defined(ONDRIX_SANITIZE_ADDRESS)
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    void* low = nullptr;
    std::size_t size = 0;
    pthread_attr_getstack(&attr, &low, &size);
    host_.stack_low = static_cast<char*>(low);
    host_.stack_size = size;
    pthread_attr_destroy(&attr);
  }
#endif
#if defined(ONDRIX_SANITIZE_THREAD)
  host_.tsan_fiber = __tsan_get_current_fiber();
#endif
}

FiberHost::~FiberHost() {
  // Idle fibers hold no resources on their stacks; drop the stacks without resuming them.
  for (Fiber* f : fibers_) {
#if defined(ONDRIX_SANITIZE_ADDRESS)
    __asan_unpoison_memory_region(f->stack_low, f->stack_size);
#endif
#if defined(ONDRIX_SANITIZE_THREAD)
    __tsan_destroy_fiber(f->tsan_fiber);
#endif
    munmap(f->mapping, f->mapping_size);
    DeviceStateAllocator<Fiber>().deallocate(f, 1);
  }
}

Fiber* FiberHost::create() {
  const std::size_t page = std::size_t(sysconf(_SC_PAGESIZE));
  // Room for the new fiber in both lists first, so that nothing below throws once the stack
  // is mapped (and release never allocates).
  if (fibers_.size() == fibers_.capacity()) fibers_.reserve(2 * fibers_.size() + 32);
  idle_.reserve(fibers_.capacity());
  const std::size_t mapping_size = kStackSize + page;
  void* map =
      mmap(nullptr, mapping_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (map == MAP_FAILED) throw std::bad_alloc();
  Fiber* fiber = nullptr;
  try {
    fiber = new (DeviceStateAllocator<Fiber>().allocate(1)) Fiber();
  } catch (...) {
    munmap(map, mapping_size);
    throw;
  }
  mprotect(map, page, PROT_NONE);  // guard page below the stack
  fiber->mapping_size = mapping_size;
  fiber->mapping = map;
  fiber->stack_low = static_cast<char*>(map) + page;
  fiber->stack_size = kStackSize;
  fiber->host = this;
  // Stagger the stack tops so that the hot frames of many fibers do not all fall into the
  // same cache sets (every mapping starts on a page boundary).
  const std::size_t stagger = (fibers_.size() % 61) * 1088;
  fiber->context = ctx::make_fcontext(fiber->stack_low + fiber->stack_size - stagger, fiber->stack_size - stagger,
                                      &FiberEntry::run);
#if defined(ONDRIX_SANITIZE_THREAD)
  fiber->tsan_fiber = __tsan_create_fiber(0);
#endif
  fibers_.push_back(fiber);
  return fiber;
}

Fiber* FiberHost::acquire() {
  if (idle_.empty()) return create();
  Fiber* f = idle_.back();
  idle_.pop_back();
  return f;
}

}  // namespace cuda_host::detail
