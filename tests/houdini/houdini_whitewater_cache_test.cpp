// The whitewater node's own cache in its cook: frames written with the whitewater's simulated
// time, played back without cooking the inputs or touching the whitewater, a simulating cook
// after playback stepping again, a bake read back as it was cooked, nothing lost when the
// baking process is killed, and the cook's report of writes that failed.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <set>
#include <thread>

#include "cache_write_failure_checks.h"
#include "houdini_whitewater_support.h"
#include "whitewater_bake_scene.h"

extern char **environ;

namespace {

class HoudiniWhitewaterNodeCache : public WhitewaterNodeSession {
 protected:
  // Replaces the session's node by the bake scene's.
  void useBakeScene(int cacheMode) {
    hdk_test_host::destroyNode(node);
    node = dynamic_cast<Maelo_Ondrix::SOP_OndrixWhitewater *>(buildWhitewaterBakeScene(dir.string(), cacheMode));
    ASSERT_NE(node, nullptr);
  }
  // Frame f of the node's cache (version 1, default prefix).
  std::filesystem::path cacheFrame(int f) const {
    char name[64];
    std::snprintf(name, sizeof(name), "ondrix_ww_%04d.oxc", f);
    return dir / "v001" / name;
  }
};

// Write mode stamps each frame with the whitewater's simulated time; read mode then shows the
// frames without calling the whitewater and without cooking input 0; a simulating cook after
// a shown frame shows the whitewater at that frame again without stepping it a second time.
TEST_F(HoudiniWhitewaterNodeCache, WrittenWithTheSimulatedTimeAndPlayedBackAlone) {
  useBakeScene(1);
  for (int frame = 1; frame <= 4; ++frame) {
    SCOPED_TRACE(frame);
    core_shim::clear();
    ASSERT_TRUE(cook(frame));
    ASSERT_TRUE(errors().empty()) << errors()[0];
    OndrixTelemetryInfo info;
    std::memset(&info, 0, sizeof(info));
    info.struct_size = sizeof(info);
    ASSERT_EQ(ondrix_whitewater_get_telemetry(Access::whitewater(*node), &info), ONDRIX_OK);
    const std::vector<core_shim::Call> writes = core_shim::callsOf("ondrix_cache_write_frame_signed");
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].args.at(0), frame);
    EXPECT_FLOAT_EQ(writes[0].args.at(1), static_cast<float>(info.sim_time_s));
    EXPECT_FLOAT_EQ(writes[0].args.at(1), frame / 24.0f);
  }
  const GA_Size shown = output().getNumPoints();
  ASSERT_GT(shown, 0);
  EXPECT_EQ(hdk_test_host::pressButton(*node, "ww_cache_flush"), 1);

  node->setInt("cache_mode", 0, 0, 2);
  OP_Node *points = node->getInput(0);
  hdk_test_host::clearCookCounts(*points);
  points->forceRecook();
  core_shim::clear();
  ASSERT_TRUE(cook(4));
  EXPECT_EQ(hdk_test_host::cookCount(*points), 0);
  for (const core_shim::Call &c : core_shim::calls())
    EXPECT_TRUE(c.name.find("_ww_") == std::string::npos && c.name.find("whitewater") == std::string::npos) << c.name;
  EXPECT_EQ(output().getNumPoints(), shown);
  EXPECT_TRUE(Access::showingCachedFrame(*node));

  node->setInt("cache_mode", 0, 0, 0);
  core_shim::clear();
  ASSERT_TRUE(cook(4));
  EXPECT_TRUE(core_shim::callsOf("ondrix_ww_reset").empty());
  EXPECT_TRUE(wwSteps().empty());
  EXPECT_EQ(core_shim::callsOf("ondrix_whitewater_update_params").size(), 1u);
  EXPECT_EQ(output().getNumPoints(), shown);
  EXPECT_FALSE(Access::showingCachedFrame(*node));
}

// A bake of 1..12 read back: every frame on disk, and the last one's points as the bake left
// them in the output (ids as a set; P, v, state and life by id).
TEST_F(HoudiniWhitewaterNodeCache, BakeReadsBackAsBaked) {
  useBakeScene(0);
  ASSERT_EQ(hdk_test_host::pressButton(*node, "cache_save_to_disk"), 1) << errors()[0];
  struct Point {
    UT_Vector3 p, v;
    int state;
    float life;
  };
  auto byId = [&] {
    std::map<int64, Point> points;
    const GU_Detail &out = output();
    const GA_ROHandleID id(out.findPointAttribute("id"));
    const GA_ROHandleV3 v(out.findPointAttribute("v"));
    const GA_ROHandleI state(out.findPointAttribute("state"));
    const GA_ROHandleF life(out.findPointAttribute("life"));
    for (GA_Index i = 0; i < out.getNumPoints(); ++i) {
      const GA_Offset off = out.pointOffset(i);
      points[id.get(off)] = {out.getPos3(off), v.get(off), state.get(off), life.get(off)};
    }
    return points;
  };
  const std::map<int64, Point> baked = byId();
  ASSERT_GT(baked.size(), 0u);
  for (int frame = 1; frame <= 12; ++frame) EXPECT_TRUE(std::filesystem::exists(cacheFrame(frame))) << frame;

  node->setInt("cache_mode", 0, 0, 2);
  ASSERT_TRUE(cook(12));
  const std::map<int64, Point> read = byId();
  ASSERT_EQ(read.size(), baked.size());
  for (const auto &[id, want] : baked) {
    const auto it = read.find(id);
    ASSERT_NE(it, read.end()) << id;
    EXPECT_EQ(it->second.p, want.p) << id;
    EXPECT_EQ(it->second.v, want.v) << id;
    EXPECT_EQ(it->second.state, want.state) << id;
    EXPECT_EQ(it->second.life, want.life) << id;
  }
}

