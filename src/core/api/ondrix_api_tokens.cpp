// VRAM tokens and live tokens. A VRAM token names an object of a context by slot and
// generation, carries the mark of that context and is resolved again whenever it is used, so
// a destroyed partner is noticed instead of dereferenced and no other context resolves it. A
// live token names a fluid process-wide through one table of at most 2^20 slots; a slot's
// 44-bit generation starts at a point drawn for this load of the library, and every
// invalidation or renewal raises it.
#include <cstring>

#include "core/api/ondrix_core_internal.h"
#include "core/api/ondrix_fluid.h"

namespace {

std::vector<LiveTokenSlot> g_live_token_slots;
std::vector<uint32_t> g_free_live_token_slots;

// The generation every new slot starts at, drawn when the library is loaded (never 0): a
// token saved by another process or an earlier load, whose slots started elsewhere, fails
// the live-token check here even where its slot index is in use (it matches only when its
// generation lands on one this slot has reached: about one chance in 2^44 per renewal).
// A child process forked after the load draws it again (redraw_live_token_generations_after_fork).
uint64_t g_first_live_token_generation = [] {
  const uint64_t g = load_random_bits() & kLiveTokenGenerationMask;
  return g == 0 ? uint64_t{1} : g;
}();

uint64_t next_generation(uint64_t generation) {
  const uint64_t g = (generation + 1) & kLiveTokenGenerationMask;
  return g == 0 ? 1 : g;
}

uint64_t live_token_value(uint64_t generation, uint32_t slot) {
  return (generation << 20) | (static_cast<uint64_t>(slot) & (kLiveTokenSlotLimit - 1));
}

// The mark that tokens exported in `ctx` carry in `reserved`: 32 bits of the context's handle
// value, so two contexts share it only when 2^32 handle values were handed out between their
// creations; never 0, so that a token a caller zeroed names no context.
uint32_t token_mark(const OndrixContext_t* ctx) {
  const uint32_t mark = static_cast<uint32_t>(ctx->handle >> 4);
  return mark != 0 ? mark : 1u;
}

// A resolve call of the C interface for one kind.
template <class Handle>
OndrixResult resolve_call(OndrixContextHandle handle, const OndrixVramToken* token, Handle* out,
                          OndrixHandleKind kind) {
  try {
    if (out == nullptr) return set_last_error(ONDRIX_ERR_INVALID_ARG, "Output handle pointer is NULL.");
    *out = nullptr;
    if (token == nullptr) return set_last_error(ONDRIX_ERR_INVALID_ARG, "token is NULL.");
    RegistryLock lock(g_registry_mutex);
    OndrixContext_t* ctx = validate_context_locked(handle);
    if (ctx == nullptr) return ONDRIX_ERR_INVALID_HANDLE;
    void* object = resolve_token_locked(ctx, token, kind);
    if (object == nullptr) {
      return set_last_error(ONDRIX_ERR_INVALID_HANDLE, "Stale, destroyed, or mismatched OndrixVramToken.");
    }
    *out = handle_cast<Handle>(static_cast<const OndrixHandleBase*>(object)->handle);
    return ONDRIX_OK;
  } catch (const std::exception& e) {
    return translate_exception(e);
  }
}

}  // namespace

std::vector<LiveTokenSlot>& live_token_slots_locked() { return g_live_token_slots; }
std::vector<uint32_t>& free_live_token_slots_locked() { return g_free_live_token_slots; }

int make_token_locked(OndrixContext_t* ctx, const void* object, OndrixVramToken* out) {
  if (!is_live_context_locked(ctx) || object == nullptr || out == nullptr) {
    set_last_error(ONDRIX_ERR_INVALID_ARG, "Null pointer or invalid context in export_vram_token.");
    return -1;
  }
  const auto* base = static_cast<const OndrixHandleBase*>(object);
  out->slot = base->slot;
  out->generation = base->generation;
  out->kind = static_cast<int32_t>(base->kind);
  out->reserved = token_mark(ctx);
  return 0;
}

void* resolve_token_locked(OndrixContext_t* ctx, const OndrixVramToken* token, OndrixHandleKind kind) {
  if (!is_live_context_locked(ctx) || token == nullptr) return nullptr;
  if (token->kind != static_cast<int32_t>(kind)) return nullptr;
  // Slots and generations of different contexts coincide: the mark tells whose token it is.
  if (token->reserved != token_mark(ctx)) return nullptr;
  if (token->slot >= ctx->registry.size()) return nullptr;
  const RegistrySlot& slot = ctx->registry[token->slot];
  if (!slot.live || slot.generation != token->generation || slot.kind != kind) return nullptr;
  return validate_handle_locked(handle_cast<const void*>(slot.handle), kind);
}

