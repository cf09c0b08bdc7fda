// Destroyed handles are never live again: contexts and objects of every kind are created and
// destroyed 100,000 times in all, in one long-lived context, in contexts that come and go, and
// with the contexts destroyed around them. Every destroyed handle stays refused with
// ONDRIX_ERR_INVALID_HANDLE and its call's usual message, also while a newer object occupies
// the memory the allocator took back, and the objects alive meanwhile are left untouched by
// every call that takes a handle of that kind.
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/api/ondrix_cache_object.h"
#include "core/api/ondrix_fluid.h"
#include "core/api/ondrix_mesher_object.h"
#include "core/api/ondrix_scene_objects.h"
#include "core/api/ondrix_whitewater.h"
#include "call_records.h"
#include "test_support.h"

using namespace ondrix_test;

namespace {

// Index 0 stands for contexts, 1 to 7 for the object kinds (OndrixHandleKind).
constexpr int kContextKind = 0;
constexpr int kKinds = 8;
const char* const kKindNames[kKinds] = {"context", "source",     "collider", "force",
                                        "fluid",   "whitewater", "mesher",   "cache"};

// 12,500 rounds of one creation of each of the 8 kinds: 100,000 creations.
constexpr int kRounds = 12500;
// Dead handles per kind that run every call of their kind, besides the most recent one.
constexpr int kSpreadSamples = 12;

constexpr const char* kInvalidContext = "Invalid OndrixContextHandle.";
constexpr const char* kExportRefused = "Invalid handle or kind mismatch in ondrix_export_vram_token.";
constexpr int32_t kHandleWritten = -1000;  // a failed call that still handed out a handle

template <class H>
H as(const void* handle) {
  return static_cast<H>(const_cast<void*>(handle));
}

template <class T>
void put(std::string& s, const T& v) {
  s.append(reinterpret_cast<const char*>(&v), sizeof(v));
}

// One call that takes a handle of the kind under test, run on a dead handle.
struct Row {
  const char* call;
  std::function<int32_t(const void*)> run;
  int32_t code;
  std::string text;  // the last error afterwards ("" for calls that store none)
};

class DestroyedHandlesTest : public DeviceLayerTest, protected CallRecords {
 protected:
  void SetUp() override {
    DeviceLayerTest::SetUp();
    char pattern[] = "/tmp/ondrix_dead_handles_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder = pattern;
    scratch_ply = folder + "/unused.ply";  // no call below may write it; a faulty one would
    scratch_oxc = folder + "/unused.oxc";  // write here, not in the working directory
    ASSERT_EQ(ondrix_create_context(nullptr, &home), ONDRIX_OK) << last_error();
    fill_records();

    // Live partners for the calls that take two handles, in the long-lived context.
    ASSERT_EQ(ondrix_create_flip_solver(home, &fluid_desc, &probe_fluid), ONDRIX_OK) << last_error();
    ASSERT_EQ(ondrix_create_whitewater(home, &ww_desc, &probe_ww), ONDRIX_OK) << last_error();
    ASSERT_EQ(ondrix_whitewater_bind_fluid(probe_ww, probe_fluid, nullptr), ONDRIX_OK) << last_error();
    ASSERT_EQ(ondrix_create_mesher(home, nullptr, &probe_mesher), ONDRIX_OK) << last_error();
    OndrixCacheDesc writing = cache_desc;
    writing.mode = ONDRIX_CACHE_MODE_WRITE;  // so that a frame write looks at its fluid
    writing.directory_utf8 = folder.c_str();
    ASSERT_EQ(ondrix_create_cache(home, &writing, &probe_cache), ONDRIX_OK) << last_error();
    ASSERT_EQ(ondrix_create_source(home, &probe_source), ONDRIX_OK);
    ASSERT_EQ(ondrix_create_collider(home, &probe_collider), ONDRIX_OK);
    ASSERT_EQ(ondrix_create_force(home, &probe_force), ONDRIX_OK);
    ASSERT_EQ(ondrix_get_live_token(probe_fluid, &probe_token), ONDRIX_OK);
    ASSERT_EQ(ondrix_export_vram_token(home, 0, probe_fluid, &vram_token), ONDRIX_OK);
  }
  void TearDown() override {
    ondrix_destroy_context(home);
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    DeviceLayerTest::TearDown();
  }

  // The records (CallRecords) every call needs to get past its argument checks to the handle.
  void fill_records() {
    ww_desc.manual_stepping = 1;
    request.output_path_utf8 = scratch_ply.c_str();
  }

  // ---- Creation and destruction, alternating between the calls of each kind ----------------

  const void* create(int kind, OndrixContextHandle in, int i) {
    void* h = nullptr;
    OndrixResult r = ONDRIX_ERR_INTERNAL;
    switch (kind) {
      case kContextKind:
        r = ondrix_create_context(nullptr, reinterpret_cast<OndrixContextHandle*>(&h));
        break;
      case ONDRIX_KIND_SOURCE:
        r = ondrix_create_source(in, reinterpret_cast<OndrixSourceHandle*>(&h));
        break;
      case ONDRIX_KIND_COLLIDER:
        r = ondrix_create_collider(in, reinterpret_cast<OndrixColliderHandle*>(&h));
        break;
      case ONDRIX_KIND_FORCE:
        r = ondrix_create_force(in, reinterpret_cast<OndrixForceHandle*>(&h));
        break;
      case ONDRIX_KIND_FLUID:
        r = ondrix_create_flip_solver(in, &fluid_desc, reinterpret_cast<OndrixFluidHandle*>(&h));
        break;
      case ONDRIX_KIND_WHITEWATER:
        r = i % 2 ? ondrix_ww_create(in, &ww_desc, reinterpret_cast<OndrixWhitewaterHandle*>(&h))
                  : ondrix_create_whitewater(in, &ww_desc, reinterpret_cast<OndrixWhitewaterHandle*>(&h));
        break;
      case ONDRIX_KIND_MESH:
        r = i % 2 ? ondrix_mesher_create(in, reinterpret_cast<OndrixMesherHandle*>(&h))
                  : ondrix_create_mesher(in, &mesher_desc, reinterpret_cast<OndrixMesherHandle*>(&h));
        break;
      case ONDRIX_KIND_CACHE: {
        OndrixCacheDesc d = cache_desc;
        d.async_export = i % 1000 == 0 ? 1 : 0;  // now and then a cache with its export worker
        r = ondrix_create_cache(in, &d, reinterpret_cast<OndrixCacheHandle*>(&h));
        break;
      }
      default:
        break;
    }
    EXPECT_EQ(r, ONDRIX_OK) << kKindNames[kind] << ": " << last_error();
    return h;
  }

