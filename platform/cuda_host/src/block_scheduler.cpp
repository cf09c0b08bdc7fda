// Runs a block's threads as plain calls, then as fibers once they synchronise (see
// block_scheduler.h).
#include "block_scheduler.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>

#if defined(ONDRIX_SANITIZE_THREAD)
#include <sanitizer/tsan_interface.h>
#endif

namespace cuda_host::detail {
namespace {

// Thrown inside a waiting thread to unwind it when its block is abandoned.
struct BlockAbort {};

constexpr unsigned kWarp = 32;

std::string site(const char* file, int line) {
  return std::string(file ? file : "?") + ":" + std::to_string(line);
}

bool same_site(const char* fa, int la, const char* fb, int lb) {
  return la == lb && (fa == fb || (fa && fb && std::strcmp(fa, fb) == 0));
}

// Source lane of a shuffle, as the hardware computes it from the lane operand `b` and the
// clamp/segment operand `c`; the lane itself when the source is outside its segment.
__attribute__((always_inline)) inline unsigned shuffle_source(WarpOp op, unsigned lane, unsigned b, unsigned c) {
  const int seg = int((c >> 8) & 0x1f);
  const int clamp = int(c & 0x1f);
  const int l = int(lane), bv = int(b & 0x1f);
  const int max_lane = (l & seg) | (clamp & ~seg);
  const int min_lane = l & seg;
  int j = l;
  bool ok = false;
  switch (op) {
    case WarpOp::ShflUp: j = l - bv; ok = j >= max_lane; break;
    case WarpOp::ShflDown: j = l + bv; ok = j <= max_lane; break;
    case WarpOp::ShflXor: j = l ^ bv; ok = j <= max_lane; break;
    default: j = min_lane | (bv & ~seg); ok = j <= max_lane; break;
  }
  return ok ? unsigned(j) : lane;
}

// Result of a completed warp collective for `lane`; `group` holds the participating lanes.
// Returns false when the lane shuffles from a lane outside the group, which has no defined
// value on a GPU.
bool collective_result(WarpOp op, unsigned lane, unsigned b, unsigned c, unsigned group, const std::uint64_t* vals,
                       std::uint64_t& result, int& pred) {
  const std::uint64_t own = vals[lane];
  switch (op) {
    case WarpOp::Sync:
    case WarpOp::Active: result = 0; return true;
    case WarpOp::ShflIdx:
    case WarpOp::ShflUp:
    case WarpOp::ShflDown:
    case WarpOp::ShflXor: {
      const unsigned j = shuffle_source(op, lane, b, c);
      if (!(group >> j & 1u)) return false;
      result = vals[j];
      return true;
    }
    default: break;
  }
  std::uint64_t acc = 0;
  unsigned bits = 0;
  bool all_equal = true;
  bool first = true;
  std::uint32_t u_acc = 0;
  std::int32_t i_acc = 0;
  for (unsigned j = 0; j < kWarp; ++j) {
    if (!(group >> j & 1u)) continue;
    const std::uint64_t v = vals[j];
    const std::uint32_t u = std::uint32_t(v);
    const std::int32_t i = std::int32_t(u);
    switch (op) {
      case WarpOp::Ballot:
      case WarpOp::Any:
      case WarpOp::All: if (v) bits |= 1u << j; break;
      case WarpOp::MatchAny: if (v == own) bits |= 1u << j; break;
      case WarpOp::MatchAll: if (v != own) all_equal = false; break;
      case WarpOp::ReduceAdd: u_acc += u; break;
      case WarpOp::ReduceMinU: u_acc = first || u < u_acc ? u : u_acc; break;
      case WarpOp::ReduceMaxU: u_acc = first || u > u_acc ? u : u_acc; break;
      case WarpOp::ReduceMinI: i_acc = first || i < i_acc ? i : i_acc; break;
      case WarpOp::ReduceMaxI: i_acc = first || i > i_acc ? i : i_acc; break;
      case WarpOp::ReduceAnd: u_acc = first ? u : (u_acc & u); break;
      case WarpOp::ReduceOr: u_acc |= u; break;
      case WarpOp::ReduceXor: u_acc ^= u; break;
      default: break;
    }
    first = false;
  }
  switch (op) {
    case WarpOp::Ballot:
    case WarpOp::MatchAny: acc = bits; break;
    case WarpOp::Any: acc = bits != 0; break;
    case WarpOp::All: acc = bits == group; break;
    case WarpOp::MatchAll: acc = all_equal ? group : 0u; pred = all_equal; break;
    case WarpOp::ReduceMinI:
    case WarpOp::ReduceMaxI: acc = std::uint32_t(i_acc); break;
    default: acc = u_acc; break;
  }
  result = acc;
  return true;
}

// A collective whose mask names only the calling lane; false as collective_result.
__attribute__((noinline)) bool lone_lane(WarpOp op, unsigned lane, std::uint64_t value, unsigned b, unsigned c,
                                         std::uint64_t& result, int* pred_out) {
  std::uint64_t vals[kWarp] = {};
  vals[lane] = value;
  int pred = 0;
  if (!collective_result(op, lane, b, c, 1u << lane, vals, result, pred)) return false;
  if (pred_out) *pred_out = pred;
  return true;
}


}  // namespace

CUDA_HOST_TLS BlockScheduler* tls_scheduler;

BlockScheduler::BlockScheduler() : fibers_(&BlockScheduler::fiber_task, this) {}

unsigned BlockScheduler::thread_of_index() const {
  return threadIdx.x + blockDim.x * (threadIdx.y + blockDim.y * threadIdx.z);
}

__attribute__((always_inline)) inline uint3 BlockScheduler::index_of(unsigned t) const {
  const unsigned bx = blockDim.x, by = blockDim.y;
  return (by == 1 && blockDim.z == 1) ? uint3{t, 0, 0} : uint3{t % bx, (t / bx) % by, t / (bx * by)};
}

unsigned BlockScheduler::first_exited() const {
  for (unsigned t = 0; t < nthreads_; ++t)
    if (slots_[t].status == Status::Done) return t;
  return kNone;
}

template <class F>
__attribute__((always_inline)) inline void BlockScheduler::for_each_lane(unsigned lanes, F f) const {
  if (reverse_) {
    for (; lanes; lanes &= ~(0x80000000u >> __builtin_clz(lanes))) f(31u - unsigned(__builtin_clz(lanes)));
  } else {
    for (; lanes; lanes &= lanes - 1) f(unsigned(__builtin_ctz(lanes)));
  }
}

void BlockScheduler::fail(std::string why) {
  if (!failed_) {
    failed_ = true;
    error_ = std::move(why);
  }
  aborting_ = true;
}

// Messages of what is undefined on a GPU; each fails the block.
__attribute__((noinline, cold)) void BlockScheduler::fail_exited_lanes(unsigned t, unsigned mask, unsigned exited) {
  char buf[160];
  std::snprintf(buf, sizeof buf,
                "thread %u waits in a warp collective whose mask 0x%08x names lanes that have exited or do not "
                "exist (0x%08x)",
                t, mask, exited);
  fail(buf);
}

__attribute__((noinline, cold)) void BlockScheduler::fail_shuffle_outside_mask(unsigned t, WarpOp op, unsigned b,
                                                                               unsigned c, unsigned mask) {
  char buf[128];
  std::snprintf(buf, sizeof buf, "thread %u shuffles from lane %u, outside its mask 0x%08x", t,
                shuffle_source(op, t % kWarp, b, c), mask);
  fail(buf);
}

__attribute__((noinline, cold)) void BlockScheduler::fail_exit_during_barrier(unsigned t) {
  for (unsigned i = 0; i < nthreads_; ++i) {
    const Slot& s = slots_[i];
    if (s.status != Status::WaitBlock) continue;
    fail("thread " + std::to_string(t) + " exited while thread " + std::to_string(i) + " waits at __syncthreads at " +
         site(s.file, s.line));
    return;
  }
}

// Called by the waiting thread, which then unwinds.
__attribute__((noinline, cold)) void BlockScheduler::fail_barrier_after_exit(unsigned t, const char* file, int line) {
  fail("thread " + std::to_string(t) + " waits at __syncthreads at " + site(file, line) + " after thread " +
       std::to_string(first_exited()) + " exited");
  throw BlockAbort{};
}

bool BlockScheduler::run_block(const GridLaunch& launch, bool reverse_threads) {
  launch_ = &launch;
  reverse_ = reverse_threads;
  nthreads_ = blockDim.x * blockDim.y * blockDim.z;
  fiber_mode_ = false;
  tls_fiber_mode = false;
  aborting_ = false;
  failed_ = false;
  error_.clear();
  if (slots_.size() < nthreads_) {
    slots_.resize(nthreads_);
    ready_.resize(nthreads_);
    const unsigned nwarps = (nthreads_ + kWarp - 1) / kWarp;
    warp_arrived_.resize(nwarps);
    warp_active_.resize(nwarps);
    warp_exited_.resize(nwarps);
  }
  try {
    runner_ = fibers_.acquire();
  } catch (const std::bad_alloc&) {
    fail("out of memory for a fiber stack");
    return false;
  }
  plain_run_ = true;
  current_ = 0;
  fibers_.switch_to(fibers_.host(), runner_);
  // Back here when the block has finished, or when no thread can run any more.
  if (fiber_mode_ && live_ > 0) unwind_after_deadlock();
  fiber_mode_ = false;
  tls_fiber_mode = false;
  return !failed_;
}

void BlockScheduler::fiber_task(void* self, Fiber* fiber) { static_cast<BlockScheduler*>(self)->thread_loop(fiber); }

// The life of every fiber: run the thread assigned to it (the plain loop for the runner),
// then pick what runs next. Nothing with a destructor is alive across the switches at the
// bottom, so an idle fiber can be dropped without being resumed.
void BlockScheduler::thread_loop(Fiber* self) {
  for (;;) {
    try {
      if (plain_run_) {
        plain_run_ = false;
        if (reverse_) run_threads_reversed();
        else launch_->run_block_threads(launch_->closure);
      } else {
        launch_->run_one_thread(launch_->closure);
      }
    } catch (const BlockAbort&) {
    } catch (const std::exception& e) {
      fail(std::string("a thread threw an exception: ") + e.what());
    } catch (...) {
      fail("a thread threw an exception");
    }
    if (!fiber_mode_) {  // the plain loop ran the whole block
      fibers_.release(self);
      fibers_.switch_to(self, fibers_.host());
      continue;
    }
    thread_exited(current_);
    const unsigned next = pick_next();
    if (next != kNone && slots_[next].status == Status::NotStarted) {
      start_thread(next, self);  // run it right here on this fiber
      continue;
    }
    fibers_.release(self);
    if (next != kNone) {
      switch_to_thread(self, next);
    } else {
      fibers_.switch_to(self, fibers_.host());
    }
  }
}

// The plain loop from the last thread to the first, one call per thread (the index-order loop
// is the kernel's own, inlined; this one is for checking runs, where speed matters less).
void BlockScheduler::run_threads_reversed() {
  for (unsigned position = 0; position < nthreads_; ++position) {
    threadIdx = index_of(thread_at(position));
    launch_->run_one_thread(launch_->closure);
    if (fiber_mode_) return;
  }
}

// The running thread (of the plain loop) has reached a barrier or collective: the threads
// before it in the block's order have finished, the ones after it have not started.
void BlockScheduler::enter_fiber_mode() {
  const unsigned t = thread_of_index();
  const unsigned position = thread_at(t);
  current_ = t;
  fiber_mode_ = true;
  tls_fiber_mode = true;
  // The finished threads are [done_lo, done_hi): below t, or above it in reverse order.
  const unsigned done_lo = reverse_ ? t + 1 : 0, done_hi = reverse_ ? nthreads_ : t;
  for (unsigned i = 0; i < nthreads_; ++i) {
    Slot& s = slots_[i];
    s.status = i - done_lo < done_hi - done_lo ? Status::Done : Status::NotStarted;
    s.fiber = nullptr;
  }
  slots_[t].status = Status::Running;
  slots_[t].fiber = runner_;
  slots_[t].index = threadIdx;
  next_start_ = position + 1;
  live_ = nthreads_ - position;
  at_barrier_ = 0;
  ready_head_ = ready_count_ = 0;
  const unsigned nwarps = (nthreads_ + kWarp - 1) / kWarp;
  for (unsigned w = 0; w < nwarps; ++w) {
    const unsigned base = w * kWarp;
    unsigned exited = 0;
    for (unsigned j = 0; j < kWarp; ++j)
      if (base + j >= nthreads_ || base + j - done_lo < done_hi - done_lo) exited |= 1u << j;
    warp_exited_[w] = exited;
    warp_arrived_[w] = 0;
    warp_active_[w] = 0;
  }
}

__attribute__((always_inline)) inline void BlockScheduler::start_thread(unsigned t, Fiber* fiber) {
  Slot& s = slots_[t];
  s.status = Status::Running;
  s.fiber = fiber;
  s.index = index_of(t);
  ++next_start_;  // t is the thread at next_start_
  current_ = t;
  threadIdx = s.index;
}

__attribute__((always_inline)) inline void BlockScheduler::switch_to_thread(Fiber* from, unsigned t) {
  Slot& s = slots_[t];
  s.status = Status::Running;
  current_ = t;
  threadIdx = s.index;
  fibers_.switch_to(from, s.fiber);
}

__attribute__((always_inline)) inline void BlockScheduler::suspend(Slot& me) {
  if (me.status != Status::Running) {
    Fiber* self = me.fiber;
    const unsigned next = pick_next();
    if (next == kNone) {
      fibers_.switch_to(self, fibers_.host());
    } else if (slots_[next].status == Status::NotStarted) {
      Fiber* fiber = fibers_.acquire();
      start_thread(next, fiber);
      fibers_.switch_to(self, fiber);
    } else {
      switch_to_thread(self, next);
    }
  }
  if (aborting_) throw BlockAbort{};
}

__attribute__((always_inline)) inline unsigned BlockScheduler::pick_next() {
  if (aborting_) return kNone;
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (ready_count_) {
      const unsigned t = ready_[ready_head_];
      ready_head_ = ready_head_ + 1 == nthreads_ ? 0 : ready_head_ + 1;
      --ready_count_;
      return t;
    }
    if (next_start_ < nthreads_) return thread_at(next_start_);
    // Nothing else can move: the lanes waiting in __activemask are the converged ones.
    if (!complete_active_masks()) break;
  }
  return kNone;
}

