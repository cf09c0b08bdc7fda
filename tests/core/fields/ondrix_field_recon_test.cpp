// Field reconstructor: the order-preserving keys, the level set of a particle sphere against
// an independent host computation, particles that must not count, the uploads (origin
// handling, scales, count cut), refused grids, buffer growth and release, and allocation
// failures that leave a usable state.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

#include "core/api/ondrix_core_internal.h"
#include "core/fields/ondrix_field_recon_detail.cuh"
#include "core/device/ondrix_ordered_key.cuh"
#include "fields/field_recon_test_support.h"

using namespace ondrix_test;
namespace cht = cuda_host::testing;

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr double kR = 0.6;  // particle radius of the splat in cells

TEST(OrderedKey, IntegerOrderIsFloatOrderAndDecodes) {
  const float sorted[] = {-kInf, -3.0e38f, -1.0f, -1e-30f, -1e-45f, 0.0f, 1e-45f, 1e-30f, 1.0f, 3.0e38f, kInf};
  for (size_t i = 0; i < sizeof(sorted) / sizeof(sorted[0]); ++i) {
    EXPECT_EQ(float_of_ordered_key(ordered_key_of(sorted[i])), sorted[i]) << sorted[i];
    if (i > 0) EXPECT_LT(ordered_key_of(sorted[i - 1]), ordered_key_of(sorted[i])) << sorted[i];
  }
  // Both zeros share key 0, which decodes as +0.
  EXPECT_EQ(ordered_key_of(-0.0f), 0);
  EXPECT_FALSE(std::signbit(float_of_ordered_key(ordered_key_of(-0.0f))));
}

// ---- Level set -------------------------------------------------------------------------------

struct SphereCase {
  static constexpr int nx = 34, ny = 32, nz = 36;  // unequal sides catch swapped axes
  static constexpr float dx = 0.05f;
  const float c[3] = {17 * dx, 16 * dx, 18 * dx};
  const float radius = 10 * dx;
};

// Distance from each cell centre to the nearest particle, exact where it is at most dx (a
// particle that close lies in the 3 x 3 x 3 bins around the cell), +inf elsewhere.
std::vector<double> nearest_particle_within_a_cell(const Particles& p, int nx, int ny, int nz, float dx) {
  std::vector<std::vector<size_t>> bins((size_t)nx * ny * nz);
  for (size_t q = 0; q < p.size(); ++q) {
    const int i = (int)std::floor(p.x[q] / dx), j = (int)std::floor(p.y[q] / dx), k = (int)std::floor(p.z[q] / dx);
    if (i >= 0 && j >= 0 && k >= 0 && i < nx && j < ny && k < nz) bins[((size_t)k * ny + j) * nx + i].push_back(q);
  }
  std::vector<double> out((size_t)nx * ny * nz, std::numeric_limits<double>::infinity());
  for (int k = 0; k < nz; ++k)
    for (int j = 0; j < ny; ++j)
      for (int i = 0; i < nx; ++i) {
        const double cx = (i + 0.5) * dx, cy = (j + 0.5) * dx, cz = (k + 0.5) * dx;
        double best = std::numeric_limits<double>::infinity();
        for (int c = std::max(k - 1, 0); c <= std::min(k + 1, nz - 1); ++c)
          for (int b = std::max(j - 1, 0); b <= std::min(j + 1, ny - 1); ++b)
            for (int a = std::max(i - 1, 0); a <= std::min(i + 1, nx - 1); ++a)
              for (size_t q : bins[((size_t)c * ny + b) * nx + a]) {
                const double ex = p.x[q] - cx, ey = p.y[q] - cy, ez = p.z[q] - cz;
                best = std::min(best, std::sqrt(ex * ex + ey * ey + ez * ez));
              }
        if (best <= dx) out[((size_t)k * ny + j) * nx + i] = best;
      }
  return out;
}