void allocate_live_token_locked(OndrixFluid_t* fluid) {
  if (fluid == nullptr) return;
  uint32_t index = 0;
  if (!g_free_live_token_slots.empty()) {
    index = g_free_live_token_slots.back();
    g_free_live_token_slots.pop_back();
  } else if (g_live_token_slots.size() >= kLiveTokenSlotLimit) {
    fluid->live_token_slot = kNoLiveTokenSlot;
    fluid->live_token = 0;
    return;
  } else {
    // The free stack keeps room for every slot so that invalidation never allocates.
    g_free_live_token_slots.reserve(g_live_token_slots.size() + 1);
    LiveTokenSlot fresh;
    fresh.generation = g_first_live_token_generation;
    g_live_token_slots.push_back(fresh);
    index = static_cast<uint32_t>(g_live_token_slots.size() - 1);
  }
  LiveTokenSlot& slot = g_live_token_slots[index];
  if (slot.generation == 0) slot.generation = 1;
  slot.fluid = fluid;
  slot.fluid_handle = fluid->base.handle;
  slot.alive = true;
  fluid->live_token_slot = index;
  fluid->live_token = live_token_value(slot.generation, index);
}

void invalidate_live_token_locked(OndrixFluid_t* fluid) {
  if (fluid == nullptr) return;
  const uint32_t index = fluid->live_token_slot;
  if (index < g_live_token_slots.size() && g_live_token_slots[index].fluid == fluid) {
    LiveTokenSlot& slot = g_live_token_slots[index];
    slot.alive = false;
    slot.fluid = nullptr;
    slot.fluid_handle = 0;
    slot.generation = next_generation(slot.generation);
    g_free_live_token_slots.push_back(index);  // capacity reserved when the slot was appended
  }
  fluid->live_token_slot = kNoLiveTokenSlot;
  fluid->live_token = 0;
}

void renew_live_token_locked(OndrixFluid_t* fluid) {
  if (fluid == nullptr) return;
  const uint32_t index = fluid->live_token_slot;
  if (index < g_live_token_slots.size()) {
    LiveTokenSlot& slot = g_live_token_slots[index];
    slot.generation = next_generation(slot.generation);
    slot.fluid = fluid;
    slot.fluid_handle = fluid->base.handle;
    slot.alive = true;
    fluid->live_token = live_token_value(slot.generation, index);
    return;
  }
  allocate_live_token_locked(fluid);
}

OndrixFluid_t* resolve_live_token_locked(uint64_t token) {
  if (token == 0) return nullptr;
  const uint64_t index = token & (kLiveTokenSlotLimit - 1);
  if (index >= g_live_token_slots.size()) return nullptr;
  if (token <= (kLiveTokenSlotLimit - 1)) return nullptr;  // generation part 0
  const LiveTokenSlot& slot = g_live_token_slots[index];
  if (!slot.alive || (token >> 20) != slot.generation || slot.fluid == nullptr) return nullptr;
  void* fluid = validate_handle_locked(handle_cast<const void*>(slot.fluid_handle), ONDRIX_KIND_FLUID);
  return fluid == slot.fluid ? slot.fluid : nullptr;
}

void redraw_live_token_generations_after_fork(uint64_t bits) noexcept {
  const auto nonzero = [](uint64_t g) { return g == 0 ? uint64_t{1} : g; };
  g_first_live_token_generation = nonzero(bits & kLiveTokenGenerationMask);
  // Each slot starts from its own point of the new draw (an odd step apart, so no two slots
  // start alike); a slot's generation stays 44 bits and never 0.
  uint64_t g = g_first_live_token_generation;
  for (size_t index = 0; index < g_live_token_slots.size(); ++index) {
    LiveTokenSlot& slot = g_live_token_slots[index];
    g = nonzero((g + 0x9E3779B97F4A7C15ull) & kLiveTokenGenerationMask);
    slot.generation = g;
    if (slot.alive && slot.fluid != nullptr && slot.fluid->live_token_slot == index) {
      slot.fluid->live_token = live_token_value(slot.generation, static_cast<uint32_t>(index));
    }
  }
}

