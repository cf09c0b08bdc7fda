// The solver node's parameters as the core sees them: each row of solver_core_fields.tsv sets
// its probe on a node with default parameters, runs the rebuild, the runtime update or the
// filler alone, and reads the field from the record as it crossed the C boundary (recorded by
// the call shim); fields no row names must keep the core's default bytes. Also: the frame
// rate, the grid guard, the surface tension arguments, the box the update sends and the
// update without a fluid.
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <map>

#include <OP/OP_Director.h>

#include "common/OndrixParmValues.h"
#include "solver/SOP_OndrixSolver.h"
#include "houdini_record_fields.h"
#include "houdini_solver_access.h"
#include "houdini_solver_sim_support.h"
#include "ondrix_core.h"

namespace {

using Maelo_Ondrix::SOP_OndrixSolver;
using Access = Maelo_Ondrix::SOP_OndrixSolverTestAccess;

// The stringised name has to match the field column of the data file exactly, since findField
// compares the two as text. Taking offsetof from the same token keeps name and position from
// drifting apart; n is the element count, 3 for vectors such as domain_min.
#define FLUID(name, kind, n) {"OndrixFlipSolverDesc", #name, offsetof(OndrixFlipSolverDesc, name), Kind::kind, n}
// The mesher block is nested in the fluid record and crosses the boundary inside it, so the offset
// is the sum of two: the block within OndrixFlipSolverDesc, then the field within the block. The
// result indexes the bytes of the fluid record, although the entry is filed under
// OndrixMesherParams.
#define MESH(name, kind) \
  {"OndrixMesherParams", #name, offsetof(OndrixFlipSolverDesc, mesher) + offsetof(OndrixMesherParams, name), Kind::kind, 1}
#define FORCES(name, kind) {"OndrixForcesDesc", #name, offsetof(OndrixForcesDesc, name), Kind::kind, 1}

// The fields the data file names, where they sit in the records.
const Field kFields[] = {
    FLUID(enabled, U32, 1), FLUID(domain_min, F32, 3), FLUID(domain_max, F32, 3), FLUID(voxel_size_dx, F32, 1),
    FLUID(fps, I32, 1), FLUID(time_scale, F32, 1), FLUID(closed_boundaries_mask, U32, 1),
    FLUID(closed_boundaries_mask2, U32, 1), FLUID(gravity, F32, 3), FLUID(flip_pic_blend, F32, 1),
    FLUID(narrow_band, U32, 1), FLUID(narrow_band_width_voxels, F32, 1), FLUID(narrow_band_min_depth_m, F32, 1),
    FLUID(nb_margin, F32, 1), FLUID(reseed, U32, 1), FLUID(surface_density_top_only, U32, 1), FLUID(jitter, F32, 1),
    FLUID(seed, U32, 1), FLUID(emit_mode, I32, 1), FLUID(emit_active, U32, 1), FLUID(emitter_vel_scale, F32, 1),
    FLUID(emitter_add_vel, F32, 3), FLUID(use_point_vel, U32, 1), FLUID(enable_sink, U32, 1),
    FLUID(sink_kills_ww, U32, 1), FLUID(min_substeps, I32, 1), FLUID(max_substeps, I32, 1),
    FLUID(velocity_smoothing, F32, 1), FLUID(wall_friction, F32, 1), FLUID(surface_oversampling, F32, 1),
    FLUID(oversampling_bandwidth, F32, 1), FLUID(viewport_fraction, F32, 1), FLUID(max_flip_particles, I64, 1),
    {"OndrixFlipSolverDesc", "mesher", offsetof(OndrixFlipSolverDesc, mesher), Kind::Bytes,
     sizeof(OndrixMesherParams)},
    MESH(output_mode, I32), MESH(voxel_scale, F32), MESH(oversampling, F32), MESH(influence_scale, F32),
    MESH(droplet_scale, F32), MESH(smoothing_iters, I32), MESH(subtract_colliders, I32),
    MESH(collider_offset, F32), MESH(collider_offset_cells, F32), MESH(compute_normals, I32),
    MESH(transfer_velocity, I32), MESH(trim_domain_bounds, I32), MESH(trim_face_mask, U32),
    MESH(vel_smooth_enable, I32), MESH(vel_smooth_min, F32), MESH(vel_smooth_max, F32),
    MESH(vel_smooth_strength, F32), MESH(vel_smooth_invert, I32), MESH(vel_smooth_visualize, I32),
    FORCES(affect_flip, U32), FORCES(affect_ww, U32), FORCES(ww_scale, F32), FORCES(drag_coeff, F32),
    FORCES(enable_vdb_fields, U32), FORCES(vdb_force_scale, F32), FORCES(vdb_vel_blend, F32),
    FORCES(curve_enabled, U32),
    WW(enable, I32), WW(states_mask, U32), WW(enable_bubbles, I32), WW(enable_foam, I32), WW(enable_spray, I32),
    WW(manual_stepping, I32), WW(max_particles, I64), WW(cellular_strength, F32), WW(repellent_radius_dx, F32),
    WW(foam_relaxation, F32), WW(erosion_rate, F32), WW(mist_drag, F32), WW(curl_turbulence, F32),
    WW(surface_lock_strength, F32), WW(fractal_noise_scale, F32), WW(boundary_mode, I32), WW(emission_scale, F32),
    WW(bubbles_scale, F32), WW(foam_scale, F32), WW(spray_scale, F32), WW(random_seed, I32),
    EMIT(speed_gate_min), EMIT(speed_gate_max), EMIT(curvature_weight), EMIT(curvature_min), EMIT(curvature_max),
    EMIT(noise_size), EMIT(noise_contrast),
    AIR(enabled, I32), AIR(grid_scale, I32), AIR(entrainment, F32), AIR(advect_strength, F32), AIR(dissipation, F32),
    AIR(vorticity, F32), AIR(pressure_iters, I32),
    // The arguments of the surface tension call, in the order the shim records them.
    {"ondrix_set_surface_tension", "enabled", 0, Kind::F32, 1},
    {"ondrix_set_surface_tension", "curvature_mode", 4, Kind::F32, 1},
    {"ondrix_set_surface_tension", "sigma", 8, Kind::F32, 1},
};

// Both record and name must match because field names repeat: "enabled" exists for the fluid, the
// air advection and the surface tension call. An unknown pair gives nullptr;
// EveryParameterReachesItsField asserts against that in its first pass, which is why its second
// pass can dereference the result directly.
const Field *findField(const std::string &record, const std::string &name) {
  for (const Field &f : kFields)
    if (f.record == record && f.name == name) return &f;
  return nullptr;
}

// A record as it crosses the C boundary: the call that carries it for the rebuild and for
// the update, and the bytes of its default filler.
struct Crossing {
  const char *record;
  // Null for the forces record: sentBytes calls its filler directly and returns before either call
  // name is looked at.
  const char *atRebuild;
  const char *atUpdate;
  std::vector<unsigned char> defaults;
};

// Rows of the mesher resolve to the fluid's entry, since that is the record carrying them. The
// surface tension call has no entry here, so callers have to handle it before asking, or the test
// is marked as failed.
const Crossing &crossing(const std::string &record) {
  // Built on the first call and kept for the whole run, so the default fillers run once and the
  // returned references stay valid.
  static const std::vector<Crossing> all = {
      {"OndrixFlipSolverDesc", "ondrix_create_flip_solver", "ondrix_flip_update_params",
       defaultBytes(ondrix_default_flip_solver_desc)},
      {"OndrixForcesDesc", nullptr, nullptr, defaultBytes(ondrix_default_forces_desc)},
      {"OndrixWhitewaterDesc", "ondrix_create_whitewater", "ondrix_whitewater_update_params",
       defaultBytes(ondrix_default_whitewater_desc)},
      // The fluid keeps the gates at the rebuild; the update also gives them to the whitewater.
      {"OndrixWWEmitControlDesc", "ondrix_set_ww_emit_control", "ondrix_ww_set_emit_control",
       defaultBytes(ondrix_default_ww_emit_control_desc)},
      {"OndrixAirAdvectDesc", "ondrix_set_air_advect_config", "ondrix_set_air_advect_config",
       defaultBytes(ondrix_default_air_advect_desc)},
  };
  const std::string crossed = record == "OndrixMesherParams" ? "OndrixFlipSolverDesc" : record;
  for (const Crossing &c : all)
    if (crossed == c.record) return c;
  // ADD_FAILURE records the failure without leaving the function, and a reference still has to be
  // returned; the first entry merely fills that need.
  ADD_FAILURE() << "no crossing for " << record;
  return all.front();
}

struct Row {
  // The members stand in the column order of the data file; readRows fills them by position, so a
  // new column has to be added in both places.
  std::string sentBy, token, record, field, conversion, probe, expected;
  std::string where() const { return sentBy + " " + record + "." + field + " <- " + probe; }
};

std::vector<Row> readRows() {
  std::vector<Row> rows;
  for (const auto &f : readDataRows("solver_core_fields.tsv", 7)) rows.push_back({f[0], f[1], f[2], f[3], f[4], f[5], f[6]});
  return rows;
}

// Sets the probe's parameters (and the scene's frame rate) on the node.
void applyProbe(SOP_OndrixSolver &node, const std::string &probe) {
  // A dash or an empty text means no settings: the node stays at its default parameters. The empty
  // case also arises for the part before a missing '|'.
  if (probe == "-" || probe.empty()) return;
  for (const std::string &item : split(probe, ' ')) {
    if (item.empty()) continue;
    const size_t eq = item.find('=');
    // ASSERT_NE needs a function returning void, and on failure it leaves only this helper, not
    // the test that called it.
    ASSERT_NE(eq, std::string::npos) << item;
    const std::string token = item.substr(0, eq);
    const std::vector<double> values = numbers(item.substr(eq + 1));
    // "@fps" is not a node parameter but a setting of the host, so it outlives the node. Tests
    // that depend on the rate have to set it themselves.
    if (token == "@fps") {
      hdk_test_host::setFrameRate(values[0]);
      continue;
    }
    // Value i goes to component i of the parameter: "domain_size=1,2,3" sets components 0, 1 and
    // 2. Toggles, menus and integers are set through the same float call.
    for (size_t i = 0; i < values.size(); ++i) node.setFloat(token.c_str(), static_cast<int>(i), 0, values[i]);
  }
}

double hostFps() { return OPgetDirector()->getChannelManager()->getSamplesPerSec(); }

// A rebuild at time 0 with no inputs; the step is left to each test.
bool rebuild(SOP_OndrixSolver &node) {
  // The rebuild takes the frame rate as an argument, already rounded, whereas
  // updateRuntimeSolverParams reads the scene's rate on its own. Rounding here with the same
  // function lets the two be compared.
  return node.rebuildSimulation(0, Maelo_Ondrix::ondrixFrameRate(hostFps()), nullptr, nullptr, nullptr, nullptr);
}

// The fluid and its whitewater answer their steps without the core: the records are what
// these tests read.
void skipSteps() {
  // Call this before the rebuild, and again after core_shim::clear(), as the loop over the rows
  // does, so that the next rebuild does not step for real.
  core_shim::skip("ondrix_flip_step_frame");
  core_shim::skip("ondrix_whitewater_step_frame");
}

class HoudiniSolverDescriptors : public SolverSimSession {
 protected:

  // The bytes a row's record crossed the boundary with (for the surface tension call: its
  // three arguments as floats).
  std::vector<unsigned char> sentBytes(SOP_OndrixSolver &node, const Row &row) {
    core_shim::Call call;
    if (row.record == "OndrixForcesDesc") {
      OndrixForcesDesc desc;
      // Zeroing the whole struct also settles its padding, which matters because the bytes are
      // later compared one by one with the defaults.
      std::memset(&desc, 0, sizeof(desc));
      node.fillForcesDesc(0, desc);
      const auto *p = reinterpret_cast<const unsigned char *>(&desc);
      return std::vector<unsigned char>(p, p + sizeof(desc));
    }
    if (row.record == "ondrix_set_surface_tension") {
      EXPECT_TRUE(core_shim::lastCall("ondrix_set_surface_tension", call)) << row.where();
      // The vector starts as zeros and the arguments are packed as consecutive floats, giving
      // offsets 0, 4 and 8. These are the offsets kFields lists for the call, so expectField can
      // read it like a real record.
      std::vector<unsigned char> bytes(3 * sizeof(float));
      for (size_t i = 0; i < call.args.size() && i < 3; ++i) {
        const float v = static_cast<float>(call.args[i]);
        std::memcpy(bytes.data() + i * sizeof(float), &v, sizeof(float));
      }
      return bytes;
    }
    const Crossing &c = crossing(row.record);
    // Air advection uses one call name for both moments. Taking the last call still picks the
    // right one: a rebuild row never runs the update, and in an update row the update comes after
    // the rebuild.
    const char *name = row.sentBy == "rebuild" ? c.atRebuild : c.atUpdate;
    EXPECT_TRUE(core_shim::lastCall(name, call)) << row.where();
    EXPECT_EQ(call.record.size(), c.defaults.size()) << row.where();
    return call.record;
  }
};

// Works in two passes over the rows. The first collects which bytes the rows name, the second runs
// each row on a fresh node. The masks must be complete before the first comparison, because one
// probe may change several fields, and those named by later rows must not be held against the
// defaults.
TEST_F(HoudiniSolverDescriptors, EveryParameterReachesItsField) {
  const std::vector<Row> rows = readRows();
  ASSERT_FALSE(rows.empty());

  // Bytes of each sent record that some row names; the rest must be the default filler's.
  std::map<std::string, std::vector<bool>> named;
  // The key uses the record that actually crosses, so fluid and mesher rows of one sender share a
  // single mask. Rebuild and update have separate masks: a field named only for the update must
  // still hold its default at the rebuild.
  auto maskKey = [](const Row &row) { return row.sentBy + " " + crossing(row.record).record; };
  for (const Row &row : rows) {
    const Field *f = findField(row.record, row.field);
    ASSERT_NE(f, nullptr) << "unknown field: " << row.where();
    // This call has no default record to compare with, and maskKey would report a failure for it
    // through crossing().
    if (row.record == "ondrix_set_surface_tension") continue;
    std::vector<bool> &mask = named[maskKey(row)];
    // Only the first row of a key changes the size; later rows find it already right and keep the
    // bits set so far.
    mask.resize(crossing(row.record).defaults.size(), false);
    std::fill(mask.begin() + f->offset, mask.begin() + f->offset + fieldBytes(*f), true);
  }

  skipSteps();
  for (const Row &row : rows) {
    SCOPED_TRACE(row.where());
    // An earlier row's "@fps" would otherwise carry over, and the fps field would differ from its
    // default in rows that do not name it.
    hdk_test_host::setFrameRate(24);
    SOP_OndrixSolver *node = solver("probe");
    ASSERT_NE(node, nullptr);
    // Settings before '|' hold at the rebuild, the rest are changed before the update.
    const size_t bar = row.probe.find('|');
    // For example "a=1|a=2" gives before "a=1" and after "a=2". Without a bar, before is empty and
    // the whole probe lands in after.
    const std::string before = bar == std::string::npos ? "" : row.probe.substr(0, bar);
    const std::string after = bar == std::string::npos ? row.probe : row.probe.substr(bar + 1);
    applyProbe(*node, before);
    // In an update row the second part is set only once the fluid exists, so a value found in the
    // record must have been read by the update itself. In a rebuild row both parts are set before
    // the rebuild. For other senders nothing is run, and sentBytes calls the filler.
    if (row.sentBy == "update") {
      ASSERT_TRUE(rebuild(*node));
      applyProbe(*node, after);
      node->updateRuntimeSolverParams(0);
    } else {
      applyProbe(*node, after);
      if (row.sentBy == "rebuild") ASSERT_TRUE(rebuild(*node));
    }
    const std::vector<unsigned char> bytes = sentBytes(*node, row);
    const Field &f = *findField(row.record, row.field);
    // Here the expected column holds a keyword instead of a value: the whole mesher block must
    // equal what the node's own filler writes for the same parameters.
    if (row.expected == "fillMesherParams") {
      OndrixMesherParams direct;
      std::memset(&direct, 0, sizeof(direct));
      node->fillMesherParams(0, direct);
      EXPECT_EQ(std::memcmp(bytes.data() + f.offset, &direct, sizeof(direct)), 0);
    } else {
      expectField(bytes, f, row.expected, row.where());
    }

    if (row.record != "ondrix_set_surface_tension") {
      const std::vector<unsigned char> &def = crossing(row.record).defaults;
      const std::vector<bool> &mask = named[maskKey(row)];
      ASSERT_EQ(bytes.size(), def.size());
      // The comparison is bytewise, so padding counts too. The assertion ends the test at the
      // first stray byte instead of reporting each following one.
      for (size_t b = 0; b < bytes.size(); ++b)
        if (!mask[b]) ASSERT_EQ(bytes[b], def[b]) << "unnamed byte " << b;
    }
    // The log is cleared after the node is gone, so calls made while destroying it go as well.
    // Without the clearing, lastCall in the next row could find this row's record and hide a call
    // that was never made.
    hdk_test_host::destroyNode(node);
    core_shim::clear();
    skipSteps();
  }
}

TEST_F(HoudiniSolverDescriptors, FillersGiveEveryCallerTheSameBytes) {
  SOP_OndrixSolver *node = solver();
  // The probes add up on one node, since no token appears twice. vel_smooth_min lies above
  // vel_smooth_max, so the comparisons also cover a reversed range.
  for (const char *probe : {"output_mode=2 voxel_scale=1.25 subtract_colliders=1 collider_offset=0.3",
                            "trim_bounds_mode=3 vel_smooth_min=2 vel_smooth_max=1 drag_coeff=1.5 vdb_vel_blend=0.5",
                            "enable_ww=1 ww_enable_spray=1 max_ww_particles=300000 ww_foam_scale=3 ww_random_seed=9",
                            "ww_emit_speed_min=1 ww_emit_curv_weight=2 enable_air_advect=1 air_grid_scale=1"})
    applyProbe(*node, probe);
  skipSteps();
  ASSERT_TRUE(rebuild(*node));
  node->updateRuntimeSolverParams(0);

  OndrixMesherParams direct;
  std::memset(&direct, 0, sizeof(direct));
  node->fillMesherParams(0, direct);
  core_shim::Call created, updated;
  ASSERT_TRUE(core_shim::lastCall("ondrix_create_flip_solver", created));
  ASSERT_TRUE(core_shim::lastCall("ondrix_flip_update_params", updated));
  // The mesher block has no call of its own; it is cut out of the fluid record at this offset, for
  // the creation and the update alike.
  const size_t at = offsetof(OndrixFlipSolverDesc, mesher);
  EXPECT_EQ(std::memcmp(created.record.data() + at, &direct, sizeof(direct)), 0);
  EXPECT_EQ(std::memcmp(updated.record.data() + at, &direct, sizeof(direct)), 0);

  // A filler writes every byte it owns: what the record held before does not show.
  OndrixMesherParams dirty;
  // A byte the filler left alone would stay 0xA5 here but 0 in direct, so the comparison below
  // would show it, padding included.
  std::memset(&dirty, 0xA5, sizeof(dirty));
  node->fillMesherParams(0, dirty);
  EXPECT_EQ(std::memcmp(&dirty, &direct, sizeof(direct)), 0);
  OndrixForcesDesc a, b;
  std::memset(&a, 0, sizeof(a));
  std::memset(&b, 0x5A, sizeof(b));
  node->fillForcesDesc(0, a);
  node->fillForcesDesc(0, b);
  EXPECT_EQ(std::memcmp(&a, &b, sizeof(a)), 0);
  EXPECT_EQ(a.drag_coeff, 1.5f);

  // The whitewater records: every call that carries one, at the rebuild and at the update,
  // holds the filler's bytes, whatever the record held before.
  auto expectSameBytes = [&](auto fill, auto record, std::vector<const char *> callNames,
                             size_t sentEach) -> decltype(record) {
    using Record = decltype(record);
    // The record argument serves only to name the type. The zeroed copy is returned so that the
    // caller can check single values in bytes already proven equal to those sent.
    Record clean, dirty;
    std::memset(&clean, 0, sizeof(clean));
    std::memset(&dirty, 0xA5, sizeof(dirty));
    (node->*fill)(0, clean);
    (node->*fill)(0, dirty);
    EXPECT_EQ(std::memcmp(&clean, &dirty, sizeof(clean)), 0);
    for (const char *name : callNames) {
      const std::vector<core_shim::Call> sent = core_shim::callsOf(name);
      // The count matters as much as the bytes: with no call logged, the loop below would run zero
      // times and prove nothing.
      EXPECT_EQ(sent.size(), sentEach) << name;
      for (const core_shim::Call &c : sent) {
        // The size is tested first, so memcmp never reads past the end of a shorter record.
        EXPECT_TRUE(c.record.size() == sizeof(Record) && std::memcmp(c.record.data(), &clean, sizeof(clean)) == 0)
            << name;
      }
    }
    return clean;
  };
  const OndrixWhitewaterDesc ww =
      expectSameBytes(&SOP_OndrixSolver::fillWhitewaterDesc, OndrixWhitewaterDesc{},
                      {"ondrix_create_whitewater", "ondrix_whitewater_update_params"}, 1);
  EXPECT_EQ(ww.max_particles, 300000);
  EXPECT_EQ(ww.random_seed, 9);
  // 7 is binary 111. The probes set only ww_enable_spray among the state toggles, so the remaining
  // bits come from the node's defaults.
  EXPECT_EQ(ww.states_mask, 7u);
  // The fluid's call is expected twice, once at the rebuild and once at the update; the
  // whitewater's own call, checked next, comes only with the update.
  const OndrixWWEmitControlDesc emit =
      expectSameBytes(&SOP_OndrixSolver::fillWwEmitControlDesc, OndrixWWEmitControlDesc{},
                      {"ondrix_set_ww_emit_control"}, 2);
  expectSameBytes(&SOP_OndrixSolver::fillWwEmitControlDesc, OndrixWWEmitControlDesc{},
                  {"ondrix_ww_set_emit_control"}, 1);
  EXPECT_EQ(emit.curvature_weight, 2.0f);
  const OndrixAirAdvectDesc air = expectSameBytes(&SOP_OndrixSolver::fillAirAdvectDesc, OndrixAirAdvectDesc{},
                                                  {"ondrix_set_air_advect_config"}, 2);
  EXPECT_EQ(air.enabled, 1);
  // The probe set air_grid_scale to 1 and the record holds 3: the filler translates this parameter
  // rather than copying it.
  EXPECT_EQ(air.grid_scale, 3);
}

TEST_F(HoudiniSolverDescriptors, FrameRateIsRoundedTheSameWayForEveryCall) {
  struct Case {
    // The rate is rounded to the nearest integer and held between 1 and INT_MAX. So 0.4 becomes 1
    // rather than 0, NaN and negative rates also become 1, and 1e300 stops at INT_MAX, since
    // converting an out-of-range double to int is undefined in C++.
    double fps;
    int sent;
  } cases[] = {{23.976, 24}, {29.97, 30}, {0.4, 1}, {24.0, 24}, {59.94, 60}, {std::nan(""), 1}, {-5.0, 1}, {1e300, INT_MAX}};
  for (const Case &c : cases) EXPECT_EQ(Maelo_Ondrix::ondrixFrameRate(c.fps), c.sent) << c.fps;

  // The update reads the scene's rate itself.
  SOP_OndrixSolver *node = solver();
  skipSteps();
  hdk_test_host::setFrameRate(23.976);
  ASSERT_TRUE(rebuild(*node));
  node->updateRuntimeSolverParams(0);
  core_shim::Call created, updated;
  ASSERT_TRUE(core_shim::lastCall("ondrix_create_flip_solver", created));
  ASSERT_TRUE(core_shim::lastCall("ondrix_flip_update_params", updated));
  // The two values come by different routes, the rebuild's as an argument and the update's from
  // the scene, and 23.976 must become 24 on both.
  EXPECT_EQ(core_shim::recordAs<OndrixFlipSolverDesc>(created).fps, 24);
  EXPECT_EQ(core_shim::recordAs<OndrixFlipSolverDesc>(updated).fps, 24);
}

TEST_F(HoudiniSolverDescriptors, GridGuardBoundsTheCellCount) {
  struct Case {
    // The limit is 6e7 cells. A 10 m cube at 0.0257992 has about 387.6 cells per axis, or 5.82e7
    // in all, just below it. Raising 0.001 to the smallest size 0.002 is not reported as clamped;
    // only the cell limit sets the flag. The flat box counts as 10 x 0.01 x 10 = 1 cubic metre,
    // which at 0.002 is 1.25e8 cells, so it is clamped.
    float dx;
    float box[3];
    float cell;  // 0: only the bound below is checked
    bool clamped;
  } cases[] = {
      {0.01f, {4, 2, 4}, 0.01f, false},          // 3.2e7 cells
      {0.001f, {0.5f, 0.5f, 0.5f}, 0.002f, false},  // the smallest cell size
      {0.002f, {10, 10, 10}, 0.0257992f, true},  // 1.25e11 cells
      {0.02f, {10, 10, 10}, 0.0257992f, true},   // 1.25e8 cells: the same bound
      {0.002f, {10, 0, 10}, 0.0f, true},         // a flat axis counts as 0.01 m
  };
  const float origin[3] = {0, 0, 0};
  for (const Case &c : cases) {
    bool clamped = false;
    const float cell = SOP_OndrixSolver::guardedCellSize(c.dx, origin, c.box, clamped);
    EXPECT_EQ(clamped, c.clamped) << c.dx << " " << c.box[0];
    if (c.cell > 0) EXPECT_NEAR(cell, c.cell, 1e-6) << c.dx << " " << c.box[0];
    // The count is worked out again from the returned size, with the same 0.01 m floor per axis,
    // so the limit is checked even where no exact size is expected. With a plain 0 for the flat
    // axis the product would be 0 and pass at once.
    const double cells = std::fmax(c.box[0], 0.01) / cell * std::fmax(c.box[1], 0.01) / cell *
                         std::fmax(c.box[2], 0.01) / cell;
    EXPECT_LE(cells, 6e7) << c.dx << " " << c.box[0];
  }
}

TEST_F(HoudiniSolverDescriptors, GridGuardWarnsAtTheRebuildOnly) {
  // Compared as a whole string below, so the node's wording and this text have to change together.
  const char *kWarning = "Division Size (dx) was clamped upward to stay within safe GPU grid memory.";
  struct Case {
    const char *probe;
    float cell;
    bool warned;
  } cases[] = {
      {"domain_custom=1 domain_size=10,10,10 domain_center=0,0,0 dx=0.002", 0.025799f, true},
      {"domain_custom=1 domain_size=4,2,4 domain_center=0,0,0 dx=0.01", 0.01f, false},
  };
  skipSteps();  // grids this size are not stepped here
  for (const Case &c : cases) {
    SCOPED_TRACE(c.probe);
    SOP_OndrixSolver *node = solver("guard");
    applyProbe(*node, c.probe);
    ASSERT_TRUE(rebuild(*node));
    core_shim::Call created;
    ASSERT_TRUE(core_shim::lastCall("ondrix_create_flip_solver", created));
    const float cell = core_shim::recordAs<OndrixFlipSolverDesc>(created).voxel_size_dx;
    EXPECT_NEAR(cell, c.cell, 1e-6);
    // Comparing the full list also fails on a second or unrelated warning, not just on a missing
    // one.
    EXPECT_EQ(hdk_test_host::warnings(*node), c.warned ? std::vector<std::string>{kWarning}
                                                        : std::vector<std::string>{});

    node->updateRuntimeSolverParams(0);
    core_shim::Call updated;
    ASSERT_TRUE(core_shim::lastCall("ondrix_flip_update_params", updated));
    // Exact equality is meant: the update passes on the cell size the rebuild settled on, not the
    // 0.002 still in the parameter. The warning count below must stay as the rebuild left it.
    EXPECT_EQ(core_shim::recordAs<OndrixFlipSolverDesc>(updated).voxel_size_dx, cell);
    EXPECT_EQ(hdk_test_host::warnings(*node).size(), c.warned ? 1u : 0u);
    hdk_test_host::destroyNode(node);
  }
}

// Surface tension goes out as (fluid, enabled, curvature_mode, sigma).
TEST_F(HoudiniSolverDescriptors, SurfaceTensionArgumentsInTheCoresOrder) {
  SOP_OndrixSolver *node = solver();
  node->setInt("enable_surface_tension", 0, 0, 1);
  node->setInt("st_curvature_smooth", 0, 0, 2);
  skipSteps();
  ASSERT_TRUE(rebuild(*node));
  node->updateRuntimeSolverParams(0);
  const auto calls = core_shim::callsOf("ondrix_set_surface_tension");
  // One call from the rebuild and one from the update; both must carry the same arguments.
  ASSERT_EQ(calls.size(), 2u);
  for (const core_shim::Call &c : calls) {
    // The fluid is recorded among the handles, not the arguments, which leaves three values in
    // args.
    EXPECT_EQ(c.handles[0], Access::fluid(*node));
    ASSERT_EQ(c.args.size(), 3u);
    EXPECT_EQ(c.args[0], 1);
    EXPECT_EQ(c.args[1], 2);
    // The test sets no sigma, so this is the node's default. The cast brings the recorded value
    // back to float, because 0.072 has no exact binary form and would differ between precisions.
    EXPECT_EQ(static_cast<float>(c.args[2]), 0.072f);
  }
}

// The effective domain follows the display (a disabled node or a played-back frame rewrites
// it); the update still sends the box and spacing the fluid was created with.
TEST_F(HoudiniSolverDescriptors, UpdateSendsTheBoxOfTheRebuild) {
  SOP_OndrixSolver *node = solver();
  // The box is centre plus or minus half the size: x from -0.5 to 0.5, y from 0 to 2, z from -1.5
  // to 1.5. The checks on domain_min[1] and domain_max[2] at the end rest on these numbers.
  applyProbe(*node, "domain_custom=1 domain_size=1,2,3 domain_center=0,1,0 dx=0.05");
  skipSteps();
  ASSERT_TRUE(rebuild(*node));
  core_shim::Call created;
  ASSERT_TRUE(core_shim::lastCall("ondrix_create_flip_solver", created));
  const OndrixFlipSolverDesc built = core_shim::recordAs<OndrixFlipSolverDesc>(created);

  // Two wrong sources are set up, each with its own numbers: the displayed domain gives -7 to 9,
  // the changed parameters would give -1 to 7. Neither matches the box of the rebuild, so a record
  // built from either one fails the comparison.
  const float shownMin[3] = {-7, -7, -7}, shownMax[3] = {9, 9, 9};
  std::copy(shownMin, shownMin + 3, Access::domainMin(*node));
  std::copy(shownMax, shownMax + 3, Access::domainMax(*node));
  applyProbe(*node, "domain_size=8,8,8 domain_center=3,3,3");
  node->updateRuntimeSolverParams(0);
  core_shim::Call updated;
  ASSERT_TRUE(core_shim::lastCall("ondrix_flip_update_params", updated));
  const OndrixFlipSolverDesc sent = core_shim::recordAs<OndrixFlipSolverDesc>(updated);
  EXPECT_EQ(std::memcmp(sent.domain_min, built.domain_min, sizeof(sent.domain_min)), 0);
  EXPECT_EQ(std::memcmp(sent.domain_max, built.domain_max, sizeof(sent.domain_max)), 0);
  EXPECT_EQ(sent.voxel_size_dx, built.voxel_size_dx);
  EXPECT_EQ(built.domain_min[1], 0.0f);
  EXPECT_EQ(built.domain_max[2], 1.5f);
  // The display keeps what was written to it.
  EXPECT_EQ(Access::domainMin(*node)[0], -7.0f);
}

TEST_F(HoudiniSolverDescriptors, UpdateWithoutAFluidSendsNothing) {
  SOP_OndrixSolver *node = solver();
  // The node has never been rebuilt, so there is no fluid to update. The update must return
  // without a single core call and without creating a context as a side effect.
  node->updateRuntimeSolverParams(0);
  EXPECT_TRUE(core_shim::calls().empty());
  EXPECT_EQ(node->contextHandle(), nullptr);
}

}  // namespace
