// Shared pieces of the viewport and slice tests: a small fluid (16 x 12 x 8 cells, a few
// thousand particles) initialised through the C interface, and direct access to its solver.
#pragma once

#include <vector>

#include "fluid/fluid_test_support.h"

namespace ondrix_test {

class SmallFluidTest : public FluidTest {
 protected:
  void SetUp() override {
    FluidTest::SetUp();
    desc = defaults();
    desc.domain_min[0] = 1.0f;
    desc.domain_min[1] = -2.0f;
    desc.domain_min[2] = 0.5f;
    desc.domain_max[0] = 1.0f + 0.64f;
    desc.domain_max[1] = -2.0f + 0.48f;
    desc.domain_max[2] = 0.5f + 0.32f;
    desc.voxel_size_dx = 0.04f;
    fluid = create(&desc);
    ASSERT_EQ(ondrix_flip_step_frame(fluid, 0, 0.0f), ONDRIX_OK) << last_error();
    ASSERT_GT(solver().num_particles, 1000);
  }

  FlipSolver& solver() { return record(fluid)->solver; }

  // Grid-relative positions and velocities in solver order.
  struct Particles {
    std::vector<float> x, y, z, vx, vy, vz;
  };
  Particles particles() {
    Particles p;
    solver().download_particles(p.x, p.y, p.z, p.vx, p.vy, p.vz);
    return p;
  }

  // Writes a host array over a device array of the solver and waits for it.
  template <class T>
  void upload(T* device, const std::vector<T>& host) {
    ASSERT_EQ(cudaStreamSynchronize(solver().stream), cudaSuccess);
    ASSERT_EQ(cudaMemcpy(device, host.data(), host.size() * sizeof(T), cudaMemcpyHostToDevice), cudaSuccess);
  }

  OndrixFlipSolverDesc desc{};
  OndrixFluidHandle fluid = nullptr;
};

}  // namespace ondrix_test