TEST_F(FieldReconTest, SphereOfParticlesGivesItsDistanceField) {
  const SphereCase s;
  const float dx = s.dx;
  const Particles p = sphere_lattice(s.c, s.radius, dx);
  upload(p, false);
  recon.reconstruct_phi_and_mac_vel(0, stream, s.nx, s.ny, s.nz, dx);
  const std::vector<float> phi = this->phi();
  const std::vector<double> nearest = nearest_particle_within_a_cell(p, s.nx, s.ny, s.nz, dx);

  int near = 0, band = 0, deep = 0;
  for (int k = 0; k < s.nz; ++k)
    for (int j = 0; j < s.ny; ++j)
      for (int i = 0; i < s.nx; ++i) {
        const size_t c = ((size_t)k * s.ny + j) * s.nx + i;
        const double x = (i + 0.5) * dx - s.c[0], y = (j + 0.5) * dx - s.c[1], z = (k + 0.5) * dx - s.c[2];
        const double r = std::sqrt(x * x + y * y + z * z);
        const double v = phi[c];
        ASSERT_LE(std::fabs(v), 6.0 * dx + 1e-6) << i << " " << j << " " << k;
        if (r < s.radius - dx) {  // deeper than one cell inside
          EXPECT_LT(v, 0.0) << i << " " << j << " " << k;
          ++deep;
        } else if (r > s.radius && nearest[c] <= dx) {  // outside, within one cell of a particle
          EXPECT_NEAR(v, nearest[c] - kR * dx, 0.15 * dx) << i << " " << j << " " << k;
          ++near;
        } else if (r > s.radius && r - (s.radius + kR * dx) <= 4.0 * dx) {
          EXPECT_NEAR(v, r - (s.radius + kR * dx), 0.35 * dx) << i << " " << j << " " << k;
          ++band;
        }
      }
  EXPECT_GT(near, 1000);
  EXPECT_GT(band, 5000);
  EXPECT_GT(deep, 2000);
}

TEST_F(FieldReconTest, NoParticlesGiveTheFarValueEverywhere) {
  recon.reconstruct_phi_and_mac_vel(0, stream, 6, 5, 4, 0.1f);
  for (float v : phi()) ASSERT_FLOAT_EQ(v, 0.6f);
}

// Particles that must not count: non-finite coordinates, more than a cell outside the grid,
// and coordinates far beyond any integer range.
TEST_F(FieldReconTest, UnusableParticlesChangeNothing) {
  const int n = 12;
  const float dx = 0.1f, side = n * dx;
  const float c[3] = {0.6f, 0.6f, 0.6f};
  Particles good = sphere_lattice(c, 0.25f, dx);
  upload(good, false);
  recon.reconstruct_phi_and_mac_vel(0, stream, n, n, n, dx);
  const std::vector<float> reference = phi();

  const float bad[][3] = {{kNaN, 0.5f, 0.5f},      {0.5f, kInf, 0.5f},         {0.5f, 0.5f, -kInf},
                          {-1.2f * dx, 0.5f, 0.5f}, {0.5f, side + 1.2f * dx, 0.5f}, {0.5f, 0.5f, 1e30f},
                          {-1e30f, 0.5f, 0.5f},     {3e38f, -3e38f, 3e38f}};
  Particles mixed = good;
  for (const auto& b : bad) mixed.add(b[0], b[1], b[2]);
  upload(mixed, false);
  recon.reconstruct_phi_and_mac_vel(0, stream, n, n, n, dx);
  const std::vector<float> got = phi();
  ASSERT_EQ(got.size(), reference.size());
  EXPECT_EQ(std::memcmp(got.data(), reference.data(), got.size() * sizeof(float)), 0);
}

TEST_F(FieldReconTest, ParticlesJustOutsideWriteTheBorderCells) {
  const int n = 8;
  const float dx = 0.1f;
  Particles p;
  p.add(-0.4f * dx, 3.5f * dx, 4.5f * dx);  // 0.9 dx from the centre of cell (0, 3, 4)
  upload(p, false);
  recon.reconstruct_phi_and_mac_vel(0, stream, n, n, n, dx);
  const std::vector<float> phi = this->phi();
  // Its splat (0.9 dx - R), raised a little by the smoothing toward the empty neighbours.
  EXPECT_LT(phi[((size_t)4 * n + 3) * n + 0], (0.9 - kR + 0.5) * dx);
  EXPECT_LT(phi[((size_t)4 * n + 3) * n + 1], 2.0f * dx);
  // The far corner is out of reach.
  EXPECT_FLOAT_EQ(phi.back(), 6.0f * dx);
}

