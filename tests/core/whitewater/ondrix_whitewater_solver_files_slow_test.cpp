// The README example's fluid (the default dam break, 2 cm cells, emission scale 1): a whitewater
// on its frame files is the whitewater of the live fluid (expect_files_raise_live_whitewater).
// Minutes on the host backend, so labelled slow.
#include "whitewater_solver_files_support.h"

namespace ondrix_test {
namespace {

TEST_F(WhitewaterSolverFilesTest, TheReadmeFluidsFilesRaiseTheWhitewaterOfTheLiveLiquid) {
  expect_files_raise_live_whitewater("2 cm (the README example's fluid), emission scale 1", 0.02f, 1.0f, 13);
}

}  // namespace
}  // namespace ondrix_test