  static void destroy(int kind, const void* h, int i) {
    switch (kind) {
      case kContextKind:
        ondrix_destroy_context(as<OndrixContextHandle>(h));
        break;
      case ONDRIX_KIND_SOURCE:
        ondrix_destroy_source(as<OndrixSourceHandle>(h));
        break;
      case ONDRIX_KIND_COLLIDER:
        ondrix_destroy_collider(as<OndrixColliderHandle>(h));
        break;
      case ONDRIX_KIND_FORCE:
        ondrix_destroy_force(as<OndrixForceHandle>(h));
        break;
      case ONDRIX_KIND_FLUID:
        ondrix_destroy_flip_solver(as<OndrixFluidHandle>(h));
        break;
      case ONDRIX_KIND_WHITEWATER:
        i % 2 ? ondrix_ww_destroy(as<OndrixWhitewaterHandle>(h))
              : ondrix_destroy_whitewater(as<OndrixWhitewaterHandle>(h));
        break;
      case ONDRIX_KIND_MESH:
        i % 2 ? ondrix_mesher_destroy(as<OndrixMesherHandle>(h)) : ondrix_destroy_mesher(as<OndrixMesherHandle>(h));
        break;
      case ONDRIX_KIND_CACHE:
        ondrix_destroy_cache(as<OndrixCacheHandle>(h));
        break;
      default:
        break;
    }
  }

  // ---- The cheapest refusing call of each kind ------------------------------------------------

  // Empty when `h` is refused with the kind's code and message, else what happened.
  std::string cheapest_refusal(int kind, const void* h) {
    static const char* const texts[kKinds] = {kInvalidContext,
                                              "Invalid OndrixSourceHandle.",
                                              "Invalid OndrixColliderHandle.",
                                              "Invalid OndrixForceHandle.",
                                              "Invalid OndrixSolverHandle.",
                                              "Invalid OndrixWhitewaterHandle.",
                                              "Invalid OndrixMesherHandle.",
                                              "Invalid OndrixCacheHandle."};
    ondrix_clear_last_error();
    int32_t r = ONDRIX_OK;
    switch (kind) {
      case kContextKind:
        r = ondrix_context_synchronize(as<OndrixContextHandle>(h));
        break;
      case ONDRIX_KIND_SOURCE:
        r = ondrix_source_clear(as<OndrixSourceHandle>(h));
        break;
      case ONDRIX_KIND_COLLIDER:
        r = ondrix_collider_update_pose(as<OndrixColliderHandle>(h), &pose);
        break;
      case ONDRIX_KIND_FORCE:
        r = ondrix_force_clear(as<OndrixForceHandle>(h));
        break;
      case ONDRIX_KIND_FLUID: {
        uint64_t token = 1;
        r = ondrix_get_live_token(as<OndrixFluidHandle>(h), &token);
        break;
      }
      case ONDRIX_KIND_WHITEWATER:
        r = ondrix_ww_set_domain_boundaries(as<OndrixWhitewaterHandle>(h), 1, 63);
        break;
      case ONDRIX_KIND_MESH:
        r = ondrix_mesher_set_csg_and_trim(as<OndrixMesherHandle>(h), 0, 0, 0, 0.0f);
        break;
      case ONDRIX_KIND_CACHE:
        r = ondrix_cache_get_status(as<OndrixCacheHandle>(h), &status);
        break;
      default:
        break;
    }
    const std::string text = last_error();
    if (r == ONDRIX_ERR_INVALID_HANDLE && text == texts[kind]) return "";
    return std::string(kKindNames[kind]) + " handle answered " + std::to_string(r) + " \"" + text + "\"";
  }

  // ---- Every call that takes a handle of the kind -------------------------------------------

  // A resolve call on a dead context: refused, and the output handle cleared.
  template <class H, OndrixResult (*Resolve)(OndrixContextHandle, const OndrixVramToken*, H*)>
  Row resolve_row(const char* call) {
    return {call,
            [this](const void* d) {
              H out = as<H>(&token);
              const int32_t r = Resolve(as<OndrixContextHandle>(d), &vram_token, &out);
              return out == nullptr ? r : kHandleWritten;
            },
            ONDRIX_ERR_INVALID_HANDLE, kInvalidContext};
  }

