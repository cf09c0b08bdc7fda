// Size checks of the caller's records: every record that starts with struct_size is compared
// with the size this library was built with before it is read or written, so that a caller
// built against another version of the interface is refused instead of misread.
#include <cstdio>
#include <cstring>

#include "core/api/ondrix_core_internal.h"

void store_struct_size_mismatch(const char* name, uint32_t got, size_t expected) {
  char text[160];
  std::snprintf(text, sizeof(text), "%s: struct_size mismatch (got %u, expected %zu).", name, got, expected);
  set_last_error(ONDRIX_ERR_ABI_MISMATCH, text);
}

bool check_struct_size_bytes(const void* record, size_t expected, const char* name) {
  if (record == nullptr) {
    set_last_error(ONDRIX_ERR_ABI_MISMATCH, std::string(name) + ": descriptor pointer is NULL.");
    return false;
  }
  uint32_t got = 0;
  std::memcpy(&got, record, sizeof(got));
  if (got == expected) return true;
  store_struct_size_mismatch(name, got, expected);
  return false;
}

bool check_telemetry_size(const OndrixTelemetryInfo* info, uint32_t* accepted) {
  if (info == nullptr) {
    set_last_error(ONDRIX_ERR_ABI_MISMATCH, "OndrixTelemetryInfo: descriptor pointer is NULL.");
    return false;
  }
  const uint32_t got = info->struct_size;
  if (got != ONDRIX_TELEMETRY_INFO_SIZE && got != ONDRIX_TELEMETRY_INFO_SIZE_V0) {
    store_struct_size_mismatch("OndrixTelemetryInfo", got, sizeof(OndrixTelemetryInfo));
    return false;
  }
  if (accepted != nullptr) *accepted = got;
  return true;
}
