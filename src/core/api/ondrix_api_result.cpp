// Result codes, the calling thread's last-error text, the translation of exceptions into
// result codes and the interface version queries.
#include <cstdarg>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "core/api/ondrix_core_internal.h"

namespace {

thread_local std::string tls_last_error;

}  // namespace

OndrixResult set_last_error(OndrixResult code, const std::string& text) {
  tls_last_error = text;
  return code;
}

OndrixResult set_last_errorf(OndrixResult code, const char* format, ...) {
  char buf[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buf, sizeof(buf), format, args);
  va_end(args);
  tls_last_error = buf;
  return code;
}

OndrixResult translate_exception(const std::exception& e) {
  // Page-locked host memory that ran out is host memory, not the device's.
  const auto* host = dynamic_cast<const OndrixHostMemoryError*>(&e);
  if (host != nullptr && host->code == cudaErrorMemoryAllocation) {
    tls_last_error = host->what();
    return ONDRIX_ERR_OUT_OF_HOST_MEM;
  }
  if (const auto* cuda = dynamic_cast<const OndrixCudaError*>(&e)) {
    tls_last_error = cuda->what();
    switch (static_cast<int>(cuda->code)) {
      case 2: return ONDRIX_ERR_OUT_OF_VRAM;
      case 35:
      case 100: return ONDRIX_ERR_NO_CUDA_DEVICE;
      default: return ONDRIX_ERR_CUDA_FAILURE;
    }
  }
  if (dynamic_cast<const std::bad_alloc*>(&e) != nullptr) {
    tls_last_error = e.what();
    return ONDRIX_ERR_OUT_OF_HOST_MEM;
  }
  if (dynamic_cast<const std::invalid_argument*>(&e) != nullptr) {
    tls_last_error = e.what();
    return ONDRIX_ERR_INVALID_ARG;
  }
  tls_last_error = e.what();
  return ONDRIX_ERR_INTERNAL;
}

extern "C" {

ONDRIX_API const char* ondrix_result_to_string(int32_t code) {
  switch (code) {
    case ONDRIX_OK: return "ONDRIX_OK";
    case ONDRIX_ERR_INVALID_ARG: return "ONDRIX_ERR_INVALID_ARG";
    case ONDRIX_ERR_INVALID_HANDLE: return "ONDRIX_ERR_INVALID_HANDLE";
    case ONDRIX_ERR_ABI_MISMATCH: return "ONDRIX_ERR_ABI_MISMATCH";
    case ONDRIX_ERR_OUT_OF_VRAM: return "ONDRIX_ERR_OUT_OF_VRAM";
    case ONDRIX_ERR_OUT_OF_HOST_MEM: return "ONDRIX_ERR_OUT_OF_HOST_MEM";
    case ONDRIX_ERR_CUDA_FAILURE: return "ONDRIX_ERR_CUDA_FAILURE";
    case ONDRIX_ERR_NO_CUDA_DEVICE: return "ONDRIX_ERR_NO_CUDA_DEVICE";
    case ONDRIX_ERR_NOT_INITIALIZED: return "ONDRIX_ERR_NOT_INITIALIZED";
    case ONDRIX_ERR_SOLVER_DIVERGED: return "ONDRIX_ERR_SOLVER_DIVERGED";
    case ONDRIX_ERR_IO_FAILURE: return "ONDRIX_ERR_IO_FAILURE";
    case ONDRIX_ERR_UNSUPPORTED: return "ONDRIX_ERR_UNSUPPORTED";
    case ONDRIX_ERR_BUSY: return "ONDRIX_ERR_BUSY";
    case ONDRIX_ERR_INTERNAL: return "ONDRIX_ERR_INTERNAL";
    case ONDRIX_ERR_NOT_IMPLEMENTED: return "ONDRIX_ERR_NOT_IMPLEMENTED";
    case ONDRIX_ERR_STALE_TOKEN: return "ONDRIX_ERR_STALE_TOKEN";
    default: return "ONDRIX_ERR_UNKNOWN";
  }
}

ONDRIX_API const char* ondrix_get_last_error(void) { return tls_last_error.c_str(); }

ONDRIX_API void ondrix_clear_last_error(void) { tls_last_error.clear(); }

ONDRIX_API uint32_t ondrix_get_api_version(void) { return ONDRIX_API_VERSION; }

ONDRIX_API const char* ondrix_get_version_string(void) { return ONDRIX_VERSION_STRING; }

}  // extern "C"