__attribute__((always_inline)) inline void BlockScheduler::push_ready(unsigned t, unsigned self) {
  Slot& s = slots_[t];
  // The completing thread carries on without a switch, in reverse order only when it is the
  // first to run (in index order it is usually the last thread, and runs first).
  if (t == self && (!reverse_ || ready_count_ == 0)) {
    s.status = Status::Running;
    return;
  }
  s.status = Status::Ready;
  unsigned pos = ready_head_ + ready_count_;
  if (pos >= nthreads_) pos -= nthreads_;
  ready_[pos] = t;
  ++ready_count_;
}

void BlockScheduler::thread_exited(unsigned t) {
  slots_[t].status = Status::Done;
  --live_;
  const unsigned w = t / kWarp;
  warp_exited_[w] |= 1u << (t % kWarp);
  if (aborting_) return;
  if (__builtin_expect(at_barrier_ > 0, 0)) return fail_exit_during_barrier(t);
  if (warp_arrived_[w]) recheck_warp(w, kNone);
}


__attribute__((always_inline)) inline int BlockScheduler::barrier(BarrierKind kind, int predicate, const char* file, int line) {
  if (aborting_) throw BlockAbort{};
  if (!fiber_mode_) enter_fiber_mode();
  const unsigned self = current_;
  Slot& me = slots_[self];
  me.status = Status::WaitBlock;
  me.kind = kind;
  me.predicate = predicate != 0;
  me.file = file;
  me.line = line;
  if (__builtin_expect(live_ != nthreads_, 0)) fail_barrier_after_exit(self, file, line);
  if (++at_barrier_ == live_) complete_barrier(self);
  suspend(me);
  return int(me.result);
}

