// Handle registry and registry lock: the process-wide registries of live contexts and live
// objects, handle values that are never handed out twice, handle validation that never reads
// an object before it is known to be live, and registration and withdrawal with per-context
// slot tables.
#include <chrono>
#include <random>
#include <unordered_map>
#include <unordered_set>

#if defined(__linux__)
#include <pthread.h>
#include <sys/random.h>
#endif

#include "core/api/ondrix_core_internal.h"
#include "core/cache/ondrix_path_utf8.h"

std::mutex g_registry_mutex;

namespace {

// A 64-bit finaliser (splitmix64), so that close inputs (two clock readings, neighbouring
// process ids) give unrelated bits.
uint64_t mix_bits(uint64_t z) {
  z += 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// The clocks, the process id and a stack address, mixed: what tells processes and loads apart
// without a random source. Allocates nothing.
uint64_t clock_and_process_bits() {
  const int on_stack = 0;
  uint64_t bits = mix_bits(static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()));
  bits ^= mix_bits(static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^ bits);
  bits ^= mix_bits((static_cast<uint64_t>(ondrix_path::current_process_id()) << 32) ^ bits);
  bits ^= mix_bits(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&on_stack)) ^ bits);
  return bits;
}

}  // namespace

uint64_t load_random_bits() {
  uint64_t bits = clock_and_process_bits();
  try {
    std::random_device source;
    bits ^= (static_cast<uint64_t>(source()) << 32) | source();
  } catch (const std::exception&) {
    // No random source: the clock, the process id and the address still differ.
  }
  return bits;
}

namespace {

// A registered object and the copy of its header that validation reads.
struct LiveHandle {
  void* object;
  OndrixHandleBase header;
};

// Live contexts by handle value, for the caller's handles, and by address, for the context
// pointers the library holds.
std::unordered_map<uint64_t, OndrixContext_t*> g_live_contexts;
std::unordered_set<const OndrixContext_t*> g_live_context_addresses;
// Every registered object, by handle value: validation reads this entry, never the object.
std::unordered_map<uint64_t, LiveHandle> g_live_handles;
// Counter behind the handle values of contexts and objects: one step per value handed out;
// it comes back to a used value only after 2^52 of them. It starts where this load of the
// library draws it, so that each process (and each load) hands out values of its own.
uint64_t g_handle_counter = load_random_bits() & ((1ull << kHandleCounterBits) - 1);

#if defined(__linux__)
// A child process forked after the library was loaded holds a copy of the parent's counters:
// left as they are, both processes would hand out the same handle values and live tokens.
// The child draws new starting points before it runs anything else. The handler runs in the
// child alone, right after the fork, so it takes no lock and allocates nothing: its random
// bits come from getrandom, and the clocks and the new process id where that fails.
void draw_again_in_forked_child() noexcept {
  uint64_t bits = clock_and_process_bits();
  uint64_t system = 0;
  if (getrandom(&system, sizeof(system), GRND_NONBLOCK) == static_cast<ssize_t>(sizeof(system))) bits ^= system;
  g_handle_counter = mix_bits(bits) & ((1ull << kHandleCounterBits) - 1);
  redraw_live_token_generations_after_fork(mix_bits(bits ^ 0xA5A5A5A5A5A5A5A5ull));
}

// Registered once per load; unloading the library takes the handler away with it.
const bool g_fork_handler_registered = pthread_atfork(nullptr, nullptr, draw_again_in_forked_child) == 0;
#endif

// The next handle value (see kHandleValuePrefix). Lock held.
uint64_t next_handle_value_locked() {
  g_handle_counter = (g_handle_counter + 1) & ((1ull << kHandleCounterBits) - 1);
  if (g_handle_counter == 0) g_handle_counter = 1;
  return kHandleValuePrefix | (g_handle_counter << 4);
}

}  // namespace

// ---- Validation --------------------------------------------------------------------------------

bool is_live_context_locked(const OndrixContext_t* ctx) {
  if (ctx == nullptr || g_live_context_addresses.find(ctx) == g_live_context_addresses.end()) return false;
  return ctx->magic == kOndrixHandleMagic;
}

