// A process that bakes a node's cache into the folder it is given, through the test host, and
// exits 0 once every bake answered 1. The scene is the mesher node's frames 1..24 ("mesher",
// the default), the same over a wider ball ("mesher_wide"), or the whitewater node's frames
// 1..12 ("whitewater"); the optional count repeats the bake that many times in one session.
// The disk-cache kill tests kill it partway (giving it more bakes than it can finish before
// the kill); the two-writer test runs two at once. With "solver" it is the other session of
// the tests of saved solver output: it cooks the solver scene's frames with the disk cache in
// <folder>/cache, saves the last frame's detail attributes as <folder>/solver_output_detail
// and its points as <folder>/solver_output_points, and exits 0 once all are done. It is killed when the thread that started it ends.
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "mesher_bake_scene.h"
#include "solver_output_scene.h"
#include "whitewater_bake_scene.h"

// The column width of the helper's solver scene.
constexpr float kHelperColumnWidth = 0.48f;

int main(int argc, char **argv) {
  const char *scene = argc >= 3 ? argv[2] : "mesher";
  const int rounds = argc >= 4 ? std::atoi(argv[3]) : 1;
  const bool whitewater = std::strcmp(scene, "whitewater") == 0;
  const bool wide = std::strcmp(scene, "mesher_wide") == 0;
  const bool solver = std::strcmp(scene, "solver") == 0;
  if (argc < 2 || argc > 4 || rounds < 1 || !(whitewater || wide || solver || std::strcmp(scene, "mesher") == 0)) {
    std::fprintf(stderr, "usage: %s <cache_dir> [mesher|mesher_wide|whitewater|solver] [rounds]\n", argv[0]);
    return 2;
  }
  // A test that ends without killing it (a failed assertion, a crash) takes it along.
  const pid_t parent = getppid();
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) return 3;
  hdk_test_host::resetSession();
  newSopOperator(&hdk_test_host::sopTable());
  if (solver) {
    const std::string folder = argv[1];
    SOP_Node *node = buildSolverOutputScene(folder + "/cache", kHelperColumnWidth);
    const GU_Detail *output = node ? cookSolverOutputScene(*node) : nullptr;
    const bool saved = output && saveDetailAttributes(*output, folder + "/solver_output_detail") &&
                       savePoints(*output, folder + "/solver_output_points");
    // Deleting the node finishes its pending frame writes.
    hdk_test_host::resetSession();
    return saved ? 0 : 1;
  }
  OP_Node *node = whitewater ? buildWhitewaterBakeScene(argv[1], 0) : buildMesherBakeScene(argv[1], 0, wide);
  int status = 0;
  for (int round = 0; round < rounds && status == 0; ++round) {
    if (hdk_test_host::pressButton(*node, "cache_save_to_disk") != 1) status = 1;
  }
  // The session ends as the host's does: its nodes are deleted (and their objects released).
  hdk_test_host::resetSession();
  return status;
}
