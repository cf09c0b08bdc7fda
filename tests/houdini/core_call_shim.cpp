// The watched core calls: defined here, recorded, and passed on through dlsym(RTLD_NEXT) to
// the core library linked after this program.
#include "core_call_shim.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>

#include "ondrix_core.h"

namespace core_shim {

namespace {

// The log and the test's instructions, shared by every wrapper: finished calls go into calls,
// while failures and skips say how coming calls of a name are to behave. Each wrapper looks up the
// next definition of its own symbol, opens a Watch that reads the instructions, forwards to the
// core, and closes the Watch with done(), which appends to the log. The mutex guards all three
// containers and is taken for short reads and writes, not across a core call, so a core call may
// take long or run on another thread without blocking the log.
struct State {
  std::mutex mutex;
  std::vector<Call> calls;
  struct Failure {
    std::string name;
    int passes;  // calls of name that still pass before this one fails
  };
  std::vector<Failure> failures;
  std::set<std::string> skips;
};

// A function-local static is built on first use, and its initialization is thread-safe. A watched
// call made while another file's globals are still being constructed therefore finds a ready
// State.
State &state() {
  static State s;
  return s;
}

// Fn is the exact function pointer type, so the caller's declaration decides how the symbol is
// called; dlsym itself checks only the name.
template <typename Fn>
Fn nextDefinition(const char *name) {
  // RTLD_NEXT starts the search after the object that holds this code. A plain lookup could return
  // the wrapper itself, which would then call itself without end.
  void *symbol = dlsym(RTLD_NEXT, name);
  if (!symbol) {
    // A missing symbol ends the program here with its name printed, instead of a jump through a
    // null pointer later. It happens on the first call of that wrapper, since the lookup is made
    // there and not at startup.
    std::fprintf(stderr, "core_call_shim: %s not found after the program\n", name);
    std::abort();
  }
  return reinterpret_cast<Fn>(symbol);
}

// What one watched call does: whether it is skipped or made to fail, and its record.
class Watch {
 public:
  // Settles the fate of the call before the core is reached. The handles are stored as the caller
  // gave them, so the log shows the real ones even when the core is later handed a null.
  Watch(const char *name, std::vector<const void *> handles) {
    call_.name = name;
    call_.handles = std::move(handles);
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    // A skip wins over a failure: while a name is skipped, its pending failures are neither used
    // up nor counted down. The flag does nothing by itself; a wrapper must ask skipped() and
    // return early, as step() and ondrix_ww_set_liquid_before do.
    skipped_ = s.skips.count(call_.name) != 0;
    if (!skipped_) {
      // The due entry is looked for before any countdown. With failNextAfter(name, 2) the first
      // call takes passes from 2 to 1, the second from 1 to 0, and the third finds 0 and fails.
      // Counting down first would fail the second call.
      const auto due = std::find_if(s.failures.begin(), s.failures.end(),
                                    [&](const State::Failure &f) { return f.name == call_.name && f.passes == 0; });
      failing_ = due != s.failures.end();
      // An entry is good for one failure, so it is removed once used. Two failNext() calls for one
      // name leave two entries, and the next two calls fail, one entry each.
      if (failing_) s.failures.erase(due);
      // Every other waiting entry of this name counts this call too, whether it passes or fails.
      // With passes of 0 and 1 queued, the first call fails on the 0 and lowers the 1 to 0, so the
      // second call fails as well. Entries already at 0 stay there until their turn.
      for (State::Failure &f : s.failures)
        if (f.name == call_.name && f.passes > 0) --f.passes;
    }
  }
  bool skipped() const { return skipped_; }
  bool failing() const { return failing_; }
  // The first handle as the core should see it.
  template <typename H>
  H first(H handle) const {
    // Failure is provoked rather than faked: the core receives a null in place of the first handle
    // and its own answer is returned and logged. The handle must therefore be one the core refuses
    // when null, and H must be a pointer type.
    return failing_ ? nullptr : handle;
  }
  template <typename T>
  void record(const T *value) {
    // A flat copy of sizeof(T) bytes, taken before the core runs. Pointers inside the record are
    // kept as addresses only, so the data behind them has to be copied separately with array() or
    // text(). A null record leaves the bytes unset.
    if (value) call_.record.assign(reinterpret_cast<const unsigned char *>(value),
                                   reinterpret_cast<const unsigned char *>(value) + sizeof(T));
  }
  // Values are told apart only by their position, so the order of arg() calls in a wrapper is part
  // of what tests rely on. Integers of 32 bits and floats convert to double exactly; compare a
  // logged float with the float widened, since 0.1f does not equal 0.1.
  void arg(double v) { call_.args.push_back(v); }
  // Copies count elements at p (none for a null pointer or a count of 0 or less).
  template <typename T>
  void array(const T *p, long long count) {
    // An entry is pushed even for a null pointer, so later arrays keep their index. The given flag
    // tells a null pointer from a real one with nothing to copy; both have empty bytes.
    Array a;
    a.given = p != nullptr;
    if (p && count > 0)
      a.bytes.assign(reinterpret_cast<const unsigned char *>(p), reinterpret_cast<const unsigned char *>(p + count));
    call_.arrays.push_back(std::move(a));
  }
  // A null string is logged the same way as an empty one; the core still receives the caller's own
  // pointer.
  void text(const char *t) { call_.text = t ? t : ""; }
  void created(const void *h) { call_.created = h; }
  // Must be called once on each path out of a wrapper, after all other fields are set, because the
  // record is copied into the log here. A Watch that never reaches done() leaves no trace. Calls
  // are thus logged in the order they finish, and a watched call made from inside another one
  // comes before it. The result is handed back unchanged so that it can be returned directly.
  int done(int result) {
    call_.result = result;
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.calls.push_back(call_);
    return result;
  }