OndrixContext_t* find_live_context_locked(OndrixContextHandle handle) {
  const uint64_t value = handle_value(handle);
  if (value == 0) return nullptr;
  const auto it = g_live_contexts.find(value);
  if (it == g_live_contexts.end() || it->second->magic != kOndrixHandleMagic) return nullptr;
  return it->second;
}

OndrixContext_t* validate_context_locked(OndrixContextHandle handle) {
  OndrixContext_t* ctx = find_live_context_locked(handle);
  if (ctx == nullptr) set_last_error(ONDRIX_ERR_INVALID_HANDLE, "Invalid OndrixContextHandle.");
  return ctx;
}

void* validate_handle_locked(const void* handle, OndrixHandleKind kind) {
  const uint64_t value = handle_value(handle);
  if (value == 0) return nullptr;
  const auto it = g_live_handles.find(value);
  if (it == g_live_handles.end()) return nullptr;
  const OndrixHandleBase& header = it->second.header;
  if (header.magic != kOndrixHandleMagic) return nullptr;
  if (kind != ONDRIX_KIND_ANY && kind != header.kind) return nullptr;
  if (!is_live_context_locked(header.context)) return nullptr;
  const std::vector<RegistrySlot>& table = header.context->registry;
  if (header.slot >= table.size()) return nullptr;
  const RegistrySlot& slot = table[header.slot];
  if (!slot.live || slot.handle != value || slot.object != it->second.object) return nullptr;
  if (slot.generation != header.generation) return nullptr;
  return it->second.object;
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
  if (!is_live_context_locked(ctx)) return set_last_error(ONDRIX_ERR_INVALID_HANDLE, "Invalid OndrixContextHandle.");
  if (object == nullptr || kind == ONDRIX_KIND_ANY) {
    return set_last_error(ONDRIX_ERR_INTERNAL, "register_object_locked: null object or kind 0.");
  }
  const void* own = handle_cast<const void*>(object->handle);
  if (own != nullptr && validate_handle_locked(own, ONDRIX_KIND_ANY) == object) {
    // Already registered: leave the registration as it is.
    return set_last_error(ONDRIX_ERR_INTERNAL, "register_object_locked: object is already registered.");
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
  const uint64_t value = next_handle_value_locked();
  const OndrixHandleBase header{kOndrixHandleMagic, ctx, index, slot.generation, kind, value};
  try {
    g_live_handles.emplace(value, LiveHandle{object, header});
  } catch (...) {
    if (!reuse) ctx->registry.pop_back();
    throw;
  }
  if (reuse) ctx->free_slots.pop_back();
  slot.index = index;
  slot.object = object;
  slot.handle = value;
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
  g_live_handles.erase(base->handle);
  if (is_live_context_locked(ctx) && index < ctx->registry.size()) {
    RegistrySlot& slot = ctx->registry[index];
    ++slot.generation;
    slot.live = false;
    slot.object = nullptr;
    slot.handle = 0;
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

void insert_live_context_locked(OndrixContext_t* ctx) {
  const uint64_t value = next_handle_value_locked();
  g_live_context_addresses.insert(ctx);
  try {
    g_live_contexts.emplace(value, ctx);
  } catch (...) {
    g_live_context_addresses.erase(ctx);
    throw;
  }
  ctx->handle = value;
}

void withdraw_context_locked(OndrixContext_t* ctx, std::vector<PendingTeardown>& pending) {
  pending.reserve(ctx->registry.size());  // the only step that may fail; nothing changed yet
  for (RegistrySlot& slot : ctx->registry) {
    if (!slot.live || slot.object == nullptr) continue;
    release_registry_links_locked(slot.object, slot.kind);
    g_live_handles.erase(slot.handle);
    pending.push_back(PendingTeardown{slot.object, slot.kind});
    ++slot.generation;
    slot.live = false;
    slot.object = nullptr;
    slot.handle = 0;
  }
  g_live_contexts.erase(ctx->handle);
  g_live_context_addresses.erase(ctx);
  ctx->magic = 0;
}
