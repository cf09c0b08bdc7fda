// Field reconstructor, face stage: a linear velocity field reproduced from particles, the
// reach and means of the extrapolation, particles outside the grid, particles without
// velocities, the two-slot history with its commits and restarts, and the dense cell-to-face
// path with its validity rule.
#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

#include "fields/field_recon_test_support.h"

using namespace ondrix_test;

namespace {

// Linear field v = A p + b with a full matrix, kept well away from zero on the grids below.
struct LinearField {
  float A[3][3] = {{0.7f, -0.4f, 0.3f}, {0.2f, 0.5f, -0.6f}, {-0.3f, 0.8f, 0.45f}};
  float b[3] = {5.0f, -6.0f, 7.0f};
  double at(int axis, double x, double y, double z) const {
    return (double)A[axis][0] * x + (double)A[axis][1] * y + (double)A[axis][2] * z + b[axis];
  }
};

// Centre of face (i, j, k) of `axis`.
void face_centre(int axis, int i, int j, int k, float dx, double p[3]) {
  p[0] = (i + (axis == 0 ? 0.0 : 0.5)) * dx;
  p[1] = (j + (axis == 1 ? 0.0 : 0.5)) * dx;
  p[2] = (k + (axis == 2 ? 0.0 : 0.5)) * dx;
}

void face_dims(int nx, int ny, int nz, int axis, int d[3]) {
  d[0] = nx + (axis == 0);
  d[1] = ny + (axis == 1);
  d[2] = nz + (axis == 2);
}

enum class Entry { kWithLevelSet, kVelocityOnly };

TEST_F(FieldReconTest, LinearFieldIsReproducedOnInteriorFaces) {
  const int nx = 34, ny = 32, nz = 36;
  const float dx = 0.05f;
  const float c[3] = {17 * dx, 16 * dx, 18 * dx}, radius = 10 * dx;
  const LinearField field;
  Particles p = sphere_lattice(c, radius, dx);
  for (size_t q = 0; q < p.size(); ++q) {
    p.vx[q] = (float)field.at(0, p.x[q], p.y[q], p.z[q]);
    p.vy[q] = (float)field.at(1, p.x[q], p.y[q], p.z[q]);
    p.vz[q] = (float)field.at(2, p.x[q], p.y[q], p.z[q]);
  }
  for (Entry entry : {Entry::kWithLevelSet, Entry::kVelocityOnly}) {
    SCOPED_TRACE(entry == Entry::kWithLevelSet ? "with level set" : "velocity only");
    recon.release();
    upload(p);
    if (entry == Entry::kWithLevelSet)
      recon.reconstruct_phi_and_mac_vel(0, stream, nx, ny, nz, dx);
    else
      recon.reconstruct_mac_vel_only(0, stream, nx, ny, nz, dx);
    ASSERT_TRUE(recon.has_mac_vel());
    for (int axis = 0; axis < 3; ++axis) {
      const std::vector<float> v = vel(axis);
      const std::vector<uint8_t> f = flags(axis);
      int d[3], interior = 0;
      face_dims(nx, ny, nz, axis, d);
      for (int k = 0; k < d[2]; ++k)
        for (int j = 0; j < d[1]; ++j)
          for (int i = 0; i < d[0]; ++i) {
            double x[3];
            face_centre(axis, i, j, k, dx, x);
            const double r = std::sqrt((x[0] - c[0]) * (x[0] - c[0]) + (x[1] - c[1]) * (x[1] - c[1]) +
                                       (x[2] - c[2]) * (x[2] - c[2]));
            if (r > radius - 2.0f * dx) continue;  // the trilinear support reaches sqrt(3) dx
            const size_t idx = ((size_t)k * d[1] + j) * d[0] + i;
            const double want = field.at(axis, x[0], x[1], x[2]);
            ASSERT_NEAR(v[idx], want, 1e-5 * std::fabs(want)) << axis << ": " << i << " " << j << " " << k;
            ASSERT_EQ(f[idx], 1) << axis << ": " << i << " " << j << " " << k;
            ++interior;
          }
      EXPECT_GT(interior, 2000);
    }
  }
}

// Two particles sitting exactly on u faces A = (5, 4, 4) and B = (7, 4, 4) give those faces
// alone weight; extrapolation then reaches every face within three six-neighbour steps of
// them and no further.
TEST_F(FieldReconTest, ExtrapolationReachesThreeStepsWithNeighbourMeans) {
  const int nx = 14, ny = 10, nz = 9;
  const float dx = 0.25f;
  Particles p;
  p.add(5 * dx, 4.5f * dx, 4.5f * dx, 2.0f, 0.0f, 0.0f);
  p.add(7 * dx, 4.5f * dx, 4.5f * dx, 8.0f, 0.0f, 0.0f);
  upload(p);
  recon.reconstruct_phi_and_mac_vel(0, stream, nx, ny, nz, dx);
  const std::vector<float> u = vel(0);
  const std::vector<uint8_t> f = flags(0);
  const int fx = nx + 1;
  auto at = [&](int i, int j, int k) { return ((size_t)k * ny + j) * fx + i; };
  for (int k = 0; k < nz; ++k)
    for (int j = 0; j < ny; ++j)
      for (int i = 0; i < fx; ++i) {
        const int da = std::abs(i - 5) + std::abs(j - 4) + std::abs(k - 4);
        const int db = std::abs(i - 7) + std::abs(j - 4) + std::abs(k - 4);
        const bool reached = std::min(da, db) <= 3;
        ASSERT_EQ(f[at(i, j, k)], reached ? 1 : 0) << i << " " << j << " " << k;
        if (!reached) ASSERT_EQ(u[at(i, j, k)], 0.0f) << i << " " << j << " " << k;
      }
  EXPECT_FLOAT_EQ(u[at(5, 4, 4)], 2.0f);
  EXPECT_FLOAT_EQ(u[at(7, 4, 4)], 8.0f);
  EXPECT_FLOAT_EQ(u[at(6, 4, 4)], 5.0f);  // pass 1: (2 + 8) / 2
  EXPECT_FLOAT_EQ(u[at(6, 5, 4)], 5.0f);  // pass 2: (2 + 8 + 5) / 3 from (5,5,4), (7,5,4), (6,4,4)
  EXPECT_FLOAT_EQ(u[at(2, 4, 4)], 2.0f);  // three steps from A alone
  EXPECT_FLOAT_EQ(u[at(10, 4, 4)], 8.0f);
  EXPECT_FLOAT_EQ(u[at(4, 5, 5)], 2.0f);
}

// Positions far outside the grid clamp onto its border faces without overflowing an index.
TEST_F(FieldReconTest, ParticlesOutsideTheGridLandOnBorderFaces) {
  const int nx = 6, ny = 5, nz = 4;
  const float dx = 0.25f;
  Particles p;
  p.add(1e30f, -1e30f, 1e30f, 1.0f, 2.0f, 3.0f);
  p.add(-1e30f, 1e30f, -1e30f, 4.0f, 5.0f, 6.0f);
  upload(p);
  recon.reconstruct_mac_vel_only(0, stream, nx, ny, nz, dx);
  const std::vector<float> u = vel(0), v = vel(1), w = vel(2);
  const std::vector<uint8_t> fu = flags(0);
  EXPECT_EQ(u[((size_t)3 * ny + 0) * (nx + 1) + nx], 1.0f);  // u face (nx, 0, nz - 1)
  EXPECT_EQ(fu[((size_t)3 * ny + 0) * (nx + 1) + nx], 1);
  EXPECT_EQ(v[((size_t)3 * (ny + 1) + 0) * nx + nx - 1], 2.0f);  // v face (nx - 1, 0, nz - 1)
  EXPECT_EQ(w[((size_t)nz * ny + 0) * nx + nx - 1], 3.0f);     // w face (nx - 1, 0, nz)
  EXPECT_EQ(u[((size_t)0 * ny + ny - 1) * (nx + 1) + 0], 4.0f);  // u face (0, ny - 1, 0)
  EXPECT_EQ(v[((size_t)0 * (ny + 1) + ny) * nx + 0], 5.0f);      // v face (0, ny, 0)
  EXPECT_EQ(w[((size_t)0 * ny + ny - 1) * nx + 0], 6.0f);        // w face (0, ny - 1, 0)
}

TEST_F(FieldReconTest, ParticlesWithoutVelocitiesGiveNoFaceVelocities) {
  Particles p;
  for (int i = 0; i < 50; ++i) p.add(0.1f + 0.01f * i, 0.3f, 0.4f, 9.0f, 9.0f, 9.0f);
  upload(p, false);
  recon.reconstruct_phi_and_mac_vel(0, stream, 8, 7, 6, 0.1f);
  ASSERT_TRUE(recon.has_mac_vel());
  for (int axis = 0; axis < 3; ++axis) {
    for (float x : vel(axis)) ASSERT_EQ(x, 0.0f);
    for (uint8_t x : flags(axis)) ASSERT_EQ(x, 0);
  }
  recon.reconstruct_mac_vel_only(0, stream, 8, 7, 6, 0.1f);
  EXPECT_FALSE(recon.has_mac_vel());
  EXPECT_EQ(recon.d_u(), nullptr);
  EXPECT_EQ(recon.d_flags_w(), nullptr);
}

// ---- History ---------------------------------------------------------------------------------

constexpr int kNx = 14, kNy = 10, kNz = 9;
constexpr float kDx = 0.25f;

// One result with history, from particles or from dense fields: version 0 has data on u face
// (5, 4, 4) (dense: also on its x neighbours), version 1 on faces (6, 4, 4) and (12, 4, 4)
// (dense: and their x neighbours).
using Producer = std::function<void(FieldReconTest*, OndrixFieldReconstructor&, cudaStream_t, int, int, int, float,
                                    int)>;

void from_particles(FieldReconTest*, OndrixFieldReconstructor& r, cudaStream_t s, int nx, int ny, int nz, float dx,
                    int version) {
  Particles p;
  if (version == 0) {
    p.add(5 * dx, 4.5f * dx, 4.5f * dx, 2.0f, 0.0f, 0.0f);
  } else {
    p.add(6 * dx, 4.5f * dx, 4.5f * dx, 3.0f, 0.0f, 0.0f);
    p.add(12 * dx, 4.5f * dx, 4.5f * dx, 4.0f, 0.0f, 0.0f);
  }
  r.upload_soa_world(0, s, p.x.data(), p.y.data(), p.z.data(), p.vx.data(), p.vy.data(), p.vz.data(), p.size(),
                     nullptr);
  r.reconstruct_phi_and_mac_vel(0, s, nx, ny, nz, dx);
}

// Dense: far level set, zero velocities, except x velocities in the cells beside the chosen
// u faces (a face averages its two cells; a face with one such cell gets half).
void from_dense(FieldReconTest*, OndrixFieldReconstructor& r, cudaStream_t s, int nx, int ny, int nz, float dx,
                int version) {
  const size_t cells = (size_t)nx * ny * nz;
  std::vector<float> phi(cells, 5.0f * dx), vx(cells, 0.0f), vy(cells, 0.0f), vz(cells, 0.0f);
  auto cell = [&](int i, int j, int k) { return ((size_t)k * ny + j) * nx + i; };
  if (version == 0) {
    vx[cell(4, 4, 4)] = vx[cell(5, 4, 4)] = 2.0f;
  } else {
    vx[cell(5, 4, 4)] = vx[cell(6, 4, 4)] = 3.0f;
    vx[cell(11, 4, 4)] = vx[cell(12, 4, 4)] = 4.0f;
  }
  r.upload_dense_fields(0, s, phi.data(), vx.data(), vy.data(), vz.data(), nx, ny, nz, dx);
}

struct HistoryCase {
  const char* name;
  Producer produce;
};

class FieldReconHistoryTest : public FieldReconTest, public testing::WithParamInterface<HistoryCase> {};

TEST_P(FieldReconHistoryTest, PreviousResultAndFlagThree) {
  const Producer& produce = GetParam().produce;
  const size_t fx = kNx + 1;
  auto at = [&](int i, int j, int k) { return ((size_t)k * kNy + j) * fx + i; };

  produce(this, recon, stream, kNx, kNy, kNz, kDx, 0);
  ASSERT_TRUE(recon.has_mac_vel());
  const std::vector<float> first = vel(0);
  EXPECT_EQ(vel(0, true), first);  // the first result is also the previous one
  EXPECT_EQ(vel(1, true), vel(1));
  EXPECT_EQ(vel(2, true), vel(2));
  std::vector<uint8_t> f = flags(0);
  EXPECT_EQ(std::count(f.begin(), f.end(), 3), 0);
  EXPECT_EQ(f[at(5, 4, 4)], 1);

  recon.commit_history();

  // A result waits outside the history until it is committed: made again in its place, it is
  // the same result, and it never counts as the previous one.
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    produce(this, recon, stream, kNx, kNy, kNz, kDx, 1);
    EXPECT_EQ(vel(0, true), first);
    f = flags(0);
    EXPECT_EQ(f[at(6, 4, 4)], 3);   // own data now, valid (extrapolated) before
    EXPECT_EQ(f[at(12, 4, 4)], 1);  // own data now, empty before
    EXPECT_EQ(f[at(4, 4, 4)], 1);   // extrapolated now, though valid before
    EXPECT_EQ(vel(0)[at(6, 4, 4)], 3.0f);
  }
  recon.commit_history();
  recon.commit_history();  // nothing pending: the history stays

