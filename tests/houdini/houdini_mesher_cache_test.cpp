// The mesher node's disk cache: the versioned folder, the configuration every cook sends,
// the artifact rule and the file test, the clear, the bake on the real core (range, steps,
// refusals, a failing frame), playback and writing in the cook, and the cook's report of
// writes that failed.
#include <cctype>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <set>

#include "cache_write_failure_checks.h"
#include "houdini_mesher_support.h"
#include "houdini_whitewater_support.h"
#include "mesher/mesh_checks.h"

namespace {

using Maelo_Ondrix::fileExistsUtf8;
using Maelo_Ondrix::ondrixMatchesVersionedCacheArtifact;
namespace fs = std::filesystem;

void touch(const fs::path &p) { std::ofstream(p) << "x"; }

std::set<std::string> namesIn(const fs::path &folder) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto &e : fs::directory_iterator(folder, ec)) names.insert(e.path().filename().string());
  return names;
}

class HoudiniMesherCache : public MesherCoreSession {
 protected:
  void setExpression(const char *token, const char *expr) {
    node->setString(UT_StringHolder(expr), CH_OLD_EXPRESSION, token, 0, 0);
  }
  // Input 0: a cloud of points in a small ball (the mesher's input points).
  void pointsOnInput() {
    GU_Detail &in = input(0);
    in.clearAndDestroy();
    std::vector<UT_Vector3> pts;
    for (int i = -4; i <= 4; ++i)
      for (int j = -4; j <= 4; ++j)
        for (int k = -4; k <= 4; ++k)
          if (i * i + j * j + k * k <= 16) pts.emplace_back(0.01f * i, 0.01f * j, 0.01f * k);
    const GA_Offset first = in.appendPointBlock(static_cast<GA_Size>(pts.size()));
    for (size_t p = 0; p < pts.size(); ++p) in.setPos3(first + static_cast<GA_Offset>(p), pts[p]);
  }
};

// One table for each node: the same rule under each node's default prefix and folder.
TEST_F(HoudiniMesherCache, VersionedLocation) {
  const std::string project = "/tmp/\xD0\x9F\xD1\x80\xD0\xBE\xD0\xB5\xD0\xBA\xD1\x82";  // "Проект"
  hdk_test_host::setVariable("HIP", project);
  for (const std::string type : {"maelo::ondrix_mesher", "maelo::ondrix_whitewater"}) {
    SCOPED_TRACE(type);
    const std::string own = type == "maelo::ondrix_mesher" ? "ondrix_mesh" : "ondrix_ww";
    struct Case {
      const char *dir;  // nullptr: the default
      const char *version;
      const char *prefix;
      std::string wantDir, wantPrefix;
      int wantVersion;
    };
    const Case cases[] = {
        {"c", "7", "", "c/v007", own, 7},
        {"c/", "7", "", "c/v007", own, 7},
        {"c", "0", "mine", "c/v001", "mine", 1},
        {"c", "1000", "mine", "c/v999", "mine", 999},
        {"", "3", "", "", own, 3},
        {nullptr, "1", nullptr, project + "/cache/" + own + "/v001", own, 1},
    };
    for (const Case &c : cases) {
      SCOPED_TRACE(c.wantDir);
      OP_Node *n = hdk_test_host::createNode(type.c_str(), "located");
      if (c.dir) n->setString(UT_StringHolder(c.dir), CH_STRING_LITERAL, "cache_dir", 0, 0.0);
      if (c.prefix) n->setString(UT_StringHolder(c.prefix), CH_STRING_LITERAL, "cache_prefix", 0, 0.0);
      n->setString(UT_StringHolder(c.version), CH_OLD_EXPRESSION, "cache_version", 0, 0.0);
      std::string dir, prefix;
      int version = 0;
      if (auto *mesher = dynamic_cast<Maelo_Ondrix::SOP_OndrixMesher *>(n))
        mesher->resolveVersionedCacheLocation(0.0, dir, prefix, version);
      else
        dynamic_cast<Maelo_Ondrix::SOP_OndrixWhitewater &>(*n).resolveVersionedCacheLocation(0.0, dir, prefix, version);
      EXPECT_EQ(dir, c.wantDir);
      EXPECT_EQ(prefix, c.wantPrefix);
      EXPECT_EQ(version, c.wantVersion);
      hdk_test_host::destroyNode(n);
    }
  }
}

// Auto mode is sent to the core as write mode: the node itself chooses which frames auto mode
// makes (those not on disk or not current), and the core writes each of them over its file.
TEST_F(HoudiniMesherCache, EveryEnabledCookSendsTheConfiguration) {
  pointsOnInput();
  setString("cache_dir", dir.string());
  node->setInt("source_mode", 0, 0, 3);
  struct Case {
    const char *mode;
    int want;
  };
  for (const Case &c : {Case{"0", 0}, Case{"1", 1}, Case{"2", 2}, Case{"3", 1}, Case{"7", 1}, Case{"-2", 0}}) {
    SCOPED_TRACE(c.mode);
    setExpression("cache_mode", c.mode);
    core_shim::clear();
    cook();
    core_shim::Call call;
    ASSERT_TRUE(core_shim::lastCall("ondrix_set_cache_config", call));
    const auto d = core_shim::recordAs<OndrixCacheDesc>(call);
    EXPECT_EQ(d.struct_size, 72u);
    EXPECT_EQ(d.mode, c.want);
    EXPECT_EQ(call.text, dir.string() + "/v001|ondrix_mesh");
    EXPECT_EQ(std::vector<uint32_t>({d.cache_flip, d.cache_ww, d.cache_mesh}), std::vector<uint32_t>({0, 0, 1}));
    EXPECT_EQ(d.ring_slots, 3);
    EXPECT_EQ(core_shim::callsOf("ondrix_set_cache_config").size(), 1u);
  }
  // A new node makes its cache once, off, with the mesh channel only.
  renewNode();
  core_shim::clear();
  cook();
  ASSERT_EQ(core_shim::callsOf("ondrix_create_cache").size(), 1u);
  const auto made = core_shim::recordAs<OndrixCacheDesc>(core_shim::callsOf("ondrix_create_cache")[0]);
  EXPECT_EQ(made.mode, 0);
  EXPECT_EQ(std::vector<uint32_t>({made.cache_flip, made.cache_ww, made.cache_mesh}), std::vector<uint32_t>({0, 0, 1}));

  // A disabled cook sends nothing.
  node->setInt("enable", 0, 0, 0);
  core_shim::clear();
  cook();
  EXPECT_TRUE(core_shim::callsOf("ondrix_set_cache_config").empty());

  // A prefix the core refuses stops the cook with the core's text, before any run.
  node->setInt("enable", 0, 0, 1);
  setString("cache_prefix", "a/b");
  core_shim::clear();
  EXPECT_FALSE(cook());
  core_shim::Call refused;
  ASSERT_TRUE(core_shim::lastCall("ondrix_set_cache_config", refused));
  EXPECT_LT(refused.result, 0);
  ASSERT_EQ(errors().size(), 1u);
  EXPECT_EQ(errors()[0], ondrix_get_last_error());
  EXPECT_TRUE(core_shim::callsOf("ondrix_mesher_mesh_external_points").empty());
}

