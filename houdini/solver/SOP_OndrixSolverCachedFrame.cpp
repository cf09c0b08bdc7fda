// The solver node's output of a frame read from its cache: the frame's particles become the
// same views the live download gives, thinned on the host by the selection the core's
// download makes on the GPU, with whitewater ages, life spans and scales computed as the core
// computes them; the frame is summarised in myCachedFrameInfo and the detail is built as for a
// live frame. What the file does not carry falls back per record: a missing or non-finite age
// takes the frame's time, a scale the frame's radius (else 0.3 cells), a density 0; a
// whitewater record without a finite life or remaining life is not shown.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "common/OndrixParmValues.h"
#include "common/OndrixViewThinning.h"
#include "solver/SOP_OndrixSolver.h"

namespace Maelo_Ondrix {

namespace {

// The value of an optional per-record array, or the fallback when the array is absent or the
// value is not finite.
float recordOr(const float *values, uint64_t i, float fallback) {
  // The pointer is tested first, so an absent array is never indexed.
  return values && std::isfinite(values[i]) ? values[i] : fallback;
}

// Room for the points a pass is expected to keep.
size_t expectedKept(uint64_t count, uint32_t threshold, float percent) {
  // With everything kept, the room is the exact count and needs no margin.
  if (threshold >= kViewKeepAll) return static_cast<size_t>(count);
  const float k = clampOrLow(percent * 0.01f, 0.0f, 1.0f);
  // The room is only a guess, since the selection goes by key and not by count: 25 percent of
  // 1,000,000 records gives about 262,500 with the 5 percent margin, plus 64 for small counts.
  // Keeping more than that still works, the arrays just grow. The product is taken in double
  // because float cannot hold every count above 16,777,216.
  return static_cast<size_t>(static_cast<double>(k) * static_cast<double>(count) * 1.05) + 64;
}

// Which channels a pass carries besides positions (and whitewater states).
struct Carried {
  // Everything starts off, so a channel that a pass never turns on, such as life or density for
  // the liquid, gets no room and a null pointer in its view.
  bool vel = false, id = false, age = false, life = false, pscale = false, density = false;
};

void reserveArrays(std::vector<float> &pos, std::vector<float> &vel, std::vector<float> &age,
                   std::vector<float> &life, std::vector<float> &pscale, std::vector<float> &density,
                   std::vector<uint64_t> &ids, const Carried &c, size_t n) {
  pos.reserve(3 * n);
  if (c.vel) vel.reserve(3 * n);
  if (c.id) ids.reserve(n);
  if (c.age) age.reserve(n);
  if (c.life) life.reserve(n);
  if (c.pscale) pscale.reserve(n);
  if (c.density) density.reserve(n);
}

// A missing component is written as 0 instead of being skipped, so the array keeps three values
// per kept point and stays in step with the positions.
void appendVelocity(std::vector<float> &vel, const float *vx, const float *vy, const float *vz, uint64_t i) {
  vel.push_back(vx ? vx[i] : 0.0f);
  vel.push_back(vy ? vy[i] : 0.0f);
  vel.push_back(vz ? vz[i] : 0.0f);
}

// A null pointer marks a channel as absent in the view. The empty test is needed because data() of
// an empty vector need not be null.
template <typename T>
const T *dataOrNull(bool carried, const std::vector<T> &v) {
  return carried && !v.empty() ? v.data() : nullptr;
}

}  // namespace

// Clearing keeps the capacity of the vectors, so playing back frames of similar size reuses the
// same memory.
void SOP_OndrixSolver::CachedParticleArrays::clear() {
  pos.clear();
  vel.clear();
  age.clear();
  life.clear();
  pscale.clear();
  density.clear();
  ids.clear();
  state.clear();
}

bool SOP_OndrixSolver::streamCachedFrameToGdp(fpreal64 t, bool fullRes, const OndrixCacheFrameView &frame,
                                              const GU_Detail *forceInput, int64 &flipCount, int64 &wwCount) {
  flipCount = 0;
  wwCount = 0;
  auto on = [&](const char *token) { return evalInt(token, 0, t) != 0; };
  const int outputMode = static_cast<int>(evalInt("output_mode", 0, t));
  const float flipPct = static_cast<float>(evalFloat("vp_flip_pct", 0, t));
  const float wwPct = static_cast<float>(evalFloat("vp_ww_pct", 0, t));
  const bool attrV = on("attr_v"), attrCd = on("attr_cd"), attrId = on("attr_id"), attrAge = on("attr_age");
  const bool attrLife = on("attr_life"), attrPscale = on("attr_pscale"), attrDensity = on("attr_density");
  const exint colourMode = evalInt("color_mode", 0, t), wwColourMode = evalInt("ww_color_mode", 0, t);

  // Output modes 0 and 2 show the liquid's particles and modes 1 and 2 its mesh, each only if the
  // frame's flags say it was stored. Whitewater is not tied to the mode here.
  const bool flipShown = (outputMode == 0 || outputMode == 2) && (frame.flags & CachedFrameInfo::kHasFlip);
  const bool wwPresent = (frame.flags & CachedFrameInfo::kHasWw) != 0;
  const bool meshShown = (outputMode == 1 || outputMode == 2) && (frame.flags & CachedFrameInfo::kHasMesh);

  Carried flipCarried, wwCarried;
  // A colour mode can need a channel that the user did not ask for: with attr_v off, attr_cd on
  // and mode 0, velocity is still gathered. The whitewater modes do the same below, 1 for
  // velocity, 2 for age and life, 3 for density.
  flipCarried.vel = attrV || (attrCd && colourMode == 0);
  flipCarried.id = wwCarried.id = attrId;
  flipCarried.pscale = wwCarried.pscale = attrPscale;
  flipCarried.age = attrAge;
  wwCarried.vel = attrV || (attrCd && wwColourMode == 1);
  wwCarried.age = attrAge || (attrCd && wwColourMode == 2);
  wwCarried.life = attrLife || (attrCd && wwColourMode == 2);
  wwCarried.density = attrDensity || (attrCd && wwColourMode == 3);

  const uint32_t flipThreshold = viewKeepThreshold(flipPct, fullRes);
  const uint32_t wwThreshold = viewKeepThreshold(wwPct, fullRes);

  OndrixHostParticleView flip, ww;
  for (OndrixHostParticleView *v : {&flip, &ww}) {
    // Zeroing leaves every count 0 and every pointer null, so a pass that is skipped below hands
    // on an empty view. The size has to be set after this.
    std::memset(v, 0, sizeof(*v));
    v->struct_size = sizeof(*v);
  }
  // The source counts are those of the file before thinning, and are set even when the particles
  // are not shown.
  flip.source_count = static_cast<int64_t>(frame.flip_count);
  ww.source_count = static_cast<int64_t>(frame.ww_count);

  if (flipShown && frame.flip_count > 0 && frame.flip_px && frame.flip_py && frame.flip_pz && flipThreshold > 0) {
    CachedParticleArrays &a = myCachedFlip;
    a.clear();
    reserveArrays(a.pos, a.vel, a.age, a.life, a.pscale, a.density, a.ids, flipCarried,
                  expectedKept(frame.flip_count, flipThreshold, flipPct));
    const float radius = frame.particle_radius > 0.0f ? frame.particle_radius : 0.3f * frame.dx;
    uint64_t kept = 0;
    for (uint64_t i = 0; i < frame.flip_count; ++i) {
      // The same key decides the selection and is exported as the id. Without stored ids it comes
      // from the record's index, so it depends on the order in the file.
      const uint64_t key = frame.flip_id ? frame.flip_id[i] : flipKeyForIndex(i);
      // Skipping must come before the first append: each carried array gets its entry for a kept
      // record or none at all, which keeps them aligned.
      if (!viewKeepsId(key, flipThreshold)) continue;
      a.pos.insert(a.pos.end(), {frame.flip_px[i], frame.flip_py[i], frame.flip_pz[i]});
      if (flipCarried.vel) appendVelocity(a.vel, frame.flip_vx, frame.flip_vy, frame.flip_vz, i);
      if (flipCarried.id) a.ids.push_back(key);
      if (flipCarried.age) a.age.push_back(recordOr(frame.flip_age, i, frame.time));
      if (flipCarried.pscale) a.pscale.push_back(recordOr(frame.flip_pscale, i, radius));
      ++kept;
    }
    flip.count = static_cast<int64_t>(kept);
    if (kept > 0) {
      // Pointers are taken only after the loop, because an append that outgrows the reserved room
      // moves the array.
      flip.pos_xyz = a.pos.data();
      flip.vel_xyz = dataOrNull(flipCarried.vel, a.vel);
      flip.ids = dataOrNull(flipCarried.id, a.ids);
      flip.age = dataOrNull(flipCarried.age, a.age);
      flip.pscale = dataOrNull(flipCarried.pscale, a.pscale);
    }
  }

  // Counts by state cover the whole file, including records later thinned out or without life
  // left. Index 0 is bubbles, 1 foam and 2 spray; other state values are not counted.
  uint64_t stateCounts[3] = {0, 0, 0};
  if (wwPresent && frame.ww_count > 0) {
    if (frame.ww_state)
      for (uint64_t i = 0; i < frame.ww_count; ++i)
        if (frame.ww_state[i] < 3) ++stateCounts[frame.ww_state[i]];
    if (frame.ww_px && frame.ww_py && frame.ww_pz && frame.ww_state && frame.ww_life_left && frame.ww_life &&
        wwThreshold > 0) {
      CachedParticleArrays &a = myCachedWw;
      a.clear();
      const size_t room = expectedKept(frame.ww_count, wwThreshold, wwPct);
      reserveArrays(a.pos, a.vel, a.age, a.life, a.pscale, a.density, a.ids, wwCarried, room);
      a.state.reserve(room);
      const float fallbackRadius = frame.ww_particle_radius > 0.0f ? frame.ww_particle_radius : 0.009f;
      for (uint64_t i = 0; i < frame.ww_count; ++i) {
        const float left = frame.ww_life_left[i], span = frame.ww_life[i];
        // Written as a negated comparison so that NaN is rejected along with zero and negative
        // values.
        if (!(left > 0.0f) || !std::isfinite(left) || !std::isfinite(span)) continue;
        const uint64_t key = frame.ww_id ? frame.ww_id[i] : wwKeyForIndex(i);
        if (!viewKeepsId(key, wwThreshold)) continue;
        // The floor keeps the life above zero. Age is what has been used up: a life of 2.0 with
        // 0.5 left gives 1.5, while 2.5 left gives 0 and not -0.5.
        const float life = std::max(span, 0.001f);
        const float age = life - left > 0.0f ? life - left : 0.0f;
        a.pos.insert(a.pos.end(), {frame.ww_px[i], frame.ww_py[i], frame.ww_pz[i]});
        if (wwCarried.vel) appendVelocity(a.vel, frame.ww_vx, frame.ww_vy, frame.ww_vz, i);
        if (wwCarried.id) a.ids.push_back(key);
        if (wwCarried.age) a.age.push_back(age);
        if (wwCarried.life) a.life.push_back(life);
        if (wwCarried.pscale) {
          const float own = frame.ww_pscale ? frame.ww_pscale[i] : 0.0f;
          // Unlike the liquid's scale, a stored value of zero or less also takes the fallback. The
          // radius is then multiplied by the fade for the record's age.
          const float radius = own > 0.0f && std::isfinite(own) ? own : fallbackRadius;
          a.pscale.push_back(wwLifeFade(age, life) * radius);
        }
        if (wwCarried.density) a.density.push_back(recordOr(frame.ww_density, i, 0.0f));
        a.state.push_back(frame.ww_state[i]);
      }
      // State is appended for every kept record whatever channels are carried, so its size is the
      // kept count.
      ww.count = static_cast<int64_t>(a.state.size());
      if (ww.count > 0) {
        ww.pos_xyz = a.pos.data();
        ww.vel_xyz = dataOrNull(wwCarried.vel, a.vel);
        ww.ids = dataOrNull(wwCarried.id, a.ids);
        ww.age = dataOrNull(wwCarried.age, a.age);
        ww.life = dataOrNull(wwCarried.life, a.life);
        ww.pscale = dataOrNull(wwCarried.pscale, a.pscale);
        ww.density = dataOrNull(wwCarried.density, a.density);
        ww.state = a.state.data();
      }
    }
  }

  OndrixMeshHostView mesh;
  std::memset(&mesh, 0, sizeof(mesh));
  mesh.struct_size = sizeof(mesh);
  // The mesh is neither thinned nor copied: its view points straight into the frame's arrays.
  if (meshShown && frame.mesh_vertex_count != 0 && frame.mesh_triangle_count != 0) {
    mesh.vertex_count = frame.mesh_vertex_count;
    mesh.triangle_count = frame.mesh_triangle_count;
    mesh.positions_xyz = frame.mesh_positions_xyz;
    mesh.normals_xyz = frame.mesh_normals_xyz;
    mesh.velocities_xyz = frame.mesh_velocities_xyz;
    mesh.speeds = frame.mesh_speeds;
    mesh.tri_indices = frame.mesh_tri_indices;
  }

  // The summary describes what the file holds, not what is displayed, so hidden or thinned
  // particles still count in full. The displayed counts go back through flipCount and wwCount.
  CachedFrameInfo &info = myCachedFrameInfo;
  info.valid = true;
  info.frameIndex = frame.frame_idx;
  info.time = frame.time;
  info.dx = frame.dx;
  info.nx = frame.nx;
  info.ny = frame.ny;
  info.nz = frame.nz;
  info.flags = frame.flags;
  info.flipCount = frame.flip_count;
  info.wwCount = frame.ww_count;
  info.bubbleCount = stateCounts[0];
  info.foamCount = stateCounts[1];
  info.sprayCount = stateCounts[2];
  info.meshVertexCount = frame.mesh_vertex_count;
  info.meshTriangleCount = frame.mesh_triangle_count;
  info.readMs = frame.read_ms;
  info.fileBytes = frame.file_size;
  // Nothing was downloaded from the core for this frame.
  myDownloadMs = 0.0;

  // The views only borrow memory from myCachedFlip, myCachedWw and the frame, so all three must
  // stay unchanged during this call.
  return populateGdpFromViews(t, outputMode, flipShown, wwPresent, meshShown, flip, ww, mesh, false, forceInput,
                              flipCount, wwCount, nullptr);
}

}  // namespace Maelo_Ondrix
