// The mesher node cooked on the real core: its sources over input 0 (a fluid's live token,
// the solver's .oxc file, input points, the node's own .oxc file), and its surface: a particle
// ball written by a cache object, meshed closed with the mesher object's triangles, and a
// coarse dam break cooked frame by frame from its .oxc frames.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>

#include <GA/GA_ElementGroup.h>
#include <GA/GA_Iterator.h>
#include <GEO/GEO_Primitive.h>

#include "common/OndrixColorRamps.h"
#include "common/OndrixPointHelpers.h"
#include "solver/SOP_OndrixSolver.h"
#include "host_allocation_failure.h"
#include "houdini_mesher_support.h"
#include "houdini_solver_access.h"

namespace {

using ondrix_test::Mesh;
class HoudiniMesherCook : public MesherCoreSession {};


TEST_F(HoudiniMesherCook, SourcesOverInputZero) {
  OndrixFluidHandle live = damBreak();
  ASSERT_EQ(ondrix_flip_step_frame(live, 1, 0.0f), ONDRIX_OK);
  const std::string solverFile = writeFrame(live, "solver", 1);
  const std::string namedFile = writeFrame(live, "named", 1);
  const uint64_t valid = liveToken(live);
  OndrixFluidHandle gone = damBreak();
  const uint64_t stale = liveToken(gone);
  ondrix_destroy_flip_solver(gone);
  ASSERT_EQ(ondrix_is_live_token_valid(stale), 0);

  // Valid tokens come with the fluid's context, fluid token and simulated frame, as the solver
  // writes them; Earlier as a saved copy of an earlier frame, Bare without any of the three (a
  // producer that writes the token alone).
  enum Token { NoToken, Valid, Stale, Zero, ZeroWithValidHandle, ValidHandleOnly, Earlier, Bare };
  struct Case {
    const char *name;
    int mode;  // source_mode
    Token token;
    bool cachePath;        // ondrix_cache_path names the solver's file
    bool points;           // input 0 carries points
    const char *oxcFile;   // "named", "missing" or ""
    const char *run;       // the run call, or "" for none
    const char *runFile;   // the .oxc run's file: "solver" or "named"
    const char *tag;
    const char *status;    // "" for a mesh
    bool staleWarning;
    bool frameWarning = false;  // the live source by name is told the fluid has left input 0's frame
  };
  const Case cases[] = {
      {"auto: the live token first", 0, Valid, true, true, "named", "ondrix_mesher_run_from_live_token", "",
       "[ZERO-COPY LIVE]", "", false},
      {"auto: then the cache path", 0, Stale, true, true, "named", "ondrix_mesher_run_from_oxc", "solver",
       "[POST-SIM .OXC]", "", false},
      {"auto: a copy of an earlier frame is not live", 0, Earlier, true, true, "named", "ondrix_mesher_run_from_oxc",
       "solver", "[POST-SIM .OXC]", "", false},
      {"auto: a token without its frame is taken at its word", 0, Bare, true, true, "named",
       "ondrix_mesher_run_from_live_token", "", "[ZERO-COPY LIVE]", "", false},
      {"live: the copy's token, as asked, with a word", 1, Earlier, true, true, "named",
       "ondrix_mesher_run_from_live_token", "", "[ZERO-COPY LIVE]", "", false, true},
      {"auto: then input points", 0, Stale, false, true, "named", "ondrix_mesher_mesh_external_points", "",
       "[GENERIC POINTS]", "", false},
      {"auto: then oxc_file", 0, NoToken, false, false, "named", "ondrix_mesher_run_from_oxc", "named",
       "[POST-SIM .OXC]", "", false},
      {"auto: nothing", 0, Stale, false, false, "missing", "", "", "[AUTO]",
       "Waiting for live token, .oxc file, or input points", false},
      {"auto: a token of 0 hides the handle", 0, ZeroWithValidHandle, false, false, "", "", "", "[AUTO]",
       "Waiting for live token, .oxc file, or input points", false},
      {"auto: the handle without a token", 0, ValidHandleOnly, false, false, "", "ondrix_mesher_run_from_live_token",
       "", "[ZERO-COPY LIVE]", "", false},
      {"live: valid", 1, Valid, false, false, "", "ondrix_mesher_run_from_live_token", "", "[ZERO-COPY LIVE]", "",
       false},
      {"live: destroyed fluid", 1, Stale, true, true, "named", "ondrix_mesher_run_from_live_token", "",
       "[ZERO-COPY LIVE]", "Stale live token (upstream reset/destroyed)", true},
      {"live: token 0", 1, Zero, false, false, "", "ondrix_mesher_run_from_live_token", "", "[ZERO-COPY LIVE]",
       "Stale live token (upstream reset/destroyed)", true},
      {"oxc: empty oxc_file takes the cache path", 2, Valid, true, false, "", "ondrix_mesher_run_from_oxc", "solver",
       "[POST-SIM .OXC]", "", false},
      {"oxc: oxc_file first", 2, Valid, true, false, "named", "ondrix_mesher_run_from_oxc", "named",
       "[POST-SIM .OXC]", "", false},
      {"points: none", 3, Valid, true, false, "named", "", "", "[GENERIC POINTS]", "No input points", false},
  };
  // The copy's frame is the one before the fluid's (numbered as the core counts them).
  const int32 step = fluidTelemetry(live).sim_frame;
  const std::string frameWarning = "Source is Live, but Input 0 is frame " + std::to_string(step - 1) +
                                   " of the solver's output and its live fluid is at frame " + std::to_string(step) +
                                   ": the node meshes frame " + std::to_string(step) +
                                   ". Set Source to Auto to use Input 0's own frame.";
  const std::vector<float> cloud = ballParticles(0.08f, std::vector<float>{0.5f, 0.4f, 0.4f}.data(), 0.2f);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    GU_Detail &in = input(0);
    in.clearAndDestroy();
    if (c.points) {
      const GA_Offset first = in.appendPointBlock(static_cast<GA_Size>(cloud.size() / 3));
      for (size_t i = 0; i < cloud.size() / 3; ++i)
        in.setPos3(first + static_cast<GA_Offset>(i), UT_Vector3(cloud[3 * i], cloud[3 * i + 1], cloud[3 * i + 2]));
    }
    const bool validToken = c.token == Valid || c.token == Earlier || c.token == Bare;
    const int64 tokenValue = validToken ? int64(valid) : c.token == Stale ? int64(stale) : 0;
    if (validToken || c.token == Stale || c.token == Zero || c.token == ZeroWithValidHandle)
      setDetailInt64s(in, "ondrix_live_token", {tokenValue});
    if (c.token == ZeroWithValidHandle || c.token == ValidHandleOnly)
      setDetailInt64s(in, "ondrix_live_handle", {int64(valid)});
    if (c.token == Valid || c.token == ValidHandleOnly || c.token == Earlier)
      setLiveState(in, live, c.token == Earlier ? -1 : 0);
    if (c.cachePath) setDetailString(in, "ondrix_cache_path", solverFile);
    renewNode();
    node->setInt("source_mode", 0, 0, c.mode);
    const std::string oxc = std::string(c.oxcFile) == "named" ? namedFile
                            : std::string(c.oxcFile) == "missing" ? file("missing.oxc")
                                                                  : std::string();
    setString("oxc_file", oxc);
    core_shim::clear();
    EXPECT_TRUE(cook());

    std::vector<std::string> runs;
    for (const char *name : {"ondrix_mesher_run_from_live_token", "ondrix_mesher_run_from_oxc",
                             "ondrix_mesher_mesh_external_points"})
      for (const core_shim::Call &call : core_shim::callsOf(name)) runs.push_back(call.name);
    EXPECT_EQ(runs, std::string(c.run).empty() ? std::vector<std::string>() : std::vector<std::string>{c.run});
    core_shim::Call call;
    if (std::string(c.runFile) == "solver" && core_shim::lastCall("ondrix_mesher_run_from_oxc", call))
      EXPECT_EQ(call.text, solverFile);
    if (std::string(c.runFile) == "named" && core_shim::lastCall("ondrix_mesher_run_from_oxc", call))
      EXPECT_EQ(call.text, namedFile);
    if (core_shim::lastCall("ondrix_mesher_run_from_live_token", call))
      EXPECT_EQ(call.args.at(0), static_cast<double>(c.token == ValidHandleOnly ? valid : uint64(tokenValue)));

    EXPECT_TRUE(errors().empty()) << errors().front();
    std::vector<std::string> expected;
    if (c.staleWarning) expected.push_back("Upstream ondrix_live_token is stale or unavailable.");
    if (c.frameWarning) expected.push_back(frameWarning);
    EXPECT_EQ(warnings(), expected);
    const std::string text = telemetry();
    EXPECT_NE(text.find(std::string("| Ondrix Mesher ") + c.tag + "\n"), std::string::npos) << text;
    if (c.status[0]) {
      EXPECT_EQ(statusLine(text), std::string("Status: ") + c.status);
      EXPECT_EQ(output().getNumPrimitives(), 0);
    } else {
      EXPECT_EQ(statusLine(text).rfind(c.run == std::string("ondrix_mesher_mesh_external_points") ? "Generic Points: "
                                                                                                 : "Mesh: ",
                                       0),
                0u)
          << text;
      EXPECT_GT(output().getNumPrimitives(), 0);
    }
  }
}