TEST_F(HoudiniMesherCache, ArtifactRuleAndFileTest) {
  const std::pair<const char *, bool> names[] = {
      {"ondrix_mesh_0001.oxc", true},      {"ondrix_mesh_12345.oxc", true},    {"ondrix_mesh_0000.oxc", true},
      {"ondrix_mesh_0001.oxc.tmp", true},  {"ondrix_mesh.oxc_sig", true},      {"ondrix_mesh_001.oxc", false},
      {"ondrix_mesh_-001.oxc", false},     {"ondrix_mesh_0001.ply", false},    {"ondrix_mesh_0001.oxc.bak", false},
      {"ondrix_meshx_0001.oxc", false},    {"ondrix_mesh_.oxc", false},        {"ONDRIX_MESH_0001.oxc", false},
      {"ondrix_mesh_0001", false},         {"ondrix_mesh_", false},            {"ondrix_mesh.oxc", false},
      {"ondrix_ww_0001.oxc", false},       {"ondrix_mesh_00a1.oxc", false},    {"ondrix_mesh_0001.tmp", false},
      // A writer's own temporary file: "<frame>.<process id>-<8 hex digits>.tmp".
      {"ondrix_mesh_0001.oxc.4242-0badc0de.tmp", true},  {"ondrix_mesh_0001.oxc.4242-0BADC0DE.tmp", false},
      {"ondrix_mesh_0001.oxc.4242-0badc0d.tmp", false},  {"ondrix_mesh_0001.oxc.-0badc0de.tmp", false},
      {"ondrix_mesh_0001.oxc.4242-0badc0de", false},     {"ondrix_mesh_0001.oxc.42x2-0badc0de.tmp", false},
  };
  for (const auto &[name, want] : names) EXPECT_EQ(ondrixMatchesVersionedCacheArtifact(name, "ondrix_mesh"), want) << name;
  // A prefix holding the separator character.
  EXPECT_TRUE(ondrixMatchesVersionedCacheArtifact("shot_a_0010.oxc", "shot_a"));
  EXPECT_FALSE(ondrixMatchesVersionedCacheArtifact("shot_a_0010.oxc", "shot"));

  const fs::path plain = dir / "plain.oxc", link = dir / "link.oxc", cyrillic = dir / "\xD0\xBA\xD0\xB0\xD0\xB4\xD1\x80.oxc";
  touch(plain);
  touch(cyrillic);
  fs::create_symlink(plain, link);
  fs::create_directory(dir / "folder.oxc");
  const std::pair<std::string, bool> paths[] = {
      {"", false}, {(dir / "folder.oxc").string(), false}, {(dir / "missing.oxc").string(), false},
      {plain.string(), true}, {link.string(), true}, {cyrillic.string(), true},
  };
  for (const auto &[path, want] : paths) EXPECT_EQ(fileExistsUtf8(path), want) << path;
  fs::remove(plain);
  EXPECT_FALSE(fileExistsUtf8(link.string())) << "a dangling link";
}

// Only this node's frames, temporary files and signature of the current version and prefix
// go; everything else stays.
TEST_F(HoudiniMesherCache, ClearSweepsOnlyTheNodesFiles) {
  setString("cache_dir", dir.string());
  const fs::path v1 = dir / "v001", v2 = dir / "v002";
  fs::create_directories(v1 / "ondrix_mesh_0003.oxc");  // a folder with a frame's name
  fs::create_directories(v2);
  const char *gone[] = {"ondrix_mesh_0001.oxc", "ondrix_mesh_0002.oxc.tmp", "ondrix_mesh.oxc_sig"};
  const char *kept[] = {"ondrix_ww_0001.oxc", "ondrix_ww.oxc_sig", "ondrix_mesh_0001.ply", "ondrix_mesh_0001.oxc.bak",
                        "notes.txt"};
  for (const char *n : gone) touch(v1 / n);
  for (const char *n : kept) touch(v1 / n);
  touch(v2 / "ondrix_mesh_0001.oxc");
  EXPECT_EQ(hdk_test_host::pressButton(*node, "cache_clear"), 1);
  std::set<std::string> want(std::begin(kept), std::end(kept));
  want.insert("ondrix_mesh_0003.oxc");
  EXPECT_EQ(namesIn(v1), want);
  EXPECT_EQ(namesIn(v2), std::set<std::string>{"ondrix_mesh_0001.oxc"});
  EXPECT_TRUE(hdk_test_host::recookRequested(*node));

  // A missing folder: nothing to do, still a recook.
  setString("cache_dir", (dir / "nowhere").string());
  cook();
  EXPECT_FALSE(hdk_test_host::recookRequested(*node));
  EXPECT_EQ(hdk_test_host::pressButton(*node, "cache_clear"), 1);
  EXPECT_TRUE(hdk_test_host::recookRequested(*node));
}

}  // namespace

