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

// Handle values. A handle is a number the registry hands out, never an object's address, so a
// handle kept past its object's destruction stays refused when the allocator gives the memory
// to a new object. Values come from one process-wide counter under the registry lock, shared
// by contexts and objects of every kind: kHandleValuePrefix | (counter << 4). The top byte
// 0x4F (bits 63..56 neither all 0 nor all 1) makes every value a non-canonical x86-64 address
// under 4- and 5-level paging, so no user-space pointer, stack address or pointer into an
// object is ever taken for a handle, a caller who dereferences one faults at once, and no
// value is 0 or a small integer. The counter has 52 bits and skips 0: a value could repeat
// only after 2^52 creations. It starts at a random point drawn when the library is loaded
// (load_random_bits), so two processes, or two loads in one process, hand out different
// values: a value saved by one (in a scene file, say) names nothing in another. Two runs
// that hand out n values each share one with a chance of about 2n / 2^52.
constexpr uint64_t kHandleValuePrefix = 0x4Full << 56;
constexpr uint64_t kHandleCounterBits = 52;

// 64 bits from the system's random source, mixed with the clock, the process id and a stack
// address, which still tell processes and loads apart when that source fails. Drawn when the
// library is loaded, for the starting points of handle values and live-token generations.
uint64_t load_random_bits();
// A process forked after the library was loaded draws its own starting points in the child,
// before anything else runs there (Linux: a fork handler), so that parent and child never
// hand out the same values and each refuses the other's.

// The value `handle` carries (0 for a null handle).
inline uint64_t handle_value(const void* handle) {
  static_assert(sizeof(void*) == sizeof(uint64_t), "handle values need 64-bit pointers");
  return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(handle));
}
// The public handle type H holding `value`.
template <class H>
H handle_cast(uint64_t value) {
  return reinterpret_cast<H>(static_cast<uintptr_t>(value));
}

// First member of every object of kinds 1 to 7. `handle` is the value handed to the caller;
// it stays with the object after withdrawal (it is never handed out again).
struct OndrixHandleBase {
  uint64_t magic = 0;
  OndrixContext_t* context = nullptr;
  uint64_t slot = 0;
  uint64_t generation = 0;
  OndrixHandleKind kind = ONDRIX_KIND_ANY;
  uint64_t handle = 0;
};

// The handle of a registered object (T has `OndrixHandleBase base` and its public handle type
// as `Handle`).
template <class T>
typename T::Handle handle_of(const T& object) {
  return handle_cast<typename T::Handle>(object.base.handle);
}

// One entry of a context's slot table.
struct RegistrySlot {
  uint64_t index = 0;
  uint64_t generation = 1;  // raised every time the occupant is withdrawn; never reset
  OndrixHandleKind kind = ONDRIX_KIND_ANY;
  void* object = nullptr;
  uint64_t handle = 0;  // the occupant's handle value; 0 when free
  bool live = false;
};

