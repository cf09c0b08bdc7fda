// A call that answers an error has changed nothing. On one scene (a stepping fluid, a fluid
// never stepped and one with a cell-size change pending, a fluid-stepped whitewater and a
// standalone one stepped from the fluid's live token, a collider, a source, a force, a mesher
// that has meshed with a collider, a writing cache and one without a folder, the same kinds in
// a second context, and destroyed objects of each kind), every call of the header that takes a
// handle or a record is made with each of those arguments spoiled in turn: null where null is
// not allowed, destroyed, of another kind, of another context where a partner must share the
// context, a record of a wrong size; and with each value spoiled that the call refuses: a time
// that is not finite, the cache without a folder, a count with a null array. After each refusal
// the scene is as before (particles by hash, bindings, tokens, frame counters, descriptors,
// cache status), and the frames stepped after the whole sweep equal those of the same scene
// stepped without it.
#include <stdlib.h>

#include <cmath>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "colliders/mesh_fixtures.h"
#include "core/api/ondrix_cache_object.h"
#include "core/api/ondrix_fluid.h"
#include "core/api/ondrix_mesher_object.h"
#include "core/api/ondrix_scene_objects.h"
#include "core/api/ondrix_whitewater.h"
#include "core/colliders/ondrix_collider_gpu_impl.cuh"
#include "call_records.h"
#include "test_support.h"

using namespace ondrix_test;

namespace {

// ---- The scene ----------------------------------------------------------------------------------

// The handle arguments a call can take, by the object the scene passes.
enum Slot {
  kContext,  // the scene's context
  kFluid,    // the stepping fluid
  kFresh,    // a fluid of the same context never stepped (initialised by nothing so far)
  kPending,  // a fluid of the same context that has stepped, with a cell-size change pending
  kBound,    // the whitewater the stepping fluid steps
  kLone,     // the standalone whitewater, stepped from the fluid's live token
  kCollider,
  kSource,
  kForce,
  kMesher,
  kCache,
  kBare,  // a writing cache without a folder
  kSlots
};
const char* const kSlotNames[kSlots] = {"context", "fluid",  "fresh fluid", "pending fluid", "bound whitewater",
                                        "lone whitewater", "collider", "source", "force", "mesher", "cache",
                                        "cache without a folder"};

// Ways to spoil a handle argument, and the live token.
enum Spoil : uint32_t {
  kNull = 1,      // null (0 for the live token)
  kDead = 2,      // a destroyed object of the kind (a stale token: that of a destroyed fluid)
  kKind = 4,      // a live object of another kind
  kForeign = 8,   // a live object of the kind in another context
};
constexpr uint32_t kObject = kNull | kDead | kKind;       // the object a call works on
constexpr uint32_t kPartner = kObject | kForeign;         // a second object, of the same context
constexpr uint32_t kOptional = kDead | kKind | kForeign;  // a partner that may be null
const char* spoil_name(uint32_t s) {
  return s == kNull ? "null" : s == kDead ? "destroyed" : s == kKind ? "another kind" : "another context";
}

// Ways to spoil a record argument.
enum RecordSpoil : uint32_t { kWrongSize = 1, kNullRecord = 2 };
constexpr uint32_t kSized = kWrongSize;                 // a record that may be null
constexpr uint32_t kRequired = kWrongSize | kNullRecord;  // a record that must be given

// Ways to spoil the values of a call, each only where the call takes such a value.
enum ValueSpoil : uint32_t {
  kTimeNaN = 1,       // the frame's time not a number
  kTimeInfinite = 2,  // the frame's time infinite
  kNoFolder = 4,      // the cache without a folder in place of the scene's
  kNoPoints = 8,      // a count of points or vertices with a null array of them
  kNoIndices = 16,    // a count of triangles with a null index array
};
constexpr uint32_t kTimed = kTimeNaN | kTimeInfinite | kNoFolder;  // a cache's frame write
constexpr uint32_t kMeshArrays = kNoPoints | kNoIndices;
const char* value_name(uint32_t v) {
  switch (v) {
    case kTimeNaN:
      return "time NaN";
    case kTimeInfinite:
      return "time infinite";
    case kNoFolder:
      return "cache without a folder";
    case kNoPoints:
      return "points counted, array null";
    default:
      return "triangles counted, index array null";
  }
}

constexpr float kOrigin[3] = {0.36f, 0.0f, 0.24f};  // the stepping fluid's corner: not the world's

struct Scene {
  OndrixContextHandle ctx = nullptr, other = nullptr;
  const void* live[kSlots] = {};
  const void* foreign[kSlots] = {};  // the same kinds in the other context
  const void* dead[kSlots] = {};     // destroyed objects of each kind (a destroyed context for kContext)
  uint64_t token = 0, dead_token = 0;
  std::string folder;