void BlockScheduler::complete_barrier(unsigned self) {
  const Slot* first = nullptr;
  unsigned count = 0;
  for (unsigned t = 0; t < nthreads_; ++t) {
    const Slot& s = slots_[t];
    if (s.status != Status::WaitBlock) continue;
    if (!first) {
      first = &s;
    } else if (!same_site(s.file, s.line, first->file, first->line)) {
      fail("threads of a block wait at different __syncthreads: " + site(first->file, first->line) + " and " +
           site(s.file, s.line));
      return;
    }
    count += unsigned(s.predicate);
  }
  for (unsigned position = 0; position < nthreads_; ++position) {
    const unsigned t = thread_at(position);
    Slot& s = slots_[t];
    if (s.status != Status::WaitBlock) continue;
    switch (s.kind) {
      case BarrierKind::Sync: s.result = 0; break;
      case BarrierKind::Count: s.result = count; break;
      case BarrierKind::And: s.result = count == live_; break;
      case BarrierKind::Or: s.result = count > 0; break;
    }
    push_ready(t, self);
  }
  at_barrier_ = 0;
}

__attribute__((always_inline)) inline std::uint64_t BlockScheduler::warp(WarpOp op, unsigned mask, std::uint64_t value, unsigned b, unsigned c,
                                   int* pred_out) {
  if (aborting_) throw BlockAbort{};
  const unsigned thread = fiber_mode_ ? current_ : thread_of_index();
  const unsigned lane = thread % kWarp;
  if (op != WarpOp::Active && (mask & ~(1u << lane)) == 0) {
    std::uint64_t result = 0;
    if (!lone_lane(op, lane, value, b, c, result, pred_out)) {
      fail_shuffle_outside_mask(thread, op, b, c, mask);
      throw BlockAbort{};
    }
    return result;
  }
  if (!fiber_mode_) enter_fiber_mode();
  const unsigned self = current_;
  Slot& me = slots_[self];
  me.status = Status::WaitWarp;
  me.op = op;
  me.mask = mask;
  me.value = value;
  me.b = b;
  me.c = c;
  const unsigned w = self / kWarp;
  if (op == WarpOp::Active) {
    warp_active_[w] |= 1u << lane;
  } else {
    warp_arrived_[w] |= 1u << lane;
    try_complete_group(w, lane, self);
  }
  suspend(me);
  if (pred_out) *pred_out = me.result_pred;
  return me.result;
}

