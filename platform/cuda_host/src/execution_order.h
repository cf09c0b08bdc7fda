// The order in which the execution engine runs the blocks of a grid and the threads of a
// block (see cuda_host/test_api.h for the settings). Index order is the default and costs
// nothing; reverse and shuffled orders expose kernels that read what another block or thread
// wrote without synchronisation, which a GPU runs in no fixed order.
//
// A shuffled launch runs its blocks in a pseudo-random permutation of their indices: a
// four-round Feistel network over the smallest power-of-four domain that holds them, walked
// until the image falls inside the grid, keyed by the seed and a launch counter. It needs no
// memory and a few multiplications per block.
#pragma once

#include <cstdint>

#include "cuda_host/test_api.h"

namespace cuda_host::detail {

using testing::BlockOrder;
using testing::ExecutionOrder;
using testing::ThreadOrder;

// The order in force: the environment's, unless a test has replaced it.
ExecutionOrder current_execution_order();

// The blocks of one launch in the order they are to run: position p (0 <= p < n) maps to the
// linear block index seq[p], a bijection on [0, n).
class BlockSequence {
 public:
  // Draws a new permutation for a shuffled order.
  BlockSequence(const ExecutionOrder& order, std::uint64_t n);

  std::uint64_t operator[](std::uint64_t position) const {
    switch (order_) {
      case BlockOrder::Index: return position;
      case BlockOrder::Reverse: return n_ - 1 - position;
      case BlockOrder::Shuffle: break;
    }
    return shuffled(position);
  }

 private:
  std::uint64_t shuffled(std::uint64_t position) const;

  BlockOrder order_;
  std::uint64_t n_;
  unsigned half_bits_ = 0;   // bits of each Feistel half
  std::uint64_t keys_[4] = {};
};

}  // namespace cuda_host::detail