  OndrixFluidHandle fluid() const { return static_cast<OndrixFluidHandle>(const_cast<void*>(live[kFluid])); }
  OndrixWhitewaterHandle lone() const {
    return static_cast<OndrixWhitewaterHandle>(const_cast<void*>(live[kLone]));
  }
  OndrixWhitewaterHandle bound() const {
    return static_cast<OndrixWhitewaterHandle>(const_cast<void*>(live[kBound]));
  }
};

OndrixFlipSolverDesc scene_fluid_desc() {
  OndrixFlipSolverDesc d;
  ondrix_default_flip_solver_desc(&d);
  d.voxel_size_dx = 0.12f;  // 16 x 11 x 8 cells
  for (int a = 0; a < 3; ++a) d.domain_min[a] += kOrigin[a], d.domain_max[a] += kOrigin[a];
  d.max_substeps = 1;  // cheap frames
  d.particles_per_cell = 2;
  return d;
}

// Emits from the first frames on, so that both whitewaters hold particles early.
OndrixWhitewaterDesc scene_ww_desc(int manual) {
  OndrixWhitewaterDesc d;
  ondrix_default_whitewater_desc(&d);
  d.enable = 1;
  d.manual_stepping = manual;
  d.max_particles = 20000;
  d.emit_rate *= 5.0f;
  d.potential_speed_min = d.impact_min = d.vorticity_min = d.crest_curvature_min = 0.0f;
  d.potential_speed_max = d.impact_max = d.vorticity_max = d.crest_curvature_max = 0.5f;
  return d;
}

mc_test::Mesh collider_box() { return mc_test::box({0.7, 0.1, 0.5}, {0.9, 0.3, 0.7}); }

#define SCENE_OK(call) ASSERT_EQ((call), ONDRIX_OK) << #call << ": " << last_error()

// A fluid that has stepped two frames and then been given a larger cell: it is rebuilt on its
// next use.
void make_pending(OndrixContextHandle in, OndrixFluidHandle* out) {
  OndrixFlipSolverDesc d = scene_fluid_desc();
  SCENE_OK(ondrix_create_flip_solver(in, &d, out));
  for (int frame = 0; frame < 2; ++frame) SCENE_OK(ondrix_flip_step_frame(*out, frame, 0.0f));
  d.voxel_size_dx = 0.16f;
  SCENE_OK(ondrix_flip_update_params(*out, &d));
}

// Objects of every kind in `in`; the fluid is the stepping one's twin.
void make_objects(OndrixContextHandle in, const void* out[kSlots], const std::string& folder, bool destroy) {
  const OndrixFlipSolverDesc fd = scene_fluid_desc();
  const OndrixWhitewaterDesc driven = scene_ww_desc(0), manual = scene_ww_desc(1);
  OndrixFluidHandle fluid = nullptr, fresh = nullptr, pending = nullptr;
  OndrixWhitewaterHandle bound = nullptr, lone = nullptr;
  OndrixColliderHandle collider = nullptr;
  OndrixSourceHandle source = nullptr;
  OndrixForceHandle force = nullptr;
  OndrixMesherHandle mesher = nullptr;
  OndrixCacheHandle cache = nullptr, bare = nullptr;
  SCENE_OK(ondrix_create_flip_solver(in, &fd, &fluid));
  SCENE_OK(ondrix_create_flip_solver(in, &fd, &fresh));
  make_pending(in, &pending);
  SCENE_OK(ondrix_create_whitewater(in, &driven, &bound));
  SCENE_OK(ondrix_ww_create(in, &manual, &lone));
  SCENE_OK(ondrix_create_collider(in, &collider));
  SCENE_OK(ondrix_create_source(in, &source));
  SCENE_OK(ondrix_create_force(in, &force));
  SCENE_OK(ondrix_create_mesher(in, nullptr, &mesher));
  OndrixCacheDesc cd;
  ondrix_default_cache_desc(&cd);
  cd.mode = ONDRIX_CACHE_MODE_WRITE;  // so that a frame write looks at its objects
  cd.directory_utf8 = folder.c_str();
  cd.async_export = 0;
  SCENE_OK(ondrix_create_cache(in, &cd, &cache));
  cd.directory_utf8 = "";
  SCENE_OK(ondrix_create_cache(in, &cd, &bare));
  const void* made[kSlots] = {in, fluid, fresh, pending, bound, lone, collider, source, force, mesher, cache, bare};
  for (int s = 0; s < kSlots; ++s) out[s] = made[s];
  if (!destroy) return;
  ondrix_destroy_flip_solver(fluid);
  ondrix_destroy_flip_solver(fresh);
  ondrix_destroy_flip_solver(pending);
  ondrix_destroy_whitewater(bound);
  ondrix_ww_destroy(lone);
  ondrix_destroy_collider(collider);
  ondrix_destroy_source(source);
  ondrix_destroy_force(force);
  ondrix_destroy_mesher(mesher);
  ondrix_destroy_cache(cache);
  ondrix_destroy_cache(bare);
}

void build_scene(Scene& s) {
  cuda_host::testing::set_execution_order(cuda_host::testing::environment_execution_order());
  char pattern[] = "/tmp/ondrix_refused_calls_XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  s.folder = pattern;
  SCENE_OK(ondrix_create_context(nullptr, &s.ctx));
  SCENE_OK(ondrix_create_context(nullptr, &s.other));
  make_objects(s.ctx, s.live, s.folder, false);
  make_objects(s.other, s.foreign, s.folder, false);
  make_objects(s.ctx, s.dead, s.folder, true);
  OndrixContextHandle gone = nullptr;
  SCENE_OK(ondrix_create_context(nullptr, &gone));
  ondrix_destroy_context(gone);
  s.dead[kContext] = gone;
  {  // the live token of a destroyed fluid
    const OndrixFlipSolverDesc fd = scene_fluid_desc();
    OndrixFluidHandle f = nullptr;
    SCENE_OK(ondrix_create_flip_solver(s.ctx, &fd, &f));
    SCENE_OK(ondrix_get_live_token(f, &s.dead_token));
    ondrix_destroy_flip_solver(f);
  }

  const auto collider = static_cast<OndrixColliderHandle>(const_cast<void*>(s.live[kCollider]));
  SCENE_OK(ondrix_whitewater_bind_fluid(s.bound(), s.fluid(), collider));
  SCENE_OK(ondrix_get_live_token(s.fluid(), &s.token));
  // The mesher meshes the fluid with a collider: its collider stands at the fluid's corner.
  const mc_test::Mesh box = collider_box();
  const OndrixColliderMeshDesc mesh = mc_test::desc_of(box);
  const auto mesher = static_cast<OndrixMesherHandle>(const_cast<void*>(s.live[kMesher]));
  SCENE_OK(ondrix_mesher_set_collider_mesh(mesher, &mesh));
  SCENE_OK(ondrix_flip_step_frame(s.fluid(), 0, 0.0f));
  OndrixMeshHostView view{};
  view.struct_size = sizeof(view);
  SCENE_OK(ondrix_mesher_run_from_live_token(mesher, s.token, nullptr, &view));
}

void destroy_scene(Scene& s) {
  ondrix_destroy_context(s.ctx);
  ondrix_destroy_context(s.other);
  std::error_code ignored;
  std::filesystem::remove_all(s.folder, ignored);
}

// ---- What the scene holds -----------------------------------------------------------------------

uint64_t fnv(uint64_t h, const void* data, size_t bytes) {
  const auto* p = static_cast<const unsigned char*>(data);
  for (size_t i = 0; i < bytes; ++i) h = (h ^ p[i]) * 1099511628211ull;
  return h;
}
template <class T>
uint64_t fnv(uint64_t h, const std::vector<T>& v) {
  return fnv(h, v.data(), v.size() * sizeof(T));
}

// The particles of a fluid and of a whitewater: how many, and a hash of every value.
struct Particles {
  size_t count = 0;
  uint64_t hash = 1469598103934665603ull;
  bool operator==(const Particles& o) const { return count == o.count && hash == o.hash; }
};
Particles fluid_particles(const OndrixFluid_t* f) {
  Particles p;
  if (!f->solver_initialized) return p;
  std::vector<float> c[6];
  f->solver.download_particles(c[0], c[1], c[2], c[3], c[4], c[5]);
  p.count = c[0].size();
  for (const std::vector<float>& v : c) p.hash = fnv(p.hash, v);
  return p;
}
Particles ww_particles(const OndrixWW_t* w) {
  Particles p;
  if (!w->solver.allocated()) return p;
  std::vector<float> c[8];
  std::vector<uint8_t> state;
  std::vector<uint32_t> seed;
  w->solver.download_particles(c[0], c[1], c[2], c[3], c[4], c[5], c[6], c[7], state, seed);
  p.count = c[0].size();
  for (const std::vector<float>& v : c) p.hash = fnv(p.hash, v);
  p.hash = fnv(fnv(p.hash, state), seed);
  return p;
}

template <class T>
void put(std::string& s, const T& v) {
  s.append(reinterpret_cast<const char*>(&v), sizeof(v));
}
void put_channel(std::string& s, const OndrixGpuCollider& c) {
  const auto& m = c.state();
  put(s, m.domain_min);
  put(s, m.has_mesh);
  put(s, m.has_sdf_grid);
  put(s, m.num_triangles);
}

// What a refused call could have changed in the objects of one context, object by object.
std::vector<std::string> fingerprint(const void* const objects[kSlots]) {
  std::vector<std::string> out(kSlots);
  RegistryLock lock(g_registry_mutex);
  if (const OndrixContext_t* c = find_live_context_locked(static_cast<OndrixContextHandle>(const_cast<void*>(objects[kContext])))) {
    put(out[kContext], c->registry.size());
    for (const RegistrySlot& slot : c->registry) put(out[kContext], slot.handle), put(out[kContext], slot.live);
  }
  for (const Slot slot : {kFluid, kFresh, kPending}) {
    const auto* f = static_cast<const OndrixFluid_t*>(validate_handle_locked(objects[slot], ONDRIX_KIND_FLUID));
    std::string& s = out[slot];
    if (f == nullptr) continue;
    put(s, f->desc);
    put(s, f->source_token), put(s, f->collider_token), put(s, f->force_token), put(s, f->ww_token);
    put(s, f->live_token), put(s, f->run);
    put(s, f->solver_initialized), put(s, f->needs_reinit), put(s, f->has_stepped), put(s, f->simulation_lost);
    put(s, f->last_frame), put(s, f->sim_time_s);
    put(s, f->forces_desc), put(s, f->has_air_advect_desc), put(s, f->air_advect_desc);
    put(s, f->has_ww_emit_control), put(s, f->ww_emit_control);
    put(s, f->surface_tension_enabled), put(s, f->surface_tension_sigma), put(s, f->surface_tension_mode);
    put(s, f->collider_triangles), put(s, f->emitter_mesh_triangles), put(s, f->sink_mesh_triangles);
    put(s, f->gpu_forces.host_items.size()), put(s, f->gpu_forces.num_segments);
    put_channel(s, f->collider_channel), put_channel(s, f->emitter_mesh_channel), put_channel(s, f->sink_mesh_channel);
    const Particles p = fluid_particles(f);
    put(s, p.count), put(s, p.hash);
  }
  for (const Slot slot : {kBound, kLone}) {
    const auto* w = static_cast<const OndrixWW_t*>(validate_handle_locked(objects[slot], ONDRIX_KIND_WHITEWATER));
    std::string& s = out[slot];
    if (w == nullptr) continue;
    put(s, w->desc);
    put(s, w->fluid_token), put(s, w->collider_token), put(s, w->domain_origin);
    put(s, w->grid_nx), put(s, w->grid_ny), put(s, w->grid_nz), put(s, w->grid_dx);
    put(s, w->solver_ready), put(s, w->frame), put(s, w->last_frame), put(s, w->sim_time);
    put(s, w->spray_count), put(s, w->foam_count), put(s, w->bubble_count);
    put(s, w->air_advect_set), put(s, w->air_advect_desc), put(s, w->emit_control_set), put(s, w->emit_control);
    put(s, w->emit_mask_enabled), put(s, w->emit_mask_weights.size());
    put(s, w->inherit_boundaries), put(s, w->closed_boundaries_mask), put(s, w->live_token);
    put_channel(s, w->collider), put_channel(s, w->sink);
    const Particles p = ww_particles(w);
    put(s, p.count), put(s, p.hash);
  }
  if (const auto* o = static_cast<const OndrixCollider_t*>(validate_handle_locked(objects[kCollider], ONDRIX_KIND_COLLIDER))) {
    put(out[kCollider], o->revision), put(out[kCollider], o->has_hull), put(out[kCollider], o->has_pose);
    put(out[kCollider], o->has_mesh), put(out[kCollider], o->has_sdf_grid);
  }
  if (const auto* o = static_cast<const OndrixSource_t*>(validate_handle_locked(objects[kSource], ONDRIX_KIND_SOURCE))) {
    put(out[kSource], o->revision), put(out[kSource], o->tank_enabled), put(out[kSource], o->emitters.size());
    put(out[kSource], o->sinks.size()), put(out[kSource], o->uploaded_points.size());
    put(out[kSource], o->uploaded_sdf_grids.size());
  }
  if (const auto* o = static_cast<const OndrixForce_t*>(validate_handle_locked(objects[kForce], ONDRIX_KIND_FORCE))) {
    put(out[kForce], o->revision), put(out[kForce], o->procedural_forces.size());
    put(out[kForce], o->has_velocity_field);
  }
  if (const auto* o = static_cast<const OndrixMesh_t*>(validate_handle_locked(objects[kMesher], ONDRIX_KIND_MESH))) {
    std::string& s = out[kMesher];
    put(s, o->desc), put(s, o->vel_mask), put(s, o->vel_smooth), put(s, o->csg);
    put(s, o->has_mesh), put(s, o->last_vertex_count), put(s, o->last_triangle_count);
    put(s, o->sdf_grid.active), put(s, o->sdf_grid.nx);
    put_channel(s, o->collider);
  }
  for (const Slot slot : {kCache, kBare}) {
    auto* o = static_cast<OndrixCache_t*>(validate_handle_locked(objects[slot], ONDRIX_KIND_CACHE));
    if (o == nullptr) continue;
    OndrixCacheStatus status{};
    o->engine.fill_status(&status);
    put(out[slot], o->desc.mode), put(out[slot], o->desc.ring_slots), put(out[slot], status);
    put(out[slot], o->engine.mode()), put(out[slot], o->engine.frame_exists(7));
  }
  return out;
}

// ---- The calls ----------------------------------------------------------------------------------

// The arguments of one call: the scene's handles with at most one spoiled, and its records
// (each copied, at most one spoiled).
struct Args {
  const void* h[kSlots] = {};
  uint64_t token = 0;
  int spoiled_record = -1;  // index of the spoiled record argument, -1: none
  uint32_t record_spoil = 0;
  uint32_t value_spoil = 0;  // the spoiled value (ValueSpoil), 0: none
  mutable std::vector<std::vector<unsigned char>> copies;

