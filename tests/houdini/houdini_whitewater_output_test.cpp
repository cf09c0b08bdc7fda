// The whitewater node's output from frames of its cache the test writes (read mode): the
// thinning by id, every particle for a render at full resolution, the ids of a frame written
// without them, the scale's fade over the end of a life, the colour modes and the groups; and
// the cache-read status text, written into the parameter only when it changes.
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <GA/GA_ElementGroup.h>
#include <GA/GA_Handle.h>
#include <OP/OP_Context.h>

#include "common/OndrixColorRamps.h"
#include "houdini_whitewater_access.h"
#include "core/cache/ondrix_cache_format.h"
#include "houdini_test_support.h"

namespace {

// The SplitMix64 finaliser the thinning keys on, written out here from its constants.
uint64_t splitMix(uint64_t id) {
  uint64_t z = (id ^ 0x8B83222DB525CD4Bull) + 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// Whitewater particles as a frame file holds them.
struct Particles {
  std::vector<float> p[3], v[3], lifeLeft, life, pscale, density;
  std::vector<uint8_t> state;
  std::vector<uint64_t> ids;  // empty: written without ids
  size_t size() const { return state.size(); }
  void add(float x, float y, float z, uint8_t s, float left, float lifetime, float scale, float dens,
           const float vel[3]) {
    p[0].push_back(x), p[1].push_back(y), p[2].push_back(z);
    for (int k = 0; k < 3; ++k) v[k].push_back(vel[k]);
    state.push_back(s), lifeLeft.push_back(left), life.push_back(lifetime), pscale.push_back(scale);
    density.push_back(dens);
  }
};

class HoudiniWhitewaterOutput : public HoudiniSession {
 protected:
  void SetUp() override {
    HoudiniSession::SetUp();
    const ::testing::TestInfo *info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir = std::filesystem::temp_directory_path() /
          ("ondrix_ww_out_" + std::string(info->name()) + "_" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    node = dynamic_cast<Maelo_Ondrix::SOP_OndrixWhitewater *>(create("maelo::ondrix_whitewater"));
    ASSERT_NE(node, nullptr);
    node->setInt("cache_mode", 0, 0, 2);
    node->setString(UT_StringHolder(dir.string()), CH_STRING_LITERAL, "cache_dir", 0, 0.0);
  }
  void TearDown() override {
    HoudiniSession::TearDown();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  // Writes the particles (positions relative to the grid corner at the origin) as frame
  // `frame` of the node's cache.
  void writeFrame(int frame, Particles w, float radius = 0.01f) {
    oxc::OxcFrameData d;
    d.frame_idx = frame;
    d.time = 0.5f;
    d.dx = 0.1f;
    d.nx = d.ny = d.nz = 10;
    for (int k = 0; k < 3; ++k) d.extent[k] = 1.0f;
    d.flags = oxc::OXC_HAS_WW | oxc::OXC_WW_EXTRA;
    d.ww_particle_radius = radius;
    d.ww_count = w.size();
    for (int k = 0; k < 3; ++k) {
      d.ww_p[k] = w.p[k].data();
      d.ww_v[k] = w.v[k].data();
    }
    d.ww_state = w.state.data();
    d.ww_life_left = w.lifeLeft.data();
    d.ww_life = w.life.data();
    d.ww_pscale = w.pscale.data();
    d.ww_density = w.density.data();
    std::vector<uint32_t> lo, hi;
    for (uint64_t id : w.ids) lo.push_back(uint32_t(id)), hi.push_back(uint32_t(id >> 32));
    if (!w.ids.empty()) d.ww_id_lo = lo.data(), d.ww_id_hi = hi.data();
    oxc::OxcWriteScratch scratch;
    std::string error;
    char name[64];
    std::snprintf(name, sizeof(name), "ondrix_ww_%04d.oxc", frame);
    ASSERT_EQ(oxc::write_frame((dir / "v001" / name).string(), d, scratch, nullptr, error, false), 0)
        << error;
  }

  const GU_Detail &cook(int frame, bool render = false) {
    node->forceRecook();
    if (render)
      EXPECT_TRUE(hdk_test_host::cookForRender(*node, (frame - 1) / 24.0));
    else {
      OP_Context context((frame - 1) / 24.0);
      EXPECT_TRUE(node->cook(context));
    }
    EXPECT_TRUE(hdk_test_host::errors(*node).empty());
    return Maelo_Ondrix::SOP_OndrixWhitewaterTestAccess::output(*node);
  }
  std::string telemetry() const {
    UT_String text;
    node->evalString(text, "info_telemetry", 0, 0);
    return text.toStdString();
  }

  Maelo_Ondrix::SOP_OndrixWhitewater *node = nullptr;
  std::filesystem::path dir;
};

std::vector<int64> idsOf(const GU_Detail &gdp) {
  std::vector<int64> ids;
  const GA_ROHandleID h(gdp.findPointAttribute("id"));
  for (GA_Index i = 0; i < gdp.getNumPoints(); ++i) ids.push_back(h.isValid() ? h.get(gdp.pointOffset(i)) : -1);
  return ids;
}

// Particles with random ids, all alive, the states 0..3 in turn.
Particles randomParticles(size_t n, uint32_t seed, float shift) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<float> u(0.05f, 0.95f);
  Particles w;
  const float vel[3] = {0.0f, 1.0f, 0.0f};
  for (size_t i = 0; i < n; ++i) {
    w.add(u(rng), u(rng) * (1.0f - shift), u(rng), uint8_t(i % 4), 0.5f, 1.0f, 0.02f, 0.5f, vel);
    // Within 52 bits: the test host keeps numeric attributes in doubles.
    w.ids.push_back(rng() >> 12);
  }
  return w;
}

// vp_ww_pct 0 shows nothing and 100 every particle; at 50 exactly the ids whose hash is below
// the half-way threshold, the same ids on the next frame, and raising the share only adds. A
// render cook at full resolution shows every particle whatever the share.
TEST_F(HoudiniWhitewaterOutput, ThinningKeepsTheSameIdsFromFrameToFrame) {
  const Particles a = randomParticles(4000, 1, 0.0f);
  Particles b = randomParticles(4000, 1, 0.2f);  // the same ids, moved
  writeFrame(1, a);
  writeFrame(2, b);
  std::set<int64> half;
  for (uint64_t id : a.ids)
    if ((splitMix(id) >> 40) < (1u << 23)) half.insert(int64(id));
  ASSERT_GT(half.size(), 1500u);
  ASSERT_LT(half.size(), 2500u);

  node->setFloat("vp_ww_pct", 0, 0, 0);
  EXPECT_EQ(cook(1).getNumPoints(), 0);
  node->setFloat("vp_ww_pct", 0, 0, 100);
  EXPECT_EQ(cook(1).getNumPoints(), 4000);
  node->setFloat("vp_ww_pct", 0, 0, 50);
  const std::vector<int64> first = idsOf(cook(1));
  EXPECT_EQ(std::set<int64>(first.begin(), first.end()), half);
  const std::vector<int64> second = idsOf(cook(2));
  EXPECT_EQ(std::set<int64>(second.begin(), second.end()), half);
  node->setFloat("vp_ww_pct", 0, 0, 75);
  const std::vector<int64> more = idsOf(cook(2));
  const std::set<int64> raised(more.begin(), more.end());
  EXPECT_GT(raised.size(), half.size());
  for (int64 id : half) EXPECT_EQ(raised.count(id), 1u);

  node->setFloat("vp_ww_pct", 0, 0, 10);
  EXPECT_EQ(cook(2, true).getNumPoints(), 4000);
  node->setInt("full_res_render", 0, 0, 0);
  EXPECT_LT(cook(2, true).getNumPoints(), 4000);
}

// A frame written without ids: 1000000000001 + index; the scale of the particle's own
// pscale untouched at 85 % of its life, x0.525 at 92.5 % and x0.05 at its end; a particle
// without a scale of its own takes the file's radius.
TEST_F(HoudiniWhitewaterOutput, IdsWithoutIdsAndTheFadeOfTheScale) {
  Particles w;
  const float vel[3] = {0.0f, 0.0f, 0.0f};
  const float lifeLeft[4] = {0.15f, 0.075f, 1e-7f, 0.5f};
  const float scales[4] = {0.02f, 0.02f, 0.02f, 0.0f};
  for (int i = 0; i < 4; ++i) w.add(0.1f * (i + 1), 0.5f, 0.5f, 1, lifeLeft[i], 1.0f, scales[i], 0.0f, vel);
  writeFrame(1, w, 0.03f);
  node->setFloat("vp_ww_pct", 0, 0, 100);
  const GU_Detail &out = cook(1);
  ASSERT_EQ(out.getNumPoints(), 4);
  EXPECT_EQ(idsOf(out), (std::vector<int64>{1000000000001, 1000000000002, 1000000000003, 1000000000004}));
  const GA_ROHandleF pscale(out.findPointAttribute("pscale"));
  const float expected[4] = {0.02f, 0.02f * 0.525f, 0.02f * 0.05f, 0.03f};
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(pscale.get(out.pointOffset(i)), expected[i], 2e-5f) << i;
}

// Colours by mode, from the node's own colours and ramp; state 3 takes the spray colour and
// joins no state group; the none mode writes no Cd.
TEST_F(HoudiniWhitewaterOutput, ColourModesAndStateGroups) {
  Particles w;
  // Speeds 2 + 0.5e-4 (half way along a 2..2 range, whose scale is 1e4), ages 0.25 of their
  // lives, densities 0.75; states 0..3.
  const float vel[3] = {0.0f, 2.00005f, 0.0f};
  for (int i = 0; i < 4; ++i) w.add(0.2f * (i + 1), 0.5f, 0.5f, uint8_t(i), 0.75f, 1.0f, 0.02f, 0.75f, vel);
  writeFrame(1, w);
  node->setFloat("vp_ww_pct", 0, 0, 100);
  node->setFloat("ww_speed_min", 0, 0, 2.0);
  node->setFloat("ww_speed_max", 0, 0, 2.0);
  auto colour = [&](const char *token) {
    return UT_Vector3F(float(node->evalFloat(token, 0, 0)), float(node->evalFloat(token, 1, 0)),
                       float(node->evalFloat(token, 2, 0)));
  };
  Maelo_Ondrix::ColorLut256 lut;
  Maelo_Ondrix::bakeColorRampLut256(node, "ww_color_ramp", 0, lut, nullptr);
  const UT_Vector3F stateColours[4] = {colour("ww_bubble_color"), colour("ww_foam_color"), colour("ww_spray_color"),
                                       colour("ww_spray_color")};
  struct Mode {
    int mode;
    float t;  // the ramp position, or -1 for the state colours
  };
  for (const Mode m : {Mode{0, -1.0f}, Mode{1, 0.5f}, Mode{2, 0.25f}, Mode{3, 0.75f}}) {
    SCOPED_TRACE(m.mode);
    node->setInt("ww_color_mode", 0, 0, m.mode);
    const GU_Detail &out = cook(1);
    const GA_ROHandleV3 cd(out.findPointAttribute("Cd"));
    ASSERT_TRUE(cd.isValid());
    for (int i = 0; i < 4; ++i) {
      const UT_Vector3F want = m.t < 0 ? stateColours[i] : Maelo_Ondrix::detail::lookupColorLut256(lut, m.t);
      const UT_Vector3F got = cd.get(out.pointOffset(i));
      for (int k = 0; k < 3; ++k) EXPECT_NEAR(got[k], want[k], 2e-3f) << i;
    }
  }
  node->setInt("ww_color_mode", 0, 0, 4);
  const GU_Detail &out = cook(1);
  EXPECT_EQ(out.findPointAttribute("Cd"), nullptr);
  EXPECT_NE(out.findPointAttribute("id"), nullptr);
  const char *groups[3] = {"ondrix_ww_bubbles", "ondrix_ww_foam", "ondrix_ww_spray"};
  for (int g = 0; g < 3; ++g) {
    const GA_PointGroup *group = out.findPointGroup(groups[g]);
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(group->entries(), 1);
    EXPECT_TRUE(group->containsOffset(out.pointOffset(g)));
  }
  EXPECT_EQ(GA_ROHandleI(out.findPointAttribute("state")).get(out.pointOffset(3)), 3);
}

// The cache-read text: counts of every live particle by state, the shown points, the frame's
// grid; a missing frame a warning and the missing text; the parameter is written only when
// the text changes.
TEST_F(HoudiniWhitewaterOutput, CacheReadStatusText) {
  writeFrame(1, randomParticles(400, 3, 0.0f));
  node->setFloat("vp_ww_pct", 0, 0, 100);
  cook(1);
  const std::string text = telemetry();
  EXPECT_EQ(text.substr(text.find('\n') + 1, text.find('\n', text.find('\n') + 1) - text.find('\n') - 1),
            "Grid: 10x10x10 (dx=0.1000 m) | Cached WW: 300 (B:100 / F:100 / S:100) | VP: 400");
  EXPECT_NE(text.find("| Ondrix Whitewater [CACHE READ]\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nFrame 1 | Read "), std::string::npos) << text;

  OP_Context context(1.0 / 24.0);  // frame 2, not on disk
  node->forceRecook();
  node->cook(context);
  const std::vector<std::string> warnings = hdk_test_host::warnings(*node);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(hdk_test_host::errors(*node).empty());
  EXPECT_EQ(Maelo_Ondrix::SOP_OndrixWhitewaterTestAccess::output(*node).getNumPoints(), 0);
  const std::string missing = telemetry();
  EXPECT_NE(missing.find("| Ondrix Whitewater [CACHE READ: MISSING]\nFrame 2 | " + warnings[0] + "\n"),
            std::string::npos)
      << missing;
  // The same text again leaves the parameter alone (a mark set in it stays).
  node->setString(UT_StringHolder("mark"), CH_STRING_LITERAL, "info_telemetry", 0, 0.0);
  node->forceRecook();
  node->cook(context);
  EXPECT_EQ(telemetry(), "mark");
}

}  // namespace