// Two whitewater nodes writing one cache folder and prefix: each cook of either warns, naming
// the other; another File Prefix ends it.
TEST_F(HoudiniWhitewaterNodeCache, AnotherNodeSetToTheSameFolderIsAWarning) {
  useBakeScene(1);
  OP_Node *other = hdk_test_host::createNode("maelo::ondrix_whitewater", "ww_other");
  other->setString(UT_StringHolder(dir.string()), CH_STRING_LITERAL, "cache_dir", 0, 0.0);
  other->setInt("cache_mode", 0, 0, 1);
  auto shared = [&](const char *name) {
    return "Ondrix cache: node \"" + std::string(name) + "\" is also set to the cache folder " + (dir / "v001").string() +
           " with the prefix \"ondrix_ww\": each node's frames replace or pass for the other's. Give one of them "
           "another Cache Directory, File Prefix or Cache Version.";
  };
  OP_Context first(0.0);
  other->cook(first);  // without a source: its cache is set up all the same
  ASSERT_TRUE(cook(1)) << errors()[0];
  EXPECT_EQ(warnings(), std::vector<std::string>{shared("ww_other")});
  other->cook(first);
  const std::vector<std::string> otherWarnings = hdk_test_host::warnings(*other);
  EXPECT_NE(std::find(otherWarnings.begin(), otherWarnings.end(), shared("ww")), otherWarnings.end());

  other->setString(UT_StringHolder("elsewhere"), CH_STRING_LITERAL, "cache_prefix", 0, 0.0);
  ASSERT_TRUE(cook(2)) << errors()[0];
  EXPECT_TRUE(warnings().empty()) << warnings()[0];
}

// Writes that fail in the background, on a file size cap and in a cache folder under a regular
// file, show in the next cook's warning and in the status text.
TEST_F(HoudiniWhitewaterNodeCache, EachCookReportsTheWritesThatFailedBeforeIt) {
  for (const cache_write_failures::Case &c : cache_write_failures::kCases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path base = cache_write_failures::refusingFolder(c, dir, "ww");
    hdk_test_host::destroyNode(node);
    node = dynamic_cast<Maelo_Ondrix::SOP_OndrixWhitewater *>(buildWhitewaterBakeScene(base.string(), 1));
    ASSERT_NE(node, nullptr);
    cache_write_failures::expectEachCookReportsTheFrameBefore(
        c, {[&](int frame) { return cook(frame); }, [&] { return warnings(); }, [&] { return Access::cache(*node); },
            [&] { return telemetry(); }, base / "v001", "ondrix_ww"});
    EXPECT_NE(telemetry().find("\n[CACHE WRITE: written=0, failed="), std::string::npos) << telemetry();
  }
}

// A helper process baking 1..12 is killed once five frames are on disk: every frame file it
// left reads back whole, and cooking 1..12 in auto mode completes the set and sweeps the
// temporary file the killed writer left.
TEST_F(HoudiniWhitewaterNodeCache, NothingBakedIsLostAcrossAKill) {
  namespace fs = std::filesystem;
  auto frameFile = [&](int f) { return cacheFrame(f); };
  const std::string folder = dir.string();
  // The helper bakes the frames over and over, so that it is still baking when five frames
  // are seen, however late this process polls.
  char *argv[] = {const_cast<char *>(ONDRIX_BAKE_HELPER), const_cast<char *>(folder.c_str()),
                  const_cast<char *>("whitewater"), const_cast<char *>("1000"), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, ONDRIX_BAKE_HELPER, nullptr, nullptr, argv, environ), 0);
  bool killed = false;
  for (;;) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) break;  // finished before the kill
    int frames = 0;
    for (int f = 1; f <= 12; ++f) frames += fs::exists(frameFile(f));
    if (frames >= 5) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      killed = WIFSIGNALED(status);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(killed) << "the helper finished before the kill";

  OndrixCacheHandle reader = nullptr;
  OndrixCacheDesc d;
  ondrix_default_cache_desc(&d);
  ASSERT_EQ(ondrix_create_cache(liquidContext, &d, &reader), ONDRIX_OK);
  caches.push_back(reader);
  int present = 0;
  for (int f = 1; f <= 12; ++f) {
    if (!fs::exists(frameFile(f))) continue;
    ++present;
    OndrixCacheFrameView v;
    std::memset(&v, 0, sizeof(v));
    v.struct_size = sizeof(v);
    EXPECT_EQ(ondrix_cache_read_file(reader, frameFile(f).string().c_str(), &v), ONDRIX_OK)
        << f << ": " << ondrix_get_last_error();
    EXPECT_EQ(v.frame_idx, f);
  }
  EXPECT_GE(present, 5);

  useBakeScene(3);
  for (int f = 1; f <= 12; ++f) ASSERT_TRUE(cook(f)) << f;
  EXPECT_EQ(hdk_test_host::pressButton(*node, "ww_cache_flush"), 1);
  for (int f = 1; f <= 12; ++f) EXPECT_TRUE(fs::exists(frameFile(f))) << f;
  for (const auto &entry : fs::directory_iterator(frameFile(1).parent_path())) {
    const std::string name = entry.path().filename().string();
    EXPECT_FALSE(name.size() > 4 && name.compare(name.size() - 4, 4, ".tmp") == 0) << name;
  }
}

}  // namespace