// A ball of radius 20 dx, written as frame 0 by a cache object (a fluid holding the uploaded
// particles), meshed in .oxc mode: a closed 2-manifold with outward normals, the mesher
// object's triangles with the winding reversed, and the volume of a ball of the radius plus
// the particles' support radius.
TEST_F(HoudiniMesherCook, BallFromACachedFrameIsClosedAndMatchesTheMesherObject) {
  const float dx = 0.05f, radius = 20 * dx;
  const float centre[3] = {1.3f, 1.3f, 1.3f};
  OndrixFlipSolverDesc d;
  ondrix_default_flip_solver_desc(&d);
  d.voxel_size_dx = dx;
  d.max_flip_particles = 400000;
  for (int k = 0; k < 3; ++k) {
    d.domain_min[k] = 0.0f;
    d.domain_max[k] = 2.6f;
  }
  OndrixFluidHandle f = nullptr;
  ASSERT_EQ(ondrix_create_flip_solver(liquidContext, &d, &f), ONDRIX_OK) << ondrix_get_last_error();
  OndrixSourceHandle source = nullptr;
  ASSERT_EQ(ondrix_create_source(liquidContext, &source), ONDRIX_OK);
  const std::vector<float> ball = ballParticles(dx, centre, radius);
  OndrixPointSourceDesc points;
  std::memset(&points, 0, sizeof(points));
  points.struct_size = sizeof(points);
  points.replace = 1;
  points.count = static_cast<int64_t>(ball.size() / 3);
  points.positions = ball.data();
  ASSERT_EQ(ondrix_source_upload_particles(source, &points), ONDRIX_OK) << ondrix_get_last_error();
  ASSERT_EQ(ondrix_flip_set_sources(f, source), ONDRIX_OK) << ondrix_get_last_error();
  const std::string path = writeFrame(f, "ball", 0);

  node->setInt("source_mode", 0, 0, 2);
  setString("oxc_file", path);
  ASSERT_TRUE(cook());
  ASSERT_TRUE(errors().empty()) << errors().front();
  const Mesh m = outputMesh(output());
  ASSERT_GT(m.triangles(), 1000u);
  EXPECT_TRUE(ondrix_test::topology(m).closed_manifold());

  // The mesher object's own run on that file: the same points, each (a, b, c) as (a, c, b).
  OndrixMesherHandle mesher = nullptr;
  ASSERT_EQ(ondrix_mesher_create(liquidContext, &mesher), ONDRIX_OK);
  core_shim::Call run;
  ASSERT_TRUE(core_shim::lastCall("ondrix_mesher_run_from_oxc", run));
  const OndrixMesherParams params = core_shim::recordAs<OndrixMesherParams>(run);
  OndrixMeshHostView view;
  std::memset(&view, 0, sizeof(view));
  view.struct_size = sizeof(view);
  ASSERT_EQ(ondrix_mesher_run_from_oxc(mesher, path.c_str(), &params, &view), ONDRIX_OK);
  const Mesh direct = ondrix_test::copy_mesh(view);
  EXPECT_EQ(m.pos, direct.pos);
  ASSERT_EQ(m.tri.size(), direct.tri.size());
  for (size_t t = 0; t < direct.triangles(); ++t) {
    ASSERT_EQ(m.tri[3 * t], direct.tri[3 * t]) << t;
    ASSERT_EQ(m.tri[3 * t + 1], direct.tri[3 * t + 2]) << t;
    ASSERT_EQ(m.tri[3 * t + 2], direct.tri[3 * t + 1]) << t;
  }
  ondrix_mesher_destroy(mesher);

  // Normals point away from the centre.
  ASSERT_EQ(m.nrm.size(), m.pos.size());
  size_t inward = 0;
  for (size_t v = 0; v < m.vertices(); ++v) {
    double dot = 0.0;
    for (int k = 0; k < 3; ++k) dot += m.nrm[3 * v + k] * (m.pos[3 * v + k] - centre[k]);
    inward += dot <= 0.0;
  }
  EXPECT_EQ(inward, 0u);

  // Volume: the polygons as the host winds them enclose it with the opposite sign of the
  // core's triangles.
  const double volume = -ondrix_test::mesh_volume(m, {centre[0], centre[1], centre[2]});
  const double support = 0.3 * dx * 1.75;
  const double expected = 4.0 / 3.0 * ondrix_test::kPi * std::pow(radius + support, 3.0);
  std::printf("ball volume %.5f m^3, ball of R + support %.5f m^3, ratio %.4f\n", volume, expected,
              volume / expected);
  EXPECT_NEAR(volume / expected, 1.0, 0.11);
}

