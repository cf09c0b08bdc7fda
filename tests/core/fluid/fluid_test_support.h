// Shared pieces of the fluid-family tests: a fixture with one live context on the default
// virtual device, fluid creation helpers and direct access to a fluid's record (and the scene
// inputs' descriptors).
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "core/api/ondrix_fluid.h"
#include "core/api/ondrix_scene_objects.h"
#include "fluid/scene_input_descs.h"
#include "test_support.h"

namespace ondrix_test {

class FluidTest : public DeviceLayerTest {
 protected:
  void SetUp() override {
    DeviceLayerTest::SetUp();
    ASSERT_EQ(ondrix_create_context(nullptr, &ctx), ONDRIX_OK) << last_error();
  }
  void TearDown() override {
    ondrix_destroy_context(ctx);
    DeviceLayerTest::TearDown();
  }

  OndrixFlipSolverDesc defaults() const {
    OndrixFlipSolverDesc d;
    ondrix_default_flip_solver_desc(&d);
    return d;
  }
  // A small box (16 x 12 x 8 cells of 4 cm) so that frames run in milliseconds.
  OndrixFlipSolverDesc small_box() const {
    OndrixFlipSolverDesc d = defaults();
    d.domain_max[0] = 0.64f;
    d.domain_max[1] = 0.48f;
    d.domain_max[2] = 0.32f;
    d.voxel_size_dx = 0.04f;
    return d;
  }
  OndrixFluidHandle create(const OndrixFlipSolverDesc* d = nullptr) {
    OndrixFluidHandle f = nullptr;
    EXPECT_EQ(ondrix_create_flip_solver(ctx, d, &f), ONDRIX_OK) << last_error();
    return f;
  }
  // The record behind a live handle (read only while no other call runs).
  static OndrixFluid_t* record(OndrixFluidHandle f) { return record_of<OndrixFluid_t>(f); }
  // What is wrong with the fluid's particles: empty when there are some and every position
  // and velocity is finite.
  static std::string particle_fault(OndrixFluidHandle f) {
    std::vector<float> c[6];
    record(f)->solver.download_particles(c[0], c[1], c[2], c[3], c[4], c[5]);
    if (c[0].empty()) return "no particles";
    for (const std::vector<float>& channel : c)
      for (float v : channel)
        if (!std::isfinite(v)) return "non-finite particle value";
    return "";
  }

  OndrixContextHandle ctx = nullptr;
};

}  // namespace ondrix_test
