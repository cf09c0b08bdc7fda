// A process that bakes the whitewater node's cache of frames 1..12 into the folder it is
// given, through the test host, and exits 0 once the bake answered 1. The whitewater cache
// test kills it partway.
#include <cstdio>

#include "whitewater_bake_scene.h"

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <cache_dir>\n", argv[0]);
    return 2;
  }
  hdk_test_host::resetSession();
  newSopOperator(&hdk_test_host::sopTable());
  OP_Node *ww = buildWhitewaterBakeScene(argv[1], 0);
  return hdk_test_host::pressButton(*ww, "cache_save_to_disk") == 1 ? 0 : 1;
}
