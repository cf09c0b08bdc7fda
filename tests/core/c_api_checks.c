/* Checks of the frame calls written in C against the shared library, as a C caller uses
 * them. Each check returns NULL when it holds, else a text that says what failed; the
 * GoogleTest driver c_api_test.cpp runs them. */
#define _POSIX_C_SOURCE 200809L /* pthread barriers */

#include "c_api_checks.h"

#include <pthread.h>
#include <stdio.h>
#include <string.h>

#include "ondrix_core.h"

static char g_failure[512];

#define REQUIRE(cond, ...)                                                                     \
  do {                                                                                         \
    if (!(cond)) {                                                                             \
      int n_ = snprintf(g_failure, sizeof(g_failure), "%s:%d: ", __FILE__, __LINE__);          \
      snprintf(g_failure + n_, sizeof(g_failure) - (size_t)n_, __VA_ARGS__);                   \
      return g_failure;                                                                        \
    }                                                                                          \
  } while (0)

const char* c_check_result_names(void) {
  static const char* const names[] = {
      "ONDRIX_OK", "ONDRIX_ERR_INVALID_ARG", "ONDRIX_ERR_INVALID_HANDLE", "ONDRIX_ERR_ABI_MISMATCH",
      "ONDRIX_ERR_OUT_OF_VRAM", "ONDRIX_ERR_OUT_OF_HOST_MEM", "ONDRIX_ERR_CUDA_FAILURE",
      "ONDRIX_ERR_NO_CUDA_DEVICE", "ONDRIX_ERR_NOT_INITIALIZED", "ONDRIX_ERR_SOLVER_DIVERGED",
      "ONDRIX_ERR_IO_FAILURE", "ONDRIX_ERR_UNSUPPORTED", "ONDRIX_ERR_BUSY", "ONDRIX_ERR_INTERNAL",
      "ONDRIX_ERR_NOT_IMPLEMENTED", "ONDRIX_ERR_STALE_TOKEN"};
  static const int32_t unknown[] = {1, 2, -16, -100, 2147483647, -2147483647 - 1};
  int32_t code;
  size_t i;
  for (code = 0; code >= -15; --code) {
    const char* name = ondrix_result_to_string(code);
    REQUIRE(name != NULL && strcmp(name, names[-code]) == 0, "code %d named '%s'", code, name ? name : "(null)");
  }
  for (i = 0; i < sizeof(unknown) / sizeof(unknown[0]); ++i) {
    REQUIRE(strcmp(ondrix_result_to_string(unknown[i]), "ONDRIX_ERR_UNKNOWN") == 0, "code %d", unknown[i]);
  }
  /* Naming a code never touches the last-error text. */
  ondrix_clear_last_error();
  (void)ondrix_result_to_string(-3);
  REQUIRE(strcmp(ondrix_get_last_error(), "") == 0, "result name stored a text");
  return NULL;
}

const char* c_check_versions(void) {
  REQUIRE(ondrix_get_api_version() == ONDRIX_API_VERSION, "api version 0x%08x", ondrix_get_api_version());
  REQUIRE((ondrix_get_api_version() >> 24) == 1u, "major version");
  REQUIRE(strcmp(ondrix_get_version_string(), "1.0.0") == 0, "version text '%s'", ondrix_get_version_string());
  return NULL;
}

/* ---- Per-thread last-error text --------------------------------------------------------- */

typedef struct {
  pthread_barrier_t* barrier;
  int which;
  char fresh[64];
  char after_failure[160];
  char after_success[160];
  char after_clear[64];
  int failure_code;
} ThreadProbe;

static void* last_error_thread(void* arg) {
  ThreadProbe* p = (ThreadProbe*)arg;
  OndrixContextDesc desc;
  snprintf(p->fresh, sizeof(p->fresh), "%s", ondrix_get_last_error());
  if (p->which == 0) {
    p->failure_code = ondrix_create_context(NULL, NULL);
  } else {
    ondrix_default_context_desc(&desc);
    desc.struct_size = 39;
    OndrixContextHandle ctx = NULL;
    p->failure_code = ondrix_create_context(&desc, &ctx);
  }
  /* Both threads have failed before either reads its text. */
  pthread_barrier_wait(p->barrier);
  snprintf(p->after_failure, sizeof(p->after_failure), "%s", ondrix_get_last_error());
  pthread_barrier_wait(p->barrier);
  {
    char name[64];
    (void)ondrix_query_gpu_summary(name, sizeof(name), NULL, NULL, NULL); /* succeeds */
  }
  snprintf(p->after_success, sizeof(p->after_success), "%s", ondrix_get_last_error());
  ondrix_clear_last_error();
  snprintf(p->after_clear, sizeof(p->after_clear), "%s", ondrix_get_last_error());
  return NULL;
}