// The dam break's frames 1..12 written by a cache object and cooked frame by frame through
// $F4 in oxc_file: each mesh closed, finite and inside the domain grown by 2 dx, every
// triangle in ondrix_mesh, new data ids at every frame.
TEST_F(HoudiniMesherCook, DamBreakFramesCookedOneByOne) {
  const float dx = 0.08f;
  OndrixFluidHandle f = damBreak();
  for (int frame = 1; frame <= 12; ++frame) {
    ASSERT_EQ(ondrix_flip_step_frame(f, frame, 0.0f), ONDRIX_OK);
    writeFrame(f, "dam", frame);
  }
  node->setInt("source_mode", 0, 0, 2);
  setString("oxc_file", dir.string() + "/dam_$F4.oxc");
  GA_DataId lastP = GA_INVALID_DATAID;
  for (int frame = 1; frame <= 12; ++frame) {
    SCOPED_TRACE(frame);
    ASSERT_TRUE(cook(frame));
    ASSERT_TRUE(errors().empty()) << errors().front();
    const GU_Detail &out = output();
    const Mesh m = outputMesh(out);
    ASSERT_GT(m.triangles(), 0u);
    EXPECT_TRUE(ondrix_test::topology(m).closed_manifold());
    const float lo[3] = {-2 * dx, -2 * dx, -2 * dx}, hi[3] = {1.92f + 2 * dx, 1.28f + 2 * dx, 0.96f + 2 * dx};
    for (size_t i = 0; i < m.pos.size(); ++i) {
      ASSERT_TRUE(std::isfinite(m.pos[i])) << i;
      ASSERT_GE(m.pos[i], lo[i % 3]) << i;
      ASSERT_LE(m.pos[i], hi[i % 3]) << i;
    }
    const GA_PrimitiveGroup *group = out.findPrimitiveGroup("ondrix_mesh");
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(group->entries(), out.getNumPrimitives());
    EXPECT_NE(out.getP()->getDataId(), lastP);
    lastP = out.getP()->getDataId();
  }

  // Every cook marks the node time dependent, so that a node downstream asked at a new frame
  // has it cook again though nothing else about it changed.
  EXPECT_TRUE(node->flags().getTimeDep());
  OP_Node *null = hdk_test_host::createNode("null", "after_mesher");
  null->setInput(0, node);
  for (int frame : {3, 4}) {
    SCOPED_TRACE(frame);
    OP_Context context((frame - 1) / 24.0);
    hdk_test_host::clearCookCounts(*node);
    ASSERT_TRUE(null->cook(context));
    EXPECT_EQ(hdk_test_host::cookTimes(*node), std::vector<double>{context.getTime()});
    EXPECT_TRUE(node->flags().getTimeDep());
  }
  hdk_test_host::destroyNode(null);
}

}  // namespace

