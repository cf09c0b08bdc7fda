// Internal header of the C interface: the handle registry with its lock, contexts, tokens, the
// calling thread's last error, record size checks, telemetry and small shared helpers. The CUDA
// error types and reusable buffers come from the device layer's check header.
//
// src/core/api/ holds the C interface: its units (ondrix_api_*), the registry, and the objects
// behind handles with the units that work on them (fluid, scene objects, whitewater, mesher
// and cache objects, viewport downloads). Only this folder knows handles, contexts and the
// registry lock; the solvers and core engines below it do not.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "ondrix_core.h"
#include "core/device/ondrix_cuda_check.h"
#include "core/device/ondrix_gpu.cuh"

// Maps a caught exception to a result code and stores its text as the calling thread's
// last error. std::invalid_argument carries a refused input found after the call's own
// argument checks (ONDRIX_ERR_INVALID_ARG).
OndrixResult translate_exception(const std::exception& e);
// Stores `text` as the calling thread's last error and returns `code`.
OndrixResult set_last_error(OndrixResult code, const std::string& text);
// printf-style form of set_last_error.
OndrixResult set_last_errorf(OndrixResult code, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;

// ---- Handle registry, registry lock and contexts --------------------------------------------

struct OndrixContext_t;

// "ONDRIX01", most significant byte first: the header of every registered object and live
// context carries it; it is cleared when the object or context is withdrawn.
constexpr uint64_t kOndrixHandleMagic = 0x4F4E445249583031ull;

// First member of every object of kinds 1 to 7; a handle is the object's address.
struct OndrixHandleBase {
  uint64_t magic = 0;
  OndrixContext_t* context = nullptr;
  uint64_t slot = 0;
  uint64_t generation = 0;
  OndrixHandleKind kind = ONDRIX_KIND_ANY;
};

// One entry of a context's slot table.
struct RegistrySlot {
  uint64_t index = 0;
  uint64_t generation = 1;  // raised every time the occupant is withdrawn; never reset
  OndrixHandleKind kind = ONDRIX_KIND_ANY;
  void* object = nullptr;
  bool live = false;
};

// The object behind OndrixContextHandle.
struct OndrixContext_t {
  uint64_t magic = 0;  // kOndrixHandleMagic while alive, 0 once destruction has begun
  int32_t device_id = 0;
  cudaDeviceProp props{};
  int32_t driver_version = 0;
  int32_t runtime_version = 0;
  cudaStream_t stream = nullptr;
  bool use_pinned_host_memory = true;
  int32_t reserved_0 = 0;
  OndrixLogCallback log_callback = nullptr;
  void* log_user_data = nullptr;
  uint64_t peak_vram_used_bytes = 0;
  std::vector<RegistrySlot> registry;  // slot table; only grows
  std::vector<uint64_t> free_slots;    // freed slot indexes, used as a stack
  DeviceScratchSlab slice_device;
  PinnedHostSlab slice_host;
  DeviceScratchSlab preview_pos_device;
  DeviceScratchSlab preview_vel_device;
  DeviceScratchSlab preview_mask_device;
  DeviceScratchSlab preview_weights_device;
};

// The one registry lock. Functions named *_locked expect it held and never take it.
extern std::mutex g_registry_mutex;
using RegistryLock = std::lock_guard<std::mutex>;

inline OndrixContext_t* context_from_handle(OndrixContextHandle h) {
  return reinterpret_cast<OndrixContext_t*>(h);
}
inline OndrixContextHandle handle_from_context(OndrixContext_t* c) {
  return reinterpret_cast<OndrixContextHandle>(c);
}

// True when `ctx` is a live context (looked up by address before its memory is read).
bool is_live_context_locked(const OndrixContext_t* ctx);
// The live context behind `ctx`, or null after storing "Invalid OndrixContextHandle.".
OndrixContext_t* validate_context_locked(OndrixContextHandle ctx);

// The object behind `handle` when it is registered, of kind `kind` (0: any), in a live
// context whose slot still holds it with the same generation; null otherwise. Reads only
// the registries, never the memory at `handle`. Stores no text.
void* validate_handle_locked(const void* handle, OndrixHandleKind kind);

// Handle type name used in messages ("OndrixFluidHandle" for kind 4).
const char* handle_type_name(OndrixHandleKind kind);
// Stores "Invalid <handle type name>." and returns ONDRIX_ERR_INVALID_HANDLE.
OndrixResult invalid_handle_error(OndrixHandleKind kind);

// Registers an object that the caller has created (its header first in memory): validates
// the context, takes a slot (the most recently freed first), writes the header and enters
// it in the live-handle map. `kind` must be 1 or more. On an invalid context stores
// "Invalid OndrixContextHandle." and returns ONDRIX_ERR_INVALID_HANDLE; the object is
// then not registered and stays the caller's.
OndrixResult register_object_locked(OndrixContext_t* ctx, OndrixHandleBase* object, OndrixHandleKind kind);

// Creates a value-initialised T (T has `OndrixHandleBase base` as its first member and a
// `static constexpr OndrixHandleKind kKind`) and registers it in `ctx`.
template <class T>
OndrixResult register_handle(OndrixContext_t* ctx, T** out) {
  *out = nullptr;
  if (validate_context_locked(handle_from_context(ctx)) == nullptr) return ONDRIX_ERR_INVALID_HANDLE;
  T* object = new T();
  const OndrixResult r = register_object_locked(ctx, &object->base, T::kKind);
  if (r != ONDRIX_OK) {
    delete object;
    return r;
  }
  *out = object;
  return ONDRIX_OK;
}

// Withdraws an object that validate_handle_locked accepted: erases it from the live-handle
// map, frees its slot (generation + 1) and clears its magic.
void unregister_handle_locked(void* object);

// Tears one withdrawn object down and frees it, by kind. The lock must NOT be held.
void destroy_typed_handle(void* object, OndrixHandleKind kind);

// Registry work that withdrawing an object needs beyond its slot and map entry (a fluid
// gives up its live token). Lock held; never throws.
void release_registry_links_locked(void* object, OndrixHandleKind kind) noexcept;

// An object withdrawn from a dying context, waiting for its teardown.
struct PendingTeardown {
  void* object;
  OndrixHandleKind kind;
};
// Enters a newly created context in the registry of live contexts. Throws std::bad_alloc.
void insert_live_context_locked(OndrixContext_t* ctx);
// Withdraws a live context and every object registered in it: gives up each object's registry
// links, erases it from the live-handle map, frees its slot (generation + 1) and appends it to
// `pending` in slot order; then erases the context and clears its magic. Throws std::bad_alloc
// before anything changes.
void withdraw_context_locked(OndrixContext_t* ctx, std::vector<PendingTeardown>& pending);

// Visits the objects of a dying context in teardown order: caches first (their workers may
// still read other objects' memory), then whitewater objects, then all others; each group in
// the order given (slot order). Allocates nothing.
template <class Visit>
void visit_in_teardown_order(const std::vector<PendingTeardown>& in_slot_order, Visit&& visit) {
  for (const PendingTeardown& p : in_slot_order)
    if (p.kind == ONDRIX_KIND_CACHE) visit(p);
  for (const PendingTeardown& p : in_slot_order)
    if (p.kind == ONDRIX_KIND_WHITEWATER) visit(p);
  for (const PendingTeardown& p : in_slot_order)
    if (p.kind != ONDRIX_KIND_CACHE && p.kind != ONDRIX_KIND_WHITEWATER) visit(p);
}

// ---- VRAM tokens and live tokens ------------------------------------------------------------

struct OndrixFluid_t;

// Writes the token of `handle` (its slot, generation and kind) when `ctx` is live and
// neither pointer is null, and returns 0; otherwise stores "Null pointer or invalid context
// in export_vram_token." and returns -1. Does not validate the handle itself.
int make_token_locked(OndrixContext_t* ctx, const void* handle, OndrixVramToken* out);
// The object named by `token` in `ctx` when it is still that slot's live object of `kind`;
// null otherwise. Stores no text.
void* resolve_token_locked(OndrixContext_t* ctx, const OndrixVramToken* token, OndrixHandleKind kind);

// Live tokens: (generation << 20) | slot in one process-wide table of at most 2^20 slots.
constexpr uint32_t kNoLiveTokenSlot = 0xFFFFFFFFu;
constexpr uint64_t kLiveTokenSlotLimit = 1ull << 20;
constexpr uint64_t kLiveTokenGenerationMask = (1ull << 44) - 1;

struct LiveTokenSlot {
  uint64_t generation = 1;  // 44-bit counter, never 0
  OndrixFluid_t* fluid = nullptr;
  bool alive = false;
};

// Gives the fluid a slot (the most recently freed first) and a token; leaves it without one
// (slot kNoLiveTokenSlot, token 0) when the table is full. A null fluid does nothing.
void allocate_live_token_locked(OndrixFluid_t* fluid);
// Frees the fluid's slot with a raised generation; the fluid keeps no token.
void invalidate_live_token_locked(OndrixFluid_t* fluid);
// Keeps the fluid's slot and raises its generation, so earlier tokens go stale; allocates
// when the fluid has no slot.
void renew_live_token_locked(OndrixFluid_t* fluid);
// The fluid a live token names, or null when the token fails the live-token check.
OndrixFluid_t* resolve_live_token_locked(uint64_t token);
// The table and its stack of freed slots (tests fill and inspect them).
std::vector<LiveTokenSlot>& live_token_slots_locked();
std::vector<uint32_t>& free_live_token_slots_locked();

// ---- Record size checks --------------------------------------------------------------------

// True when `record` is non-null and its leading struct_size equals `expected`; otherwise
// stores "<name>: struct_size mismatch (got N, expected M)." or "<name>: descriptor pointer
// is NULL." and returns false. Callers answer false with ONDRIX_ERR_ABI_MISMATCH.
bool check_struct_size_bytes(const void* record, size_t expected, const char* name);

template <class T>
bool check_struct_size(const T* record, const char* name) {
  return check_struct_size_bytes(record, sizeof(T), name);
}

// The telemetry record accepts 424 and the older 392 bytes; `accepted` receives the size
// that later writes are limited to.
bool check_telemetry_size(const OndrixTelemetryInfo* info, uint32_t* accepted);

// Stores "<name>: struct_size mismatch (got N, expected M)." (the common mismatch text).
void store_struct_size_mismatch(const char* name, uint32_t got, size_t expected);

// ---- GPU queries and shared helpers --------------------------------------------------------

// The device a context picks by default: the readable device with the most global memory,
// the lowest ordinal on a tie. Returns its ordinal, or -1 when no device's properties can be
// read; `props` receives its properties.
int pick_default_device(int device_count, cudaDeviceProp* props);

// Simulation grid around loose points when the caller gives no valid domain: the points'
// box padded by 3 dx, at least 8 dx per axis; 8 cells or more per axis.
void compute_points_aabb_domain(const float* pos_xyz, uint64_t count, float dx, const float* origin,
                                const float* size, float out_origin[3], float out_size[3], int32_t& nx,
                                int32_t& ny, int32_t& nz);

// ---- Telemetry -----------------------------------------------------------------------------

// Writes the device part of `info` (first `size` bytes zeroed, then device, versions and
// memory) and raises the context's peak. Lock held.
void fill_context_telemetry(OndrixContext_t* ctx, OndrixTelemetryInfo* info, uint32_t size);
// Raises the context's peak device memory use to the device's current use. Lock held.
void update_peak_vram_locked(OndrixContext_t* ctx);
