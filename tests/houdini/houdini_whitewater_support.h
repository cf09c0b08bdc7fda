// Set-up of the whitewater node's cook tests: the session shared by the nodes that read the
// solver's output, with a liquid of the test's own, for a whitewater node cooked on the real
// core with the call shim recording its calls; its step calls and output ids.
#pragma once

#include <algorithm>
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