namespace {

// The mesher in .oxc mode over the frames 1..n of a dam break a cache object wrote, baking
// into its own folder.
class HoudiniMesherBake : public MesherCoreSession {
 protected:
  void SetUp() override {
    MesherCoreSession::SetUp();
    node->setInt("source_mode", 0, 0, 2);
    setString("oxc_file", dir.string() + "/dam_$F4.oxc");
    setString("cache_dir", (dir / "mesh").string());
  }
  void writeDamFrames(int n) {
    OndrixFluidHandle f = damBreak();
    for (int frame = 1; frame <= n; ++frame) {
      ASSERT_EQ(ondrix_flip_step_frame(f, frame, 0.0f), ONDRIX_OK);
      writeFrame(f, "dam", frame);
    }
  }
  void setRange(int start, int end, int step) {
    node->setInt("cache_range", 0, 0, start);
    node->setInt("cache_range", 1, 0, end);
    node->setInt("cache_range", 2, 0, step);
  }
  std::set<std::string> baked() const { return namesIn(dir / "mesh" / "v001"); }
  // A baked frame read back: a mesh with valid triangles, closed.
  void expectWholeFrame(int frame) {
    char name[64];
    std::snprintf(name, sizeof(name), "ondrix_mesh_%04d.oxc", frame);
    OndrixCacheFrameView v;
    std::memset(&v, 0, sizeof(v));
    v.struct_size = sizeof(v);
    ASSERT_EQ(ondrix_cache_read_file(caches.empty() ? Access::cache(*node) : caches[0],
                                     (dir / "mesh" / "v001" / name).string().c_str(), &v),
              ONDRIX_OK)
        << ondrix_get_last_error();
    ASSERT_GT(v.mesh_triangle_count, 0u);
    ondrix_test::Mesh m;
    m.pos.assign(v.mesh_positions_xyz, v.mesh_positions_xyz + 3 * v.mesh_vertex_count);
    m.tri.assign(v.mesh_tri_indices, v.mesh_tri_indices + 3 * v.mesh_triangle_count);
    EXPECT_TRUE(ondrix_test::topology(m).closed_manifold()) << frame;
  }
};

TEST_F(HoudiniMesherBake, RangeStepAndFrameRate) {
  writeDamFrames(10);
  struct Case {
    const char *name;
    double fps;
    int mode;
    int start, end, step;
    std::set<std::string> frames;
  };
  const Case cases[] = {
      {"every fourth", 24.0, 0, 1, 10, 4, {"ondrix_mesh_0001.oxc", "ondrix_mesh_0005.oxc", "ondrix_mesh_0009.oxc"}},
      {"23.976 fps, read mode", 23.976, 2, 1, 10, 4,
       {"ondrix_mesh_0001.oxc", "ondrix_mesh_0005.oxc", "ondrix_mesh_0009.oxc"}},
      {"step 0", 24.0, 0, 2, 4, 0, {"ondrix_mesh_0002.oxc", "ondrix_mesh_0003.oxc", "ondrix_mesh_0004.oxc"}},
      {"one frame", 24.0, 3, 7, 7, 1, {"ondrix_mesh_0007.oxc"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir / "mesh");
    hdk_test_host::setFrameRate(c.fps);
    node->setInt("cache_mode", 0, 0, c.mode);
    setRange(c.start, c.end, c.step);
    core_shim::clear();
    EXPECT_EQ(hdk_test_host::pressButton(*node, "cache_save_to_disk"), 1);
    EXPECT_EQ(baked(), c.frames);
    for (const std::string &f : c.frames) expectWholeFrame(std::stoi(f.substr(12, 4)));
    EXPECT_FALSE(hdk_test_host::recookRequested(*node));
    // Write mode while baking, the parameter's mode afterwards (auto mode as write mode).
    const auto configs = core_shim::callsOf("ondrix_set_cache_config");
    ASSERT_GE(configs.size(), 2u);
    for (size_t i = 0; i + 1 < configs.size(); ++i) EXPECT_EQ(core_shim::recordAs<OndrixCacheDesc>(configs[i]).mode, 1);
    EXPECT_EQ(core_shim::recordAs<OndrixCacheDesc>(configs.back()).mode, c.mode == 3 ? 1 : c.mode);
    EXPECT_TRUE(errors().empty());
  }
}

TEST_F(HoudiniMesherBake, RefusalsAndAFailingFrame) {
  writeDamFrames(2);  // frame 3 has no file: its cook fails
  struct Case {
    const char *name;
    int start, end;
    const char *cacheDir;  // nullptr: the fixture's
    bool enable;
    std::vector<std::string> errors, warnings;
    std::set<std::string> frames;
    bool recook;
  };
  const Case cases[] = {
      {"end before start", 5, 4, nullptr, true, {"Invalid Frame Range: End frame must be >= Start frame."}, {}, {}, false},
      {"no folder", 1, 2, "", true, {"Cache Directory is empty."}, {}, {}, false},
      {"disabled", 1, 2, nullptr, false, {}, {"Mesher Enable is turned off; enable the node before caching."}, {}, false},
      {"frame 3 fails", 1, 5, nullptr, true, {}, {}, {"ondrix_mesh_0001.oxc", "ondrix_mesh_0002.oxc"}, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir / "mesh");
    renewNode();
    node->setInt("source_mode", 0, 0, 2);
    setString("oxc_file", dir.string() + "/dam_$F4.oxc");
    setString("cache_dir", c.cacheDir ? std::string(c.cacheDir) : (dir / "mesh").string());
    node->setInt("enable", 0, 0, c.enable ? 1 : 0);
    setRange(c.start, c.end, 1);
    cook();  // the node's pending first cook
    core_shim::clear();
    EXPECT_EQ(hdk_test_host::pressButton(*node, "cache_save_to_disk"), 0);
    EXPECT_EQ(baked(), c.frames);
    if (std::string(c.name) == "frame 3 fails") {
      // The cook's own error stays on the node.
      ASSERT_EQ(errors().size(), 1u);
      EXPECT_NE(errors()[0].find("dam_0003.oxc"), std::string::npos) << errors()[0];
      EXPECT_EQ(core_shim::callsOf("ondrix_mesher_run_from_oxc").size(), 3u);
    } else {
      EXPECT_EQ(errors(), c.errors);
      EXPECT_TRUE(core_shim::callsOf("ondrix_mesher_run_from_oxc").empty());
    }
    EXPECT_EQ(warnings(), c.warnings);
    EXPECT_EQ(hdk_test_host::recookRequested(*node), c.recook);
  }
}

// A cook that ends without an error and without a frame (automatic source with nothing to
// mesh) fails the bake: the frames it left out are counted and the first named, the frames
// that were written stay.
TEST_F(HoudiniMesherBake, FramesCookedWithoutAFrameFailTheBake) {
  writeDamFrames(2);  // frame 3 has no file: the automatic source finds nothing there
  struct Case {
    const char *name;
    const char *oxcFile;  // relative to the fixture's folder; "" for none
    std::set<std::string> frames;
    std::string error;
  };
  const Case cases[] = {
      {"no source at all", "", {},
       "Ondrix cache: 3 of 3 frame(s) were not written, the first at frame 1; see the node's warnings and its "
       "source."},
      {"no source at frame 3", "dam_$F4.oxc", {"ondrix_mesh_0001.oxc", "ondrix_mesh_0002.oxc"},
       "Ondrix cache: 1 of 3 frame(s) were not written, the first at frame 3; see the node's warnings and its "
       "source."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir / "mesh");
    renewNode();
    node->setInt("source_mode", 0, 0, 0);
    setString("oxc_file", *c.oxcFile ? (dir / c.oxcFile).string() : std::string());
    setString("cache_dir", (dir / "mesh").string());
    setRange(1, 3, 1);
    cook();
    EXPECT_EQ(hdk_test_host::pressButton(*node, "cache_save_to_disk"), 0);
    EXPECT_EQ(baked(), c.frames);
    EXPECT_EQ(errors(), std::vector<std::string>{c.error});
    EXPECT_TRUE(hdk_test_host::recookRequested(*node));
  }
}

// The bake's progress through the host's interrupt: a status line before and after each
// frame, its percentage 100 only after the last frame, the flushing line, then the text
// cleared; a cancel after frame 2 keeps frames 1 and 2 and says so; the interruptable state
// the bake switched on is switched off again; without an interrupt object the bake still runs.
TEST_F(HoudiniMesherBake, ProgressAndCancelThroughTheHostsInterrupt) {
  writeDamFrames(3);
  setRange(1, 3, 1);
  const std::string title = "Ondrix Mesher Cache";
  // A status line with its timings masked: "Last: x | Elapsed: mm:ss | ETA: y" checked for
  // their forms, then replaced by "*".
  auto masked = [&](const std::string &line) {
    const size_t last = line.find(" | Last: ");
    if (last == std::string::npos) return line;
    int mm = 0, ss = 0;
    char lastText[32] = {0}, eta[32] = {0};
    EXPECT_EQ(std::sscanf(line.c_str() + last, " | Last: %31s | Elapsed: %d:%d | ETA: %31s", lastText, &mm, &ss, eta), 4)
        << line;
    const std::string l(lastText), e(eta);
    EXPECT_TRUE(l == "--" || (l.back() == 's' && std::isdigit(static_cast<unsigned char>(l[0])))) << line;
    EXPECT_TRUE(e == "--:--" || (e.size() == 5 && e[2] == ':')) << line;
    return line.substr(0, last) + " | *";
  };
  auto status = [&](int frame, int percent) {
    return title + " | Frame " + std::to_string(frame) + "/3 (" + std::to_string(percent) + "%) | *";
  };

  hdk_test_host::setInterruptable(false);
  hdk_test_host::clearLongOpRecord();
  EXPECT_EQ(hdk_test_host::pressButton(*node, "cache_save_to_disk"), 1);
  std::vector<std::string> texts = hdk_test_host::longOpTexts();
  ASSERT_EQ(texts.size(), 10u);
  for (std::string &t : texts) t = masked(t);
  EXPECT_EQ(texts, (std::vector<std::string>{status(1, 0), status(1, 0), status(1, 0), status(1, 33), status(2, 33),
                                             status(2, 67), status(3, 67), status(3, 100), texts[8], ""}));
  EXPECT_EQ(texts[8].rfind(title + " | Flushing cached frames (3/3)... | Elapsed: ", 0), 0u) << texts[8];
  EXPECT_EQ(hdk_test_host::longOpPercents(),
            (std::vector<float>{0.0f, 0.0f, 0.0f, 1.0f / 3, 1.0f / 3, 2.0f / 3, 2.0f / 3, 1.0f, 1.0f, -1.0f}));
  EXPECT_EQ(hdk_test_host::openLongOperations(), 0);
  EXPECT_FALSE(hdk_test_host::interruptable());
  EXPECT_EQ(hdk_test_host::interruptableCalls(), (std::vector<bool>{true, false}));
  EXPECT_EQ(baked().size(), 3u);

  // Cancelled at the poll after frame 2 (polls: the start, then before and after each frame).
  fs::remove_all(dir / "mesh");
  hdk_test_host::clearLongOpRecord();
  hdk_test_host::interruptAtPoll(5);
  EXPECT_EQ(hdk_test_host::pressButton(*node, "cache_save_to_disk"), 0);
  hdk_test_host::interruptAtPoll(-1);
  texts = hdk_test_host::longOpTexts();
  ASSERT_GE(texts.size(), 2u);
  EXPECT_EQ(texts[texts.size() - 2].rfind(title + " | Cancelled (2/3) - Flushing cached frames... | Elapsed: ", 0), 0u)
      << texts[texts.size() - 2];
  EXPECT_EQ(texts.back(), "");  // cleared once the operation closed, cancelled or not
  const std::vector<float> percents = hdk_test_host::longOpPercents();
  EXPECT_EQ(std::vector<float>(percents.end() - 2, percents.end()), (std::vector<float>{2.0f / 3, -1.0f}));
  EXPECT_EQ(baked(), (std::set<std::string>{"ondrix_mesh_0001.oxc", "ondrix_mesh_0002.oxc"}));
  expectWholeFrame(1);
  expectWholeFrame(2);
  EXPECT_EQ(hdk_test_host::openLongOperations(), 0);
  EXPECT_FALSE(hdk_test_host::interruptable());
  EXPECT_TRUE(hdk_test_host::recookRequested(*node));

  // An interrupt already interruptable is left so.
  hdk_test_host::setInterruptable(true);
  const size_t calls = hdk_test_host::interruptableCalls().size();
  EXPECT_EQ(hdk_test_host::pressButton(*node, "cache_save_to_disk"), 1);
  EXPECT_TRUE(hdk_test_host::interruptable());
  EXPECT_EQ(hdk_test_host::interruptableCalls().size(), calls);

  // No interrupt object: no progress, every frame all the same.
  fs::remove_all(dir / "mesh");
  hdk_test_host::clearLongOpRecord();
  hdk_test_host::setInterruptAvailable(false);
  EXPECT_EQ(hdk_test_host::pressButton(*node, "cache_save_to_disk"), 1);
  hdk_test_host::setInterruptAvailable(true);
  EXPECT_TRUE(hdk_test_host::longOpTexts().empty());
  EXPECT_EQ(baked().size(), 3u);
}

}  // namespace

namespace {

class HoudiniMesherPlayback : public HoudiniMesherBake {
 protected:
  // Input 0 as the solver's output: its domain and spacing.
  void solverAttributesOnInput() {
    GU_Detail &in = input(0);
    in.clearAndDestroy();
    setDetailFloats(in, "ondrix_domain_origin", {-0.5f, 0.0f, 0.25f});
    setDetailFloats(in, "ondrix_domain_size", {1.92f, 1.28f, 0.96f});
    setDetailFloats(in, "ondrix_dx", {0.08f});
  }
  void flush() { ASSERT_EQ(ondrix_cache_flush(Access::cache(*node)), ONDRIX_OK) << ondrix_get_last_error(); }
  struct Snapshot {
    ondrix_test::Mesh mesh;
    std::vector<float> v, speed, mask;
    std::string maskName;
  };
  Snapshot snapshot() {
    Snapshot s;
    const GU_Detail &out = output();
    s.mesh = outputMesh(out);
    auto floats = [&](const char *name, int size, std::vector<float> &into) {
      const GA_Attribute *a = out.findPointAttribute(name);
      if (!a) return false;
      const GA_ROHandleF h(a);
      for (GA_Index i = 0; i < out.getNumPoints(); ++i)
        for (int k = 0; k < size; ++k) into.push_back(h.get(out.pointOffset(i), k));
      return true;
    };
    floats("v", 3, s.v);
    floats("speed", 1, s.speed);
    if (floats("smooth_mask", 1, s.mask)) s.maskName = "smooth_mask";
    if (floats("ondrix_smooth_mask", 1, s.mask)) s.maskName = "ondrix_smooth_mask";
    return s;
  }
};

// Write mode writes one mesh frame per cook with the input's domain and spacing and the time
// of its frame; read mode shows it again without meshing and without cooking input 0.
TEST_F(HoudiniMesherPlayback, WriteThenRead) {
  writeDamFrames(3);
  solverAttributesOnInput();
  node->setInt("cache_mode", 0, 0, 1);
  node->setInt("vel_smooth_visualize", 0, 0, 1);  // the frames carry a smooth mask
  hdk_test_host::setFrameRate(23.976);
  std::vector<Snapshot> written;
  for (int frame = 1; frame <= 3; ++frame) {
    core_shim::clear();
    ASSERT_TRUE(cook(frame, 23.976));
    ASSERT_TRUE(warnings().empty()) << warnings()[0];
    written.push_back(snapshot());
    core_shim::Call write;
    ASSERT_TRUE(core_shim::lastCall("ondrix_cache_write_mesh_frame_signed", write));
    ASSERT_EQ(write.args.size(), 6u);
    write.args.pop_back();  // the signature
    EXPECT_EQ(write.args, (std::vector<double>{1, 1, double(frame), 0.08f, float(frame - 1) / 24.0f}));
  }
  flush();
  EXPECT_EQ(baked(), (std::set<std::string>{"ondrix_mesh_0001.oxc", "ondrix_mesh_0002.oxc", "ondrix_mesh_0003.oxc"}));
  OndrixCacheFrameView header;
  std::memset(&header, 0, sizeof(header));
  header.struct_size = sizeof(header);
  ASSERT_EQ(ondrix_cache_read_file(caches[0], (dir / "mesh/v001/ondrix_mesh_0002.oxc").string().c_str(), &header),
            ONDRIX_OK);
  EXPECT_EQ(std::vector<float>(header.origin, header.origin + 3), (std::vector<float>{-0.5f, 0.0f, 0.25f}));
  EXPECT_EQ(header.dx, 0.08f);
  EXPECT_EQ(header.time, 1.0f / 24.0f);
  EXPECT_EQ(header.frame_idx, 2);

  // Read mode, with the mask named by the flags of the playback.
  node->setInt("cache_mode", 0, 0, 2);
  node->setInt("vel_smooth_visualize", 0, 0, 0);
  node->setInt("enable_vel_mask", 0, 0, 1);  // long name
  for (int frame = 1; frame <= 3; ++frame) {
    SCOPED_TRACE(frame);
    core_shim::clear();
    hdk_test_host::clearCookCounts(*in0);
    ASSERT_TRUE(cook(frame, 23.976));
    EXPECT_EQ(hdk_test_host::cookCount(*in0), 0) << "nothing upstream cooks for a cached frame";
    for (const char *run : {"ondrix_mesher_run_from_oxc", "ondrix_mesher_set_csg_and_trim"})
      EXPECT_TRUE(core_shim::callsOf(run).empty()) << run;
    const Snapshot shown = snapshot();
    const Snapshot &w = written[frame - 1];
    EXPECT_EQ(shown.mesh.pos, w.mesh.pos);
    EXPECT_EQ(shown.mesh.nrm, w.mesh.nrm);
    EXPECT_EQ(shown.mesh.tri, w.mesh.tri);
    EXPECT_EQ(shown.v, w.v);
    EXPECT_EQ(shown.speed, w.speed);
    EXPECT_EQ(shown.mask, w.mask);
    EXPECT_EQ(w.maskName, "smooth_mask");
    EXPECT_EQ(shown.maskName, "ondrix_smooth_mask");
    EXPECT_NE(telemetry().find("| Ondrix Mesher [CACHE READ]\nMesh: "), std::string::npos) << telemetry();
  }

  // A frame that is not on disk: the reader's message as a warning, nothing shown.
  core_shim::clear();
  ASSERT_TRUE(cook(7, 23.976));
  ASSERT_EQ(warnings().size(), 1u);
  EXPECT_NE(warnings()[0].find("ondrix_mesh_0007.oxc"), std::string::npos) << warnings()[0];
  EXPECT_EQ(output().getNumPoints(), 0);
  EXPECT_EQ(statusLine(telemetry()), "Status: " + warnings()[0]);
}

// Writes that fail in the background, on a file size cap and in a cache folder under a regular
// file, show in the next cook's warning and in the status text.
TEST_F(HoudiniMesherPlayback, EachCookReportsTheWritesThatFailedBeforeIt) {
  writeDamFrames(6);
  for (const cache_write_failures::Case &c : cache_write_failures::kCases) {
    SCOPED_TRACE(c.name);
    renewNode();
    node->setInt("source_mode", 0, 0, 2);
    setString("oxc_file", dir.string() + "/dam_$F4.oxc");
    const fs::path base = cache_write_failures::refusingFolder(c, dir, "mesh");
    setString("cache_dir", base.string());
    node->setInt("cache_mode", 0, 0, 1);
    cache_write_failures::Node check{[&](int frame) { return cook(frame); },
                                     [&] { return warnings(); },
                                     [&] { return Access::cache(*node); },
                                     [&] { return telemetry(); },
                                     base / "v001",
                                     "ondrix_mesh"};
    // Each cook reports the frame before it, and names every frame not written so far.
    check.expected = [&](int frame, const std::function<std::string(int, int)> &report) {
      std::vector<std::string> out;
      if (frame == 1) return out;
      out.push_back(report(1, frame - 1));
      const std::string reportHead = "Ondrix cache: 1 frame write(s) failed; the first: ";
      const std::string firstReason = report(1, 1).substr(reportHead.size());
      const bool one = frame == 2;
      std::string frames;
      for (int f = 1; f <= frame - 1; ++f) frames += (f > 1 ? ", " : "") + std::to_string(f);
      out.push_back("Ondrix cache: " + std::string(one ? "frame " : "frames ") + frames + " of this mesh " +
                    (one ? "is" : "are") + " not on disk in " + (base / "v001").string() + " (" + firstReason +
                    "): " + (one ? "its file is" : "their files are") + " missing or an earlier run's. Cook " +
                    (one ? "it" : "them") + " again in Write mode, or click Cache, to write " +
                    (one ? "it." : "them."));
      return out;
    };
    cache_write_failures::expectEachCookReportsTheFrameBefore(c, check);
    EXPECT_NE(telemetry().find("\n[CACHE WRITE: written=0, failed="), std::string::npos) << telemetry();
  }
}

// Auto reads the frames on disk and meshes and writes the others; without a folder it meshes
// every frame.
TEST_F(HoudiniMesherPlayback, AutoReadsWhatIsOnDiskAndMeshesTheRest) {
  writeDamFrames(3);
  node->setFloat("point_dx", 0, 0, 0.03);
  node->setInt("cache_mode", 0, 0, 1);
  ASSERT_TRUE(cook(2));
  flush();
  node->setInt("cache_mode", 0, 0, 3);
  for (int frame = 1; frame <= 3; ++frame) {
    SCOPED_TRACE(frame);
    core_shim::clear();
    ASSERT_TRUE(cook(frame));
    EXPECT_EQ(core_shim::callsOf("ondrix_mesher_run_from_oxc").size(), frame == 2 ? 0u : 1u);
    EXPECT_GT(output().getNumPrimitives(), 0);
    // Without the solver's attributes on input 0: no domain, and point_dx as the spacing.
    core_shim::Call write;
    if (frame != 2 && core_shim::lastCall("ondrix_cache_write_mesh_frame_signed", write)) {
      ASSERT_EQ(write.args.size(), 6u);
      write.args.pop_back();  // the signature
      EXPECT_EQ(write.args, (std::vector<double>{0, 0, double(frame), 0.03f, float(frame - 1) / 24.0f}));
    }
    EXPECT_EQ(core_shim::callsOf("ondrix_cache_write_mesh_frame_signed").size(), frame == 2 ? 0u : 1u);
  }
  flush();
  EXPECT_EQ(baked(), (std::set<std::string>{"ondrix_mesh_0001.oxc", "ondrix_mesh_0002.oxc", "ondrix_mesh_0003.oxc"}));

  setString("cache_dir", "");
  core_shim::clear();
  ASSERT_TRUE(cook(2));
  EXPECT_EQ(core_shim::callsOf("ondrix_mesher_run_from_oxc").size(), 1u);
  EXPECT_GT(output().getNumPrimitives(), 0);
  // The write it asked for had nowhere to go: the core's text, as a warning.
  EXPECT_EQ(warnings(), std::vector<std::string>{"Ondrix cache: frame 2 was not written: OndrixCache directory is empty."});
}

// Frames this scene did not write: read mode shows another set-up's frame (another mesher
// parameter) with a warning naming the file and the cause; auto mode meshes it again, and its
// new file replaces the old one only once written: a write refused on the way (a cap on the
// size of the files written) leaves the old file as it was. The node's own frames, and frames
// written without a signature, are shown in both modes without a word.
TEST_F(HoudiniMesherPlayback, FramesOfAnotherSetUpAreWarnedOrMeshedAgain) {
  writeDamFrames(2);
  const fs::path v001 = dir / "mesh" / "v001";
  const std::string stale = "Ondrix cache: " + (v001 / "ondrix_mesh_0002.oxc").string() +
                            " is out of date: it was written by another set-up (other mesher parameters). Bump "
                            "Cache Version or click Clear Disk Cache to mesh it again.";
  const struct {
    const char *what;
    double radius;     // particle_radius of the set-up that plays the frame
    bool unsigned_;    // the frame on disk was written without a signature
    bool warned;
  } rows[] = {
      {"the same set-up", 2.0, false, false},
      {"another set-up", 2.5, false, true},
      {"an unsigned frame", 2.5, true, false},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.what);
    renewNode();
    node->setInt("source_mode", 0, 0, 2);
    setString("oxc_file", dir.string() + "/dam_$F4.oxc");
    setString("cache_dir", (dir / "mesh").string());
    fs::remove_all(dir / "mesh");
    node->setFloat("particle_radius", 0, 0, 2.0);
    node->setInt("cache_mode", 0, 0, 1);
    ASSERT_TRUE(cook(2));
    ASSERT_TRUE(warnings().empty()) << warnings()[0];
    flush();
    if (r.unsigned_) {
      // The same mesh, written as an older build wrote it.
      OndrixCacheFrameView v;
      std::memset(&v, 0, sizeof(v));
      v.struct_size = sizeof(v);
      ASSERT_EQ(ondrix_cache_read_frame(Access::cache(*node), 2, &v), ONDRIX_OK);
      OndrixMeshHostView mesh;
      std::memset(&mesh, 0, sizeof(mesh));
      mesh.struct_size = sizeof(mesh);
      mesh.vertex_count = v.mesh_vertex_count;
      mesh.triangle_count = v.mesh_triangle_count;
      mesh.positions_xyz = v.mesh_positions_xyz;
      mesh.tri_indices = v.mesh_tri_indices;
      ASSERT_EQ(ondrix_cache_write_mesh_frame(Access::cache(*node), &mesh, nullptr, nullptr, 2, 0.1f, 0.0f),
                ONDRIX_OK);
      flush();
    }
    node->setFloat("particle_radius", 0, 0, r.radius);
    uint32 before = 0;
    ASSERT_EQ(ondrix_cache_frame_signature(Access::cache(*node), 2, &before), ONDRIX_OK);
    const fs::path file = dir / "mesh" / "v001" / "ondrix_mesh_0002.oxc";
    const uintmax_t bytesBefore = fs::file_size(file);
    {
      // Read mode plays the frame on disk, warning of another set-up's.
      SCOPED_TRACE("read");
      node->setInt("cache_mode", 0, 0, 2);
      core_shim::clear();
      ASSERT_TRUE(cook(2));
      EXPECT_TRUE(core_shim::callsOf("ondrix_mesher_run_from_oxc").empty()) << "the frame on disk is played";
      EXPECT_GT(output().getNumPrimitives(), 0);
      EXPECT_EQ(warnings(), r.warned ? std::vector<std::string>{stale} : std::vector<std::string>{});
    }
    {
      // Auto mode, every write refused: another set-up's frame is meshed again, and its file
      // stays as it was.
      SCOPED_TRACE("auto, writes refused");
      node->setInt("cache_mode", 0, 0, 3);
      core_shim::clear();
      {
        cache_write_failures::FileSizeCap cap(cache_write_failures::kCapBytes);
        ASSERT_TRUE(cap.ok());
        ASSERT_TRUE(cook(2));
        cache_write_failures::waitForWrites(Access::cache(*node));
      }
      EXPECT_EQ(core_shim::callsOf("ondrix_mesher_run_from_oxc").size(), r.warned ? 1u : 0u);
      EXPECT_GT(output().getNumPrimitives(), 0);
      uint32 kept = 0;
      ASSERT_EQ(ondrix_cache_frame_signature(Access::cache(*node), 2, &kept), ONDRIX_OK);
      EXPECT_EQ(kept, before);
      EXPECT_EQ(fs::file_size(file), bytesBefore);
    }
    {
      // Auto mode meshes that frame again (the refused write is named) and replaces its file
      // once the new one is written; then the frame is current, and plays.
      SCOPED_TRACE("auto");
      core_shim::clear();
      ASSERT_TRUE(cook(2));
      EXPECT_EQ(core_shim::callsOf("ondrix_mesher_run_from_oxc").size(), r.warned ? 1u : 0u);
      EXPECT_GT(output().getNumPrimitives(), 0);
      flush();
      uint32 now = 0;
      ASSERT_EQ(ondrix_cache_frame_signature(Access::cache(*node), 2, &now), ONDRIX_OK);
      EXPECT_EQ(now != before, r.warned) << "the file is replaced where the frame is meshed again";
      core_shim::clear();
      ASSERT_TRUE(cook(2));
      EXPECT_TRUE(core_shim::callsOf("ondrix_mesher_run_from_oxc").empty());
      EXPECT_GT(output().getNumPrimitives(), 0);
      EXPECT_EQ(warnings(), std::vector<std::string>{});
    }
  }
}

// A write refused over the file of an earlier take: the node names the frame, its playback
// in read mode says that this node's write failed, and the next cook in write or auto mode
// writes it (in auto mode the earlier take's frame is not current).
TEST_F(HoudiniMesherPlayback, AFrameWhoseWriteFailedIsWrittenOrNamed) {
  writeDamFrames(2);
  const fs::path v001 = dir / "mesh" / "v001";
  const std::string reason = "Invalid OndrixCacheHandle.";
  const std::string notWritten = "Ondrix cache: frame 2 was not written to " + v001.string() + ": " + reason;
  const std::string missing = "Ondrix cache: frame 2 of this mesh is not on disk in " + v001.string() + " (" +
                              reason + "): its file is missing or an earlier run's. Cook it again in Write mode, "
                              "or click Cache, to write it.";
  const std::string failed = "Ondrix cache: " + (v001 / "ondrix_mesh_0002.oxc").string() +
                             " is out of date: this node's write of the frame failed (" + reason +
                             "), and the file is an earlier run's. Cook it again in Write mode or click Clear Disk "
                             "Cache.";
  const struct {
    const char *what;
    int mode;  // of the cook after the failed one
    std::vector<std::string> warned;
    bool written;
  } rows[] = {
      {"write mode", 1, {}, true},
      {"auto mode", 3, {}, true},
      {"read mode", 2, {failed}, false},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.what);
    renewNode();
    node->setInt("source_mode", 0, 0, 2);
    setString("oxc_file", dir.string() + "/dam_$F4.oxc");
    setString("cache_dir", (dir / "mesh").string());
    fs::remove_all(dir / "mesh");
    // The earlier take's frame.
    node->setFloat("particle_radius", 0, 0, 2.5);
    node->setInt("cache_mode", 0, 0, 1);
    ASSERT_TRUE(cook(2));
    flush();
    uint32_t earlier = 0;
    ASSERT_EQ(ondrix_cache_frame_signature(Access::cache(*node), 2, &earlier), ONDRIX_OK);

    node->setFloat("particle_radius", 0, 0, 2.0);
    core_shim::failNext("ondrix_cache_write_mesh_frame_signed");
    ASSERT_TRUE(cook(2));
    EXPECT_EQ(warnings(), (std::vector<std::string>{notWritten, missing}));

    node->setInt("cache_mode", 0, 0, r.mode);
    ASSERT_TRUE(cook(2));
    EXPECT_GT(output().getNumPrimitives(), 0);
    EXPECT_EQ(warnings(), r.warned);
    flush();
    uint32_t onDisk = 0;
    ASSERT_EQ(ondrix_cache_frame_signature(Access::cache(*node), 2, &onDisk), ONDRIX_OK);
    EXPECT_EQ(onDisk != earlier, r.written);
    if (r.written) {
      node->setInt("cache_mode", 0, 0, 3);
      ASSERT_TRUE(cook(2));
      EXPECT_TRUE(warnings().empty()) << warnings()[0];
    }
  }
}

}  // namespace

