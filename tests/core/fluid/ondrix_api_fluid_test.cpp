// Fluid lifecycle: the default descriptor byte for byte, creation with its checks and the
// state of a new fluid, reset (descriptor replacement, renewed live token, immediate
// initialisation) and destruction.
#include <array>
#include <cmath>
#include <cstring>
#include <limits>

#include "fluid/fluid_test_support.h"

using namespace ondrix_test;

namespace {

// A record image built from offsets, independent of the C declaration.
struct Bytes {
  // The image starts zeroed, so an offset that the test never writes expects zero, and a stray
  // value in a gap between fields fails as well.
  unsigned char b[400] = {};
  void u32(size_t off, uint32_t v) { std::memcpy(b + off, &v, 4); }
  void f32(size_t off, float v) { std::memcpy(b + off, &v, 4); }
  void i64(size_t off, int64_t v) { std::memcpy(b + off, &v, 8); }
};

// The expected image is written by offset, so a field that is moved, resized or given another
// default in the declaration shows up as a byte difference instead of following the change
// unnoticed.
TEST_F(FluidTest, DefaultDescriptorByteForByte) {
  Bytes e;
  e.u32(0, 400);
  e.u32(4, 0x01000000u);
  e.u32(8, 1);
  // These extents over the 0.02 at offset 36 give 1.92 / 0.02 = 96, 1.28 / 0.02 = 64 and 0.96 /
  // 0.02 = 48, the grid that the reset test expects of a default fluid.
  e.f32(24, 1.92f);
  e.f32(28, 1.28f);
  e.f32(32, 0.96f);
  e.f32(36, 0.02f);
  e.u32(40, 24);
  e.f32(44, 1.0f);
  e.u32(48, 63);
  e.f32(56, -9.81f);
  e.f32(68, 0.1f);
  e.f32(72, 4.0f);
  e.f32(76, 0.08f);
  e.u32(80, 1);
  e.u32(84, 8);
  e.f32(88, 1.5f);
  e.f32(96, 1.0f);
  e.f32(100, 0.5f);
  e.f32(104, 1.5f);
  e.f32(112, 0.85f);
  // The seed sits at byte 116, which is why the creation test compares only the 116 bytes before
  // it.
  e.u32(116, 20261121u);
  e.u32(124, 1);
  e.f32(128, 1.0f);
  e.u32(144, 1);
  e.u32(148, 1);
  e.u32(152, 1);
  e.u32(156, 1);
  e.u32(160, 12);
  e.f32(164, 1.0f);
  e.f32(168, 0.75f);
  e.u32(176, 2);
  e.u32(180, 4);
  e.f32(192, 4.0f);
  e.f32(196, 3.5f);
  e.f32(200, 5.5f);
  e.f32(204, 2.5f);
  e.u32(208, 80);
  e.f32(212, 1e-5f);
  e.f32(228, 0.05f);
  e.f32(232, 0.05f);
  e.f32(236, 1.0f);
  e.f32(240, 1.5f);
  e.u32(244, 63);
  e.u32(248, 63);
  e.u32(252, 1);
  e.f32(256, 0.1f);
  e.i64(272, 0);
  e.u32(280, 1);
  e.u32(284, 1);
  e.u32(288, 1);
  e.u32(292, 1);
  e.f32(300, 0.05f);
  e.f32(304, 0.25f);
  e.f32(308, 0.6f);
  // The mesher block at 320.
  e.f32(324, 0.75f);
  e.f32(328, 1.75f);
  e.f32(332, 0.75f);
  e.u32(336, 2);
  e.u32(344, 1);
  e.u32(348, 1);
  e.f32(356, 0.5f);
  e.f32(360, 3.0f);
  e.f32(364, 1.0f);
  e.f32(392, 1.0f);

  OndrixFlipSolverDesc d;
  std::memset(&d, 0xAB, sizeof(d));  // every byte must be written
  ondrix_default_flip_solver_desc(&d);
  // Comparing byte by byte names the offset of each difference, which a single memcmp would not; a
  // byte the call left alone still reads 0xAB.
  for (size_t i = 0; i < sizeof(d); ++i) {
    EXPECT_EQ(reinterpret_cast<const unsigned char*>(&d)[i], e.b[i]) << "byte " << i;
  }
  OndrixMesherParams m;
  std::memset(&m, 0xAB, sizeof(m));
  ondrix_default_mesher_params(&m);
  // The standalone mesher defaults must equal the block embedded in the fluid descriptor, so the
  // two functions have to change together.
  EXPECT_EQ(std::memcmp(&m, e.b + 320, sizeof(m)), 0);
  // Both functions must accept null; returning without a crash is all that is checked here.
  ondrix_default_flip_solver_desc(nullptr);
  ondrix_default_mesher_params(nullptr);
}

TEST_F(FluidTest, CreationChecksItsArguments) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  EXPECT_EQ(ondrix_create_flip_solver(ctx, nullptr, nullptr), ONDRIX_ERR_INVALID_ARG);
  EXPECT_EQ(last_error(), "out_fluid is NULL.");