  produce(this, recon, stream, kNx, kNy, kNz, kDx, 0);  // the third result replaces the first
  const std::vector<float> third = vel(0);
  EXPECT_EQ(third, first);
  EXPECT_EQ(vel(0, true)[at(12, 4, 4)], 4.0f);
  EXPECT_EQ(flags(0)[at(5, 4, 4)], 3);
}

// Each change restarts the history (no flag 3, previous equals current) except a change of
// dx within 1e-6.
TEST_P(FieldReconHistoryTest, GridChangesAndResetRestartIt) {
  const Producer& produce = GetParam().produce;
  struct Change {
    int nx, ny, nz;
    float dx;
    bool reset, restarts;
  };
  const Change changes[] = {{kNx + 1, kNy, kNz, kDx, false, true},     {kNx, kNy + 1, kNz, kDx, false, true},
                            {kNx, kNy, kNz + 1, kDx, false, true},     {kNx, kNy, kNz, kDx + 2e-6f, false, true},
                            {kNx, kNy, kNz, kDx + 5e-7f, false, false}, {kNx, kNy, kNz, kDx, true, true},
                            {kNx, kNy, kNz, kDx, false, false}};
  for (const Change& c : changes) {
    SCOPED_TRACE(testing::Message() << c.nx << "x" << c.ny << "x" << c.nz << " dx " << c.dx << " reset " << c.reset);
    recon.release();
    produce(this, recon, stream, kNx, kNy, kNz, kDx, 0);
    recon.commit_history();
    if (c.reset) {
      recon.reset_history();
      EXPECT_FALSE(recon.has_mac_vel());
      EXPECT_EQ(recon.d_u(), nullptr);
    }
    produce(this, recon, stream, c.nx, c.ny, c.nz, c.dx, 1);
    const std::vector<uint8_t> f = flags(0);
    EXPECT_EQ(std::count(f.begin(), f.end(), 3) > 0, !c.restarts);
    if (c.restarts) EXPECT_EQ(vel(0, true), vel(0));
  }
}