namespace {

// A write that fails in the background (a folder that is not empty squats frame 5's name)
// makes the bake incomplete with an error that names the frame and the reason; it does not
// keep Clear from sweeping once the squatter is gone, though the cache keeps answering that
// failure as its last write's.
TEST_F(HoudiniMesherBake, AFailedWriteFailsTheBakeButNotTheClear) {
  writeDamFrames(5);
  const fs::path squatter = dir / "mesh" / "v001" / "ondrix_mesh_0005.oxc";
  fs::create_directories(squatter);
  touch(squatter / "keep");
  setRange(4, 5, 1);  // the failed write is the cache's last: its flush keeps answering it
  cook();
  EXPECT_EQ(hdk_test_host::pressButton(*node, "cache_save_to_disk"), 0);
  const std::string failure = "Failed renaming .oxc file into place: " + squatter.string() + " (Is a directory)";
  EXPECT_EQ(errors(), std::vector<std::string>{"Ondrix cache: 1 frame write(s) failed; the first: " + failure});
  EXPECT_TRUE(hdk_test_host::recookRequested(*node));
  EXPECT_EQ(baked(), (std::set<std::string>{"ondrix_mesh_0004.oxc", "ondrix_mesh_0005.oxc"}));

  fs::remove_all(squatter);
  for (int press = 0; press < 2; ++press) {
    SCOPED_TRACE(press);
    cook();
    EXPECT_EQ(hdk_test_host::pressButton(*node, "cache_clear"), 1);
    EXPECT_TRUE(baked().empty());
    EXPECT_EQ(warnings(), std::vector<std::string>{failure});
  }
}

}  // namespace

