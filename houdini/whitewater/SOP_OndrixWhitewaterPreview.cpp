// The whitewater node's emission preview: instead of stepping, the core evaluates the
// emission weight whitewater would be born with at every liquid query point (input 0's, or
// the FLIP particles of the .oxc file when nothing feeds input 0), and the points come out
// coloured by a fixed heat ramp. Nothing is stepped, cached or recorded.
#include <chrono>
#include <cstring>

#include <GA/GA_Handle.h>
#include <GU/GU_Detail.h>
#include <SOP/SOP_Error.h>

#include "common/OndrixColorRamps.h"
#include "common/OndrixNodeCache.h"
#include "whitewater/SOP_OndrixWhitewaterCook.h"

namespace Maelo_Ondrix {

namespace {

constexpr const char *kPreviewTag = "[EMISSION PREVIEW]";

double msSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count() /
         1e6;
}

void writeFloats(GU_Detail &gdp, const char *name, int size, double fallback, GA_Offset start, int64 n,
                 const float *values, GA_TypeInfo type = GA_TYPE_VOID) {
  GA_Attribute *attr = gdp.addFloatTuple(GA_ATTRIB_POINT, name, size, GA_Defaults(fallback));
  if (type != GA_TYPE_VOID) attr->setTypeInfo(type);
  if (size == 3)
    GA_RWHandleV3(attr).setBlock(start, n, reinterpret_cast<const UT_Vector3F *>(values));
  else
    GA_RWHandleF(attr).setBlock(start, n, values);
}

}  // namespace

OP_ERROR SOP_OndrixWhitewater::cookEmissionPreview(CookState &s) {
  // Without query points of input 0, the .oxc source offers its file's FLIP particles.
  if (s.queryPos.isEmpty() && s.source == kSourceOxc && fileExistsUtf8(s.oxcPath) && ensureCache()) {
    OndrixCacheFrameView view;
    std::memset(&view, 0, sizeof(view));
    view.struct_size = sizeof(view);
    if (ondrix_cache_read_file(myCache, s.oxcPath.c_str(), &view) >= 0 && view.flip_count > 0 && view.flip_px &&
        view.flip_py && view.flip_pz) {
      const exint n = static_cast<exint>(view.flip_count);
      s.queryPos.setSizeNoInit(3 * n);
      s.queryVel.setSizeNoInit(3 * n);
      for (exint i = 0; i < n; ++i) {
        s.queryPos[3 * i] = view.flip_px[i];
        s.queryPos[3 * i + 1] = view.flip_py[i];
        s.queryPos[3 * i + 2] = view.flip_pz[i];
        s.queryVel[3 * i] = view.flip_vx ? view.flip_vx[i] : 0.0f;
        s.queryVel[3 * i + 1] = view.flip_vy ? view.flip_vy[i] : 0.0f;
        s.queryVel[3 * i + 2] = view.flip_vz ? view.flip_vz[i] : 0.0f;
      }
      s.hasVelocity = view.flip_vx != nullptr;
    }
  }

  const exint count = s.queryPos.size() / 3;
  if (count < 1) {
    clearOutput();
    updateTelemetry(kPreviewTag, s.frame, 0, 0.0, 0.0, 0.0, true,
                    "No FLIP input points available for emission heatmap preview");
    return error();
  }
  const int32 n = static_cast<int32>(std::min<exint>(count, INT32_MAX));

  const float time = static_cast<float>(std::max(0, s.frame - s.startFrame)) * s.frameStep * s.ts;
  // The fluid's grids serve the preview while they are of input 0's frame, or when the live
  // source was asked for by name and steps on them anyway; otherwise the query points of a
  // saved earlier frame would be weighed against the fluid's later state.
  const uint64 token = s.tokenValid && (s.tokenCurrent || s.source == kSourceLive) ? s.up.liveToken : 0;
  UT_Array<float> weights;
  weights.setSize(n);
  weights.constant(0.0f);
  const bool withVel = s.hasVelocity && !s.queryVel.isEmpty();
  const bool withMask = s.hasMask && !s.queryMask.isEmpty();
  const auto start = std::chrono::steady_clock::now();
  const OndrixResult r = ondrix_ww_eval_emission_preview(
      whitewaterHandle, token, s.queryPos.data(), withVel ? s.queryVel.data() : nullptr,
      withMask ? s.queryMask.data() : nullptr, n, s.external ? extOrigin : nullptr, s.external ? extNx : 0,
      s.external ? extNy : 0, s.external ? extNz : 0, s.external ? extDx : 0.0f, time, &s.desc, &s.emit,
      weights.data());
  const double evalMs = msSince(start);
  if (r < 0) {
    const std::string message = ondrix_get_last_error();
    clearOutput();
    addError(SOP_MESSAGE, message.c_str());
    updateTelemetry(kPreviewTag, s.frame, 0, evalMs, 0.0, 0.0, true, message.c_str());
    return error();
  }

  const auto build = std::chrono::steady_clock::now();
  gdp->clearAndDestroy();
  const GA_Offset first = gdp->appendPointBlock(n);
  GA_RWHandleV3(gdp->getP()).setBlock(first, n, reinterpret_cast<const UT_Vector3F *>(s.queryPos.data()));
  if (withVel) writeFloats(*gdp, "v", 3, 0.0, first, n, s.queryVel.data());
  if (withMask) writeFloats(*gdp, "ww_emit", 1, 1.0, first, n, s.queryMask.data());
  writeFloats(*gdp, "emit", 1, 0.0, first, n, weights.data());
  UT_Array<UT_Vector3F> colours;
  colours.setSizeNoInit(n);
  for (int32 i = 0; i < n; ++i) colours[i] = evalEmissionHeatmapColor(weights[i]);
  writeFloats(*gdp, "Cd", 3, 0.0, first, n, reinterpret_cast<const float *>(colours.data()), GA_TYPE_COLOR);
  gdp->bumpDataIdsForAddOrRemove(true, true, true);
  updateTelemetry(kPreviewTag, s.frame, n, evalMs, 0.0, msSince(build), true, nullptr);
  return error();
}

}  // namespace Maelo_Ondrix
