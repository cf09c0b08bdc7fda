// The liquid-grid block of .oxc frames: the solver's face velocities, their stash, face flags
// and level set round-trip exactly (the level set from the block or from the phi block), the
// rest of the file reads as without it, the block stores only bricks that differ from an empty
// grid, a damaged block is refused with its own message, and grids the reader would refuse
// are left out of a frame that is still written.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "oxc_test_util.h"

namespace {

constexpr int kNx = 11, kNy = 9, kNz = 19;  // sides that are not multiples of the brick
constexpr float kFar = 0.3f;

// Dense grids of a small "solver": a liquid slab in the low corner (the first quarter of the
// cells, k < 5) with flagged faces around it (k < 7), and one flagged face far from it (the
// last u face, k = 18), which the block leaves out.
struct Grids {
  std::vector<float> vel[3], old[3], phi;
  std::vector<uint8_t> flags[3];
  Grids() {
    uint64_t faces[3], cells = 0;
    oxc::liquid_face_counts(kNx, kNy, kNz, faces, cells);
    for (int a = 0; a < 3; ++a) {
      vel[a].assign(faces[a], 0.0f);
      old[a].assign(faces[a], 0.0f);
      flags[a].assign(faces[a], 0);
      for (uint64_t f = 0; f < faces[a]; f += 7 + a) {
        if (f % 5 == 0) continue;
        if (f > faces[a] / 3) break;
        vel[a][f] = 0.25f * float(a + 1) - 0.001f * float(f);
        old[a][f] = -0.5f * float(f % 13);
        flags[a][f] = f % 3 == 0 ? 3 : 1;
      }
    }
    vel[0][faces[0] - 1] = 0.5f;  // the last u face (i = nx, k = nz - 1)
    old[0][faces[0] - 1] = 1.5f;
    flags[0][faces[0] - 1] = 3;
    phi.assign(cells, kFar);
    for (uint64_t c = 0; c < cells / 4; ++c) phi[c] = -0.01f * float(c % 17);
  }
  oxc::OxcLiquidGridsView view(bool with_phi) const {
    oxc::OxcLiquidGridsView v;
    for (int a = 0; a < 3; ++a) {
      v.vel[a] = vel[a].data();
      v.vel_old[a] = old[a].data();
      v.flags[a] = flags[a].data();
    }
    v.phi = with_phi ? phi.data() : nullptr;
    v.gravity_y = -7.5f;
    return v;
  }
};

template <class T>
bool same_bits(const std::vector<T>& a, const std::vector<T>& b) {
  // memcmp takes no null pointer, which an empty vector may hold.
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0);
}

// A frame of a few FLIP particles on the grid, with the grids (null: without) and, when asked,
// the level set in the phi block.
int write(const std::string& path, const oxc::OxcLiquidGridsView* liquid, const Grids& g, bool phi_block,
          std::string& error) {
  std::vector<float> p[3], v[3];
  for (int i = 0; i < 5; ++i)
    for (int a = 0; a < 3; ++a) p[a].push_back(0.05f * float(i + a)), v[a].push_back(float(i - a));
  oxc::OxcFrameData f;
  f.frame_idx = 3;
  f.time = 0.125f;
  f.dx = 0.1f;
  f.nx = kNx, f.ny = kNy, f.nz = kNz;
  f.flags = oxc::OXC_HAS_FLIP | oxc::OXC_HAS_LIQUID_GRIDS;
  f.flip_count = 5;
  for (int a = 0; a < 3; ++a) f.flip_p[a] = p[a].data(), f.flip_v[a] = v[a].data();
  if (phi_block) {
    f.phi = g.phi.data();
    f.flags |= oxc::OXC_HAS_NB_PHI;
  }
  f.liquid = liquid;
  oxc::OxcWriteScratch scratch;
  return oxc::write_frame(path, f, scratch, nullptr, error, false);
}

struct Read {
  int rc = 0;
  std::string error;
  oxc::OxcReadBuffers b;
  oxc::OxcReadInfo info;
};
Read read(const std::string& path) {
  Read r;
  r.rc = oxc::read_file(path, r.b, r.info, r.error);
  return r;
}