namespace {

using Maelo_Ondrix::SOP_OndrixWhitewater;
using WwAccess = Maelo_Ondrix::SOP_OndrixWhitewaterTestAccess;

// The whitewater node's cache is the same code under its own prefix and channel: its folder,
// its configuration, and the reset of its simulation that a bake or a clear asks for.
class HoudiniWhitewaterCache : public MesherNodeSession {
 protected:
  SOP_OndrixWhitewater *whitewater() {
    return dynamic_cast<SOP_OndrixWhitewater *>(hdk_test_host::createNode("maelo::ondrix_whitewater", "ww"));
  }
};

TEST_F(HoudiniWhitewaterCache, FolderConfigurationAndReset) {
  SOP_OndrixWhitewater *ww = whitewater();
  hdk_test_host::setVariable("HIP", "/tmp/shot");
  std::string folder, prefix;
  int version = 0;
  ww->resolveVersionedCacheLocation(0.0, folder, prefix, version);
  EXPECT_EQ(folder, "/tmp/shot/cache/ondrix_ww/v001");
  EXPECT_EQ(prefix, "ondrix_ww");
  ww->setString(UT_StringHolder("c/"), CH_STRING_LITERAL, "cache_dir", 0, 0.0);
  ww->setInt("cache_version", 0, 0, 7);
  ww->resolveVersionedCacheLocation(0.0, folder, prefix, version);
  EXPECT_EQ(folder, "c/v007");

  // The configuration by a direct call (the node's cooks send it too: HoudiniWhitewaterBake).
  ww->setString(UT_StringHolder(dir.string()), CH_STRING_LITERAL, "cache_dir", 0, 0.0);
  ww->setInt("cache_mode", 0, 0, 3);
  int mode = -1;
  core_shim::clear();
  ASSERT_TRUE(ww->syncCacheConfig(0.0, mode, folder, prefix));
  EXPECT_EQ(mode, 3);
  core_shim::Call call;
  ASSERT_TRUE(core_shim::lastCall("ondrix_set_cache_config", call));
  const auto d = core_shim::recordAs<OndrixCacheDesc>(call);
  EXPECT_EQ(std::vector<uint32_t>({d.cache_flip, d.cache_ww, d.cache_mesh}), std::vector<uint32_t>({0, 1, 0}));
  EXPECT_EQ(d.ring_slots, 3);
  EXPECT_EQ(call.text, dir.string() + "/v007|ondrix_ww");
  const auto created = core_shim::recordAs<OndrixCacheDesc>(core_shim::callsOf("ondrix_create_cache").at(0));
  EXPECT_EQ(created.mode, 0);
  EXPECT_EQ(std::vector<uint32_t>({created.cache_flip, created.cache_ww, created.cache_mesh}),
            std::vector<uint32_t>({0, 1, 0}));

  // A clear and a bake each ask the next cook to start the simulation over. The node has no
  // source, so the bake writes no frame and says so.
  for (const char *button : {"cache_clear", "cache_save_to_disk"}) {
    SCOPED_TRACE(button);
    const bool bake = std::string(button) == "cache_save_to_disk";
    WwAccess::showingCachedFrame(*ww) = true;
    ww->setInt("cache_range", 0, 0, 3);
    ww->setInt("cache_range", 1, 0, 3);
    EXPECT_EQ(hdk_test_host::pressButton(*ww, button), bake ? 0 : 1);
    if (bake)
      EXPECT_EQ(hdk_test_host::errors(*ww),
                std::vector<std::string>{"Ondrix cache: 1 of 1 frame(s) were not written, the first at frame 3; see "
                                         "the node's warnings and its source."});
    EXPECT_TRUE(WwAccess::resetRequested(*ww));
    EXPECT_EQ(WwAccess::lastSimFrame(*ww), INT32_MIN);
    EXPECT_FALSE(WwAccess::showingCachedFrame(*ww));
  }
  EXPECT_EQ(hdk_test_host::pressButton(*ww, "ww_cache_flush"), 1);
  ww->setInt("enable", 0, 0, 0);
  EXPECT_EQ(hdk_test_host::pressButton(*ww, "cache_save_to_disk"), 0);
  EXPECT_EQ(hdk_test_host::warnings(*ww).back(), "Whitewater Enable is turned off; enable the node before caching.");
}

}  // namespace

