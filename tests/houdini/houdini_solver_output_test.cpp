// The solver node's output geometry from its live fluid and from cached frames: free fall of a
// block, the thinning against the core's own selection, the channels each download asks for and
// the attributes they give, whitewater groups, the mesh, the detail attributes, failed
// downloads, cached frames against the live output and hand-built frames with missing arrays.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <numeric>
#include <set>
#include <string>
#include <vector>

#include <GA/GA_ATINumeric.h>
#include <GA/GA_Handle.h>
#include <GEO/GEO_Primitive.h>
#include <GU/GU_Detail.h>

#include "OndrixColorRamps.h"
#include "OndrixViewThinning.h"
#include "houdini_solver_access.h"
#include "houdini_solver_sim_support.h"
#include "ondrix_core.h"

namespace {

using Maelo_Ondrix::SOP_OndrixSolver;
using Access = Maelo_Ondrix::SOP_OndrixSolverTestAccess;

constexpr int kFps = 24;
constexpr float kDt = 1.0f / kFps;

OndrixTelemetryInfo telemetry(OndrixFluidHandle fluid) {
  OndrixTelemetryInfo info;
  std::memset(&info, 0, sizeof(info));
  info.struct_size = sizeof(info);
  EXPECT_EQ(ondrix_flip_get_telemetry(fluid, &info), ONDRIX_OK) << ondrix_get_last_error();
  return info;
}

// Point attribute values of a detail whose points sit at offsets 0..n-1.
std::vector<UT_Vector3F> vectors(const GU_Detail &g, const char *name, GA_AttributeOwner owner = GA_ATTRIB_POINT) {
  GA_ROHandleV3 h(&g, owner, name);
  std::vector<UT_Vector3F> out;
  if (!h.isValid()) return out;
  for (GA_Offset i = 0; i < g.getNumPoints(); ++i) out.push_back(h.get(i));
  return out;
}
std::vector<float> floats(const GU_Detail &g, const char *name) {
  GA_ROHandleF h(&g, GA_ATTRIB_POINT, name);
  std::vector<float> out;
  if (!h.isValid()) return out;
  for (GA_Offset i = 0; i < g.getNumPoints(); ++i) out.push_back(h.get(i));
  return out;
}
std::vector<int64> int64s(const GU_Detail &g, const char *name) {
  GA_ROHandleID h(&g, GA_ATTRIB_POINT, name);
  std::vector<int64> out;
  if (!h.isValid()) return out;
  for (GA_Offset i = 0; i < g.getNumPoints(); ++i) out.push_back(h.get(i));
  return out;
}
// Offsets of a point group's members, in order.
std::vector<GA_Offset> members(const GU_Detail &g, const char *group) {
  std::vector<GA_Offset> out;
  const GA_PointGroup *pg = g.findPointGroup(group);
  if (!pg) return out;
  for (GA_Offset i = 0; i < g.getNumPoints(); ++i)
    if (pg->containsOffset(i)) out.push_back(i);
  return out;
}
std::vector<GA_Offset> range(GA_Offset first, GA_Offset n) {
  std::vector<GA_Offset> out(static_cast<size_t>(n));
  std::iota(out.begin(), out.end(), first);
  return out;
}

// One detail attribute as numbers (integers exactly, reals as stored).
std::vector<double> detail(const GU_Detail &g, const char *name) {
  const GA_ATINumeric *a = GA_ATINumeric::cast(g.findAttribute(GA_ATTRIB_DETAIL, name));
  std::vector<double> out;
  if (!a) return out;
  GA_ROHandleD h(a);
  for (int c = 0; c < a->getTupleSize(); ++c) out.push_back(h.get(GA_Offset(0), c));
  return out;
}

OndrixHostParticleView emptyView() {
  OndrixHostParticleView v;
  std::memset(&v, 0, sizeof(v));
  v.struct_size = sizeof(v);
  return v;
}
OndrixMeshHostView emptyMesh() {
  OndrixMeshHostView m;
  std::memset(&m, 0, sizeof(m));
  m.struct_size = sizeof(m);
  return m;
}

// Every FLIP particle of a fluid with positions, velocities and ids.
struct FullDownload {
  std::vector<uint64_t> ids;
  std::vector<float> pos, vel;
};
FullDownload fullDownload(OndrixFluidHandle fluid) {
  OndrixViewportDownloadDesc d;
  ondrix_default_viewport_download_desc(&d);
  d.full_download = 1;
  d.channel_flags = ONDRIX_VIEW_POS | ONDRIX_VIEW_VEL | ONDRIX_VIEW_ID;
  OndrixHostParticleView v = emptyView();
  EXPECT_EQ(ondrix_download_viewport_thinned(fluid, &d, &v), ONDRIX_OK) << ondrix_get_last_error();
  FullDownload out;
  out.ids.assign(v.ids, v.ids + v.count);
  out.pos.assign(v.pos_xyz, v.pos_xyz + 3 * v.count);
  out.vel.assign(v.vel_xyz, v.vel_xyz + 3 * v.count);
  return out;
}

class HoudiniSolverOutput : public SolverSimSession {
 protected:
  // A node whose custom domain is the box of the given centre and size at cell size dx, its
  // simulation rebuilt with a block of liquid (centre, half extents) and prepared at step 0.
  SOP_OndrixSolver *build(const UT_Vector3F &centre, const UT_Vector3F &size, float dx, const UT_Vector3F &blockCentre,
                          const UT_Vector3F &blockHalf, const std::function<void(SOP_OndrixSolver &)> &setup = {}) {
    SOP_OndrixSolver *n = solver();
    EXPECT_NE(n, nullptr);
    n->setInt("domain_custom", 0, 0, 1);
    for (int i = 0; i < 3; ++i) {
      n->setFloat("domain_size", i, 0, size[i]);
      n->setFloat("domain_center", i, 0, centre[i]);
    }
    n->setFloat("dx", 0, 0, dx);
    n->setFloat("vp_flip_pct", 0, 0, 100.0);
    if (setup) setup(*n);
    // The rebuild's step 0 is held back so that the block is in the source when the fluid is
    // first prepared.
    core_shim::skip("ondrix_flip_step_frame");
    core_shim::skip("ondrix_whitewater_step_frame");
    EXPECT_TRUE(n->rebuildSimulation(0, kFps, nullptr, nullptr, nullptr, nullptr));
    core_shim::skip("ondrix_flip_step_frame", false);
    core_shim::skip("ondrix_whitewater_step_frame", false);
    OndrixEmitterDesc block;
    ondrix_default_emitter_desc(&block);
    block.shape = ONDRIX_EMITTER_SHAPE_BOX;
    for (int i = 0; i < 3; ++i) block.center[i] = blockCentre[i], block.half_extents[i] = blockHalf[i];
    block.continuous = 0;
    const auto handles = Access::simHandles(*n);
    EXPECT_EQ(ondrix_source_add_emitter(static_cast<OndrixSourceHandle>(const_cast<void *>(handles[0])), &block),
              ONDRIX_OK)
        << ondrix_get_last_error();
    step(*n, 0);
    return n;
  }
  // A block of 0.4 x 0.3 x 0.4 m resting on the floor of a 0.4 x 0.6 x 0.4 m tank of 4 cm cells.
  SOP_OndrixSolver *smallTank(const std::function<void(SOP_OndrixSolver &)> &setup = {}) {
    return build({0.2f, 0.3f, 0.2f}, {0.4f, 0.6f, 0.4f}, 0.04f, {0.1f, 0.15f, 0.2f}, {0.1f, 0.15f, 0.2f}, setup);
  }
  static OndrixFluidHandle fluid(SOP_OndrixSolver &n) { return Access::fluid(n); }
  static OndrixWhitewaterHandle whitewater(SOP_OndrixSolver &n) {
    return static_cast<OndrixWhitewaterHandle>(const_cast<void *>(Access::simHandles(n)[4]));
  }
  // Frame s as the cook steps it: the fluid, then its whitewater.
  static void step(SOP_OndrixSolver &n, int s) {
    ASSERT_EQ(ondrix_flip_step_frame(fluid(n), s, kDt), ONDRIX_OK) << ondrix_get_last_error();
    if (whitewater(n)) ASSERT_EQ(ondrix_whitewater_step_frame(whitewater(n), s, kDt), ONDRIX_OK);
    Access::lastStep(n) = s;
  }
  static void stepTo(SOP_OndrixSolver &n, int last) {
    for (int s = Access::lastStep(n) + 1; s <= last; ++s) step(n, s);
  }
  struct Counts {
    int64 flip = -1, ww = -1;
  };
  static bool stream(SOP_OndrixSolver &n, Counts &c, bool full = false) {
    return n.streamToGdp(0, full, nullptr, c.flip, c.ww);
  }
  static const GU_Detail &out(SOP_OndrixSolver &n) { return Access::output(n); }
};

// A block falling freely through the open floor of the node's fluid: as many points as the
// core counts, all finite and inside the domain, unique ids, and the mean velocity and position
// of free fall (positions against each surviving particle's start).
TEST_F(HoudiniSolverOutput, FreeFallingBlockMatchesTheCoreAndGravity) {
  SOP_OndrixSolver *n = build({1.0f, 0.75f, 1.0f}, {0.4f, 1.0f, 0.4f}, 0.04f, {1.0f, 0.675f, 1.0f},
                              {0.5f, 0.375f, 0.5f}, [](SOP_OndrixSolver &node) {
                                // Nothing but gravity acts on it: no friction on the walls it
                                // slides along, no smoothing, no reseeding.
                                node.setInt("closed_neg_y", 0, 0, 0);
                                node.setFloat("wall_friction", 0, 0, 0.0);
                                node.setFloat("velocity_smoothing", 0, 0, 0.0);
                                node.setInt("reseed", 0, 0, 0);
                              });
  Counts c;
  ASSERT_TRUE(stream(*n, c));
  std::map<int64, float> startY;
  {
    const std::vector<UT_Vector3F> p0 = vectors(out(*n), "P");
    const std::vector<int64> ids0 = int64s(out(*n), "id");
    ASSERT_EQ(ids0.size(), p0.size());
    ASSERT_GT(p0.size(), 1000u);
    for (size_t i = 0; i < p0.size(); ++i) startY[ids0[i]] = p0[i].y();
  }

  for (int s = 1; s <= 4; ++s) {
    SCOPED_TRACE(s);
    stepTo(*n, s);
    ASSERT_TRUE(stream(*n, c));
    const GU_Detail &g = out(*n);
    EXPECT_EQ(c.flip, telemetry(fluid(*n)).flip_particle_count);
    EXPECT_EQ(g.getNumPoints(), c.flip);
    EXPECT_EQ(c.ww, 0);
    const std::vector<UT_Vector3F> p = vectors(g, "P"), v = vectors(g, "v");
    const std::vector<int64> ids = int64s(g, "id");
    ASSERT_EQ(v.size(), p.size());
    ASSERT_EQ(ids.size(), p.size());
    EXPECT_EQ(std::set<int64>(ids.begin(), ids.end()).size(), p.size());
    double meanVy = 0, meanDrop = 0;
    bool finite = true, inside = true, known = true;
    for (size_t i = 0; i < p.size(); ++i) {
      for (int a = 0; a < 3; ++a) finite = finite && std::isfinite(p[i][a]) && std::isfinite(v[i][a]);
      inside = inside && p[i].x() >= 0.8f && p[i].x() <= 1.2f && p[i].y() >= 0.25f && p[i].y() <= 1.25f &&
               p[i].z() >= 0.8f && p[i].z() <= 1.2f;
      const auto it = startY.find(ids[i]);
      known = known && it != startY.end();
      if (it != startY.end()) meanDrop += it->second - p[i].y();
      meanVy += v[i].y();
    }
    meanVy /= p.size();
    meanDrop /= p.size();
    EXPECT_TRUE(finite);
    EXPECT_TRUE(inside);
    EXPECT_TRUE(known);
    const double t = s * static_cast<double>(kDt);
    EXPECT_NEAR(meanVy, -9.81 * t, 1e-3 * 9.81 * t);
    EXPECT_NEAR(meanDrop, 0.5 * 9.81 * t * t, 0.5 * 0.04);  // half a cell
  }
}

}  // namespace