const char* c_check_last_error_per_thread(void) {
  pthread_barrier_t barrier;
  pthread_t threads[2];
  ThreadProbe probes[2];
  int i;
  memset(probes, 0, sizeof(probes));
  pthread_barrier_init(&barrier, NULL, 2);
  for (i = 0; i < 2; ++i) {
    probes[i].barrier = &barrier;
    probes[i].which = i;
    pthread_create(&threads[i], NULL, last_error_thread, &probes[i]);
  }
  for (i = 0; i < 2; ++i) pthread_join(threads[i], NULL);
  pthread_barrier_destroy(&barrier);

  REQUIRE(probes[0].fresh[0] == '\0' && probes[1].fresh[0] == '\0', "a fresh thread has a text");
  REQUIRE(probes[0].failure_code == ONDRIX_ERR_INVALID_ARG, "null out_ctx gave %d", probes[0].failure_code);
  REQUIRE(probes[1].failure_code == ONDRIX_ERR_ABI_MISMATCH, "short desc gave %d", probes[1].failure_code);
  REQUIRE(strcmp(probes[0].after_failure, "out_ctx is NULL.") == 0, "thread 0 read '%s'", probes[0].after_failure);
  REQUIRE(strcmp(probes[1].after_failure, "OndrixContextDesc: struct_size mismatch (got 39, expected 40).") == 0,
          "thread 1 read '%s'", probes[1].after_failure);
  for (i = 0; i < 2; ++i) {
    REQUIRE(strcmp(probes[i].after_success, probes[i].after_failure) == 0, "a success changed thread %d's text", i);
    REQUIRE(probes[i].after_clear[0] == '\0', "clear left '%s'", probes[i].after_clear);
  }
  /* Clearing on a thread that never failed is harmless. */
  ondrix_clear_last_error();
  REQUIRE(strcmp(ondrix_get_last_error(), "") == 0, "clear");
  return NULL;
}

/* ---- Contexts ------------------------------------------------------------------------------- */

static int g_log_calls;
static int32_t g_log_level;
static char g_log_text[64];
static void* g_log_user;

static void record_log(int32_t level, const char* message, void* user_data) {
  ++g_log_calls;
  g_log_level = level;
  snprintf(g_log_text, sizeof(g_log_text), "%s", message);
  g_log_user = user_data;
}

const char* c_check_context_lifecycle(void) {
  OndrixContextDesc desc;
  OndrixContextHandle ctx = (OndrixContextHandle)(uintptr_t)1;
  unsigned char raw[sizeof(OndrixContextDesc)];
  int marker = 0;
  size_t i;
  OndrixResult r;

  /* The filler writes all 40 bytes, padding included. */
  memset(raw, 0xAB, sizeof(raw));
  ondrix_default_context_desc((OndrixContextDesc*)raw);
  memcpy(&desc, raw, sizeof(desc));
  REQUIRE(desc.struct_size == 40 && desc.api_version == 0x01000000u && desc.cuda_device_id == -1 &&
              desc.use_pinned_host_memory == 1 && desc.reserved_0 == 0 && desc.log_callback == NULL &&
              desc.log_user_data == NULL,
          "defaults");
  for (i = 20; i < 24; ++i) REQUIRE(raw[i] == 0, "padding byte %u is 0x%02x", (unsigned)i, raw[i]);
  ondrix_default_context_desc(NULL);

  desc.log_callback = record_log;
  desc.log_user_data = &marker;
  g_log_calls = 0;
  r = ondrix_create_context(&desc, &ctx);
  REQUIRE(r == ONDRIX_OK, "create: %d %s", r, ondrix_get_last_error());
  REQUIRE(ctx != NULL, "null context");
  REQUIRE(g_log_calls == 1 && g_log_level == 1 && strcmp(g_log_text, "OndrixContext initialized.") == 0 &&
              g_log_user == &marker,
          "log callback: %d calls, level %d, '%s'", g_log_calls, g_log_level, g_log_text);
  REQUIRE(ondrix_context_synchronize(ctx) == ONDRIX_OK, "synchronize: %s", ondrix_get_last_error());

  ondrix_destroy_context(ctx);
  /* A destroyed context is refused and destroying it again does nothing. */
  REQUIRE(ondrix_context_synchronize(ctx) == ONDRIX_ERR_INVALID_HANDLE, "synchronize after destroy");
  REQUIRE(strcmp(ondrix_get_last_error(), "Invalid OndrixContextHandle.") == 0, "text '%s'", ondrix_get_last_error());
  ondrix_destroy_context(ctx);
  ondrix_destroy_context(NULL);
  REQUIRE(ondrix_context_synchronize(NULL) == ONDRIX_ERR_INVALID_HANDLE, "synchronize NULL");

  /* Defaults without a descriptor; the major version alone is checked. */
  ctx = NULL;
  REQUIRE(ondrix_create_context(NULL, &ctx) == ONDRIX_OK && ctx != NULL, "create with defaults");
  ondrix_destroy_context(ctx);
  ondrix_default_context_desc(&desc);
  desc.api_version = 0x01020304u;
  REQUIRE(ondrix_create_context(&desc, &ctx) == ONDRIX_OK, "minor version bytes are ignored");
  ondrix_destroy_context(ctx);
  return NULL;
}

