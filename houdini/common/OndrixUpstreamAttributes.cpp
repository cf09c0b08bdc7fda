// Reading the solver's detail attributes (see OndrixUpstreamAttributes.h).
#include "common/OndrixUpstreamAttributes.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <GA/GA_Handle.h>
#include <GU/GU_Detail.h>

#include "common/OndrixNodeCache.h"

namespace Maelo_Ondrix {

namespace {

constexpr GA_Offset kDetail = GA_DETAIL_OFFSET;

// A detail attribute of integer storage with at least `size` components.
const GA_Attribute *integers(const GU_Detail &gdp, const char *name, int size) {
  // Null also covers an attribute of the right name but of float storage or too few components, so
  // callers need only one test.
  return gdp.findIntTuple(GA_ATTRIB_DETAIL, name, size);
}

// A detail attribute of numeric storage with at least `size` components.
const GA_Attribute *numbers(const GU_Detail &gdp, const char *name, int size) {
  return gdp.findNumericTuple(GA_ATTRIB_DETAIL, name, size);
}

}  // namespace

// Each attribute is looked up on its own, so a missing one leaves its default and its flag false
// without stopping the rest. Readers must test the flag before the value, since a default such as
// frame 0 can also be a real value.
UpstreamSolverAttributes readUpstreamSolverAttributes(const GU_Detail *gdp) {
  UpstreamSolverAttributes a;
  if (!gdp) return a;

  // The second name is tried only when the first attribute is absent; a first attribute that holds
  // 0 stays 0, which checkUpstreamLive takes as no token.
  const GA_Attribute *token = integers(*gdp, "ondrix_live_token", 1);
  if (!token) token = integers(*gdp, "ondrix_live_handle", 1);
  if (token) a.liveToken = static_cast<uint64>(GA_ROHandleID(token).get(kDetail));

  if (const GA_Attribute *step = integers(*gdp, "ondrix_live_step", 1)) {
    a.hasLiveStep = true;
    a.liveStep = static_cast<int32>(GA_ROHandleID(step).get(kDetail));
  }

  if (const GA_Attribute *frame = integers(*gdp, "ondrix_sim_frame", 1)) {
    a.hasSimFrame = true;
    a.simFrame = static_cast<int32>(GA_ROHandleID(frame).get(kDetail));
  }

  if (const GA_Attribute *path = gdp->findStringTuple(GA_ATTRIB_DETAIL, "ondrix_cache_path", 1))
    a.cachePath = GA_ROHandleS(path).get(kDetail).toStdString();
  if (const GA_Attribute *signature = integers(*gdp, "ondrix_cache_signature", 1)) {
    // The value is read in 64 bits so that signatures above 2^31 - 1 stay positive. A stored -1 or
    // 2^32 fails the range test and leaves hasCacheSignature false, and
    // upstreamCacheFileIsTheFrame then accepts the file without opening it.
    const int64 value = GA_ROHandleID(signature).get(kDetail);
    if (value >= 0 && value <= static_cast<int64>(UINT32_MAX)) {
      a.hasCacheSignature = true;
      a.cacheSignature = static_cast<uint32>(value);
    }
  }

  // A whole run may take all 64 bits.
  if (const GA_Attribute *run = integers(*gdp, "ondrix_run_id", 1)) {
    a.runId = static_cast<uint64>(GA_ROHandleID(run).get(kDetail));
    // The run before is read only beside a run id; alone it is ignored and runBefore stays 0.
    if (const GA_Attribute *before = integers(*gdp, "ondrix_run_before", 1))
      a.runBefore = static_cast<uint64>(GA_ROHandleID(before).get(kDetail));
  }

  const GA_Attribute *points = integers(*gdp, "ondrix_export_points", 1);
  const GA_Attribute *print = integers(*gdp, "ondrix_export_fingerprint", 1);
  // The count and the fingerprint are compared as a pair in upstreamOutputUnchanged, so one
  // without the other counts as not published.
  if (points && print) {
    a.hasExport = true;
    a.exportPoints = GA_ROHandleID(points).get(kDetail);
    a.exportPrint = GA_ROHandleID(print).get(kDetail);
  }

  if (const GA_Attribute *dx = numbers(*gdp, "ondrix_dx", 1)) a.dx = GA_ROHandleF(dx).get(kDetail);

  // A box with a component that is not finite counts as absent.
  auto read3 = [&](const char *name, float *out) {
    // The components are written to out before they are tested, so after a false return the array
    // may hold a value that is not finite. Only hasOrigin and hasSize tell whether it may be used.
    const GA_Attribute *attr = numbers(*gdp, name, 3);
    if (!attr) return false;
    const GA_ROHandleF h(attr);
    for (int i = 0; i < 3; ++i) out[i] = h.get(kDetail, i);
    return std::isfinite(out[0]) && std::isfinite(out[1]) && std::isfinite(out[2]);
  };
  a.hasOrigin = read3("ondrix_domain_origin", a.origin);
  a.hasSize = read3("ondrix_domain_size", a.size);

  // Numeric storage of either kind is accepted, and bits above the lowest six are dropped: 65 is
  // read as 1, and 64 as 0.
  if (const GA_Attribute *mask = numbers(*gdp, "ondrix_closed_boundaries_mask", 1))
    a.closedMask = static_cast<uint32>(GA_ROHandleI(mask).get(kDetail)) & 63u;

  if (const GA_Attribute *scale = numbers(*gdp, "ondrix_time_scale", 1)) {
    a.hasTimeScale = true;
    a.timeScale = GA_ROHandleF(scale).get(kDetail);
  }

  // The pointer is carried as a plain integer and is not followed here; upstreamFluidStep hands it
  // to the core to be resolved.
  if (const GA_Attribute *ctx = integers(*gdp, "ondrix_context_ptr", 1)) {
    a.hasContextPtr = true;
    a.contextPtr = GA_ROHandleID(ctx).get(kDetail);
  }

  if (const GA_Attribute *vram = integers(*gdp, "ondrix_vram_token", 4)) {
    const GA_ROHandleID h(vram);
    a.hasVramToken = true;
    a.vramToken.slot = static_cast<uint64_t>(h.get(kDetail, 0));
    a.vramToken.generation = static_cast<uint64_t>(h.get(kDetail, 1));
    // Going through uint32_t first keeps the low 32 bits and then reads them as signed, so a
    // negative kind stored in a wider integer comes back unchanged.
    a.vramToken.kind = static_cast<int32_t>(static_cast<uint32_t>(h.get(kDetail, 2)));
    a.vramToken.reserved = static_cast<uint32_t>(h.get(kDetail, 3));
  }
  return a;
}

// The name is parsed backwards from the extension: digits, an optional minus sign, then the
// underscore. For "/c/liq_0012.oxc" and offset -1 the digits give 12, the sum is 11, and the
// result is "/c/liq_0011.oxc".
std::string upstreamCachePathOfFrame(const std::string &cachePath, int32 offset) {
  const std::string ext = ".oxc";
  if (cachePath.size() <= ext.size() || cachePath.compare(cachePath.size() - ext.size(), ext.size(), ext) != 0)
    return std::string();
  const size_t end = cachePath.size() - ext.size();
  size_t begin = end;
  while (begin > 0 && std::isdigit(static_cast<unsigned char>(cachePath[begin - 1]))) --begin;
  // Nine digits at most keep the number within 32 bits, so adding any 32-bit offset in 64 bits
  // cannot overflow before the range test below.
  if (begin == end || end - begin > 9) return std::string();
  if (begin > 0 && cachePath[begin - 1] == '-') --begin;
  // The minus sign counts only right after an underscore: "liq_-0003.oxc" is frame -3, while
  // "shot-0012.oxc" is refused. Testing begin against 0 first keeps the index inside the string.
  if (begin == 0 || cachePath[begin - 1] != '_') return std::string();
  const int64 frame = std::strtoll(cachePath.c_str() + begin, nullptr, 10) + offset;
  if (frame < INT32_MIN || frame > INT32_MAX) return std::string();
  // The longest number, -2147483648, takes 11 characters and the terminator.
  char number[16];
  std::snprintf(number, sizeof(number), "%04d", static_cast<int>(frame));
  return cachePath.substr(0, begin) + number + ext;
}

// The writer's exportFingerprint and the reader's upstreamOutputUnchanged both use this one set.
// They must keep doing so, because marks taken over different attributes or groups would make
// untouched points look changed. It is built once, on first use.
const InputReadSet &upstreamPointReads() {
  static const InputReadSet reads = [] {
    InputReadSet r;
    // extractGenericPointsParallel: v and pscale; the whitewater's query points: v and ww_emit
    // on the flip group; the mesher's colours: v and vorticity; the particles' identities.
    r.pointAttribs = {"v", "pscale", "vorticity", "ww_emit", "id"};
    r.pointGroups = {"flip", "ondrix_guides"};
    r.vertexLists = false;
    return r;
  }();
  return reads;
}

// The cast lets the unsigned fingerprint be stored in a signed integer attribute;
// upstreamOutputUnchanged applies the same cast before comparing, so no bit is lost.
int64 exportFingerprint(const GU_Detail &gdp) {
  return static_cast<int64>(inputStageFingerprint(gdp, upstreamPointReads()));
}

bool upstreamOutputUnchanged(const GU_Detail *gdp, const UpstreamSolverAttributes &up,
                             GeometryFingerprintCache &prints) {
  if (!up.hasExport || !gdp) return true;
  // The count is compared first, so an input with points added or deleted is told apart without
  // computing a fingerprint.
  return gdp->getNumPoints() == up.exportPoints &&
         static_cast<int64>(prints.fingerprint(gdp, upstreamPointReads())) == up.exportPrint;
}

namespace {

// The simulated frame of the fluid the attributes name, as the core counts it; false when the
// fluid cannot be found or no longer holds the attributes' live token.
bool upstreamFluidStep(const UpstreamSolverAttributes &up, int32 &step) {
  // The core looks the context up among the live ones before it reads it.
  const auto context = reinterpret_cast<OndrixContextHandle>(static_cast<intptr_t>(up.contextPtr));
  OndrixFluidHandle fluid = nullptr;
  if (ondrix_resolve_fluid_token(context, &up.vramToken, &fluid) < 0 || !fluid) return false;
  // Resolving the slot is not enough: the fluid found there must also hold the token the
  // attributes carry, or its frame would be compared with another simulation's step.
  uint64_t token = 0;
  if (ondrix_get_live_token(fluid, &token) < 0 || token != up.liveToken) return false;
  OndrixTelemetryInfo info;
  std::memset(&info, 0, sizeof(info));
  // The size must be set after the memset, which would otherwise clear it.
  info.struct_size = sizeof(info);
  if (ondrix_flip_get_telemetry(fluid, &info) < 0) return false;
  step = info.sim_frame;
  return true;
}

}  // namespace

// Without ondrix_live_step there is no frame to judge by: a producer that writes only the
// token is taken at its word. With it, the solver's context and fluid token name the fluid,
// which must hold the attributes' live token and report their simulated frame; a step
// without the fluid's name cannot be checked and is taken at its word too.
bool liveTokenIsCurrent(const UpstreamSolverAttributes &up) {
  if (!up.hasLiveStep || !up.hasContextPtr || !up.hasVramToken) return true;
  int32 step = 0;
  // A fluid that cannot be found counts as not current. With liveStep 40, a fluid at step 43 gives
  // false and one at step 40 gives true.
  return upstreamFluidStep(up, step) && step == up.liveStep;
}

// The points are compared even when the token is invalid, so unchanged is meaningful for every
// caller. On the early return current keeps its default of true and framesKnown stays false, which
// leaves takesLive() to the token and the points.
UpstreamLiveCheck checkUpstreamLive(const GU_Detail *gdp, const UpstreamSolverAttributes &up,
                                    GeometryFingerprintCache &prints) {
  UpstreamLiveCheck c;
  c.tokenValid = up.liveToken != 0 && ondrix_is_live_token_valid(up.liveToken) == 1;
  c.unchanged = upstreamOutputUnchanged(gdp, up, prints);
  if (!c.tokenValid || !up.hasLiveStep || !up.hasContextPtr || !up.hasVramToken) return c;
  int32 step = 0;
  // The frames stay unknown here, so movedOn() is false although takesLive() is false too.
  if (!upstreamFluidStep(up, step)) {
    c.current = false;
    return c;
  }
  c.current = step == up.liveStep;
  c.framesKnown = true;
  c.inputFrame = up.hasSimFrame ? up.simFrame : up.liveStep;
  // The steps taken since the output was written move its scene frame: simFrame 1010 written at
  // step 10, with the fluid now at step 13, gives 1013. The sum is done in 64 bits and clamped, so
  // extreme attribute values cannot wrap.
  const int64 live = static_cast<int64>(c.inputFrame) + step - up.liveStep;
  c.liveFrame = static_cast<int32>(std::clamp<int64>(live, INT32_MIN, INT32_MAX));
  return c;
}

std::string changedUpstreamNote(const std::string &use) {
  return "Input 0 was changed after the solver (moved, edited, merged or points deleted): " + use +
         ", not the solver's own particles";
}

// The text is meaningful only for a check with framesKnown set; otherwise both frames are 0. An
// overlong node text is cut at the buffer's end.
std::string liveFrameWarning(const UpstreamLiveCheck &check, const char *node) {
  char text[320];
  std::snprintf(text, sizeof(text),
                "Source is Live, but Input 0 is frame %d of the solver's output and its live fluid is at frame %d: "
                "the node %s frame %d. Set Source to Auto to use Input 0's own frame.",
                check.inputFrame, check.liveFrame, node, check.liveFrame);
  return text;
}

std::string liquidFrameMismatch(const UpstreamSolverAttributes &up, const UpstreamLiveCheck &check, bool live,
                                bool file, int32 frame) {
  // Only ondrix_sim_frame numbers the liquid's frame as the scene does (the core counts steps).
  if (!up.hasSimFrame || (!live && !file)) return std::string();
  // Live wins when both flags are set. A live fluid whose frame is not known is judged by the
  // frame input 0 shows.
  const int32 liquid = live && check.framesKnown ? check.liveFrame : up.simFrame;
  if (liquid == frame) return std::string();
  if (liquid > frame) {
    // Ahead of the cook only past the liquid's first frame, where that is known.
    if (!up.hasLiveStep) return std::string();
    // The output's frame less its step count is the liquid's first frame. An output at frame 1000
    // and step 0, cooked at 990, is the start shown early and passes; one at frame 1010 and step
    // 10, cooked at 1005, has its first frame at 1000 and is reported. A liquid behind the cook
    // needs no such test.
    const int64 first = static_cast<int64>(up.simFrame) - up.liveStep;
    if (first >= liquid) return std::string();
  }
  char text[320];
  std::snprintf(text, sizeof(text),
                "Input 0 holds frame %d of the solver's liquid, not frame %d: nothing is made of it at frame %d. "
                "Cook the solver at frame %d.",
                liquid, frame, frame, frame);
  return text;
}

// The outputs are written only once the whole name has been accepted, so a false return leaves
// them as they were.
bool splitCacheFramePath(const std::string &path, std::string &folder, std::string &prefix, int32 &frame) {
  const std::filesystem::path file = ondrixUtf8ToPath(path);
  const std::string name = ondrixPathToUtf8(file.filename());
  const std::string ext = ".oxc";
  if (name.size() <= ext.size() || name.compare(name.size() - ext.size(), ext.size(), ext) != 0) return false;
  const size_t end = name.size() - ext.size();
  size_t begin = end;
  while (begin > 0 && std::isdigit(static_cast<unsigned char>(name[begin - 1]))) --begin;
  // Requiring begin to be at least 2 leaves room for one prefix character before the underscore,
  // so "_12.oxc" is refused. No minus sign is taken here, unlike in upstreamCachePathOfFrame.
  if (begin == end || end - begin > 9 || begin < 2 || name[begin - 1] != '_') return false;
  frame = static_cast<int32>(std::strtol(name.c_str() + begin, nullptr, 10));
  folder = ondrixPathToUtf8(file.parent_path());
  // The underscore is left out: "liq_0012.oxc" has begin at 4, which gives prefix "liq" and frame
  // 12.
  prefix = name.substr(0, begin - 1);
  return true;
}

OndrixCacheHandle openCacheFrameReader(OndrixContextHandle context, const std::string &folder,
                                       const std::string &prefix) {
  OndrixCacheDesc desc;
  std::memset(&desc, 0, sizeof(desc));
  // The defaults must be filled in before the fields below, which override them.
  ondrix_default_cache_desc(&desc);
  desc.mode = 0;
  desc.async_export = 0;
  // The description borrows the callers' strings, which must stay alive through the create call. A
  // reader that is returned belongs to the caller, who must destroy it.
  desc.directory_utf8 = folder.c_str();
  desc.prefix_utf8 = prefix.c_str();
  OndrixCacheHandle reader = nullptr;
  return ondrix_create_cache(context, &desc, &reader) < 0 ? nullptr : reader;
}

bool readFrameFileSignature(OndrixContextHandle context, const std::string &path, uint32 &signature,
                            std::string &why) {
  // A cache object of the file's folder and prefix reads the frame's header.
  std::string folder, prefix;
  int32 frame = 0;
  if (!splitCacheFramePath(path, folder, prefix, frame)) {
    why = "not a frame file name";
    return false;
  }
  OndrixCacheHandle reader = openCacheFrameReader(context, folder, prefix);
  if (reader == nullptr) {
    why = ondrix_get_last_error();
    return false;
  }
  uint32_t onDisk = 0;
  const OndrixResult r = ondrix_cache_frame_signature(reader, frame, &onDisk);
  // The error text is fetched before the reader is destroyed, so it is still that of the failed
  // read.
  if (r < 0) why = ondrix_get_last_error();
  ondrix_destroy_cache(reader);
  // The signature is assigned even when the read failed; only a true return gives it meaning.
  signature = onDisk;
  return r >= 0;
}

bool upstreamCacheFileIsTheFrame(OndrixContextHandle context, const UpstreamSolverAttributes &up,
                                 std::string &warning) {
  warning.clear();
  if (!up.hasCacheSignature) return true;
  const std::string quoted = "Input 0's cache file \"" + up.cachePath + "\"";
  uint32 signature = 0;
  std::string why;
  // A missing or unreadable file is refused like a wrong one, with the reason put into the
  // warning.
  if (!readFrameFileSignature(context, up.cachePath, signature, why)) {
    warning = quoted + " cannot be checked (" + why + "); it is not read.";
    return false;
  }
  // All 32 bits are compared, so a difference in either the run half or the set-up half refuses
  // the file. A published 0 matches a header of 0.
  if (signature == up.cacheSignature) return true;
  warning = quoted +
            " now holds a frame of another simulation, not the one Input 0 was made from; it is not read. Cache "
            "the solver again or give it a folder of its own.";
  return false;
}

}  // namespace Maelo_Ondrix