namespace {

// Behind a solver node: a coarse dam break (24 x 16 x 12 cells of 8 cm) cooked frame by
// frame, the mesher meshing its live particles through the token the solver publishes; each
// mesh closed, finite and inside the tank grown by 2 dx.
TEST_F(HoudiniMesherCook, BehindASolverNode) {
  auto *solver = dynamic_cast<Maelo_Ondrix::SOP_OndrixSolver *>(hdk_test_host::createNode("maelo::ondrix_solver", "solver"));
  ASSERT_NE(solver, nullptr);
  const float size[3] = {1.92f, 1.28f, 0.96f}, dx = 0.08f;
  solver->setInt("domain_custom", 0, 0, 1);
  for (int i = 0; i < 3; ++i) {
    solver->setFloat("domain_size", i, 0, size[i]);
    solver->setFloat("domain_center", i, 0, 0.5f * size[i]);
  }
  solver->setFloat("dx", 0, 0, dx);
  OP_Node *column = hdk_test_host::createGeometryNode("column");
  addBox(hdk_test_host::geometryOf(*column), UT_Vector3(0, 0, 0), UT_Vector3(0.48f, 0.64f, 0.96f));
  solver->setInput(0, column);
  node->setInput(0, solver);
  OP_Node *savedAt5 = hdk_test_host::createGeometryNode("saved_5");
  OP_Node *savedAt12 = hdk_test_host::createGeometryNode("saved_12");
  OP_Context at5(4 / 24.0), at12(11 / 24.0);
  GA_DataId lastP = GA_INVALID_DATAID;
  for (int frame = 1; frame <= 12; ++frame) {
    SCOPED_TRACE(frame);
    core_shim::clear();
    ASSERT_TRUE(cook(frame));
    ASSERT_TRUE(errors().empty()) << errors()[0];
    EXPECT_EQ(core_shim::callsOf("ondrix_mesher_run_from_live_token").size(), 1u);
    const ondrix_test::Mesh m = outputMesh(output());
    ASSERT_GT(m.triangles(), 0u);
    EXPECT_TRUE(ondrix_test::topology(m).closed_manifold());
    for (size_t i = 0; i < m.pos.size(); ++i) {
      ASSERT_TRUE(std::isfinite(m.pos[i])) << i;
      ASSERT_GE(m.pos[i], -2 * dx) << i;
      ASSERT_LE(m.pos[i], size[i % 3] + 2 * dx) << i;
    }
    EXPECT_NE(output().getP()->getDataId(), lastP);
    lastP = output().getP()->getDataId();
    if (frame == 5) hdk_test_host::geometryOf(*savedAt5).duplicate(*solver->getCookedGeo(at5));
  }

  // Copies of the solver's output, as a file cache or a locked node keeps them, with the live
  // token still valid: the copy of frame 12, where the fluid still is, is meshed live; the
  // copy of frame 5 is meshed from its own particles, not from the fluid at frame 12.
  hdk_test_host::geometryOf(*savedAt12).duplicate(*solver->getCookedGeo(at12));
  for (OP_Node *saved : {savedAt12, savedAt5}) {
    SCOPED_TRACE(saved == savedAt5 ? "copy of frame 5" : "copy of frame 12");
    node->setInput(0, saved);
    core_shim::clear();
    ASSERT_TRUE(cook(saved == savedAt5 ? 5 : 12));
    ASSERT_TRUE(errors().empty()) << errors()[0];
    EXPECT_EQ(core_shim::callsOf("ondrix_mesher_run_from_live_token").size(), saved == savedAt5 ? 0u : 1u);
    EXPECT_EQ(core_shim::callsOf("ondrix_mesher_mesh_external_points").size(), saved == savedAt5 ? 1u : 0u);
    EXPECT_GT(output().getNumPrimitives(), 0);
  }
}

// Behind a switched-off solver that shows its domain box, the box's corners are no liquid:
// the automatic source falls through to oxc_file, or waits, and points by name find none.
TEST_F(HoudiniMesherCook, GuidePointsAreNoLiquid) {
  Maelo_Ondrix::SOP_OndrixSolver *solver = disabledSolverShowingItsBox();
  node->setInput(0, solver);
  OndrixFluidHandle f = damBreak();
  ASSERT_EQ(ondrix_flip_step_frame(f, 1, 0.0f), ONDRIX_OK);
  const std::string named = writeFrame(f, "named", 1);
  struct Case {
    const char *name;
    int mode;
    bool oxcFile;
    const char *run;     // the run call, "" for none
    const char *status;  // "" for a mesh
  };
  const Case cases[] = {
      {"auto: nothing else", 0, false, "", "Waiting for live token, .oxc file, or input points"},
      {"auto: then oxc_file", 0, true, "ondrix_mesher_run_from_oxc", ""},
      {"points by name", 3, true, "", "No input points"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    node->setInt("source_mode", 0, 0, c.mode);
    setString("oxc_file", c.oxcFile ? named : std::string());
    core_shim::clear();
    ASSERT_TRUE(cook());
    const GU_Detail &box = Maelo_Ondrix::SOP_OndrixSolverTestAccess::output(*solver);
    ASSERT_EQ(box.getNumPoints(), 8);
    ASSERT_EQ(box.findPointGroup("ondrix_guides")->entries(), 8);
    EXPECT_TRUE(errors().empty()) << errors().front();
    EXPECT_TRUE(core_shim::callsOf("ondrix_mesher_mesh_external_points").empty());
    EXPECT_EQ(core_shim::callsOf("ondrix_mesher_run_from_oxc").size(), c.run[0] ? 1u : 0u);
    if (c.status[0]) {
      EXPECT_EQ(statusLine(telemetry()), std::string("Status: ") + c.status);
      EXPECT_EQ(output().getNumPoints(), 0);
    } else {
      EXPECT_GT(output().getNumPrimitives(), 0);
    }
  }
}

// Speed colours without a speed of their own (transfer off, no `v` on input 0) come from the
// solver fluid's particles, downloaded through its context and token: the colours of the
// test's own download of the same request, and the fluid's state untouched. A token of a
// destroyed fluid or the pointer of a destroyed context falls back without a word; so does a
// saved copy of an earlier frame meshed from the solver's file, whose fluid has moved on.
TEST_F(HoudiniMesherCook, SpeedColoursFromTheSolversParticles) {
  OndrixFluidHandle f = damBreak();
  for (int frame = 1; frame <= 4; ++frame) ASSERT_EQ(ondrix_flip_step_frame(f, frame, 0.0f), ONDRIX_OK);
  const std::string solverFile = writeFrame(f, "solver", 4);
  OndrixVramToken token;
  ASSERT_EQ(ondrix_export_vram_token(liquidContext, ONDRIX_KIND_FLUID, f, &token), ONDRIX_OK);
  OndrixFluidHandle gone = damBreak();
  OndrixVramToken goneToken;
  ASSERT_EQ(ondrix_export_vram_token(liquidContext, ONDRIX_KIND_FLUID, gone, &goneToken), ONDRIX_OK);
  ondrix_destroy_flip_solver(gone);
  OndrixContextHandle dead = nullptr;
  ASSERT_EQ(ondrix_create_context(nullptr, &dead), ONDRIX_OK);
  ondrix_destroy_context(dead);

  auto state = [&] {
    OndrixTelemetryInfo t;
    std::memset(&t, 0, sizeof(t));
    t.struct_size = sizeof(t);
    EXPECT_EQ(ondrix_flip_get_telemetry(f, &t), ONDRIX_OK);
    return std::vector<double>{double(t.flip_particle_count), double(t.sim_frame), t.sim_time_s};
  };
  const std::vector<double> before = state();

  // The fluid's simulated frame on input 0: none, the fluid's own, or the one before it.
  enum Step { NoStep, Current, Earlier };
  struct Case {
    const char *name;
    int mode;  // source_mode: 1 live, 2 the solver's file
    const OndrixVramToken *token;
    OndrixContextHandle context;
    Step step;
    bool downloaded;
  };
  const Case cases[] = {
      {"valid", 1, &token, liquidContext, NoStep, true},
      {"token of a destroyed fluid", 1, &goneToken, liquidContext, NoStep, false},
      {"pointer of a destroyed context", 1, &token, dead, NoStep, false},
      {"the solver's file, the fluid still at its frame", 2, &token, liquidContext, Current, true},
      {"the solver's file, a copy of an earlier frame", 2, &token, liquidContext, Earlier, false},
      {"live by name, a copy of an earlier frame", 1, &token, liquidContext, Earlier, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    GU_Detail &in = input(0);
    in.clearAndDestroy();
    setDetailInt64s(in, "ondrix_live_token", {int64(liveToken(f))});
    setDetailInt64s(in, "ondrix_context_ptr", {int64(reinterpret_cast<intptr_t>(c.context))});
    // As the solver writes it: the token's four fields, its context's mark last.
    setDetailInt64s(in, "ondrix_vram_token", {int64(c.token->slot), int64(c.token->generation), c.token->kind,
                                              int64(int32_t(c.token->reserved))});
    if (c.step != NoStep) setDetailInt(in, "ondrix_live_step", int32(before[1]) - (c.step == Earlier ? 1 : 0));
    setDetailString(in, "ondrix_cache_path", solverFile);
    renewNode();
    // The source by name: the cases break only the context, fluid token and frame the colours
    // are downloaded through.
    node->setInt("source_mode", 0, 0, c.mode);
    node->setInt("transfer_velocity", 0, 0, 0);
    node->setInt("color_mode", 0, 0, 1);
    core_shim::clear();
    ASSERT_TRUE(cook());
    EXPECT_TRUE(errors().empty());
    // The live source by name on a copy of an earlier frame is told so.
    EXPECT_EQ(warnings().size(), c.mode == 1 && c.step == Earlier ? 1u : 0u);
    const GU_Detail &out = output();
    ASSERT_GT(out.getNumPoints(), 0);
    const GA_ROHandleV3 cd(out.findPointAttribute("Cd"));
    ASSERT_TRUE(cd.isValid());

    // What the node should show: the particles of the same request, or speed 0 everywhere.
    std::vector<float> pos;
    for (GA_Index i = 0; i < out.getNumPoints(); ++i) {
      const UT_Vector3 p = out.getPos3(out.pointOffset(i));
      pos.insert(pos.end(), {p.x(), p.y(), p.z()});
    }
    const int64 n = out.getNumPoints();
    Maelo_Ondrix::ColorLut256 lut;
    Maelo_Ondrix::bakeColorRampLut256(node, "speed_color_ramp", 0.0, lut, nullptr);
    UT_Array<UT_Vector3T<float>> want;
    if (c.downloaded) {
      core_shim::Call call;
      ASSERT_TRUE(core_shim::lastCall("ondrix_download_viewport_thinned", call));
      const auto request = core_shim::recordAs<OndrixViewportDownloadDesc>(call);
      EXPECT_EQ(request.keep_ratio, 1.0f);
      EXPECT_EQ(request.max_points, 500000);
      EXPECT_EQ(request.full_download, 0);
      EXPECT_EQ(request.channel_flags, ONDRIX_VIEW_POS | ONDRIX_VIEW_VEL);
      OndrixHostParticleView own;
      std::memset(&own, 0, sizeof(own));
      own.struct_size = sizeof(own);
      ASSERT_EQ(ondrix_download_viewport_thinned(f, &request, &own), ONDRIX_OK);
      UT_Array<float> speeds;
      Maelo_Ondrix::transferNearestVec3MagnitudeFromArrays(n, pos.data(), own.count, own.pos_xyz, own.vel_xyz,
                                                           speeds);
      Maelo_Ondrix::computeScalarRampColors(n, speeds.data(), 0.0f, 3.8f, 1e-4f, lut, want);
    } else {
      EXPECT_TRUE(core_shim::callsOf("ondrix_download_viewport_thinned").empty());
      Maelo_Ondrix::computeFlipSpeedColors(n, nullptr, 0.0f, 3.8f, lut, want);
    }
    for (GA_Index i = 0; i < n; ++i) ASSERT_EQ(cd.get(out.pointOffset(i)), want[i]) << i;
    EXPECT_EQ(state(), before);
  }
}

TEST_F(HoudiniMesherCook, DisabledNodeClearsItsOutputAndSaysSo) {
  OndrixFluidHandle f = damBreak();
  ASSERT_EQ(ondrix_flip_step_frame(f, 1, 0.0f), ONDRIX_OK);
  setLiveFluid(input(0), f);
  ASSERT_TRUE(cook());
  ASSERT_GT(output().getNumPoints(), 0);
  const GA_DataId before = output().getP()->getDataId();
  renewNode();
  node->setInt("enable", 0, 0, 0);
  core_shim::clear();
  ASSERT_TRUE(cook());
  EXPECT_EQ(output().getNumPoints(), 0);
  EXPECT_NE(Access::context(*node), nullptr);
  EXPECT_EQ(statusLine(telemetry()), "State: Disabled");
  EXPECT_TRUE(core_shim::callsOf("ondrix_mesher_run_from_live_token").empty());
  (void)before;
}

// A failure after an earlier mesh leaves that mesh and reports the core's own text.
TEST_F(HoudiniMesherCook, FailuresReportTheCoresTextAndKeepTheOutput) {
  OndrixFluidHandle f = damBreak();
  ASSERT_EQ(ondrix_flip_step_frame(f, 1, 0.0f), ONDRIX_OK);
  setLiveFluid(input(0), f);
  for (const char *call : {"ondrix_mesher_set_csg_and_trim", "ondrix_mesher_set_vel_smooth_params",
                           "ondrix_mesher_set_velocity_mask"}) {
    SCOPED_TRACE(call);
    ASSERT_TRUE(cook());
    const GA_Size points = output().getNumPoints();
    ASSERT_GT(points, 0);
    core_shim::failNext(call);
    EXPECT_FALSE(cook());
    core_shim::Call failed;
    ASSERT_TRUE(core_shim::lastCall(call, failed));
    EXPECT_LT(failed.result, 0);
    EXPECT_EQ(errors(), std::vector<std::string>{"Invalid OndrixMesherHandle."});
    EXPECT_EQ(output().getNumPoints(), points);
  }

  // Without a device the context cannot be made: the core's text, nothing else.
  renewNode();
  cuda_host::testing::configure_devices({});
  EXPECT_FALSE(cook());
  EXPECT_EQ(errors(), std::vector<std::string>{"No CUDA-capable GPU detected."});
  EXPECT_EQ(Access::context(*node), nullptr);
}

// Host memory running out while the points of input 0 are read: the node's error in the
// wording of the solver and whitewater nodes, an empty output, and the next cook goes on.
TEST_F(HoudiniMesherCook, OutOfMemoryReadingThePointsIsAnError) {
  // 40,000 points: their positions alone are larger than the limit below.
  GU_Detail &in = input(0);
  const GA_Offset first = in.appendPointBlock(40000);
  for (int i = 0; i < 40000; ++i) in.setPos3(first + i, UT_Vector3(0.005f * (i % 200), 0.3f, 0.005f * (i / 200)));
  node->setInt("source_mode", 0, 0, 3);
  ASSERT_TRUE(cook(1));
  ASSERT_GT(output().getNumPrimitives(), 0);
  core_shim::clear();  // the shim's record keeps its storage: no allocation of its own to fail
  host_allocation::failAbove(64 * 1024, true);
  cook(2);
  EXPECT_FALSE(host_allocation::armed()) << "the failure was met";
  host_allocation::failAbove(0);
  EXPECT_EQ(errors(), std::vector<std::string>{"Not enough memory to read the points on Input 0."});
  EXPECT_EQ(output().getNumPoints(), 0);
  EXPECT_TRUE(core_shim::callsOf("ondrix_mesher_mesh_external_points").empty());
  ASSERT_TRUE(cook(3));
  EXPECT_TRUE(errors().empty()) << errors().front();
  EXPECT_GT(output().getNumPrimitives(), 0);
}

// A grid too fine for the mesher's limits lowers the oversampling; the node says by how much.
TEST_F(HoudiniMesherCook, LoweredOversamplingIsAWarning) {
  OndrixFlipSolverDesc d;
  ondrix_default_flip_solver_desc(&d);
  d.voxel_size_dx = 0.02f;
  d.domain_max[0] = 8.0f;
  d.domain_max[1] = d.domain_max[2] = 0.16f;
  OndrixFluidHandle f = nullptr;
  ASSERT_EQ(ondrix_create_flip_solver(liquidContext, &d, &f), ONDRIX_OK) << ondrix_get_last_error();
  // A few particles in one corner, so that the fine mesh stays small.
  OndrixSourceHandle source = nullptr;
  ASSERT_EQ(ondrix_create_source(liquidContext, &source), ONDRIX_OK);
  const float centre[3] = {0.05f, 0.05f, 0.05f};
  const std::vector<float> drop = ballParticles(0.02f, centre, 0.02f);
  OndrixPointSourceDesc points;
  std::memset(&points, 0, sizeof(points));
  points.struct_size = sizeof(points);
  points.replace = 1;
  points.count = static_cast<int64_t>(drop.size() / 3);
  points.positions = drop.data();
  ASSERT_EQ(ondrix_source_upload_particles(source, &points), ONDRIX_OK);
  ASSERT_EQ(ondrix_flip_set_sources(f, source), ONDRIX_OK);
  const std::string path = writeFrame(f, "long", 1);
  node->setInt("source_mode", 0, 0, 2);
  setString("oxc_file", path);
  node->setFloat("oversampling", 0, 0, 16.0);
  ASSERT_TRUE(cook());
  const auto w = warnings();
  ASSERT_EQ(w.size(), 1u);
  float requested = 0, used = 0;
  ASSERT_EQ(std::sscanf(w[0].c_str(), "Ondrix Mesher: Requested Oversampling %fx exceeded safe VRAM/grid budget; "
                                      "clamped to %fx to prevent OOM.",
                        &requested, &used),
            2)
      << w[0];
  EXPECT_EQ(requested, 16.0f);
  EXPECT_LT(used, 16.0f);
  EXPECT_GE(used, 1.0f);
  EXPECT_GT(output().getNumPrimitives(), 0);
}

}  // namespace

// The mesher's points and the solver's whitewater mask go to the core with a 32-bit count:
// a count above it is refused (a node error, a warning for the mask), never cut to the first
// 2^31 - 1 points. Decided from the count alone, so no such geometry is built here.
TEST(HoudiniPointCountLimit, CountsAboveInt32AreRefusedNotCut) {
  const struct {
    int64 count;
    bool fits;
  } cases[] = {{0, true},
               {1, true},
               {INT64_C(2147483647), true},
               {INT64_C(2147483648), false},
               {INT64_C(4294967297), false},  // would wrap to 1 as a 32-bit count
               {INT64_C(1) << 40, false},
               {-1, false}};
  for (const auto &c : cases)
    EXPECT_EQ(Maelo_Ondrix::pointCountFitsCore(c.count), c.fits) << c.count;
}
