// A whitewater stepped on the solver's frame files is the whitewater of the live liquid: the
// frames carry the solver's own grids, which read back exactly as the solver held them, and a
// whitewater stepped on each file just written emits at the frames and in the numbers of its
// twin stepped on the live fluid through its token (the default dam break at 8 cm and 4 cm).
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

// The grids a frame file carries are the solver's, bit for bit: velocities, their stash, the
// face flags as the solver set them, and its level set.
TEST_F(WhitewaterSolverFilesTest, AFrameCarriesTheSolversGridsExactly) {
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
  uint64_t faces[3], cells = 0;
  oxc::liquid_face_counts(s.config.nx, s.config.ny, s.config.nz, faces, cells);
  const float* vel[3] = {s.d_u, s.d_v, s.d_w};
  const float* old[3] = {s.d_u_old, s.d_v_old, s.d_w_old};
  const uint8_t* flags[3] = {s.d_u_valid, s.d_v_valid, s.d_w_valid};
  size_t extrapolated_known = 0;
  for (int a = 0; a < 3; ++a) {
    EXPECT_EQ(d.vel[a], device_array(vel[a], faces[a])) << a;
    EXPECT_EQ(d.vel_old[a], device_array(old[a], faces[a])) << a;
    EXPECT_EQ(d.flags[a], device_array(flags[a], faces[a])) << a;
    for (uint8_t f : d.flags[a]) extrapolated_known += (f & 3) == 3;
  }
  EXPECT_GT(extrapolated_known, 0u);  // the reference is not empty
  EXPECT_EQ(d.phi, device_array(s.d_phi, cells));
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