  std::vector<Row> table(int kind) {
    const int32_t kBad = ONDRIX_ERR_INVALID_HANDLE;
    switch (kind) {
      case kContextKind: {
        // Creators must also hand out no handle.
        auto creator = [](auto call) {
          return [call](const void* d) {
            void* out = nullptr;
            const int32_t r = call(as<OndrixContextHandle>(d), &out);
            return out == nullptr ? r : kHandleWritten;
          };
        };
        return {
            {"ondrix_context_synchronize",
             [](const void* d) { return ondrix_context_synchronize(as<OndrixContextHandle>(d)); }, kBad,
             kInvalidContext},
            {"ondrix_context_get_telemetry",
             [this](const void* d) { return ondrix_context_get_telemetry(as<OndrixContextHandle>(d), &info); }, kBad,
             kInvalidContext},
            {"ondrix_export_vram_token",
             [this](const void* d) {
               return ondrix_export_vram_token(as<OndrixContextHandle>(d), 0, probe_fluid, &token);
             },
             kBad, kInvalidContext},
            resolve_row<OndrixSourceHandle, ondrix_resolve_source_token>("ondrix_resolve_source_token"),
            resolve_row<OndrixColliderHandle, ondrix_resolve_collider_token>("ondrix_resolve_collider_token"),
            resolve_row<OndrixForceHandle, ondrix_resolve_force_token>("ondrix_resolve_force_token"),
            resolve_row<OndrixFluidHandle, ondrix_resolve_fluid_token>("ondrix_resolve_fluid_token"),
            resolve_row<OndrixWhitewaterHandle, ondrix_resolve_ww_token>("ondrix_resolve_ww_token"),
            resolve_row<OndrixMesherHandle, ondrix_resolve_mesh_token>("ondrix_resolve_mesh_token"),
            resolve_row<OndrixCacheHandle, ondrix_resolve_cache_token>("ondrix_resolve_cache_token"),
            {"ondrix_create_source", creator([](OndrixContextHandle c, void** o) {
               return ondrix_create_source(c, reinterpret_cast<OndrixSourceHandle*>(o));
             }),
             kBad, kInvalidContext},
            {"ondrix_create_collider", creator([](OndrixContextHandle c, void** o) {
               return ondrix_create_collider(c, reinterpret_cast<OndrixColliderHandle*>(o));
             }),
             kBad, kInvalidContext},
            {"ondrix_create_force", creator([](OndrixContextHandle c, void** o) {
               return ondrix_create_force(c, reinterpret_cast<OndrixForceHandle*>(o));
             }),
             kBad, kInvalidContext},
            {"ondrix_create_flip_solver", creator([this](OndrixContextHandle c, void** o) {
               return ondrix_create_flip_solver(c, &fluid_desc, reinterpret_cast<OndrixFluidHandle*>(o));
             }),
             kBad, kInvalidContext},
            {"ondrix_create_whitewater", creator([this](OndrixContextHandle c, void** o) {
               return ondrix_create_whitewater(c, &ww_desc, reinterpret_cast<OndrixWhitewaterHandle*>(o));
             }),
             kBad, kInvalidContext},
            {"ondrix_ww_create", creator([](OndrixContextHandle c, void** o) {
               return ondrix_ww_create(c, nullptr, reinterpret_cast<OndrixWhitewaterHandle*>(o));
             }),
             kBad, kInvalidContext},
            {"ondrix_mesher_create", creator([](OndrixContextHandle c, void** o) {
               return ondrix_mesher_create(c, reinterpret_cast<OndrixMesherHandle*>(o));
             }),
             kBad, kInvalidContext},
            {"ondrix_create_mesher", creator([](OndrixContextHandle c, void** o) {
               return ondrix_create_mesher(c, nullptr, reinterpret_cast<OndrixMesherHandle*>(o));
             }),
             kBad, kInvalidContext},
            {"ondrix_create_cache", creator([this](OndrixContextHandle c, void** o) {
               return ondrix_create_cache(c, &cache_desc, reinterpret_cast<OndrixCacheHandle*>(o));
             }),
             kBad, kInvalidContext},
            {"ondrix_destroy_context",
             [](const void* d) {
               ondrix_destroy_context(as<OndrixContextHandle>(d));
               return 0;
             },
             ONDRIX_OK, ""},
        };
      }
      case ONDRIX_KIND_SOURCE: {
        const std::string bad = "Invalid OndrixSourceHandle.";
        auto s = [](const void* d) { return as<OndrixSourceHandle>(d); };
        return {
            {"ondrix_source_clear", [=](const void* d) { return ondrix_source_clear(s(d)); }, kBad, bad},
            {"ondrix_source_set_tank", [=](const void* d) { return ondrix_source_set_tank(s(d), &tank); }, kBad, bad},
            {"ondrix_source_add_emitter", [=](const void* d) { return ondrix_source_add_emitter(s(d), &emitter); },
             kBad, bad},
            {"ondrix_source_add_sink", [=](const void* d) { return ondrix_source_add_sink(s(d), &sink); }, kBad, bad},
            {"ondrix_source_upload_particles",
             [=](const void* d) { return ondrix_source_upload_particles(s(d), &points); }, kBad, bad},
            {"ondrix_source_upload_sdf_grid",
             [=](const void* d) { return ondrix_source_upload_sdf_grid(s(d), &volume); }, kBad, bad},
            {"ondrix_flip_set_sources", [=](const void* d) { return ondrix_flip_set_sources(probe_fluid, s(d)); }, kBad,
             "Invalid OndrixSourceHandle or context mismatch."},
            {"ondrix_export_vram_token",
             [=](const void* d) { return ondrix_export_vram_token(home, ONDRIX_KIND_SOURCE, d, &token); }, kBad,
             kExportRefused},
            {"ondrix_destroy_source",
             [=](const void* d) {
               ondrix_destroy_source(s(d));
               return 0;
             },
             ONDRIX_OK, ""},
        };
      }
      case ONDRIX_KIND_COLLIDER: {
        const std::string bad = "Invalid OndrixColliderHandle.";
        auto c = [](const void* d) { return as<OndrixColliderHandle>(d); };
        return {
            {"ondrix_collider_set_analytic_hull",
             [=](const void* d) { return ondrix_collider_set_analytic_hull(c(d), &hull); }, kBad, bad},
            {"ondrix_collider_update_pose", [=](const void* d) { return ondrix_collider_update_pose(c(d), &pose); },
             kBad, bad},
            {"ondrix_collider_set_mesh", [=](const void* d) { return ondrix_collider_set_mesh(c(d), &triangle); }, kBad,
             bad},
            {"ondrix_collider_upload_sdf_grid",
             [=](const void* d) {
               return ondrix_collider_upload_sdf_grid(c(d), 2, 2, 2, 0.1f, xyz, grid8, nullptr, 0.0f);
             },
             kBad, bad},
            {"ondrix_flip_set_colliders", [=](const void* d) { return ondrix_flip_set_colliders(probe_fluid, c(d)); },
             kBad, "Invalid OndrixColliderHandle or context mismatch."},
            {"ondrix_whitewater_bind_fluid",
             [=](const void* d) { return ondrix_whitewater_bind_fluid(probe_ww, probe_fluid, c(d)); }, kBad,
             "Invalid optional OndrixColliderHandle."},
            {"ondrix_export_vram_token",
             [=](const void* d) { return ondrix_export_vram_token(home, ONDRIX_KIND_COLLIDER, d, &token); }, kBad,
             kExportRefused},
            {"ondrix_destroy_collider",
             [=](const void* d) {
               ondrix_destroy_collider(c(d));
               return 0;
             },
             ONDRIX_OK, ""},
        };
      }
      case ONDRIX_KIND_FORCE: {
        const std::string bad = "Invalid OndrixForceHandle.";
        auto f = [](const void* d) { return as<OndrixForceHandle>(d); };
        return {
            {"ondrix_force_clear", [=](const void* d) { return ondrix_force_clear(f(d)); }, kBad, bad},
            {"ondrix_force_add_procedural",
             [=](const void* d) { return ondrix_force_add_procedural(f(d), &procedural); }, kBad, bad},
            {"ondrix_force_upload_velocity_field",
             [=](const void* d) { return ondrix_force_upload_velocity_field(f(d), &velocity_field); }, kBad, bad},
            {"ondrix_flip_set_forces", [=](const void* d) { return ondrix_flip_set_forces(probe_fluid, f(d)); }, kBad,
             "Invalid OndrixForceHandle or context mismatch."},
            {"ondrix_export_vram_token",
             [=](const void* d) { return ondrix_export_vram_token(home, ONDRIX_KIND_FORCE, d, &token); }, kBad,
             kExportRefused},
            {"ondrix_destroy_force",
             [=](const void* d) {
               ondrix_destroy_force(f(d));
               return 0;
             },
             ONDRIX_OK, ""},
        };
      }
      case ONDRIX_KIND_FLUID: {
        const std::string fluid = "Invalid OndrixFluidHandle.", solver = "Invalid OndrixSolverHandle.";
        auto f = [](const void* d) { return as<OndrixFluidHandle>(d); };
        return {
            {"ondrix_get_live_token",
             [=](const void* d) {
               uint64_t t = 1;
               const int32_t r = ondrix_get_live_token(f(d), &t);
               return t == 0 ? r : kHandleWritten;
             },
             kBad, solver},
            {"ondrix_flip_reset", [=](const void* d) { return ondrix_flip_reset(f(d), nullptr); }, kBad, fluid},
            {"ondrix_flip_update_params", [=](const void* d) { return ondrix_flip_update_params(f(d), &fluid_desc); },
             kBad, fluid},
            {"ondrix_flip_set_sources", [=](const void* d) { return ondrix_flip_set_sources(f(d), probe_source); },
             kBad, fluid},
            {"ondrix_flip_set_colliders",
             [=](const void* d) { return ondrix_flip_set_colliders(f(d), probe_collider); }, kBad, fluid},
            {"ondrix_flip_set_forces", [=](const void* d) { return ondrix_flip_set_forces(f(d), probe_force); }, kBad,
             fluid},
            {"ondrix_set_collider_mesh", [=](const void* d) { return ondrix_set_collider_mesh(f(d), &triangle); }, kBad,
             solver},
            {"ondrix_set_collider_sdf_grid",
             [=](const void* d) {
               return ondrix_set_collider_sdf_grid(f(d), grid8, nullptr, nullptr, nullptr, 2, 2, 2, 0);
             },
             kBad, solver},
            {"ondrix_set_emitter_mesh", [=](const void* d) { return ondrix_set_emitter_mesh(f(d), &emitter_mesh); },
             kBad, solver},
            {"ondrix_set_sink_mesh", [=](const void* d) { return ondrix_set_sink_mesh(f(d), &sink_mesh); }, kBad,
             solver},
            {"ondrix_set_surface_tension", [=](const void* d) { return ondrix_set_surface_tension(f(d), 1, 1, 0.07f); },
             kBad, solver},
            {"ondrix_flip_get_telemetry", [=](const void* d) { return ondrix_flip_get_telemetry(f(d), &info); }, kBad,
             fluid},
            {"ondrix_flip_step_frame", [=](const void* d) { return ondrix_flip_step_frame(f(d), 1, 0.0f); }, kBad,
             fluid},
            {"ondrix_download_viewport_thinned",
             [=](const void* d) { return ondrix_download_viewport_thinned(f(d), &download, &particle_view); }, kBad,
             fluid},
            {"ondrix_download_field_slice",
             [=](const void* d) {
               int32_t w = 0, h = 0;
               return ondrix_download_field_slice(f(d), ONDRIX_FIELD_LEVEL_SET, 2, 0, slice, 64, &w, &h);
             },
             kBad, fluid},
            {"ondrix_fetch_mesh_host", [=](const void* d) { return ondrix_fetch_mesh_host(f(d), &mesh_view); }, kBad,
             solver},
            {"ondrix_mesher_build_from_fluid",
             [=](const void* d) { return ondrix_mesher_build_from_fluid(probe_mesher, f(d)); }, kBad, fluid},
            {"ondrix_set_forces_config", [=](const void* d) { return ondrix_set_forces_config(f(d), &forces); }, kBad,
             solver},
            {"ondrix_set_force_array", [=](const void* d) { return ondrix_set_force_array(f(d), &force_item, 1); },
             kBad, solver},
            {"ondrix_set_curve_force_geometry",
             [=](const void* d) { return ondrix_set_curve_force_geometry(f(d), &curve); }, kBad, solver},
            {"ondrix_set_curve_force_pro", [=](const void* d) { return ondrix_set_curve_force_pro(f(d), &curve_pro); },
             kBad, solver},
            {"ondrix_set_vector_field", [=](const void* d) { return ondrix_set_vector_field(f(d), 0, &vector_field); },
             kBad, solver},
            {"ondrix_whitewater_bind_fluid",
             [=](const void* d) { return ondrix_whitewater_bind_fluid(probe_ww, f(d), nullptr); }, kBad,
             "Invalid OndrixFluidHandle or context mismatch."},
            {"ondrix_set_air_advect_config", [=](const void* d) { return ondrix_set_air_advect_config(f(d), &air); },
             kBad, solver},
            {"ondrix_set_ww_emit_control",
             [=](const void* d) { return ondrix_set_ww_emit_control(f(d), &emit_control); }, kBad, solver},
            {"ondrix_get_air_field_stats", [=](const void* d) { return ondrix_get_air_field_stats(f(d), &stats); },
             kBad, solver},
            {"ondrix_cache_write_frame",
             [=](const void* d) { return ondrix_cache_write_frame(probe_cache, f(d), nullptr, 0, 0.0f); }, kBad,
             "Invalid OndrixFluidHandle in ondrix_cache_write_frame."},
            {"ondrix_cache_write_frame_signed",
             [=](const void* d) { return ondrix_cache_write_frame_signed(probe_cache, f(d), nullptr, 0, 0.0f, 7); },
             kBad, "Invalid OndrixFluidHandle in ondrix_cache_write_frame_signed."},
            {"ondrix_cache_write_async",
             [=](const void* d) {
               OndrixCacheWriteRequest r = request;
               r.target = ONDRIX_CACHE_TARGET_FLIP;
               r.fluid = f(d);
               return ondrix_cache_write_async(probe_cache, &r);
             },
             kBad, "Invalid request->fluid handle."},
            {"ondrix_cache_read_ply_frame",
             [=](const void* d) {
               return ondrix_cache_read_ply_frame(probe_cache, scratch_ply.c_str(), ONDRIX_CACHE_TARGET_FLIP, f(d));
             },
             kBad, "Valid optional_fluid is required for FLIP cache reload."},
            {"ondrix_export_vram_token",
             [=](const void* d) { return ondrix_export_vram_token(home, ONDRIX_KIND_FLUID, d, &token); }, kBad,
             kExportRefused},
            {"ondrix_destroy_flip_solver",
             [=](const void* d) {
               ondrix_destroy_flip_solver(f(d));
               return 0;
             },
             ONDRIX_OK, ""},
        };
      }
      case ONDRIX_KIND_WHITEWATER: {
        const std::string ww = "Invalid OndrixWWHandle.", whitewater = "Invalid OndrixWhitewaterHandle.";
        auto w = [](const void* d) { return as<OndrixWhitewaterHandle>(d); };
        return {
            {"ondrix_whitewater_update_params",
             [=](const void* d) { return ondrix_whitewater_update_params(w(d), &ww_desc); }, kBad, ww},
            {"ondrix_whitewater_reset", [=](const void* d) { return ondrix_whitewater_reset(w(d), nullptr); }, kBad,
             ww},
            {"ondrix_ww_reset", [=](const void* d) { return ondrix_ww_reset(w(d), nullptr); }, kBad, whitewater},
            {"ondrix_whitewater_bind_fluid",
             [=](const void* d) { return ondrix_whitewater_bind_fluid(w(d), probe_fluid, nullptr); }, kBad, ww},
            {"ondrix_whitewater_step_frame", [=](const void* d) { return ondrix_whitewater_step_frame(w(d), 1, 0.0f); },
             kBad, ww},
            {"ondrix_ww_set_air_advect_config",
             [=](const void* d) { return ondrix_ww_set_air_advect_config(w(d), &air); }, kBad, whitewater},
            {"ondrix_ww_set_emit_control",
             [=](const void* d) { return ondrix_ww_set_emit_control(w(d), &emit_control); }, kBad, whitewater},
            {"ondrix_ww_set_emit_mask_points",
             [=](const void* d) { return ondrix_ww_set_emit_mask_points(w(d), xyz, grid8, 1); }, kBad, whitewater},
            {"ondrix_ww_set_domain_boundaries",
             [=](const void* d) { return ondrix_ww_set_domain_boundaries(w(d), 1, 63); }, kBad, whitewater},
            {"ondrix_ww_set_sink_mesh", [=](const void* d) { return ondrix_ww_set_sink_mesh(w(d), &sink_mesh); }, kBad,
             whitewater},
            {"ondrix_ww_set_collider_mesh", [=](const void* d) { return ondrix_ww_set_collider_mesh(w(d), &triangle); },
             kBad, whitewater},
            {"ondrix_ww_set_collider_sdf_grid",
             [=](const void* d) {
               return ondrix_ww_set_collider_sdf_grid(w(d), grid8, nullptr, nullptr, nullptr, 2, 2, 2);
             },
             kBad, whitewater},
            {"ondrix_whitewater_get_telemetry",
             [=](const void* d) { return ondrix_whitewater_get_telemetry(w(d), &info); }, kBad, ww},
            {"ondrix_ww_get_air_field_stats",
             [=](const void* d) { return ondrix_ww_get_air_field_stats(w(d), &stats); }, kBad, whitewater},
            {"ondrix_download_ww_viewport_thinned",
             [=](const void* d) { return ondrix_download_ww_viewport_thinned(w(d), &download, &particle_view); }, kBad,
             ww},
            {"ondrix_ww_step_external_points",
             [=](const void* d) {
               return ondrix_ww_step_external_points(w(d), xyz, nullptr, 1, xyz, 2, 2, 2, 0.1f, 0.04f, 1);
             },
             kBad, whitewater},
            {"ondrix_ww_step_external_fields",
             [=](const void* d) {
               return ondrix_ww_step_external_fields(w(d), grid8, nullptr, nullptr, nullptr, xyz, 2, 2, 2, 0.1f, 0.04f,
                                                     1);
             },
             kBad, whitewater},
            {"ondrix_ww_step_from_host_points",
             [=](const void* d) {
               return ondrix_ww_step_from_host_points(w(d), xyz, nullptr, 1, 0.1f, nullptr, nullptr, 0.04f, nullptr,
                                                      &particle_view);
             },
             kBad, whitewater},
            {"ondrix_ww_step_from_oxc",
             [=](const void* d) {
               return ondrix_ww_step_from_oxc(w(d), scratch_oxc.c_str(), 0.04f, nullptr, &particle_view);
             },
             kBad, whitewater},
            {"ondrix_ww_step_from_live_token",
             [=](const void* d) {
               return ondrix_ww_step_from_live_token(w(d), probe_token, 0.04f, nullptr, &particle_view);
             },
             kBad, whitewater},
            {"ondrix_ww_eval_emission_preview",
             [=](const void* d) {
               float weight = 0.0f;
               return ondrix_ww_eval_emission_preview(w(d), 0, xyz, nullptr, nullptr, 1, xyz, 2, 2, 2, 0.1f, 0.0f,
                                                      nullptr, nullptr, &weight);
             },
             kBad, whitewater},
            {"ondrix_ww_load_cache_frame",
             [=](const void* d) { return ondrix_ww_load_cache_frame(w(d), probe_cache, 7); }, kBad, ww},
            {"ondrix_ww_set_liquid_before",
             [=](const void* d) { return ondrix_ww_set_liquid_before(w(d), xyz, nullptr, 1, xyz, 2, 2, 2, 0.1f, 3); },
             kBad, whitewater},
            {"ondrix_ww_keep_live_liquid",
             [=](const void* d) { return ondrix_ww_keep_live_liquid(w(d), probe_token, 3, 0.04f, nullptr); }, kBad,
             whitewater},
            {"ondrix_cache_write_frame",
             [=](const void* d) { return ondrix_cache_write_frame(probe_cache, nullptr, w(d), 0, 0.0f); }, kBad,
             "Invalid optional_ww in ondrix_cache_write_frame."},
            {"ondrix_cache_write_frame_signed",
             [=](const void* d) { return ondrix_cache_write_frame_signed(probe_cache, nullptr, w(d), 0, 0.0f, 7); },
             kBad, "Invalid optional_ww in ondrix_cache_write_frame_signed."},
            {"ondrix_cache_write_async",
             [=](const void* d) {
               OndrixCacheWriteRequest r = request;
               r.target = ONDRIX_CACHE_TARGET_WW;
               r.ww = w(d);
               return ondrix_cache_write_async(probe_cache, &r);
             },
             kBad, "Invalid request->ww handle."},
            {"ondrix_export_vram_token",
             [=](const void* d) { return ondrix_export_vram_token(home, ONDRIX_KIND_WHITEWATER, d, &token); }, kBad,
             kExportRefused},
            {"ondrix_destroy_whitewater",
             [=](const void* d) {
               ondrix_destroy_whitewater(w(d));
               return 0;
             },
             ONDRIX_OK, ""},
            {"ondrix_ww_destroy",
             [=](const void* d) {
               ondrix_ww_destroy(w(d));
               return 0;
             },
             ONDRIX_OK, ""},
        };
      }
      case ONDRIX_KIND_MESH: {
        const std::string bad = "Invalid OndrixMeshHandle.", mesher_bad = "Invalid OndrixMesherHandle.";
        auto m = [](const void* d) { return as<OndrixMesherHandle>(d); };
        return {
            {"ondrix_mesher_update_params",
             [=](const void* d) { return ondrix_mesher_update_params(m(d), &mesher_desc); }, kBad, bad},
            {"ondrix_mesher_build_from_fluid",
             [=](const void* d) { return ondrix_mesher_build_from_fluid(m(d), probe_fluid); }, kBad, bad},
            {"ondrix_mesher_run_from_oxc",
             [=](const void* d) { return ondrix_mesher_run_from_oxc(m(d), scratch_oxc.c_str(), nullptr, &mesh_view); },
             kBad, mesher_bad},
            {"ondrix_mesher_run_from_host_points_vel",
             [=](const void* d) {
               return ondrix_mesher_run_from_host_points_vel(m(d), xyz, nullptr, 1, nullptr, nullptr, 0.1f, nullptr,
                                                             &mesh_view);
             },
             kBad, mesher_bad},
            {"ondrix_mesher_run_from_host_points",
             [=](const void* d) {
               return ondrix_mesher_run_from_host_points(m(d), xyz, 1, nullptr, nullptr, 0.1f, nullptr, &mesh_view);
             },
             kBad, mesher_bad},
            {"ondrix_mesher_mesh_external_points",
             [=](const void* d) {
               return ondrix_mesher_mesh_external_points(m(d), xyz, nullptr, nullptr, 1, nullptr, 0.1f);
             },
             kBad, mesher_bad},
            {"ondrix_mesher_run_from_live_token",
             [=](const void* d) { return ondrix_mesher_run_from_live_token(m(d), probe_token, nullptr, &mesh_view); },
             kBad, mesher_bad},
            {"ondrix_mesher_get_mesh_view",
             [=](const void* d) { return ondrix_mesher_get_mesh_view(m(d), &mesh_view); }, kBad, mesher_bad},
            {"ondrix_mesher_get_info", [=](const void* d) { return ondrix_mesher_get_info(m(d), &mesh_info); }, kBad,
             bad},
            {"ondrix_mesher_download_mesh",
             [=](const void* d) { return ondrix_mesher_download_mesh(m(d), &host_mesh); }, kBad, bad},
            {"ondrix_mesher_get_smooth_mask_view",
             [=](const void* d) {
               const float* mask = nullptr;
               uint32_t count = 0;
               return ondrix_mesher_get_smooth_mask_view(m(d), &mask, &count);
             },
             kBad, mesher_bad},
            {"ondrix_mesher_set_velocity_mask",
             [=](const void* d) { return ondrix_mesher_set_velocity_mask(m(d), &vel_mask); }, kBad, mesher_bad},
            {"ondrix_mesher_set_vel_smooth_params",
             [=](const void* d) { return ondrix_mesher_set_vel_smooth_params(m(d), 1, 0, 0, 0.1f, 1.0f, 0.5f); }, kBad,
             mesher_bad},
            {"ondrix_mesher_set_csg_and_trim",
             [=](const void* d) { return ondrix_mesher_set_csg_and_trim(m(d), 1, 1, 63, 0.0f); }, kBad, mesher_bad},
            {"ondrix_mesher_set_collider_mesh",
             [=](const void* d) { return ondrix_mesher_set_collider_mesh(m(d), &triangle); }, kBad, mesher_bad},
            {"ondrix_mesher_set_collider_sdf_grid",
             [=](const void* d) { return ondrix_mesher_set_collider_sdf_grid(m(d), grid8, 2, 2, 2, xyz, 0.1f); }, kBad,
             mesher_bad},
            {"ondrix_export_vram_token",
             [=](const void* d) { return ondrix_export_vram_token(home, ONDRIX_KIND_MESH, d, &token); }, kBad,
             kExportRefused},
            {"ondrix_destroy_mesher",
             [=](const void* d) {
               ondrix_destroy_mesher(m(d));
               return 0;
             },
             ONDRIX_OK, ""},
            {"ondrix_mesher_destroy",
             [=](const void* d) {
               ondrix_mesher_destroy(m(d));
               return 0;
             },
             ONDRIX_OK, ""},
        };
      }
      case ONDRIX_KIND_CACHE: {
        const std::string bad = "Invalid OndrixCacheHandle.";
        auto c = [](const void* d) { return as<OndrixCacheHandle>(d); };
        return {
            {"ondrix_set_cache_config", [=](const void* d) { return ondrix_set_cache_config(c(d), &cache_desc); }, kBad,
             bad},
            {"ondrix_cache_write_frame",
             [=](const void* d) { return ondrix_cache_write_frame(c(d), probe_fluid, nullptr, 0, 0.0f); }, kBad, bad},
            {"ondrix_cache_write_frame_signed",
             [=](const void* d) { return ondrix_cache_write_frame_signed(c(d), probe_fluid, nullptr, 0, 0.0f, 7); },
             kBad, bad},
            {"ondrix_cache_write_mesh_frame",
             [=](const void* d) {
               return ondrix_cache_write_mesh_frame(c(d), &mesh_view, nullptr, nullptr, 0, 0.1f, 0.0f);
             },
             kBad, bad},
            {"ondrix_cache_write_mesh_frame_signed",
             [=](const void* d) {
               return ondrix_cache_write_mesh_frame_signed(c(d), &mesh_view, nullptr, nullptr, 0, 0.1f, 0.0f, 7);
             },
             kBad, bad},
            {"ondrix_cache_get_status", [=](const void* d) { return ondrix_cache_get_status(c(d), &status); }, kBad,
             bad},
            {"ondrix_cache_poll_status", [=](const void* d) { return ondrix_cache_poll_status(c(d), &status); }, kBad,
             bad},
            {"ondrix_cache_flush", [=](const void* d) { return ondrix_cache_flush(c(d)); }, kBad, bad},
            {"ondrix_cache_frame_exists", [=](const void* d) { return ondrix_cache_frame_exists(c(d), 0); }, 0, ""},
            {"ondrix_cache_frame_signature",
             [=](const void* d) {
               uint32_t signature = 0;
               return ondrix_cache_frame_signature(c(d), 0, &signature);
             },
             kBad, bad},
            {"ondrix_cache_read_frame", [=](const void* d) { return ondrix_cache_read_frame(c(d), 0, &frame_view); },
             kBad, bad},
            {"ondrix_cache_read_file",
             [=](const void* d) { return ondrix_cache_read_file(c(d), scratch_oxc.c_str(), &frame_view); }, kBad, bad},
            {"ondrix_cache_get_last_mesh_smooth_mask",
             [=](const void* d) {
               const float* mask = nullptr;
               uint32_t count = 0;
               return ondrix_cache_get_last_mesh_smooth_mask(c(d), &mask, &count);
             },
             kBad, bad},
            {"ondrix_cache_write_async",
             [=](const void* d) {
               OndrixCacheWriteRequest r = request;
               r.fluid = probe_fluid;
               return ondrix_cache_write_async(c(d), &r);
             },
             kBad, bad},
            {"ondrix_cache_read_ply_frame",
             [=](const void* d) {
               return ondrix_cache_read_ply_frame(c(d), scratch_ply.c_str(), ONDRIX_CACHE_TARGET_FLIP, probe_fluid);
             },
             kBad, bad},
            {"ondrix_export_vram_token",
             [=](const void* d) { return ondrix_export_vram_token(home, ONDRIX_KIND_CACHE, d, &token); }, kBad,
             kExportRefused},
            {"ondrix_destroy_cache",
             [=](const void* d) {
               ondrix_destroy_cache(c(d));
               return 0;
             },
             ONDRIX_OK, ""},
        };
      }
      default:
        return {};
    }
  }