bool BlockScheduler::try_complete_group(unsigned warp, unsigned lane, unsigned self) {
  const unsigned base = warp * kWarp;
  const unsigned mask = slots_[base + lane].mask;
  const unsigned group = mask | (1u << lane);
  if (const unsigned missing = group & ~warp_arrived_[warp]) {
    const unsigned exited = missing & warp_exited_[warp];
    if (__builtin_expect(exited == 0, 1)) return false;  // a named lane has not arrived yet
    fail_exited_lanes(base + lane, mask, exited);
    return true;
  }
  std::uint64_t vals[kWarp];  // only the group's lanes are read
  bool plain_sync = true;
  for (unsigned g = group; g; g &= g - 1) {
    const unsigned j = unsigned(__builtin_ctz(g));
    const Slot& s = slots_[base + j];
    if (s.mask != mask) return false;  // waits in a different collective
    vals[j] = s.value;
    plain_sync = plain_sync && s.op == WarpOp::Sync;
  }
  if (!plain_sync) {
    // Votes, match-all and reductions give every lane the same result: compute it once.
    WarpOp shared_op = WarpOp::Sync;
    std::uint64_t shared_result = 0;
    int shared_pred = 0;
    for (unsigned g = group; g; g &= g - 1) {
      const unsigned j = unsigned(__builtin_ctz(g));
      Slot& s = slots_[base + j];
      const bool lane_independent = s.op >= WarpOp::Ballot && s.op != WarpOp::MatchAny;
      if (lane_independent && s.op == shared_op) {
        s.result = shared_result;
        s.result_pred = shared_pred;
        continue;
      }
      int pred = 0;
      if (!collective_result(s.op, j, s.b, s.c, group, vals, s.result, pred)) {
        fail_shuffle_outside_mask(base + j, s.op, s.b, s.c, s.mask);
        return true;
      }
      s.result_pred = pred;
      if (lane_independent) {
        shared_op = s.op;
        shared_result = s.result;
        shared_pred = pred;
      }
    }
  }
  warp_arrived_[warp] &= ~group;
  for_each_lane(group, [&](unsigned j) { push_ready(base + j, self); });
  return true;
}