 private:
  Call call_;
  bool skipped_ = false;
  bool failing_ = false;
};

// Declares a local named next, holding the core's function of the same name. The static makes the
// lookup happen once per wrapper, on its first call. decltype takes the pointer type from the
// declaration and #fn makes the symbol name from the same token, so the two cannot drift apart.
#define ONDRIX_NEXT(fn) static const auto next = core_shim::nextDefinition<decltype(&fn)>(#fn)

template <typename Fn, typename Ctx, typename Out>
OndrixResult create(const char *name, Fn next, Ctx ctx, Out *out) {
  Watch w(name, {ctx});
  const OndrixResult r = next(w.first(ctx), out);
  if (r == ONDRIX_OK && out) w.created(*out);
  return static_cast<OndrixResult>(w.done(r));
}

// A frame step; a skipped step answers 0 without the core.
template <typename Fn, typename H>
OndrixResult step(const char *name, Fn next, H handle, int32_t frame_idx, float dt) {
  Watch w(name, {handle});
  w.arg(frame_idx);
  w.arg(dt);
  if (w.skipped()) return static_cast<OndrixResult>(w.done(ONDRIX_OK));
  return static_cast<OndrixResult>(w.done(next(w.first(handle), frame_idx, dt)));
}

// A creator that takes a record.
template <typename Fn, typename Ctx, typename R, typename Out>
OndrixResult createFrom(const char *name, Fn next, Ctx ctx, const R *desc, Out *out) {
  Watch w(name, {ctx});
  w.record(desc);
  const OndrixResult r = next(w.first(ctx), desc, out);
  if (r == ONDRIX_OK && out) w.created(*out);
  return static_cast<OndrixResult>(w.done(r));
}

template <typename Fn, typename H>
void destroy(const char *name, Fn next, H handle) {
  Watch w(name, {handle});
  next(handle);
  w.done(0);
}

template <typename Fn, typename H, typename B>
OndrixResult bind(const char *name, Fn next, H fluid, B object) {
  Watch w(name, {fluid, object});
  return static_cast<OndrixResult>(w.done(next(w.first(fluid), object)));
}

// A call that hands a record to an object.
template <typename Fn, typename H, typename R>
OndrixResult send(const char *name, Fn next, H handle, const R *desc) {
  Watch w(name, {handle});
  w.record(desc);
  return static_cast<OndrixResult>(w.done(next(w.first(handle), desc)));
}

}  // namespace

// Returns a copy made under the lock, so a caller can walk it while other threads go on logging.
// Do not call it, or the functions built on it, with the mutex held: std::mutex is not recursive.
std::vector<Call> calls() {
  std::lock_guard<std::mutex> lock(state().mutex);
  return state().calls;
}

std::vector<Call> callsOf(const std::string &name) {
  std::vector<Call> out;
  for (const Call &c : calls())
    if (c.name == name) out.push_back(c);
  return out;
}

// When the name has not been logged, out keeps its old value and the answer is false.
bool lastCall(const std::string &name, Call &out) {
  const std::vector<Call> all = callsOf(name);
  if (all.empty()) return false;
  out = all.back();
  return true;
}

// Drops pending failures and skips along with the log, so nothing carries over to the next test.
// Creations are forgotten too: an object made before clear() no longer appears in liveHandles(),
// and its later destroy removes nothing.
void clear() {
  std::lock_guard<std::mutex> lock(state().mutex);
  state().calls.clear();
  state().failures.clear();
  state().skips.clear();
}

void failNext(const std::string &name) {
  std::lock_guard<std::mutex> lock(state().mutex);
  // Zero passes makes the entry due at once. Entries add up, so calling this twice fails the next
  // two calls of the name.
  state().failures.push_back({name, 0});
}

void failNextAfter(const std::string &name, int passes) {
  std::lock_guard<std::mutex> lock(state().mutex);
  // The count covers calls made from now on, and skipped calls do not lower it. A value of 0 acts
  // like failNext(). A negative one is never due and never counted down, so it stays idle until
  // clear().
  state().failures.push_back({name, passes});
}

// Unlike a failure, a skip stays in force until it is turned off or clear() runs. Turning it on
// twice has the effect of once, and turning off a name that was not skipped changes nothing.
void skip(const std::string &name, bool on) {
  std::lock_guard<std::mutex> lock(state().mutex);
  if (on)
    state().skips.insert(name);
  else
    state().skips.erase(name);
}

// Replays the log from the start: a creation appends its handle, a destroy removes it. The order
// matters because an address can be used again after a destroy. Created, destroyed and created
// again, the same address ends up live, once.
std::vector<const void *> liveHandles() {
  std::vector<const void *> live;
  for (const Call &c : calls()) {
    if (c.created) live.push_back(c.created);
    // Destroy functions are named in two ways, with the prefix as in ondrix_destroy_source or the
    // suffix as in ondrix_ww_destroy. rfind with position 0 tests only the start of the name. The
    // length check comes before the subtraction, which is unsigned and would wrap for a shorter
    // name. For ondrix_ww_destroy, 17 - 8 = 9, where "_destroy" begins. A new destroy wrapper must
    // fit one of the two forms to be counted.
    const bool destroys = c.name.rfind("ondrix_destroy_", 0) == 0 ||
                          (c.name.size() > 8 && c.name.compare(c.name.size() - 8, 8, "_destroy") == 0);
    if (destroys && !c.handles.empty())
      live.erase(std::remove(live.begin(), live.end(), c.handles[0]), live.end());
  }
  return live;
}

}  // namespace core_shim

using core_shim::Watch;