  // Runs every call of the kind on one dead handle.
  void run_table(int kind, const void* dead) {
    for (const Row& row : table(kind)) {
      ondrix_clear_last_error();
      const int32_t r = row.run(dead);
      EXPECT_EQ(r, row.code) << kKindNames[kind] << " " << row.call;
      EXPECT_EQ(last_error(), row.text) << kKindNames[kind] << " " << row.call;
    }
  }

  // What the calls of a kind could change in a live object ("gone" once it is destroyed).
  std::string fingerprint(int kind, const void* h) {
    std::string s;
    switch (kind) {
      case kContextKind: {
        const OndrixContext_t* c = context_record(as<OndrixContextHandle>(h));
        if (c == nullptr) return "gone";
        RegistryLock lock(g_registry_mutex);
        put(s, c->registry.size());
        for (const RegistrySlot& slot : c->registry) put(s, slot.handle);
        return s;
      }
      case ONDRIX_KIND_SOURCE: {
        const OndrixSource_t* o = record_of<OndrixSource_t>(h);
        if (o == nullptr) return "gone";
        put(s, o->revision);
        put(s, o->tank_enabled);
        put(s, o->emitters.size());
        put(s, o->sinks.size());
        put(s, o->uploaded_points.size());
        put(s, o->uploaded_sdf_grids.size());
        return s;
      }
      case ONDRIX_KIND_COLLIDER: {
        const OndrixCollider_t* o = record_of<OndrixCollider_t>(h);
        if (o == nullptr) return "gone";
        put(s, o->revision);
        put(s, o->has_hull);
        put(s, o->has_pose);
        put(s, o->has_mesh);
        put(s, o->has_sdf_grid);
        return s;
      }
      case ONDRIX_KIND_FORCE: {
        const OndrixForce_t* o = record_of<OndrixForce_t>(h);
        if (o == nullptr) return "gone";
        put(s, o->revision);
        put(s, o->procedural_forces.size());
        put(s, o->has_velocity_field);
        return s;
      }
      case ONDRIX_KIND_FLUID: {
        const OndrixFluid_t* o = record_of<OndrixFluid_t>(h);
        if (o == nullptr) return "gone";
        put(s, o->desc);
        put(s, o->source_token);
        put(s, o->collider_token);
        put(s, o->force_token);
        put(s, o->ww_token);
        put(s, o->live_token);
        put(s, o->solver_initialized);
        put(s, o->needs_reinit);
        put(s, o->has_stepped);
        put(s, o->last_frame);
        put(s, o->solver.num_particles);
        put(s, o->surface_tension_enabled);
        put(s, o->forces_desc);
        put(s, o->has_air_advect_desc);
        put(s, o->has_ww_emit_control);
        put(s, o->collider_triangles);
        put(s, o->emitter_mesh_triangles);
        put(s, o->sink_mesh_triangles);
        return s;
      }
      case ONDRIX_KIND_WHITEWATER: {
        const OndrixWW_t* o = record_of<OndrixWW_t>(h);
        if (o == nullptr) return "gone";
        put(s, o->desc);
        put(s, o->fluid_token);
        put(s, o->collider_token);
        put(s, o->solver_ready);
        put(s, o->frame);
        put(s, o->air_advect_set);
        put(s, o->emit_control_set);
        put(s, o->emit_mask_enabled);
        put(s, o->inherit_boundaries);
        put(s, o->closed_boundaries_mask);
        return s;
      }
      case ONDRIX_KIND_MESH: {
        const OndrixMesh_t* o = record_of<OndrixMesh_t>(h);
        if (o == nullptr) return "gone";
        put(s, o->desc);
        put(s, o->vel_mask);
        put(s, o->has_mesh);
        put(s, o->last_vertex_count);
        return s;
      }
      case ONDRIX_KIND_CACHE: {
        const OndrixCache_t* o = record_of<OndrixCache_t>(h);
        if (o == nullptr) return "gone";
        put(s, o->desc);
        OndrixCacheStatus st{};
        st.struct_size = sizeof(st);
        EXPECT_EQ(ondrix_cache_get_status(as<OndrixCacheHandle>(h), &st), ONDRIX_OK);
        put(s, st);
        return s;
      }
      default:
        return s;
    }
  }