  template <class H>
  H at(Slot s) const {
    return static_cast<H>(const_cast<void*>(h[s]));
  }
  // A frame's time, and the array arguments behind a count.
  float time() const { return value_spoil == kTimeNaN ? NAN : value_spoil == kTimeInfinite ? INFINITY : 0.0f; }
  template <class T>
  T* points(T* p) const {
    return value_spoil == kNoPoints ? nullptr : p;
  }
  template <class T>
  T* indices(T* p) const {
    return value_spoil == kNoIndices ? nullptr : p;
  }
  // The arrays of the records that hold them.
  void arrays(OndrixMeshHostView& v) const {
    v.positions_xyz = points(v.positions_xyz), v.tri_indices = indices(v.tri_indices);
  }
  void arrays(OndrixColliderMeshDesc& d) const {
    d.pos_xyz = points(d.pos_xyz), d.tri_indices = indices(d.tri_indices);
  }
  void arrays(OndrixEmitterMeshDesc& d) const { d.positions = points(d.positions), d.indices = indices(d.indices); }
  void arrays(OndrixSinkMeshDesc& d) const { d.positions = points(d.positions), d.indices = indices(d.indices); }
  void arrays(OndrixPointSourceDesc& d) const { d.positions = points(d.positions); }
  template <class T>
  void arrays(T&) const {}
  // Record argument number `index` of the call: a copy of `good`, or its spoiled form.
  template <class T>
  T* rec(const T& good, int index) const {
    static_assert(offsetof(T, struct_size) == 0, "records open with their size");
    if (index == spoiled_record && record_spoil == kNullRecord) return nullptr;
    copies.emplace_back(sizeof(T) + 16);
    T* copy = reinterpret_cast<T*>(copies.back().data());
    std::memcpy(static_cast<void*>(copy), &good, sizeof(T));
    if (index == spoiled_record) copy->struct_size = static_cast<uint32_t>(sizeof(T) + 8);
    arrays(*copy);
    return copy;
  }
};

struct Row {
  const char* call;
  std::vector<std::pair<Slot, uint32_t>> handles;  // each handle argument and how it may be spoiled
  uint32_t token_spoils;                           // how the live token argument may be spoiled
  std::vector<uint32_t> records;                   // each record argument and how it may be spoiled
  bool refused_as_given;                           // the call refuses its values as they stand
  std::function<int32_t(const Args&)> run;
  uint32_t values = 0;                             // how its values may be spoiled (ValueSpoil)
};

// The records the calls are given (each accepted as it stands), and the values some calls
// refuse as they stand.
struct Inputs : CallRecords {
  Inputs() {
    fluid_desc = scene_fluid_desc();
    ww_desc = scene_ww_desc(0);
    mesher_desc.voxel_scale = 0.5f;  // not the mesher's own descriptor
    request.output_path_utf8 = "/nonexistent/ondrix_refused.ply";
    bad_triangle = triangle;
    bad_triangle.tri_indices = past_vertices;
    bad_emitter_mesh = emitter_mesh;
    bad_emitter_mesh.indices = past_vertices;
    triangle_view = mesh_view;
    triangle_view.vertex_count = 3;
    triangle_view.triangle_count = 1;
    triangle_view.positions_xyz = corners;
    triangle_view.tri_indices = indices;
  }
  OndrixMeshHostView triangle_view;  // a mesh to write
  uint32_t past_vertices[3] = {0, 1, 7};  // an index past the triangle's three vertices
  OndrixColliderMeshDesc bad_triangle;
  OndrixEmitterMeshDesc bad_emitter_mesh;
  float weights[1] = {1.0f};
  float not_finite[6] = {NAN, 0.0f, 0.0f, 0.0f, INFINITY, 0.0f};
  float far_origin[3] = {0.0f, 1e30f, 0.0f};  // a grid corner no float position near it resolves
  int32_t past_last_frame = kWhitewaterLastFrame + 1;
  const char* missing_file = "/nonexistent/ondrix_refused.oxc";
};

std::vector<Row> header_calls(const Inputs& in) {
  using H = const Args&;
  const auto fluid = [](H a) { return a.at<OndrixFluidHandle>(kFluid); };
  const auto fresh = [](H a) { return a.at<OndrixFluidHandle>(kFresh); };
  const auto pending = [](H a) { return a.at<OndrixFluidHandle>(kPending); };
  const auto bound = [](H a) { return a.at<OndrixWhitewaterHandle>(kBound); };
  const auto lone = [](H a) { return a.at<OndrixWhitewaterHandle>(kLone); };
  const auto mesher = [](H a) { return a.at<OndrixMesherHandle>(kMesher); };
  const auto cache = [](H a) { return a.at<OndrixCacheHandle>(kCache); };
  const auto source = [](H a) { return a.at<OndrixSourceHandle>(kSource); };
  const auto collider = [](H a) { return a.at<OndrixColliderHandle>(kCollider); };
  const auto force = [](H a) { return a.at<OndrixForceHandle>(kForce); };
  const auto context = [](H a) { return a.at<OndrixContextHandle>(kContext); };
  const Inputs* i = &in;
  return {
      // ---- Contexts, tokens and creation
      {"ondrix_context_synchronize", {{kContext, kObject}}, 0, {}, false,
       [=](H a) { return ondrix_context_synchronize(context(a)); }},
      {"ondrix_context_get_telemetry", {{kContext, kObject}}, 0, {kRequired}, false,
       [=](H a) { return ondrix_context_get_telemetry(context(a), a.rec(i->info, 0)); }},
      {"ondrix_export_vram_token", {{kContext, kObject}, {kFluid, kPartner}}, 0, {}, false,
       [=](H a) {
         OndrixVramToken t{};
         return ondrix_export_vram_token(context(a), ONDRIX_KIND_FLUID, fluid(a), &t);
       }},
      {"ondrix_create_flip_solver", {{kContext, kObject}}, 0, {kSized}, false,
       [=](H a) {
         OndrixFluidHandle f = nullptr;
         return ondrix_create_flip_solver(context(a), a.rec(i->fluid_desc, 0), &f);
       }},
      {"ondrix_create_whitewater", {{kContext, kObject}}, 0, {kSized}, false,
       [=](H a) {
         OndrixWhitewaterHandle w = nullptr;
         return ondrix_create_whitewater(context(a), a.rec(i->ww_desc, 0), &w);
       }},
      {"ondrix_ww_create", {{kContext, kObject}}, 0, {kSized}, false,
       [=](H a) {
         OndrixWhitewaterHandle w = nullptr;
         return ondrix_ww_create(context(a), a.rec(i->ww_desc, 0), &w);
       }},
      {"ondrix_create_mesher", {{kContext, kObject}}, 0, {kSized}, false,
       [=](H a) {
         OndrixMesherHandle m = nullptr;
         return ondrix_create_mesher(context(a), a.rec(i->mesher_desc, 0), &m);
       }},
      {"ondrix_mesher_create", {{kContext, kObject}}, 0, {}, false,
       [=](H a) {
         OndrixMesherHandle m = nullptr;
         return ondrix_mesher_create(context(a), &m);
       }},
      {"ondrix_create_cache", {{kContext, kObject}}, 0, {kSized}, false,
       [=](H a) {
         OndrixCacheHandle c = nullptr;
         return ondrix_create_cache(context(a), a.rec(i->cache_desc, 0), &c);
       }},
      {"ondrix_create_source", {{kContext, kObject}}, 0, {}, false,
       [=](H a) {
         OndrixSourceHandle s = nullptr;
         return ondrix_create_source(context(a), &s);
       }},
      {"ondrix_create_collider", {{kContext, kObject}}, 0, {}, false,
       [=](H a) {
         OndrixColliderHandle c = nullptr;
         return ondrix_create_collider(context(a), &c);
       }},
      {"ondrix_create_force", {{kContext, kObject}}, 0, {}, false,
       [=](H a) {
         OndrixForceHandle f = nullptr;
         return ondrix_create_force(context(a), &f);
       }},
      {"ondrix_get_live_token", {{kFluid, kObject}}, 0, {}, false,
       [=](H a) {
         uint64_t t = 0;
         return ondrix_get_live_token(fluid(a), &t);
       }},

      // ---- The fluid
      {"ondrix_flip_reset", {{kFluid, kObject}}, 0, {kSized}, false,
       [=](H a) { return ondrix_flip_reset(fluid(a), a.rec(i->fluid_desc, 0)); }},
      {"ondrix_flip_update_params", {{kFluid, kObject}}, 0, {kRequired}, false,
       [=](H a) { return ondrix_flip_update_params(fluid(a), a.rec(i->fluid_desc, 0)); }},
      {"ondrix_flip_set_sources", {{kFluid, kObject}, {kSource, kOptional}}, 0, {}, false,
       [=](H a) { return ondrix_flip_set_sources(fluid(a), source(a)); }},
      {"ondrix_flip_set_colliders", {{kFluid, kObject}, {kCollider, kOptional}}, 0, {}, false,
       [=](H a) { return ondrix_flip_set_colliders(fluid(a), collider(a)); }},
      {"ondrix_flip_set_forces", {{kFluid, kObject}, {kForce, kOptional}}, 0, {}, false,
       [=](H a) { return ondrix_flip_set_forces(fluid(a), force(a)); }},
      {"ondrix_set_collider_mesh", {{kFluid, kObject}}, 0, {kSized}, false,
       [=](H a) { return ondrix_set_collider_mesh(fluid(a), a.rec(i->triangle, 0)); }, kMeshArrays},
      {"ondrix_set_collider_mesh (an index past the vertices)", {}, 0, {}, true,
       [=](H a) { return ondrix_set_collider_mesh(fluid(a), a.rec(i->bad_triangle, 0)); }},
      {"ondrix_set_collider_sdf_grid", {{kFluid, kObject}}, 0, {}, false,
       [=](H a) {
         return ondrix_set_collider_sdf_grid(fluid(a), i->grid8, nullptr, nullptr, nullptr, 2, 2, 2, 0);
       }},
      {"ondrix_set_collider_sdf_grid (a grid not the fluid's)", {}, 0, {}, true,
       [=](H a) {
         return ondrix_set_collider_sdf_grid(fluid(a), i->grid8, nullptr, nullptr, nullptr, 2, 2, 2, 0);
       }},
      {"ondrix_set_emitter_mesh", {{kFluid, kObject}}, 0, {kSized}, false,
       [=](H a) { return ondrix_set_emitter_mesh(fluid(a), a.rec(i->emitter_mesh, 0)); }, kMeshArrays},
      {"ondrix_set_emitter_mesh (an index past the vertices)", {}, 0, {}, true,
       [=](H a) { return ondrix_set_emitter_mesh(fluid(a), a.rec(i->bad_emitter_mesh, 0)); }},
      {"ondrix_set_sink_mesh", {{kFluid, kObject}}, 0, {kSized}, false,
       [=](H a) { return ondrix_set_sink_mesh(fluid(a), a.rec(i->sink_mesh, 0)); }, kMeshArrays},
      {"ondrix_set_surface_tension", {{kFluid, kObject}}, 0, {}, false,
       [=](H a) { return ondrix_set_surface_tension(fluid(a), 1, 1, 0.07f); }},
      {"ondrix_flip_get_telemetry", {{kFluid, kObject}}, 0, {kRequired}, false,
       [=](H a) { return ondrix_flip_get_telemetry(fluid(a), a.rec(i->info, 0)); }},
      {"ondrix_flip_step_frame", {{kFluid, kObject}}, 0, {}, false,
       [=](H a) { return ondrix_flip_step_frame(fluid(a), 9, 0.0f); }},
      {"ondrix_flip_step_frame (a negative frame)", {}, 0, {}, true,
       [=](H a) { return ondrix_flip_step_frame(fluid(a), -1, 0.0f); }},
      {"ondrix_flip_step_frame (a frame past the last its whitewater numbers)", {}, 0, {}, true,
       [=](H a) { return ondrix_flip_step_frame(fluid(a), i->past_last_frame, 0.0f); }},
      {"ondrix_download_viewport_thinned", {{kFluid, kObject}}, 0, {kSized, kRequired}, false,
       [=](H a) {
         return ondrix_download_viewport_thinned(fluid(a), a.rec(i->download, 0), a.rec(i->particle_view, 1));
       }},
      {"ondrix_download_field_slice", {{kFresh, kObject}}, 0, {}, false,
       [=](H a) {
         int32_t w = 0, h = 0;
         std::vector<float> slice(16 * 11);
         return ondrix_download_field_slice(fresh(a), ONDRIX_FIELD_LEVEL_SET, 2, 0, slice.data(), slice.size(), &w, &h);
       }},
      {"ondrix_download_field_slice (a bad axis)", {}, 0, {}, true,
       [=](H a) {
         int32_t w = 0, h = 0;
         float slice[64];
         return ondrix_download_field_slice(fresh(a), ONDRIX_FIELD_LEVEL_SET, 3, 0, slice, 64, &w, &h);
       }},
      {"ondrix_download_field_slice (a slice past the grid)", {}, 0, {}, true,
       [=](H a) {
         int32_t w = 0, h = 0;
         float slice[64];
         return ondrix_download_field_slice(fresh(a), ONDRIX_FIELD_LEVEL_SET, 2, 8, slice, 64, &w, &h);
       }},
      {"ondrix_download_field_slice (a buffer too small)", {}, 0, {}, true,
       [=](H a) {
         int32_t w = 0, h = 0;
         float slice[64];
         return ondrix_download_field_slice(fresh(a), ONDRIX_FIELD_LEVEL_SET, 2, 0, slice, 64, &w, &h);
       }},
      {"ondrix_download_field_slice (a field it has not)", {}, 0, {}, true,
       [=](H a) {
         int32_t w = 0, h = 0;
         std::vector<float> slice(16 * 11);
         return ondrix_download_field_slice(fresh(a), 0x80000000u, 2, 0, slice.data(), slice.size(), &w, &h);
       }},
      {"ondrix_fetch_mesh_host", {{kFluid, kObject}}, 0, {kRequired}, false,
       [=](H a) { return ondrix_fetch_mesh_host(fluid(a), a.rec(i->mesh_view, 0)); }},
      {"ondrix_set_forces_config", {{kFluid, kObject}}, 0, {kSized}, false,
       [=](H a) { return ondrix_set_forces_config(fluid(a), a.rec(i->forces, 0)); }},
      {"ondrix_set_force_array", {{kFluid, kObject}}, 0, {}, false,
       [=](H a) { return ondrix_set_force_array(fluid(a), a.points(&i->force_item), 1); }, kNoPoints},
      {"ondrix_set_force_array (a negative count)", {}, 0, {}, true,
       [=](H a) { return ondrix_set_force_array(fluid(a), &i->force_item, -1); }},
      {"ondrix_set_curve_force_geometry", {{kFluid, kObject}}, 0, {kSized}, false,
       [=](H a) { return ondrix_set_curve_force_geometry(fluid(a), a.rec(i->curve, 0)); }},
      {"ondrix_set_curve_force_pro", {{kFluid, kObject}}, 0, {kSized}, false,
       [=](H a) { return ondrix_set_curve_force_pro(fluid(a), a.rec(i->curve_pro, 0)); }},
      {"ondrix_set_vector_field", {{kFluid, kObject}}, 0, {kSized}, false,
       [=](H a) { return ondrix_set_vector_field(fluid(a), 0, a.rec(i->vector_field, 0)); }},
      {"ondrix_set_vector_field (a bad slot)", {}, 0, {}, true,
       [=](H a) { return ondrix_set_vector_field(fluid(a), 2, a.rec(i->vector_field, 0)); }},
      {"ondrix_set_air_advect_config", {{kFluid, kObject}}, 0, {kSized}, false,
       [=](H a) { return ondrix_set_air_advect_config(fluid(a), a.rec(i->air, 0)); }},
      {"ondrix_set_ww_emit_control", {{kFluid, kObject}}, 0, {kSized}, false,
       [=](H a) { return ondrix_set_ww_emit_control(fluid(a), a.rec(i->emit_control, 0)); }},
      {"ondrix_get_air_field_stats", {{kFluid, kObject}}, 0, {kRequired}, false,
       [=](H a) { return ondrix_get_air_field_stats(fluid(a), a.rec(i->stats, 0)); }},

      // ---- The whitewaters
      {"ondrix_whitewater_update_params", {{kBound, kObject}}, 0, {kRequired}, false,
       [=](H a) { return ondrix_whitewater_update_params(bound(a), a.rec(i->ww_desc, 0)); }},
      {"ondrix_whitewater_reset", {{kBound, kObject}}, 0, {kSized}, false,
       [=](H a) { return ondrix_whitewater_reset(bound(a), a.rec(i->ww_desc, 0)); }},
      {"ondrix_ww_reset", {{kLone, kObject}}, 0, {kSized}, false,
       [=](H a) { return ondrix_ww_reset(lone(a), a.rec(i->ww_desc, 0)); }},
      {"ondrix_whitewater_bind_fluid (the bound one to another fluid)",
       {{kBound, kObject}, {kFresh, kPartner}, {kCollider, kOptional}}, 0, {}, false,
       [=](H a) { return ondrix_whitewater_bind_fluid(bound(a), fresh(a), collider(a)); }},
      {"ondrix_whitewater_bind_fluid (the lone one)", {{kLone, kObject}, {kFluid, kPartner}, {kCollider, kOptional}},
       0, {}, false, [=](H a) { return ondrix_whitewater_bind_fluid(lone(a), fluid(a), collider(a)); }},
      {"ondrix_whitewater_step_frame", {{kBound, kObject}}, 0, {}, false,
       [=](H a) { return ondrix_whitewater_step_frame(bound(a), 9, 0.0f); }},
      {"ondrix_whitewater_step_frame (unbound)", {}, 0, {}, true,
       [=](H a) { return ondrix_whitewater_step_frame(lone(a), 9, 0.0f); }},
      {"ondrix_whitewater_step_frame (a frame past the last a whitewater numbers)", {}, 0, {}, true,
       [=](H a) { return ondrix_whitewater_step_frame(bound(a), i->past_last_frame, 0.0f); }},
      {"ondrix_ww_set_air_advect_config", {{kBound, kObject}}, 0, {kSized}, false,
       [=](H a) { return ondrix_ww_set_air_advect_config(bound(a), a.rec(i->air, 0)); }},
      {"ondrix_ww_set_emit_control", {{kBound, kObject}}, 0, {kSized}, false,
       [=](H a) { return ondrix_ww_set_emit_control(bound(a), a.rec(i->emit_control, 0)); }},
      {"ondrix_ww_set_emit_mask_points", {{kLone, kObject}}, 0, {}, false,
       [=](H a) { return ondrix_ww_set_emit_mask_points(lone(a), i->xyz, i->weights, 1); }},  // null arrays clear
      {"ondrix_ww_set_domain_boundaries", {{kLone, kObject}}, 0, {}, false,
       [=](H a) { return ondrix_ww_set_domain_boundaries(lone(a), 0, 1); }},
      {"ondrix_ww_set_sink_mesh", {{kLone, kObject}}, 0, {kSized}, false,
       [=](H a) { return ondrix_ww_set_sink_mesh(lone(a), a.rec(i->sink_mesh, 0)); }, kMeshArrays},
      {"ondrix_ww_set_collider_mesh", {{kLone, kObject}}, 0, {kSized}, false,
       [=](H a) { return ondrix_ww_set_collider_mesh(lone(a), a.rec(i->triangle, 0)); }, kMeshArrays},
      {"ondrix_ww_set_collider_mesh (an index past the vertices)", {}, 0, {}, true,
       [=](H a) { return ondrix_ww_set_collider_mesh(lone(a), a.rec(i->bad_triangle, 0)); }},
      {"ondrix_ww_set_collider_sdf_grid", {{kLone, kObject}}, 0, {}, false,
       [=](H a) { return ondrix_ww_set_collider_sdf_grid(lone(a), i->grid8, nullptr, nullptr, nullptr, 2, 2, 2); }},
      {"ondrix_whitewater_get_telemetry", {{kBound, kObject}}, 0, {kRequired}, false,
       [=](H a) { return ondrix_whitewater_get_telemetry(bound(a), a.rec(i->info, 0)); }},
      {"ondrix_ww_get_air_field_stats", {{kBound, kObject}}, 0, {kRequired}, false,
       [=](H a) { return ondrix_ww_get_air_field_stats(bound(a), a.rec(i->stats, 0)); }},
      {"ondrix_download_ww_viewport_thinned", {{kBound, kObject}}, 0, {kSized, kRequired}, false,
       [=](H a) {
         return ondrix_download_ww_viewport_thinned(bound(a), a.rec(i->download, 0), a.rec(i->particle_view, 1));
       }},
      {"ondrix_ww_step_external_points", {{kLone, kObject}}, 0, {}, false,
       [=](H a) {
         return ondrix_ww_step_external_points(lone(a), a.points(i->xyz), nullptr, 1, i->xyz, 2, 2, 2, 0.1f, 0.04f, 1);
       },
       kNoPoints},
      {"ondrix_ww_step_external_points (a one-cell grid)", {}, 0, {}, true,
       [=](H a) { return ondrix_ww_step_external_points(lone(a), i->xyz, nullptr, 1, i->xyz, 1, 2, 2, 0.1f, 0.04f, 1); }},
      {"ondrix_ww_step_external_points (an origin not finite)", {}, 0, {}, true,
       [=](H a) {
         return ondrix_ww_step_external_points(lone(a), i->xyz, nullptr, 1, i->not_finite, 2, 2, 2, 0.1f, 0.04f, 1);
       }},
      {"ondrix_ww_step_external_points (an origin past float reach)", {}, 0, {}, true,
       [=](H a) {
         return ondrix_ww_step_external_points(lone(a), i->xyz, nullptr, 1, i->far_origin, 2, 2, 2, 0.1f, 0.04f, 1);
       }},
      {"ondrix_ww_step_external_fields", {{kLone, kObject}}, 0, {}, false,
       [=](H a) {
         return ondrix_ww_step_external_fields(lone(a), i->grid8, nullptr, nullptr, nullptr, i->xyz, 2, 2, 2, 0.1f,
                                               0.04f, 1);
       }},
      {"ondrix_ww_step_external_fields (an origin past float reach)", {}, 0, {}, true,
       [=](H a) {
         return ondrix_ww_step_external_fields(lone(a), i->grid8, nullptr, nullptr, nullptr, i->far_origin, 2, 2, 2,
                                               0.1f, 0.04f, 1);
       }},
      {"ondrix_ww_step_from_host_points", {{kLone, kObject}}, 0, {kSized, kSized}, false,
       [=](H a) {
         return ondrix_ww_step_from_host_points(lone(a), a.points(i->xyz), nullptr, 1, 0.1f, nullptr, nullptr, 0.04f,
                                                a.rec(i->ww_desc, 0), a.rec(i->particle_view, 1));
       },
       kNoPoints},
      {"ondrix_ww_step_from_oxc", {{kLone, kObject}}, 0, {kSized, kSized}, true,
       [=](H a) {
         return ondrix_ww_step_from_oxc(lone(a), i->missing_file, 0.04f, a.rec(i->ww_desc, 0), a.rec(i->particle_view, 1));
       }},
      {"ondrix_ww_step_from_live_token", {{kLone, kObject}}, kNull | kDead, {kSized, kSized}, false,
       [=](H a) {
         return ondrix_ww_step_from_live_token(lone(a), a.token, 0.0f, a.rec(i->ww_desc, 0), a.rec(i->particle_view, 1));
       }},
      {"ondrix_ww_eval_emission_preview", {{kLone, kDead | kKind}}, kDead, {kSized, kSized}, false,
       [=](H a) {
         float weight = 0.0f;
         return ondrix_ww_eval_emission_preview(lone(a), a.token, i->xyz, nullptr, nullptr, 1, nullptr, 0, 0, 0, 0.0f,
                                                0.0f, a.rec(i->ww_desc, 0), a.rec(i->emit_control, 1), &weight);
       }},
      {"ondrix_ww_eval_emission_preview (neither whitewater nor token)", {}, 0, {}, true,
       [=](H a) {
         float weight = 0.0f;
         return ondrix_ww_eval_emission_preview(nullptr, 0, i->xyz, nullptr, nullptr, 1, nullptr, 0, 0, 0, 0.0f, 0.0f,
                                                nullptr, nullptr, &weight);
       }},

      // ---- The mesher
      {"ondrix_mesher_update_params", {{kMesher, kObject}}, 0, {kRequired}, false,
       [=](H a) { return ondrix_mesher_update_params(mesher(a), a.rec(i->mesher_desc, 0)); }},
      {"ondrix_mesher_build_from_fluid", {{kMesher, kObject}, {kFluid, kPartner}}, 0, {}, true,
       [=](H a) { return ondrix_mesher_build_from_fluid(mesher(a), fluid(a)); }},
      {"ondrix_mesher_run_from_oxc", {{kMesher, kObject}}, 0, {kRequired}, true,
       [=](H a) { return ondrix_mesher_run_from_oxc(mesher(a), i->missing_file, nullptr, a.rec(i->mesh_view, 0)); }},
      {"ondrix_mesher_run_from_host_points_vel", {{kMesher, kObject}}, 0, {kRequired}, false,
       [=](H a) {
         return ondrix_mesher_run_from_host_points_vel(mesher(a), a.points(i->xyz), nullptr, 1, nullptr, nullptr, 0.1f,
                                                       nullptr, a.rec(i->mesh_view, 0));
       },
       kNoPoints},
      {"ondrix_mesher_run_from_host_points", {{kMesher, kObject}}, 0, {kRequired}, false,
       [=](H a) {
         return ondrix_mesher_run_from_host_points(mesher(a), a.points(i->xyz), 1, nullptr, nullptr, 0.1f, nullptr,
                                                   a.rec(i->mesh_view, 0));
       },
       kNoPoints},
      {"ondrix_mesher_mesh_external_points", {{kMesher, kObject}}, 0, {kSized}, false,
       [=](H a) {
         return ondrix_mesher_mesh_external_points(mesher(a), a.points(i->xyz), nullptr, nullptr, 1,
                                                   a.rec(i->mesher_desc, 0), 0.1f);
       },
       kNoPoints},
      {"ondrix_mesher_mesh_external_points (no finite point)", {}, 0, {}, true,
       [=](H a) {
         return ondrix_mesher_mesh_external_points(mesher(a), i->not_finite, nullptr, nullptr, 2, a.rec(i->mesher_desc, 0),
                                                   0.1f);
       }},
      {"ondrix_mesher_run_from_live_token", {{kMesher, kObject}}, kNull | kDead, {kRequired}, false,
       [=](H a) { return ondrix_mesher_run_from_live_token(mesher(a), a.token, nullptr, a.rec(i->mesh_view, 0)); }},
      {"ondrix_mesher_get_mesh_view", {{kMesher, kObject}}, 0, {kRequired}, false,
       [=](H a) { return ondrix_mesher_get_mesh_view(mesher(a), a.rec(i->mesh_view, 0)); }},
      {"ondrix_mesher_get_info", {{kMesher, kObject}}, 0, {kRequired}, false,
       [=](H a) { return ondrix_mesher_get_info(mesher(a), a.rec(i->mesh_info, 0)); }},
      {"ondrix_mesher_download_mesh", {{kMesher, kObject}}, 0, {kRequired}, false,
       [=](H a) { return ondrix_mesher_download_mesh(mesher(a), a.rec(i->host_mesh, 0)); }},
      {"ondrix_mesher_get_smooth_mask_view", {{kMesher, kObject}}, 0, {}, false,
       [=](H a) {
         const float* mask = nullptr;
         uint32_t count = 0;
         return ondrix_mesher_get_smooth_mask_view(mesher(a), &mask, &count);
       }},
      {"ondrix_mesher_set_velocity_mask", {{kMesher, kObject}}, 0, {kSized}, false,
       [=](H a) { return ondrix_mesher_set_velocity_mask(mesher(a), a.rec(i->vel_mask, 0)); }},
      {"ondrix_mesher_set_vel_smooth_params", {{kMesher, kObject}}, 0, {}, false,
       [=](H a) { return ondrix_mesher_set_vel_smooth_params(mesher(a), 1, 0, 0, 0.1f, 1.0f, 0.5f); }},
      {"ondrix_mesher_set_csg_and_trim", {{kMesher, kObject}}, 0, {}, false,
       [=](H a) { return ondrix_mesher_set_csg_and_trim(mesher(a), 1, 1, 63, 0.0f); }},
      {"ondrix_mesher_set_collider_mesh", {{kMesher, kObject}}, 0, {kSized}, false,
       [=](H a) { return ondrix_mesher_set_collider_mesh(mesher(a), a.rec(i->triangle, 0)); }, kMeshArrays},
      {"ondrix_mesher_set_collider_mesh (an index past the vertices)", {}, 0, {}, true,
       [=](H a) { return ondrix_mesher_set_collider_mesh(mesher(a), a.rec(i->bad_triangle, 0)); }},
      {"ondrix_mesher_set_collider_sdf_grid", {{kMesher, kObject}}, 0, {}, false,
       [=](H a) { return ondrix_mesher_set_collider_sdf_grid(mesher(a), i->grid8, 2, 2, 2, i->xyz, 0.1f); }},

      // ---- Sources, colliders and forces
      {"ondrix_source_clear", {{kSource, kObject}}, 0, {}, false,
       [=](H a) { return ondrix_source_clear(source(a)); }},
      {"ondrix_source_set_tank", {{kSource, kObject}}, 0, {kRequired}, false,
       [=](H a) { return ondrix_source_set_tank(source(a), a.rec(i->tank, 0)); }},
      {"ondrix_source_add_emitter", {{kSource, kObject}}, 0, {kRequired}, false,
       [=](H a) { return ondrix_source_add_emitter(source(a), a.rec(i->emitter, 0)); }},
      {"ondrix_source_add_sink", {{kSource, kObject}}, 0, {kRequired}, false,
       [=](H a) { return ondrix_source_add_sink(source(a), a.rec(i->sink, 0)); }},
      {"ondrix_source_upload_particles", {{kSource, kObject}}, 0, {kRequired}, false,
       [=](H a) { return ondrix_source_upload_particles(source(a), a.rec(i->points, 0)); }, kNoPoints},
      {"ondrix_source_upload_sdf_grid", {{kSource, kObject}}, 0, {kRequired}, false,
       [=](H a) { return ondrix_source_upload_sdf_grid(source(a), a.rec(i->volume, 0)); }},
      {"ondrix_collider_set_analytic_hull", {{kCollider, kObject}}, 0, {kRequired}, false,
       [=](H a) { return ondrix_collider_set_analytic_hull(collider(a), a.rec(i->hull, 0)); }},
      {"ondrix_collider_update_pose", {{kCollider, kObject}}, 0, {kRequired}, false,
       [=](H a) { return ondrix_collider_update_pose(collider(a), a.rec(i->pose, 0)); }},
      {"ondrix_collider_set_mesh", {{kCollider, kObject}}, 0, {kRequired}, false,
       [=](H a) { return ondrix_collider_set_mesh(collider(a), a.rec(i->triangle, 0)); }, kMeshArrays},
      {"ondrix_collider_upload_sdf_grid", {{kCollider, kObject}}, 0, {}, false,
       [=](H a) {
         return ondrix_collider_upload_sdf_grid(collider(a), 2, 2, 2, 0.1f, i->xyz, i->grid8, nullptr, 0.0f);
       }},
      {"ondrix_force_clear", {{kForce, kObject}}, 0, {}, false, [=](H a) { return ondrix_force_clear(force(a)); }},
      {"ondrix_force_add_procedural", {{kForce, kObject}}, 0, {kRequired}, false,
       [=](H a) { return ondrix_force_add_procedural(force(a), a.rec(i->procedural, 0)); }},
      {"ondrix_force_upload_velocity_field", {{kForce, kObject}}, 0, {kRequired}, false,
       [=](H a) { return ondrix_force_upload_velocity_field(force(a), a.rec(i->velocity_field, 0)); }},

      // ---- The cache
      {"ondrix_set_cache_config", {{kCache, kObject}}, 0, {kRequired}, false,
       [=](H a) { return ondrix_set_cache_config(cache(a), a.rec(i->cache_desc, 0)); }},
      {"ondrix_cache_write_frame", {{kCache, kObject}, {kFresh, kOptional}, {kBound, kOptional}}, 0, {}, false,
       [=](H a) { return ondrix_cache_write_frame(cache(a), fresh(a), bound(a), 7, a.time()); }, kTimed},
      {"ondrix_cache_write_frame (the fluid with a change pending)", {{kPending, kOptional}}, 0, {}, false,
       [=](H a) { return ondrix_cache_write_frame(cache(a), pending(a), nullptr, 7, a.time()); }, kTimed},
      {"ondrix_cache_write_frame_signed", {{kCache, kObject}, {kFresh, kOptional}, {kBound, kOptional}}, 0, {}, false,
       [=](H a) { return ondrix_cache_write_frame_signed(cache(a), fresh(a), bound(a), 7, a.time(), 7); }, kTimed},
      {"ondrix_cache_write_frame_signed (the fluid with a change pending)", {{kPending, kOptional}}, 0, {}, false,
       [=](H a) { return ondrix_cache_write_frame_signed(cache(a), pending(a), nullptr, 7, a.time(), 7); }, kTimed},
      {"ondrix_cache_write_mesh_frame", {{kCache, kObject}}, 0, {kRequired}, false,
       [=](H a) {
         return ondrix_cache_write_mesh_frame(cache(a), a.rec(i->triangle_view, 0), nullptr, nullptr, 0, 0.1f, a.time());
       },
       kTimed | kMeshArrays},
      {"ondrix_cache_write_mesh_frame_signed", {{kCache, kObject}}, 0, {kRequired}, false,
       [=](H a) {
         return ondrix_cache_write_mesh_frame_signed(cache(a), a.rec(i->triangle_view, 0), nullptr, nullptr, 0, 0.1f,
                                                     a.time(), 7);
       },
       kTimed | kMeshArrays},
      {"ondrix_cache_get_status", {{kCache, kObject}}, 0, {kRequired}, false,
       [=](H a) { return ondrix_cache_get_status(cache(a), a.rec(i->status, 0)); }},
      {"ondrix_cache_poll_status", {{kCache, kObject}}, 0, {kRequired}, false,
       [=](H a) { return ondrix_cache_poll_status(cache(a), a.rec(i->status, 0)); }},
      {"ondrix_cache_flush", {{kCache, kObject}}, 0, {}, false, [=](H a) { return ondrix_cache_flush(cache(a)); }},
      {"ondrix_cache_frame_signature", {{kCache, kObject}}, 0, {}, false,
       [=](H a) {
         uint32_t signature = 0;
         return ondrix_cache_frame_signature(cache(a), 0, &signature);
       }},
      {"ondrix_cache_read_frame", {{kCache, kObject}}, 0, {kRequired}, true,
       [=](H a) { return ondrix_cache_read_frame(cache(a), 0, a.rec(i->frame_view, 0)); }},
      {"ondrix_cache_read_file", {{kCache, kObject}}, 0, {kRequired}, true,
       [=](H a) { return ondrix_cache_read_file(cache(a), i->missing_file, a.rec(i->frame_view, 0)); }},
      {"ondrix_cache_get_last_mesh_smooth_mask", {{kCache, kObject}}, 0, {}, false,
       [=](H a) {
         const float* mask = nullptr;
         uint32_t count = 0;
         return ondrix_cache_get_last_mesh_smooth_mask(cache(a), &mask, &count);
       }},
      {"ondrix_cache_write_async", {{kCache, kObject}, {kFresh, kOptional}, {kBound, kPartner}}, 0, {kRequired}, false,
       [=](H a) {
         OndrixCacheWriteRequest r = i->request;
         r.target = ONDRIX_CACHE_TARGET_FLIP_WW;
         r.fluid = fresh(a);
         r.ww = bound(a);
         return ondrix_cache_write_async(cache(a), a.rec(r, 0));
       }},
      {"ondrix_cache_read_ply_frame", {{kCache, kObject}, {kFresh, kPartner}}, 0, {}, true,
       [=](H a) {
         return ondrix_cache_read_ply_frame(cache(a), "/nonexistent/ondrix_refused.ply", ONDRIX_CACHE_TARGET_FLIP,
                                            fresh(a));
       }},
      // ---- A whitewater loaded from a frame of a cache (the scene's cache has no folder)
      {"ondrix_ww_load_cache_frame", {{kLone, kObject}, {kCache, kPartner}}, 0, {}, true,
       [=](H a) { return ondrix_ww_load_cache_frame(lone(a), cache(a), 7); }},
      {"ondrix_ww_load_cache_frame (a negative frame)", {}, 0, {}, true,
       [=](H a) { return ondrix_ww_load_cache_frame(lone(a), cache(a), -1); }},
      {"ondrix_ww_load_cache_frame (a frame past the last a whitewater numbers)", {}, 0, {}, true,
       [=](H a) { return ondrix_ww_load_cache_frame(lone(a), cache(a), i->past_last_frame); }},
      // ---- The liquid before a whitewater's next external-points step
      {"ondrix_ww_set_liquid_before", {{kLone, kObject}}, 0, {}, false,
       [=](H a) { return ondrix_ww_set_liquid_before(lone(a), i->xyz, nullptr, 1, i->xyz, 2, 2, 2, 0.1f, 3); }},
      {"ondrix_ww_set_liquid_before (a negative count)", {}, 0, {}, true,
       [=](H a) { return ondrix_ww_set_liquid_before(lone(a), i->xyz, nullptr, -1, i->xyz, 2, 2, 2, 0.1f, 3); }},
      {"ondrix_ww_set_liquid_before (a one-cell grid)", {}, 0, {}, true,
       [=](H a) { return ondrix_ww_set_liquid_before(lone(a), i->xyz, nullptr, 1, i->xyz, 1, 2, 2, 0.1f, 3); }},
      {"ondrix_ww_set_liquid_before (a negative frame)", {}, 0, {}, true,
       [=](H a) { return ondrix_ww_set_liquid_before(lone(a), i->xyz, nullptr, 1, i->xyz, 2, 2, 2, 0.1f, -1); }},
      {"ondrix_ww_set_liquid_before (a frame past the last a whitewater numbers)", {}, 0, {}, true,
       [=](H a) {
         return ondrix_ww_set_liquid_before(lone(a), i->xyz, nullptr, 1, i->xyz, 2, 2, 2, 0.1f, i->past_last_frame);
       }},
      {"ondrix_ww_set_liquid_before (an origin not finite)", {}, 0, {}, true,
       [=](H a) { return ondrix_ww_set_liquid_before(lone(a), i->xyz, nullptr, 1, i->not_finite, 2, 2, 2, 0.1f, 3); }},
      {"ondrix_ww_set_liquid_before (an origin past float reach)", {}, 0, {}, true,
       [=](H a) { return ondrix_ww_set_liquid_before(lone(a), i->xyz, nullptr, 1, i->far_origin, 2, 2, 2, 0.1f, 3); }},
      {"ondrix_ww_set_liquid_before_oxc", {{kLone, kObject}}, 0, {}, true,
       [=](H a) { return ondrix_ww_set_liquid_before_oxc(lone(a), i->missing_file, 0.04f); }},
      {"ondrix_ww_set_liquid_before_oxc (no path)", {}, 0, {}, true,
       [=](H a) { return ondrix_ww_set_liquid_before_oxc(lone(a), nullptr, 0.04f); }},
      // ---- A live fluid's liquid kept for a whitewater loaded back from its cache
      {"ondrix_ww_keep_live_liquid", {{kLone, kObject}}, kNull | kDead, {kSized}, false,
       [=](H a) { return ondrix_ww_keep_live_liquid(lone(a), a.token, 3, 0.0f, a.rec(i->ww_desc, 0)); }},
      {"ondrix_ww_keep_live_liquid (a negative frame)", {}, 0, {}, true,
       [=](H a) { return ondrix_ww_keep_live_liquid(lone(a), a.token, -1, 0.0f, nullptr); }},
      {"ondrix_ww_keep_live_liquid (a frame past the last a whitewater numbers)", {}, 0, {}, true,
       [=](H a) { return ondrix_ww_keep_live_liquid(lone(a), a.token, i->past_last_frame, 0.0f, nullptr); }},
  };
}

// The codes a refusal answers with.
bool refusal_code(int32_t r) {
  return r == ONDRIX_ERR_INVALID_ARG || r == ONDRIX_ERR_INVALID_HANDLE || r == ONDRIX_ERR_ABI_MISMATCH ||
         r == ONDRIX_ERR_STALE_TOKEN || r == ONDRIX_ERR_IO_FAILURE || r == ONDRIX_ERR_NOT_IMPLEMENTED ||
         r == ONDRIX_ERR_UNSUPPORTED;
}

class RefusedCallsTest : public DeviceLayerTest {
 protected:
  // Frame `frame` of the scene: the fluid steps it with its whitewater, then the lone whitewater
  // steps on the fluid's live token. A shuffle draws each launch's permutation from the launches
  // since the order was set: set again at each frame, the frame's launches run alike in both
  // runs, whatever the sweep launched between them.
  static void advance(const Scene& s, int frame) {
    cuda_host::testing::set_execution_order(cuda_host::testing::environment_execution_order());
    SCENE_OK(ondrix_flip_step_frame(s.fluid(), frame, 0.0f));
    OndrixHostParticleView view{};
    view.struct_size = sizeof(view);
    SCENE_OK(ondrix_ww_step_from_live_token(s.lone(), s.token, 0.0f, nullptr, &view));
  }
  struct Frame {
    Particles fluid, bound, lone;
    int32_t bound_frame = 0, lone_frame = 0;
    bool operator==(const Frame& o) const {
      return fluid == o.fluid && bound == o.bound && lone == o.lone && bound_frame == o.bound_frame &&
             lone_frame == o.lone_frame;
    }
  };
  static Frame frame_of(const Scene& s) {
    Frame f;
    f.fluid = fluid_particles(record_of<OndrixFluid_t>(s.live[kFluid]));
    const OndrixWW_t* bound = record_of<OndrixWW_t>(s.live[kBound]);
    const OndrixWW_t* lone = record_of<OndrixWW_t>(s.live[kLone]);
    f.bound = ww_particles(bound);
    f.lone = ww_particles(lone);
    f.bound_frame = bound->frame;
    f.lone_frame = lone->frame;
    return f;
  }
  static std::vector<std::string> whole(const Scene& s) {
    std::vector<std::string> a = fingerprint(s.live), b = fingerprint(s.foreign);
    a.insert(a.end(), b.begin(), b.end());
    return a;
  }

