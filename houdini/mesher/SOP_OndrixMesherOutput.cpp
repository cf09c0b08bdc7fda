// The mesher node's output geometry and status text: a mesh view of the core becomes points
// with optional N, v, speed, smooth mask and Cd, and closed triangles in the group
// ondrix_mesh, written as whole blocks; the telemetry parameter is rewritten only when its
// text changes.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>

#include <GA/GA_ElementGroup.h>
#include <GA/GA_Handle.h>
#include <GA/GA_PolyCounts.h>
#include <GEO/GEO_PrimPoly.h>
#include <UT/UT_ParallelUtil.h>

#include "common/OndrixColorRamps.h"
#include "common/OndrixCookText.h"
#include "common/OndrixMeshPolygons.h"
#include "common/OndrixPointHelpers.h"
#include "mesher/SOP_OndrixMesher.h"

namespace Maelo_Ondrix {

namespace {

// Turns a mesh view into the node's geometry and reports the result as status text. Populating
// first empties the detail, then appends the points as one block, writes their attributes, picks
// one source for Cd and adds the triangles last, since they index that block. Colours are gathered
// in an array before they are written as an attribute. Cached playback then hands the same view
// and the measured time to the telemetry update.
typedef UT_Vector3T<float> Colour;

// Smallest ranges of the speed and vorticity ramps.
constexpr float kSpeedMinSpan = 1e-4f;
constexpr float kVorticityMinSpan = 1e-6f;

// Orange at 0 to light blue at 1; below 0 orange, above 1 light blue.
Colour velocityMaskColour(float m) {
  if (m < 0.0f) return Colour(1.0f, 158.0f / 255.0f, 0.0f);
  if (m > 1.0f) return Colour(0.0f, 229.0f / 255.0f, 1.0f);
  // The blend meets both clamps without a jump: green is 158/255 at m = 0 and (158 + 71)/255 =
  // 229/255 at m = 1. Halfway, m = 0.5 gives about (0.5, 0.76, 0.5).
  return Colour(1.0f - m, 158.0f / 255.0f + (71.0f / 255.0f) * m, m);
}

// Fills colours with colourOf(i) for i in [0, n) over the host's parallel loop.
template <typename ColourOf>
void colourEach(int64 n, UT_Array<Colour> &colours, const ColourOf &colourOf) {
  // Sized before the pointer is taken, as resizing may move the storage. The caller later tests
  // for this size to decide on Cd.
  colours.setSize(n);
  Colour *out = colours.data();
  // Each index writes only its own slot, so the ranges need no lock. colourOf runs on several
  // threads at once and must only read what it shares.
  UTparallelFor(
      UT_BlockedRange<int64>(0, n, 1),
      [&](const UT_BlockedRange<int64> &r) {
        for (int64 i = r.begin(); i != r.end(); ++i) out[i] = colourOf(i);
      },
      2, 1, true);
}

// A float point attribute of `size` components written from n interleaved values.
void writePointFloats(GU_Detail &gdp, const char *name, int size, GA_Offset start, int64 n, const float *values,
                      float fallback = 0.0f, GA_TypeInfo type = GA_TYPE_VOID) {
  GA_Attribute *attr = gdp.addFloatTuple(GA_ATTRIB_POINT, name, size, GA_Defaults(fallback));
  if (type != GA_TYPE_VOID) attr->setTypeInfo(type);
  // size must be 3 or 1: any other value would go through the scalar handle, which addresses a
  // single component. UT_Vector3F is three packed floats, so the interleaved values are read in
  // place.
  if (size == 3)
    GA_RWHandleV3(attr).setBlock(start, n, reinterpret_cast<const UT_Vector3F *>(values));
  else
    GA_RWHandleF(attr).setBlock(start, n, values);
}

}  // namespace

// colour_source and particles are optional stand-bys for colouring and may be null, as they are in
// cached playback. out_ms is set even when the view holds no mesh.
void SOP_OndrixMesher::populateGdpFromMeshView(fpreal64 t, const OndrixMeshHostView &view, bool normals,
                                               bool velocities, bool mask_wanted, bool short_mask_name,
                                               bool smooth_mask_colours, bool vel_mask_colours, int color_mode,
                                               const GU_Detail *colour_source, const OndrixHostParticleView *particles,
                                               double &out_ms) {
  const auto start = std::chrono::steady_clock::now();
  // The previous mesh goes before the view is checked, so an empty view leaves no points, only the
  // empty group created next.
  gdp->clearAndDestroy();
  GA_PrimitiveGroup *meshGroup = gdp->newPrimitiveGroup("ondrix_mesh");

  const int64 n = view.vertex_count;
  const int64 triangles = view.triangle_count;
  if (n > 0 && triangles > 0 && view.positions_xyz && view.tri_indices) {
    // The block is contiguous: vertex i of the view is point first + i. The attribute blocks and
    // the triangle indices below all rely on this.
    const GA_Offset first = gdp->appendPointBlock(n);
    GA_RWHandleV3(gdp->getP()).setBlock(first, n, reinterpret_cast<const UT_Vector3F *>(view.positions_xyz));
    if (normals && view.normals_xyz) writePointFloats(*gdp, "N", 3, first, n, view.normals_xyz, 0.0f, GA_TYPE_NORMAL);
    if (velocities && view.velocities_xyz) writePointFloats(*gdp, "v", 3, first, n, view.velocities_xyz);
    if (velocities && view.speeds) writePointFloats(*gdp, "speed", 1, first, n, view.speeds);
    // Both mask colourings hang on this flag too, so they apply only when the mask attribute
    // itself is written.
    const bool maskWritten = mask_wanted && view.smooth_mask;
    if (maskWritten)
      writePointFloats(*gdp, short_mask_name ? "smooth_mask" : "ondrix_smooth_mask", 1, first, n, view.smooth_mask);

    // Colour: the first rule that applies.
    UT_Array<Colour> colours;
    const float *pos = view.positions_xyz;
    if (maskWritten && smooth_mask_colours) {
      colourEach(n, colours, [&](int64 i) { return evalEmissionHeatmapColor(view.smooth_mask[i]); });
    } else if (maskWritten && vel_mask_colours) {
      colourEach(n, colours, [&](int64 i) { return velocityMaskColour(view.smooth_mask[i]); });
    } else if (color_mode == 1) {
      ColorLut256 lut;
      bakeColorRampLut256(this, "speed_color_ramp", t, lut, nullptr);
      const float lo = static_cast<float>(evalFloat("color_speed_min", 0, t));
      const float hi = static_cast<float>(evalFloat("color_speed_max", 0, t));
      UT_Array<float> magnitudes;
      // Sources are tried in order: the view's own velocities or speeds if velocities are
      // exported, then the nearest points of colour_source, then the nearest particles. A failed
      // transfer falls through to the next one.
      if (velocities && view.velocities_xyz) {
        computeFlipSpeedColors(n, view.velocities_xyz, lo, hi, lut, colours);
      } else if (velocities && view.speeds) {
        computeScalarRampColors(n, view.speeds, lo, hi, kSpeedMinSpan, lut, colours);
      } else if (colour_source && transferNearestAttrMagnitudeFromGdp(n, pos, colour_source, "v", magnitudes)) {
        computeScalarRampColors(n, magnitudes.data(), lo, hi, kSpeedMinSpan, lut, colours);
      } else if (particles && particles->count > 0 && particles->pos_xyz && particles->vel_xyz) {
        transferNearestVec3MagnitudeFromArrays(n, pos, particles->count, particles->pos_xyz, particles->vel_xyz,
                                               magnitudes);
        computeScalarRampColors(n, magnitudes.data(), lo, hi, kSpeedMinSpan, lut, colours);
      } else if (view.velocities_xyz || !view.speeds) {
        // Reached when velocities are not exported, or when the view has neither array. Cached
        // playback with transfer_velocity off lands here, so a frame with stored velocities is
        // still coloured by them.
        computeFlipSpeedColors(n, view.velocities_xyz, lo, hi, lut, colours);
      } else {
        computeScalarRampColors(n, view.speeds, lo, hi, kSpeedMinSpan, lut, colours);
      }
    } else if (color_mode == 2) {
      ColorLut256 lut;
      bakeColorRampLut256(this, "vorticity_color_ramp", t, lut, nullptr);
      UT_Array<float> magnitudes;
      // The particles are consulted only if colour_source is absent or its transfer fails.
      if (!colour_source || !transferNearestAttrMagnitudeFromGdp(n, pos, colour_source, "vorticity", magnitudes)) {
        if (particles && particles->count > 0 && particles->pos_xyz && particles->vorticity_xyz) {
          transferNearestVec3MagnitudeFromArrays(n, pos, particles->count, particles->pos_xyz,
                                                 particles->vorticity_xyz, magnitudes);
        } else {
          // With no vorticity source, each vertex gets magnitude 0, so Cd is still written, in the
          // ramp's colour for that value. The array is sized first because constant() fills only
          // existing entries.
          magnitudes.setSize(n);
          magnitudes.constant(0.0f);
        }
      }
      computeScalarRampColors(n, magnitudes.data(), static_cast<float>(evalFloat("color_vort_min", 0, t)),
                              static_cast<float>(evalFloat("color_vort_max", 0, t)), kVorticityMinSpan, lut, colours);
    }
    // n is above 0 here, so an array left empty because no colour rule applied (color_mode 0)
    // fails this test and the mesh gets no Cd.
    if (colours.size() == n)
      writePointFloats(*gdp, "Cd", 3, first, n, reinterpret_cast<const float *>(colours.data()), 1.0f, GA_TYPE_COLOR);

    // A triangle naming a vertex the view does not have (a damaged file) is left out, with a
    // warning.
    const int64 dropped = appendMeshTriangles(*gdp, first, n, view.tri_indices, triangles, meshGroup);
    if (dropped > 0) {
      char text[160];
      droppedTrianglesWarning(text, sizeof(text), "Ondrix Mesher", dropped, n);
      addWarning(SOP_MESSAGE, text);
    }
  }
  // Writes through handles do not change data ids, and the viewport relies on those to notice new
  // content. This therefore follows the last write, and runs for an empty mesh too.
  gdp->bumpDataIdsForAddOrRemove(true, true, true);
  // Nanoseconds to milliseconds with the fraction kept: 2500000 ns gives 2.5.
  out_ms = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count() /
           1e6;
}

// The text is chosen in order: disabled, then a non-empty status, then a negative count for the
// plain mesh line, else the point count line. Without a context, or if the query fails, the
// previous text stays.
void SOP_OndrixMesher::updateTelemetry(const char *tag, const OndrixMeshHostView &view, int64 count, double gdp_ms,
                                       bool enabled, const char *status) {
  if (!myContext) return;
  OndrixTelemetryInfo info;
  std::memset(&info, 0, sizeof(info));
  // Set after the memset, which would otherwise wipe it.
  info.struct_size = sizeof(info);
  if (ondrix_context_get_telemetry(myContext, &info) < 0) return;
  const double mib = 1.0 / (1024.0 * 1024.0);
  const double used = static_cast<double>(info.vram_used_bytes) * mib;
  const double total = static_cast<double>(info.vram_total_bytes) * mib;
  const double peak = static_cast<double>(info.vram_peak_used_bytes) * mib;
  const char *gpu = info.gpu_name;
  const int major = info.sm_major, minor = info.sm_minor;

  // snprintf cuts at 767 characters, so a very long status loses the VRAM line behind it instead
  // of overrunning the buffer.
  char text[768];
  if (!enabled) {
    std::snprintf(text, sizeof(text),
                  "GPU: %s (SM %d.%d) | Ondrix Mesher\nState: Disabled\nVRAM: %.1f / %.0f MiB (Peak %.1f MiB)", gpu,
                  major, minor, used, total, peak);
  } else if (status && status[0]) {
    std::snprintf(text, sizeof(text),
                  "GPU: %s (SM %d.%d) | Ondrix Mesher %s\nStatus: %s\nVRAM: %.1f / %.0f MiB (Peak %.1f MiB)", gpu,
                  major, minor, tag, status, used, total, peak);
  } else if (count < 0) {
    std::snprintf(text, sizeof(text),
                  "GPU: %s (SM %d.%d) | Ondrix Mesher %s\nMesh: %u verts / %u tris | GPU %.2f ms | D2H %.2f ms | "
                  "GDP %.2f ms\nVRAM: %.1f / %.0f MiB (Peak %.1f MiB)",
                  gpu, major, minor, tag, view.vertex_count, view.triangle_count, view.gpu_ms, view.d2h_ms, gdp_ms,
                  used, total, peak);
  } else {
    std::snprintf(text, sizeof(text),
                  "GPU: %s (SM %d.%d) | Ondrix Mesher %s\nGeneric Points: %lld pts -> %u tris (%.2f ms) | Verts %u | "
                  "D2H %.2f ms | GDP %.2f ms\nVRAM: %.1f / %.0f MiB (Peak %.1f MiB)",
                  gpu, major, minor, tag, static_cast<long long>(count), view.triangle_count, view.gpu_ms,
                  view.vertex_count, view.d2h_ms, gdp_ms, used, total, peak);
  }
  // The write failures are appended outside the fixed buffer, so its limit does not cut them.
  showCookText(*this, "info_telemetry", myTelemetryText, text + cacheWriteFailuresLine());
}

}  // namespace Maelo_Ondrix