// ---- Uploads ---------------------------------------------------------------------------------

// A signalling NaN keeps its bits through plain copies; any arithmetic on it (such as
// subtracting an origin, even 0) returns it quieted.
float signalling_nan() {
  const uint32_t bits = 0x7F800001u;
  float f;
  std::memcpy(&f, &bits, sizeof(f));
  return f;
}
uint32_t bits_of(float f) {
  uint32_t b;
  std::memcpy(&b, &f, sizeof(b));
  return b;
}

TEST_F(FieldReconTest, OriginSubtractionOfSeparateAndInterleavedUploads) {
  const float snan = signalling_nan();
  const float zero[3] = {0.0f, 0.0f, 0.0f};
  const float origin[3] = {1.0f, -2.0f, 0.5f};
  const float xs[2] = {snan, 3.0f}, ys[2] = {1.0f, 4.0f}, zs[2] = {2.0f, 5.0f};
  const float vs[2] = {7.0f, 8.0f};
  const float pos[6] = {snan, 1.0f, 2.0f, 3.0f, 4.0f, 5.0f};
  const float vel[6] = {7.0f, 9.0f, 11.0f, 8.0f, 10.0f, 12.0f};

  // Separate arrays with a null or zero origin are taken as they are: no subtraction runs.
  for (const float* o : {static_cast<const float*>(nullptr), zero}) {
    recon.upload_soa_world(0, stream, xs, ys, zs, vs, vs, vs, 2, o);
    EXPECT_EQ(bits_of(fetch(recon.d_px(), 2)[0]), bits_of(snan));
  }
  recon.upload_soa_world(0, stream, xs, ys, zs, nullptr, nullptr, nullptr, 2, origin);
  EXPECT_EQ(fetch(recon.d_px(), 2)[1], 2.0f);
  EXPECT_EQ(fetch(recon.d_py(), 2)[1], 6.0f);
  EXPECT_EQ(fetch(recon.d_pz(), 2)[1], 4.5f);

  // Interleaved arrays always go through the subtracting split.
  recon.upload_interleaved_world(0, stream, pos, vel, 2, nullptr);
  EXPECT_NE(bits_of(fetch(recon.d_px(), 2)[0]), bits_of(snan));
  EXPECT_TRUE(std::isnan(fetch(recon.d_px(), 2)[0]));
  recon.upload_interleaved_world(0, stream, pos, vel, 2, origin);
  EXPECT_EQ(fetch(recon.d_px(), 2)[1], 2.0f);
  EXPECT_EQ(fetch(recon.d_py(), 2)[1], 6.0f);
  EXPECT_EQ(fetch(recon.d_pz(), 2)[1], 4.5f);
  EXPECT_EQ(recon.num_particles(), 2);
}

TEST_F(FieldReconTest, ScalesOutliveParticleUploadsUntilClearedOrDropped) {
  const float pos[3] = {0.1f, 0.1f, 0.1f};
  const float scales[2] = {0.5f, 2.0f};
  EXPECT_EQ(recon.d_pscale(), nullptr);
  recon.upload_pscale(0, stream, scales, 2);
  ASSERT_NE(recon.d_pscale(), nullptr);
  recon.upload_interleaved_world(0, stream, pos, nullptr, 1, nullptr);
  recon.upload_soa_world(0, stream, pos, pos + 1, pos + 2, nullptr, nullptr, nullptr, 1, nullptr);
  ASSERT_NE(recon.d_pscale(), nullptr);
  EXPECT_EQ(fetch(recon.d_pscale(), 2), std::vector<float>(scales, scales + 2));

  recon.upload_pscale(0, stream, scales, 0);
  EXPECT_EQ(recon.d_pscale(), nullptr);
  recon.upload_pscale(0, stream, scales, 2);
  recon.upload_pscale(0, stream, nullptr, 2);
  EXPECT_EQ(recon.d_pscale(), nullptr);

  recon.upload_pscale(0, stream, scales, 2);
  const std::vector<float> phi(4 * 4 * 4, 1.0f);
  recon.upload_dense_fields(0, stream, phi.data(), nullptr, nullptr, nullptr, 4, 4, 4, 0.1f);
  EXPECT_EQ(recon.d_pscale(), nullptr);
  EXPECT_EQ(recon.num_particles(), 0);
}

