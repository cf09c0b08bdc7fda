// A whitewater stepped on the solver's frame files is the whitewater of the live liquid: the
// frames carry the solver's own grids, which read back exactly as the solver held them, and a
// whitewater stepped on each file just written emits at the frames and in the numbers of its
// twin stepped on the live fluid through its token (the default dam break at 8 cm and 4 cm).
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "core/cache/ondrix_cache_format.h"
#include "whitewater_solver_files_support.h"

namespace ondrix_test {
namespace {

// A device array's contents.
template <class T>
std::vector<T> device_array(const T* p, size_t n) {
  std::vector<T> out(n);
  EXPECT_EQ(cudaMemcpy(out.data(), p, n * sizeof(T), cudaMemcpyDeviceToHost), cudaSuccess);
  return out;
}

// The grids a frame file carries are the solver's, bit for bit, near the liquid (every face of
// a cell whose level set is not at its far value): velocities, their stash, the face flags as
// the solver set them; its level set everywhere. Farther out the faces read empty.
TEST_F(WhitewaterSolverFilesTest, AFrameCarriesTheSolversGridsNearTheLiquidExactly) {
  OndrixFluidHandle fluid = create_fluid(0.08f);
  OndrixCacheHandle cache = writing_cache();
  ASSERT_NE(cache, nullptr);
  step_fluid(fluid, 0, 6);
  ASSERT_EQ(ondrix_cache_write_frame(cache, fluid, nullptr, 6, 0.25f), ONDRIX_OK) << last_error();
  ASSERT_EQ(ondrix_cache_flush(cache), ONDRIX_OK);

  OndrixOxcCacheEngine reader;
  OndrixCacheFrameView view{};
  view.struct_size = sizeof(view);
  std::string error;
  ASSERT_EQ(reader.read_file_path(frame_path(6), &view, error), 0) << error;
  ASSERT_TRUE(reader.last_has_liquid());
  EXPECT_EQ(reader.last_liquid_gravity(), -9.81f);
  oxc::OxcDenseLiquid d;
  ASSERT_TRUE(reader.unpack_last_liquid(d));

  const FlipSolver& s = record_of<OndrixFluid_t>(fluid)->solver;
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  const int nx = s.config.nx, ny = s.config.ny, nz = s.config.nz;
  uint64_t faces[3], cells = 0;
  oxc::liquid_face_counts(nx, ny, nz, faces, cells);
  const std::vector<float> phi = device_array(s.d_phi, cells);
  EXPECT_EQ(d.phi, phi);
  const float far = *std::max_element(phi.begin(), phi.end());
  auto near_cell = [&](int i, int j, int k) {
    i = std::min(std::max(i, 0), nx - 1), j = std::min(std::max(j, 0), ny - 1), k = std::min(std::max(k, 0), nz - 1);
    return phi[(static_cast<size_t>(k) * ny + j) * nx + i] != far;
  };
  const float* vel[3] = {s.d_u, s.d_v, s.d_w};
  const float* old[3] = {s.d_u_old, s.d_v_old, s.d_w_old};
  const uint8_t* flags[3] = {s.d_u_valid, s.d_v_valid, s.d_w_valid};
  size_t near_known = 0, far_known = 0;
  for (int a = 0; a < 3; ++a) {
    SCOPED_TRACE(a);
    const std::vector<float> v = device_array(vel[a], faces[a]), o = device_array(old[a], faces[a]);
    const std::vector<uint8_t> f = device_array(flags[a], faces[a]);
    const int fx = nx + (a == 0), fy = ny + (a == 1);
    for (size_t q = 0; q < faces[a]; ++q) {
      const int i = static_cast<int>(q % fx), j = static_cast<int>((q / fx) % fy), k = static_cast<int>(q / fx / fy);
      const int lo[3] = {i - (a == 0), j - (a == 1), k - (a == 2)};
      if (near_cell(i, j, k) || near_cell(lo[0], lo[1], lo[2])) {
        ASSERT_EQ(d.vel[a][q], v[q]) << q;
        ASSERT_EQ(d.vel_old[a][q], o[q]) << q;
        ASSERT_EQ(d.flags[a][q], f[q]) << q;
        near_known += f[q] != 0;
      } else if (d.flags[a][q] == 0) {
        ASSERT_EQ(d.vel[a][q], 0.0f) << q;
        far_known += f[q] != 0;
      }
    }
  }
  EXPECT_GT(near_known, 0u);  // the reference is not empty
  std::printf("faces with a velocity: %zu near the liquid, %zu beyond the bricks kept\n", near_known, far_known);
  ondrix_destroy_cache(cache);
}

// The coarse dam break, a whitewater on the live fluid and its twin on the frame files just
// written (same descriptor, grid, walls, gravity, frames and times), at 8 cm with emission
// scale 200 and at 4 cm with emission scale 1: the same whitewater (see
// expect_files_raise_live_whitewater). The README example's fluid (2 cm) is the slow test's row.
TEST_F(WhitewaterSolverFilesTest, FilesRaiseTheWhitewaterOfTheLiveLiquid) {
  expect_files_raise_live_whitewater("8 cm, emission scale 200", 0.08f, 200.0f, 13);
  expect_files_raise_live_whitewater("4 cm, emission scale 1", 0.04f, 1.0f, 13);
}

}  // namespace
}  // namespace ondrix_test
