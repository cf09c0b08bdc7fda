// Execution-order settings: read from the environment once, replaceable by tests, and the
// block permutations of shuffled launches (see execution_order.h).
#include "execution_order.h"

#include <atomic>

#include "settings.h"

namespace cuda_host::detail {
namespace {

ExecutionOrder read_environment() {
  ExecutionOrder order;
  static const char* const kBlockOrders[] = {"index", "reverse", "shuffle"};
  static const char* const kThreadOrders[] = {"index", "reverse"};
  order.blocks = static_cast<BlockOrder>(environment_choice("CUDA_HOST_BLOCK_ORDER", kBlockOrders, 3));
  order.threads = static_cast<ThreadOrder>(environment_choice("CUDA_HOST_THREAD_ORDER", kThreadOrders, 2));
  if (const auto seed = environment_unsigned("CUDA_HOST_BLOCK_SEED")) order.seed = *seed;
  return order;
}

// The order in force, read by every launch.
struct OrderState {
  std::atomic<BlockOrder> blocks;
  std::atomic<ThreadOrder> threads;
  std::atomic<unsigned long long> seed;
  std::atomic<std::uint64_t> shuffled_launches{0};

  OrderState() { set(testing::environment_execution_order()); }
  void set(const ExecutionOrder& o) {
    blocks.store(o.blocks, std::memory_order_relaxed);
    threads.store(o.threads, std::memory_order_relaxed);
    seed.store(o.seed, std::memory_order_relaxed);
    shuffled_launches.store(0, std::memory_order_relaxed);
  }
};

OrderState& order_state() {
  static OrderState state;
  return state;
}

}  // namespace

ExecutionOrder current_execution_order() {
  const OrderState& s = order_state();
  ExecutionOrder o;
  o.blocks = s.blocks.load(std::memory_order_relaxed);
  o.threads = s.threads.load(std::memory_order_relaxed);
  o.seed = s.seed.load(std::memory_order_relaxed);
  return o;
}

BlockSequence::BlockSequence(const ExecutionOrder& order, std::uint64_t n) : order_(order.blocks), n_(n) {
  if (order_ != BlockOrder::Shuffle) return;
  if (n_ <= 1) {
    order_ = BlockOrder::Index;
    return;
  }
  const std::uint64_t launch = order_state().shuffled_launches.fetch_add(1, std::memory_order_relaxed);
  std::uint64_t key = mix64(order.seed ^ mix64(launch));
  for (std::uint64_t& k : keys_) k = key = mix64(key);
  const unsigned bits = 64u - unsigned(__builtin_clzll(n_ - 1));  // 2^bits >= n
  half_bits_ = (bits + 1) / 2;
}

std::uint64_t BlockSequence::shuffled(std::uint64_t position) const {
  const std::uint64_t mask = (std::uint64_t(1) << half_bits_) - 1;
  std::uint64_t x = position;
  do {  // walks the cycle of x until it returns into [0, n)
    std::uint64_t left = x >> half_bits_, right = x & mask;
    for (const std::uint64_t k : keys_) {
      const std::uint64_t next = left ^ (mix64(right ^ k) & mask);
      left = right;
      right = next;
    }
    x = (left << half_bits_) | right;
  } while (x >= n_);
  return x;
}

}  // namespace cuda_host::detail

namespace cuda_host::testing {

void set_execution_order(const ExecutionOrder& order) { detail::order_state().set(order); }

ExecutionOrder execution_order() { return detail::current_execution_order(); }

ExecutionOrder environment_execution_order() {
  static const ExecutionOrder from_environment = detail::read_environment();
  return from_environment;
}

}  // namespace cuda_host::testing