// A result on another grid, larger or smaller, that fails part way (each allocation request
// and each launch of it refused in turn) leaves the committed history, buffers and grid: the
// next result on the history's grid goes on from it, bit for bit the result of a
// reconstructor that never saw the failure.
TEST_P(FieldReconHistoryTest, AFailedResultOnAnotherGridLeavesTheHistory) {
  const Producer& produce = GetParam().produce;
  struct Result {
    std::vector<float> vel[3], previous[3];
    std::vector<uint8_t> flags[3];
    bool operator==(const Result& o) const {
      for (int a = 0; a < 3; ++a)
        if (vel[a] != o.vel[a] || previous[a] != o.previous[a] || flags[a] != o.flags[a]) return false;
      return true;
    }
  };
  const auto result = [&] {
    Result r;
    for (int a = 0; a < 3; ++a) r.vel[a] = vel(a), r.previous[a] = vel(a, true), r.flags[a] = flags(a);
    return r;
  };
  // The history: version 0 committed on the kNx x kNy x kNz grid.
  const auto with_history = [&] {
    recon.release();
    produce(this, recon, stream, kNx, kNy, kNz, kDx, 0);
    recon.commit_history();
  };
  with_history();
  produce(this, recon, stream, kNx, kNy, kNz, kDx, 1);
  const Result want = result();
  ASSERT_GT(std::count(want.flags[0].begin(), want.flags[0].end(), 3), 0) << "the result does not go on from the history";

  struct Other {
    const char* name;
    int nx, ny, nz;
  };
  for (const Other& o : {Other{"larger", kNx + 9, kNy + 7, kNz + 5}, Other{"smaller", kNx - 4, kNy - 3, kNz - 2}}) {
    SCOPED_TRACE(o.name);
    with_history();
    const DeviceWork work = device_work_of([&] { produce(this, recon, stream, o.nx, o.ny, o.nz, kDx, 1); });
    ASSERT_GT(work.launches, 0);
    for_each_device_failure(work, [&](bool launch, long long k) {
      with_history();
      const bool threw = refused(launch, k, [&] {
        try {
          produce(this, recon, stream, o.nx, o.ny, o.nz, kDx, 1);
        } catch (const OndrixCudaError&) {
          return true;
        }
        return false;
      });
      EXPECT_TRUE(threw) << "nothing failed";
      EXPECT_FALSE(recon.has_mac_vel());
      produce(this, recon, stream, kNx, kNy, kNz, kDx, 1);
      EXPECT_TRUE(result() == want);
    });
  }
}

