// The solver node's output geometry, built anew on every output from three views of the
// core's results: FLIP particles, whitewater particles and the surface mesh. One block of
// points holds them in that order; each attribute is written per range in one block from the
// view's array (a missing array leaves the range at the attribute's default), colours are
// computed in parallel per range and written in one block. Then the groups, the mesh
// triangles, the guides and the detail attributes through which the mesher and whitewater
// nodes downstream find the same simulation. The live path also asks the core for the
// emission preview, the fluid's tokens and its grid spacing.
#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <GA/GA_Handle.h>
#include <GA/GA_PolyCounts.h>
#include <GA/GA_Range.h>
#include <GEO/GEO_PrimPoly.h>
#include <GU/GU_Detail.h>
#include <OP/OP_Director.h>
#include <SOP/SOP_Error.h>
#include <UT/UT_WorkBuffer.h>

#include "common/OndrixColorRamps.h"
#include "common/OndrixMeshPolygons.h"
#include "common/OndrixParmValues.h"
#include "common/OndrixUpstreamAttributes.h"
#include "solver/SOP_OndrixSolver.h"

namespace Maelo_Ondrix {

namespace {

using Colour = UT_Vector3T<float>;

// The colour of FLIP points in the whitewater-state colour mode.
const Colour kFlipStateColour(0.06f, 0.22f, 0.48f);

enum FlipColourMode { kSpeedRamp = 0, kWwState = 1, kNoColour = 2, kVorticityRamp = 3 };
enum WwColourMode { kWwByState = 0, kWwSpeedRamp = 1, kWwAgeLife = 2, kWwDensity = 3, kWwNoColour = 4 };

int64 viewCount(const OndrixHostParticleView &view) { return view.count > 0 ? view.count : 0; }

const UT_Vector3F *asVectors(const float *xyz) { return reinterpret_cast<const UT_Vector3F *>(xyz); }

GA_Attribute *addPointFloat(GU_Detail *gdp, const char *name, int tuple, double value = 0.0) {
  return gdp->addFloatTuple(GA_ATTRIB_POINT, name, tuple, GA_Defaults(value));
}

// Cd with its type info, reused when it exists (white by default, black for the preview).
GA_Attribute *addColour(GU_Detail *gdp, double value) {
  GA_Attribute *cd = addPointFloat(gdp, "Cd", 3, value);
  if (cd) cd->setTypeInfo(GA_TYPE_COLOR);
  return cd;
}

void writeFloats(GA_Attribute *attr, GA_Offset start, int64 n, const float *values) {
  if (!attr || !values || n <= 0) return;
  GA_RWHandleF(attr).setBlock(start, n, values);
}

void writeVectors(GA_Attribute *attr, GA_Offset start, int64 n, const float *xyz) {
  if (!attr || !xyz || n <= 0) return;
  GA_RWHandleV3(attr).setBlock(start, n, asVectors(xyz));
}

void writeColours(GA_Attribute *attr, GA_Offset start, const UT_Array<Colour> &colours) {
  if (!attr || colours.isEmpty()) return;
  GA_RWHandleV3(attr).setBlock(start, colours.size(), colours.data());
}

// The elements [start, start + n) of a group's kind join the group.
void addOffsetRange(GA_ElementGroup *group, GA_Offset start, int64 n) {
  if (group && n > 0) group->addRange(GA_Range(group->getIndexMap(), start, start + n));
}

// Detail attributes of one value (or tuple) each, written at the detail's element.
class DetailWriter {
 public:
  explicit DetailWriter(GU_Detail *gdp) : myGdp(gdp) {}
  void int64s(const char *name, std::initializer_list<int64> values) {
    GA_RWHandleID h(myGdp->addIntTuple(GA_ATTRIB_DETAIL, name, static_cast<int>(values.size()), GA_Defaults(0), nullptr,
                                       nullptr, GA_STORE_INT64));
    int comp = 0;
    for (int64 v : values) h.set(kDetail, comp++, v);
  }
  void int32(const char *name, int32 value, int32 fallback) {
    GA_RWHandleI(myGdp->addIntTuple(GA_ATTRIB_DETAIL, name, 1, GA_Defaults(fallback))).set(kDetail, value);
  }
  void floats(const char *name, const float *values, int n, float fallback) {
    GA_RWHandleF h(myGdp->addFloatTuple(GA_ATTRIB_DETAIL, name, n, GA_Defaults(fallback)));
    for (int i = 0; i < n; ++i) h.set(kDetail, i, values[i]);
  }
  void string(const char *name, const std::string &value) {
    GA_RWHandleS(myGdp->addStringTuple(GA_ATTRIB_DETAIL, name, 1)).set(kDetail, UT_StringHolder(value));
  }

