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

/* ======================================================================================
 * Result codes, last-error text and versions
 * ==================================================================================== */

/* Interface version: the major number in the top byte, the lower bytes zero. */
#define ONDRIX_API_VERSION 0x01000000u
#define ONDRIX_VERSION_STRING "1.0.0"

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
  ONDRIX_ERR_STALE_TOKEN = -15,
  /* Not a code: keeps the enumeration a signed 32-bit value with every compiler. */
  ONDRIX_RESULT_ENUM_INT32 = 0x7FFFFFFF
} OndrixResult;

/* Name of a result code; "ONDRIX_ERR_UNKNOWN" for any other value. Never NULL. */
ONDRIX_API const char* ondrix_result_to_string(int32_t code);
/* The calling thread's last failure text; "" when there was none. Valid until the same
 * thread's next call that stores or clears a text. A successful call keeps the text. */
ONDRIX_API const char* ondrix_get_last_error(void);
ONDRIX_API void ondrix_clear_last_error(void);
/* ONDRIX_API_VERSION. */
ONDRIX_API uint32_t ondrix_get_api_version(void);
/* "1.0.0". */
ONDRIX_API const char* ondrix_get_version_string(void);

/* ======================================================================================
 * Handles
 *
 * Handles are opaque pointers owned by the caller. Every call looks a handle up in the
 * library's registry before it touches the object, so a destroyed, foreign or wrong-kind
 * handle is refused with ONDRIX_ERR_INVALID_HANDLE.
 * ==================================================================================== */

/* Kind of an object inside a context (0 matches any kind where a call takes a kind). */
typedef enum OndrixHandleKind {
  ONDRIX_KIND_ANY = 0,
  ONDRIX_KIND_SOURCE = 1,
  ONDRIX_KIND_COLLIDER = 2,
  ONDRIX_KIND_FORCE = 3,
  ONDRIX_KIND_FLUID = 4,
  ONDRIX_KIND_WHITEWATER = 5,
  ONDRIX_KIND_MESH = 6,
  ONDRIX_KIND_CACHE = 7,
  /* Not a kind: keeps the enumeration a signed 32-bit value with every compiler. */
  ONDRIX_KIND_ENUM_INT32 = 0x7FFFFFFF
} OndrixHandleKind;

typedef struct OndrixContext OndrixContext;
typedef OndrixContext* OndrixContextHandle;

/* ======================================================================================
 * Contexts
 *
 * A context binds the library to one CUDA device and owns one non-blocking stream and
 * every object created in it. Destroying the context destroys what is left of them.
 * ==================================================================================== */

/* Log sink of a context; called once with level 1 and "OndrixContext initialized." after
 * the context is created. */
typedef void (*OndrixLogCallback)(int32_t level, const char* message, void* user_data);

/* 40 bytes. Fill with ondrix_default_context_desc, then edit. */
typedef struct OndrixContextDesc {
  uint32_t struct_size;            /* sizeof(OndrixContextDesc) */
  uint32_t api_version;            /* ONDRIX_API_VERSION; the top byte must be 1 */
  int32_t cuda_device_id;          /* negative: the device with the most memory */
  uint32_t use_pinned_host_memory; /* nonzero: page-locked host staging buffers */
  int32_t reserved_0;              /* stored, not used */
  /* 4 bytes of padding, written 0 by the default filler */
  OndrixLogCallback log_callback;  /* may be NULL */
  void* log_user_data;             /* third argument of log_callback */
} OndrixContextDesc;

/* Writes the defaults into all 40 bytes; NULL is ignored. */
ONDRIX_API void ondrix_default_context_desc(OndrixContextDesc* desc);
/* desc may be NULL for the defaults. *out_ctx is NULL on failure. */
ONDRIX_API OndrixResult ondrix_create_context(const OndrixContextDesc* desc, OndrixContextHandle* out_ctx);
/* Destroys the context and every object left in it. NULL or unknown contexts are ignored. */
ONDRIX_API void ondrix_destroy_context(OndrixContextHandle ctx);
/* Waits until the context's device is idle (work of other contexts on it included). */
ONDRIX_API OndrixResult ondrix_context_synchronize(OndrixContextHandle ctx);