const char* c_check_telemetry(void) {
  OndrixContextHandle ctx = NULL;
  unsigned char buf[512];
  OndrixTelemetryInfo info;
  size_t i;
  OndrixResult r;
  REQUIRE(ondrix_create_context(NULL, &ctx) == ONDRIX_OK, "create: %s", ondrix_get_last_error());

  memset(&info, 0xCD, sizeof(info));
  info.struct_size = 424;
  r = ondrix_context_get_telemetry(ctx, &info);
  REQUIRE(r == ONDRIX_OK, "telemetry: %d %s", r, ondrix_get_last_error());
  REQUIRE(info.struct_size == 424 && info.cuda_device_id == 0 && info.gpu_name[0] != '\0', "device part");
  REQUIRE(memchr(info.gpu_name, '\0', sizeof(info.gpu_name)) != NULL, "name not terminated");
  REQUIRE(info.vram_total_bytes > 0 && info.vram_used_bytes <= info.vram_total_bytes, "memory figures");
  REQUIRE(info.vram_peak_used_bytes >= info.vram_used_bytes, "peak below use");
  REQUIRE(info.solver_vram_bytes == 0 && info.flip_particle_count == 0 && info.ww_gpu_ms == 0.0 &&
              info.particle_cap_reached == 0 && info.reserved == 0,
          "simulation part not zero");

  /* The older 392-byte form: the bytes past it are not touched. */
  memset(buf, 0x5A, sizeof(buf));
  ((OndrixTelemetryInfo*)buf)->struct_size = 392;
  REQUIRE(ondrix_context_get_telemetry(ctx, (OndrixTelemetryInfo*)buf) == ONDRIX_OK, "392 refused");
  REQUIRE(((OndrixTelemetryInfo*)buf)->struct_size == 392, "echoed size");
  for (i = 392; i < sizeof(buf); ++i) REQUIRE(buf[i] == 0x5A, "byte %u written", (unsigned)i);
  REQUIRE(buf[300] == 0 && buf[391] == 0, "tail of the 392 bytes not zeroed");

  /* Other sizes and a missing record are refused, and the record stays untouched. */
  memset(&info, 0x11, sizeof(info));
  info.struct_size = 400;
  REQUIRE(ondrix_context_get_telemetry(ctx, &info) == ONDRIX_ERR_ABI_MISMATCH, "400 accepted");
  REQUIRE(strcmp(ondrix_get_last_error(), "OndrixTelemetryInfo: struct_size mismatch (got 400, expected 424).") == 0,
          "text '%s'", ondrix_get_last_error());
  REQUIRE(info.cuda_device_id == 0x11111111, "refused record written");
  REQUIRE(ondrix_context_get_telemetry(ctx, NULL) == ONDRIX_ERR_ABI_MISMATCH, "NULL record");
  REQUIRE(strcmp(ondrix_get_last_error(), "OndrixTelemetryInfo: descriptor pointer is NULL.") == 0, "text '%s'",
          ondrix_get_last_error());
  info.struct_size = 424;
  REQUIRE(ondrix_context_get_telemetry(NULL, &info) == ONDRIX_ERR_INVALID_HANDLE, "NULL context");

  ondrix_destroy_context(ctx);
  REQUIRE(ondrix_context_get_telemetry(ctx, &info) == ONDRIX_ERR_INVALID_HANDLE, "destroyed context");
  return NULL;
}

