// The solver node's status text in `info_telemetry`: the GPU and its memory, the grid, particle
// and mesh counts, collider, open boundaries, cache activity, warnings and the timings of the
// frame shown. Four forms: a disabled node (or one without a simulation), a cached frame that
// could not be read, a cached frame, and a live frame. The text is written only when it
// changed; the About summary is refreshed on every update that reached the core.
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/OndrixCookText.h"
#include "solver/SOP_OndrixSolver.h"

namespace Maelo_Ondrix {

namespace {

// The domain faces in the bit order of the closed-boundaries mask.
const char *const kFaceNames[6] = {"-X", "+X", "-Y", "+Y", "-Z", "+Z"};
constexpr size_t kTextSize = 1536;  // a whole text: at most 1535 characters
constexpr double kMiB = 1048576.0;

// printf into a text of at most size - 1 characters.
__attribute__((format(printf, 2, 3))) std::string cutFormat(size_t size, const char *format, ...) {
  // The size counts the terminating null, so it must be at least 1; a size of 32 leaves room for
  // 31 characters. vsnprintf cuts a longer text and still terminates it, and the string returned
  // ends at that null, not at the buffer's end.
  std::vector<char> buffer(size);
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer.data(), size, format, args);
  va_end(args);
  return std::string(buffer.data());
}

// Memory figures of the record in MiB.
struct Vram {
  double used, total, peak;
};
Vram vramOf(const OndrixTelemetryInfo &info) {
  // Each count becomes a double before the division, so fractions survive: 1572864 bytes give 1.5
  // MiB.
  return {double(info.vram_used_bytes) / kMiB, double(info.vram_total_bytes) / kMiB,
          double(info.vram_peak_used_bytes) / kMiB};
}

// Serves both playback and live frames, and reads nothing from the record but the GPU and memory
// fields, so a record from the context alone is enough. The %.127s bound keeps a long GPU name
// from pushing the other fields out.
std::string disabledText(const OndrixTelemetryInfo &info, int32 frame) {
  const Vram m = vramOf(info);
  return cutFormat(kTextSize, "GPU: %.127s (SM %d.%d)\nState: Disabled (Frame %d)\nVRAM: %.1f / %.0f MiB (Peak %.1f MiB)",
                   info.gpu_name, info.sm_major, info.sm_minor, frame, m.used, m.total, m.peak);
}

// The first two lines shared by the missing, cached and live texts.
std::string headLines(const OndrixTelemetryInfo &info) {
  // The text ends without a line break; every piece appended after it brings its own leading "\n".
  // A new piece must do the same or it runs into the line before.
  const Vram m = vramOf(info);
  return cutFormat(kTextSize, "GPU: %.127s (SM %d.%d) | Ondrix Core v%s\nVRAM: %.1f / %.0f MiB (Peak %.1f MiB)",
                   info.gpu_name, info.sm_major, info.sm_minor, ondrix_get_version_string(), m.used, m.total, m.peak);
}

// The open faces of the mask, in bit order, joined with ", ".
std::string openFaces(int closedMask) {
  std::string list;
  for (int bit = 0; bit < 6; ++bit) {
    // A set bit means closed, so only clear bits are listed. Mask 59 (binary 111011) has bit 2
    // clear and gives "-Y"; mask 63 gives an empty list. Bits above the sixth are not looked at.
    if (closedMask & (1 << bit)) continue;
    if (!list.empty()) list += ", ";
    list += kFaceNames[bit];
  }
  return list;
}

}  // namespace

