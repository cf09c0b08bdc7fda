// The solver node's disk cache cooked in the test host on the real core: the versioned folder
// and the frame's cache path, frames written by the cook with their times and the signature,
// playback in auto and read mode, the signature reader, Clear Disk Cache, Finish Pending
// Writes, and the Cache bake with its progress, cancel, refusals and failed writes; failed
// writes reported by the cooks.
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <GA/GA_ElementGroup.h>
#include <GA/GA_Handle.h>
#include <GU/GU_Detail.h>
#include <OP/OP_Context.h>
#include <OP/OP_Error.h>
#include <unistd.h>

#include "cache_write_failure_checks.h"
#include "common/OndrixRunSignature.h"
#include "houdini_solver_access.h"
#include "houdini_solver_sim_support.h"
#include "ondrix_core.h"

namespace {

namespace fs = std::filesystem;
using Maelo_Ondrix::SOP_OndrixSolver;
using Access = Maelo_Ondrix::SOP_OndrixSolverTestAccess;

constexpr double kFps = 24.0;

std::string readAll(const fs::path &p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}
void writeAll(const fs::path &p, const std::string &text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}
void setStr(SOP_OndrixSolver *node, const char *token, const std::string &value) {
  node->setString(UT_StringHolder(value), CH_STRING_LITERAL, token, 0, 0.0);
}
std::string hex16(uint64 hash) {
  char text[32];
  std::snprintf(text, sizeof(text), "%016llx\n", static_cast<unsigned long long>(hash));
  return text;
}

// A small box of fluid (the default block in a 0.4 m cube of 5 cm cells, the domain box shown)
// caching into a scratch folder.
class HoudiniSolverCache : public SolverSimSession {
 protected:
  void SetUp() override {
    SolverSimSession::SetUp();
    const ::testing::TestInfo *info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir = fs::temp_directory_path() / ("ondrix_solver_cache_" + std::string(info->name()) + "_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    n = scene("solver");
  }
  void TearDown() override {
    hdk_test_host::setInterruptAvailable(true);
    hdk_test_host::interruptAtPoll(-1);
    SolverSimSession::TearDown();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  SOP_OndrixSolver *scene(const char *name, double size = 0.4) {
    SOP_OndrixSolver *node = boxSolver(size, 0.05, name);
    node->setInt("show_domain_box", 0, 0, 1);
    node->setFloat("vp_flip_pct", 0, 0, 100.0);
    node->setInt("attr_id", 0, 0, 1);
    setStr(node, "cache_dir", (dir / "cache").string());
    return node;
  }
  bool cook(double frame, SOP_OndrixSolver *node = nullptr) {
    OP_Context context((frame - 1.0) / kFps);
    return (node ? node : n)->cook(context);
  }
  fs::path folder() const { return dir / "cache" / "v001"; }
  std::set<std::string> files() const {
    std::set<std::string> out;
    std::error_code ec;
    if (!fs::is_directory(folder(), ec)) return out;
    for (const auto &e : fs::directory_iterator(folder())) out.insert(e.path().filename().string());
    return out;
  }
  static std::set<std::string> frameFiles(std::initializer_list<int> frames) {
    std::set<std::string> out;
    for (int f : frames) {
      char name[64];
      std::snprintf(name, sizeof(name), "ondrix_%04d.oxc", f);
      out.insert(name);
    }
    return out;
  }
  void setRange(int64 start, int64 end, int64 step) {
    n->setInt("cache_range", 0, 0, start);
    n->setInt("cache_range", 1, 0, end);
    n->setInt("cache_range", 2, 0, step);
  }
  uint64 hash() const { return n->computeSimParamHash(0.0, nullptr, nullptr, nullptr, nullptr); }
  // The run this scene gives frame `frame` (no inputs connected) of a simulation from frame 1
  // whose frame before is of run `before` (0: frame 1), its set-up taken as the scene gives it
  // now (common/OndrixRunSignature.h); the run of frames 1..frame simulated with the scene as it
  // is now; the signature of `frame` after a frame of run `before` (its set-up beside that
  // run's mark), and of `frame` of the scene as it is now; and the one in the frame's file.
  static uint64 runAfter(SOP_OndrixSolver &node, int frame, uint64 before) {
    const GU_Detail *none[4] = {nullptr, nullptr, nullptr, nullptr};
    const uint32 setup = node.computeFrameSignature((frame - 1.0) / kFps, 24, none);
    return frame == 1 ? Maelo_Ondrix::runStart(1, setup) : Maelo_Ondrix::runNext(before, setup);
  }
  static uint64 sceneRun(SOP_OndrixSolver &node, int frame) {
    uint64 run = 0;
    for (int f = 1; f <= frame; ++f) run = runAfter(node, f, run);
    return run;
  }
  static uint32 signatureAfter(SOP_OndrixSolver &node, int frame, uint64 before) {
    const GU_Detail *none[4] = {nullptr, nullptr, nullptr, nullptr};
    return Maelo_Ondrix::composeRunSignature(runAfter(node, frame, before),
                                             node.computeFrameSignature((frame - 1.0) / kFps, 24, none));
  }
  static uint32 chainedSignature(SOP_OndrixSolver &node, int frame) {
    return signatureAfter(node, frame, sceneRun(node, frame - 1));
  }
  uint32 sceneSignature(int frame) const { return chainedSignature(*n, frame); }
  uint32 fileSignature(int frame) const {
    uint32 signature = 0;
    EXPECT_EQ(ondrix_cache_frame_signature(Access::cache(*n), frame, &signature), ONDRIX_OK) << ondrix_get_last_error();
    return signature;
  }
  std::vector<std::string> errors() const { return hdk_test_host::errors(*n); }
  std::vector<std::string> warnings() const { return hdk_test_host::warnings(*n); }
  OndrixCacheStatus status() const {
    OndrixCacheStatus s;
    std::memset(&s, 0, sizeof(s));
    s.struct_size = sizeof(s);
    EXPECT_EQ(ondrix_cache_get_status(Access::cache(*n), &s), ONDRIX_OK);
    return s;
  }
  // The frame's file read back through the node's cache: its time.
  float frameTime(int frame) {
    OndrixCacheFrameView v;
    std::memset(&v, 0, sizeof(v));
    v.struct_size = sizeof(v);
    EXPECT_EQ(ondrix_cache_read_frame(Access::cache(*n), frame, &v), ONDRIX_OK) << ondrix_get_last_error();
    return v.time;
  }
  static std::string detailString(const GU_Detail &g, const char *name) {
    GA_ROHandleS h(&g, GA_ATTRIB_DETAIL, name);
    return h.isValid() ? std::string(h.get(GA_DETAIL_OFFSET).c_str()) : std::string("<none>");
  }
  static std::vector<float> detailFloats(const GU_Detail &g, const char *name) {
    GA_ROHandleV3 h(&g, GA_ATTRIB_DETAIL, name);
    if (!h.isValid()) return {};
    const UT_Vector3F v = h.get(GA_DETAIL_OFFSET);
    return {v.x(), v.y(), v.z()};
  }

  fs::path dir;
  SOP_OndrixSolver *n = nullptr;
};

// Particles by id: position and velocity; and the point and primitive groups with their sizes.
struct Shown {
  std::map<int64, std::pair<UT_Vector3F, UT_Vector3F>> byId;
  std::map<std::string, GA_Size> groups;
};
Shown shown(const GU_Detail &g) {
  Shown s;
  const std::vector<int64> ids = pointValues<int64>(g, "id");
  const std::vector<UT_Vector3F> p = pointValues<UT_Vector3F>(g, "P"), v = pointValues<UT_Vector3F>(g, "v");
  for (size_t i = 0; i < ids.size(); ++i) s.byId[ids[i]] = {p[i], v[i]};
  for (const char *name : {"flip", "ww", "ondrix_particles", "ondrix_guides", "ondrix_whitewater"})
    if (const GA_PointGroup *pg = g.findPointGroup(name)) s.groups[name] = pg->entries();
  for (const char *name : {"ondrix_domain_box", "ondrix_mesh"})
    if (const GA_PrimitiveGroup *pg = g.findPrimitiveGroup(name)) s.groups[std::string("prim:") + name] = pg->entries();
  return s;
}

TEST_F(HoudiniSolverCache, VersionedFolderRuleAndTheFramesCachePath) {
  const std::string base = (dir / "cache").string();
  const struct {
    std::string cacheDir, prefix;
    int version;
    std::string folder, wantPrefix;
  } cases[] = {
      {base, "", 0, base + "/v001", "ondrix"},   {base, "", 1, base + "/v001", "ondrix"},
      {base, "p", 7, base + "/v007", "p"},       {base, "", 1000, base + "/v999", "ondrix"},
      {base + "/", "", 2, base + "/v002", "ondrix"}, {"", "shot", 3, "", "shot"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.cacheDir + " " + std::to_string(c.version));
    setStr(n, "cache_dir", c.cacheDir);
    setStr(n, "cache_prefix", c.prefix);
    n->setInt("cache_version", 0, 0, c.version);
    std::string folder, prefix;
    int version = 0;
    n->resolveVersionedCacheLocation(0.0, folder, prefix, version);
    EXPECT_EQ(folder, c.folder);
    EXPECT_EQ(prefix, c.wantPrefix);
    EXPECT_EQ(version, std::min(std::max(c.version, 1), 999));
  }

  // $HIP of a folder whose name is not ASCII keeps its bytes, in the folder and the path.
  const std::string hip = (dir / "Проект").string();
  hdk_test_host::setVariable("HIP", hip);
  setStr(n, "cache_dir", "$HIP/cache");
  setStr(n, "cache_prefix", "");
  n->setInt("cache_version", 0, 0, 1);
  std::string folder, prefix;
  int version = 0;
  n->resolveVersionedCacheLocation(0.0, folder, prefix, version);
  EXPECT_EQ(folder, hip + "/cache/v001");
  n->setInt("cache_mode", 0, 0, 1);
  ASSERT_TRUE(cook(1)) << errors()[0];
  EXPECT_EQ(detailString(Access::output(*n), "ondrix_cache_path"), hip + "/cache/v001/ondrix_0001.oxc");
  n->setInt("cache_mode", 0, 0, 0);
  ASSERT_TRUE(cook(1));
  EXPECT_EQ(detailString(Access::output(*n), "ondrix_cache_path"), "<none>");
}

// Write mode: each cooked frame is a file with its simulated time and the signature the scene
// gives it; a frame at time scale 0 is written all the same, with a signature of its own; an
// unchanged re-cook writes nothing; no folder signature is written.
TEST_F(HoudiniSolverCache, WriteModeWritesEachFrameWithItsTimeAndSignature) {
  n->setInt("cache_mode", 0, 0, 1);
  for (int f = 1; f <= 10; ++f) ASSERT_TRUE(cook(f)) << errors()[0];
  EXPECT_EQ(hdk_test_host::pressButton(*n, "cache_flush"), 1);
  EXPECT_EQ(files(), frameFiles({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  for (int f = 1; f <= 10; ++f) {
    EXPECT_NEAR(frameTime(f), (f - 1) / kFps, 1e-6) << f;
    EXPECT_EQ(fileSignature(f), sceneSignature(f)) << f;
    EXPECT_NE(fileSignature(f), 0u) << f;
  }

  core_shim::clear();
  ASSERT_TRUE(cook(10));
  EXPECT_TRUE(core_shim::callsOf("ondrix_cache_write_frame_signed").empty());

  const uint64 run10 = sceneRun(*n, 10);
  const uint32 before = signatureAfter(*n, 11, run10);
  n->setFloat("time_scale", 0, 0, 0.0);
  ASSERT_TRUE(cook(11));
  EXPECT_EQ(hdk_test_host::pressButton(*n, "cache_flush"), 1);
  EXPECT_EQ(files(), frameFiles({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
  EXPECT_NEAR(frameTime(11), 9 / kFps, 1e-6) << "a frame of no duration";
  EXPECT_EQ(fileSignature(11), signatureAfter(*n, 11, run10)) << "time scale enters the signature";
  EXPECT_NE(fileSignature(11), before);
}

// Auto mode plays a cached frame back as the live cook showed it, without stepping; out of
// date after a hashed parameter changed, with the signature left alone; a frame without a
// file is simulated and written. Read mode with the file missing warns with the core's text
// and shows the guides only.
TEST_F(HoudiniSolverCache, PlaybackInAutoAndReadMode) {
  n->setInt("cache_mode", 0, 0, 1);
  for (int f = 1; f <= 5; ++f) ASSERT_TRUE(cook(f)) << errors()[0];
  const Shown live = shown(Access::output(*n));
  ASSERT_GT(live.byId.size(), 100u);
  EXPECT_EQ(hdk_test_host::pressButton(*n, "cache_flush"), 1);
  const uint32 signature3 = fileSignature(3);
  const uint64 run5 = sceneRun(*n, 5);

  n->setInt("cache_mode", 0, 0, 3);
  core_shim::clear();
  ASSERT_TRUE(cook(5)) << errors()[0];
  EXPECT_TRUE(core_shim::callsOf("ondrix_flip_step_frame").empty());
  EXPECT_EQ(core_shim::callsOf("ondrix_cache_read_frame").size(), 1u);
  EXPECT_TRUE(Access::showingCache(*n));
  EXPECT_FALSE(Access::cacheOutOfDate(*n));
  const Shown played = shown(Access::output(*n));
  EXPECT_EQ(played.groups, live.groups);
  ASSERT_EQ(played.byId.size(), live.byId.size());
  for (const auto &[id, pv] : live.byId) {
    const auto it = played.byId.find(id);
    ASSERT_NE(it, played.byId.end()) << id;
    for (int a = 0; a < 3; ++a) {
      EXPECT_NEAR(it->second.first[a], pv.first[a], 1e-6) << id;
      EXPECT_NEAR(it->second.second[a], pv.second[a], 1e-6) << id;
    }
  }

  // A hashed parameter changed: still played back, out of date, the frame as it was.
  n->setFloat("source_vel_scale", 0, 0, 0.5);
  core_shim::clear();
  ASSERT_TRUE(cook(3));
  EXPECT_TRUE(core_shim::callsOf("ondrix_flip_step_frame").empty());
  EXPECT_TRUE(Access::showingCache(*n));
  EXPECT_TRUE(Access::cacheOutOfDate(*n));
  EXPECT_EQ(fileSignature(3), signature3);

  // No file for frame 7: the simulation, which holds frame 5 of the first set-up, steps on with
  // the new one and writes frame 7 with the new set-up half, continuing the run of frame 6. Its
  // playback finds its own set-up this scene's and its history not: frames 1 to 5 were
  // simulated with the first set-up.
  core_shim::clear();
  ASSERT_TRUE(cook(7)) << errors()[0];
  EXPECT_FALSE(core_shim::callsOf("ondrix_flip_step_frame").empty());
  EXPECT_FALSE(Access::showingCache(*n));
  EXPECT_EQ(hdk_test_host::pressButton(*n, "cache_flush"), 1);
  EXPECT_TRUE(files().count("ondrix_0007.oxc"));
  EXPECT_EQ(fileSignature(7), signatureAfter(*n, 7, runAfter(*n, 6, run5)));
  EXPECT_EQ(fileSignature(3), signature3) << "auto mode keeps the frames on disk";
  ASSERT_TRUE(cook(7));
  EXPECT_TRUE(Access::showingCache(*n));
  EXPECT_TRUE(Access::cacheOutOfDate(*n));
  ASSERT_EQ(warnings().size(), 1u);
  EXPECT_NE(warnings()[0].find("the frames before it were simulated with another set-up"), std::string::npos)
      << warnings()[0];
  // Simulated again from the start with the new set-up (Clear Disk Cache): current.
  ASSERT_EQ(hdk_test_host::pressButton(*n, "cache_clear"), 1);
  ASSERT_TRUE(cook(7)) << errors()[0];
  EXPECT_EQ(hdk_test_host::pressButton(*n, "cache_flush"), 1);
  ASSERT_TRUE(cook(7));
  EXPECT_TRUE(Access::showingCache(*n));
  EXPECT_FALSE(Access::cacheOutOfDate(*n));
  EXPECT_EQ(warnings(), std::vector<std::string>{});

  // Read mode, frame 20 missing: the core's text, the domain box alone, nothing simulated.
  n->setInt("cache_mode", 0, 0, 2);
  core_shim::clear();
  EXPECT_TRUE(cook(20)) << "a warning, not an error";
  EXPECT_TRUE(core_shim::callsOf("ondrix_flip_step_frame").empty());
  EXPECT_TRUE(core_shim::callsOf("ondrix_create_flip_solver").empty());
  ASSERT_EQ(warnings().size(), 1u);
  EXPECT_EQ(warnings()[0], ondrix_get_last_error());
  EXPECT_EQ(Access::output(*n).getNumPoints(), 8);
  EXPECT_FALSE(Access::cachedFrameInfo(*n).valid);
}

// Two scenes write into one folder: the second overwrites frames 1-3 of the first. Each scene
// in auto mode then finds current exactly the frames it wrote, and out of date the others.
TEST_F(HoudiniSolverCache, AFolderTwoScenesWroteIntoIsJudgedFrameByFrame) {
  SOP_OndrixSolver *other = scene("other");
  other->setFloat("source_vel_scale", 0, 0, 0.5);
  n->setInt("cache_mode", 0, 0, 1);
  other->setInt("cache_mode", 0, 0, 1);
  for (int f = 1; f <= 6; ++f) ASSERT_TRUE(cook(f)) << errors()[0];
  EXPECT_EQ(hdk_test_host::pressButton(*n, "cache_flush"), 1);
  for (int f = 1; f <= 3; ++f) ASSERT_TRUE(cook(f, other));
  EXPECT_EQ(hdk_test_host::pressButton(*other, "cache_flush"), 1);

  n->setInt("cache_mode", 0, 0, 3);
  other->setInt("cache_mode", 0, 0, 3);
  core_shim::clear();
  for (int f = 1; f <= 6; ++f) {
    ASSERT_TRUE(cook(f)) << errors()[0];
    ASSERT_TRUE(cook(f, other));
    EXPECT_TRUE(Access::showingCache(*n) && Access::showingCache(*other)) << f;
    EXPECT_EQ(Access::cacheOutOfDate(*n), f <= 3) << f;
    EXPECT_EQ(Access::cacheOutOfDate(*other), f > 3) << f;
  }
  EXPECT_TRUE(core_shim::callsOf("ondrix_flip_step_frame").empty());
  EXPECT_NE(Access::telemetryText(*other).find("[CACHE OUT OF DATE"), std::string::npos);
}

// Frames of builds before the signature carried a run hold the whole set-up signature in the
// header word: current when it is the one this scene gives the frame, out of date otherwise.
TEST_F(HoudiniSolverCache, FramesSignedWithTheWholeSetUpSignatureAreJudgedByIt) {
  n->setInt("cache_mode", 0, 0, 1);
  for (int f = 1; f <= 2; ++f) ASSERT_TRUE(cook(f)) << errors()[0];
  EXPECT_EQ(hdk_test_host::pressButton(*n, "cache_flush"), 1);
  const GU_Detail *none[4] = {nullptr, nullptr, nullptr, nullptr};
  const uint32 whole = n->computeFrameSignature(1.0 / kFps, 24, none);
  const struct {
    const char *what;
    uint32 header;
    bool outOfDate;
  } rows[] = {
      {"this scene's", whole, false},
      {"another set-up's", whole ^ 0x00010001u, true},
  };
  n->setInt("cache_mode", 0, 0, 3);
  for (const auto &r : rows) {
    SCOPED_TRACE(r.what);
    const fs::path file = folder() / frameFiles({2}).begin()->c_str();
    std::string bytes = readAll(file);
    std::memcpy(&bytes[0x9C], &r.header, 4);
    writeAll(file, bytes);
    ASSERT_EQ(fileSignature(2), r.header);
    ASSERT_TRUE(cook(2)) << errors()[0];
    EXPECT_TRUE(Access::showingCache(*n));
    EXPECT_EQ(Access::cacheOutOfDate(*n), r.outOfDate);
    EXPECT_EQ(warnings().size(), r.outOfDate ? 1u : 0u);
  }
}

// Frames of a cache written before frames carried a signature (the header word 0) are judged
// by the folder signature as then: current when it holds the parameter hash or is missing,
// out of date when it holds another.
TEST_F(HoudiniSolverCache, FramesWithoutASignatureAreJudgedByTheFolderSignature) {
  n->setInt("cache_mode", 0, 0, 1);
  for (int f = 1; f <= 2; ++f) ASSERT_TRUE(cook(f)) << errors()[0];
  EXPECT_EQ(hdk_test_host::pressButton(*n, "cache_flush"), 1);
  for (int f = 1; f <= 2; ++f) {
    const fs::path file = folder() / frameFiles({f}).begin()->c_str();
    std::string bytes = readAll(file);
    std::memset(&bytes[0x9C], 0, 4);
    writeAll(file, bytes);
    EXPECT_EQ(fileSignature(f), 0u);
  }
  n->setInt("cache_mode", 0, 0, 3);
  const struct {
    const char *signature;  // null: no signature file
    bool outOfDate;
  } cases[] = {{nullptr, false}, {"matching", false}, {"0000000000000001\n", true}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.signature ? c.signature : "none");
    fs::remove(folder() / "ondrix.oxc_sig");
    if (c.signature) writeAll(folder() / "ondrix.oxc_sig", std::string(c.signature) == "matching" ? hex16(hash()) : c.signature);
    ASSERT_TRUE(cook(2));
    EXPECT_TRUE(Access::showingCache(*n));
    EXPECT_EQ(Access::cacheOutOfDate(*n), c.outOfDate);
  }
}

// Frames baked at 24 frames per second step the simulation by 1/24 s: in a scene at 30 they
// are not what the scene would write, and back at 24 they are again.
TEST_F(HoudiniSolverCache, FramesOfAnotherFrameRateAreOutOfDate) {
  setRange(1, 3, 1);
  ASSERT_EQ(hdk_test_host::pressButton(*n, "cache_save_to_disk"), 1) << errors()[0];
  n->setInt("cache_mode", 0, 0, 3);
  for (const double fps : {30.0, 24.0}) {
    hdk_test_host::setFrameRate(fps);
    for (int f = 1; f <= 3; ++f) {
      OP_Context context((f - 1.0) / fps);
      ASSERT_TRUE(n->cook(context)) << errors()[0];
      EXPECT_TRUE(Access::showingCache(*n)) << fps << " " << f;
      EXPECT_EQ(Access::cacheOutOfDate(*n), fps != 24.0) << fps << " " << f;
    }
  }
}

// A simulation held still (time scale 0) shows the liquid its emitter gave at the start on
// every frame: once the emitter moved, every frame is out of date, in a jump too.
TEST_F(HoudiniSolverCache, FramesOfAStillSimulationFollowItsInputs) {
  n->setFloat("time_scale", 0, 0, 0.0);
  OP_Node *emitter = hdk_test_host::createGeometryNode("emitter");
  addBox(hdk_test_host::geometryOf(*emitter), {0.05f, 0.05f, 0.05f}, {0.2f, 0.2f, 0.2f});
  n->setInput(0, emitter);
  n->setInt("cache_mode", 0, 0, 1);
  ASSERT_TRUE(cook(1)) << errors()[0];
  ASSERT_TRUE(cook(3)) << errors()[0];
  EXPECT_EQ(hdk_test_host::pressButton(*n, "cache_flush"), 1);
  n->setInt("cache_mode", 0, 0, 3);
  for (const float shift : {0.0f, 0.05f}) {
    GU_Detail &g = hdk_test_host::geometryOf(*emitter);
    g.clearAndDestroy();
    addBox(g, {0.05f + shift, 0.05f, 0.05f}, {0.2f + shift, 0.2f, 0.2f});
    g.bumpDataIdsForAddOrRemove(true, true, true);
    for (int f = 1; f <= 3; ++f) {
      ASSERT_TRUE(cook(f)) << errors()[0];
      EXPECT_TRUE(Access::showingCache(*n)) << shift << " " << f;
      EXPECT_EQ(Access::cacheOutOfDate(*n), shift != 0.0f) << shift << " " << f;
    }
  }
}

// An emitter box and a collider box keyframed across frames 1-24 (each cooked at its frame's
// time), and a still sink box. Baked, then opened in new sessions: all 24 frames play back
// current without a step; with the collider moving otherwise from frame 12 on, exactly frames
// 12-24 are out of date; with the still sink moved, all are. A collider switched off is not
// read, so its motion changes nothing.
TEST_F(HoudiniSolverCache, AnimatedInputsPlayBackAsCurrentAcrossSessions) {
  auto frameOf = [](double t) { return std::lround(t * kFps) + 1; };
  auto build = [&](float colliderFrom12, float sinkShift, bool collider) {
    hdk_test_host::resetSession();
    newSopOperator(&hdk_test_host::sopTable());
    n = scene("solver");
    n->setInt("emit_mode", 0, 0, 1);
    n->setInt("enable_sink", 0, 0, 1);
    n->setInt("use_input_collider", 0, 0, collider ? 1 : 0);
    n->setInt("cache_version", 0, 0, collider ? 1 : 2);
    setRange(1, 24, 1);
    OP_Node *emitter = hdk_test_host::createTimeGeometryNode("emitter", [=](GU_Detail &g, double t) {
      const float f = static_cast<float>(frameOf(t));
      addBox(g, {0.05f + 0.004f * f, 0.25f, 0.1f}, {0.13f + 0.004f * f, 0.33f, 0.18f});
    });
    OP_Node *mover = hdk_test_host::createTimeGeometryNode("collider", [=](GU_Detail &g, double t) {
      const float f = static_cast<float>(frameOf(t));
      const float z = f >= 12 ? colliderFrom12 : 0.0f;
      addBox(g, {0.2f + 0.003f * f, 0.0f, 0.1f + z}, {0.28f + 0.003f * f, 0.1f, 0.3f + z});
    });
    OP_Node *sink = hdk_test_host::createGeometryNode("sink");
    addBox(hdk_test_host::geometryOf(*sink), {0.3f + sinkShift, 0.0f, 0.3f}, {0.38f + sinkShift, 0.05f, 0.38f});
    n->setInput(0, emitter);
    n->setInput(1, mover);
    n->setInput(2, sink);
  };
  // Out-of-date frames of a playback of 1-24 in auto mode; nothing may be stepped.
  auto outOfDate = [&]() {
    n->setInt("cache_mode", 0, 0, 3);
    core_shim::clear();
    std::vector<int> stale;
    for (int f = 1; f <= 24; ++f) {
      EXPECT_TRUE(cook(f)) << errors()[0];
      EXPECT_TRUE(Access::showingCache(*n)) << f;
      if (Access::cacheOutOfDate(*n)) stale.push_back(f);
    }
    EXPECT_TRUE(core_shim::callsOf("ondrix_flip_step_frame").empty());
    return stale;
  };
  std::vector<int> from12, all;
  for (int f = 1; f <= 24; ++f) {
    if (f >= 12) from12.push_back(f);
    all.push_back(f);
  }

  for (const bool collider : {true, false}) {
    SCOPED_TRACE(collider ? "collider on" : "collider off");
    build(0.0f, 0.0f, collider);
    ASSERT_EQ(hdk_test_host::pressButton(*n, "cache_save_to_disk"), 1) << errors()[0];
    build(0.0f, 0.0f, collider);
    EXPECT_EQ(outOfDate(), std::vector<int>{}) << "the same scene in a new session";
    build(0.05f, 0.0f, collider);
    EXPECT_EQ(outOfDate(), collider ? from12 : std::vector<int>{}) << "the collider moves otherwise from frame 12";
    build(0.0f, 0.02f, collider);
    EXPECT_EQ(outOfDate(), all) << "the still sink moved";
  }
}

// A scene opened again in auto mode on frames written before, its emitter moving at every
// frame: to tell whether frame 8's file continues this scene's frames, the first cook there
// reads the inputs at each earlier frame, inside a long operation of the host's that polls the
// interrupt before each one. Interrupted at the fourth poll, the cook ends with the host's
// interrupt error and shows nothing; cooked again, it reads the frames it had not read and
// plays frame 8 as current, quiet, as a reopened scene cooked without an interrupt plays it. No
// earlier frame's inputs are read twice in the session: not by a cook of an earlier frame, nor
// after gravity keyed otherwise over frames 3-4 only (which changes no input; the judge finds
// frame 8 out of date by its history).
TEST_F(HoudiniSolverCache, AReopenedSceneJudgesEachEarlierFrameOnceWithProgressAndInterrupts) {
  struct EmitterCook {
    long frame;
    int operations;  // long operations open while it cooked
    long long polls;  // interrupt polls before it cooked
  };
  auto cooks = std::make_shared<std::vector<EmitterCook>>();
  auto build = [&]() {
    hdk_test_host::resetSession();
    newSopOperator(&hdk_test_host::sopTable());
    n = scene("solver");
    n->setInt("emit_mode", 0, 0, 1);
    OP_Node *emitter = hdk_test_host::createTimeGeometryNode("emitter", [cooks](GU_Detail &g, double t) {
      const long f = std::lround(t * kFps) + 1;
      cooks->push_back({f, hdk_test_host::openLongOperations(), hdk_test_host::interruptPolls()});
      addBox(g, {0.05f + 0.005f * f, 0.25f, 0.1f}, {0.13f + 0.005f * f, 0.33f, 0.18f});
    });
    n->setInput(0, emitter);
    cooks->clear();
  };
  auto framesCooked = [&]() {
    std::vector<long> frames;
    for (const EmitterCook &c : *cooks) frames.push_back(c.frame);
    cooks->clear();
    return frames;
  };
  build();
  n->setInt("cache_mode", 0, 0, 1);
  for (int f = 1; f <= 8; ++f) ASSERT_TRUE(cook(f)) << errors()[0];
  ASSERT_EQ(hdk_test_host::pressButton(*n, "cache_flush"), 1);

  // Reopened and cooked at frame 8 without an interrupt: the reference.
  build();
  n->setInt("cache_mode", 0, 0, 3);
  ASSERT_TRUE(cook(8)) << errors()[0];
  ASSERT_TRUE(Access::showingCache(*n) && !Access::cacheOutOfDate(*n));
  const Shown want = shown(Access::output(*n));
  ASSERT_FALSE(want.byId.empty());
  EXPECT_EQ(framesCooked(), (std::vector<long>{8, 1, 2, 3, 4, 5, 6, 7, 8}));

  build();
  n->setInt("cache_mode", 0, 0, 3);
  hdk_test_host::interruptAtPoll(4);
  EXPECT_FALSE(cook(8));
  hdk_test_host::interruptAtPoll(-1);
  EXPECT_EQ(errors(), std::vector<std::string>{
                          "Interrupted at frame 8 while its cached file was checked: the inputs were read at 3 of the 7 "
                          "earlier frames it needs, and cooking frame 8 again goes on from there."});
  for (const hdk_test_host::Message &m : hdk_test_host::messages(*n))
    if (m.severity >= UT_ERROR_ABORT) EXPECT_EQ(m.code, OP_ERR_INTERRUPTED);
  EXPECT_EQ(Access::output(*n).getNumPoints(), 0) << "nothing shows as frame 8";
  ASSERT_EQ(cooks->size(), 5u);
  for (size_t k = 1; k <= 3; ++k) {
    SCOPED_TRACE("frame " + std::to_string((*cooks)[k].frame));
    EXPECT_GE((*cooks)[k].operations, 1) << "read inside a long operation";
    EXPECT_EQ((*cooks)[k].polls, static_cast<long long>(k)) << "after a poll of its own";
  }
  EXPECT_EQ(framesCooked(), (std::vector<long>{8, 1, 2, 3, 8}));

  ASSERT_TRUE(cook(8)) << errors()[0];
  EXPECT_TRUE(Access::showingCache(*n) && !Access::cacheOutOfDate(*n));
  EXPECT_TRUE(warnings().empty()) << warnings()[0];
  EXPECT_EQ(shown(Access::output(*n)).byId, want.byId);
  EXPECT_EQ(framesCooked(), (std::vector<long>{4, 5, 6, 7, 8}));
  ASSERT_TRUE(cook(5)) << errors()[0];
  EXPECT_TRUE(Access::showingCache(*n) && !Access::cacheOutOfDate(*n));
  EXPECT_EQ(framesCooked(), std::vector<long>{5});

  n->setString(UT_StringHolder("-9.81 + ($F - 1) * ($F - 2) * ($F - 5) * ($F - 6) * ($F - 7) * ($F - 8) * 0.02"),
               CH_OLD_EXPRESSION, "gravity", 1, 0.0);
  ASSERT_TRUE(cook(8)) << errors()[0];
  EXPECT_TRUE(Access::showingCache(*n) && Access::cacheOutOfDate(*n));
  EXPECT_EQ(framesCooked(), std::vector<long>{8});
}

// A frame of another node's domain played back, then a live frame: the live output publishes
// the live fluid's box again.
TEST_F(HoudiniSolverCache, LiveOutputAfterPlaybackPublishesTheLiveBox) {
  SOP_OndrixSolver *wide = scene("wide", 0.6);
  wide->setInt("cache_mode", 0, 0, 1);
  for (int f = 1; f <= 2; ++f) ASSERT_TRUE(cook(f, wide));
  hdk_test_host::destroyNode(wide);  // its frames reach the disk first

  ASSERT_TRUE(cook(1));
  n->setInt("cache_mode", 0, 0, 3);
  ASSERT_TRUE(cook(2));
  EXPECT_TRUE(Access::showingCache(*n));
  EXPECT_EQ(detailFloats(Access::output(*n), "ondrix_domain_size"), (std::vector<float>{0.6f, 0.6f, 0.6f}));
  ASSERT_TRUE(cook(3));
  EXPECT_FALSE(Access::showingCache(*n));
  EXPECT_EQ(detailFloats(Access::output(*n), "ondrix_domain_size"), (std::vector<float>{0.4f, 0.4f, 0.4f}));
}

TEST_F(HoudiniSolverCache, SignatureReader) {
  fs::create_directories(folder());
  const struct {
    const char *text;
    bool ok;
    uint64 value;
  } cases[] = {
      {"00000000000004d2\n", true, 1234}, {"00000000000004d2", true, 1234}, {"4d2", true, 1234},
      {"00000000000004D2\n", true, 1234}, {"0x4d2\n", true, 1234},        {"  4d2 trailing", true, 1234},
      {"", false, 0},                     {"zz\n", false, 0},             {"10000000000000000\n", false, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    writeAll(folder() / "ondrix.oxc_sig", c.text);
    uint64 value = 99;
    EXPECT_EQ(n->readCacheSignature(folder().string(), "ondrix", value), c.ok);
    EXPECT_EQ(value, c.value);
  }
  uint64 value = 99;
  EXPECT_FALSE(n->readCacheSignature("", "ondrix", value));
  EXPECT_EQ(value, 0u);
  fs::remove(folder() / "ondrix.oxc_sig");
  fs::create_directories(folder() / "ondrix.oxc_sig");
  EXPECT_FALSE(n->readCacheSignature(folder().string(), "ondrix", value)) << "a folder is no signature";
}

// Clear Disk Cache removes exactly the cache's files of its prefix, never a subfolder or a
// link's target; it releases the simulation and the next cook rebuilds.
TEST_F(HoudiniSolverCache, ClearRemovesExactlyTheCachesFiles) {
  fs::create_directories(folder());
  const std::set<std::string> removed = {"ondrix_0001.oxc", "ondrix_12345.oxc", "ondrix_0007.oxc.tmp", "ondrix.oxc_sig",
                                         "ondrix_0003.oxc"};
  const std::set<std::string> kept = {"ondrix_1.oxc",         "ondrix_-001.oxc", "ondrix_0001.ply", "other_0001.oxc",
                                      "ondrix_0001.oxc.bak", "Ondrix.oxc_sig",  "ondrix_0002.oxc", "ondrix_0004.oxc"};
  for (const std::string &name : removed)
    if (name != "ondrix_0003.oxc") writeAll(folder() / name, "x");
  for (const std::string &name : {"ondrix_1.oxc", "ondrix_-001.oxc", "ondrix_0001.ply", "other_0001.oxc",
                                  "ondrix_0001.oxc.bak", "Ondrix.oxc_sig"})
    writeAll(folder() / name, "x");
  fs::create_directories(folder() / "ondrix_0002.oxc");  // a subfolder named like a frame
  writeAll(folder() / "ondrix_0002.oxc" / "inner", "x");
  writeAll(dir / "target.oxc", "x");
  fs::create_symlink(dir / "target.oxc", folder() / "ondrix_0003.oxc");  // a link to a file: the link goes
  fs::create_directories(dir / "elsewhere");
  fs::create_directory_symlink(dir / "elsewhere", folder() / "ondrix_0004.oxc");  // a link to a folder stays

  ASSERT_TRUE(cook(1));
  ASSERT_TRUE(cook(2));
  ASSERT_NE(Access::fluid(*n), nullptr);
  EXPECT_EQ(hdk_test_host::pressButton(*n, "cache_clear"), 1);
  EXPECT_EQ(files(), kept);
  EXPECT_TRUE(fs::exists(dir / "target.oxc"));
  EXPECT_TRUE(fs::exists(folder() / "ondrix_0002.oxc" / "inner"));
  for (const void *h : Access::simHandles(*n)) EXPECT_EQ(h, nullptr);
  EXPECT_TRUE(hdk_test_host::recookRequested(*n));
  core_shim::clear();
  ASSERT_TRUE(cook(2));
  EXPECT_EQ(core_shim::callsOf("ondrix_create_flip_solver").size(), 1u);
}

// Queued writes: Clear deletes after they finished and nothing comes back; Finish Pending
// Writes leaves none queued; a node destroyed with frames queued has them on disk.
TEST_F(HoudiniSolverCache, QueuedWritesBeforeClearFlushAndDestruction) {
  n->setInt("cache_mode", 0, 0, 1);
  for (int f = 1; f <= 6; ++f) ASSERT_TRUE(cook(f));
  EXPECT_EQ(hdk_test_host::pressButton(*n, "cache_clear"), 1);
  EXPECT_TRUE(files().empty());
  EXPECT_EQ(ondrix_cache_flush(Access::cache(*n)), ONDRIX_OK);
  EXPECT_TRUE(files().empty()) << "nothing reappears";

  for (int f = 1; f <= 4; ++f) ASSERT_TRUE(cook(f));
  EXPECT_EQ(hdk_test_host::pressButton(*n, "cache_flush"), 1);
  EXPECT_EQ(status().oxc_queued, 0);
  EXPECT_EQ(files(), frameFiles({1, 2, 3, 4}));

  fs::remove_all(folder());
  for (int f = 1; f <= 4; ++f) ASSERT_TRUE(cook(f));
  hdk_test_host::destroyNode(n);
  n = nullptr;
  EXPECT_EQ(files(), frameFiles({1, 2, 3, 4}));
}

// The bake cooks the range's frames at its step, writes exactly those, answers 1 and gives the
// cache its own mode back; its status lines open with frame 1 of 10 and close with the flush.
TEST_F(HoudiniSolverCache, BakeOverARangeWithAStep) {
  n->setInt("cache_mode", 0, 0, 2);
  setRange(1, 10, 4);
  hdk_test_host::clearCookCounts(*n);
  hdk_test_host::clearLongOpRecord();
  core_shim::clear();
  EXPECT_EQ(hdk_test_host::pressButton(*n, "cache_save_to_disk"), 1);
  EXPECT_TRUE(errors().empty());
  EXPECT_EQ(files(), frameFiles({1, 5, 9}));
  std::vector<long> cooked;
  for (double t : hdk_test_host::cookTimes(*n)) cooked.push_back(std::lround(t * kFps) + 1);
  EXPECT_EQ(cooked, (std::vector<long>{1, 5, 9}));
  EXPECT_TRUE(core_shim::callsOf("ondrix_cache_read_frame").empty()) << "a bake never plays back";
  const auto configs = core_shim::callsOf("ondrix_set_cache_config");
  ASSERT_FALSE(configs.empty());
  EXPECT_EQ(core_shim::recordAs<OndrixCacheDesc>(configs.back()).mode, 2);
  EXPECT_FALSE(Access::baking(*n));
  EXPECT_FALSE(hdk_test_host::recookRequested(*n));

  const std::vector<std::string> texts = hdk_test_host::longOpTexts();
  ASSERT_GE(texts.size(), 3u);
  EXPECT_EQ(texts[0], "Ondrix Solver Cache | Frame 1/10 (0%) | Last: -- | Elapsed: 00:00 | ETA: --:--");
  EXPECT_EQ(texts[texts.size() - 2].rfind("Ondrix Solver Cache | Flushing cached frames (3/3)... | Elapsed: ", 0), 0u)
      << texts[texts.size() - 2];
  EXPECT_EQ(texts.back(), "");
  EXPECT_EQ(hdk_test_host::openLongOperations(), 0);

  // Again with the frames on disk, in auto mode: simulated and written again, none read.
  n->setInt("cache_mode", 0, 0, 3);
  core_shim::clear();
  EXPECT_EQ(hdk_test_host::pressButton(*n, "cache_save_to_disk"), 1);
  EXPECT_TRUE(core_shim::callsOf("ondrix_cache_read_frame").empty());
  EXPECT_EQ(core_shim::callsOf("ondrix_cache_write_frame_signed").size(), 3u);

  // Without an interrupt object: cooked and flushed, nothing shown.
  fs::remove_all(folder());
  hdk_test_host::clearLongOpRecord();
  hdk_test_host::setInterruptAvailable(false);
  EXPECT_EQ(hdk_test_host::pressButton(*n, "cache_save_to_disk"), 1);
  EXPECT_EQ(files(), frameFiles({1, 5, 9}));
  EXPECT_TRUE(hdk_test_host::longOpTexts().empty());
}

// A range that opens before start_frame: the cooks there show the start frame, so only the
// start frame and the frames after it are expected on disk; the bake succeeds and says how
// many it skipped. A range wholly before the start writes nothing and succeeds the same way.
TEST_F(HoudiniSolverCache, BakeFromBeforeTheStartFrame) {
  const struct {
    int64 start, end, step;
    std::set<std::string> files;
    const char *message;
  } cases[] = {
      {1, 8, 1, frameFiles({4, 5, 6, 7, 8}), "Ondrix cache: 3 frame(s) before the start frame 4 skipped; the simulation begins there."},
      {1, 8, 2, frameFiles({5, 7}), "Ondrix cache: 2 frame(s) before the start frame 4 skipped; the simulation begins there."},
      {1, 3, 1, {}, "Ondrix cache: 3 frame(s) before the start frame 4 skipped; the simulation begins there."},
  };
  n->setInt("start_frame", 0, 0, 4);
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.start) + ".." + std::to_string(c.end) + " step " + std::to_string(c.step));
    fs::remove_all(folder());
    setRange(c.start, c.end, c.step);
    EXPECT_EQ(hdk_test_host::pressButton(*n, "cache_save_to_disk"), 1);
    EXPECT_TRUE(errors().empty()) << errors()[0];
    EXPECT_EQ(files(), c.files);
    std::vector<std::string> notes;
    for (const hdk_test_host::Message &m : hdk_test_host::messages(*n))
      if (m.severity == UT_ERROR_MESSAGE) notes.push_back(m.text);
    EXPECT_EQ(notes, std::vector<std::string>{c.message});
  }
}

// A frame's cook that ends in a warning (the particle cap, the core's least cap of 1024 below
// the block's particles at this cell size) does not stop the bake.
TEST_F(HoudiniSolverCache, BakeGoesOnOverWarnings) {
  n->setFloat("dx", 0, 0, 0.025);
  n->setInt("max_flip_particles", 0, 0, 1024);
  setRange(1, 3, 1);
  EXPECT_EQ(hdk_test_host::pressButton(*n, "cache_save_to_disk"), 1);
  EXPECT_EQ(files(), frameFiles({1, 2, 3}));
  ASSERT_FALSE(warnings().empty());
  EXPECT_EQ(warnings().back().rfind("FLIP particle cap reached", 0), 0u) << warnings().back();
}

// A cancel at the poll after the first frame: 0, frame 1 kept on disk, the bake flag cleared,
// a recook asked for, no long operation left open, the interruptable state restored.
TEST_F(HoudiniSolverCache, BakeCancelledAtAPoll) {
  setRange(1, 10, 4);
  hdk_test_host::setInterruptable(false);
  const size_t before = hdk_test_host::interruptableCalls().size();
  hdk_test_host::clearLongOpRecord();
  hdk_test_host::interruptAtPoll(3);  // the start, before frame 1, after frame 1
  EXPECT_EQ(hdk_test_host::pressButton(*n, "cache_save_to_disk"), 0);
  hdk_test_host::interruptAtPoll(-1);
  EXPECT_EQ(files(), frameFiles({1}));
  EXPECT_FALSE(Access::baking(*n));
  EXPECT_TRUE(hdk_test_host::recookRequested(*n));
  EXPECT_EQ(hdk_test_host::openLongOperations(), 0);
  EXPECT_FALSE(hdk_test_host::interruptable());
  const std::vector<bool> calls = hdk_test_host::interruptableCalls();
  EXPECT_EQ(std::vector<bool>(calls.begin() + before, calls.end()), (std::vector<bool>{true, false}));
  const std::vector<std::string> texts = hdk_test_host::longOpTexts();
  ASSERT_GE(texts.size(), 2u);
  EXPECT_EQ(texts[texts.size() - 2].rfind("Ondrix Solver Cache | Cancelled (1/3) - Flushing cached frames... | Elapsed: ", 0),
            0u)
      << texts[texts.size() - 2];
}

// What the bake refuses, with its exact texts; a prefix that would leave the folder is refused
// by the bake, the clear and the cook alike, and nothing is written outside.
TEST_F(HoudiniSolverCache, BakeAndClearRefusals) {
  setRange(1, 3, 1);
  n->setInt("enable", 0, 0, 0);
  EXPECT_EQ(hdk_test_host::pressButton(*n, "cache_save_to_disk"), 0);
  EXPECT_EQ(warnings(), std::vector<std::string>{"Solver Enable is turned off; enable the solver before caching."});
  n->setInt("enable", 0, 0, 1);

  ASSERT_TRUE(cook(1));
  setRange(5, 4, 1);
  EXPECT_EQ(hdk_test_host::pressButton(*n, "cache_save_to_disk"), 0);
  EXPECT_EQ(errors(), std::vector<std::string>{"Invalid Frame Range: End frame must be >= Start frame."});

  ASSERT_TRUE(cook(1));
  setRange(1, 3, 1);
  setStr(n, "cache_dir", "");
  EXPECT_EQ(hdk_test_host::pressButton(*n, "cache_save_to_disk"), 0);
  EXPECT_EQ(errors(), std::vector<std::string>{"Cache Directory is empty."});
  setStr(n, "cache_dir", (dir / "cache").string());

  for (const char *prefix : {"../escape", "a/b"}) {
    SCOPED_TRACE(prefix);
    setStr(n, "cache_prefix", "");
    ASSERT_TRUE(cook(1));
    setStr(n, "cache_prefix", prefix);
    const std::string text =
        std::string("File Prefix \"") + prefix + "\" must be a file name: no path separators and not \"..\".";
    EXPECT_EQ(hdk_test_host::pressButton(*n, "cache_save_to_disk"), 0);
    EXPECT_EQ(errors(), std::vector<std::string>{text});
    EXPECT_EQ(hdk_test_host::pressButton(*n, "cache_clear"), 0);
    n->setInt("cache_mode", 0, 0, 1);
    EXPECT_FALSE(cook(2)) << "the core refuses the configuration";
    n->setInt("cache_mode", 0, 0, 0);
  }
  std::set<std::string> all;
  for (const auto &e : fs::recursive_directory_iterator(dir)) all.insert(e.path().lexically_relative(dir).string());
  EXPECT_TRUE(all.empty() || all == std::set<std::string>{"cache"}) << *all.rbegin();
}

// A write that fails in the background (frame 5's name is taken by a folder) fails the bake,
// naming the frame and the reason; a write that failed before the bake, not reported yet, is
// said apart and is none of the bake's. Finish Pending Writes answers the same failure (it is
// the last write's); Clear then warns with it and sweeps all the same.
TEST_F(HoudiniSolverCache, FailedWritesFailTheBakeButNotTheClear) {
  auto failure = [&](int frame) {
    return "Failed renaming .oxc file into place: " + (folder() / frameFiles({frame}).begin()->c_str()).string() +
           " (Is a directory)";
  };
  fs::create_directories(folder() / "ondrix_0009.oxc");
  n->setInt("cache_mode", 0, 0, 1);
  ASSERT_TRUE(cook(9)) << errors()[0];
  cache_write_failures::waitForWrites(Access::cache(*n));
  n->setInt("cache_mode", 0, 0, 0);
  fs::remove(folder() / "ondrix_0005.oxc");
  fs::create_directories(folder() / "ondrix_0005.oxc");
  writeAll(folder() / "ondrix_0005.oxc" / "keep", "x");
  setRange(1, 5, 4);
  EXPECT_EQ(hdk_test_host::pressButton(*n, "cache_save_to_disk"), 0);
  EXPECT_EQ(errors(), std::vector<std::string>{"Ondrix cache: 1 frame write(s) failed; the first: " + failure(5)});
  EXPECT_EQ(warnings(), std::vector<std::string>{"Ondrix cache: 1 frame write(s) failed; the first: " + failure(9)});
  fs::remove_all(folder() / "ondrix_0009.oxc");
  const std::string failure5 = failure(5);
  EXPECT_TRUE(hdk_test_host::recookRequested(*n));
  EXPECT_TRUE(files().count("ondrix_0001.oxc"));
  // The bake reported it: the next cook does not.
  ASSERT_TRUE(cook(1));
  EXPECT_TRUE(warnings().empty());
  EXPECT_EQ(hdk_test_host::pressButton(*n, "cache_flush"), 0);
  EXPECT_EQ(errors(), std::vector<std::string>{failure5});

  fs::remove_all(folder() / "ondrix_0005.oxc");
  ASSERT_TRUE(cook(1));
  EXPECT_EQ(hdk_test_host::pressButton(*n, "cache_clear"), 1);
  EXPECT_EQ(warnings(), std::vector<std::string>{failure5});
  EXPECT_TRUE(files().empty());
}

// Writes that fail in the background, on a file size cap and in a cache folder under a regular
// file, show in the next cook's warning and in the status text. Each cook writes the frame the
// simulation holds again before it steps on (which fails here too, so that from the third
// cook on two writes are reported), and names the frames it has moved past, with the first
// one's reason.
TEST_F(HoudiniSolverCache, EachCookReportsTheWritesThatFailedBeforeIt) {
  for (const cache_write_failures::Case &c : cache_write_failures::kCases) {
    SCOPED_TRACE(c.name);
    SOP_OndrixSolver *node = scene(c.sizeCap ? "capped" : "blocked");
    const fs::path base = cache_write_failures::refusingFolder(c, dir, "cache");
    setStr(node, "cache_dir", base.string());
    node->setInt("cache_mode", 0, 0, 1);
    const auto status = [&] {
      UT_String text;
      node->evalString(text, "info_telemetry", 0, 0);
      return text.toStdString();
    };
    cache_write_failures::Node check{[&](int frame) { return cook(frame, node); },
                                     [&] { return hdk_test_host::warnings(*node); },
                                     [&] { return Access::cache(*node); },
                                     status,
                                     base / "v001",
                                     "ondrix"};
    check.expected = [&](int frame, const std::function<std::string(int, int)> &report) {
      std::vector<std::string> out;
      if (frame == 2) out.push_back(report(1, 1));
      if (frame < 3) return out;
      const std::string reportHead = "Ondrix cache: 1 frame write(s) failed; the first: ";
      const std::string firstReason = report(1, 1).substr(reportHead.size());
      const bool one = frame == 3;
      std::string frames;
      for (int f = 1; f <= frame - 2; ++f) frames += (f > 1 ? ", " : "") + std::to_string(f);
      out.push_back(report(2, frame - 2));
      out.push_back("Ondrix cache: " + std::string(one ? "frame " : "frames ") + frames + " of this simulation " +
                    (one ? "is" : "are") + " not on disk in " + (base / "v001").string() + " (" + firstReason +
                    "): " + (one ? "its file is" : "their files are") +
                    " missing or an earlier run's. Simulate from the start frame again in Write mode, or click "
                    "Cache, to write " + (one ? "it." : "them."));
      return out;
    };
    // Frame 1, then each frame and the one before it again: 11 writes, the last two perhaps
    // still under way when the status text is written.
    check.minFailed = 9;
    check.maxFailed = 11;
    cache_write_failures::expectEachCookReportsTheFrameBefore(c, check);
    EXPECT_NE(status().find(", written=0, failed="), std::string::npos) << status();
  }
}

// A frame whose write fails in the background (its name taken by a folder until the next cook)
// is written by the next cook that holds its state: the same frame cooked again, or the next
// frame before the simulation steps on. A frame the simulation has moved past is named with
// its reason by every cook until a simulation from the start frame writes it.
TEST_F(HoudiniSolverCache, AFrameWhoseWriteFailedIsWrittenAtTheNextCookOrNamed) {
  const struct {
    const char *what;
    std::vector<int> failing;  // the cooks while frame 2's name is taken
    int next;                  // the cook after them
    bool named;                // frame 2 is named as missing instead of written
  } rows[] = {
      {"the same frame again", {1, 2}, 2, false},
      {"the next frame", {1, 2}, 3, false},
      {"a frame the simulation moved past", {1, 3}, 4, true},
  };
  int row = 0;
  for (const auto &r : rows) {
    SCOPED_TRACE(r.what);
    const std::string name = "row" + std::to_string(row++);
    SOP_OndrixSolver *node = scene(name.c_str());
    setStr(node, "cache_dir", (dir / name).string());
    node->setInt("cache_mode", 0, 0, 1);
    const fs::path v001 = dir / name / "v001";
    const fs::path frame2 = v001 / "ondrix_0002.oxc";
    const std::string reason = "Failed renaming .oxc file into place: " + frame2.string() + " (Is a directory)";
    const std::string missing = "Ondrix cache: frame 2 of this simulation is not on disk in " + v001.string() + " (" +
                                reason +
                                "): its file is missing or an earlier run's. Simulate from the start frame again in "
                                "Write mode, or click Cache, to write it.";
    auto signatureOf = [&](int frame) {
      uint32 signature = 0;
      EXPECT_EQ(ondrix_cache_frame_signature(Access::cache(*node), frame, &signature), ONDRIX_OK)
          << ondrix_get_last_error();
      return signature;
    };
    auto sceneSignatureOf = [&](int frame) { return chainedSignature(*node, frame); };

    fs::create_directories(frame2);
    for (int f : r.failing) ASSERT_TRUE(cook(f, node)) << hdk_test_host::errors(*node)[0];
    cache_write_failures::waitForWrites(Access::cache(*node));
    fs::remove_all(frame2);
    ASSERT_TRUE(cook(r.next, node)) << hdk_test_host::errors(*node)[0];
    std::vector<std::string> expected = {"Ondrix cache: 1 frame write(s) failed; the first: " + reason};
    if (r.named) expected.push_back(missing);
    EXPECT_EQ(hdk_test_host::warnings(*node), expected);
    EXPECT_EQ(hdk_test_host::pressButton(*node, "cache_flush"), 1);
    if (!r.named) {
      ASSERT_TRUE(fs::is_regular_file(frame2));
      EXPECT_EQ(signatureOf(2), sceneSignatureOf(2));
      ASSERT_TRUE(cook(r.next + 1, node));
      EXPECT_TRUE(hdk_test_host::warnings(*node).empty()) << hdk_test_host::warnings(*node)[0];
    } else {
      EXPECT_FALSE(fs::exists(frame2));
      ASSERT_TRUE(cook(r.next + 1, node));
      EXPECT_EQ(hdk_test_host::warnings(*node), std::vector<std::string>{missing}) << "every cook names it";
      // Simulated again from the start frame: written, and no longer named.
      ASSERT_TRUE(cook(1, node));
      ASSERT_TRUE(cook(2, node));
      EXPECT_TRUE(hdk_test_host::warnings(*node).empty()) << hdk_test_host::warnings(*node)[0];
      EXPECT_EQ(hdk_test_host::pressButton(*node, "cache_flush"), 1);
      EXPECT_EQ(signatureOf(2), sceneSignatureOf(2));
    }
    hdk_test_host::destroyNode(node);
  }
}

// Two solver nodes with the default cache settings share one folder and prefix. In auto mode
// the second plays the first's frames, which its own set-up would not write: each of its cooks
// warns, naming the frame's file, the other node and what to do, and its status text says so;
// each node warns that the other is set to its folder.
TEST_F(HoudiniSolverCache, TwoSolverNodesWithTheDefaultCacheSettings) {
  hdk_test_host::setVariable("HIP", dir.string());
  SOP_OndrixSolver *first = boxSolver(0.4, 0.05, "first");
  SOP_OndrixSolver *second = boxSolver(0.4, 0.05, "second");
  second->setFloat("source_vel_scale", 0, 0, 0.5);
  for (SOP_OndrixSolver *node : {first, second}) node->setInt("cache_mode", 0, 0, 3);
  const std::string v001 = (dir / "cache" / "ondrix" / "v001").string();
  auto shared = [&](const char *other) {
    return "Ondrix cache: node \"" + std::string(other) + "\" is also set to the cache folder " + v001 +
           " with the prefix \"ondrix\": each node's frames replace or pass for the other's. Give one of them "
           "another Cache Directory, File Prefix or Cache Version.";
  };
  for (int f = 1; f <= 3; ++f) {
    ASSERT_TRUE(cook(f, first)) << hdk_test_host::errors(*first)[0];
    EXPECT_TRUE(hdk_test_host::warnings(*first).empty()) << "the second node has not cooked yet";
  }
  EXPECT_EQ(hdk_test_host::pressButton(*first, "cache_flush"), 1);

  core_shim::clear();
  for (int f = 1; f <= 3; ++f) {
    SCOPED_TRACE(f);
    ASSERT_TRUE(cook(f, second)) << hdk_test_host::errors(*second)[0];
    EXPECT_TRUE(Access::showingCache(*second));
    EXPECT_TRUE(Access::cacheOutOfDate(*second));
    char file[32];
    std::snprintf(file, sizeof(file), "/ondrix_%04d.oxc", f);
    EXPECT_EQ(hdk_test_host::warnings(*second),
              (std::vector<std::string>{
                  shared("first"),
                  "Ondrix cache: " + v001 + file +
                      " is out of date: node \"first\" is set to the same folder and prefix, and the file is not "
                      "this scene's. Give one of them another Cache Directory, File Prefix or Cache Version."}));
    EXPECT_NE(Access::telemetryText(*second).find("\n[CACHE OUT OF DATE: Folder shared with node \"first\" - give "
                                                  "one of them another Cache Directory, File Prefix or Version]\n"),
              std::string::npos)
        << Access::telemetryText(*second);
  }
  EXPECT_TRUE(core_shim::callsOf("ondrix_flip_step_frame").empty());

  ASSERT_TRUE(cook(1, first));
  EXPECT_FALSE(Access::cacheOutOfDate(*first));
  EXPECT_EQ(hdk_test_host::warnings(*first), std::vector<std::string>{shared("second")});
  // Another folder for the second: neither warns any more.
  second->setInt("cache_version", 0, 0, 2);
  ASSERT_TRUE(cook(1, second));
  ASSERT_TRUE(cook(2, first));
  EXPECT_TRUE(hdk_test_host::warnings(*second).empty()) << hdk_test_host::warnings(*second)[0];
  EXPECT_TRUE(hdk_test_host::warnings(*first).empty()) << hdk_test_host::warnings(*first)[0];
}

// An out-of-date frame says why, in its warning and in the status text: written by another
// set-up (in auto and in read mode alike), or of an earlier run because this node's write of
// it failed, which the next cook in write mode then writes.
TEST_F(HoudiniSolverCache, AnOutOfDateFrameSaysWhy) {
  auto file = [&](const fs::path &v001, int frame) { return (v001 / *frameFiles({frame}).begin()).string(); };
  n->setInt("cache_mode", 0, 0, 1);
  for (int f = 1; f <= 2; ++f) ASSERT_TRUE(cook(f)) << errors()[0];
  EXPECT_EQ(hdk_test_host::pressButton(*n, "cache_flush"), 1);
  n->setFloat("source_vel_scale", 0, 0, 0.5);
  for (const int mode : {3, 2}) {
    SCOPED_TRACE(mode);
    n->setInt("cache_mode", 0, 0, mode);
    ASSERT_TRUE(cook(2));
    EXPECT_TRUE(Access::showingCache(*n));
    EXPECT_EQ(warnings(), std::vector<std::string>{"Ondrix cache: " + file(folder(), 2) +
                                                   " is out of date: it was written by another set-up (other "
                                                   "parameters or inputs). Bump Cache Version or click Clear Disk "
                                                   "Cache to simulate it again."});
    EXPECT_NE(Access::telemetryText(*n).find(
                  "\n[CACHE OUT OF DATE: Params changed - bump Version or click Clear Disk Cache]\n"),
              std::string::npos)
        << Access::telemetryText(*n);
  }

  // An earlier run of another set-up wrote frames 1 and 2; this node's write of frame 2 fails
  // under a file size cap.
  const fs::path other = dir / "failed";
  SOP_OndrixSolver *earlier = scene("earlier");
  setStr(earlier, "cache_dir", other.string());
  earlier->setFloat("source_vel_scale", 0, 0, 0.5);
  earlier->setInt("cache_mode", 0, 0, 1);
  for (int f = 1; f <= 2; ++f) ASSERT_TRUE(cook(f, earlier));
  hdk_test_host::destroyNode(earlier);  // its frames reach the disk
  SOP_OndrixSolver *later = scene("later");
  setStr(later, "cache_dir", other.string());
  later->setInt("cache_mode", 0, 0, 1);
  ASSERT_TRUE(cook(1, later));
  cache_write_failures::waitForWrites(Access::cache(*later));
  {
    cache_write_failures::FileSizeCap cap(cache_write_failures::kCapBytes);
    ASSERT_TRUE(cap.ok());
    ASSERT_TRUE(cook(2, later));
    cache_write_failures::waitForWrites(Access::cache(*later));
  }
  const fs::path v001 = other / "v001";
  const std::string reason = "Failed writing .oxc file: " + file(v001, 2) + " (File too large)";
  later->setInt("cache_mode", 0, 0, 3);
  ASSERT_TRUE(cook(2, later));
  EXPECT_TRUE(Access::showingCache(*later));
  EXPECT_EQ(hdk_test_host::warnings(*later),
            (std::vector<std::string>{
                "Ondrix cache: 1 frame write(s) failed; the first: " + reason,
                "Ondrix cache: " + file(v001, 2) + " is out of date: this node's write of the frame failed (" + reason +
                    "), and the file is an earlier run's. Simulate it again in Write mode or click Clear Disk Cache.",
                "Ondrix cache: frame 2 of this simulation is not on disk in " + v001.string() + " (" + reason +
                    "): its file is missing or an earlier run's. Simulate from the start frame again in Write mode, "
                    "or click Cache, to write it."}));
  EXPECT_NE(Access::telemetryText(*later).find("\n[CACHE OUT OF DATE: This node's write of the frame failed - "
                                               "simulate it again or click Clear Disk Cache]\n"),
            std::string::npos)
      << Access::telemetryText(*later);

  // Write mode: the frame the simulation holds is written, and is current.
  later->setInt("cache_mode", 0, 0, 1);
  ASSERT_TRUE(cook(2, later));
  EXPECT_TRUE(hdk_test_host::warnings(*later).empty()) << hdk_test_host::warnings(*later)[0];
  EXPECT_EQ(hdk_test_host::pressButton(*later, "cache_flush"), 1);
  later->setInt("cache_mode", 0, 0, 3);
  ASSERT_TRUE(cook(2, later));
  EXPECT_TRUE(Access::showingCache(*later));
  EXPECT_FALSE(Access::cacheOutOfDate(*later));
  EXPECT_TRUE(hdk_test_host::warnings(*later).empty()) << hdk_test_host::warnings(*later)[0];
}

// Take 1 writes frames 1-4 of one set-up; take 2, the same node with other settings and a
// column that emits from frame to frame and widens at frame 2, writes into the same folder,
// and request k of the device's allocations in its cook of frame 2 fails (the growth of a
// staging slot for the larger frame among them: the writes before have ended, so that the
// frame takes the first slot), for every k. After the cooks that follow (frame 2 again, then 3
// and 4) every frame file carries take 2's signature, or the last cook names the frame that is
// missing. A write refused at its call names the frame, and the next cook of the frame writes it.
TEST_F(HoudiniSolverCache, EveryAllocationFailureOfACookLeavesOneTakeInTheFolder) {
  namespace cht = cuda_host::testing;
  bool widens = false;
  OP_Node *column = hdk_test_host::createTimeGeometryNode("column", [&](GU_Detail &g, double t) {
    // A few particles, then more than the smallest staging of 1024 holds.
    const float size = widens && std::lround(t * kFps) + 1 >= 2 ? 0.4f : 0.05f;
    addBox(g, {0.0f, 0.0f, 0.0f}, {size, std::max(size, 0.2f), size});
  });
  auto signatureOf = [&](SOP_OndrixSolver *node, int frame) {
    uint32 signature = 0;
    return ondrix_cache_frame_signature(Access::cache(*node), frame, &signature) >= 0 ? signature : 0u;
  };
  int made = 0;
  // A node that has written take 1's frames 1-4 into an emptied folder, and cooked take 2's
  // frame 1.
  auto secondTake = [&]() -> SOP_OndrixSolver * {
    fs::remove_all(folder());
    SOP_OndrixSolver *node = scene(("take" + std::to_string(made++)).c_str());
    node->setInput(0, column);
    node->setInt("cache_mode", 0, 0, 1);
    widens = false;
    for (int f = 1; f <= 4; ++f)
      if (!cook(f, node)) return nullptr;
    if (hdk_test_host::pressButton(*node, "cache_flush") != 1) return nullptr;
    widens = true;
    node->setInt("emit_mode", 0, 0, 1);
    if (!cook(1, node) || hdk_test_host::pressButton(*node, "cache_flush") != 1) return nullptr;
    return node;
  };

  // Without a failure: take 2's signatures, and the requests of its cook of frame 2.
  SOP_OndrixSolver *clean = secondTake();
  ASSERT_NE(clean, nullptr);
  const long long before = cht::allocation_requests();
  ASSERT_TRUE(cook(2, clean)) << hdk_test_host::errors(*clean)[0];
  const long long requests = cht::allocation_requests() - before;
  for (int f = 3; f <= 4; ++f) ASSERT_TRUE(cook(f, clean));
  EXPECT_EQ(hdk_test_host::pressButton(*clean, "cache_flush"), 1);
  // The whole signatures: take 2 is another set-up, and so another run, than take 1.
  std::vector<uint32> signatures(5, 0);
  for (int f = 1; f <= 4; ++f) signatures[f] = signatureOf(clean, f);
  hdk_test_host::destroyNode(clean);
  ASSERT_GT(requests, 0);

  const std::string notWritten = "Ondrix cache: frame 2 was not written to " + folder().string() + ": ";
  int writesRefused = 0;
  for (long long k = 0; k < requests; ++k) {
    SCOPED_TRACE("request " + std::to_string(k));
    SOP_OndrixSolver *node = secondTake();
    ASSERT_NE(node, nullptr);
    cht::fail_allocation_after(k);
    const bool cooked = cook(2, node);
    cht::fail_allocation_after(-1);
    const std::vector<std::string> failure = hdk_test_host::errors(*node);
    EXPECT_EQ(cooked, failure.empty());
    // A write refused at its call is of the frame the simulation still holds when the frame is
    // cooked again: that cook writes it.
    const bool refused = !failure.empty() && failure[0].rfind(notWritten, 0) == 0;
    if (refused) ++writesRefused;
    std::vector<std::string> last;
    for (int f = 2; f <= 4; ++f) {
      EXPECT_TRUE(cook(f, node)) << hdk_test_host::errors(*node)[0];
      last = hdk_test_host::warnings(*node);
    }
    EXPECT_EQ(hdk_test_host::pressButton(*node, "cache_flush"), 1);
    for (int f = 1; f <= 4; ++f) {
      const uint32 onDisk = signatureOf(node, f);
      if (onDisk == signatures[f]) continue;
      EXPECT_FALSE(refused) << "frame " << f << " was not written again";
      const std::string named = "frame " + std::to_string(f) + " of this simulation";
      bool shown = false;
      for (const std::string &w : last) shown = shown || w.find(named) != std::string::npos;
      EXPECT_TRUE(shown) << "frame " << f << " is take 1's, and no warning names it";
    }
    hdk_test_host::destroyNode(node);
  }
  EXPECT_GT(writesRefused, 0) << "no request failed a frame write at its call";
}

// Frames a step below the largest int: the frame counter does not overflow.
TEST_F(HoudiniSolverCache, BakeNearTheLargestFrameNumber) {
  n->setInt("start_frame", 0, 0, 2147483600);
  setRange(2147483642, 2147483647, 4);  // the end is held a frame below the largest int
  EXPECT_EQ(hdk_test_host::pressButton(*n, "cache_save_to_disk"), 1) << (errors().empty() ? "" : errors()[0]);
  EXPECT_EQ(files(), (std::set<std::string>{"ondrix_2147483642.oxc", "ondrix_2147483646.oxc"}));
}

}  // namespace
