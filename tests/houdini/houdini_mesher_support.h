// Set-up of the mesher node's tests: the node's private state, its session (the shared one of
// the nodes that read the solver's output), one with a liquid of the test's own, particle
// balls and the output as the core's mesh checks take it.
#pragma once

#include <random>
#include <string>
#include <vector>

#include <GA/GA_Handle.h>

#include "mesher/SOP_OndrixMesher.h"
#include "houdini_downstream_support.h"
#include "mesher/mesh_checks.h"

namespace Maelo_Ondrix {

struct SOP_OndrixMesherTestAccess {
  static OndrixContextHandle context(const SOP_OndrixMesher &n) { return n.myContext; }
  static OndrixMesherHandle mesher(const SOP_OndrixMesher &n) { return n.myMesher; }
  static OndrixCacheHandle cache(const SOP_OndrixMesher &n) { return n.myCache; }
  static GU_Detail &output(SOP_OndrixMesher &n) { return *n.gdp; }
  static const std::string &telemetryText(const SOP_OndrixMesher &n) { return n.myTelemetryText; }
};

}  // namespace Maelo_Ondrix

class MesherNodeSession
    : public DownstreamNodeSession<Maelo_Ondrix::SOP_OndrixMesher, Maelo_Ondrix::SOP_OndrixMesherTestAccess> {
 protected:
  using Access = Maelo_Ondrix::SOP_OndrixMesherTestAccess;

  MesherNodeSession() : DownstreamNodeSession("maelo::ondrix_mesher", "mesher", "ondrix_mesher_") {}
};

// Particles on a jittered lattice of two per cell edge inside a ball.
inline std::vector<float> ballParticles(float dx, const float centre[3], float radius) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> jitter(-0.2f, 0.2f);
  std::vector<float> xyz;
  const float s = 0.5f * dx;
  for (float z = centre[2] - radius + 0.5f * s; z < centre[2] + radius; z += s)
    for (float y = centre[1] - radius + 0.5f * s; y < centre[1] + radius; y += s)
      for (float x = centre[0] - radius + 0.5f * s; x < centre[0] + radius; x += s) {
        const float p[3] = {x + jitter(rng) * s, y + jitter(rng) * s, z + jitter(rng) * s};
        const float d2 = (p[0] - centre[0]) * (p[0] - centre[0]) + (p[1] - centre[1]) * (p[1] - centre[1]) +
                         (p[2] - centre[2]) * (p[2] - centre[2]);
        if (d2 <= radius * radius) xyz.insert(xyz.end(), p, p + 3);
      }
  return xyz;
}

// The output as the core's mesh checks take it: positions, N, and each polygon's points in
// its vertex order.
inline ondrix_test::Mesh outputMesh(const GU_Detail &gdp) {
  ondrix_test::Mesh m;
  const GA_ROHandleV3 n(gdp.findPointAttribute("N"));
  for (GA_Index i = 0; i < gdp.getNumPoints(); ++i) {
    const GA_Offset off = gdp.pointOffset(i);
    const UT_Vector3 p = gdp.getPos3(off);
    m.pos.insert(m.pos.end(), {p.x(), p.y(), p.z()});
    if (n.isValid()) {
      const UT_Vector3 v = n.get(off);
      m.nrm.insert(m.nrm.end(), {v.x(), v.y(), v.z()});
    }
  }
  for (GA_Index i = 0; i < gdp.getNumPrimitives(); ++i) {
    const GA_Primitive *prim = gdp.getPrimitiveByIndex(i);
    for (GA_Size v = 0; v < prim->getVertexCount(); ++v)
      m.tri.push_back(static_cast<uint32_t>(gdp.pointIndex(prim->getPointOffset(v))));
  }
  return m;
}

// The mesher's session with a liquid of the test's own.
using MesherCoreSession = LiquidSession<MesherNodeSession>;