TEST(OxcLiquidGrids, SolverGridsRoundTripExactlyAndTheRestReadsAsWithout) {
  oxc_test::TempDir dir;
  const Grids g;
  struct Case {
    const char* name;
    bool phi_block;  // the level set rides in the phi block, not in the grids' block
  };
  for (const Case& c : {Case{"level set in the block", false}, Case{"level set in the phi block", true}}) {
    SCOPED_TRACE(c.name);
    const oxc::OxcLiquidGridsView view = g.view(!c.phi_block);
    std::string error;
    const std::string with = dir.file("with.oxc"), without = dir.file("without.oxc");
    ASSERT_EQ(write(with, &view, g, c.phi_block, error), 0) << error;
    ASSERT_EQ(write(without, nullptr, g, c.phi_block, error), 0) << error;
    Read a = read(with), b = read(without);
    ASSERT_EQ(a.rc, 0) << a.error;
    ASSERT_EQ(b.rc, 0) << b.error;
    EXPECT_TRUE(a.info.has_liquid);
    EXPECT_FALSE(b.info.has_liquid);
    EXPECT_EQ(b.info.header.flags & oxc::OXC_HAS_LIQUID_GRIDS, 0u);
    for (int k = 0; k < 3; ++k) {
      EXPECT_TRUE(same_bits(a.b.flip_p[k], b.b.flip_p[k]));
      EXPECT_TRUE(same_bits(a.b.flip_v[k], b.b.flip_v[k]));
    }
    EXPECT_TRUE(same_bits(a.b.phi, b.b.phi));
    EXPECT_EQ(a.info.liquid.gravity_y, -7.5f);

    oxc::OxcDenseLiquid d;
    ASSERT_TRUE(oxc::unpack_liquid_grids(a.info, a.b, d));
    Grids near = g;  // what the block keeps: all but the far face
    near.vel[0].back() = near.old[0].back() = 0.0f;
    near.flags[0].back() = 0;
    for (int k = 0; k < 3; ++k) {
      EXPECT_TRUE(same_bits(d.vel[k], near.vel[k])) << k;
      EXPECT_TRUE(same_bits(d.vel_old[k], near.old[k])) << k;
      EXPECT_TRUE(same_bits(d.flags[k], near.flags[k])) << k;
    }
    EXPECT_TRUE(same_bits(d.phi, c.phi_block ? a.b.phi : g.phi));
    EXPECT_FALSE(oxc::unpack_liquid_grids(b.info, b.b, d));

    // Only the bricks near the liquid are stored: the high ones are not.
    const uint64_t edge = oxc::kLiquidBrick;
    const uint64_t total = ((kNx + edge) / edge) * ((kNy + edge) / edge) * ((kNz + edge) / edge);
    EXPECT_GT(a.info.liquid.brick_count, 0u);
    EXPECT_LT(a.info.liquid.brick_count, total);

    // A reader that skips the block (its flag bit unknown to it) reads the rest unchanged:
    // the block lies after every other one.
    std::vector<uint8_t> bytes = oxc_test::read_bytes(with);
    oxc_test::put<uint32_t>(bytes, offsetof(oxc::OxcHeader, flags),
                            a.info.header.flags & ~uint32_t(oxc::OXC_HAS_LIQUID_GRIDS));
    const std::string skipped = dir.file("skipped.oxc");
    oxc_test::write_bytes(skipped, bytes);
    Read s = read(skipped);
    ASSERT_EQ(s.rc, 0) << s.error;
    EXPECT_FALSE(s.info.has_liquid);
    for (int k = 0; k < 3; ++k) EXPECT_TRUE(same_bits(s.b.flip_p[k], b.b.flip_p[k]));
    EXPECT_TRUE(same_bits(s.b.phi, b.b.phi));
  }
}

TEST(OxcLiquidGrids, ADamagedBlockIsRefusedWithItsOwnMessage) {
  oxc_test::TempDir dir;
  const Grids g;
  const oxc::OxcLiquidGridsView view = g.view(true);
  const std::string good = dir.file("good.oxc");
  std::string error;
  ASSERT_EQ(write(good, &view, g, false, error), 0) << error;
  Read r = read(good);
  ASSERT_EQ(r.rc, 0) << r.error;
  const std::vector<uint8_t> bytes = oxc_test::read_bytes(good);
  // The block starts after the FLIP block (5 particles of 32 bytes).
  const size_t block = oxc::align8(oxc::kHeaderSize + 5 * 32);
  ASSERT_EQ(oxc_test::get<uint32_t>(bytes, block), oxc::kLiquidGridsTag);
  const size_t bricks = block + sizeof(oxc::OxcLiquidGridsHeader);
  const size_t values = bricks + oxc::align8(4 * uint64_t(r.info.liquid.brick_count));
  struct Damage {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> apply;
    const char* message;
  };
  const std::vector<Damage> damages = {
      {"another tag", [&](std::vector<uint8_t>& b) { oxc_test::put<uint32_t>(b, block, 0x12345678u); },
       "Invalid liquid grid block in .oxc file: "},
      {"more bricks than the file holds",
       [&](std::vector<uint8_t>& b) { oxc_test::put<uint32_t>(b, block + 8, r.info.liquid.brick_count + 1); },
       "Invalid liquid grid block in .oxc file: "},
      {"bricks out of order",
       [&](std::vector<uint8_t>& b) {
         oxc_test::put<uint32_t>(b, bricks + 4, oxc_test::get<uint32_t>(b, bricks));
       },
       "Invalid liquid grid block in .oxc file: "},
      {"a brick beyond the grid", [&](std::vector<uint8_t>& b) { oxc_test::put<uint32_t>(b, bricks, 1000000u); },
       "Invalid liquid grid block in .oxc file: "},
      {"a velocity that is not finite",
       [&](std::vector<uint8_t>& b) { oxc_test::put<float>(b, values + 4, std::nanf("")); },
       "Non-finite liquid grid values in .oxc file: "},
      {"no level set anywhere",
       [&](std::vector<uint8_t>& b) { oxc_test::put<uint32_t>(b, block + 12, 0u); },
       "Invalid liquid grid block in .oxc file: "},
  };
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.name);
    std::vector<uint8_t> b = bytes;
    d.apply(b);
    const std::string path = dir.file("damaged.oxc");
    oxc_test::write_bytes(path, b);
    Read x = read(path);
    EXPECT_EQ(x.rc, ONDRIX_ERR_IO_FAILURE);
    EXPECT_EQ(x.error, std::string(d.message) + path);
  }
}

TEST(OxcLiquidGrids, GridsTheReaderWouldRefuseAreLeftOutOfAFrameStillWritten) {
  oxc_test::TempDir dir;
  Grids g;
  g.vel[1][3] = std::numeric_limits<float>::infinity();
  const oxc::OxcLiquidGridsView view = g.view(true);
  const std::string path = dir.file("left_out.oxc");
  std::string error;
  ASSERT_EQ(write(path, &view, g, false, error), 0) << error;
  Read r = read(path);
  ASSERT_EQ(r.rc, 0) << r.error;
  EXPECT_FALSE(r.info.has_liquid);
  EXPECT_EQ(r.info.header.flags & oxc::OXC_HAS_LIQUID_GRIDS, 0u);
  EXPECT_EQ(r.info.flip_count, 5u);
}

}  // namespace
