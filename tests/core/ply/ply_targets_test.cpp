// Target-2 folders and file names, and the whitewater groups with their sizes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/cache/ondrix_ply.h"

using namespace ply;

namespace {

TEST(PlyTargets, ExportFolderOfAPath) {
  const struct {
    const char* path;
    const char* folder;
  } rows[] = {
      {"out/frame.ply", "out"},
      {"frame.ply", "."},
      {"out/frame.PLY", "out/frame.PLY"},  // the extension compares exactly
      {"out", "out"},
      {"/abs/out/x.ply", "/abs/out"},
      {"out/.ply", "out/.ply"},  // a hidden name has no extension
      {"out/a.b.ply", "out"},
      {"out/frame.plyx", "out/frame.plyx"},
  };
  for (const auto& r : rows) EXPECT_EQ(export_folder(r.path), r.folder) << r.path;
}

TEST(PlyTargets, FileNames) {
  EXPECT_EQ(export_file_name("flip", 7), "flip_0007.ply");
  EXPECT_EQ(export_file_name("spray_mist", 7), "spray_mist_0007.ply");
  EXPECT_EQ(export_file_name("flip", 12345), "flip_12345.ply");
  EXPECT_EQ(export_file_name("flip", -1), "flip_-001.ply");
  EXPECT_EQ(export_file_name("bubbles", 0), "bubbles_0000.ply");
}

// One table of particles against the size formulas, R = 0.01. Seeds: 0 gives F = 0 and hash
// 0 (small spray unless every spray particle is large); 255 gives F = 1; 8192 gives F = 1/255
// (the shifted bits count); 256 gives F = 0 and hash 0.787 (large at the default 0.78).
// Remaining life 1 of 1 fades to 1, 0.175 of 1 to 0.5 (smoothstep at half of 0.35).
struct Particle {
  uint8_t state;
  float life, life_left;
  uint32_t seed;
};

struct Expected {
  int group;  // 0 foam ("ww"), 1 bubbles, 2 spray, -1 skipped
  float age;
  float pscale_over_r;
};

TEST(PlyTargets, WhitewaterGroupsAndSizes) {
  const float kF8192 = 1.0f / 255.0f;
  struct Row {
    const char* name;
    Particle p;
    float large_fraction;
    Expected e;
  } rows[] = {
      {"foam F0 fade 1", {kWwFoam, 1.0f, 1.0f, 0}, 0.78f, {0, 0.0f, 0.75f}},
      {"foam F1 fade 1", {kWwFoam, 2.0f, 1.0f, 255}, 0.78f, {0, 1.0f, 1.4f}},
      {"foam F0 fade 0.5", {kWwFoam, 1.0f, 0.175f, 0}, 0.78f, {0, 0.825f, 0.75f * (0.55f * 0.5f + 0.45f)}},
      {"foam at 35 % remaining", {kWwFoam, 1.0f, 0.35f, 0}, 0.78f, {0, 0.65f, 0.75f}},
      {"foam with its shifted seed bits", {kWwFoam, 1.0f, 1.0f, 8192}, 0.78f, {0, 0.0f, 0.65f * kF8192 + 0.75f}},
      {"foam with no life left is skipped", {kWwFoam, 1.0f, 0.0f, 0}, 0.78f, {-1, 0, 0}},
      {"bubble with negative life left is skipped", {kWwBubble, 1.0f, -1.0f, 0}, 0.78f, {-1, 0, 0}},
      {"bubble F0 fade 1", {kWwBubble, 1.0f, 1.0f, 0}, 0.78f, {1, 0.0f, 0.65f}},
      {"bubble F1 fade 0.5", {kWwBubble, 1.0f, 0.175f, 255}, 0.78f, {1, 0.825f, 1.2f * 0.75f}},
      {"bubble of life 0 (taken as 0.001)", {kWwBubble, 0.0f, 0.5f, 0}, 0.78f, {1, 0.0f, 0.65f}},
      {"spray small at the default share", {kWwSpray, 1.0f, 1.0f, 0}, 0.78f, {2, 0.0f, 0.55f}},
      {"spray large at the default share", {kWwSpray, 1.0f, 1.0f, 256}, 0.78f, {2, 0.0f, 1.1f}},
      {"spray share 0: all small", {kWwSpray, 1.0f, 1.0f, 256}, 0.0f, {2, 0.0f, 0.55f}},
      {"spray share 1: all large", {kWwSpray, 1.0f, 1.0f, 0}, 1.0f, {2, 0.0f, 1.1f}},
      {"spray large F1 fade 0.5", {kWwSpray, 1.0f, 0.175f, 255}, 1.0f, {2, 0.825f, 1.8f * 0.725f}},
      {"spray small F1 fade 0.5", {kWwSpray, 1.0f, 0.175f, 255}, 0.0f, {2, 0.825f, 1.0f * 0.75f}},
      {"unknown state is skipped", {3, 1.0f, 1.0f, 0}, 0.78f, {-1, 0, 0}},
  };
  const float r = 0.01f;
  for (const Row& row : rows) {
    const float px = 1.0f, py = 2.0f, pz = 3.0f, vx = 4.0f, vy = 5.0f, vz = 6.0f;
    WhitewaterParticles ww;
    ww.x = &px;
    ww.y = &py;
    ww.z = &pz;
    ww.vx = &vx;
    ww.vy = &vy;
    ww.vz = &vz;
    ww.life = &row.p.life;
    ww.life_left = &row.p.life_left;
    ww.state = &row.p.state;
    ww.seed = &row.p.seed;
    ww.count = 1;
    ww.radius = r;
    ww.large_pscale_fraction = row.large_fraction;
    Grp groups[3];
    sort_whitewater_groups(ww, groups[0], groups[1], groups[2]);
    for (int g = 0; g < 3; ++g) {
      ASSERT_EQ(groups[g].size(), g == row.e.group ? 1u : 0u) << row.name << ": group " << g;
    }
    if (row.e.group < 0) continue;
    const Grp& got = groups[row.e.group];
    EXPECT_NEAR(got.pscale[0], row.e.pscale_over_r * r, 1e-6f * r) << row.name;
    EXPECT_NEAR(got.age[0], row.e.age, 1e-6f) << row.name;
    EXPECT_EQ(got.x[0], px);
    EXPECT_EQ(got.y[0], py);
    EXPECT_EQ(got.z[0], pz);
    EXPECT_EQ(got.vx[0], vx);
    EXPECT_EQ(got.vy[0], vy);
    EXPECT_EQ(got.vz[0], vz);
  }
}

TEST(PlyTargets, GroupsKeepCaptureOrderAndTargetOneKeepsEveryParticle) {
  // Foam, spray, dead foam, foam, bubble: the live foam keep their order.
  const std::vector<float> x{0, 1, 2, 3, 4}, life{1, 1, 1, 1, 2}, left{1, 1, 0, 0.5f, 0.5f};
  const std::vector<uint8_t> state{kWwFoam, kWwSpray, kWwFoam, kWwFoam, kWwBubble};
  const std::vector<uint32_t> seed{1, 2, 3, 4, 5};
  WhitewaterParticles ww;
  ww.x = ww.y = ww.z = x.data();
  ww.life = life.data();
  ww.life_left = left.data();
  ww.state = state.data();
  ww.seed = seed.data();
  ww.count = x.size();
  Grp foam, bubbles, spray;
  bubbles.x.assign(9, 1.0f);  // cleared first
  sort_whitewater_groups(ww, foam, bubbles, spray);
  EXPECT_EQ(foam.x, (std::vector<float>{0, 3}));
  EXPECT_EQ(foam.vx, (std::vector<float>{0, 0}));  // no velocities captured
  EXPECT_EQ(spray.x, (std::vector<float>{1}));
  EXPECT_EQ(bubbles.x, (std::vector<float>{4}));
  EXPECT_EQ(bubbles.age, (std::vector<float>{1.5f}));

  // Target 1: an age for every particle, dead ones included.
  std::vector<float> age;
  whitewater_ages(ww, age);
  EXPECT_EQ(age, (std::vector<float>{0, 0, 1, 0.5f, 1.5f}));
  ww.life = nullptr;
  whitewater_ages(ww, age);
  EXPECT_EQ(age, (std::vector<float>(5, 0.0f)));
}

}  // namespace