// The object behind OndrixContextHandle.
struct OndrixContext_t {
  uint64_t magic = 0;   // kOndrixHandleMagic while alive, 0 once destruction has begun
  uint64_t handle = 0;  // the value handed to the caller, given when the context is entered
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

inline OndrixContextHandle handle_of(const OndrixContext_t& ctx) {
  return handle_cast<OndrixContextHandle>(ctx.handle);
}

// The one registry lock. Functions named *_locked expect it held and never take it.
extern std::mutex g_registry_mutex;
using RegistryLock = std::lock_guard<std::mutex>;

// True when `ctx`, a context pointer the library holds (an object's context, a validated
// context), is still live; looked up by address before its memory is read.
bool is_live_context_locked(const OndrixContext_t* ctx);
// The live context whose handle is `handle`, or null. Reads only the registry. Stores no text.
OndrixContext_t* find_live_context_locked(OndrixContextHandle handle);
// The live context behind `handle`, or null after storing "Invalid OndrixContextHandle.".
OndrixContext_t* validate_context_locked(OndrixContextHandle handle);

// The object behind `handle` when it is registered, of kind `kind` (0: any), in a live
// context whose slot still holds it with the same generation; null otherwise. Reads only
// the registries (one lookup by handle value), never memory at `handle` or at the object.
// Stores no text.
void* validate_handle_locked(const void* handle, OndrixHandleKind kind);

// Handle type name used in messages ("OndrixFluidHandle" for kind 4).
const char* handle_type_name(OndrixHandleKind kind);
// Stores "Invalid <handle type name>." and returns ONDRIX_ERR_INVALID_HANDLE.
OndrixResult invalid_handle_error(OndrixHandleKind kind);

// Registers an object that the caller has created (its header first in memory): checks
// that `ctx` is live, takes a slot (the most recently freed first), gives the object a new
// handle value, writes the header and enters it in the live-handle map. `kind` must be 1 or
// more. On a context that is not live stores "Invalid OndrixContextHandle." and returns
// ONDRIX_ERR_INVALID_HANDLE; the object is then not registered and stays the caller's.
OndrixResult register_object_locked(OndrixContext_t* ctx, OndrixHandleBase* object, OndrixHandleKind kind);

// Creates a value-initialised T (T has `OndrixHandleBase base` as its first member and a
// `static constexpr OndrixHandleKind kKind`) and registers it in `ctx`.
template <class T>
OndrixResult register_handle(OndrixContext_t* ctx, T** out) {
  *out = nullptr;
  if (!is_live_context_locked(ctx)) {
    return set_last_error(ONDRIX_ERR_INVALID_HANDLE, "Invalid OndrixContextHandle.");
  }
  T* object = new T();
  const OndrixResult r = register_object_locked(ctx, &object->base, T::kKind);
  if (r != ONDRIX_OK) {
    delete object;
    return r;
  }
  *out = object;
  return ONDRIX_OK;
}

// Withdraws an object that validate_handle_locked accepted: erases its handle from the
// live-handle map, frees its slot (generation + 1) and clears its magic. The handle value is
// never handed out again.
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
// Gives a newly created context its handle value and enters it in the registry of live
// contexts. Throws std::bad_alloc.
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

// Writes the token of `object`, a validated object of `ctx` (its slot, generation and kind,
// and the mark of `ctx` in `reserved`), when `ctx` is live and neither pointer is null, and
// returns 0; otherwise stores "Null pointer or invalid context in export_vram_token." and
// returns -1. Does not validate the object itself.
int make_token_locked(OndrixContext_t* ctx, const void* object, OndrixVramToken* out);
// The object named by `token` when `ctx` exported it (the token carries its mark) and it is
// still that slot's live object of `kind`; null otherwise. Stores no text.
void* resolve_token_locked(OndrixContext_t* ctx, const OndrixVramToken* token, OndrixHandleKind kind);

// Live tokens: (generation << 20) | slot in one process-wide table of at most 2^20 slots. A new
// slot's generation starts at a random nonzero value drawn when the library is loaded, so a
// token saved by another process or an earlier load fails the check here but for a chance of
// about one in 2^44.
constexpr uint32_t kNoLiveTokenSlot = 0xFFFFFFFFu;
constexpr uint64_t kLiveTokenSlotLimit = 1ull << 20;
constexpr uint64_t kLiveTokenGenerationMask = (1ull << 44) - 1;

struct LiveTokenSlot {
  uint64_t generation = 1;  // 44-bit counter, never 0; a new slot starts where this load drew
  OndrixFluid_t* fluid = nullptr;
  uint64_t fluid_handle = 0;  // the owner's handle value, validated before the owner is used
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
// In a child process right after a fork: every slot of the table, and the first generation of
// slots appended from now on, moves to a generation drawn from `bits`, and each fluid the
// table names takes its slot's new token, so that no token of the parent is valid in the
// child, nor the child's in the parent. Takes no lock (the child runs alone then); allocates
// nothing.
void redraw_live_token_generations_after_fork(uint64_t bits) noexcept;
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