void BlockScheduler::recheck_warp(unsigned warp, unsigned self) {
  unsigned pending = warp_arrived_[warp];
  while (pending && !aborting_) {
    const unsigned lane = unsigned(__builtin_ctz(pending));
    pending &= ~(1u << lane);
    if (try_complete_group(warp, lane, self)) pending &= warp_arrived_[warp];
  }
}

bool BlockScheduler::complete_active_masks() {
  bool progress = false;
  const unsigned nwarps = (nthreads_ + kWarp - 1) / kWarp;
  for (unsigned q = 0; q < nwarps; ++q) {
    const unsigned w = reverse_ ? nwarps - 1 - q : q;
    const unsigned active = warp_active_[w];
    if (!active) continue;
    for_each_lane(active, [&](unsigned j) {
      slots_[w * kWarp + j].result = active;
      push_ready(w * kWarp + j, kNone);
    });
    warp_active_[w] = 0;
    progress = true;
  }
  return progress;
}

void BlockScheduler::unwind_after_deadlock() {
  if (!aborting_) {
    std::string why = "barrier cannot complete (divergent __syncthreads or warp collective)";
    for (unsigned t = 0; t < nthreads_; ++t) {
      const Slot& s = slots_[t];
      if (s.status == Status::WaitWarp) {
        char buf[96];
        std::snprintf(buf, sizeof buf, "; thread %u waits in a warp collective with mask 0x%08x", t, s.mask);
        why += buf;
        break;
      }
    }
    for (unsigned t = 0; t < nthreads_; ++t) {
      const Slot& s = slots_[t];
      if (s.status == Status::WaitBlock) {
        why += "; thread " + std::to_string(t) + " waits at " + site(s.file, s.line);
        break;
      }
    }
    fail(why);
  }
  // Threads that never started are dropped; waiting ones are resumed to unwind their stacks.
  for (unsigned t = 0; t < nthreads_; ++t) {
    Slot& s = slots_[t];
    if (s.status == Status::NotStarted) {
      s.status = Status::Done;
      --live_;
    }
  }
  for (unsigned t = 0; t < nthreads_; ++t) {
    const Status st = slots_[t].status;
    if (st == Status::WaitBlock || st == Status::WaitWarp || st == Status::Ready)
      switch_to_thread(fibers_.host(), t);
  }
}

// ---- Entry points of device code -----------------------------------------------------------

BlockScheduler& current_scheduler() {
  BlockScheduler* s = tls_scheduler;
  if (__builtin_expect(!s, 0)) {
    std::fprintf(stderr, "cuda_host: a barrier or warp collective was called outside a kernel\n");
    std::abort();
  }
  return *s;
}

int block_barrier(BarrierKind kind, int predicate, const char* file, int line) {
  return current_scheduler().barrier(kind, predicate, file, line);
}

std::uint64_t warp_collective(WarpOp op, unsigned mask, std::uint64_t value, unsigned b, unsigned c,
                              int* predicate_out) {
  return current_scheduler().warp(op, mask, value, b, c, predicate_out);
}

#if defined(ONDRIX_SANITIZE_THREAD)
void sanitizer_device_fence() {
  static char fence;
  __tsan_release(&fence);
  __tsan_acquire(&fence);
}
#endif

}  // namespace cuda_host::detail
