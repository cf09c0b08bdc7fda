// Handle registry and registry lock: the process-wide registries of live contexts and live
// objects, handle validation that never reads an object before it is known to be live, and
// registration and withdrawal with per-context slot tables.
#include <unordered_map>
#include <unordered_set>

#include "core/api/ondrix_core_internal.h"

std::mutex g_registry_mutex;

namespace {

// Live contexts, keyed by address.
std::unordered_set<const OndrixContext_t*> g_live_contexts;
// Every registered object, keyed by address, with a copy of its header: validation reads
// this copy, never the object.
std::unordered_map<const void*, OndrixHandleBase> g_live_handles;

}  // namespace

// ---- Validation --------------------------------------------------------------------------------

bool is_live_context_locked(const OndrixContext_t* ctx) {
  if (ctx == nullptr || g_live_contexts.find(ctx) == g_live_contexts.end()) return false;
  return ctx->magic == kOndrixHandleMagic;
}

OndrixContext_t* validate_context_locked(OndrixContextHandle handle) {
  OndrixContext_t* ctx = context_from_handle(handle);
  if (!is_live_context_locked(ctx)) {
    set_last_error(ONDRIX_ERR_INVALID_HANDLE, "Invalid OndrixContextHandle.");
    return nullptr;
  }
  return ctx;
}

void* validate_handle_locked(const void* handle, OndrixHandleKind kind) {
  if (handle == nullptr) return nullptr;
  const auto it = g_live_handles.find(handle);
  if (it == g_live_handles.end()) return nullptr;
  const OndrixHandleBase& header = it->second;
  if (header.magic != kOndrixHandleMagic) return nullptr;
  if (kind != ONDRIX_KIND_ANY && kind != header.kind) return nullptr;
  if (!is_live_context_locked(header.context)) return nullptr;
  const std::vector<RegistrySlot>& table = header.context->registry;
  if (header.slot >= table.size()) return nullptr;
  const RegistrySlot& slot = table[header.slot];
  if (!slot.live || slot.object != handle) return nullptr;
  if (slot.generation != header.generation) return nullptr;
  return const_cast<void*>(handle);
}

const char* handle_type_name(OndrixHandleKind kind) {
  switch (kind) {
    case ONDRIX_KIND_SOURCE: return "OndrixSourceHandle";
    case ONDRIX_KIND_COLLIDER: return "OndrixColliderHandle";
    case ONDRIX_KIND_FORCE: return "OndrixForceHandle";
    case ONDRIX_KIND_FLUID: return "OndrixFluidHandle";
    case ONDRIX_KIND_WHITEWATER: return "OndrixWhitewaterHandle";
    case ONDRIX_KIND_MESH: return "OndrixMesherHandle";
    case ONDRIX_KIND_CACHE: return "OndrixCacheHandle";
    default: return "OndrixHandle";
  }
}

OndrixResult invalid_handle_error(OndrixHandleKind kind) {
  return set_last_errorf(ONDRIX_ERR_INVALID_HANDLE, "Invalid %s.", handle_type_name(kind));
}

// ---- Registration and withdrawal -----------------------------------------------------------------

OndrixResult register_object_locked(OndrixContext_t* ctx, OndrixHandleBase* object, OndrixHandleKind kind) {
  if (validate_context_locked(handle_from_context(ctx)) == nullptr) return ONDRIX_ERR_INVALID_HANDLE;
  if (object == nullptr || kind == ONDRIX_KIND_ANY) {
    return set_last_error(ONDRIX_ERR_INTERNAL, "register_object_locked: null object or kind 0.");
  }
  // Everything that can throw happens before the registries change. The free-slot stack
  // keeps room for every slot so that withdrawal never allocates.
  const bool reuse = !ctx->free_slots.empty();
  if (!reuse) {
    ctx->free_slots.reserve(ctx->registry.size() + 1);
    ctx->registry.push_back(RegistrySlot{});
  }
  const uint64_t index = reuse ? ctx->free_slots.back() : ctx->registry.size() - 1;
  RegistrySlot& slot = ctx->registry[index];
  if (slot.generation == 0) slot.generation = 1;
  const OndrixHandleBase header{kOndrixHandleMagic, ctx, index, slot.generation, kind};
  bool inserted = false;
  try {
    inserted = g_live_handles.emplace(object, header).second;
  } catch (...) {
    if (!reuse) ctx->registry.pop_back();
    throw;
  }
  if (!inserted) {  // already registered: leave both registrations as they were
    if (!reuse) ctx->registry.pop_back();
    return set_last_error(ONDRIX_ERR_INTERNAL, "register_object_locked: object is already registered.");
  }
  if (reuse) ctx->free_slots.pop_back();
  slot.index = index;
  slot.object = object;
  slot.kind = kind;
  slot.live = true;
  *object = header;
  return ONDRIX_OK;
}

void unregister_handle_locked(void* object) {
  if (object == nullptr) return;
  auto* base = static_cast<OndrixHandleBase*>(object);
  OndrixContext_t* ctx = base->context;
  const uint64_t index = base->slot;
  g_live_handles.erase(object);
  if (is_live_context_locked(ctx) && index < ctx->registry.size()) {
    RegistrySlot& slot = ctx->registry[index];
    ++slot.generation;
    slot.live = false;
    slot.object = nullptr;
    slot.kind = ONDRIX_KIND_ANY;
    ctx->free_slots.push_back(index);  // capacity reserved at registration
  }
  base->magic = 0;
}

void release_registry_links_locked(void* object, OndrixHandleKind kind) noexcept {
  switch (kind) {
    case ONDRIX_KIND_FLUID:
      invalidate_live_token_locked(static_cast<OndrixFluid_t*>(object));
      break;
    default:
      break;
  }
}

// ---- Contexts ------------------------------------------------------------------------------------

void insert_live_context_locked(OndrixContext_t* ctx) { g_live_contexts.insert(ctx); }

void withdraw_context_locked(OndrixContext_t* ctx, std::vector<PendingTeardown>& pending) {
    pending.reserve(ctx->registry.size());  // the only step that may fail; nothing changed yet
    for (RegistrySlot& slot : ctx->registry) {
      if (!slot.live || slot.object == nullptr) continue;
      release_registry_links_locked(slot.object, slot.kind);
      g_live_handles.erase(slot.object);
      pending.push_back(PendingTeardown{slot.object, slot.kind});
      ++slot.generation;
      slot.live = false;
      slot.object = nullptr;
    }
    g_live_contexts.erase(ctx);
    ctx->magic = 0;
}