INSTANTIATE_TEST_SUITE_P(Producers, FieldReconHistoryTest,
                         testing::Values(HistoryCase{"particles", from_particles}, HistoryCase{"dense", from_dense}),
                         [](const testing::TestParamInfo<HistoryCase>& info) { return info.param.name; });

// ---- Dense fields ----------------------------------------------------------------------------

TEST_F(FieldReconTest, DenseLinearFieldGivesFaceValuesAndBorderCells) {
  const int nx = 6, ny = 5, nz = 4;
  const float dx = 0.25f;
  const LinearField field;
  const size_t cells = (size_t)nx * ny * nz;
  std::vector<float> phi(cells, -dx), cv[3];
  for (int a = 0; a < 3; ++a) cv[a].resize(cells);
  for (int k = 0; k < nz; ++k)
    for (int j = 0; j < ny; ++j)
      for (int i = 0; i < nx; ++i)
        for (int a = 0; a < 3; ++a)
          cv[a][((size_t)k * ny + j) * nx + i] = (float)field.at(a, (i + 0.5) * dx, (j + 0.5) * dx, (k + 0.5) * dx);
  recon.upload_dense_fields(0, stream, phi.data(), cv[0].data(), cv[1].data(), cv[2].data(), nx, ny, nz, dx);
  ASSERT_TRUE(recon.has_mac_vel());
  const int n[3] = {nx, ny, nz};
  for (int axis = 0; axis < 3; ++axis) {
    const std::vector<float> v = vel(axis);
    const std::vector<uint8_t> f = flags(axis);
    int d[3];
    face_dims(nx, ny, nz, axis, d);
    for (int k = 0; k < d[2]; ++k)
      for (int j = 0; j < d[1]; ++j)
        for (int i = 0; i < d[0]; ++i) {
          const int idx3[3] = {i, j, k};
          const size_t idx = ((size_t)k * d[1] + j) * d[0] + i;
          double want;
          if (idx3[axis] == 0 || idx3[axis] == n[axis]) {  // border face: its border cell
            int c[3] = {i, j, k};
            c[axis] = idx3[axis] == 0 ? 0 : n[axis] - 1;
            want = cv[axis][((size_t)c[2] * ny + c[1]) * nx + c[0]];
          } else {
            double x[3];
            face_centre(axis, i, j, k, dx, x);
            want = field.at(axis, x[0], x[1], x[2]);
          }
          ASSERT_NEAR(v[idx], want, 1e-5 * std::fabs(want)) << axis << ": " << i << " " << j << " " << k;
          ASSERT_EQ(f[idx], 1);
        }
  }
}

