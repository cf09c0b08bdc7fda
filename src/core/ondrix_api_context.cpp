// Handle registry, registry lock and contexts: the process-wide registries of live contexts
// and live objects, handle validation that never reads an object before it is known to be
// live, registration and withdrawal with per-context slot tables, the teardown dispatch by
// kind, and the context calls of the C interface (create, destroy, synchronise).
#include <cstring>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "core/ondrix_cache_object.h"
#include "core/ondrix_core_internal.h"
#include "core/ondrix_fluid.h"
#include "core/ondrix_mesher_object.h"
#include "core/ondrix_scene_objects.h"
#include "core/ondrix_whitewater.h"

std::mutex g_registry_mutex;

namespace {

constexpr const char* kUnit = "src/core/ondrix_api_context";

// Live contexts, keyed by address.
std::unordered_set<const OndrixContext_t*> g_live_contexts;
// Every registered object, keyed by address, with a copy of its header: validation reads
// this copy, never the object.
std::unordered_map<const void*, OndrixHandleBase> g_live_handles;

// Frees a context that is no longer (or was never) in the registry: waits for and destroys
// its stream and releases its buffers. CUDA results are ignored.
void release_context(OndrixContext_t* ctx) noexcept {
  if (ctx == nullptr) return;
  cudaSetDevice(ctx->device_id);
  if (ctx->stream != nullptr) {
    cudaStreamSynchronize(ctx->stream);
    cudaStreamDestroy(ctx->stream);
    ctx->stream = nullptr;
  }
  ctx->slice_device.release();
  ctx->slice_host.release();
  ctx->preview_pos_device.release();
  ctx->preview_vel_device.release();
  ctx->preview_mask_device.release();
  ctx->preview_weights_device.release();
  discard_cuda_error();
  delete ctx;
}

struct ContextReleaser {
  void operator()(OndrixContext_t* ctx) const noexcept { release_context(ctx); }
};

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

// ---- Teardown dispatch -----------------------------------------------------------------------------

void destroy_typed_handle(void* object, OndrixHandleKind kind) {
  if (object == nullptr || kind < ONDRIX_KIND_SOURCE || kind > ONDRIX_KIND_CACHE) return;
  // Each object family adds its case here: tear the object down, finishing the GPU work that
  // still uses its memory, then free it. A kind without a case has no objects yet.
  switch (kind) {
    case ONDRIX_KIND_SOURCE:
      destroy_source_object(static_cast<OndrixSource_t*>(object));
      break;
    case ONDRIX_KIND_COLLIDER:
      destroy_collider_object(static_cast<OndrixCollider_t*>(object));
      break;
    case ONDRIX_KIND_FORCE:
      destroy_force_object(static_cast<OndrixForce_t*>(object));
      break;
    case ONDRIX_KIND_FLUID:
      destroy_fluid_object(static_cast<OndrixFluid_t*>(object));
      break;
    case ONDRIX_KIND_WHITEWATER:
      destroy_whitewater_object(static_cast<OndrixWW_t*>(object));
      break;
    case ONDRIX_KIND_MESH: {
      auto* mesher = static_cast<OndrixMesh_t*>(object);
      destroy_mesher_object(mesher, mesher->base.context->device_id);  // the context outlives its teardown
      break;
    }
    case ONDRIX_KIND_CACHE:
      destroy_cache_object(static_cast<OndrixCache_t*>(object));
      break;
    default:
      break;
  }
}

// ---- Context calls ---------------------------------------------------------------------------------

extern "C" {

ONDRIX_API void ondrix_default_context_desc(OndrixContextDesc* desc) {
  if (desc == nullptr) return;
  std::memset(desc, 0, sizeof(*desc));
  desc->struct_size = sizeof(OndrixContextDesc);
  desc->api_version = ONDRIX_API_VERSION;
  desc->cuda_device_id = -1;
  desc->use_pinned_host_memory = 1;
}

ONDRIX_API OndrixResult ondrix_create_context(const OndrixContextDesc* desc, OndrixContextHandle* out_ctx) {
  try {
    if (out_ctx == nullptr) return set_last_error(ONDRIX_ERR_INVALID_ARG, "out_ctx is NULL.");
    *out_ctx = nullptr;

    OndrixContextDesc d;
    ondrix_default_context_desc(&d);
    if (desc != nullptr) {
      if (desc->struct_size != sizeof(OndrixContextDesc)) {
        store_struct_size_mismatch("OndrixContextDesc", desc->struct_size, sizeof(OndrixContextDesc));
        return ONDRIX_ERR_ABI_MISMATCH;
      }
      if ((desc->api_version >> 24) != 1u) {
        return set_last_error(ONDRIX_ERR_ABI_MISMATCH, "OndrixContextDesc major api_version mismatch.");
      }
      d = *desc;
    }

    int device_count = 0;
    if (cudaGetDeviceCount(&device_count) != cudaSuccess || device_count < 1) {
      discard_cuda_error();
      return set_last_error(ONDRIX_ERR_NO_CUDA_DEVICE, "No CUDA-capable GPU detected.");
    }

    int device = d.cuda_device_id;
    if (device < 0) {
      cudaDeviceProp props{};
      device = pick_default_device(device_count, &props);
      if (device < 0) device = 0;
    } else if (device >= device_count) {
      return set_last_error(ONDRIX_ERR_INVALID_ARG, "cuda_device_id out of range.");
    }

    // Make the device current and bring its CUDA context into being.
    ONDRIX_CUDA_CHECK_AT(cudaSetDevice(device), kUnit);
    ONDRIX_CUDA_CHECK_AT(cudaFree(nullptr), kUnit);

    std::unique_ptr<OndrixContext_t, ContextReleaser> ctx(new OndrixContext_t());
    ctx->magic = kOndrixHandleMagic;
    ctx->device_id = device;
    ctx->use_pinned_host_memory = d.use_pinned_host_memory != 0;
    ctx->reserved_0 = d.reserved_0;
    ctx->log_callback = d.log_callback;
    ctx->log_user_data = d.log_user_data;

    int driver_version = 0;
    int runtime_version = 0;
    ONDRIX_CUDA_CHECK_AT(cudaGetDeviceProperties(&ctx->props, device), kUnit);
    ONDRIX_CUDA_CHECK_AT(cudaDriverGetVersion(&driver_version), kUnit);
    ONDRIX_CUDA_CHECK_AT(cudaRuntimeGetVersion(&runtime_version), kUnit);
    ctx->driver_version = driver_version;
    ctx->runtime_version = runtime_version;
    ONDRIX_CUDA_CHECK_AT(cudaStreamCreateWithFlags(&ctx->stream, cudaStreamNonBlocking), kUnit);

    size_t free_bytes = 0;
    size_t total_bytes = 0;
    if (cudaMemGetInfo(&free_bytes, &total_bytes) == cudaSuccess) {
      ctx->peak_vram_used_bytes = total_bytes >= free_bytes ? total_bytes - free_bytes : 0;
    } else {
      discard_cuda_error();
    }

    const OndrixLogCallback log = ctx->log_callback;
    void* const log_user_data = ctx->log_user_data;
    {
      RegistryLock lock(g_registry_mutex);
      g_live_contexts.insert(ctx.get());
    }
    *out_ctx = handle_from_context(ctx.release());

    if (log != nullptr) {
      try {
        log(1, "OndrixContext initialized.", log_user_data);
      } catch (...) {
        // A throwing log sink does not undo the context.
      }
    }
    return ONDRIX_OK;
  } catch (const std::exception& e) {
    return translate_exception(e);
  }
}

ONDRIX_API void ondrix_destroy_context(OndrixContextHandle handle) {
  OndrixContext_t* ctx = context_from_handle(handle);
  std::vector<PendingTeardown> pending;
  try {
    RegistryLock lock(g_registry_mutex);
    if (!is_live_context_locked(ctx)) return;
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
  } catch (...) {
    return;  // out of host memory before anything changed: the context stays alive
  }
  // No call can find the context or its objects any more.
  visit_in_teardown_order(pending, [](const PendingTeardown& p) { destroy_typed_handle(p.object, p.kind); });
  release_context(ctx);
}

ONDRIX_API OndrixResult ondrix_context_synchronize(OndrixContextHandle handle) {
  try {
    RegistryLock lock(g_registry_mutex);
    OndrixContext_t* ctx = validate_context_locked(handle);
    if (ctx == nullptr) return ONDRIX_ERR_INVALID_HANDLE;
    ONDRIX_CUDA_CHECK_AT(cudaSetDevice(ctx->device_id), kUnit);
    ONDRIX_CUDA_CHECK_AT(cudaDeviceSynchronize(), kUnit);
    return ONDRIX_OK;
  } catch (const std::exception& e) {
    return translate_exception(e);
  }
}

}  // extern "C"
