// Reading the solver's detail attributes (see OndrixUpstreamAttributes.h).
#include "common/OndrixUpstreamAttributes.h"

#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <GA/GA_Handle.h>
#include <GU/GU_Detail.h>

namespace Maelo_Ondrix {

namespace {

constexpr GA_Offset kDetail = GA_DETAIL_OFFSET;

// A detail attribute of integer storage with at least `size` components.
const GA_Attribute *integers(const GU_Detail &gdp, const char *name, int size) {
  return gdp.findIntTuple(GA_ATTRIB_DETAIL, name, size);
}

// A detail attribute of numeric storage with at least `size` components.
const GA_Attribute *numbers(const GU_Detail &gdp, const char *name, int size) {
  return gdp.findNumericTuple(GA_ATTRIB_DETAIL, name, size);
}

}  // namespace

UpstreamSolverAttributes readUpstreamSolverAttributes(const GU_Detail *gdp) {
  UpstreamSolverAttributes a;
  if (!gdp) return a;

  const GA_Attribute *token = integers(*gdp, "ondrix_live_token", 1);
  if (!token) token = integers(*gdp, "ondrix_live_handle", 1);
  if (token) a.liveToken = static_cast<uint64>(GA_ROHandleID(token).get(kDetail));

  if (const GA_Attribute *step = integers(*gdp, "ondrix_live_step", 1)) {
    a.hasLiveStep = true;
    a.liveStep = static_cast<int32>(GA_ROHandleID(step).get(kDetail));
  }

  if (const GA_Attribute *path = gdp->findStringTuple(GA_ATTRIB_DETAIL, "ondrix_cache_path", 1))
    a.cachePath = GA_ROHandleS(path).get(kDetail).toStdString();

  if (const GA_Attribute *dx = numbers(*gdp, "ondrix_dx", 1)) a.dx = GA_ROHandleF(dx).get(kDetail);

  // A box with a component that is not finite counts as absent.
  auto read3 = [&](const char *name, float *out) {
    const GA_Attribute *attr = numbers(*gdp, name, 3);
    if (!attr) return false;
    const GA_ROHandleF h(attr);
    for (int i = 0; i < 3; ++i) out[i] = h.get(kDetail, i);
    return std::isfinite(out[0]) && std::isfinite(out[1]) && std::isfinite(out[2]);
  };
  a.hasOrigin = read3("ondrix_domain_origin", a.origin);
  a.hasSize = read3("ondrix_domain_size", a.size);

  if (const GA_Attribute *mask = numbers(*gdp, "ondrix_closed_boundaries_mask", 1))
    a.closedMask = static_cast<uint32>(GA_ROHandleI(mask).get(kDetail)) & 63u;

  if (const GA_Attribute *scale = numbers(*gdp, "ondrix_time_scale", 1)) {
    a.hasTimeScale = true;
    a.timeScale = GA_ROHandleF(scale).get(kDetail);
  }

  if (const GA_Attribute *ctx = integers(*gdp, "ondrix_context_ptr", 1)) {
    a.hasContextPtr = true;
    a.contextPtr = GA_ROHandleID(ctx).get(kDetail);
  }

  if (const GA_Attribute *vram = integers(*gdp, "ondrix_vram_token", 4)) {
    const GA_ROHandleID h(vram);
    a.hasVramToken = true;
    a.vramToken.slot = static_cast<uint64_t>(h.get(kDetail, 0));
    a.vramToken.generation = static_cast<uint64_t>(h.get(kDetail, 1));
    a.vramToken.kind = static_cast<int32_t>(static_cast<uint32_t>(h.get(kDetail, 2)));
    a.vramToken.reserved = static_cast<uint32_t>(h.get(kDetail, 3));
  }
  return a;
}

std::string upstreamCachePathOfFrame(const std::string &cachePath, int32 offset) {
  const std::string ext = ".oxc";
  if (cachePath.size() <= ext.size() || cachePath.compare(cachePath.size() - ext.size(), ext.size(), ext) != 0)
    return std::string();
  const size_t end = cachePath.size() - ext.size();
  size_t begin = end;
  while (begin > 0 && std::isdigit(static_cast<unsigned char>(cachePath[begin - 1]))) --begin;
  if (begin == end || end - begin > 9) return std::string();
  if (begin > 0 && cachePath[begin - 1] == '-') --begin;
  if (begin == 0 || cachePath[begin - 1] != '_') return std::string();
  const int64 frame = std::strtoll(cachePath.c_str() + begin, nullptr, 10) + offset;
  if (frame < INT32_MIN || frame > INT32_MAX) return std::string();
  char number[16];
  std::snprintf(number, sizeof(number), "%04d", static_cast<int>(frame));
  return cachePath.substr(0, begin) + number + ext;
}

// Without ondrix_live_step there is no frame to judge by: a producer that writes only the
// token is taken at its word. With it, the solver's context and fluid token name the fluid,
// which must hold the attributes' live token and report their simulated frame; a step
// without the fluid's name cannot be checked and is taken at its word too.
bool liveTokenIsCurrent(const UpstreamSolverAttributes &up) {
  if (!up.hasLiveStep || !up.hasContextPtr || !up.hasVramToken) return true;
  // The core looks the context up among the live ones before it reads it.
  const auto context = reinterpret_cast<OndrixContextHandle>(static_cast<intptr_t>(up.contextPtr));
  OndrixFluidHandle fluid = nullptr;
  if (ondrix_resolve_fluid_token(context, &up.vramToken, &fluid) < 0 || !fluid) return false;
  uint64_t token = 0;
  if (ondrix_get_live_token(fluid, &token) < 0 || token != up.liveToken) return false;
  OndrixTelemetryInfo info;
  std::memset(&info, 0, sizeof(info));
  info.struct_size = sizeof(info);
  return ondrix_flip_get_telemetry(fluid, &info) >= 0 && info.sim_frame == up.liveStep;
}

}  // namespace Maelo_Ondrix
