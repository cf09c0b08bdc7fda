// The solver node's simulation fingerprints and the comparison of its display keys.
//
// computeSimParamHash folds, with 64-bit FNV-1a in a fixed order, every parameter that changes
// the simulated result (a parameter inside a switched-off section folds nothing), then the
// content of the inputs: the forces input where the forces section folds its counters, and
// inputs 0 to 2 at the end. Inputs enter by a fingerprint of their content, not by the host's
// data ids, which are counters of one session. Caches written before frames carried their own
// signature hold this hash in their folder signature.
// frameSignature is what each cached frame carries now: the parameters at the frame's
// time, the frame rate its steps take and what the input stage reads of the inputs it uses at
// that frame, so that a frame stays current in another session of the same scene, with inputs
// that move from frame to frame, and goes out of date exactly where the scene that would write
// it differs.
// Values fold in five shapes: a byte (1 or 0), an int32 or int64 (little-endian), a toggle as an
// int32 of 1 or 0, and a float as its single-precision bits with -0 as +0.
// The numbers in the comments below are the items' places in that order, as the table of
// tests/houdini/data/solver_hash_items.tsv numbers them.
#include <chrono>
#include <cstring>
#include <tuple>

#include "common/OndrixColorRamps.h"
#include "common/OndrixParmValues.h"
#include "solver/SOP_OndrixSolver.h"

namespace Maelo_Ondrix {

namespace {

// The running hash of one computation.
class Fnv1a {
 public:
  void bytes(const void *data, size_t n) { h = detail::fnv1a64(data, n, h); }
  void byte(bool on) {
    const unsigned char b = on ? 1 : 0;
    bytes(&b, 1);
  }
  void i32(int32 v) { bytes(&v, sizeof(v)); }
  void i64(int64 v) { bytes(&v, sizeof(v)); }
  void bool32(bool on) { i32(on ? 1 : 0); }

