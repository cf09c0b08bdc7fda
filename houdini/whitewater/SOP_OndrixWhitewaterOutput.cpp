// The whitewater node's output geometry and status text. Particles come either from the
// node's whitewater object (a thinned download) or from a cached .oxc frame (thinned here by
// id, as the download thins, so both show the same particles); both become points with whole
// block writes, coloured on the host. The telemetry parameter is rewritten only when its text
// changes.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>

#include <GA/GA_ElementGroup.h>
#include <GA/GA_Handle.h>
#include <GU/GU_Detail.h>
#include <SOP/SOP_Error.h>

#include "common/OndrixColorRamps.h"
#include "common/OndrixCookText.h"
#include "common/OndrixParmValues.h"
#include "common/OndrixViewThinning.h"
#include "whitewater/SOP_OndrixWhitewater.h"

namespace Maelo_Ondrix {

namespace {

// Turns whitewater particles into the node's points and reports on them in one text parameter. A
// live frame is downloaded by streamWwToGdp; a cached frame is filtered and converted by
// streamCachedWwToGdp into the same kind of view. Both hand that view to
// populateWwGdpFromHostView, which clears the detail and rebuilds it. A null pointer in the view
// marks an absent channel, so both callers zero the view before filling it. The cached path
// converts into arrays held by the node, which must stay unchanged until the points are built. The
// two telemetry methods stand apart from this path and take their counts and timings as arguments.
typedef UT_Vector3T<float> Colour;

// Every channel of the particle download but colour.
constexpr uint32 kWwDownloadChannels = ONDRIX_VIEW_POS | ONDRIX_VIEW_VEL | ONDRIX_VIEW_ID | ONDRIX_VIEW_AGE |
                                       ONDRIX_VIEW_LIFE | ONDRIX_VIEW_PSCALE | ONDRIX_VIEW_VORTICITY |
                                       ONDRIX_VIEW_STATE | ONDRIX_VIEW_DENSITY;
// Pins the combined bits at compile time, so a change to any of these channel constants stops the
// build here instead of silently altering what is downloaded.
static_assert(kWwDownloadChannels == 0x4FF, "the download asks for every whitewater channel but colour");
// The whitewater channel bit of a cached frame's flags.
constexpr uint32 kOxcHasWhitewater = 1u << 1;
// Radius of a cached particle without a scale of its own in a file without a particle radius.
constexpr float kFallbackRadius = 0.009f;

double msSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count() /
         1e6;
}

// Adds the attribute to all points, then fills n consecutive offsets from start. The points must
// already have been appended as one block, and values must hold n floats.
void writeFloats(GU_Detail &gdp, const char *name, GA_Offset start, int64 n, const float *values) {
  GA_RWHandleF(gdp.addFloatTuple(GA_ATTRIB_POINT, name, 1, GA_Defaults(0.0))).setBlock(start, n, values);
}

// As writeFloats, for 3 * n tightly packed floats that are read in place as vectors. The fallback
// is the attribute's default for points outside the block; a type other than GA_TYPE_VOID tells
// Houdini how to treat the vector, such as a colour.
void writeVectors(GU_Detail &gdp, const char *name, GA_Offset start, int64 n, const float *xyz,
                  double fallback = 0.0, GA_TypeInfo type = GA_TYPE_VOID) {
  GA_Attribute *attr = gdp.addFloatTuple(GA_ATTRIB_POINT, name, 3, GA_Defaults(fallback));
  if (type != GA_TYPE_VOID) attr->setTypeInfo(type);
  GA_RWHandleV3(attr).setBlock(start, n, reinterpret_cast<const UT_Vector3F *>(xyz));
}

double mib(uint64 bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

}  // namespace

// Rebuilds the detail from one view. The order matters: old contents go first, then the groups are
// made, then one block of points is appended, and every attribute and group is filled against that
// block's first offset.
bool SOP_OndrixWhitewater::populateWwGdpFromHostView(fpreal64 t, const OndrixHostParticleView &view, int64 &outCount,
                                                     double &outBuildMs) {
  const int64 n = view.count > 0 ? view.count : 0;
  outCount = n;
  const auto start = std::chrono::steady_clock::now();
  gdp->clearAndDestroy();
  // The groups are made before the count is tested, so a frame without particles still carries all
  // six names, empty, for nodes downstream that refer to them.
  GA_PointGroup *all[3] = {gdp->newPointGroup("whitewater"), gdp->newPointGroup("ww"),
                           gdp->newPointGroup("ondrix_whitewater")};
  GA_PointGroup *byState[3] = {gdp->newPointGroup("ondrix_ww_bubbles"), gdp->newPointGroup("ondrix_ww_foam"),
                               gdp->newPointGroup("ondrix_ww_spray")};

  if (n > 0 && view.pos_xyz) {
    // One contiguous block lets particle i of the view be the point at offset first + i, which
    // every write below relies on.
    const GA_Offset first = gdp->appendPointBlock(n);
    GA_RWHandleV3(gdp->getP()).setBlock(first, n, reinterpret_cast<const UT_Vector3F *>(view.pos_xyz));
    if (view.vel_xyz) writeVectors(*gdp, "v", first, n, view.vel_xyz);

    const int64 mode = evalInt("ww_color_mode", 0, t);
    // A mode above 3 writes no Cd at all, so the points keep no colour of their own.
    if (mode <= 3) {
      auto colour = [&](const char *token) {
        return sanitizeRgbColor(Colour(static_cast<float>(evalFloat(token, 0, t)),
                                       static_cast<float>(evalFloat(token, 1, t)),
                                       static_cast<float>(evalFloat(token, 2, t))));
      };
      // Negative modes count as 0. Mode 0 gets a zeroed table, and the ramp parameter is then not
      // evaluated.
      const int32 used = static_cast<int32>(std::max<int64>(mode, 0));
      ColorLut256 lut;
      if (used == 0)
        std::memset(&lut, 0, sizeof(lut));
      else
        bakeColorRampLut256(this, "ww_color_ramp", t, lut, nullptr);
      UT_Array<Colour> colours;
      computeWhitewaterColors(n, used, colour("ww_bubble_color"), colour("ww_foam_color"), colour("ww_spray_color"),
                              static_cast<float>(evalFloat("ww_speed_min", 0, t)),
                              static_cast<float>(evalFloat("ww_speed_max", 0, t)), lut, view.state, view.vel_xyz,
                              view.age, view.life, view.density, colours);
      // The default is 1.0, so a point added later without a colour is white rather than black.
      writeVectors(*gdp, "Cd", first, n, reinterpret_cast<const float *>(colours.data()), 1.0, GA_TYPE_COLOR);
    }

    // Stored as 64-bit integers; the default integer storage would cut large ids and could make
    // two particles share one.
    if (view.ids) {
      GA_RWHandleID(gdp->addIntTuple(GA_ATTRIB_POINT, "id", 1, GA_Defaults(0), nullptr, nullptr, GA_STORE_INT64))
          .setBlock(first, n, reinterpret_cast<const int64 *>(view.ids));
    }
    if (view.age) writeFloats(*gdp, "age", first, n, view.age);
    if (view.life) writeFloats(*gdp, "life", first, n, view.life);
    if (view.pscale) writeFloats(*gdp, "pscale", first, n, view.pscale);
    if (view.density) writeFloats(*gdp, "density", first, n, view.density);
    if (view.vorticity_xyz) writeVectors(*gdp, "vorticity", first, n, view.vorticity_xyz);

    // The view's states are widened to int32 once, and the same values are written under three
    // attribute names. Without a state channel every particle gets 0, while the default of -1
    // marks points that were not written here.
    UT_Array<int32> states;
    states.setSizeNoInit(n);
    for (int64 i = 0; i < n; ++i) states[i] = view.state ? static_cast<int32>(view.state[i]) : 0;
    for (const char *name : {"ww_type", "state", "ww_state"})
      GA_RWHandleI(gdp->addIntTuple(GA_ATTRIB_POINT, name, 1, GA_Defaults(-1))).setBlock(first, n, states.data());

    // The end of the range is exclusive: with first = 0 and n = 5 it covers offsets 0 to 4.
    for (GA_PointGroup *g : all) g->addRange(GA_Range(g->getIndexMap(), first, first + n));
    if (view.state)
      for (int64 i = 0; i < n; ++i)
        if (view.state[i] < 3) byState[view.state[i]]->addOffset(first + i);
  }
  // The points were replaced in place, so the data ids must change; otherwise the viewport or a
  // cache that compares ids could go on using the previous frame's data.
  gdp->bumpDataIdsForAddOrRemove(true, true, true);
  outBuildMs = msSince(start);
  return true;
}

// Downloads first and builds second: when the download fails, the library's message becomes a cook
// error and the detail has not been touched by this method.
bool SOP_OndrixWhitewater::streamWwToGdp(fpreal64 t, bool full, int64 &outCount, double &outDownloadMs,
                                         double &outBuildMs) {
  outCount = 0;
  outDownloadMs = outBuildMs = 0.0;
  OndrixViewportDownloadDesc request;
  ondrix_default_viewport_download_desc(&request);
  if (full) {
    request.keep_ratio = 1.0f;
    request.full_download = 1;
  } else {
    // The parameter is a percentage and the request wants a ratio: 25 becomes 0.25.
    request.keep_ratio = clampOrLow(static_cast<float>(evalFloat("vp_ww_pct", 0, t)) * 0.01f, 0.0f, 1.0f);
    request.full_download = 0;
  }
  request.channel_flags = kWwDownloadChannels;
  request.ww_state_mask = 7;
  OndrixHostParticleView view;
  std::memset(&view, 0, sizeof(view));
  view.struct_size = sizeof(view);
  if (ondrix_download_ww_viewport_thinned(whitewaterHandle, &request, &view) < 0) {
    addError(SOP_MESSAGE, ondrix_get_last_error());
    return false;
  }
  outDownloadMs = view.download_ms;
  return populateWwGdpFromHostView(t, view, outCount, outBuildMs);
}

// Works in two passes over the frame. The first counts living particles by state; the second
// applies the thinning and copies the kept ones into the node's arrays. The view then points into
// those arrays for the build.
bool SOP_OndrixWhitewater::streamCachedWwToGdp(fpreal64 t, bool full, const OndrixCacheFrameView &frame,
                                               uint64 &outCount, uint64 &outBubbles, uint64 &outFoam,
                                               uint64 &outSpray, double &outBuildMs) {
  outCount = outBubbles = outFoam = outSpray = 0;
  outBuildMs = 0.0;
  OndrixHostParticleView view;
  std::memset(&view, 0, sizeof(view));
  view.struct_size = sizeof(view);
  // The number of records in the file, before dead or thinned particles are dropped; view.count
  // further down holds what remains.
  view.source_count = static_cast<int64>(frame.ww_count);
  for (UT_Array<float> *a : {&myCachedPos, &myCachedVel, &myCachedAge, &myCachedLife, &myCachedPscale,
                             &myCachedDensity})
    a->setSize(0);
  myCachedIds.setSize(0);
  myCachedStates.setSize(0);

  const bool hasWw = (frame.flags & kOxcHasWhitewater) != 0 && frame.ww_count > 0;
  const uint64 total = hasWw ? frame.ww_count : 0;
  const float *lifeLeft = frame.ww_life_left;
  // A file without remaining lifetimes cannot tell dead particles apart, so all of them enter the
  // state counts.
  auto alive = [&](uint64 i) { return !lifeLeft || lifeLeft[i] > 0.0f; };
  // Counted before thinning, so these totals do not change with the viewport percentage, unlike
  // outCount.
  if (hasWw && frame.ww_state) {
    uint64 counts[3] = {0, 0, 0};
    for (uint64 i = 0; i < total; ++i)
      if (alive(i) && frame.ww_state[i] < 3) ++counts[frame.ww_state[i]];
    outBubbles = counts[0];
    outFoam = counts[1];
    outSpray = counts[2];
  }

  const float percent = static_cast<float>(evalFloat("vp_ww_pct", 0, t));
  const uint32_t threshold = viewKeepThreshold(percent, full);
  // These channels have no substitute, and if one is null no points are made. Velocity, id, scale
  // and density may be missing and get fallbacks in the loop.
  const bool complete = frame.ww_px && frame.ww_py && frame.ww_pz && frame.ww_state && frame.ww_life_left &&
                        frame.ww_life;
  if (hasWw && threshold > 0 && complete) {
    // Thinning by id keeps only roughly the requested share, so the reserve adds 5 percent and 64
    // entries: 1,000,000 particles at 50 percent reserve about 525,064. It is only an estimate, as
    // append can still grow the arrays.
    const uint64 reserve =
        threshold < kViewKeepAll
            ? static_cast<uint64>(static_cast<double>(total) *
                                  clampOrLow(percent * 0.01f, 0.0f, 1.0f) * 1.05) + 64
            : total;
    for (UT_Array<float> *a : {&myCachedAge, &myCachedLife, &myCachedPscale, &myCachedDensity}) a->setCapacity(reserve);
    myCachedPos.setCapacity(3 * reserve);
    myCachedVel.setCapacity(3 * reserve);
    myCachedIds.setCapacity(reserve);
    myCachedStates.setCapacity(reserve);
    const float radius = frame.ww_particle_radius > 0.0f ? frame.ww_particle_radius : kFallbackRadius;
    for (uint64 i = 0; i < total; ++i) {
      // Written as a negated comparison so that a NaN lifetime is dropped as well as zero and
      // negative ones.
      if (!(lifeLeft[i] > 0.0f)) continue;
      // Without stored ids the key comes from the particle's index, and the same key drives the
      // thinning and becomes the point's id.
      const uint64 id = frame.ww_id ? frame.ww_id[i] : wwKeyForIndex(i);
      if (!viewKeepsId(id, threshold)) continue;
      myCachedPos.append(frame.ww_px[i]);
      myCachedPos.append(frame.ww_py[i]);
      myCachedPos.append(frame.ww_pz[i]);
      myCachedVel.append(frame.ww_vx ? frame.ww_vx[i] : 0.0f);
      myCachedVel.append(frame.ww_vy ? frame.ww_vy[i] : 0.0f);
      myCachedVel.append(frame.ww_vz ? frame.ww_vz[i] : 0.0f);
      // The file holds the life left, while the points carry age: a life of 4 s with 1 s left
      // gives age 3. The floor keeps life above zero, and age stays at 0 if more is left than the
      // whole life.
      const float life = std::max(frame.ww_life[i], 0.001f);
      const float age = std::max(life - lifeLeft[i], 0.0f);
      const float base = frame.ww_pscale && frame.ww_pscale[i] > 0.0f ? frame.ww_pscale[i] : radius;
      myCachedIds.append(id);
      myCachedAge.append(age);
      myCachedLife.append(life);
      // The fade is applied to the size here, so pscale already includes it and is not the stored
      // radius.
      myCachedPscale.append(base * wwLifeFade(age, life));
      myCachedDensity.append(frame.ww_density ? frame.ww_density[i] : 0.0f);
      myCachedStates.append(frame.ww_state[i]);
    }
  }
  // The pointers are taken only after the loop, because an append that outgrows the reserve moves
  // the array.
  view.count = static_cast<int64>(myCachedIds.size());
  view.pos_xyz = myCachedPos.data();
  view.vel_xyz = myCachedVel.data();
  view.ids = myCachedIds.data();
  view.age = myCachedAge.data();
  view.life = myCachedLife.data();
  view.pscale = myCachedPscale.data();
  view.density = myCachedDensity.data();
  view.state = myCachedStates.data();
  int64 count = 0;
  const bool ok = populateWwGdpFromHostView(t, view, count, outBuildMs);
  outCount = static_cast<uint64>(count);
  return ok;
}

// Chooses one of three layouts: disabled, a status message, or full statistics. A missing handle
// or a failed query returns early and leaves the previous text standing.
void SOP_OndrixWhitewater::updateTelemetry(const char *tag, int frame, int64 count, double stepMs, double downloadMs,
                                           double buildMs, bool active, const char *status) {
  if (!contextHandle || !whitewaterHandle) return;
  OndrixTelemetryInfo info;
  std::memset(&info, 0, sizeof(info));
  info.struct_size = sizeof(info);
  if (ondrix_whitewater_get_telemetry(whitewaterHandle, &info) < 0) return;
  const double used = mib(info.vram_used_bytes), total = mib(info.vram_total_bytes),
               peak = mib(info.vram_peak_used_bytes);
  char text[1024];
  if (!active) {
    std::snprintf(text, sizeof(text),
                  "GPU: %s (SM %d.%d) | Ondrix Whitewater\nState: Disabled (Frame %d)\n"
                  "VRAM: %.1f / %.0f MiB (Peak %.1f MiB)",
                  info.gpu_name, info.sm_major, info.sm_minor, frame, used, total, peak);
  } else if (status && status[0]) {
    std::snprintf(text, sizeof(text),
                  "GPU: %s (SM %d.%d) | Ondrix Whitewater %s\nStatus: %s\nVRAM: %.1f / %.0f MiB (Peak %.1f MiB)",
                  info.gpu_name, info.sm_major, info.sm_minor, tag, status, used, total, peak);
  } else {
    // Stays empty unless the query succeeds and the air field is active, so the format below can
    // always print it.
    char air[80] = "";
    OndrixAirFieldStats stats;
    std::memset(&stats, 0, sizeof(stats));
    stats.struct_size = sizeof(stats);
    if (ondrix_ww_get_air_field_stats(whitewaterHandle, &stats) >= 0 && stats.active)
      std::snprintf(air, sizeof(air), " | Air %dx%dx%d (%.2f ms)", stats.nx, stats.ny, stats.nz, stats.gpu_ms);
    // Active WW and its split come from the solver's telemetry, while VP is the number of points
    // handed to the viewport, which thinning can make smaller.
    std::snprintf(text, sizeof(text),
                  "GPU: %s (SM %d.%d) | Ondrix Whitewater %s\n"
                  "Grid: %dx%dx%d (dx=%.4f m) | Active WW: %lld (B:%lld / F:%lld / S:%lld) | VP: %lld%s\n"
                  "Frame %d | GPU %.2f ms (Step %.2f ms) | D2H %.2f ms | GDP %.2f ms\n"
                  "VRAM: %.1f / %.0f MiB (Peak %.1f MiB)",
                  info.gpu_name, info.sm_major, info.sm_minor, tag, info.grid_nx, info.grid_ny, info.grid_nz,
                  info.voxel_size, static_cast<long long>(info.ww_particle_count),
                  static_cast<long long>(info.ww_bubble_count), static_cast<long long>(info.ww_foam_count),
                  static_cast<long long>(info.ww_spray_count), static_cast<long long>(count), air, frame,
                  info.ww_gpu_ms, stepMs, downloadMs, buildMs, used, total, peak);
  }
  showCookText(*this, "info_telemetry", myTelemetryText, text + cacheWriteFailuresLine());
}

// Asks the context rather than the whitewater object, so cached frames can be reported when no
// such object exists.
void SOP_OndrixWhitewater::updateCacheReadTelemetry(int frame, const OndrixCacheFrameView *view, uint64 count,
                                                    uint64 total, uint64 bubbles, uint64 foam, uint64 spray,
                                                    double buildMs, bool missing, const char *message) {
  if (!contextHandle) return;
  OndrixTelemetryInfo info;
  std::memset(&info, 0, sizeof(info));
  info.struct_size = sizeof(info);
  if (ondrix_context_get_telemetry(contextHandle, &info) < 0) return;
  const double used = mib(info.vram_used_bytes), vram = mib(info.vram_total_bytes),
               peak = mib(info.vram_peak_used_bytes);
  char text[1024];
  // The view is read only in the other branch, so a null view must end up here, even when missing
  // is false.
  if (!view || missing) {
    std::snprintf(text, sizeof(text),
                  "GPU: %s (SM %d.%d) | Ondrix Whitewater [CACHE READ: MISSING]\nFrame %d | %s\n"
                  "VRAM: %.1f / %.0f MiB (Peak %.1f MiB)",
                  info.gpu_name, info.sm_major, info.sm_minor, frame,
                  message && message[0] ? message : "No .oxc frame on disk", used, vram, peak);
  } else {
    // Here total and the state counts describe the cached frame, and count the points built from
    // it.
    std::snprintf(text, sizeof(text),
                  "GPU: %s (SM %d.%d) | Ondrix Whitewater [CACHE READ]\n"
                  "Grid: %dx%dx%d (dx=%.4f m) | Cached WW: %llu (B:%llu / F:%llu / S:%llu) | VP: %lld\n"
                  "Frame %d | Read %.2f ms (%.2f MiB) | GDP %.2f ms\nVRAM: %.1f / %.0f MiB (Peak %.1f MiB)",
                  info.gpu_name, info.sm_major, info.sm_minor, view->nx, view->ny, view->nz, view->dx,
                  static_cast<unsigned long long>(total), static_cast<unsigned long long>(bubbles),
                  static_cast<unsigned long long>(foam), static_cast<unsigned long long>(spray),
                  static_cast<long long>(count), frame, view->read_ms, mib(view->file_size), buildMs, used, vram,
                  peak);
  }
  showCookText(*this, "info_telemetry", myTelemetryText, text + cacheWriteFailuresLine());
}

}  // namespace Maelo_Ondrix