  OndrixFlipSolverDesc d = defaults();
  d.struct_size = 396;
  // The handle starts as a non-null value, so finding nullptr afterwards proves that the refused
  // call cleared it.
  OndrixFluidHandle f = reinterpret_cast<OndrixFluidHandle>(&d);
  EXPECT_EQ(ondrix_create_flip_solver(ctx, &d, &f), ONDRIX_ERR_ABI_MISMATCH);
  EXPECT_EQ(f, nullptr);
  EXPECT_EQ(last_error(), "OndrixFlipSolverDesc: struct_size mismatch (got 396, expected 400).");

  // A case replaces the bounds of one axis and the cell size; the other two axes keep their
  // default bounds.
  struct Case {
    const char* name;
    int axis;
    float min, max, dx;
  };
  // Ordered comparisons with NaN are false, so a check of the form max <= min would let the NaN
  // rows through; the infinite rows pass such a check too and need a test for finiteness.
  const Case bad[] = {
      {"equal x", 0, 1.0f, 1.0f, 0.02f},   {"inverted z", 2, 1.0f, 0.5f, 0.02f},
      {"zero dx", 1, 0.0f, 1.0f, 0.0f},    {"negative dx", 1, 0.0f, 1.0f, -0.1f},
      {"NaN dx", 1, 0.0f, 1.0f, nan},      {"NaN minimum", 0, nan, 1.0f, 0.02f},
      {"NaN maximum", 1, 0.0f, nan, 0.02f}, {"infinite maximum", 2, 0.0f, inf, 0.02f},
      {"infinite dx", 0, 0.0f, 1.0f, inf},
  };
  for (const Case& c : bad) {
    SCOPED_TRACE(c.name);
    // Starting from the defaults again keeps the previous case's bad axis out of this one.
    d = defaults();
    d.domain_min[c.axis] = c.min;
    d.domain_max[c.axis] = c.max;
    d.voxel_size_dx = c.dx;
    EXPECT_EQ(ondrix_create_flip_solver(ctx, &d, &f), ONDRIX_ERR_INVALID_ARG);
    EXPECT_EQ(last_error(), "Invalid domain bounds or voxel_size_dx in OndrixFlipSolverDesc.");
    EXPECT_EQ(f, nullptr);
  }

  OndrixContextHandle dead = nullptr;
  // The handle is created and then destroyed, so it is one that was valid before, not an arbitrary
  // pointer.
  ASSERT_EQ(ondrix_create_context(nullptr, &dead), ONDRIX_OK);
  ondrix_destroy_context(dead);
  EXPECT_EQ(ondrix_create_flip_solver(dead, nullptr, &f), ONDRIX_ERR_INVALID_HANDLE);
  EXPECT_EQ(last_error(), "Invalid OndrixContextHandle.");
  EXPECT_EQ(f, nullptr);
}

// Creation fills the record but leaves the solver down: needs_reinit is set and there is no stream
// until a later call initialises it, as the reset test shows.
TEST_F(FluidTest, ANewFluidIsCompleteButNotInitialised) {
  OndrixFlipSolverDesc d = defaults();
  d.seed = 5;
  OndrixFluidHandle f = create(&d);
  const OndrixFluid_t* r = record(f);
  EXPECT_EQ(r->desc.seed, 5u);
  EXPECT_FALSE(r->solver_initialized);
  EXPECT_TRUE(r->needs_reinit);
  EXPECT_FALSE(r->has_stepped);
  EXPECT_TRUE(r->mesh_dirty);
  EXPECT_NE(r->live_token, 0u);
  EXPECT_EQ(ondrix_is_live_token_valid(r->live_token), 1);
  EXPECT_FALSE(r->surface_tension_enabled);
  EXPECT_FLOAT_EQ(r->surface_tension_sigma, 0.072f);
  EXPECT_EQ(r->surface_tension_mode, 1);
  EXPECT_EQ(r->forces_desc.struct_size, sizeof(OndrixForcesDesc));
  EXPECT_EQ(r->solver.stream, nullptr);
  EXPECT_EQ(r->solver.collider_view.box_max_x, -1);
  EXPECT_FLOAT_EQ(r->solver.collider_view.far_value, 1e6f);

  // A fluid created without a descriptor must hold the same defaults; d differs from them by its
  // seed of 5, so the comparison has to stop short of it.
  OndrixFluidHandle with_defaults = create();
  EXPECT_EQ(std::memcmp(&record(with_defaults)->desc, &d, 116), 0);  // up to the seed
}

// Grid size as the telemetry reports it.
std::array<int, 3> grid_of(OndrixFluidHandle f) {
  OndrixTelemetryInfo t{};
  t.struct_size = sizeof(t);
  // EXPECT is used because gtest's ASSERT macros return without a value and cannot stand in a
  // function that returns one; after a failure the grid is still returned.
  EXPECT_EQ(ondrix_flip_get_telemetry(f, &t), ONDRIX_OK) << last_error();
  return {t.grid_nx, t.grid_ny, t.grid_nz};
}