const char* c_check_gpu_summary(void) {
  char name[128];
  char small[4];
  int32_t major = -1;
  int32_t minor = -1;
  size_t vram = 0;
  OndrixResult r = ondrix_query_gpu_summary(name, sizeof(name), &major, &minor, &vram);
  REQUIRE(r == ONDRIX_OK, "summary: %d %s", r, ondrix_get_last_error());
  REQUIRE(name[0] != '\0' && major >= 1 && minor >= 0 && vram > 0, "summary values");
  /* The name is cut to buf_len - 1 characters; buf_len 0 and null outputs write nothing. */
  memset(small, 'x', sizeof(small));
  REQUIRE(ondrix_query_gpu_summary(small, sizeof(small), NULL, NULL, NULL) == ONDRIX_OK, "small buffer");
  REQUIRE(small[3] == '\0' && strncmp(small, name, 3) == 0, "cut name '%.4s'", small);
  memset(small, 'x', sizeof(small));
  REQUIRE(ondrix_query_gpu_summary(small, 0, NULL, NULL, NULL) == ONDRIX_OK, "buf_len 0");
  REQUIRE(small[0] == 'x', "buf_len 0 wrote the name");
  REQUIRE(ondrix_query_gpu_summary(NULL, 0, NULL, NULL, NULL) == ONDRIX_OK, "all outputs NULL");
  return NULL;
}

const char* c_check_vram_cap(void) {
  const uint64_t gib = (uint64_t)1 << 30;
  REQUIRE(ondrix_compute_vram_safe_flip_cap(0, 0, 0) == 10000000u, "no figures");
  REQUIRE(ondrix_compute_vram_safe_flip_cap(10 * gib, 24 * gib, 0) == 52792306u, "24 GiB device");
  return NULL;
}

const char* c_check_fluid_lifecycle(void) {
  OndrixContextHandle ctx = NULL;
  OndrixFluidHandle fluid = NULL;
  OndrixFluidHandle resolved = NULL;
  OndrixFlipSolverDesc desc;
  OndrixVramToken token;
  OndrixTelemetryInfo info;
  uint64_t live = 0;
  REQUIRE(ondrix_create_context(NULL, &ctx) == ONDRIX_OK, "context: %s", ondrix_get_last_error());
  ondrix_default_flip_solver_desc(&desc);
  REQUIRE(desc.struct_size == 400 && desc.max_substeps == 12, "default descriptor");
  desc.voxel_size_dx = 0.04f;
  REQUIRE(ondrix_create_flip_solver(ctx, &desc, &fluid) == ONDRIX_OK, "create: %s", ondrix_get_last_error());
  REQUIRE(ondrix_get_live_token(fluid, &live) == ONDRIX_OK && live != 0, "live token");
  REQUIRE(ondrix_is_live_token_valid(live) == 1, "live token valid");
  REQUIRE(ondrix_export_vram_token(ctx, ONDRIX_KIND_FLUID, fluid, &token) == ONDRIX_OK, "export");
  REQUIRE(ondrix_resolve_fluid_token(ctx, &token, &resolved) == ONDRIX_OK && resolved == fluid, "resolve");
  desc.flip_pic_blend = 0.2f;
  REQUIRE(ondrix_flip_update_params(fluid, &desc) == ONDRIX_OK, "update: %s", ondrix_get_last_error());
  memset(&info, 0, sizeof(info));
  info.struct_size = ONDRIX_TELEMETRY_INFO_SIZE;
  REQUIRE(ondrix_flip_get_telemetry(fluid, &info) == ONDRIX_OK, "telemetry: %s", ondrix_get_last_error());
  REQUIRE(info.grid_nx == 48 && info.grid_ny == 32 && info.grid_nz == 24, "grid %d %d %d", info.grid_nx,
          info.grid_ny, info.grid_nz);
  ondrix_destroy_flip_solver(fluid);
  REQUIRE(ondrix_is_live_token_valid(live) == 0, "live token after destroy");
  REQUIRE(ondrix_resolve_fluid_token(ctx, &token, &resolved) == ONDRIX_ERR_INVALID_HANDLE && resolved == NULL,
          "stale token");
  ondrix_destroy_context(ctx);
  return NULL;
}