extern "C" {

ONDRIX_API OndrixResult ondrix_export_vram_token(OndrixContextHandle handle, int32_t kind, const void* object,
                                                 OndrixVramToken* out_token) {
  try {
    if (out_token == nullptr) return set_last_error(ONDRIX_ERR_INVALID_ARG, "out_token is NULL.");
    RegistryLock lock(g_registry_mutex);
    OndrixContext_t* ctx = validate_context_locked(handle);
    if (ctx == nullptr) return ONDRIX_ERR_INVALID_HANDLE;
    void* valid = validate_handle_locked(object, static_cast<OndrixHandleKind>(kind));
    if (valid == nullptr || static_cast<const OndrixHandleBase*>(valid)->context != ctx) {
      return set_last_error(ONDRIX_ERR_INVALID_HANDLE, "Invalid handle or kind mismatch in ondrix_export_vram_token.");
    }
    return make_token_locked(ctx, valid, out_token) == 0 ? ONDRIX_OK : ONDRIX_ERR_INVALID_ARG;
  } catch (const std::exception& e) {
    return translate_exception(e);
  }
}

ONDRIX_API OndrixResult ondrix_resolve_source_token(OndrixContextHandle ctx, const OndrixVramToken* token,
                                                    OndrixSourceHandle* out) {
  return resolve_call(ctx, token, out, ONDRIX_KIND_SOURCE);
}
ONDRIX_API OndrixResult ondrix_resolve_collider_token(OndrixContextHandle ctx, const OndrixVramToken* token,
                                                      OndrixColliderHandle* out) {
  return resolve_call(ctx, token, out, ONDRIX_KIND_COLLIDER);
}
ONDRIX_API OndrixResult ondrix_resolve_force_token(OndrixContextHandle ctx, const OndrixVramToken* token,
                                                   OndrixForceHandle* out) {
  return resolve_call(ctx, token, out, ONDRIX_KIND_FORCE);
}
ONDRIX_API OndrixResult ondrix_resolve_fluid_token(OndrixContextHandle ctx, const OndrixVramToken* token,
                                                   OndrixFluidHandle* out) {
  return resolve_call(ctx, token, out, ONDRIX_KIND_FLUID);
}
ONDRIX_API OndrixResult ondrix_resolve_ww_token(OndrixContextHandle ctx, const OndrixVramToken* token,
                                                OndrixWhitewaterHandle* out) {
  return resolve_call(ctx, token, out, ONDRIX_KIND_WHITEWATER);
}
ONDRIX_API OndrixResult ondrix_resolve_mesh_token(OndrixContextHandle ctx, const OndrixVramToken* token,
                                                  OndrixMesherHandle* out) {
  return resolve_call(ctx, token, out, ONDRIX_KIND_MESH);
}
ONDRIX_API OndrixResult ondrix_resolve_cache_token(OndrixContextHandle ctx, const OndrixVramToken* token,
                                                   OndrixCacheHandle* out) {
  return resolve_call(ctx, token, out, ONDRIX_KIND_CACHE);
}

ONDRIX_API OndrixResult ondrix_get_live_token(OndrixFluidHandle handle, uint64_t* out_token) {
  try {
    if (out_token == nullptr) return set_last_error(ONDRIX_ERR_INVALID_ARG, "out_token is NULL.");
    *out_token = 0;
    RegistryLock lock(g_registry_mutex);
    auto* fluid = validate_fluid_locked(handle);
    if (fluid == nullptr) return ONDRIX_ERR_INVALID_HANDLE;
    if (fluid->live_token == 0) allocate_live_token_locked(fluid);
    if (fluid->live_token == 0) {
      // Every slot names a live fluid: answering success with token 0 would read as a token.
      return set_last_errorf(ONDRIX_ERR_BUSY, "Live-token table full (%llu slots in use)",
                             static_cast<unsigned long long>(kLiveTokenSlotLimit));
    }
    *out_token = fluid->live_token;
    return ONDRIX_OK;
  } catch (const std::exception& e) {
    return translate_exception(e);
  }
}

ONDRIX_API int32_t ondrix_is_live_token_valid(uint64_t token) {
  try {
    std::unique_lock<std::mutex> lock(g_registry_mutex);
    return resolve_live_token_locked(token) != nullptr ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

}  // extern "C"