  uint64 h = detail::kFnv1aOffsetBasis;
};

// One float in the float shape: its single-precision bits, +0 and -0 both as four zero bytes.
void fnv1aHashFloat(uint64 &hash, float value) {
  uint32 bits = 0;
  if (value != 0.0f) std::memcpy(&bits, &value, sizeof(bits));
  hash = detail::fnv1a64(&bits, sizeof(bits), hash);
}

}  // namespace

uint64 SOP_OndrixSolver::hashSimParams(fpreal64 t, const uint64 *forcesContent) const {
  Fnv1a f;
  auto on = [&](const char *token) { return evalInt(token, 0, t) != 0; };
  auto integer = [&](const char *token, int i = 0) { return evalInt(token, i, t); };
  auto real = [&](const char *token, int i = 0) { return static_cast<float>(evalFloat(token, i, t)); };
  auto fl = [&](float v) { fnv1aHashFloat(f.h, v); };
  auto floats = [&](std::initializer_list<const char *> tokens) {
    for (const char *token : tokens) fl(real(token));
  };

  f.i32(static_cast<int32>(integer("start_frame")));  // 1
  const float timeScale = real("time_scale");
  fl(timeScale > 0.0f ? timeScale : 0.0f);  // 2: negative or NaN as 0
  fl(real("dx"));                           // 3
  const bool narrowBand = on("narrow_band");
  f.byte(narrowBand);  // 4
  if (narrowBand) floats({"narrow_band_width_voxels", "narrow_band_min_depth_m"});  // 5
  f.i32(evalClosedBoundariesMask(t));                                                // 6
  const bool custom = on("domain_custom"), autofit = on("domain_autofit");
  f.byte(custom);   // 7
  f.byte(autofit);  // 8
  if (custom)
    for (int i = 0; i < 3; ++i) fl(real("domain_size", i)), fl(real("domain_center", i));  // 9
  if (autofit) fl(real("domain_fit_padding"));                                              // 10
  f.bool32(on("use_input_source"));                                                         // 11
  f.i32(static_cast<int32>(integer("source_mode")));                                       // 12
  fl(real("source_vel_scale"));                                                             // 13
  f.i32(static_cast<int32>(integer("emit_mode")));                                         // 14
  f.bool32(on("emit_active"));                                                              // 15
  f.bool32(on("use_point_vel"));                                                            // 16
  fl(real("emitter_vel_scale"));                                                            // 17
  for (int i = 0; i < 3; ++i) fl(real("emitter_add_vel", i));                              // 18
  f.bool32(on("use_input_collider"));                                                       // 19
  floats({"collider_padding", "collider_shell_thickness", "collider_vel_scale"});           // 20-22
  f.bool32(on("collider_invert"));                                                          // 23
  f.bool32(on("enable_sink"));                                                              // 24
  f.bool32(on("sink_kills_ww"));                                                            // 25
  f.i32(static_cast<int32>(integer("min_substeps")));                                      // 26
  f.i32(static_cast<int32>(integer("max_substeps")));                                      // 27
  const int64 maxFlip = integer("max_flip_particles");
  if (maxFlip > 0) f.i64(maxFlip);                               // 28
  floats({"flip_pic_blend", "velocity_smoothing", "wall_friction"});  // 29-31
  f.byte(on("enable_gravity"));                                  // 32
  float gravity[3];
  evalEffectiveGravity(t, gravity);
  for (float g : gravity) fl(g);                     // 33
  f.bool32(on("reseed"));                            // 34
  floats({"surface_oversampling", "oversampling_bandwidth"});  // 35, 36
  const bool tension = on("enable_surface_tension");
  f.byte(tension);  // 37
  if (tension) {
    fl(real("surface_tension"));
    f.i32(static_cast<int32>(integer("st_curvature_smooth")));  // 38
  }
  const bool ww = on("enable_ww");
  f.byte(ww);  // 39
  if (ww) {
    f.i32(evalWwStatesMask(t));                                                              // 40
    f.i64(integer("max_ww_particles"));                                                      // 41
    floats({"ww_emission_scale", "ww_bubbles_scale", "ww_foam_scale", "ww_spray_scale"});     // 42
    f.i64(integer("ww_random_seed"));                                                        // 43
    floats({"ww_cellular_strength", "ww_repellent_radius_dx", "ww_foam_relaxation", "ww_erosion_rate",
            "ww_mist_drag", "ww_curl_turbulence", "ww_surface_lock_strength", "ww_fractal_noise_scale"});  // 44
    f.i32(static_cast<int32>(integer("ww_boundary_mode")));                                  // 45
    floats({"ww_emit_speed_min", "ww_emit_speed_max", "ww_emit_curv_weight", "ww_emit_curv_min",
            "ww_emit_curv_max", "ww_emit_noise_size", "ww_emit_noise_contrast"});  // 46
    const bool air = on("enable_air_advect");
    f.byte(air);  // 47
    if (air) {
      f.i32(static_cast<int32>(integer("air_grid_scale")));                                       // 48
      floats({"air_entrainment", "air_advect_strength", "air_dissipation", "air_vorticity"});      // 49
      f.i32(static_cast<int32>(integer("air_pressure_iters")));                                   // 50
    }
  }
  fl(real("drag_coeff"));  // 51
  const bool forces = on("enable_input_forces");
  f.byte(forces);  // 52
  if (forces) {
    fl(real("input_force_scale"));                           // 53
    if (forcesContent) f.i64(static_cast<int64>(*forcesContent));  // 54: the forces input's content
  }
  const bool fields = on("enable_vdb_fields");
  f.byte(fields);                                                          // 55
  if (fields) floats({"vdb_force_scale", "vdb_vel_blend"});                // 56
  f.i32(static_cast<int32>(integer("output_mode")));                      // 57
  floats({"voxel_scale", "oversampling", "influence_scale", "droplet_scale"});  // 58
  f.i32(static_cast<int32>(integer("smoothing_iters")));                  // 59
  fl(real("collider_offset"));                                             // 60
  f.bool32(on("compute_normals"));                                         // 61
  for (const char *token : {"cache_flip", "cache_ww", "cache_mesh"}) f.bool32(on(token));  // 62
  return f.h;
}

uint64 SOP_OndrixSolver::computeSimParamHash(fpreal64 t, const GU_Detail *in0, const GU_Detail *in1,
                                             const GU_Detail *in2, const GU_Detail *in3) const {
  const auto start = std::chrono::steady_clock::now();
  const uint64 forces = evalInt("enable_input_forces", 0, t) != 0 ? myInputFingerprints[3].fingerprint(in3) : 0;
  Fnv1a f;
  f.h = hashSimParams(t, &forces);
  // 63: the content of the source, collider and sink inputs (0 for an absent one).
  const GU_Detail *inputs[3] = {in0, in1, in2};
  for (int i = 0; i < 3; ++i) f.i64(static_cast<int64>(myInputFingerprints[i].fingerprint(inputs[i])));
  myFingerprintMs += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  return f.h;
}

uint64 SOP_OndrixSolver::computeSetupHash(fpreal64 t) const { return hashSimParams(t, nullptr); }

float SOP_OndrixSolver::stepSeconds(fpreal64 t, int fpsInt) const {
  const float scale = positiveOrZero(static_cast<float>(evalFloat("time_scale", 0, t)));
  const float seconds = scale * (1.0f / static_cast<float>(fpsInt));
  return scale <= 1e-6f || seconds <= 1e-6f ? 0.0f : seconds;
}

uint32 SOP_OndrixSolver::inputsUsedAt(fpreal64 t) const {
  auto on = [&](const char *token) { return evalInt(token, 0, t) != 0; };
  // Every frame folds them, a frame of zero duration too: it shows the state the inputs made
  // before it (the start frame's liquid, when the time scale is 0 throughout).
  const bool used[4] = {on("use_input_source") || on("enable_ww"), on("use_input_collider"), on("enable_sink"),
                        on("enable_input_forces") || on("enable_vdb_fields")};
  uint32 mask = 0;
  for (int i = 0; i < 4; ++i) mask |= used[i] ? 1u << i : 0u;
  return mask;
}

SOP_OndrixSolver::FrameInputsRead SOP_OndrixSolver::readFrameInputs(fpreal64 t, const GU_Detail *const in[4]) const {
  const auto start = std::chrono::steady_clock::now();
  // Whether the input stage reads each input at this frame, and what it reads of it: the
  // source's points (positions, velocities, ids, the whitewater emission weight) and the
  // triangles of its closed polygons; the collider's triangles with their point velocities and
  // its distance VDBs (picked by name); the sink's triangles; the forces input's primitives
  // with every attribute of theirs, its curves' velocities and widths, and its vector-field
  // VDBs and volumes. The triangles are those the uploads send: the upload's walk of the
  // primitives gives their print (GeometryFingerprintCache::extractTriangleMesh).
  InputReadSet reads[4];
  reads[0].pointAttribs = {"v", "id", "ww_emit"};
  reads[1] = colliderInputReads();
  for (int i = 0; i < 3; ++i) {
    reads[i].vertexLists = false;
    reads[i].triangles = true;
  }
  reads[3].pointAttribs = {"v", "width", "pscale"};
  reads[3].allPrimitiveAttribs = true;
  reads[3].volumes = true;
  const uint32 used = inputsUsedAt(t);
  FrameInputsRead read;
  for (int i = 0; i < 4; ++i) {
    read.used[i] = (used >> i) & 1u;
    if (read.used[i]) read.prints[i] = myInputStagePrints[i].fingerprint(in[i], reads[i]);
  }
  myFingerprintMs += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  return read;
}

uint32 SOP_OndrixSolver::frameSignature(fpreal64 t, int fpsInt, const FrameInputsRead &read) const {
  const auto start = std::chrono::steady_clock::now();
  Fnv1a f;
  f.h = computeSetupHash(t);
  f.i32(fpsInt);  // each step simulates 1/fpsInt seconds
  for (int i = 0; i < 4; ++i) {
    f.byte(read.used[i] != 0);
    if (read.used[i]) f.i64(static_cast<int64>(read.prints[i]));
  }
  myFingerprintMs += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  const uint32 folded = static_cast<uint32>(f.h ^ (f.h >> 32));
  return folded != 0 ? folded : 1u;  // 0 stands for a frame without a signature
}

bool SOP_OndrixSolver::DisplayCacheKey::operator==(const DisplayCacheKey &o) const {
  auto tied = [](const DisplayCacheKey &k) {
    return std::tie(k.targetStep, k.vpFlip, k.vpWw, k.renderFull, k.flipChannels, k.wwChannels, k.exportAttrMask,
                    k.colorMode, k.colorSpeedMin, k.colorSpeedMax, k.speedRampHash, k.colorVortMin, k.colorVortMax,
                    k.vortRampHash, k.wwColorMode, k.wwSprayColor, k.wwFoamColor, k.wwBubbleColor, k.wwSpeedMin,
                    k.wwSpeedMax, k.wwRampHash, k.enableWw, k.outputMode, k.voxelScale, k.oversampling,
                    k.influenceScale, k.dropletScale, k.smoothingIters, k.subtractColliders, k.colliderOffset,
                    k.computeNormals, k.trimDomainBounds, k.trimFaceMask, k.velSmoothEnable, k.velSmoothMin,
                    k.velSmoothMax, k.velSmoothStrength, k.velSmoothInvert, k.velSmoothVisualize,
                    k.useInputCollider, k.colliderPadding, k.colliderShellThickness, k.colliderVelScale,
                    k.colliderInvert, k.colliderPresent, k.colliderIds, k.showDomainBox, k.closedMask,
                    k.wwStatesMask, k.wwEmitSpeedMin, k.wwEmitSpeedMax, k.wwEmitCurvWeight, k.wwEmitCurvMin,
                    k.wwEmitCurvMax, k.wwEmitNoiseSize, k.wwEmitNoiseContrast, k.wwVisualizeEmission,
                    k.domainCustom, k.domainMin, k.domainMax, k.emitMode, k.emitActive, k.enableSink,
                    k.sinkKillsWw, k.sourcePresent, k.sourcePosId, k.sinkPresent, k.sinkPosId, k.forcesPresent,
                    k.forcesIds, k.cacheMode, k.cacheVersion, k.cacheDir, k.cachePrefix, k.cacheFlip, k.cacheWw,
                    k.cacheMesh, k.showForceGuides, k.enableInputForces, k.inputForceScale, k.enableGravity,
                    k.timeScale, k.paramHash, k.outOfDate, k.fileSignature);
  };
  return tied(*this) == tied(o);
}

}  // namespace Maelo_Ondrix
