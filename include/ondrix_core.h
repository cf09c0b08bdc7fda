/* Ondrix core: the C interface of the liquid simulator's core library. */
#ifndef ONDRIX_CORE_H
#define ONDRIX_CORE_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#  if defined(ONDRIX_CORE_BUILD)
#    define ONDRIX_API __declspec(dllexport)
#  else
#    define ONDRIX_API __declspec(dllimport)
#  endif
#else
#  define ONDRIX_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Interface version: the major number in the top byte. */
#define ONDRIX_API_VERSION 0x01000000u

typedef enum OndrixResult {
  ONDRIX_OK = 0,
  ONDRIX_ERR_INVALID_ARG = -1,
  ONDRIX_ERR_INVALID_HANDLE = -2,
  ONDRIX_ERR_ABI_MISMATCH = -3,
  ONDRIX_ERR_OUT_OF_VRAM = -4,
  ONDRIX_ERR_OUT_OF_HOST_MEM = -5,
  ONDRIX_ERR_CUDA_FAILURE = -6,
  ONDRIX_ERR_NO_CUDA_DEVICE = -7,
  ONDRIX_ERR_NOT_INITIALIZED = -8,
  ONDRIX_ERR_SOLVER_DIVERGED = -9,
  ONDRIX_ERR_IO_FAILURE = -10,
  ONDRIX_ERR_UNSUPPORTED = -11,
  ONDRIX_ERR_BUSY = -12,
  ONDRIX_ERR_INTERNAL = -13,
  ONDRIX_ERR_NOT_IMPLEMENTED = -14,
  ONDRIX_ERR_STALE_TOKEN = -15
} OndrixResult;

/* Name of a result code; "ONDRIX_ERR_UNKNOWN" for any other value. Never NULL. */
ONDRIX_API const char* ondrix_result_to_string(int32_t code);
/* The calling thread's last failure text; "" when there was none. */
ONDRIX_API const char* ondrix_get_last_error(void);
ONDRIX_API void ondrix_clear_last_error(void);
ONDRIX_API uint32_t ondrix_get_api_version(void);
ONDRIX_API const char* ondrix_get_version_string(void);

#ifdef __cplusplus
}
#endif

#endif /* ONDRIX_CORE_H */
