// Writes a seed corpus for the PLY reader's fuzz target: files of both writer layouts and
// hand-written files of other tools (extra property types, another order, elements before
// and after the vertices, CRLF line ends).
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/cache/ondrix_ply.h"
#include "ply_test_util.h"

using namespace ply;
using ply_test::ply_head;
using ply_test::PlyBytes;

namespace {

// Builds a set of small PLY files in the folder named on the command line. The writer-layout seeds
// go through write_ply_file from one shared particle cloud; the others are built in memory, header
// string first and body values after it, and saved byte for byte. One flag links all the steps, so
// the first failed write skips every later seed and the program returns 1.
bool save(const std::string& path, const PlyBytes& b) {
  // Binary mode keeps the body bytes and the CRLF header from being translated on platforms that
  // convert line ends.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.bytes().data()), static_cast<std::streamsize>(b.bytes().size()));
  return out.good();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <seed folder> [<empty corpus folder>]\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  std::filesystem::create_directories(dir);
  // Only created, never filled: the seeds all go into the first folder.
  if (argc > 2) std::filesystem::create_directories(argv[2]);
  bool ok = true;

  // Both writer layouts, five particles each, and an empty file of each.
  const ply_test::Cloud cloud = ply_test::Cloud::spread(5);
  PlyVertexArrays a = cloud.arrays();
  std::vector<CompactPlyVertex> scratch;
  uint64_t bytes = 0;
  const PlyQuanta steps{0.01f, 0.001f, 1e-5f};
  ok = ok && write_ply_file(dir + "/float.ply", PlyLayout::kFloat, a, steps, scratch, bytes);
  ok = ok && write_ply_file(dir + "/compact.ply", PlyLayout::kCompact, a, steps, scratch, bytes);
  // Must follow the two five-particle files, since the same arrays are reused with just the count
  // lowered.
  a.count = 0;
  ok = ok && write_ply_file(dir + "/float_empty.ply", PlyLayout::kFloat, a, steps, scratch, bytes);
  ok = ok && write_ply_file(dir + "/compact_empty.ply", PlyLayout::kCompact, a, steps, scratch, bytes);

  const std::string xyz = "property float x\nproperty float y\nproperty float z\n";
  // The values follow the property order, not x, y, z: the first vertex has z 3, then x 1 and y 2
  // after nx, so its position is (1, 2, 3). Each vertex takes 42 bytes.
  ok = ok && save(dir + "/other_tool.ply",
                  PlyBytes(ply_head("2") +
                           "comment made by hand\nproperty uchar red\nproperty float z\nproperty double time\n"
                           "property float nx\nproperty float x\nproperty float y\nproperty short vx_q\n"
                           "property ushort age_q\nproperty int8 i\nproperty uint u\nproperty int n\n"
                           "property float vz\nend_header\n")
                      .add(uint8_t(1), 3.f, 1.5, 0.f, 1.f, 2.f, int16_t(-7), uint16_t(9), int8_t(-1), 7u, -7, 0.5f)
                      .add(uint8_t(2), 4.f, 2.5, 1.f, 5.f, 6.f, int16_t(7), uint16_t(1), int8_t(1), 8u, 8, -0.5f));
  // The 12 vertex bytes are followed by a 13-byte face: a uchar length of 3 and three int indices.
  ok = ok && save(dir + "/faces_after.ply",
                  PlyBytes(ply_head("1") + xyz + "element face 1\nproperty list uchar int vertex_indices\nend_header\n")
                      .add(1.f, 2.f, 3.f, uint8_t(3), 0, 0, 0));
  // The camera's 8-byte double precedes the vertex data, so x begins at body offset 8.
  ok = ok && save(dir + "/element_before.ply",
                  PlyBytes("ply\nformat binary_little_endian 1.0\nobj_info x\nelement camera 1\nproperty double f\n"
                           "element vertex 1\n" +
                           xyz + "property double age\nend_header\n")
                      .add(2.0, 1.f, 2.f, 3.f, 0.25));
  // The fuzz target's header_size looks for "end_header\n", so this seed gives 0 there and gets
  // the general mutation.
  ok = ok && save(dir + "/crlf.ply",
                  PlyBytes("ply\r\nformat binary_little_endian 1.0\r\ncomment velocity_quantum 0.5\r\n"
                           "element vertex 1\r\nproperty float x\r\nproperty float y\r\nproperty float z\r\n"
                           "property short vy_q\r\nend_header\r\n")
                      .add(1.f, 2.f, 3.f, int16_t(4)));
  // The vertex values are text within the string, so no add call follows.
  ok = ok && save(dir + "/ascii.ply", PlyBytes("ply\nformat ascii 1.0\nelement vertex 1\n" + xyz + "end_header\n1 2 3\n"));
  if (!ok) std::fprintf(stderr, "could not write the seeds into %s\n", dir.c_str());
  return ok ? 0 : 1;
}