namespace {

// A whitewater bake asks for a reset before its first cook: the node had stepped its .oxc
// frames 1 and 2, and the bake of 3..4 starts over (a reset, then the replay of frames 1..3)
// where a cook of frame 3 alone would only have stepped once; frame 4 continues. Its cooks
// configure the cache as the mesher's do.
class HoudiniWhitewaterBake : public WhitewaterNodeSession {};

TEST_F(HoudiniWhitewaterBake, FirstCookOfTheBakeStartsOver) {
  const std::string frames = writeFrames(damBreak(), "dam", 1, 4);
  node->setInt("source_mode", 0, 0, 2);
  setString("oxc_file", frames);
  setString("cache_dir", (dir / "ww").string());
  for (int frame = 1; frame <= 2; ++frame) ASSERT_TRUE(cook(frame));
  ASSERT_TRUE(errors().empty()) << errors().front();
  node->setInt("cache_range", 0, 0, 3);
  node->setInt("cache_range", 1, 0, 4);
  core_shim::clear();
  EXPECT_EQ(hdk_test_host::pressButton(*node, "cache_save_to_disk"), 1);
  ASSERT_TRUE(errors().empty()) << errors().front();
  std::vector<std::string> sequence;
  for (const core_shim::Call &c : core_shim::calls())
    if (c.name == "ondrix_ww_reset" || c.name.rfind("ondrix_ww_step_", 0) == 0) sequence.push_back(c.name);
  EXPECT_EQ(sequence, (std::vector<std::string>{"ondrix_ww_reset", "ondrix_ww_step_from_oxc", "ondrix_ww_step_from_oxc",
                                                "ondrix_ww_step_from_oxc", "ondrix_ww_step_from_oxc"}));
  EXPECT_EQ(namesIn(dir / "ww" / "v001"), (std::set<std::string>{"ondrix_ww_0003.oxc", "ondrix_ww_0004.oxc"}));
  // Each cook of the bake configured the cache in write mode with the whitewater channel; the
  // bake ends in the parameter's mode (off).
  const auto configs = core_shim::callsOf("ondrix_set_cache_config");
  ASSERT_EQ(configs.size(), 3u);
  for (size_t i = 0; i < configs.size(); ++i) {
    const auto d = core_shim::recordAs<OndrixCacheDesc>(configs[i]);
    EXPECT_EQ(d.mode, i + 1 < configs.size() ? 1 : 0) << i;
    EXPECT_EQ(std::vector<uint32_t>({d.cache_flip, d.cache_ww, d.cache_mesh}), std::vector<uint32_t>({0, 1, 0}));
    EXPECT_EQ(configs[i].text, (dir / "ww" / "v001").string() + "|ondrix_ww");
  }
}

}  // namespace