TEST(FieldReconLimits, CountsAreCutToTheIndexLimit) {
  using field_recon_detail::clamp_count;
  EXPECT_EQ(clamp_count(0), 0);
  EXPECT_EQ(clamp_count(2147483647ull), 2147483647);
  EXPECT_EQ(clamp_count(2147483648ull), 2147483647);
  EXPECT_EQ(clamp_count(~0ull), 2147483647);
}

TEST(FieldReconLimits, FaceCountsBeyondTheIndexLimitAreRefused) {
  using field_recon_detail::checked_grid_sizes;
  // w has 2048 * 2048 * (nz + 1) faces: 2^31 - 2^22 for nz = 510, 2^31 for nz = 511.
  const auto g = checked_grid_sizes(2048, 2048, 510);
  EXPECT_EQ(g.faces[2], 2048ll * 2048 * 511);
  EXPECT_EQ(g.faces[0], 2049ll * 2048 * 510);
  try {
    checked_grid_sizes(2048, 2048, 511);
    FAIL() << "no throw";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Grid dimensions exceed 32-bit index limit (2147483648 faces)");
  }
  EXPECT_THROW(checked_grid_sizes(65535, 65535, 65535), std::runtime_error);  // beyond 32 bits
}

// ---- Refused grids ---------------------------------------------------------------------------

struct GridArgs {
  int nx, ny, nz;
  float dx;
};

TEST_F(FieldReconTest, RefusedGridsLeaveEverythingAsItWas) {
  Particles p;
  for (int i = 0; i < 20; ++i) p.add(0.05f + 0.02f * i, 0.3f, 0.3f, 1.0f, 2.0f, 3.0f);
  upload(p);
  recon.reconstruct_phi_and_mac_vel(0, stream, 8, 6, 5, 0.1f);
  recon.commit_history();
  recon.reconstruct_phi_and_mac_vel(0, stream, 8, 6, 5, 0.1f);  // history running: flag 3
  recon.commit_history();
  const std::vector<float> u0 = vel(0), u_old0 = vel(0, true), phi0 = phi();
  const std::vector<uint8_t> f0 = flags(0);
  const size_t bytes0 = recon.alloc_bytes();
  const float* d_u0 = recon.d_u();
  const std::vector<float> host_phi(8 * 6 * 5, -1.0f);

  const GridArgs bad[] = {{1, 6, 5, 0.1f}, {8, 1, 5, 0.1f}, {8, 6, 1, 0.1f},   {8, 6, 5, 0.0f},
                          {8, 6, 5, -0.1f}, {8, 6, 5, kNaN}, {8, 6, 5, kInf}, {2048, 2048, 511, 0.1f}};
  for (const GridArgs& g : bad) {
    SCOPED_TRACE(testing::Message() << g.nx << "x" << g.ny << "x" << g.nz << " dx " << g.dx);
    const bool too_large = g.nx == 2048;
    auto call = [&](auto&& f) {
      if (too_large) {
        EXPECT_THROW(f(), std::runtime_error);
      } else {
        f();
      }
    };
    call([&] { recon.reconstruct_phi_and_mac_vel(0, stream, g.nx, g.ny, g.nz, g.dx); });
    call([&] { recon.upload_phi_only(0, stream, host_phi.data(), g.nx, g.ny, g.nz, g.dx); });
    call([&] { recon.upload_dense_fields(0, stream, host_phi.data(), nullptr, nullptr, nullptr, g.nx, g.ny, g.nz, g.dx); });
    EXPECT_EQ(recon.grid_nx(), 8);
    EXPECT_EQ(recon.grid_ny(), 6);
    EXPECT_EQ(recon.grid_nz(), 5);
    EXPECT_FLOAT_EQ(recon.grid_dx(), 0.1f);
    EXPECT_EQ(recon.num_particles(), 20);
    EXPECT_TRUE(recon.has_mac_vel());
    EXPECT_EQ(recon.d_u(), d_u0);
    EXPECT_EQ(recon.alloc_bytes(), bytes0);
    EXPECT_EQ(vel(0), u0);
    EXPECT_EQ(vel(0, true), u_old0);
    EXPECT_EQ(flags(0), f0);
    EXPECT_EQ(phi(), phi0);
  }
  // A null level set is refused like a bad grid.
  recon.upload_phi_only(0, stream, nullptr, 8, 6, 5, 0.1f);
  recon.upload_dense_fields(0, stream, nullptr, nullptr, nullptr, nullptr, 8, 6, 5, 0.1f);
  EXPECT_EQ(phi(), phi0);
  EXPECT_EQ(recon.num_particles(), 20);
  EXPECT_TRUE(recon.has_mac_vel());
  // The history is still running: the next result keeps flag 3 on its splatted faces.
  recon.reconstruct_phi_and_mac_vel(0, stream, 8, 6, 5, 0.1f);
  EXPECT_EQ(flags(0), f0);
  // The velocity-only entry point answers a refused grid by marking its result invalid.
  recon.reconstruct_mac_vel_only(0, stream, 8, 1, 5, 0.1f);
  EXPECT_FALSE(recon.has_mac_vel());
  EXPECT_EQ(recon.grid_ny(), 6);
}

