// What the layer's test settings share: their reading from the environment (once per setting,
// by its caller) and the mixing of their seeds into pseudo-random bits.
#pragma once

#include <cstdint>
#include <optional>

namespace cuda_host::detail {

// A 64-bit finaliser: close inputs (a seed and a counter) give unrelated outputs.
inline std::uint64_t mix64(std::uint64_t z) {
  z += 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// Index of the value of `variable` in `names`: 0 when it is unset or empty, and 0 with a
// warning when it is none of them.
int environment_choice(const char* variable, const char* const* names, int count);

// The value of `variable` as an unsigned decimal integer: none when it is unset, and none with
// a warning when it is not one.
std::optional<unsigned long long> environment_unsigned(const char* variable);

}  // namespace cuda_host::detail
