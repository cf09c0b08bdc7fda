// A process that bakes the mesher node's cache of frames 1..24 into the folder it is given,
// through the test host, and exits 0 once the bake answered 1. The disk-cache test kills it
// partway.
#include <cstdio>

#include "mesher_bake_scene.h"

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <cache_dir>\n", argv[0]);
    return 2;
  }
  hdk_test_host::resetSession();
  newSopOperator(&hdk_test_host::sopTable());
  OP_Node *mesher = buildMesherBakeScene(argv[1], 0);
  return hdk_test_host::pressButton(*mesher, "cache_save_to_disk") == 1 ? 0 : 1;
}
