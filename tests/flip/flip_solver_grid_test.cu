// Tests of the shared MAC-grid helpers that the particle phases sample with: the clamped floor
// at the edges of its range, and the known-stencil cell bits, which let a sampler skip the
// face flags and must never claim a stencil that touches an unknown face.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "core/fields/flip_solver_grid.cuh"

namespace {

using namespace flip_grid;

TEST(FlipGrid, FloorClampedAtTheEdgesOfItsRange) {
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    float g;
    int lo, hi, want;
  };
  const Case cases[] = {{0.0f, 0, 5, 0},   {0.999f, 0, 5, 0}, {1.0f, 0, 5, 1},  {4.5f, 0, 5, 4},  {5.0f, 0, 5, 5},
                        {5.99f, 0, 5, 5},  {7.0f, 0, 5, 5},   {-0.2f, 0, 5, 0}, {-3.0f, 0, 5, 0}, {inf, 0, 5, 5},
                        {-inf, 0, 5, 0},   {nan, 0, 5, 0},    {2.5f, 2, 4, 2},  {1.9f, 2, 4, 2},  {1e30f, 0, 0, 0},
                        {-0.5f, -2, 3, -1}, {-1.0f, -2, 3, -1}, {-7.0f, -2, 3, -2}, {nan, -2, 3, -2}};
  for (const Case& c : cases)
    EXPECT_EQ(floor_clamped(c.g, c.lo, c.hi), c.want) << "g " << c.g << " in [" << c.lo << ", " << c.hi << "]";
}

// Random face flags and points in and around the grid (on faces and cell centres too): where
// a cell's bit is set, every face of that stencil is known and the plain trilinear sum is the
// known-face sample; with every face known every cell has all three bits.
TEST(FlipGrid, KnownStencilBitsNeverCoverAnUnknownFace) {
  struct Dims {
    int nx, ny, nz;
  };
  const Dims grids[] = {{6, 5, 4}, {1, 3, 2}, {2, 1, 1}};
  uint32_t state = 2024u;
  auto rnd = [&] {
    state = state * 1664525u + 1013904223u;
    return (float)(state >> 8) / 16777216.0f;
  };
  const float dx = 0.25f;
  for (const Dims& d : grids) {
    for (const float known_share : {1.0f, 0.93f, 0.6f}) {
      std::vector<uint8_t> flags[3];
      std::vector<float> vel[3];
      for (int a = 0; a < 3; ++a) {
        const size_t nf = (size_t)(d.nx + (a == 0)) * (d.ny + (a == 1)) * (d.nz + (a == 2));
        for (size_t f = 0; f < nf; ++f) {
          flags[a].push_back(rnd() < known_share ? FACE_KNOWN : 0);
          vel[a].push_back(rnd() - 0.5f);
        }
      }
      const uint8_t* const fl[3] = {flags[0].data(), flags[1].data(), flags[2].data()};
      int covered = 0;
      for (int q = 0; q < 3000; ++q) {
        float p[3];
        const int n[3] = {d.nx, d.ny, d.nz};
        for (int a = 0; a < 3; ++a) {
          const float span = (float)n[a] * dx;
          p[a] = (q % 3 == 0) ? 0.5f * dx * std::floor(rnd() * (2.0f * n[a] + 3.0f) - 1.0f)  // faces, centres
                              : -0.3f * dx + rnd() * (span + 0.6f * dx);
        }
        FaceStencil st[3];
        face_stencils(p[0], p[1], p[2], d.nx, d.ny, d.nz, dx, st);
        const unsigned bits = known_stencil_bits(st[0].i, st[1].j, st[2].k, d.nx, d.ny, d.nz, fl);
        if (known_share == 1.0f) EXPECT_EQ(bits, 7u);
        for (int a = 0; a < 3; ++a) {
          if (!((bits >> a) & 1u)) continue;
          ++covered;
          int idx[8];
          stencil_faces(st[a], idx);
          for (int t = 0; t < 8; ++t)
            ASSERT_TRUE(flags[a][idx[t]] & FACE_KNOWN)
                << "grid " << d.nx << "x" << d.ny << "x" << d.nz << " axis " << a << " point " << p[0] << " " << p[1]
                << " " << p[2];
          float ws = 0.0f;
          EXPECT_EQ(trilinear_at(st[a], idx, vel[a].data()), sample_known(st[a], vel[a].data(), fl[a], nullptr, ws));
          EXPECT_EQ(ws, 1.0f);
        }
      }
      if (known_share > 0.9f) EXPECT_GT(covered, 0);
    }
  }
}

}  // namespace