TEST_F(FieldReconTest, LevelSetUploadSetsTheGridOnly) {
  Particles p;
  p.add(0.3f, 0.3f, 0.3f, 1.0f, 0.0f, 0.0f);
  upload(p);
  recon.reconstruct_phi_and_mac_vel(0, stream, 8, 8, 8, 0.1f);
  std::vector<float> host(5 * 6 * 7);
  for (size_t i = 0; i < host.size(); ++i) host[i] = (float)i - 10.0f;
  recon.upload_phi_only(0, stream, host.data(), 5, 6, 7, 0.2f);
  EXPECT_EQ(recon.grid_nx(), 5);
  EXPECT_EQ(recon.grid_ny(), 6);
  EXPECT_EQ(recon.grid_nz(), 7);
  EXPECT_FLOAT_EQ(recon.grid_dx(), 0.2f);
  EXPECT_EQ(phi(), host);
  EXPECT_EQ(recon.num_particles(), 1);
  EXPECT_TRUE(recon.has_mac_vel());
}

// ---- Memory ----------------------------------------------------------------------------------

TEST_F(FieldReconTest, BuffersGrowWithHeadroomAndNeverShrink) {
  EXPECT_EQ(recon.alloc_bytes(), 0u);
  std::vector<float> a(1300, 0.5f);
  auto soa = [&](int n, bool velocities) {
    const float* v = velocities ? a.data() : nullptr;
    recon.upload_soa_world(0, stream, a.data(), a.data(), a.data(), v, v, v, n, nullptr);
  };
  soa(100, false);
  EXPECT_EQ(recon.alloc_bytes(), 3u * 4096);  // 400 bytes each: the 4096-byte minimum
  soa(1000, false);
  EXPECT_EQ(recon.alloc_bytes(), 3u * 4096);  // 4000 bytes fit
  soa(1100, false);
  EXPECT_EQ(recon.alloc_bytes(), 3u * 5500);  // 4400 + 4400 / 4
  soa(1300, false);
  EXPECT_EQ(recon.alloc_bytes(), 3u * 5500);  // 5200 fit
  soa(10, true);
  EXPECT_EQ(recon.alloc_bytes(), 3u * 5500 + 3u * 4096);  // positions never shrink
  // Interleaved: staging for positions and velocities, 24 bytes per particle.
  recon.upload_interleaved_world(0, stream, a.data(), a.data(), 300, nullptr);
  const size_t particles = 3u * 5500 + 3u * 4096 + 9000u;
  EXPECT_EQ(recon.alloc_bytes(), particles);

  // 40 x 30 x 20 cells: 24000 cells, 96000 bytes -> 120000; faces 24600, 24800, 25200.
  recon.reconstruct_phi_and_mac_vel(0, stream, 40, 30, 20, 0.1f);
  const size_t level_set = 3u * 120000;
  size_t face = 0;
  for (size_t f : {24600u, 24800u, 25200u}) face += 2 * (5 * f) + (5 * f) + 2 * (f + f / 4) + (f + f / 4);
  EXPECT_EQ(recon.alloc_bytes(), particles + level_set + face);
  recon.reconstruct_phi_and_mac_vel(0, stream, 8, 8, 8, 0.1f);
  EXPECT_EQ(recon.alloc_bytes(), particles + level_set + face);

  recon.release();
  EXPECT_EQ(recon.alloc_bytes(), 0u);
  EXPECT_EQ(recon.num_particles(), 0);
  EXPECT_EQ(recon.grid_nx(), 0);
  EXPECT_FALSE(recon.has_mac_vel());
  for (const void* p : {(const void*)recon.d_px(), (const void*)recon.d_py(), (const void*)recon.d_pz(),
                        (const void*)recon.d_phi(), (const void*)recon.d_pscale(), (const void*)recon.d_u(),
                        (const void*)recon.d_v(), (const void*)recon.d_w(), (const void*)recon.d_u_old(),
                        (const void*)recon.d_flags_u(), (const void*)recon.d_flags_w()})
    EXPECT_EQ(p, nullptr);
  recon.release();  // twice is fine

  // Usable again.
  recon.reconstruct_phi_and_mac_vel(0, stream, 4, 4, 4, 0.1f);
  EXPECT_TRUE(recon.has_mac_vel());
  for (float v : phi()) EXPECT_FLOAT_EQ(v, 0.6f);
}

