// Runs the blocks of a grid on one worker thread, one block at a time, to completion.
//
// A block starts as a plain loop over its threads inside one runner fiber. When a thread
// reaches a barrier or a warp collective, the block switches to one fiber per thread: the
// threads before it have finished, the runner fiber becomes that thread's, and the threads
// after it get fibers of their own when they are first scheduled. The scheduler then runs
// every runnable thread until it waits or finishes, completes the warp collectives and the
// block barrier whose participants have all arrived, and repeats. When nothing can run and
// nothing can complete, the block is deadlocked (a divergent barrier): its waiting threads
// are unwound and the launch fails.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cuda_host/block_sync.h"
#include "cuda_host/detail/seam.h"
#include "fiber_pool.h"

namespace cuda_host::detail {

class BlockScheduler {
 public:
  // Runs the block whose blockIdx/blockDim/gridDim are set. Returns false when it failed;
  // `error` then says why.
  bool run_block(const GridLaunch& launch);
  const std::string& error() const { return error_; }

  // Called by device code running in this worker's current block.
  int barrier(BarrierKind kind, int predicate, const char* file, int line);
  std::uint64_t warp(WarpOp op, unsigned mask, std::uint64_t value, unsigned b, unsigned c, int* pred_out);

 private:
  enum class Status : std::uint8_t { NotStarted, Ready, Running, WaitBlock, WaitWarp, Done };
  struct Slot {
    Status status = Status::NotStarted;
    Fiber* fiber = nullptr;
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

  static void runner_task(void* self);
  static void thread_task(void* self);
  void finish_thread(bool threw, const char* what);
  void enter_fiber_mode();
  void wait(Slot& me);
  void resume_thread(unsigned t);
  void schedule();
  bool complete_warps();
  bool complete_warp_group(unsigned warp, unsigned lane, unsigned& done_mask);
  bool complete_active_masks();
  bool complete_block_barrier();
  void fail(std::string why);
  void set_thread_index(unsigned t);
  unsigned thread_of_index() const;

  FiberHost fibers_;
  const GridLaunch* launch_ = nullptr;
  unsigned nthreads_ = 0;
  bool fiber_mode_ = false;
  bool aborting_ = false;
  bool failed_ = false;
  std::string error_;
  unsigned current_ = 0;  // the thread running (valid in fiber mode)
  unsigned live_ = 0;     // threads not finished (valid in fiber mode)
  Fiber* runner_ = nullptr;
  std::vector<Slot> slots_;
};

}  // namespace cuda_host::detail