  OndrixContextHandle home = nullptr;
  std::string folder, scratch_ply, scratch_oxc;
  OndrixFluidHandle probe_fluid = nullptr;
  OndrixWhitewaterHandle probe_ww = nullptr;
  OndrixMesherHandle probe_mesher = nullptr;
  OndrixCacheHandle probe_cache = nullptr;
  OndrixSourceHandle probe_source = nullptr;
  OndrixColliderHandle probe_collider = nullptr;
  OndrixForceHandle probe_force = nullptr;
  uint64_t probe_token = 0;
  OndrixVramToken vram_token{};
  OndrixVramToken token{};
};

TEST_F(DestroyedHandlesTest, StayRefusedByEveryCallAfterAHundredThousandCreations) {
  std::vector<const void*> dead[kKinds];
  for (std::vector<const void*>& d : dead) d.reserve(kRounds);
  std::vector<const void*> fresh[kKinds];  // the previous round's dead handles

  for (int round = 0; round < kRounds; ++round) {
    // One context per round. A third of the rounds put their objects in the long-lived
    // context, a third destroy them in the round's context, and a third leave them to the
    // destruction of the round's context.
    const void* guest = create(kContextKind, nullptr, round);
    ASSERT_NE(guest, nullptr);
    const OndrixContextHandle in = round % 3 == 0 ? home : as<OndrixContextHandle>(guest);
    const void* made[kKinds] = {guest};
    for (int kind = 1; kind < kKinds; ++kind) {
      made[kind] = create(kind, in, round);
      ASSERT_NE(made[kind], nullptr);
    }
    // The newest objects now live where the previous round's may have lived: the old
    // handles still fail.
    for (int kind = 0; kind < kKinds; ++kind)
      for (const void* h : fresh[kind]) ASSERT_EQ(cheapest_refusal(kind, h), "") << "round " << round;
    for (int kind = 0; kind < kKinds; ++kind) fresh[kind].clear();

    for (int kind = 1; kind < kKinds; ++kind) {
      if (round % 3 != 2) destroy(kind, made[kind], round);
      fresh[kind].push_back(made[kind]);
    }
    destroy(kContextKind, guest, round);
    fresh[kContextKind].push_back(guest);
    for (int kind = 0; kind < kKinds; ++kind)
      dead[kind].insert(dead[kind].end(), fresh[kind].begin(), fresh[kind].end());
  }

  // Every destroyed handle, after all the creations since.
  size_t checked = 0;
  for (int kind = 0; kind < kKinds; ++kind) {
    ASSERT_EQ(dead[kind].size(), size_t(kRounds));
    for (const void* h : dead[kind]) {
      ASSERT_EQ(cheapest_refusal(kind, h), "");
      ++checked;
    }
  }
  EXPECT_EQ(checked, size_t(kKinds) * kRounds);

  // Live objects of every kind: the partners, the long-lived context, and for each kind a new
  // object made right after one was destroyed (the memory an allocator hands back first), in
  // the long-lived context and in a new one.
  std::vector<std::pair<int, const void*>> live = {
      {kContextKind, home},
      {ONDRIX_KIND_SOURCE, probe_source},
      {ONDRIX_KIND_COLLIDER, probe_collider},
      {ONDRIX_KIND_FORCE, probe_force},
      {ONDRIX_KIND_FLUID, probe_fluid},
      {ONDRIX_KIND_WHITEWATER, probe_ww},
      {ONDRIX_KIND_MESH, probe_mesher},
      {ONDRIX_KIND_CACHE, probe_cache},
  };
  std::vector<const void*> last_dead[kKinds];
  {
    const void* old_context = create(kContextKind, nullptr, 1);
    destroy(kContextKind, old_context, 1);
    last_dead[kContextKind].push_back(old_context);
  }
  const void* newest_context = create(kContextKind, nullptr, 1);
  live.emplace_back(kContextKind, newest_context);
  for (int kind = 1; kind < kKinds; ++kind) {
    for (OndrixContextHandle in : {home, as<OndrixContextHandle>(newest_context)}) {
      const void* old = create(kind, in, 1);
      destroy(kind, old, 1);
      last_dead[kind].push_back(old);
      live.emplace_back(kind, create(kind, in, 1));
    }
  }
  std::vector<std::string> before;
  for (const auto& [kind, h] : live) before.push_back(fingerprint(kind, h));

  // Every call of each kind on the newest dead handles and on some spread over the run (the
  // offset i % 3 takes rounds of each placement: long-lived context, destroyed in a guest
  // context, gone with the guest context).
  for (int kind = 0; kind < kKinds; ++kind) {
    SCOPED_TRACE(kKindNames[kind]);
    for (const void* h : last_dead[kind]) run_table(kind, h);
    for (int i = 0; i < kSpreadSamples; ++i) run_table(kind, dead[kind][size_t(i) * kRounds / kSpreadSamples + i % 3]);
    run_table(kind, dead[kind].back());
  }

  for (size_t i = 0; i < live.size(); ++i) {
    SCOPED_TRACE(std::string("live ") + kKindNames[live[i].first] + " #" + std::to_string(i));
    EXPECT_NE(before[i], "gone");
    EXPECT_EQ(fingerprint(live[i].first, live[i].second), before[i]);
  }
  ondrix_destroy_context(as<OndrixContextHandle>(newest_context));
}

}  // namespace
