// Runs a block's threads as plain calls, then as fibers once they synchronise (see
// block_scheduler.h).
#include "block_scheduler.h"

#include <cstdio>
#include <cstring>
#include <exception>
#include <new>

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
unsigned shuffle_source(WarpOp op, unsigned lane, unsigned b, unsigned c) {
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

// Result of a completed warp collective for `lane`. `group` holds the participating lanes,
// `exited` the lanes the mask names that have exited (or do not exist). Returns false when
// the lane reads a value from an exited lane, which has no defined value on a GPU.
bool collective_result(WarpOp op, unsigned lane, unsigned b, unsigned c, unsigned group, unsigned exited,
                       const std::uint64_t* vals, std::uint64_t& result, int& pred) {
  const std::uint64_t own = vals[lane];
  switch (op) {
    case WarpOp::Sync:
    case WarpOp::Active: result = 0; return true;
    case WarpOp::ShflIdx:
    case WarpOp::ShflUp:
    case WarpOp::ShflDown:
    case WarpOp::ShflXor: {
      const unsigned j = shuffle_source(op, lane, b, c);
      if (group >> j & 1u) result = vals[j];
      else if (exited >> j & 1u) return false;
      else result = own;  // a lane outside the mask: undefined on a GPU, our own value here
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

}  // namespace

void BlockScheduler::set_thread_index(unsigned t) {
  const unsigned bx = blockDim.x, by = blockDim.y;
  threadIdx = uint3{t % bx, (t / bx) % by, t / (bx * by)};
}

unsigned BlockScheduler::thread_of_index() const {
  return threadIdx.x + blockDim.x * (threadIdx.y + blockDim.y * threadIdx.z);
}

void BlockScheduler::fail(std::string why) {
  if (!failed_) {
    failed_ = true;
    error_ = std::move(why);
  }
  aborting_ = true;
}

bool BlockScheduler::run_block(const GridLaunch& launch) {
  launch_ = &launch;
  nthreads_ = blockDim.x * blockDim.y * blockDim.z;
  fiber_mode_ = false;
  tls_fiber_mode = false;
  aborting_ = false;
  failed_ = false;
  error_.clear();
  current_ = 0;
  if (slots_.size() < nthreads_) slots_.resize(nthreads_);

  try {
    runner_ = fibers_.acquire(&BlockScheduler::runner_task, this);
  } catch (const std::bad_alloc&) {
    fail("out of memory for a fiber stack");
    return false;
  }
  fibers_.resume(runner_);
  if (!fiber_mode_) {
    fibers_.release(runner_);
    return !failed_;
  }
  Slot& first = slots_[current_];
  if (first.status == Status::Done) {
    fibers_.release(first.fiber);
    first.fiber = nullptr;
  }
  schedule();
  fiber_mode_ = false;
  tls_fiber_mode = false;
  return !failed_;
}

void BlockScheduler::runner_task(void* p) {
  auto& self = *static_cast<BlockScheduler*>(p);
  const char* what = nullptr;
  bool threw = false;
  try {
    self.launch_->run_block_threads(self.launch_->closure);
  } catch (const BlockAbort&) {
  } catch (const std::exception& e) {
    threw = true;
    what = e.what();
  } catch (...) {
    threw = true;
  }
  self.finish_thread(threw, what);
}

void BlockScheduler::thread_task(void* p) {
  auto& self = *static_cast<BlockScheduler*>(p);
  const char* what = nullptr;
  bool threw = false;
  try {
    self.launch_->run_one_thread(self.launch_->closure);
  } catch (const BlockAbort&) {
  } catch (const std::exception& e) {
    threw = true;
    what = e.what();
  } catch (...) {
    threw = true;
  }
  self.finish_thread(threw, what);
}

void BlockScheduler::finish_thread(bool threw, const char* what) {
  if (threw) fail(std::string("a thread threw an exception") + (what ? std::string(": ") + what : std::string()));
  if (fiber_mode_) {
    slots_[current_].status = Status::Done;
    --live_;
  }
}

void BlockScheduler::enter_fiber_mode() {
  current_ = thread_of_index();
  fiber_mode_ = true;
  tls_fiber_mode = true;
  for (unsigned t = 0; t < nthreads_; ++t) {
    Slot& s = slots_[t];
    s.status = t < current_ ? Status::Done : Status::NotStarted;
    s.fiber = nullptr;
  }
  slots_[current_].status = Status::Running;
  slots_[current_].fiber = runner_;
  live_ = nthreads_ - current_;
}

void BlockScheduler::wait(Slot& me) {
  fibers_.suspend(me.fiber);
  if (aborting_) throw BlockAbort{};
}

int BlockScheduler::barrier(BarrierKind kind, int predicate, const char* file, int line) {
  if (aborting_) throw BlockAbort{};
  if (!fiber_mode_) enter_fiber_mode();
  Slot& me = slots_[current_];
  me.status = Status::WaitBlock;
  me.kind = kind;
  me.predicate = predicate != 0;
  me.file = file;
  me.line = line;
  wait(me);
  return int(me.result);
}

std::uint64_t BlockScheduler::warp(WarpOp op, unsigned mask, std::uint64_t value, unsigned b, unsigned c,
                                   int* pred_out) {
  if (aborting_) throw BlockAbort{};
  const unsigned thread = fiber_mode_ ? current_ : thread_of_index();
  const unsigned lane = thread % kWarp;
  if (op != WarpOp::Active && (mask & ~(1u << lane)) == 0) {
    // Only this lane takes part: nothing to wait for.
    std::uint64_t vals[kWarp] = {};
    vals[lane] = value;
    std::uint64_t result = 0;
    int pred = 0;
    collective_result(op, lane, b, c, 1u << lane, 0u, vals, result, pred);
    if (pred_out) *pred_out = pred;
    return result;
  }
  if (!fiber_mode_) enter_fiber_mode();
  Slot& me = slots_[current_];
  me.status = Status::WaitWarp;
  me.op = op;
  me.mask = mask;
  me.value = value;
  me.b = b;
  me.c = c;
  wait(me);
  if (pred_out) *pred_out = me.result_pred;
  return me.result;
}

void BlockScheduler::resume_thread(unsigned t) {
  Slot& s = slots_[t];
  if (s.status == Status::NotStarted) {
    try {
      s.fiber = fibers_.acquire(&BlockScheduler::thread_task, this);
    } catch (const std::bad_alloc&) {
      fail("out of memory for a fiber stack");
      s.status = Status::Done;
      --live_;
      return;
    }
  }
  s.status = Status::Running;
  current_ = t;
  set_thread_index(t);
  fibers_.resume(s.fiber);
  if (s.status == Status::Done) {
    fibers_.release(s.fiber);
    s.fiber = nullptr;
  }
}

void BlockScheduler::schedule() {
  for (;;) {
    for (unsigned t = 0; t < nthreads_ && !aborting_; ++t) {
      const Status st = slots_[t].status;
      if (st == Status::Ready || st == Status::NotStarted) resume_thread(t);
    }
    if (aborting_ || live_ == 0) break;
    if (complete_warps() || complete_active_masks() || complete_block_barrier()) continue;
    // Every live thread waits and no barrier or collective can complete.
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
    break;
  }
  if (aborting_) {
    // Unwind every thread still waiting; threads that never started are dropped.
    for (unsigned t = 0; t < nthreads_; ++t) {
      Slot& s = slots_[t];
      if (s.status == Status::NotStarted) {
        s.status = Status::Done;
        --live_;
      } else if (s.status == Status::WaitBlock || s.status == Status::WaitWarp || s.status == Status::Ready) {
        resume_thread(t);
      }
    }
  }
}

bool BlockScheduler::complete_warp_group(unsigned warp, unsigned lane, unsigned& handled) {
  const unsigned base = warp * kWarp;
  const Slot& lead = slots_[base + lane];
  const unsigned mask = lead.mask | (1u << lane);
  unsigned group = 0, exited = 0;
  for (unsigned j = 0; j < kWarp; ++j) {
    const unsigned bit = 1u << j;
    if (!(mask & bit)) continue;
    const unsigned t = base + j;
    if (t >= nthreads_ || slots_[t].status == Status::Done) {
      exited |= bit;
      continue;
    }
    const Slot& s = slots_[t];
    if (s.status == Status::WaitWarp && s.op != WarpOp::Active && s.mask == lead.mask) {
      group |= bit;
      continue;
    }
    return false;  // a named lane has not arrived (yet)
  }
  handled |= group;
  std::uint64_t vals[kWarp] = {};
  for (unsigned j = 0; j < kWarp; ++j)
    if (group >> j & 1u) vals[j] = slots_[base + j].value;
  for (unsigned j = 0; j < kWarp; ++j) {
    if (!(group >> j & 1u)) continue;
    Slot& s = slots_[base + j];
    int pred = 0;
    if (!collective_result(s.op, j, s.b, s.c, group, exited, vals, s.result, pred)) {
      char buf[128];
      std::snprintf(buf, sizeof buf, "thread %u reads a shuffled value from a lane that has exited (mask 0x%08x)",
                    base + j, s.mask);
      fail(buf);
      return true;
    }
    s.result_pred = pred;
    s.status = Status::Ready;
  }
  return true;
}

bool BlockScheduler::complete_warps() {
  bool progress = false;
  const unsigned nwarps = (nthreads_ + kWarp - 1) / kWarp;
  for (unsigned w = 0; w < nwarps && !aborting_; ++w) {
    unsigned handled = 0;
    for (unsigned lane = 0; lane < kWarp; ++lane) {
      const unsigned t = w * kWarp + lane;
      if (t >= nthreads_) break;
      const Slot& s = slots_[t];
      if (s.status != Status::WaitWarp || s.op == WarpOp::Active || (handled >> lane & 1u)) continue;
      if (complete_warp_group(w, lane, handled)) progress = true;
      if (aborting_) return true;
    }
  }
  return progress;
}

bool BlockScheduler::complete_active_masks() {
  // Only reached when nothing else can move: the lanes that wait at __activemask are the
  // lanes converged there.
  bool progress = false;
  const unsigned nwarps = (nthreads_ + kWarp - 1) / kWarp;
  for (unsigned w = 0; w < nwarps; ++w) {
    unsigned active = 0;
    for (unsigned lane = 0; lane < kWarp && w * kWarp + lane < nthreads_; ++lane) {
      const Slot& s = slots_[w * kWarp + lane];
      if (s.status == Status::WaitWarp && s.op == WarpOp::Active) active |= 1u << lane;
    }
    if (!active) continue;
    for (unsigned lane = 0; lane < kWarp; ++lane) {
      if (!(active >> lane & 1u)) continue;
      Slot& s = slots_[w * kWarp + lane];
      s.result = active;
      s.status = Status::Ready;
    }
    progress = true;
  }
  return progress;
}

bool BlockScheduler::complete_block_barrier() {
  const Slot* first = nullptr;
  unsigned count = 0;
  for (unsigned t = 0; t < nthreads_; ++t) {
    const Slot& s = slots_[t];
    if (s.status == Status::Done) continue;
    if (s.status != Status::WaitBlock) return false;
    if (!first) {
      first = &s;
    } else if (!same_site(s.file, s.line, first->file, first->line)) {
      fail("threads of a block wait at different __syncthreads: " + site(first->file, first->line) + " and " +
           site(s.file, s.line));
      return true;
    }
    count += unsigned(s.predicate);
  }
  if (!first) return false;
  for (unsigned t = 0; t < nthreads_; ++t) {
    Slot& s = slots_[t];
    if (s.status != Status::WaitBlock) continue;
    switch (s.kind) {
      case BarrierKind::Sync: s.result = 0; break;
      case BarrierKind::Count: s.result = count; break;
      case BarrierKind::And: s.result = count == live_; break;
      case BarrierKind::Or: s.result = count > 0; break;
    }
    s.status = Status::Ready;
  }
  return true;
}

}  // namespace cuda_host::detail