// An allocation that fails part-way leaves no count over absent buffers: the throw names the
// allocating unit, and the next reconstruction runs on what is really held.
TEST_F(FieldReconTest, FailedAllocationsLeaveAUsableState) {
  std::vector<float> a(3 * 5000, 0.35f);
  for (int step = 0; step < 6; ++step) {
    SCOPED_TRACE(step);
    recon.release();
    recon.upload_soa_world(0, stream, a.data(), a.data(), a.data(), a.data(), a.data(), a.data(), 100, nullptr);
    recon.reconstruct_phi_and_mac_vel(0, stream, 8, 8, 8, 0.1f);
    ASSERT_TRUE(recon.has_mac_vel());
    cht::fail_allocation_after(step);
    try {
      if (step % 2 == 0)
        recon.upload_soa_world(0, stream, a.data(), a.data(), a.data(), a.data(), a.data(), a.data(), 5000, nullptr);
      else
        recon.upload_interleaved_world(0, stream, a.data(), a.data(), 5000, nullptr);
      FAIL() << "no throw";
    } catch (const OndrixCudaError& e) {
      EXPECT_EQ(e.code, cudaErrorMemoryAllocation);
      EXPECT_EQ(std::string(e.what()).rfind("CUDA error at src/core/device/ondrix_cuda_check:", 0), 0u) << e.what();
    }
    cht::fail_allocation_after(-1);
    EXPECT_EQ(recon.num_particles(), 0);
    EXPECT_FALSE(recon.has_mac_vel());
    recon.reconstruct_phi_and_mac_vel(0, stream, 8, 8, 8, 0.1f);
    for (float v : phi()) ASSERT_FLOAT_EQ(v, 0.6f);
  }
}

TEST_F(FieldReconTest, FailedGrowthOfTheGridLeavesNoVelocities) {
  Particles p;
  p.add(0.3f, 0.3f, 0.3f, 1.0f, 2.0f, 3.0f);
  upload(p);
  recon.reconstruct_phi_and_mac_vel(0, stream, 8, 8, 8, 0.1f);
  recon.commit_history();
  for (int step = 0; step < 3; ++step) {
    cht::fail_allocation_after(step * 2);
    EXPECT_THROW(recon.reconstruct_phi_and_mac_vel(0, stream, 40, 40, 40, 0.1f), OndrixCudaError);
    cht::fail_allocation_after(-1);
    EXPECT_FALSE(recon.has_mac_vel());
    EXPECT_EQ(recon.d_u(), nullptr);
    EXPECT_EQ(recon.grid_nx(), 8);
  }
  // Back on the old grid: the interrupted change left the history, which the result goes on
  // from (flag 3 where the face was valid before).
  recon.reconstruct_phi_and_mac_vel(0, stream, 8, 8, 8, 0.1f);
  ASSERT_TRUE(recon.has_mac_vel());
  EXPECT_EQ(vel(0, true), vel(0));
  const std::vector<uint8_t> f = flags(0);
  EXPECT_GT(std::count(f.begin(), f.end(), 3), 0);
}

}  // namespace