// One cell in a far, still grid decides whether the faces beside it are valid (and from
// them, by extrapolation, any face at all).
TEST_F(FieldReconTest, DenseValidityNearTheLiquidOrMoving) {
  const int n = 8;
  const float dx = 0.25f;
  struct Case {
    float phi, vx;
    bool valid;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  const Case cases[] = {{-dx, 0.0f, true},           {1.5f * dx, 0.0f, true}, {1.501f * dx, 0.0f, false},
                        {5.0f * dx, 3e-4f, true},    {5.0f * dx, -3e-4f, true},
                        {5.0f * dx, 2e-4f, false},  // the face mean is exactly 1e-4
                        {nan, 0.0f, false},          {inf, 0.0f, false}, {-inf, 0.0f, false},
                        {5.0f * dx, nan, false}};
  const size_t cells = (size_t)n * n * n, centre = ((size_t)4 * n + 4) * n + 4;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "phi " << c.phi << " vx " << c.vx);
    std::vector<float> phi(cells, 5.0f * dx), vx(cells, 0.0f), zero(cells, 0.0f);
    phi[centre] = c.phi;
    vx[centre] = c.vx;
    recon.upload_dense_fields(0, stream, phi.data(), vx.data(), zero.data(), zero.data(), n, n, n, dx);
    const std::vector<uint8_t> f = flags(0);
    EXPECT_EQ(std::count(f.begin(), f.end(), 0) < (long)f.size(), c.valid);
    // Non-finite level-set values become the far value 6 dx.
    const float cleaned = this->phi()[centre];
    if (std::isfinite(c.phi))
      EXPECT_EQ(cleaned, c.phi);
    else
      EXPECT_EQ(cleaned, 6.0f * dx);
  }
}

