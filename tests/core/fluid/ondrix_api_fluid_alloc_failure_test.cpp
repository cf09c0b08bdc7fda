// Allocation failures through the C interface: each device or page-locked allocation that a
// small dam break makes (initialisation and two frames) fails in turn. Every failure gets its
// code (device memory: ONDRIX_ERR_OUT_OF_VRAM; page-locked host memory:
// ONDRIX_ERR_OUT_OF_HOST_MEM with a text naming host memory), nothing leaks once the fluid is
// destroyed, and the same fluid steps again once memory is back.
#include <string>
#include <vector>

#include "fluid/fluid_test_support.h"

using namespace ondrix_test;
namespace cht = cuda_host::testing;

namespace {

class FluidAllocFailureTest : public FluidTest {
 protected:
  // The first failing code of frames 0 and 1 (ONDRIX_OK when both step).
  static OndrixResult step_two(OndrixFluidHandle f) {
    for (int frame : {0, 1}) {
      const OndrixResult r = ondrix_flip_step_frame(f, frame, 0.0f);
      if (r != ONDRIX_OK) return r;
    }
    return ONDRIX_OK;
  }
};

TEST_F(FluidAllocFailureTest, EveryFailedAllocationGetsItsCodeLeaksNothingAndStepsAgain) {
  const OndrixFlipSolverDesc d = small_box();
  const size_t live_before = cht::live_allocations();

  // The allocation requests of a clean run.
  const long long first = cht::allocation_requests();
  OndrixFluidHandle f = create(&d);
  ASSERT_EQ(step_two(f), ONDRIX_OK) << last_error();
  const long long requests = cht::allocation_requests() - first;
  ondrix_destroy_flip_solver(f);
  ASSERT_EQ(cht::live_allocations(), live_before);
  ASSERT_GT(requests, 10);

  int device_failures = 0, host_failures = 0;
  for (long long k = 0; k < requests; ++k) {
    SCOPED_TRACE("request " + std::to_string(k));
    f = create(&d);
    cht::fail_allocation_after(k);
    const OndrixResult r = step_two(f);
    cht::fail_allocation_after(-1);
    const std::string text = last_error();
    const bool names_host = text.find("page-locked host memory") != std::string::npos;
    if (r == ONDRIX_ERR_OUT_OF_VRAM) {
      ++device_failures;
      EXPECT_FALSE(names_host) << text;
    } else if (r == ONDRIX_ERR_OUT_OF_HOST_MEM) {
      ++host_failures;
      EXPECT_TRUE(names_host) << text;
    } else {
      ADD_FAILURE() << "code " << ondrix_result_to_string(r) << ": " << text;
    }
    EXPECT_NE(text.find("out of memory (2)"), std::string::npos) << text;

    EXPECT_EQ(step_two(f), ONDRIX_OK) << last_error();
    EXPECT_EQ(particle_fault(f), "");
    ondrix_destroy_flip_solver(f);
    EXPECT_EQ(cht::live_allocations(), live_before);
  }
  EXPECT_GT(device_failures, 0);
  EXPECT_GT(host_failures, 0);
}

}  // namespace