// Builds the whole text from one of two sources: in playback the frame's figures come from
// myCachedFrameInfo, otherwise from the core's record. flipCount and wwCount are the counts
// printed as viewport figures, beside the full counts of the frame. An early return leaves the
// last text standing.
void SOP_OndrixSolver::updateLiveTelemetry(int32 frame, int64 flipCount, int64 wwCount, int outputMode,
                                           int closedMask, bool enabled, int cacheMode, bool playback, bool missing,
                                           bool outOfDate) {
  if (!myContext) return;
  OndrixTelemetryInfo info;
  std::memset(&info, 0, sizeof(info));
  // Set after the memset, which would otherwise clear it. The other records sent to the core below
  // are prepared in the same order.
  info.struct_size = sizeof(info);
  std::string text;

  if (playback) {
    // Playback asks the context and not the fluid, because only the GPU and memory lines are taken
    // from this record. Grid, counts and times come from the cached frame, so they describe the
    // file and not what the solver last stepped.
    if (ondrix_context_get_telemetry(myContext, &info) < 0) return;
    const CachedFrameInfo &c = myCachedFrameInfo;
    // Tested before the missing frame: a disabled node reports itself as disabled even when its
    // cached frame could not be read.
    if (!enabled) {
      text = disabledText(info, frame);
    } else if (missing || !c.valid) {
      text = headLines(info) + cutFormat(kTextSize, "\nFrame %d | [CACHE READ: MISSING]", frame);
    } else {
      std::string ww, mesh, stale;
      // The flags of the cached frame decide which lines exist: bit value 2 for whitewater, 4 for
      // the mesh. The mesh line also needs an output mode other than 0, so a frame holding a mesh
      // shows none in mode 0.
      if (c.flags & 2u)
        ww = cutFormat(160, "\nWW: %llu (%llu/%llu/%llu) (VP: %lld)", (unsigned long long)c.wwCount,
                       (unsigned long long)c.bubbleCount, (unsigned long long)c.foamCount,
                       (unsigned long long)c.sprayCount, (long long)wwCount);
      if (outputMode != 0 && (c.flags & 4u))
        mesh = cutFormat(128, "\nMesh: %u verts / %u tris", c.meshVertexCount, c.meshTriangleCount);
      // What made the frame out of date, and what to do.
      if (outOfDate && myCacheStaleCause == kStaleOtherNode)
        stale = "\n[CACHE OUT OF DATE: Folder shared with node \"" + myCacheStaleNode +
                "\" - give one of them another Cache Directory, File Prefix or Version]";
      else if (outOfDate && myCacheStaleCause == kStaleFailedWrite)
        stale = "\n[CACHE OUT OF DATE: This node's write of the frame failed - simulate it again or click Clear Disk "
                "Cache]";
      else if (outOfDate)
        stale = "\n[CACHE OUT OF DATE: Params changed - bump Version or click Clear Disk Cache]";
      // The optional pieces are either empty or start with a line break, so they can sit side by
      // side in the format without leaving blank lines.
      text = headLines(info) +
             cutFormat(kTextSize,
                       "\nGrid: %dx%dx%d (dx=%.4f m, Disk .oxc)\nFLIP Active: %llu (Viewport: %lld)%s%s%s\n"
                       "Frame %d (Cached %.3fs, %.2f MiB) | [CACHE READ: %.2f ms] | GDP: %.2f ms",
                       c.nx, c.ny, c.nz, double(c.dx), (unsigned long long)c.flipCount, (long long)flipCount,
                       ww.c_str(), mesh.c_str(), stale.c_str(), frame, double(c.time), double(c.fileBytes) / kMiB,
                       c.readMs, myGdpBuildMs);
    }
  } else {
    // Without a fluid the context still supplies the GPU and memory figures, which is all the
    // disabled text prints.
    const OndrixResult got =
        myFluid ? ondrix_flip_get_telemetry(myFluid, &info) : ondrix_context_get_telemetry(myContext, &info);
    if (got < 0) return;

    std::string cache;
    // Only cache modes 1 and 3 report writing, and only once a cache exists. If the status call
    // fails the line is left out and the rest of the text is still shown.
    if ((cacheMode == 1 || cacheMode == 3) && myCache) {
      OndrixCacheStatus status;
      std::memset(&status, 0, sizeof(status));
      status.struct_size = sizeof(status);
      if (ondrix_cache_get_status(myCache, &status) >= 0) {
        std::string failed;
        // The failure count appears only when there is one: "queued=2, written=40" becomes
        // "queued=2, written=40, failed=1".
        if (status.failed > 0) failed = cutFormat(32, ", failed=%d", status.failed);
        cache = cutFormat(160, "\n[CACHE WRITE: queued=%d, written=%d%s]", status.oxc_queued, status.oxc_written,
                          failed.c_str());
      }
    }

    // A node without a fluid reads as disabled even when it is enabled. The branch below therefore
    // has a fluid, which the air field query needs.
    if (!enabled || !myFluid) {
      text = disabledText(info, frame);
    } else {
      std::string collider;
      // The combined case comes first, since the two single cases would each match it too and name
      // only one collider. Triangles are counted by the core's record, while the VDB's dimensions
      // are the node's own; the GPU time is the same record field in all three.
      if (info.collider_triangle_count > 0 && myVdbColliderActive)
        collider = cutFormat(160, "\nCollider: %u tris + VDB SDF (%dx%dx%d) | GPU %.2f ms", info.collider_triangle_count,
                             myVdbColliderDims[0], myVdbColliderDims[1], myVdbColliderDims[2], info.collider_gpu_ms);
      else if (info.collider_triangle_count > 0)
        collider = cutFormat(160, "\nCollider: %u tris | GPU %.2f ms", info.collider_triangle_count, info.collider_gpu_ms);
      else if (myVdbColliderActive)
        collider = cutFormat(160, "\nCollider: VDB SDF (%dx%dx%d) | GPU %.2f ms", myVdbColliderDims[0],
                             myVdbColliderDims[1], myVdbColliderDims[2], info.collider_gpu_ms);

      std::string boundaries;
      // Masking with 63 keeps the six face bits, so higher bits cannot make a closed box look
      // open. With all six faces closed the line is dropped, the killed count included.
      if ((closedMask & 63) != 63)
        boundaries = cutFormat(160, "\nBoundaries: Open [%s] | Killed: %u", openFaces(closedMask).c_str(),
                               info.boundary_killed_count);

      std::string ww;
      if (myWhitewater) {
        std::string air;
        OndrixAirFieldStats stats;
        std::memset(&stats, 0, sizeof(stats));
        stats.struct_size = sizeof(stats);
        // The air part is optional within the whitewater line: a failed query or an inactive field
        // leaves it empty and the particle counts still appear.
        if (ondrix_get_air_field_stats(myFluid, &stats) >= 0 && stats.active != 0)
          air = cutFormat(80, " | Air %dx%dx%d (%.2f ms)", stats.nx, stats.ny, stats.nz, stats.gpu_ms);
        ww = cutFormat(224, "\nWW: %lld (%lld/%lld/%lld) | GPU %.2f ms (VP: %lld)%s", (long long)info.ww_particle_count,
                       (long long)info.ww_spray_count, (long long)info.ww_foam_count,
                       (long long)info.ww_bubble_count, info.ww_gpu_ms, (long long)wwCount, air.c_str());
      }

      std::string timeScale;
      // The frozen case is tested first, or a scale of 0 would print as "TS 0.00x". Scales within
      // 0.0001 of 1 print nothing: 1.00005 is silent, 0.5 gives " | TS 0.50x".
      if (double(myTimeScale) <= 0.000001)
        timeScale = " | FROZEN (TS=0)";
      else if (std::fabs(double(myTimeScale) - 1.0) > 0.0001)
        timeScale = cutFormat(64, " | TS %.2fx", double(myTimeScale));

      std::string warning;
      if (info.particle_cap_reached != 0)
        warning = cutFormat(160,
                            "\nWARNING: FLIP particle cap reached (%lld). Increase Max Particles or enable Narrow Band.",
                            (long long)info.flip_particle_capacity);

      std::string meshLine;
      // Mode 0 has no mesh output and so no line. The figures are those of the core's record, with
      // the extraction and download times apart.
      if (outputMode != 0)
        meshLine = cutFormat(kTextSize, "\nMesh: %u verts / %u tris | GPU %.2f ms | D2H %.2f ms",
                             info.mesh_vertex_count, info.mesh_triangle_count, info.mesh_gpu_ms, info.mesh_download_ms);
      // Without a mesh line the pieces follow the particle line directly.
      text = headLines(info) +
             cutFormat(kTextSize, "\nGrid: %dx%dx%d (dx=%.4f m, %s, %d-Lv MG)\nFLIP Active: %lld (Viewport: %lld)%s",
                       info.grid_nx, info.grid_ny, info.grid_nz, double(info.voxel_size),
                       info.narrow_band ? "Narrow Band" : "Full-Vol", info.mg_levels,
                       (long long)info.flip_particle_count, (long long)flipCount, ww.c_str()) +
             meshLine + collider + boundaries + cache + warning +
             cutFormat(kTextSize, "\nFrame %d (Sim %d, %.3fs%s) | Step: %.2f ms | D2H: %.2f ms | GDP: %.2f ms", frame,
                       info.sim_frame, info.sim_time_s, timeScale.c_str(), myLastStepMs, myDownloadMs, myGdpBuildMs);
    }
  }

  // Each piece is bounded on its own but their sum is not: two pieces of 1000 characters make
  // 2000. The cut falls on the end, so the closing line with the frame and timings is the first to
  // go.
  if (text.size() > kTextSize - 1) text.resize(kTextSize - 1);
  showCookText(*this, "info_telemetry", myTelemetryText, text);
  refreshAboutInfo();
}

}  // namespace Maelo_Ondrix
