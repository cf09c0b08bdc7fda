// A process that bakes a node's cache into the folder it is given, through the test host, and
// exits 0 once the bake answered 1: the mesher node's frames 1..24, or with the argument
// "whitewater" the whitewater node's frames 1..12. The disk-cache kill tests kill it partway.
#include <cstdio>
#include <cstring>

#include "mesher_bake_scene.h"
#include "whitewater_bake_scene.h"

int main(int argc, char **argv) {
  const bool whitewater = argc == 3 && std::strcmp(argv[2], "whitewater") == 0;
  if (argc != 2 && !whitewater) {
    std::fprintf(stderr, "usage: %s <cache_dir> [whitewater]\n", argv[0]);
    return 2;
  }
  hdk_test_host::resetSession();
  newSopOperator(&hdk_test_host::sopTable());
  OP_Node *node = whitewater ? buildWhitewaterBakeScene(argv[1], 0) : buildMesherBakeScene(argv[1], 0);
  const int status = hdk_test_host::pressButton(*node, "cache_save_to_disk") == 1 ? 0 : 1;
  // The session ends as the host's does: its nodes are deleted (and their objects released).
  hdk_test_host::resetSession();
  return status;
}