  // The arguments with at most one handle, the token or one record spoiled.
  static Args given(const Scene& s) {
    Args a;
    for (int k = 0; k < kSlots; ++k) a.h[k] = s.live[k];
    a.token = s.token;
    return a;
  }
  static const void* spoiled_handle(const Scene& s, Slot slot, uint32_t how) {
    switch (how) {
      case kNull:
        return nullptr;
      case kDead:
        return s.dead[slot];
      case kKind:
        return slot == kFluid || slot == kFresh || slot == kPending ? s.live[kCollider] : s.live[kFluid];
      default:
        return s.foreign[slot];
    }
  }

  // Runs `row` with `a`; empty when it was refused and the scene is as before, else what went wrong.
  static std::string refused_unchanged(const Scene& s, const Row& row, const Args& a) {
    const std::vector<std::string> before = whole(s);
    ondrix_clear_last_error();
    const int32_t r = row.run(a);
    const std::string text = last_error();
    std::string fault;
    if (!refusal_code(r)) fault = "answered " + std::string(ondrix_result_to_string(r)) + " \"" + text + "\"";
    const std::vector<std::string> after = whole(s);
    for (size_t k = 0; k < after.size(); ++k) {
      if (after[k] == before[k]) continue;
      fault += (fault.empty() ? "" : "; ") + std::string("changed the ") + (k >= kSlots ? "other context's " : "") +
               kSlotNames[k % kSlots] + " (\"" + text + "\")";
    }
    return fault;
  }