/* ======================================================================================
 * GPU summary and VRAM particle budget (no context needed, no lock taken)
 * ==================================================================================== */

/* The device a context would pick by default (most global memory, lowest ordinal on a
 * tie). Every pointer may be NULL; name_buf receives at most buf_len - 1 characters and a
 * terminator. Without a device: name "No CUDA Device", zeros, ONDRIX_ERR_NO_CUDA_DEVICE. */
ONDRIX_API OndrixResult ondrix_query_gpu_summary(char* name_buf, size_t buf_len, int32_t* sm_major,
                                                 int32_t* sm_minor, size_t* vram_bytes);
/* FLIP particle count that fits the device memory after a safety reserve (22 % of the
 * total, at least 2.5 GiB, plus 120 bytes per reserve item). Between 262,144 and a cap
 * that depends on the total memory. Pure: queries nothing. */
ONDRIX_API uint64_t ondrix_compute_vram_safe_flip_cap(uint64_t free_bytes, uint64_t total_bytes,
                                                      int64_t reserve_items);

/* ======================================================================================
 * Telemetry
 *
 * Filled by the context call (device part only) and by the telemetry calls of the fluid
 * and whitewater families. struct_size is 424, or 392 for the older form, which ends
 * after mesh_triangle_count; only struct_size bytes are written.
 * ==================================================================================== */

typedef struct OndrixTelemetryInfo {
  uint32_t struct_size;
  int32_t cuda_device_id;
  char gpu_name[128];
  int32_t sm_major;
  int32_t sm_minor;
  int32_t cuda_driver_version;
  int32_t cuda_runtime_version;
  uint64_t vram_total_bytes;
  uint64_t vram_used_bytes;      /* total minus free device memory now */
  uint64_t vram_peak_used_bytes; /* highest use seen by the context */
  uint64_t solver_vram_bytes;
  uint64_t ww_vram_bytes;
  uint64_t mesher_vram_bytes;
  int32_t grid_nx;
  int32_t grid_ny;
  int32_t grid_nz;
  float voxel_size;
  int64_t liquid_cell_count;
  int64_t flip_particle_count;
  int64_t flip_particle_capacity;
  int64_t ww_particle_count;
  int64_t ww_spray_count;
  int64_t ww_foam_count;
  int64_t ww_bubble_count;
  int32_t sim_frame;
  int32_t substeps;
  double sim_time_s;
  int32_t pressure_iterations;
  float pressure_residual;
  float max_speed;
  int32_t particles_in_collider;
  double step_wall_ms;
  double flip_step_ms;
  double ww_step_ms;
  double viewport_download_ms;
  double cache_write_ms;
  double total_step_wall_ms;
  int32_t narrow_band;
  int32_t mg_levels;
  double phase_gpu_ms;
  double mesh_gpu_ms;
  double mesh_download_ms;
  uint32_t mesh_vertex_count;
  uint32_t mesh_triangle_count;
  /* -- end of the 392-byte form -- */
  double collider_gpu_ms;
  uint32_t collider_triangle_count;
  uint32_t boundary_killed_count;
  double ww_gpu_ms;
  int32_t particle_cap_reached;
  uint32_t reserved;
} OndrixTelemetryInfo;

#define ONDRIX_TELEMETRY_INFO_SIZE 424u
#define ONDRIX_TELEMETRY_INFO_SIZE_V0 392u

/* Device part of the telemetry: device, versions and memory; every other field reads 0. */
ONDRIX_API OndrixResult ondrix_context_get_telemetry(OndrixContextHandle ctx, OndrixTelemetryInfo* info);

#ifdef __cplusplus
}
#endif

#endif /* ONDRIX_CORE_H */