 private:
  static constexpr GA_Offset kDetail = GA_DETAIL_OFFSET;
  GU_Detail *myGdp;
};

}  // namespace

bool SOP_OndrixSolver::populateGdpFromViews(fpreal64 t, int outputMode, bool useFlip, bool useWw, bool useMesh,
                                            const OndrixHostParticleView &flip, const OndrixHostParticleView &ww,
                                            const OndrixMeshHostView &mesh, bool live, const GU_Detail *forceInput,
                                            int64 &flipCount, int64 &wwCount,
                                            const OndrixHostParticleView *vorticitySource) {
  auto on = [&](const char *token) { return evalInt(token, 0, t) != 0; };
  auto real = [&](const char *token) { return static_cast<float>(evalFloat(token, 0, t)); };
  const bool attrV = on("attr_v"), attrCd = on("attr_cd"), attrId = on("attr_id"), attrAge = on("attr_age");
  const bool attrLife = on("attr_life"), attrPscale = on("attr_pscale"), attrVorticity = on("attr_vorticity");
  const bool attrDensity = on("attr_density"), attrWwState = on("attr_ww_state");
  const int colourMode = static_cast<int>(evalInt("color_mode", 0, t));
  const bool computeNormals = on("compute_normals");
  const bool velSmoothEnable = on("vel_smooth_enable"), velSmoothVisualize = on("vel_smooth_visualize");
  const bool preview = live && myFluid && on("ww_visualize_emission");

  const int64 nF = useFlip ? viewCount(flip) : 0;
  const int64 nW = useWw ? viewCount(ww) : 0;
  const int64 nV = useMesh ? mesh.vertex_count : 0;
  const int64 nT = useMesh ? mesh.triangle_count : 0;
  flipCount = nF;
  wwCount = nW;
  const auto start = std::chrono::steady_clock::now();

  gdp->clearAndDestroy();
  const bool particleStep = (useFlip || useWw) && nF + nW > 0;
  const bool meshStep = useMesh && nV > 0;
  GA_Offset first = GA_INVALID_OFFSET;
  if (nF + nW + nV > 0) first = gdp->appendPointBlock(nF + nW + nV);
  const GA_Offset flipStart = first, wwStart = first + nF, meshStart = first + nF + nW;

  if (nF + nW + nV > 0) {
    GA_Attribute *p = gdp->getP();
    if (nF > 0) writeVectors(p, flipStart, nF, flip.pos_xyz);
    if (nW > 0) writeVectors(p, wwStart, nW, ww.pos_xyz);
    if (nV > 0) writeVectors(p, meshStart, nV, mesh.positions_xyz);

    // Velocities.
    if (attrV && (particleStep || (meshStep && mesh.velocities_xyz))) {
      GA_Attribute *v = addPointFloat(gdp, "v", 3);
      if (particleStep) {
        writeVectors(v, flipStart, nF, flip.vel_xyz);
        writeVectors(v, wwStart, nW, ww.vel_xyz);
      }
      if (meshStep) writeVectors(v, meshStart, nV, mesh.velocities_xyz);
    }

    // Mesh normals and speeds.
    if (meshStep) {
      if (computeNormals && mesh.normals_xyz) {
        GA_Attribute *normals = addPointFloat(gdp, "N", 3);
        normals->setTypeInfo(GA_TYPE_NORMAL);
        writeVectors(normals, meshStart, nV, mesh.normals_xyz);
      }
      if (mesh.speeds) writeFloats(addPointFloat(gdp, "speed", 1), meshStart, nV, mesh.speeds);
    }

    if (particleStep) {
      // Emission preview: the weight whitewater emission would give each FLIP point.
      if (preview && useFlip && nF > 0 && flip.pos_xyz) {
        uint64_t token = 0;
        if (ondrix_get_live_token(myFluid, &token) < 0) token = 0;
        OndrixWhitewaterDesc wwDesc;
        std::memset(&wwDesc, 0, sizeof(wwDesc));
        fillWhitewaterDesc(t, wwDesc);
        OndrixWWEmitControlDesc emitDesc;
        std::memset(&emitDesc, 0, sizeof(emitDesc));
        fillWwEmitControlDesc(t, emitDesc);
        OndrixTelemetryInfo info;
        std::memset(&info, 0, sizeof(info));
        info.struct_size = sizeof(info);
        const float time = ondrix_flip_get_telemetry(myFluid, &info) >= 0 ? static_cast<float>(info.sim_time_s) : 0.0f;
        std::vector<float> weights(static_cast<size_t>(nF), 0.0f);
        const int32_t queries = static_cast<int32_t>(std::min<int64>(nF, INT32_MAX));
        if (ondrix_ww_eval_emission_preview(myWhitewater, token, flip.pos_xyz, flip.vel_xyz, nullptr, queries, nullptr,
                                            0, 0, 0, 0.0f, time, &wwDesc, &emitDesc, weights.data()) < 0) {
          addWarning(SOP_MESSAGE, ondrix_get_last_error());
        } else {
          writeFloats(addPointFloat(gdp, "emit", 1), flipStart, nF, weights.data());
          UT_Array<Colour> colours;
          colours.setSizeNoInit(nF);
          for (int64 i = 0; i < nF; ++i) colours[i] = evalEmissionHeatmapColor(weights[i]);
          writeColours(addColour(gdp, 0.0), flipStart, colours);
        }
      }

      // Particle colours.
      if (!preview) {
        const bool colourFlip = useFlip && nF > 0 && attrCd && colourMode != kNoColour;
        const int wwMode = static_cast<int>(clampOrLow(static_cast<long long>(evalInt("ww_color_mode", 0, t)), 0LL, 4LL));
        const bool colourWw = useWw && nW > 0 && attrCd && wwMode != kWwNoColour;
        if (colourFlip || colourWw) {
          GA_Attribute *cd = addColour(gdp, 1.0);
          UT_Array<Colour> colours;
          ColorLut256 lut;
          if (colourFlip) {
            if (colourMode == kSpeedRamp) {
              bakeColorRampLut256(this, "speed_color_ramp", t, lut, nullptr);
              computeFlipSpeedColors(nF, flip.vel_xyz, real("color_speed_min"), real("color_speed_max"), lut, colours);
            } else if (colourMode == kVorticityRamp) {
              bakeColorRampLut256(this, "vorticity_color_ramp", t, lut, nullptr);
              computeFlipVorticityColors(nF, flip.vorticity_xyz, real("color_vort_min"), real("color_vort_max"), lut,
                                         colours);
            } else if (colourMode == kWwState) {
              colours.setSizeNoInit(nF);
              for (int64 i = 0; i < nF; ++i) colours[i] = kFlipStateColour;
            }
            writeColours(cd, flipStart, colours);
          }
          if (colourWw) {
            auto colour = [&](const char *token) {
              return sanitizeRgbColor(Colour(real(token), static_cast<float>(evalFloat(token, 1, t)),
                                             static_cast<float>(evalFloat(token, 2, t))));
            };
            if (wwMode != kWwByState) bakeColorRampLut256(this, "ww_color_ramp", t, lut, nullptr);
            computeWhitewaterColors(nW, wwMode, colour("ww_bubble_color"), colour("ww_foam_color"),
                                    colour("ww_spray_color"), real("ww_speed_min"), real("ww_speed_max"), lut,
                                    ww.state, ww.vel_xyz, ww.age, ww.life, ww.density, colours);
            writeColours(cd, wwStart, colours);
          }
        }
      }

      if (attrId) {
        GA_RWHandleID id(gdp->addIntTuple(GA_ATTRIB_POINT, "id", 1, GA_Defaults(0), nullptr, nullptr, GA_STORE_INT64));
        // Ids are unsigned 64-bit in the views, stored as their signed bit pattern.
        if (nF > 0 && flip.ids) id.setBlock(flipStart, nF, reinterpret_cast<const int64 *>(flip.ids));
        if (nW > 0 && ww.ids) id.setBlock(wwStart, nW, reinterpret_cast<const int64 *>(ww.ids));
      }
      if (attrAge) {
        GA_Attribute *age = addPointFloat(gdp, "age", 1);
        writeFloats(age, flipStart, nF, flip.age);
        writeFloats(age, wwStart, nW, ww.age);
      }
      if (attrPscale) {
        GA_Attribute *pscale = addPointFloat(gdp, "pscale", 1);
        writeFloats(pscale, flipStart, nF, flip.pscale);
        writeFloats(pscale, wwStart, nW, ww.pscale);
      }
      if (useFlip && attrVorticity && nF > 0 && flip.vorticity_xyz)
        writeVectors(addPointFloat(gdp, "vorticity", 3), flipStart, nF, flip.vorticity_xyz);
      if (useWw) {
        if (attrLife) writeFloats(addPointFloat(gdp, "life", 1), wwStart, nW, ww.life);
        if (attrDensity) writeFloats(addPointFloat(gdp, "density", 1), wwStart, nW, ww.density);
        if (attrWwState) {
          GA_Attribute *state = gdp->addIntTuple(GA_ATTRIB_POINT, "state", 1, GA_Defaults(-1));
          GA_Attribute *wwState = gdp->addIntTuple(GA_ATTRIB_POINT, "ww_state", 1, GA_Defaults(-1));
          if (nW > 0 && ww.state) {
            std::vector<int32> widened(ww.state, ww.state + nW);
            GA_RWHandleI(state).setBlock(wwStart, nW, widened.data());
            GA_RWHandleI(wwState).setBlock(wwStart, nW, widened.data());
          }
        }
      }
      if (useFlip) {
        GA_PointGroup *group = gdp->newPointGroup("flip");
        addOffsetRange(group, flipStart, nF);
      }
    }

    if (meshStep) {
      if (mesh.smooth_mask && (velSmoothEnable || velSmoothVisualize))
        writeFloats(addPointFloat(gdp, "smooth_mask", 1), meshStart, nV, mesh.smooth_mask);

      // Mesh colours into the existing Cd, else a new white one.
      auto meshColours = [&]() { return addColour(gdp, 1.0); };
      UT_Array<Colour> colours;
      if (velSmoothVisualize && mesh.smooth_mask) {
        colours.setSizeNoInit(nV);
        for (int64 i = 0; i < nV; ++i) colours[i] = evalEmissionHeatmapColor(mesh.smooth_mask[i]);
        writeColours(meshColours(), meshStart, colours);
      } else if (!preview && attrCd && (colourMode == kSpeedRamp || colourMode == kVorticityRamp)) {
        ColorLut256 lut;
        if (colourMode == kVorticityRamp) {
          bakeColorRampLut256(this, "vorticity_color_ramp", t, lut, nullptr);
          UT_Array<float> magnitudes;
          const OndrixHostParticleView *src = vorticitySource;
          if (src && src->count > 0 && src->pos_xyz && src->vorticity_xyz && mesh.positions_xyz) {
            transferNearestVec3MagnitudeFromArrays(nV, mesh.positions_xyz, src->count, src->pos_xyz,
                                                   src->vorticity_xyz, magnitudes);
          } else {
            magnitudes.setSize(nV);
            magnitudes.constant(0.0f);
          }
          computeScalarRampColors(nV, magnitudes.data(), real("color_vort_min"), real("color_vort_max"), 1e-6f, lut,
                                  colours);
        } else {
          bakeColorRampLut256(this, "speed_color_ramp", t, lut, nullptr);
          if (mesh.velocities_xyz || !mesh.speeds)
            computeFlipSpeedColors(nV, mesh.velocities_xyz, real("color_speed_min"), real("color_speed_max"), lut,
                                   colours);
          else
            computeScalarRampColors(nV, mesh.speeds, real("color_speed_min"), real("color_speed_max"), 1e-4f, lut,
                                    colours);
        }
        writeColours(meshColours(), meshStart, colours);
      }
    }
  }

  // Whitewater groups: all whitewater points, and one group per state byte.
  if (useWw) {
    GA_PointGroup *all[2] = {gdp->newPointGroup("ww"), gdp->newPointGroup("ondrix_whitewater")};
    GA_PointGroup *byState[3] = {gdp->newPointGroup("ondrix_ww_bubbles"), gdp->newPointGroup("ondrix_ww_foam"),
                                 gdp->newPointGroup("ondrix_ww_spray")};
    if (nW > 0) {
      for (GA_PointGroup *g : all) addOffsetRange(g, wwStart, nW);
      if (ww.state)
        for (int64 i = 0; i < nW; ++i)
          if (ww.state[i] < 3 && byState[ww.state[i]]) byState[ww.state[i]]->addOffset(wwStart + i);
    }
  }
  if (outputMode == 2 && nF + nW + nV > 0) addOffsetRange(gdp->newPointGroup("ondrix_particles"), flipStart, nF + nW);

  // Mesh triangles as closed polygons on the mesh points; a triangle naming a vertex past the
  // mesh is dropped with a warning.
  if (useMesh) {
    GA_PrimitiveGroup *group = gdp->newPrimitiveGroup("ondrix_mesh");
    if (nT > 0 && nV > 0 && mesh.tri_indices) {
      const int64 dropped = appendMeshTriangles(*gdp, meshStart, nV, mesh.tri_indices, nT, group);
      if (dropped > 0) {
        char text[160];
        droppedTrianglesWarning(text, sizeof(text), "Ondrix Solver (Mesh)", dropped, nV);
        addWarning(SOP_MESSAGE, text);
      }
    }
  }

  // Guides. Live output shows the box the fluid runs in.
  if (evalInt("show_domain_box", 0, t) != 0) {
    if (live && myFluid)
      appendDomainGuideBox(mySimDomainMin, mySimDomainMax);
    else
      appendDomainGuideBox();
  }
  if (evalInt("show_force_guides", 0, t) != 0 && evalInt("enable_input_forces", 0, t) != 0)
    appendInputForceGuides(forceInput);

  writeDetailAttributes(t, live);

  gdp->bumpDataIdsForAddOrRemove(true, true, true);
  myGdpBuildMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  return true;
}

void SOP_OndrixSolver::writeDetailAttributes(fpreal64 t, bool live) {
  DetailWriter out(gdp);
  const bool liveFluid = live && myFluid;
  auto exportToken = [&](const char *name, int32_t kind, const void *handle) {
    OndrixVramToken token;
    std::memset(&token, 0, sizeof(token));
    if (ondrix_export_vram_token(myContext, kind, handle, &token) < 0) return;
    out.int64s(name, {static_cast<int64>(token.slot), static_cast<int64>(token.generation),
                      static_cast<int64>(token.kind), static_cast<int64>(static_cast<int32_t>(token.reserved))});
  };
  if (liveFluid) {
    exportToken("ondrix_vram_token", ONDRIX_KIND_FLUID, myFluid);
    out.int64s("ondrix_context_ptr", {static_cast<int64>(reinterpret_cast<intptr_t>(myContext))});
    if (myWhitewater) exportToken("ondrix_ww_vram_token", ONDRIX_KIND_WHITEWATER, myWhitewater);
  }
  uint64_t liveToken = 0;
  if (liveFluid && ondrix_get_live_token(myFluid, &liveToken) < 0) liveToken = 0;
  out.int64s("ondrix_live_token", {static_cast<int64>(liveToken)});
  OndrixTelemetryInfo info;
  std::memset(&info, 0, sizeof(info));
  info.struct_size = sizeof(info);
  const bool haveInfo = liveFluid && ondrix_flip_get_telemetry(myFluid, &info) >= 0;
  // The fluid's simulated frame as the core counts it: a saved copy of this output keeps a
  // token that stays valid while the fluid moves on, so a consumer takes the token only
  // while the fluid is still at this frame.
  if (haveInfo) out.int32("ondrix_live_step", info.sim_frame, 0);

  // The frame shown, as the absolute frame number the cache files carry: a live frame is the
  // start frame plus the steps simulated, so that a frame read back from disk keeps its number.
  int32 frame;
  if (liveFluid)
    frame = static_cast<int32>(
        std::min<int64>(INT32_MAX, static_cast<int64>(myBuiltStartFrame) + std::max<int32>(0, myLastStep)));
  else if (myCachedFrameInfo.valid)
    frame = myCachedFrameInfo.frameIndex;
  else
    frame = ondrixFrameAtTime(t, OPgetDirector()->getChannelManager()->getSamplesPerSec());
  out.int32("ondrix_sim_frame", frame, 0);
  // The simulation the output belongs to and the run of its frame before (0 at the start
  // frame), so that a consumer holding the frame before can tell that this one continues it:
  // the live fluid's runs, or those of the played file (common/OndrixRunSignature.h).
  const uint64 run = liveFluid ? myRunId : myCachedFrameInfo.valid ? myPlayedRunId : 0;
  const uint64 runBefore = liveFluid ? myRunBefore : myCachedFrameInfo.valid ? myPlayedRunBefore : 0;
  if (run != 0) {
    out.int64s("ondrix_run_id", {static_cast<int64>(run)});
    out.int64s("ondrix_run_before", {static_cast<int64>(runBefore)});
  }

  // The spacing of the grid the particles live on: the live fluid's own (dx raised to its
  // minimum and enlarged by the grid guard), the cached frame's, else the parameter.
  float dx = 0.0f;
  if (liveFluid) {
    if (haveInfo) dx = info.voxel_size;
  } else if (myCachedFrameInfo.valid) {
    dx = myCachedFrameInfo.dx;
  }
  if (!(dx > 0.0f)) dx = static_cast<float>(evalFloat("dx", 0, t));
  out.floats("ondrix_dx", &dx, 1, 0.02f);

  // Live output publishes the box the fluid runs in; a disabled node or a played-back frame
  // may have moved the effective domain since.
  const float *lo = liveFluid ? mySimDomainMin : myDomainMin;
  const float *hi = liveFluid ? mySimDomainMax : myDomainMax;
  float size[3];
  for (int i = 0; i < 3; ++i) size[i] = hi[i] - lo[i] > 0.0f ? hi[i] - lo[i] : 0.0f;
  out.floats("ondrix_domain_origin", lo, 3, 0.0f);
  out.floats("ondrix_domain_size", size, 3, 0.0f);
  out.int32("ondrix_closed_boundaries_mask", evalClosedBoundariesMask(t) & 63, 63);
  out.int32("ondrix_narrow_band", evalInt("narrow_band", 0, t) != 0 ? 1 : 0, 0);
  const float timeScale = positiveOrZero(static_cast<float>(evalFloat("time_scale", 0, t)));
  out.floats("ondrix_time_scale", &timeScale, 1, 1.0f);

  // The .oxc file of the cook's frame, while the cache is on and has a folder, with the
  // signature the file carries for this output: the one the frame was written with, or the
  // one read from the file played back (its header only, the frame itself read just now).
  if (evalInt("cache_mode", 0, t) != 0) {
    std::string folder, prefix;
    int version = 1;
    resolveVersionedCacheLocation(t, folder, prefix, version);
    if (!folder.empty()) {
      const int32 pathFrame = ondrixFrameAtTime(t, OPgetDirector()->getChannelManager()->getSamplesPerSec());
      char name[32];
      std::snprintf(name, sizeof(name), "_%04d.oxc", pathFrame);
      out.string("ondrix_cache_path", ondrixPathToUtf8(ondrixUtf8ToPath(folder) / ondrixUtf8ToPath(prefix + name)));
      uint32 signature = 0;
      bool known = false;
      if (liveFluid) {
        const SignedFrame &w = myLastSignedFrame;
        known = w.frame == pathFrame && w.dir == folder && w.prefix == prefix;
        signature = w.signature;
      } else if (myCachedFrameInfo.valid) {
        known = ondrix_cache_frame_signature(myCache, pathFrame, &signature) >= 0;
      }
      if (known) out.int64s("ondrix_cache_signature", {static_cast<int64>(signature)});
    }
  }

  // What the output holds, taken once every point and point attribute is in place: a consumer
  // that finds other points under these attributes (moved, edited, merged, some deleted) does
  // not take the solver's fluid or file for them.
  out.int64s("ondrix_export_points", {static_cast<int64>(gdp->getNumPoints())});
  out.int64s("ondrix_export_fingerprint", {exportFingerprint(*gdp)});
}

}  // namespace Maelo_Ondrix