TEST_F(FieldReconTest, DenseWithoutVelocitiesIsStillAndValidNearTheLiquid) {
  const int nx = 12, ny = 4, nz = 4;
  const float dx = 0.25f;
  std::vector<float> phi((size_t)nx * ny * nz, 5.0f * dx);
  for (int k = 0; k < nz; ++k)
    for (int j = 0; j < ny; ++j)
      for (int i = 0; i < 2; ++i) phi[((size_t)k * ny + j) * nx + i] = -dx;  // liquid in cells x < 2
  const std::vector<float> vx(phi.size(), 1.0f);
  recon.upload_dense_fields(0, stream, phi.data(), vx.data(), nullptr, vx.data(), nx, ny, nz, dx);  // vy missing
  ASSERT_TRUE(recon.has_mac_vel());
  for (int axis = 0; axis < 3; ++axis)
    for (float x : vel(axis)) ASSERT_EQ(x, 0.0f);
  // u faces x <= 2 touch a liquid cell; three extrapolation steps carry validity to x = 5.
  const std::vector<uint8_t> f = flags(0);
  for (int k = 0; k < nz; ++k)
    for (int j = 0; j < ny; ++j)
      for (int i = 0; i <= nx; ++i) ASSERT_EQ(f[((size_t)k * ny + j) * (nx + 1) + i], i <= 5 ? 1 : 0) << i;
}

}  // namespace