// The steps build on each other: a refused reset is checked against the grid left by the last
// accepted one, so their order matters.
TEST_F(FluidTest, ResetInitialisesAtOnceWithTheGivenDescriptor) {
  OndrixFluidHandle f = create();
  EXPECT_EQ(grid_of(f), (std::array<int, 3>{96, 64, 48}));  // from the descriptor before any use

  OndrixFlipSolverDesc d = defaults();
  d.struct_size = 8;
  EXPECT_EQ(ondrix_flip_reset(f, &d), ONDRIX_ERR_ABI_MISMATCH);
  EXPECT_EQ(ondrix_flip_reset(reinterpret_cast<OndrixFluidHandle>(&d), nullptr), ONDRIX_ERR_INVALID_HANDLE);
  EXPECT_EQ(last_error(), "Invalid OndrixFluidHandle.");
  // Neither refused call may have initialised the solver as a side effect.
  EXPECT_FALSE(record(f)->solver_initialized);

  // Without a descriptor the reset keeps the fluid's own, so the grid stays 96 x 64 x 48, or
  // 294912 cells.
  ASSERT_EQ(ondrix_flip_reset(f, nullptr), ONDRIX_OK) << last_error();
  const OndrixFluid_t* r = record(f);
  EXPECT_TRUE(r->solver_initialized);
  EXPECT_FALSE(r->needs_reinit);
  EXPECT_NE(r->solver.stream, nullptr);
  EXPECT_EQ(r->solver.config.max_substeps, 12);
  EXPECT_EQ(r->solver.num_cells, 96 * 64 * 48);

  // Equal x bounds: refused at creation, clamped to 8 cells on reset.
  d = defaults();
  d.domain_max[0] = d.domain_min[0];
  ASSERT_EQ(ondrix_flip_reset(f, &d), ONDRIX_OK) << last_error();
  EXPECT_EQ(grid_of(f), (std::array<int, 3>{8, 64, 48}));

  // A non-finite domain has no grid: refused, and the fluid keeps what it had.
  d = defaults();
  d.domain_max[1] = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(ondrix_flip_reset(f, &d), ONDRIX_ERR_INVALID_ARG);
  EXPECT_EQ(last_error(), "Invalid domain bounds or voxel_size_dx in OndrixFlipSolverDesc.");
  // The refused descriptor has the default x extent, which would give 96 cells; still reading 8
  // shows that none of it was stored.
  EXPECT_EQ(grid_of(f), (std::array<int, 3>{8, 64, 48}));

  // A grid beyond the 32-bit index limits is refused before the reset touches the fluid.
  d = defaults();
  // With the minimum at 0, each axis has 10 / 0.0001 = 100000 cells, and their product of 10^15 is
  // far above 2147483647.
  d.voxel_size_dx = 1e-4f;
  d.domain_max[0] = d.domain_max[1] = d.domain_max[2] = 10.0f;
  EXPECT_EQ(ondrix_flip_reset(f, &d), ONDRIX_ERR_INVALID_ARG);
  EXPECT_EQ(last_error(),
            "OndrixFlipSolverDesc: domain and voxel_size_dx give a grid of 100000 x 100000 x 100000 = "
            "1000000000000000 cells, beyond the 32-bit index limit of 2147483647 cells and faces.");
  // A refusal that came after the fluid was marked for rebuilding would leave this flag set.
  EXPECT_FALSE(record(f)->needs_reinit);
  EXPECT_EQ(grid_of(f), (std::array<int, 3>{8, 64, 48}));
}

TEST_F(FluidTest, DestroyedFluidsFailEveryCheckAtOnce) {
  OndrixFluidHandle f = create();
  ASSERT_EQ(ondrix_flip_reset(f, nullptr), ONDRIX_OK);
  OndrixVramToken token{};
  ASSERT_EQ(ondrix_export_vram_token(ctx, ONDRIX_KIND_FLUID, f, &token), ONDRIX_OK);
  // The live token is copied out now because the record must not be read once the fluid is
  // destroyed.
  const uint64_t live = record(f)->live_token;

  ondrix_destroy_flip_solver(f);
  OndrixFluidHandle out = nullptr;
  EXPECT_EQ(ondrix_resolve_fluid_token(ctx, &token, &out), ONDRIX_ERR_INVALID_HANDLE);
  EXPECT_EQ(ondrix_is_live_token_valid(live), 0);
  EXPECT_EQ(ondrix_flip_reset(f, nullptr), ONDRIX_ERR_INVALID_HANDLE);
  OndrixTelemetryInfo t{};
  t.struct_size = sizeof(t);
  EXPECT_EQ(ondrix_flip_get_telemetry(f, &t), ONDRIX_ERR_INVALID_HANDLE);
  // Destroying the same handle again, or a null one, must do nothing.
  ondrix_destroy_flip_solver(f);
  ondrix_destroy_flip_solver(nullptr);

  // Fluids left in a context go with it.
  create();
  // Two fluids are left, so releasing the context has to deal with more than one.
  create();
}

}  // namespace