  // A fresh fluid, and one with its change pending, again when a faulty refusal has initialised
  // or rebuilt the one there was, so that each such fault shows in the call that makes it.
  static void keep_fresh(Scene& s) {
    auto fluid = [&](Slot slot) { return static_cast<OndrixFluidHandle>(const_cast<void*>(s.live[slot])); };
    if (record_of<OndrixFluid_t>(s.live[kFresh])->solver_initialized) {
      ondrix_destroy_flip_solver(fluid(kFresh));
      const OndrixFlipSolverDesc d = scene_fluid_desc();
      OndrixFluidHandle f = nullptr;
      SCENE_OK(ondrix_create_flip_solver(s.ctx, &d, &f));
      s.live[kFresh] = f;
    }
    if (!record_of<OndrixFluid_t>(s.live[kPending])->needs_reinit) {
      ondrix_destroy_flip_solver(fluid(kPending));
      OndrixFluidHandle f = nullptr;
      make_pending(s.ctx, &f);
      s.live[kPending] = f;
    }
  }

  // Every row with each of its arguments spoiled in turn.
  static void sweep(Scene& s) {
    const Inputs inputs;
    for (const Row& row : header_calls(inputs)) {
      SCOPED_TRACE(row.call);
      // The call with the scene's arguments but for what `spoil` changes.
      const auto refused = [&](const std::string& what, const std::function<void(Args&)>& spoil) {
        keep_fresh(s);
        Args a = given(s);
        spoil(a);
        EXPECT_EQ(refused_unchanged(s, row, a), "") << what;
      };
      if (row.refused_as_given) refused("as given", [](Args&) {});
      for (const auto& [slot, spoils] : row.handles)
        for (const uint32_t how : {kNull, kDead, kKind, kForeign})
          if ((spoils & how) != 0)
            refused(std::string(kSlotNames[slot]) + " " + spoil_name(how),
                    [&, slot = slot](Args& a) { a.h[slot] = spoiled_handle(s, slot, how); });
      for (const uint32_t how : {kNull, kDead})
        if ((row.token_spoils & how) != 0)
          refused(how == kNull ? "live token 0" : "live token of a destroyed fluid",
                  [&](Args& a) { a.token = how == kNull ? 0 : s.dead_token; });
      for (const uint32_t how : {kTimeNaN, kTimeInfinite, kNoFolder, kNoPoints, kNoIndices})
        if ((row.values & how) != 0)
          refused(value_name(how), [&](Args& a) {
            a.value_spoil = how;
            if (how == kNoFolder) a.h[kCache] = s.live[kBare];
          });
      for (size_t index = 0; index < row.records.size(); ++index)
        for (const uint32_t how : {kWrongSize, kNullRecord})
          if ((row.records[index] & how) != 0)
            refused("record " + std::to_string(index) + (how == kWrongSize ? " of a wrong size" : " null"),
                    [&](Args& a) {
                      a.spoiled_record = static_cast<int>(index);
                      a.record_spoil = how;
                    });
    }
  }
};

constexpr int kFramesBefore = 12;  // at most; the run goes on until both whitewaters hold particles
constexpr int kFramesAfter = 3;

TEST_F(RefusedCallsTest, ARefusedCallChangesNothingAndTheFramesAfterAreThoseOfARunWithoutIt) {
  // The reference: the scene stepped until both whitewaters hold particles, then on.
  Scene reference;
  build_scene(reference);
  if (HasFatalFailure()) return;
  int last = 0;
  for (; last < kFramesBefore; ++last) {
    if (last > 0) advance(reference, last);
    if (HasFatalFailure()) return;
    const Frame f = frame_of(reference);
    if (f.bound.count > 0 && f.lone.count > 0) break;
  }
  ASSERT_LT(last, kFramesBefore) << "the whitewaters hold no particles";
  std::vector<Frame> expected;
  for (int frame = last + 1; frame <= last + kFramesAfter; ++frame) {
    advance(reference, frame);
    if (HasFatalFailure()) return;
    expected.push_back(frame_of(reference));
    ASSERT_GT(expected.back().fluid.count, 0u);
    ASSERT_GT(expected.back().bound.count, 0u);
    ASSERT_GT(expected.back().lone.count, 0u);
  }
  destroy_scene(reference);

  // The same scene with every refusal made before the frames after.
  Scene s;
  build_scene(s);
  if (HasFatalFailure()) return;
  for (int frame = 1; frame <= last; ++frame) advance(s, frame);
  if (HasFatalFailure()) return;
  sweep(s);
  for (int frame = last + 1; frame <= last + kFramesAfter; ++frame) {
    advance(s, frame);
    if (HasFatalFailure()) return;
    EXPECT_TRUE(frame_of(s) == expected[frame - last - 1]) << "frame " << frame << " differs from the run without the refusals";
  }
  destroy_scene(s);
}

}  // namespace
