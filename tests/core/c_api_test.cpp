// Runs the C checks of the frame calls against the shared library (the program links
// libondrix_core as a caller does), and confirms that the record layout unit was compiled
// both as C and as C++.
#include <gtest/gtest.h>

#include "c_api_checks.h"

#define EXPECT_HOLDS(check)                  \
  do {                                       \
    const char* failure_ = (check)();        \
    EXPECT_EQ(failure_, nullptr) << failure_; \
  } while (0)

TEST(CApi, RecordLayoutCheckedAsCAndCpp) {
  EXPECT_EQ(ondrix_abi_layout_checked_as_c(), 1);
  EXPECT_EQ(ondrix_abi_layout_checked_as_cpp(), 1);
}

TEST(CApi, ResultNames) { EXPECT_HOLDS(c_check_result_names); }
TEST(CApi, Versions) { EXPECT_HOLDS(c_check_versions); }
TEST(CApi, LastErrorIsPerThread) { EXPECT_HOLDS(c_check_last_error_per_thread); }
TEST(CApi, ContextLifecycle) { EXPECT_HOLDS(c_check_context_lifecycle); }
TEST(CApi, ContextTelemetry) { EXPECT_HOLDS(c_check_telemetry); }
TEST(CApi, GpuSummary) { EXPECT_HOLDS(c_check_gpu_summary); }
TEST(CApi, VramCap) { EXPECT_HOLDS(c_check_vram_cap); }
TEST(CApi, FluidLifecycle) { EXPECT_HOLDS(c_check_fluid_lifecycle); }
