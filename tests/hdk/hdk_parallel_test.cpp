// UTparallelFor covers each index once, on one thread and on several; the interrupt stops
// a long operation at the poll the test chooses.
#include <atomic>
#include <vector>

#include <gtest/gtest.h>

#include <hdk_test_host/test_host.h>
#include <UT/UT_Interrupt.h>
#include <UT/UT_ParallelUtil.h>

namespace {

class HdkParallel : public ::testing::TestWithParam<int> {
 protected:
  void TearDown() override { hdk_test_host::resetSession(); }
};

TEST_P(HdkParallel, EveryIndexVisitedOnce) {
  hdk_test_host::setThreadCount(GetParam());
  for (int64_t n : {int64_t(0), int64_t(1), int64_t(7), int64_t(100003)}) {
    std::vector<std::atomic<int>> visits(static_cast<size_t>(n));
    std::atomic<int> calls{0};
    UTparallelFor(UT_BlockedRange<int64_t>(0, n), [&](const UT_BlockedRange<int64_t> &r) {
      ++calls;
      for (int64_t i = r.begin(); i != r.end(); ++i) ++visits[static_cast<size_t>(i)];
    });
    for (int64_t i = 0; i < n; ++i) ASSERT_EQ(visits[static_cast<size_t>(i)].load(), 1) << "n " << n << " i " << i;
    if (n <= 1 || GetParam() == 1) EXPECT_EQ(calls.load(), n == 0 ? 0 : 1);
  }
  // A range that does not start at 0.
  std::vector<std::atomic<int>> visits(50);
  UTparallelFor(UT_BlockedRange<int>(10, 60), [&](const UT_BlockedRange<int> &r) {
    for (int i = r.begin(); i != r.end(); ++i) ++visits[static_cast<size_t>(i - 10)];
  });
  for (auto &v : visits) EXPECT_EQ(v.load(), 1);
}

INSTANTIATE_TEST_SUITE_P(Threads, HdkParallel, ::testing::Values(1, 4));

TEST(HdkInterrupt, StopsAtTheChosenPoll) {
  hdk_test_host::resetSession();
  hdk_test_host::interruptAtPoll(5);
  int steps = 0;
  {
    UT_AutoInterrupt progress("long operation");
    while (!progress.wasInterrupted() && steps < 100) ++steps;
  }
  EXPECT_EQ(steps, 4);
  EXPECT_EQ(hdk_test_host::interruptPolls(), 5);
  // Once interrupted, a new operation stops at once until the host clears it.
  EXPECT_FALSE(UTgetInterrupt()->opStart("next"));
  hdk_test_host::interruptAtPoll(-1);
  EXPECT_TRUE(UTgetInterrupt()->opStart("next"));
  EXPECT_FALSE(UTgetInterrupt()->opInterrupt());
  hdk_test_host::resetSession();
}

}  // namespace
