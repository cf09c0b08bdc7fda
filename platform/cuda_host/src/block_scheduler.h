// Runs the blocks of a grid on one worker thread, one block at a time, to completion.
//
// A block starts as a plain loop over its threads inside one runner fiber, in index order or,
// when the launch asks for it, from the last thread to the first. When a thread reaches a
// barrier or a warp collective, the block switches to one fiber per thread: the threads
// before it in that order have finished, the runner fiber becomes that thread's, and the
// threads after it get fibers when they are first run. A thread that has to wait switches
// straight to the next runnable thread (ready threads first, in the order they were released,
// then threads not yet started); threads released together are queued in the block's thread
// order. Arrivals are counted as they happen: the last thread to arrive at a block barrier or
// the last lane of a warp collective completes it; in index order it carries on first,
// without a switch, in reverse order it waits for its turn like the others.
//
// What is undefined on a GPU fails the block, and with it the launch: threads waiting at
// different barriers, a barrier that some threads of the block never reach because they
// exited (before it, or while others wait there), a warp collective whose mask names a lane
// that has exited, a shuffle that reads a lane outside its mask, and a block in which no
// thread can run although some have not finished (a divergent barrier or collective). The
// worker unwinds the waiting threads and reports why.
#pragma once

#include <cstdint>
#include <string>

#include "cuda_host/block_sync.h"
#include "cuda_host/detail/seam.h"
#include "device_state_allocator.h"
#include "fiber_pool.h"

namespace cuda_host::detail {

class BlockScheduler {
 public:
  BlockScheduler();

  // Runs the block whose blockIdx/blockDim/gridDim are set, its threads in index order or
  // reversed. Returns false when it failed; error() then says why.
  bool run_block(const GridLaunch& launch, bool reverse_threads);
  const std::string& error() const { return error_; }

  // Called by device code running in this worker's current block.
  int barrier(BarrierKind kind, int predicate, const char* file, int line);
  std::uint64_t warp(WarpOp op, unsigned mask, std::uint64_t value, unsigned b, unsigned c, int* pred_out);

 private:
  enum class Status : std::uint8_t { NotStarted, Ready, Running, WaitBlock, WaitWarp, Done };
  struct Slot {
    Status status = Status::NotStarted;
    Fiber* fiber = nullptr;
    uint3 index{};
    // What the thread waits for.
    BarrierKind kind = BarrierKind::Sync;
    WarpOp op = WarpOp::Sync;
    int predicate = 0;
    const char* file = nullptr;
    int line = 0;
    unsigned mask = 0;
    unsigned b = 0, c = 0;
    std::uint64_t value = 0;
    // The completed operation's result for this thread.
    std::uint64_t result = 0;
    int result_pred = 0;
  };
  static constexpr unsigned kNone = ~0u;

  static void fiber_task(void* self, Fiber* fiber);
  [[noreturn]] void thread_loop(Fiber* self);
  void run_threads_reversed();
  void enter_fiber_mode();
  void start_thread(unsigned t, Fiber* fiber);
  void switch_to_thread(Fiber* from, unsigned t);
  void suspend(Slot& me);
  unsigned pick_next();
  void push_ready(unsigned t, unsigned self);
  void thread_exited(unsigned t);
  bool try_complete_group(unsigned warp, unsigned lane, unsigned self);
  void recheck_warp(unsigned warp, unsigned self);
  void complete_barrier(unsigned self);
  bool complete_active_masks();
  void unwind_after_deadlock();
  void fail(std::string why);
  [[noreturn]] void fail_barrier_after_exit(unsigned t, const char* file, int line);
  void fail_exit_during_barrier(unsigned t);
  void fail_exited_lanes(unsigned t, unsigned mask, unsigned exited);
  void fail_shuffle_outside_mask(unsigned t, WarpOp op, unsigned b, unsigned c, unsigned mask);
  unsigned thread_of_index() const;
  uint3 index_of(unsigned t) const;
  // The thread at `position` of the block's thread order, and the position of thread t (the
  // same mapping: it is its own inverse).
  unsigned thread_at(unsigned position) const { return reverse_ ? nthreads_ - 1 - position : position; }
  unsigned first_exited() const;
  // Calls f(lane) for the lanes set in `lanes`, in the block's thread order.
  template <class F>
  void for_each_lane(unsigned lanes, F f) const;

  FiberHost fibers_;
  const GridLaunch* launch_ = nullptr;
  unsigned nthreads_ = 0;
  bool reverse_ = false;      // threads run from the last to the first
  bool plain_run_ = false;    // the runner has yet to run the plain loop
  bool fiber_mode_ = false;
  bool aborting_ = false;
  bool failed_ = false;
  std::string error_;
  Fiber* runner_ = nullptr;
  unsigned current_ = 0;      // the running thread (fiber mode)
  unsigned live_ = 0;         // threads not finished (fiber mode)
  unsigned next_start_ = 0;   // position of the first thread not started yet
  unsigned at_barrier_ = 0;   // threads waiting at a block barrier
  DeviceStateVector<Slot> slots_;
  DeviceStateVector<unsigned> ready_;  // ring of threads released and not yet resumed
  unsigned ready_head_ = 0, ready_count_ = 0;
  DeviceStateVector<unsigned> warp_arrived_;  // lanes waiting in a warp collective, per warp
  DeviceStateVector<unsigned> warp_active_;   // lanes waiting in __activemask
  DeviceStateVector<unsigned> warp_exited_;   // lanes finished or absent
};

// The scheduler of the block running on this thread (set by the grid executor).
extern CUDA_HOST_TLS BlockScheduler* tls_scheduler;

}  // namespace cuda_host::detail