extern "C" {

OndrixResult ondrix_create_context(const OndrixContextDesc *desc, OndrixContextHandle *out) {
  ONDRIX_NEXT(ondrix_create_context);
  // A failing creation is asked for without an out pointer, which the core refuses.
  Watch w("ondrix_create_context", {});
  // There is no handle to log at this point, so the handle list is empty and the descriptor is the
  // only input kept.
  w.record(desc);
  const OndrixResult r = next(desc, w.first(out));
  if (r == ONDRIX_OK && out) w.created(*out);
  return static_cast<OndrixResult>(w.done(r));
}

void ondrix_destroy_context(OndrixContextHandle h) {
  ONDRIX_NEXT(ondrix_destroy_context);
  core_shim::destroy("ondrix_destroy_context", next, h);
}

OndrixResult ondrix_create_source(OndrixContextHandle ctx, OndrixSourceHandle *out) {
  ONDRIX_NEXT(ondrix_create_source);
  return core_shim::create("ondrix_create_source", next, ctx, out);
}

OndrixResult ondrix_create_collider(OndrixContextHandle ctx, OndrixColliderHandle *out) {
  ONDRIX_NEXT(ondrix_create_collider);
  return core_shim::create("ondrix_create_collider", next, ctx, out);
}

OndrixResult ondrix_create_force(OndrixContextHandle ctx, OndrixForceHandle *out) {
  ONDRIX_NEXT(ondrix_create_force);
  return core_shim::create("ondrix_create_force", next, ctx, out);
}

OndrixResult ondrix_create_flip_solver(OndrixContextHandle ctx, const OndrixFlipSolverDesc *desc,
                                       OndrixFluidHandle *out) {
  ONDRIX_NEXT(ondrix_create_flip_solver);
  return core_shim::createFrom("ondrix_create_flip_solver", next, ctx, desc, out);
}

void ondrix_destroy_source(OndrixSourceHandle h) {
  ONDRIX_NEXT(ondrix_destroy_source);
  core_shim::destroy("ondrix_destroy_source", next, h);
}

void ondrix_destroy_collider(OndrixColliderHandle h) {
  ONDRIX_NEXT(ondrix_destroy_collider);
  core_shim::destroy("ondrix_destroy_collider", next, h);
}

void ondrix_destroy_force(OndrixForceHandle h) {
  ONDRIX_NEXT(ondrix_destroy_force);
  core_shim::destroy("ondrix_destroy_force", next, h);
}

// The handle made by ondrix_create_flip_solver ends its life in liveHandles() here, through the
// name's prefix.
void ondrix_destroy_flip_solver(OndrixFluidHandle h) {
  ONDRIX_NEXT(ondrix_destroy_flip_solver);
  core_shim::destroy("ondrix_destroy_flip_solver", next, h);
}

OndrixResult ondrix_flip_set_sources(OndrixFluidHandle fluid, OndrixSourceHandle source) {
  ONDRIX_NEXT(ondrix_flip_set_sources);
  return core_shim::bind("ondrix_flip_set_sources", next, fluid, source);
}

OndrixResult ondrix_flip_set_colliders(OndrixFluidHandle fluid, OndrixColliderHandle collider) {
  ONDRIX_NEXT(ondrix_flip_set_colliders);
  return core_shim::bind("ondrix_flip_set_colliders", next, fluid, collider);
}

OndrixResult ondrix_flip_set_forces(OndrixFluidHandle fluid, OndrixForceHandle forces) {
  ONDRIX_NEXT(ondrix_flip_set_forces);
  return core_shim::bind("ondrix_flip_set_forces", next, fluid, forces);
}

OndrixResult ondrix_flip_update_params(OndrixFluidHandle fluid, const OndrixFlipSolverDesc *desc) {
  ONDRIX_NEXT(ondrix_flip_update_params);
  return core_shim::send("ondrix_flip_update_params", next, fluid, desc);
}

// Logged as args[0] to args[2] in parameter order: enabled, curvature_mode, sigma.
OndrixResult ondrix_set_surface_tension(OndrixFluidHandle fluid, int enabled, int curvature_mode, float sigma) {
  ONDRIX_NEXT(ondrix_set_surface_tension);
  Watch w("ondrix_set_surface_tension", {fluid});
  w.arg(enabled);
  w.arg(curvature_mode);
  w.arg(sigma);
  return static_cast<OndrixResult>(w.done(next(w.first(fluid), enabled, curvature_mode, sigma)));
}

OndrixResult ondrix_cache_flush(OndrixCacheHandle cache) {
  ONDRIX_NEXT(ondrix_cache_flush);
  Watch w("ondrix_cache_flush", {cache});
  return static_cast<OndrixResult>(w.done(next(w.first(cache))));
}

void ondrix_destroy_cache(OndrixCacheHandle cache) {
  ONDRIX_NEXT(ondrix_destroy_cache);
  core_shim::destroy("ondrix_destroy_cache", next, cache);
}

OndrixResult ondrix_flip_step_frame(OndrixFluidHandle fluid, int32_t frame_idx, float dt) {
  ONDRIX_NEXT(ondrix_flip_step_frame);
  return core_shim::step("ondrix_flip_step_frame", next, fluid, frame_idx, dt);
}

OndrixResult ondrix_create_whitewater(OndrixContextHandle ctx, const OndrixWhitewaterDesc *desc,
                                      OndrixWhitewaterHandle *out) {
  ONDRIX_NEXT(ondrix_create_whitewater);
  return core_shim::createFrom("ondrix_create_whitewater", next, ctx, desc, out);
}

void ondrix_destroy_whitewater(OndrixWhitewaterHandle h) {
  ONDRIX_NEXT(ondrix_destroy_whitewater);
  core_shim::destroy("ondrix_destroy_whitewater", next, h);
}

OndrixResult ondrix_whitewater_bind_fluid(OndrixWhitewaterHandle ww, OndrixFluidHandle fluid,
                                          OndrixColliderHandle collider) {
  ONDRIX_NEXT(ondrix_whitewater_bind_fluid);
  // All three handles are logged in parameter order, but only the whitewater is nulled for a
  // failure; the fluid and the collider reach the core as given, null or not.
  Watch w("ondrix_whitewater_bind_fluid", {ww, fluid, collider});
  return static_cast<OndrixResult>(w.done(next(w.first(ww), fluid, collider)));
}

OndrixResult ondrix_whitewater_update_params(OndrixWhitewaterHandle ww, const OndrixWhitewaterDesc *desc) {
  ONDRIX_NEXT(ondrix_whitewater_update_params);
  return core_shim::send("ondrix_whitewater_update_params", next, ww, desc);
}

OndrixResult ondrix_set_air_advect_config(OndrixFluidHandle fluid, const OndrixAirAdvectDesc *desc) {
  ONDRIX_NEXT(ondrix_set_air_advect_config);
  return core_shim::send("ondrix_set_air_advect_config", next, fluid, desc);
}

OndrixResult ondrix_set_ww_emit_control(OndrixFluidHandle fluid, const OndrixWWEmitControlDesc *desc) {
  ONDRIX_NEXT(ondrix_set_ww_emit_control);
  return core_shim::send("ondrix_set_ww_emit_control", next, fluid, desc);
}

OndrixResult ondrix_ww_set_emit_control(OndrixWhitewaterHandle ww, const OndrixWWEmitControlDesc *desc) {
  ONDRIX_NEXT(ondrix_ww_set_emit_control);
  return core_shim::send("ondrix_ww_set_emit_control", next, ww, desc);
}

OndrixResult ondrix_whitewater_step_frame(OndrixWhitewaterHandle ww, int32_t frame_idx, float dt) {
  ONDRIX_NEXT(ondrix_whitewater_step_frame);
  return core_shim::step("ondrix_whitewater_step_frame", next, ww, frame_idx, dt);
}

OndrixResult ondrix_ww_create(OndrixContextHandle ctx, const OndrixWhitewaterDesc *desc, OndrixWhitewaterHandle *out) {
  ONDRIX_NEXT(ondrix_ww_create);
  return core_shim::createFrom("ondrix_ww_create", next, ctx, desc, out);
}

void ondrix_ww_destroy(OndrixWhitewaterHandle h) {
  ONDRIX_NEXT(ondrix_ww_destroy);
  core_shim::destroy("ondrix_ww_destroy", next, h);
}

OndrixResult ondrix_ww_reset(OndrixWhitewaterHandle ww, const OndrixWhitewaterDesc *desc) {
  ONDRIX_NEXT(ondrix_ww_reset);
  return core_shim::send("ondrix_ww_reset", next, ww, desc);
}

OndrixResult ondrix_ww_set_air_advect_config(OndrixWhitewaterHandle ww, const OndrixAirAdvectDesc *desc) {
  ONDRIX_NEXT(ondrix_ww_set_air_advect_config);
  return core_shim::send("ondrix_ww_set_air_advect_config", next, ww, desc);
}

// The record's pointers are only meaningful during the call: tests read its scalar fields and
// whether a pointer was null.
OndrixResult ondrix_ww_set_collider_mesh(OndrixWhitewaterHandle ww, const OndrixColliderMeshDesc *desc) {
  ONDRIX_NEXT(ondrix_ww_set_collider_mesh);
  return core_shim::send("ondrix_ww_set_collider_mesh", next, ww, desc);
}

// Arguments: whether sdf, vel_x, vel_y and vel_z were given (1 or 0), then nx, ny, nz;
// arrays: sdf, vel_x, vel_y, vel_z (nx * ny * nz floats each).
OndrixResult ondrix_ww_set_collider_sdf_grid(OndrixWhitewaterHandle ww, const float *sdf, const float *vel_x,
                                             const float *vel_y, const float *vel_z, int32_t nx, int32_t ny,
                                             int32_t nz) {
  ONDRIX_NEXT(ondrix_ww_set_collider_sdf_grid);
  Watch w("ondrix_ww_set_collider_sdf_grid", {ww});
  // The four flags take args[0] to args[3], so nx, ny and nz are at args[4] to args[6].
  for (const float *p : {sdf, vel_x, vel_y, vel_z}) w.arg(p != nullptr);
  w.arg(nx);
  w.arg(ny);
  w.arg(nz);
  // Each dimension is tested on its own, because two negative ones would multiply to a positive
  // count: -2 * -3 * 4 is 24. The cast comes first so that the whole product is done in 64 bits;
  // 2000 cubed is 8,000,000,000, beyond the range of int32_t. With a count of 0 nothing is copied,
  // yet the core still gets the dimensions as given.
  const long long cells = nx > 0 && ny > 0 && nz > 0 ? static_cast<long long>(nx) * ny * nz : 0;
  for (const float *p : {sdf, vel_x, vel_y, vel_z}) w.array(p, cells);
  return static_cast<OndrixResult>(w.done(next(w.first(ww), sdf, vel_x, vel_y, vel_z, nx, ny, nz)));
}

// A successful download records the milliseconds its view reports.
OndrixResult ondrix_download_viewport_thinned(OndrixFluidHandle fluid, const OndrixViewportDownloadDesc *request,
                                              OndrixHostParticleView *out_view) {
  ONDRIX_NEXT(ondrix_download_viewport_thinned);
  Watch w("ondrix_download_viewport_thinned", {fluid});
  w.record(request);
  const OndrixResult r = next(w.first(fluid), request, out_view);
  // The view is filled by the core, so it is read only after the call and only on success. On a
  // failure args stays empty, and a test has to check the result before it reads args[0].
  if (r == ONDRIX_OK && out_view) w.arg(out_view->download_ms);
  return static_cast<OndrixResult>(w.done(r));
}

OndrixResult ondrix_download_ww_viewport_thinned(OndrixWhitewaterHandle ww, const OndrixViewportDownloadDesc *request,
                                                 OndrixHostParticleView *out_view) {
  ONDRIX_NEXT(ondrix_download_ww_viewport_thinned);
  Watch w("ondrix_download_ww_viewport_thinned", {ww});
  w.record(request);
  const OndrixResult r = next(w.first(ww), request, out_view);
  // As with the fluid's download, the time is in args[0] only when the call succeeded.
  if (r == ONDRIX_OK && out_view) w.arg(out_view->download_ms);
  return static_cast<OndrixResult>(w.done(r));
}

OndrixResult ondrix_fetch_mesh_host(OndrixFluidHandle fluid, OndrixMeshHostView *out_view) {
  ONDRIX_NEXT(ondrix_fetch_mesh_host);
  Watch w("ondrix_fetch_mesh_host", {fluid});
  const OndrixResult r = next(w.first(fluid), out_view);
  // Here the logged time comes from d2h_ms of the mesh view, again only after a successful fetch.
  if (r == ONDRIX_OK && out_view) w.arg(out_view->d2h_ms);
  return static_cast<OndrixResult>(w.done(r));
}

OndrixResult ondrix_export_vram_token(OndrixContextHandle ctx, int32_t kind, const void *handle,
                                      OndrixVramToken *out_token) {
  ONDRIX_NEXT(ondrix_export_vram_token);
  // The context is handles[0] and the exported object handles[1]; a failure nulls the context
  // alone. The token that comes back is not logged.
  Watch w("ondrix_export_vram_token", {ctx, handle});
  w.arg(kind);
  return static_cast<OndrixResult>(w.done(next(w.first(ctx), kind, handle, out_token)));
}

// A failing preview reaches the core with neither a whitewater nor a live token.
OndrixResult ondrix_ww_eval_emission_preview(OndrixWhitewaterHandle optional_ww, uint64_t optional_live_token,
                                             const float *query_pos_xyz, const float *query_vel_xyz,
                                             const float *query_emit_mask, int32_t query_count,
                                             const float *origin_xyz, int32_t nx, int32_t ny, int32_t nz, float dx,
                                             float time, const OndrixWhitewaterDesc *desc,
                                             const OndrixWWEmitControlDesc *emit_ctrl, float *out_emit_weights) {
  ONDRIX_NEXT(ondrix_ww_eval_emission_preview);
  Watch w("ondrix_ww_eval_emission_preview", {optional_ww});
  // The caller's token is logged, not the 0 used for a failure. A double holds whole numbers
  // exactly up to 2 to the power 53, so a larger token is rounded in the log, while the core gets
  // all 64 bits.
  w.arg(static_cast<double>(optional_live_token));
  w.arg(query_count);
  w.arg(time);
  // Both sources of the preview are optional, so a null whitewater alone could still be a valid
  // request when a live token is present. Clearing the token as well leaves the core with no
  // source at all. The query arrays and the grid go through unchanged and are not logged.
  const uint64_t token = w.failing() ? 0 : optional_live_token;
  return static_cast<OndrixResult>(w.done(next(w.first(optional_ww), token, query_pos_xyz, query_vel_xyz,
                                               query_emit_mask, query_count, origin_xyz, nx, ny, nz, dx, time, desc,
                                               emit_ctrl, out_emit_weights)));
}

// The input stage's calls. Arrays are copied in the order of the record's or the call's
// pointers.

OndrixResult ondrix_source_add_emitter(OndrixSourceHandle source, const OndrixEmitterDesc *desc) {
  ONDRIX_NEXT(ondrix_source_add_emitter);
  return core_shim::send("ondrix_source_add_emitter", next, source, desc);
}

// Arrays: positions, velocities (three floats per point), ids.
OndrixResult ondrix_source_upload_particles(OndrixSourceHandle source, const OndrixPointSourceDesc *desc) {
  ONDRIX_NEXT(ondrix_source_upload_particles);
  Watch w("ondrix_source_upload_particles", {source});
  w.record(desc);
  // With a null record no array entries are made at all, unlike a record with null pointers, which
  // gives three entries marked as not given. Check the number of arrays before indexing.
  if (desc) {
    w.array(desc->positions, 3 * desc->count);
    w.array(desc->velocities, 3 * desc->count);
    w.array(desc->ids, desc->count);
  }
  return static_cast<OndrixResult>(w.done(next(w.first(source), desc)));
}

// Arrays: positions, velocities (three floats per vertex), indices (three per triangle).
OndrixResult ondrix_set_emitter_mesh(OndrixFluidHandle fluid, const OndrixEmitterMeshDesc *desc) {
  ONDRIX_NEXT(ondrix_set_emitter_mesh);
  Watch w("ondrix_set_emitter_mesh", {fluid});
  w.record(desc);
  if (desc) {
    // The 3LL makes the multiplication at least 64 bits wide, so a large mesh does not overflow
    // before array() sees the count.
    w.array(desc->positions, 3LL * desc->num_vertices);
    w.array(desc->velocities, 3LL * desc->num_vertices);
    w.array(desc->indices, 3LL * desc->num_triangles);
  }
  return static_cast<OndrixResult>(w.done(next(w.first(fluid), desc)));
}

// Arrays: positions, indices.
OndrixResult ondrix_set_sink_mesh(OndrixFluidHandle fluid, const OndrixSinkMeshDesc *desc) {
  ONDRIX_NEXT(ondrix_set_sink_mesh);
  Watch w("ondrix_set_sink_mesh", {fluid});
  w.record(desc);
  if (desc) {
    w.array(desc->positions, 3LL * desc->num_vertices);
    // A sink has no velocities, so its indices are at arrays[1], whereas an emitter mesh has them
    // at arrays[2].
    w.array(desc->indices, 3LL * desc->num_triangles);
  }
  return static_cast<OndrixResult>(w.done(next(w.first(fluid), desc)));
}

// Arrays: positions, weights; argument: count.
OndrixResult ondrix_ww_set_emit_mask_points(OndrixWhitewaterHandle ww, const float *pos_xyz, const float *weights,
                                            int32_t count) {
  ONDRIX_NEXT(ondrix_ww_set_emit_mask_points);
  Watch w("ondrix_ww_set_emit_mask_points", {ww});
  // A negative count stays negative after the multiplication, so array() copies nothing, while
  // args[0] still shows the count as it was passed.
  w.array(pos_xyz, 3LL * count);
  w.array(weights, count);
  w.arg(count);
  return static_cast<OndrixResult>(w.done(next(w.first(ww), pos_xyz, weights, count)));
}

// The forces input's calls.

OndrixResult ondrix_set_forces_config(OndrixFluidHandle fluid, const OndrixForcesDesc *desc) {
  ONDRIX_NEXT(ondrix_set_forces_config);
  return core_shim::send("ondrix_set_forces_config", next, fluid, desc);
}

// Arrays: items; argument: count.
OndrixResult ondrix_set_force_array(OndrixFluidHandle fluid, const OndrixForceItem *items, int count) {
  ONDRIX_NEXT(ondrix_set_force_array);
  Watch w("ondrix_set_force_array", {fluid});
  // The elements are whole OndrixForceItem structs, so the bytes of arrays[0] have count *
  // sizeof(OndrixForceItem) as their length and can be read back as that type.
  w.array(items, count);
  w.arg(count);
  return static_cast<OndrixResult>(w.done(next(w.first(fluid), items, count)));
}

// Arrays: pos (three floats per point), radius, seg_a, seg_b.
OndrixResult ondrix_set_curve_force_geometry(OndrixFluidHandle fluid, const OndrixCurveForceDesc *desc) {
  ONDRIX_NEXT(ondrix_set_curve_force_geometry);
  Watch w("ondrix_set_curve_force_geometry", {fluid});
  w.record(desc);
  if (desc) {
    w.array(desc->pos, 3LL * desc->num_points);
    w.array(desc->radius, desc->num_points);
    // The segment arrays follow num_segments and not num_points; each segment has one entry in
    // seg_a and one in seg_b.
    w.array(desc->seg_a, desc->num_segments);
    w.array(desc->seg_b, desc->num_segments);
  }
  return static_cast<OndrixResult>(w.done(next(w.first(fluid), desc)));
}

// Arrays: pos_xyz, vel_xyz (three floats per point), curve_u, radius, seg_a, seg_b.
OndrixResult ondrix_set_curve_force_pro(OndrixFluidHandle fluid, const OndrixCurveForceProDesc *desc) {
  ONDRIX_NEXT(ondrix_set_curve_force_pro);
  Watch w("ondrix_set_curve_force_pro", {fluid});
  w.record(desc);
  if (desc) {
    // Six arrays are logged in this fixed order, so seg_a is at arrays[4] and seg_b at arrays[5],
    // against arrays[2] and arrays[3] for the plain curve force.
    w.array(desc->pos_xyz, 3LL * desc->num_points);
    w.array(desc->vel_xyz, 3LL * desc->num_points);
    w.array(desc->curve_u, desc->num_points);
    w.array(desc->radius, desc->num_points);
    w.array(desc->seg_a, desc->num_segments);
    w.array(desc->seg_b, desc->num_segments);
  }
  return static_cast<OndrixResult>(w.done(next(w.first(fluid), desc)));
}

// Arrays: vx, vy, vz, mask (nx ny nz values each; the mask only from a 64-byte record);
// argument: slot.
OndrixResult ondrix_set_vector_field(OndrixFluidHandle fluid, int slot, const OndrixVectorFieldDesc *desc) {
  ONDRIX_NEXT(ondrix_set_vector_field);
  Watch w("ondrix_set_vector_field", {fluid});
  w.record(desc);
  w.arg(slot);
  if (desc) {
    // Same rule as for the distance grids: all three dimensions must be positive, and the leading
    // 1LL keeps the product in 64 bits.
    const long long cells = desc->nx > 0 && desc->ny > 0 && desc->nz > 0 ? 1LL * desc->nx * desc->ny * desc->nz : 0;
    w.array(desc->vx, cells);
    w.array(desc->vy, cells);
    w.array(desc->vz, cells);
    // The mask member is looked at only when struct_size covers the full struct, since a caller
    // that states a smaller record does not vouch for that field. Otherwise a null is logged in
    // its place, so arrays[3] exists in both cases and its given flag tells them apart.
    w.array(desc->struct_size >= sizeof(OndrixVectorFieldDesc) ? desc->mask : nullptr, cells);
  }
  return static_cast<OndrixResult>(w.done(next(w.first(fluid), slot, desc)));
}

// Mesher family. Each run's params record is kept; the .oxc run keeps its path.
OndrixResult ondrix_mesher_create(OndrixContextHandle ctx, OndrixMesherHandle *out) {
  ONDRIX_NEXT(ondrix_mesher_create);
  return core_shim::create("ondrix_mesher_create", next, ctx, out);
}

void ondrix_mesher_destroy(OndrixMesherHandle mesher) {
  ONDRIX_NEXT(ondrix_mesher_destroy);
  core_shim::destroy("ondrix_mesher_destroy", next, mesher);
}

// Arguments: subtract_colliders, trim_domain_bounds, trim_face_mask, collider_offset.
OndrixResult ondrix_mesher_set_csg_and_trim(OndrixMesherHandle mesher, int32_t subtract_colliders,
                                            int32_t trim_domain_bounds, uint32_t trim_face_mask,
                                            float collider_offset) {
  ONDRIX_NEXT(ondrix_mesher_set_csg_and_trim);
  Watch w("ondrix_mesher_set_csg_and_trim", {mesher});
  // The parameters have different types, and a braced list in a range-for needs a single one,
  // hence the double() around each. All of them, the unsigned face mask included, fit a double
  // exactly.
  for (double a : {double(subtract_colliders), double(trim_domain_bounds), double(trim_face_mask),
                   double(collider_offset)})
    w.arg(a);
  return static_cast<OndrixResult>(
      w.done(next(w.first(mesher), subtract_colliders, trim_domain_bounds, trim_face_mask, collider_offset)));
}

// Arguments: enable, invert, visualize, min_speed, max_speed, strength.
OndrixResult ondrix_mesher_set_vel_smooth_params(OndrixMesherHandle mesher, int32_t enable, int32_t invert,
                                                 int32_t visualize, float min_speed, float max_speed,
                                                 float strength) {
  ONDRIX_NEXT(ondrix_mesher_set_vel_smooth_params);
  Watch w("ondrix_mesher_set_vel_smooth_params", {mesher});
  for (double a : {double(enable), double(invert), double(visualize), double(min_speed), double(max_speed),
                   double(strength)})
    w.arg(a);
  return static_cast<OndrixResult>(
      w.done(next(w.first(mesher), enable, invert, visualize, min_speed, max_speed, strength)));
}

OndrixResult ondrix_mesher_set_velocity_mask(OndrixMesherHandle mesher, const OndrixMesherVelMaskDesc *desc) {
  ONDRIX_NEXT(ondrix_mesher_set_velocity_mask);
  return core_shim::send("ondrix_mesher_set_velocity_mask", next, mesher, desc);
}

// The record's pointers are only meaningful during the call.
OndrixResult ondrix_mesher_set_collider_mesh(OndrixMesherHandle mesher, const OndrixColliderMeshDesc *desc) {
  ONDRIX_NEXT(ondrix_mesher_set_collider_mesh);
  return core_shim::send("ondrix_mesher_set_collider_mesh", next, mesher, desc);
}

// Arguments: whether sdf was given (1 or 0), nx, ny, nz, the origin (0 0 0 when null) and
// dx; array: the nx * ny * nz distances.
OndrixResult ondrix_mesher_set_collider_sdf_grid(OndrixMesherHandle mesher, const float *sdf, int32_t nx, int32_t ny,
                                                 int32_t nz, const float *origin_xyz, float dx) {
  ONDRIX_NEXT(ondrix_mesher_set_collider_sdf_grid);
  Watch w("ondrix_mesher_set_collider_sdf_grid", {mesher});
  // The layout is args[0] for the flag, args[1] to args[3] for the dimensions, args[4] to args[6]
  // for the origin and args[7] for dx.
  w.arg(sdf != nullptr);
  for (int32_t n : {nx, ny, nz}) w.arg(n);
  // The zeros keep the later index of dx fixed. A null origin and one at 0 0 0 look alike in the
  // log; the core still gets the pointer itself.
  for (int k = 0; k < 3; ++k) w.arg(origin_xyz ? origin_xyz[k] : 0.0);
  w.arg(dx);
  w.array(sdf, nx > 0 && ny > 0 && nz > 0 ? static_cast<long long>(nx) * ny * nz : 0);
  return static_cast<OndrixResult>(w.done(next(w.first(mesher), sdf, nx, ny, nz, origin_xyz, dx)));
}

// Argument: the token.
OndrixResult ondrix_mesher_run_from_live_token(OndrixMesherHandle mesher, uint64_t live_token,
                                               const OndrixMesherParams *params, OndrixMeshHostView *out) {
  ONDRIX_NEXT(ondrix_mesher_run_from_live_token);
  Watch w("ondrix_mesher_run_from_live_token", {mesher});
  w.record(params);
  // The token is logged as a double, exact up to 2 to the power 53, and forwarded as the full
  // 64-bit value. The resulting mesh view is left to the caller and not logged.
  w.arg(static_cast<double>(live_token));
  return static_cast<OndrixResult>(w.done(next(w.first(mesher), live_token, params, out)));
}

OndrixResult ondrix_mesher_run_from_oxc(OndrixMesherHandle mesher, const char *oxc_path_utf8,
                                        const OndrixMesherParams *params, OndrixMeshHostView *out) {
  ONDRIX_NEXT(ondrix_mesher_run_from_oxc);
  Watch w("ondrix_mesher_run_from_oxc", {mesher});
  w.record(params);
  w.text(oxc_path_utf8);
  return static_cast<OndrixResult>(w.done(next(w.first(mesher), oxc_path_utf8, params, out)));
}

// Arguments: whether velocities and radii were given (1 or 0), the count and dx.
OndrixResult ondrix_mesher_mesh_external_points(OndrixMesherHandle mesher, const float *pos_xyz, const float *vel_xyz,
                                                const float *pscale, int32_t count, const OndrixMesherDesc *desc,
                                                float dx) {
  ONDRIX_NEXT(ondrix_mesher_mesh_external_points);
  Watch w("ondrix_mesher_mesh_external_points", {mesher});
  w.record(desc);
  // The points are not copied: only the presence of the two optional arrays, the count and dx are
  // kept, as args[0] to args[3].
  for (double a : {double(vel_xyz != nullptr), double(pscale != nullptr), double(count), double(dx)}) w.arg(a);
  return static_cast<OndrixResult>(w.done(next(w.first(mesher), pos_xyz, vel_xyz, pscale, count, desc, dx)));
}

OndrixResult ondrix_resolve_fluid_token(OndrixContextHandle ctx, const OndrixVramToken *token,
                                        OndrixFluidHandle *out) {
  ONDRIX_NEXT(ondrix_resolve_fluid_token);
  Watch w("ondrix_resolve_fluid_token", {ctx});
  w.record(token);
  // The resolved fluid is not logged as created, so liveHandles() does not count it as an object
  // that somebody has to destroy.
  return static_cast<OndrixResult>(w.done(next(w.first(ctx), token, out)));
}

// Cache family. The descriptor's strings are kept as the text "directory|prefix".
OndrixResult ondrix_create_cache(OndrixContextHandle ctx, const OndrixCacheDesc *desc, OndrixCacheHandle *out) {
  ONDRIX_NEXT(ondrix_create_cache);
  Watch w("ondrix_create_cache", {ctx});
  w.record(desc);
  const OndrixResult r = next(w.first(ctx), desc, out);
  // The cache counts as live from here until ondrix_destroy_cache is logged with the same handle.
  if (r == ONDRIX_OK && out) w.created(*out);
  return static_cast<OndrixResult>(w.done(r));
}

OndrixResult ondrix_set_cache_config(OndrixCacheHandle cache, const OndrixCacheDesc *desc) {
  ONDRIX_NEXT(ondrix_set_cache_config);
  Watch w("ondrix_set_cache_config", {cache});
  w.record(desc);
  if (desc) {
    // Each null string becomes empty and the bar is always written, so both parts can be found
    // again: directory "/tmp/a" with prefix "sim" gives "/tmp/a|sim", and two nulls give "|". The
    // joining is needed because the record itself holds just the addresses of the strings.
    const std::string text = std::string(desc->directory_utf8 ? desc->directory_utf8 : "") + "|" +
                             (desc->prefix_utf8 ? desc->prefix_utf8 : "");
    w.text(text.c_str());
  }
  return static_cast<OndrixResult>(w.done(next(w.first(cache), desc)));
}

// Arguments: whether the origin and the size were given (1 or 0), the frame, dx and time.
OndrixResult ondrix_cache_write_mesh_frame(OndrixCacheHandle cache, const OndrixMeshHostView *mesh_view,
                                           const float *domain_origin, const float *domain_size, int32_t frame_idx,
                                           float dx, float time) {
  ONDRIX_NEXT(ondrix_cache_write_mesh_frame);
  Watch w("ondrix_cache_write_mesh_frame", {cache});
  // The origin and the size are logged as present or absent, not by value, which puts the frame at
  // args[2], dx at args[3] and time at args[4].
  for (double a : {double(domain_origin != nullptr), double(domain_size != nullptr), double(frame_idx), double(dx),
                   double(time)})
    w.arg(a);
  return static_cast<OndrixResult>(
      w.done(next(w.first(cache), mesh_view, domain_origin, domain_size, frame_idx, dx, time)));
}

// Arguments: whether the origin and the size were given (1 or 0), the frame, dx, time and the
// signature.
OndrixResult ondrix_cache_write_mesh_frame_signed(OndrixCacheHandle cache, const OndrixMeshHostView *mesh_view,
                                                  const float *domain_origin, const float *domain_size,
                                                  int32_t frame_idx, float dx, float time, uint32_t signature) {
  ONDRIX_NEXT(ondrix_cache_write_mesh_frame_signed);
  Watch w("ondrix_cache_write_mesh_frame_signed", {cache});
  // The first five values keep the places they have in the unsigned variant, and the signature is
  // added at args[5].
  for (double a : {double(domain_origin != nullptr), double(domain_size != nullptr), double(frame_idx), double(dx),
                   double(time), double(signature)})
    w.arg(a);
  return static_cast<OndrixResult>(
      w.done(next(w.first(cache), mesh_view, domain_origin, domain_size, frame_idx, dx, time, signature)));
}

// Argument: the frame.
OndrixResult ondrix_cache_read_frame(OndrixCacheHandle cache, int32_t frame_idx, OndrixCacheFrameView *out) {
  ONDRIX_NEXT(ondrix_cache_read_frame);
  Watch w("ondrix_cache_read_frame", {cache});
  w.arg(frame_idx);
  return static_cast<OndrixResult>(w.done(next(w.first(cache), frame_idx, out)));
}

// The collider input's calls.

// Arrays: positions, velocities (three floats per vertex), triangle indices.
OndrixResult ondrix_set_collider_mesh(OndrixFluidHandle fluid, const OndrixColliderMeshDesc *desc) {
  ONDRIX_NEXT(ondrix_set_collider_mesh);
  Watch w("ondrix_set_collider_mesh", {fluid});
  w.record(desc);
  if (desc) {
    // Unlike the whitewater and mesher wrappers that take the same record type, this one copies
    // the data behind the pointers, so a test can check vertices and indices after the caller has
    // freed them.
    w.array(desc->pos_xyz, 3LL * desc->num_vertices);
    w.array(desc->vel_xyz, 3LL * desc->num_vertices);
    w.array(desc->tri_indices, 3LL * desc->num_triangles);
  }
  return static_cast<OndrixResult>(w.done(next(w.first(fluid), desc)));
}

// Arrays: sdf, vel_x, vel_y, vel_z (nx * ny * nz floats each); arguments: nx, ny, nz,
// combine_mode.
OndrixResult ondrix_set_collider_sdf_grid(OndrixFluidHandle fluid, const float *sdf, const float *vel_x,
                                          const float *vel_y, const float *vel_z, int nx, int ny, int nz,
                                          uint32_t combine_mode) {
  ONDRIX_NEXT(ondrix_set_collider_sdf_grid);
  Watch w("ondrix_set_collider_sdf_grid", {fluid});
  const long long cells = nx > 0 && ny > 0 && nz > 0 ? 1LL * nx * ny * nz : 0;
  // Whether each grid was given is found in the arrays' given flags here, so args starts directly
  // with nx; the whitewater version puts four flags before it.
  for (const float *p : {sdf, vel_x, vel_y, vel_z}) w.array(p, cells);
  for (int v : {nx, ny, nz}) w.arg(v);
  w.arg(combine_mode);
  return static_cast<OndrixResult>(w.done(next(w.first(fluid), sdf, vel_x, vel_y, vel_z, nx, ny, nz, combine_mode)));
}

// A failing telemetry call reaches the core with a null fluid.
OndrixResult ondrix_flip_get_telemetry(OndrixFluidHandle fluid, OndrixTelemetryInfo *info) {
  ONDRIX_NEXT(ondrix_flip_get_telemetry);
  Watch w("ondrix_flip_get_telemetry", {fluid});
  return static_cast<OndrixResult>(w.done(next(w.first(fluid), info)));
}

// Arguments: the frame and the time.
OndrixResult ondrix_cache_write_frame(OndrixCacheHandle cache, OndrixFluidHandle fluid, OndrixWhitewaterHandle ww,
                                      int32_t frame_idx, float time) {
  ONDRIX_NEXT(ondrix_cache_write_frame);
  // The fluid and the whitewater are logged at handles[1] and handles[2] as given, so a test can
  // see which of them was null. Only the cache is nulled for a failure.
  Watch w("ondrix_cache_write_frame", {cache, fluid, ww});
  w.arg(frame_idx);
  w.arg(time);
  return static_cast<OndrixResult>(w.done(next(w.first(cache), fluid, ww, frame_idx, time)));
}

// Arguments: the frame, the time and the signature.
OndrixResult ondrix_cache_write_frame_signed(OndrixCacheHandle cache, OndrixFluidHandle fluid,
                                             OndrixWhitewaterHandle ww, int32_t frame_idx, float time,
                                             uint32_t signature) {
  ONDRIX_NEXT(ondrix_cache_write_frame_signed);
  Watch w("ondrix_cache_write_frame_signed", {cache, fluid, ww});
  w.arg(frame_idx);
  w.arg(time);
  // Every uint32_t value is exact in a double, so the signature can be compared for equality at
  // args[2].
  w.arg(signature);
  return static_cast<OndrixResult>(w.done(next(w.first(cache), fluid, ww, frame_idx, time, signature)));
}

// Argument: the frame.
OndrixResult ondrix_cache_frame_signature(OndrixCacheHandle cache, int32_t frame_idx, uint32_t *out_signature) {
  ONDRIX_NEXT(ondrix_cache_frame_signature);
  Watch w("ondrix_cache_frame_signature", {cache});
  w.arg(frame_idx);
  // The logged result is the status of the query; the signature itself goes to the caller's
  // out_signature and is not in the log.
  return static_cast<OndrixResult>(w.done(next(w.first(cache), frame_idx, out_signature)));
}

// Argument: the frame; the result is the answer (1 on disk, 0 not).
int32_t ondrix_cache_frame_exists(OndrixCacheHandle cache, int32_t frame_idx) {
  ONDRIX_NEXT(ondrix_cache_frame_exists);
  Watch w("ondrix_cache_frame_exists", {cache});
  w.arg(frame_idx);
  // No cast to OndrixResult here, since the number is an answer and not a status. When a failure
  // is queued, the logged and returned value is what the core answers for a null cache.
  return w.done(next(w.first(cache), frame_idx));
}

// The device queries of the status and About texts.
OndrixResult ondrix_query_gpu_summary(char *name_buf, size_t buf_len, int32_t *sm_major, int32_t *sm_minor,
                                      size_t *vram_bytes) {
  ONDRIX_NEXT(ondrix_query_gpu_summary);
  // There is no handle to log or to null, so a failure queued for this name is used up while the
  // core gets the same arguments as ever.
  Watch w("ondrix_query_gpu_summary", {});
  return static_cast<OndrixResult>(w.done(next(name_buf, buf_len, sm_major, sm_minor, vram_bytes)));
}

OndrixResult ondrix_context_get_telemetry(OndrixContextHandle ctx, OndrixTelemetryInfo *info) {
  ONDRIX_NEXT(ondrix_context_get_telemetry);
  Watch w("ondrix_context_get_telemetry", {ctx});
  return static_cast<OndrixResult>(w.done(next(w.first(ctx), info)));
}

// The whitewater node's standalone steps and queries. The steps keep their record; arguments
// as each comment gives.

// Arguments: the token, dt.
OndrixResult ondrix_ww_step_from_live_token(OndrixWhitewaterHandle ww, uint64_t live_token, float dt,
                                            const OndrixWhitewaterDesc *desc, OndrixHostParticleView *out_view) {
  ONDRIX_NEXT(ondrix_ww_step_from_live_token);
  Watch w("ondrix_ww_step_from_live_token", {ww});
  w.record(desc);
  // The token is at args[0] and dt at args[1]. Skips are not asked for here, so this step reaches
  // the core even when its name is skipped.
  w.arg(static_cast<double>(live_token));
  w.arg(dt);
  return static_cast<OndrixResult>(w.done(next(w.first(ww), live_token, dt, desc, out_view)));
}

// Argument: dt; text: the path.
OndrixResult ondrix_ww_step_from_oxc(OndrixWhitewaterHandle ww, const char *oxc_path_utf8, float dt,
                                     const OndrixWhitewaterDesc *desc, OndrixHostParticleView *out_view) {
  ONDRIX_NEXT(ondrix_ww_step_from_oxc);
  Watch w("ondrix_ww_step_from_oxc", {ww});
  w.record(desc);
  w.text(oxc_path_utf8);
  // With the path kept as text, dt is the only argument and sits at args[0], not at args[1] as in
  // the live token step.
  w.arg(dt);
  return static_cast<OndrixResult>(w.done(next(w.first(ww), oxc_path_utf8, dt, desc, out_view)));
}

// Arguments: count, nx, ny, nz, dx, frame_before; a skipped call answers 0 without the core.
OndrixResult ondrix_ww_set_liquid_before(OndrixWhitewaterHandle ww, const float *pos_xyz, const float *vel_xyz,
                                         int32_t count, const float *origin_xyz, int32_t nx, int32_t ny, int32_t nz,
                                         float dx, int32_t frame_before) {
  ONDRIX_NEXT(ondrix_ww_set_liquid_before);
  Watch w("ondrix_ww_set_liquid_before", {ww});
  // Logged ahead of the skip check, so a test can read what would have been sent even when the
  // core is left out. The points and the origin are not kept.
  for (double a : {double(count), double(nx), double(ny), double(nz), double(dx), double(frame_before)}) w.arg(a);
  if (w.skipped()) return static_cast<OndrixResult>(w.done(ONDRIX_OK));
  return static_cast<OndrixResult>(
      w.done(next(w.first(ww), pos_xyz, vel_xyz, count, origin_xyz, nx, ny, nz, dx, frame_before)));
}

// Text: the path; argument: dt.
OndrixResult ondrix_ww_set_liquid_before_oxc(OndrixWhitewaterHandle ww, const char *oxc_path_utf8, float dt) {
  ONDRIX_NEXT(ondrix_ww_set_liquid_before_oxc);
  Watch w("ondrix_ww_set_liquid_before_oxc", {ww});
  w.text(oxc_path_utf8);
  w.arg(dt);
  // No skip check is made here, so in contrast to ondrix_ww_set_liquid_before the call goes to the
  // core in every case.
  return static_cast<OndrixResult>(w.done(next(w.first(ww), oxc_path_utf8, dt)));
}

// Argument: the frame.
OndrixResult ondrix_ww_load_cache_frame(OndrixWhitewaterHandle ww, OndrixCacheHandle cache, int32_t frame_idx) {
  ONDRIX_NEXT(ondrix_ww_load_cache_frame);
  // The whitewater comes first because it is the one that is nulled for a failure; the cache at
  // handles[1] is passed on as given.
  Watch w("ondrix_ww_load_cache_frame", {ww, cache});
  w.arg(frame_idx);
  return static_cast<OndrixResult>(w.done(next(w.first(ww), cache, frame_idx)));
}

// Arrays: positions, velocities (three floats per point); arguments: count, the origin (0 0 0
// when null), nx, ny, nz, dx, dt, substeps.
OndrixResult ondrix_ww_step_external_points(OndrixWhitewaterHandle ww, const float *pos_xyz, const float *vel_xyz,
                                            int32_t count, const float *origin_xyz, int32_t nx, int32_t ny,
                                            int32_t nz, float dx, float dt, int32_t substeps) {
  ONDRIX_NEXT(ondrix_ww_step_external_points);
  Watch w("ondrix_ww_step_external_points", {ww});
  w.array(pos_xyz, 3LL * count);
  w.array(vel_xyz, 3LL * count);
  // The places are args[0] for count, args[1] to args[3] for the origin, args[4] to args[6] for
  // the dimensions, then dx, dt and substeps at args[7] to args[9]. For a count of 5, each of the
  // two arrays holds 15 floats.
  w.arg(count);
  for (int k = 0; k < 3; ++k) w.arg(origin_xyz ? origin_xyz[k] : 0.0);
  for (double a : {double(nx), double(ny), double(nz), double(dx), double(dt), double(substeps)}) w.arg(a);
  return static_cast<OndrixResult>(
      w.done(next(w.first(ww), pos_xyz, vel_xyz, count, origin_xyz, nx, ny, nz, dx, dt, substeps)));
}

// Arrays: phi, vel_x, vel_y, vel_z (nx * ny * nz floats each); arguments: the origin (0 0 0
// when null), nx, ny, nz, dx, dt, substeps.
OndrixResult ondrix_ww_step_external_fields(OndrixWhitewaterHandle ww, const float *phi_liquid, const float *vel_x,
                                            const float *vel_y, const float *vel_z, const float *origin_xyz,
                                            int32_t nx, int32_t ny, int32_t nz, float dx, float dt,
                                            int32_t substeps) {
  ONDRIX_NEXT(ondrix_ww_step_external_fields);
  Watch w("ondrix_ww_step_external_fields", {ww});
  const long long cells = nx > 0 && ny > 0 && nz > 0 ? 1LL * nx * ny * nz : 0;
  for (const float *p : {phi_liquid, vel_x, vel_y, vel_z}) w.array(p, cells);
  // With no count in front, the origin starts at args[0], the dimensions at args[3], and dx, dt
  // and substeps follow at args[6] to args[8], each one place earlier than in the points variant.
  for (int k = 0; k < 3; ++k) w.arg(origin_xyz ? origin_xyz[k] : 0.0);
  for (double a : {double(nx), double(ny), double(nz), double(dx), double(dt), double(substeps)}) w.arg(a);
  return static_cast<OndrixResult>(
      w.done(next(w.first(ww), phi_liquid, vel_x, vel_y, vel_z, origin_xyz, nx, ny, nz, dx, dt, substeps)));
}

// Arguments: inherit_boundaries, closed_boundaries_mask.
OndrixResult ondrix_ww_set_domain_boundaries(OndrixWhitewaterHandle ww, int32_t inherit_boundaries,
                                             uint32_t closed_boundaries_mask) {
  ONDRIX_NEXT(ondrix_ww_set_domain_boundaries);
  Watch w("ondrix_ww_set_domain_boundaries", {ww});
  w.arg(inherit_boundaries);
  w.arg(closed_boundaries_mask);
  return static_cast<OndrixResult>(w.done(next(w.first(ww), inherit_boundaries, closed_boundaries_mask)));
}

OndrixResult ondrix_whitewater_get_telemetry(OndrixWhitewaterHandle ww, OndrixTelemetryInfo *info) {
  ONDRIX_NEXT(ondrix_whitewater_get_telemetry);
  Watch w("ondrix_whitewater_get_telemetry", {ww});
  return static_cast<OndrixResult>(w.done(next(w.first(ww), info)));
}

OndrixResult ondrix_ww_get_air_field_stats(OndrixWhitewaterHandle ww, OndrixAirFieldStats *out) {
  ONDRIX_NEXT(ondrix_ww_get_air_field_stats);
  Watch w("ondrix_ww_get_air_field_stats", {ww});
  // The statistics are written straight to the caller's struct; the log keeps the whitewater
  // handle and the status.
  return static_cast<OndrixResult>(w.done(next(w.first(ww), out)));
}

// Text: the path.
OndrixResult ondrix_cache_read_file(OndrixCacheHandle cache, const char *oxc_path_utf8, OndrixCacheFrameView *out) {
  ONDRIX_NEXT(ondrix_cache_read_file);
  Watch w("ondrix_cache_read_file", {cache});
  // The text is logged before the core opens anything, so the path is on record for a failed read
  // too.
  w.text(oxc_path_utf8);
  return static_cast<OndrixResult>(w.done(next(w.first(cache), oxc_path_utf8, out)));
}

}  // extern "C"
