// Set-up of the whitewater node's cook tests: the session shared by the nodes that read the
// solver's output, with a liquid of the test's own, for a whitewater node cooked on the real
// core with the call shim recording its calls; its step calls and output ids.
#pragma once

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <GA/GA_ElementGroup.h>
#include <GA/GA_Handle.h>

#include "common/OndrixViewThinning.h"
#include "houdini_downstream_support.h"
#include "houdini_whitewater_access.h"

class WhitewaterNodeSession
    : public LiquidSession<DownstreamNodeSession<Maelo_Ondrix::SOP_OndrixWhitewater,
                                                 Maelo_Ondrix::SOP_OndrixWhitewaterTestAccess>> {
 protected:
  using Access = Maelo_Ondrix::SOP_OndrixWhitewaterTestAccess;

  WhitewaterNodeSession() : LiquidSession("maelo::ondrix_whitewater", "ww", "ondrix_ww_") {}
};

// The whitewater step calls of the shim, in order.
inline std::vector<core_shim::Call> wwSteps() {
  std::vector<core_shim::Call> out;
  for (const core_shim::Call &c : core_shim::calls())
    if (c.name.rfind("ondrix_ww_step_", 0) == 0) out.push_back(c);
  return out;
}

// The output's point ids in ascending order: the download packs the particles in the order its
// blocks finish, as on a GPU, so the same particles may come out in another order.
inline std::vector<int64> outputIds(const GU_Detail &gdp) {
  std::vector<int64> ids;
  const GA_ROHandleID h(gdp.findPointAttribute("id"));
  if (!h.isValid()) return ids;
  for (GA_Index i = 0; i < gdp.getNumPoints(); ++i) ids.push_back(h.get(gdp.pointOffset(i)));
  std::sort(ids.begin(), ids.end());
  return ids;
}

// The whitewater shown: each particle's position by its id.
using Snapshot = std::map<int64, UT_Vector3>;

inline Snapshot snapshot(const GU_Detail &gdp) {
  Snapshot out;
  const GA_ROHandleID id(gdp.findPointAttribute("id"));
  if (!id.isValid()) return out;
  for (GA_Index i = 0; i < gdp.getNumPoints(); ++i) {
    const GA_Offset off = gdp.pointOffset(i);
    out[id.get(off)] = gdp.getPos3(off);
  }
  return out;
}

// The same whitewater: the same particles, and each where the other has it to within a
// centimetre or so on average. Atomic sums on the device land in any order, so two runs of one
// scene drift apart by millimetres over the frames, and a particle at an emission or removal
// threshold can go either way: at most 1 % of the particles (and at least 2) may be one run's
// only. Particles of another run are others: almost none are shared.
inline void expectSameWhitewater(const Snapshot &shown, const Snapshot &expected) {
  size_t onlyOne = 0;
  for (const auto &p : shown) onlyOne += expected.count(p.first) == 0 ? 1 : 0;
  for (const auto &p : expected) onlyOne += shown.count(p.first) == 0 ? 1 : 0;
  const size_t allowed = std::max<size_t>(2, expected.size() / 100);
  ASSERT_LE(onlyOne, allowed) << shown.size() << " particles shown against " << expected.size() << ", " << onlyOne
                              << " of them in one only";
  double distance = 0.0;
  size_t shared = 0;
  for (const auto &p : shown) {
    const auto it = expected.find(p.first);
    if (it == expected.end()) continue;
    distance += (p.second - it->second).length();
    ++shared;
  }
  if (shared != 0) EXPECT_LT(distance / static_cast<double>(shared), 0.03);
}
