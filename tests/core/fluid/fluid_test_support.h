// Shared pieces of the fluid-family tests: a fixture with one live context on the default
// virtual device, fluid creation helpers and direct access to a fluid's record.
#pragma once

#include <gtest/gtest.h>

#include "core/ondrix_fluid.h"
#include "core/ondrix_scene_objects.h"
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
  OndrixFluidHandle create(const OndrixFlipSolverDesc* d = nullptr) {
    OndrixFluidHandle f = nullptr;
    EXPECT_EQ(ondrix_create_flip_solver(ctx, d, &f), ONDRIX_OK) << last_error();
    return f;
  }
  // The record behind a live handle (read only while no other call runs).
  static OndrixFluid_t* record(OndrixFluidHandle f) { return fluid_from_handle(f); }

  OndrixContextHandle ctx = nullptr;
};

}  // namespace ondrix_test
