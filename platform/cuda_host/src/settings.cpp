// Reading the layer's test settings from the environment (see settings.h).
#include "settings.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace cuda_host::detail {

int environment_choice(const char* variable, const char* const* names, int count) {
  const char* value = std::getenv(variable);
  if (value == nullptr || *value == '\0') return 0;
  for (int i = 0; i < count; ++i)
    if (std::strcmp(value, names[i]) == 0) return i;
  std::fprintf(stderr, "cuda_host: ignoring %s=%s (expected", variable, value);
  for (int i = 0; i < count; ++i) std::fprintf(stderr, "%s %s", i ? "," : "", names[i]);
  std::fprintf(stderr, ")\n");
  return 0;
}

std::optional<unsigned long long> environment_unsigned(const char* variable) {
  const char* value = std::getenv(variable);
  if (value == nullptr) return std::nullopt;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(value, &end, 10);
  if (end != value && *end == '\0') return v;
  std::fprintf(stderr, "cuda_host: ignoring %s=%s (expected an unsigned integer)\n", variable, value);
  return std::nullopt;
}

}  // namespace cuda_host::detail
