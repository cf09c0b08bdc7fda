// The growth of buffers that follow a count (particles, vertices, triangles, segments).
#pragma once

#include <cstddef>
#include <cstdint>

// The capacity a buffer takes when `need` outgrows its `capacity`: the largest of `need`, twice
// the old capacity and `floor`. Each growth at least doubles the buffer, so one that follows a
// count growing from a few to n is replaced about log2(n) times, and it holds less than twice
// the most asked of it (or `floor`). It shrinks only when its owner releases it (a reset, a
// capacity change, destruction).
inline uint64_t grown_capacity(uint64_t capacity, uint64_t need, uint64_t floor = 4096) {
  uint64_t c = capacity > (UINT64_MAX >> 1) ? UINT64_MAX : 2 * capacity;
  if (c < need) c = need;
  return c < floor ? floor : c;
}
