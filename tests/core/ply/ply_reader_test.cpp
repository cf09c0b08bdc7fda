// The PLY reader: files of both writer layouts read back, hand-written files of other tools
// read by property name, and one table of refused files.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/cache/ondrix_ply.h"
#include "oxc_test_util.h"
#include "ply_test_util.h"

using namespace ply;
using oxc_test::TempDir;
using oxc_test::write_bytes;
using ply_test::Cloud;
using ply_test::ply_head;
using ply_test::PlyBytes;

namespace {

// One particle as a row, while the reader hands back separate arrays. The expected tables below
// fill it by position, so the order x, y, z, vx, vy, vz, age is part of their meaning: swapping
// two fields here would still compile and silently change what the tables expect.
struct P {
  float x, y, z, vx, vy, vz, age;
};

// Turns the reader's arrays into rows. It indexes the velocity and age arrays up to r.size() even
// for files that declare neither, so it relies on the reader giving those arrays the full length,
// filled with zeros.
std::vector<P> particles_of(const PlyParticles& r) {
  std::vector<P> out;
  for (size_t i = 0; i < r.size(); ++i) out.push_back({r.x[i], r.y[i], r.z[i], r.vx[i], r.vy[i], r.vz[i], r.age[i]});
  return out;
}

// Compares field by field, so that a failure names the row, the vertex and the field. The size
// check has to come first because the loop indexes want with got's length. A failed ASSERT leaves
// just this helper, and the calling test goes on with its next row.
void expect_equal(const std::vector<P>& got, const std::vector<P>& want, const std::string& name) {
  ASSERT_EQ(got.size(), want.size()) << name;
  for (size_t i = 0; i < got.size(); ++i) {
    // The flattening fixes the field numbers seen in failure messages: 0 to 2 are the position, 3
    // to 5 the velocity, 6 the age.
    const float g[7] = {got[i].x, got[i].y, got[i].z, got[i].vx, got[i].vy, got[i].vz, got[i].age};
    const float w[7] = {want[i].x, want[i].y, want[i].z, want[i].vx, want[i].vy, want[i].vz, want[i].age};
    // EXPECT_FLOAT_EQ allows 4 units in the last place, which scaled integers need: -32767 * 0.01
    // need not round to the same float as the literal -327.67f.
    for (int k = 0; k < 7; ++k) EXPECT_FLOAT_EQ(g[k], w[k]) << name << ": vertex " << i << " field " << k;
  }
}

TEST(PlyReader, ReadsBothWriterLayoutsBack) {
  TempDir dir;
  const Cloud c = Cloud::spread(1000);
  std::vector<CompactPlyVertex> scratch;
  uint64_t bytes = 0;
  std::string error;
  // The same object receives the float read and both compact reads, so a read has to replace the
  // earlier contents. If it appended, the size check in the loop would see 2000 instead of 1000.
  PlyParticles r;

  ASSERT_TRUE(write_ply_file(dir.file("f.ply"), PlyLayout::kFloat, c.arrays(), PlyQuanta{}, scratch, bytes));
  ASSERT_EQ(read_ply_file(dir.file("f.ply"), PlyQuanta{}, r, error), 0) << error;
  // Vector equality with no tolerance: the float layout must return the very values that were
  // written, velocity and age included.
  EXPECT_EQ(r.x, c.x);
  EXPECT_EQ(r.y, c.y);
  EXPECT_EQ(r.z, c.z);
  EXPECT_EQ(r.vx, c.vx);
  EXPECT_EQ(r.vy, c.vy);
  EXPECT_EQ(r.vz, c.vz);
  EXPECT_EQ(r.age, c.age);

  // Compact files carry their steps, so a reader configured with other quanta still scales
  // right; velocities and ages come back within half a step, positions exactly.
  const PlyQuanta written_with[] = {PlyQuanta{}, PlyQuanta{0.01f, 0.001f, 1e-5f}};
  // Deliberately coarse, so that using them by mistake cannot go unnoticed. For the second entry
  // above, with steps 0.01 for velocity and 0.001 for age, velocities would come back 50 times too
  // large and ages 500 times.
  const PlyQuanta reader_fallback{0.5f, 0.5f, 0.5f};
  for (const PlyQuanta& q : written_with) {
    ASSERT_TRUE(write_ply_file(dir.file("c.ply"), PlyLayout::kCompact, c.arrays(), q, scratch, bytes));
    ASSERT_EQ(read_ply_file(dir.file("c.ply"), reader_fallback, r, error), 0) << error;
    ASSERT_EQ(r.size(), c.x.size());
    EXPECT_EQ(r.x, c.x);
    EXPECT_EQ(r.z, c.z);
    for (size_t i = 0; i < r.size(); ++i) {
      const float vs[3] = {c.vx[i], c.vy[i], c.vz[i]}, vr[3] = {r.vx[i], r.vy[i], r.vz[i]};
      // Rounding to the nearest step is off by at most half a step, 0.005 for a velocity step of
      // 0.01; the factor 1.001 leaves room for float error in the scaling and the subtraction. The
      // bound holds just for values that fit the stored integers, so a much finer step here needs
      // a cloud with smaller velocities.
      for (int a = 0; a < 3; ++a) EXPECT_LE(std::fabs(vr[a] - vs[a]), 0.5f * q.velocity * 1.001f) << i;
      EXPECT_LE(std::fabs(r.age[i] - c.age[i]), 0.5f * q.age * 1.001f) << i;
    }
  }
}

// Files as other tools write them, each read by property name.
TEST(PlyReader, HandWrittenFilesOfOtherTools) {
  const std::string xyz = "property float x\nproperty float y\nproperty float z\n";
  const std::string vel = "property float vx\nproperty float vy\nproperty float vz\n";
  // A vertex of 22 bytes: three floats, three signed and two unsigned 16-bit integers. pscale_q
  // has no counterpart in P, yet its two bytes count towards the distance to the next vertex.
  const std::string compact_props =
      xyz + "property short vx_q\nproperty short vy_q\nproperty short vz_q\nproperty ushort age_q\n"
            "property ushort pscale_q\nend_header\n";
  // The header up to and including the vertex element line, so property lines can be appended
  // directly.
  const std::string head2 = ply_head("2");
  // Argument types passed to add() must match the declared properties, hence the casts and the
  // plain 1.5 for a double. Most rows hold two vertices because a wrong vertex size shows up in
  // the second. In the first row a vertex takes 51 bytes, with z at offset 1 and x at offset 17,
  // so floats are also read from unaligned places. The camera row must skip 2 * 5 = 10 bytes
  // before its vertex.
  struct Row {
    const char* name;
    PlyBytes file;
    // Velocity or age missing from the file is expected as 0. Properties the reader does not know
    // leave no trace: the 99 written as density appears in none of the expected rows.
    std::vector<P> want;
  } rows[] = {
      {"colour bytes, a double time and normals, fields in another order",
       PlyBytes(head2 +
                "property uchar red\nproperty float z\nproperty double time\nproperty float nx\n"
                "property float x\nproperty float ny\nproperty float y\nproperty float nz\nproperty uchar green\n"
                "property float age\nproperty float vz\nproperty float vy\nproperty float vx\nproperty uchar blue\n"
                "end_header\n")
           .add(uint8_t(200), 3.0f, 1.5, 0.0f, 1.0f, 0.0f, 2.0f, 1.0f, uint8_t(10), 4.0f, 0.25f, -0.5f, 0.5f,
                uint8_t(30))
           .add(uint8_t(1), -3.0f, 2.5, 1.0f, -1.0f, 0.0f, -2.0f, 0.0f, uint8_t(2), 0.5f, 7.0f, 8.0f, 9.0f,
                uint8_t(3)),
       {{1, 2, 3, 0.5f, -0.5f, 0.25f, 4}, {-1, -2, -3, 9, 8, 7, 0.5f}}},
      {"positions only, as doubles",
       PlyBytes(head2 + "property double x\nproperty double y\nproperty double z\nend_header\n")
           .add(1.0, 2.0, 3.0, -0.5, 1e30, 0.25),
       {{1, 2, 3, 0, 0, 0, 0}, {-0.5f, 1e30f, 0.25f, 0, 0, 0, 0}}},
      {"seven floats: no age",
       PlyBytes(head2 + xyz + vel + "property float density\nend_header\n")
           .add(1.f, 2.f, 3.f, 4.f, 5.f, 6.f, 99.f)
           .add(7.f, 8.f, 9.f, 10.f, 11.f, 12.f, 99.f),
       {{1, 2, 3, 4, 5, 6, 0}, {7, 8, 9, 10, 11, 12, 0}}},
      {"nine floats: age, pscale and one more",
       PlyBytes(head2 + xyz + vel + "property float age\nproperty float pscale\nproperty float density\nend_header\n")
           .add(1.f, 2.f, 3.f, 4.f, 5.f, 6.f, 0.5f, 0.01f, 99.f)
           .add(7.f, 8.f, 9.f, 10.f, 11.f, 12.f, 1.5f, 0.01f, 99.f),
       {{1, 2, 3, 4, 5, 6, 0.5f}, {7, 8, 9, 10, 11, 12, 1.5f}}},
      {"compact without step comments: the reader's own steps (0.01, 0.5)",
       PlyBytes(head2 + compact_props)
           .add(1.f, 2.f, 3.f, int16_t(100), int16_t(-32767), int16_t(0), uint16_t(4), uint16_t(9))
           .add(4.f, 5.f, 6.f, int16_t(1), int16_t(2), int16_t(3), uint16_t(0), uint16_t(9)),
       {{1, 2, 3, 1, -327.67f, 0, 2}, {4, 5, 6, 0.01f, 0.02f, 0.03f, 0}}},
      {"compact with step comments: the file's steps win",
       PlyBytes("ply\nformat binary_little_endian 1.0\ncomment velocity_quantum 0.1\ncomment age_quantum 0.25\n"
                "comment written by hand\nelement vertex 1\n" +
                compact_props)
           .add(1.f, 2.f, 3.f, int16_t(100), int16_t(-3), int16_t(0), uint16_t(4), uint16_t(9)),
       {{1, 2, 3, 10, -0.3f, 0, 1}}},
      {"a face element after the vertices is ignored",
       PlyBytes(head2 + xyz + "element face 1\nproperty list uchar int vertex_indices\nend_header\n")
           .add(1.f, 2.f, 3.f, 4.f, 5.f, 6.f)
           .add(uint8_t(3), int32_t(0), int32_t(1), int32_t(0)),
       {{1, 2, 3, 0, 0, 0, 0}, {4, 5, 6, 0, 0, 0, 0}}},
      {"an element of fixed size before the vertices is skipped",
       PlyBytes("ply\nformat binary_little_endian 1.0\nobj_info scanner\nelement camera 2\nproperty float view_x\n"
                "property uchar lens\nelement vertex 1\n" +
                xyz + "end_header\n")
           .add(9.f, uint8_t(1), 9.f, uint8_t(2))
           .add(1.f, 2.f, 3.f),
       {{1, 2, 3, 0, 0, 0, 0}}},
      {"CRLF line ends",
       PlyBytes("ply\r\nformat binary_little_endian 1.0\r\nelement vertex 1\r\nproperty float x\r\n"
                "property float y\r\nproperty float z\r\nend_header\r\n")
           .add(1.f, 2.f, 3.f),
       {{1, 2, 3, 0, 0, 0, 0}}},
      {"no vertices", PlyBytes(ply_head("0") + xyz + "end_header\n"), {}},
  };
  TempDir dir;
  for (const Row& row : rows) {
    const std::string path = dir.file("hand.ply");
    write_bytes(path, row.file.bytes());
    PlyParticles r;
    std::string error;
    // The steps 0.01 and 0.5 differ from the defaults and from those in the row with step
    // comments, so a mix-up changes the result. With the reader's steps, 100 becomes 1 and age 4
    // becomes 2; with the file's 0.1 and 0.25, they become 10 and 1. ASSERT stops the test here,
    // since the arrays mean nothing after a failed read.
    ASSERT_EQ(read_ply_file(path, PlyQuanta{0.01f, 0.5f, 1e-6f}, r, error), 0) << row.name << ": " << error;
    expect_equal(particles_of(r), row.want, row.name);
  }

  // A compact file without step comments read with zero quanta: the default steps 0.002 m/s
  // and 0.0002 s, as the writer uses for zero quanta.
  const std::string path = dir.file("zero_quanta.ply");
  write_bytes(path, PlyBytes(head2 + compact_props)
                        .add(1.f, 2.f, 3.f, int16_t(500), int16_t(-32767), int16_t(1), uint16_t(5000), uint16_t(0))
                        .add(4.f, 5.f, 6.f, int16_t(0), int16_t(0), int16_t(0), uint16_t(65535), uint16_t(0))
                        .bytes());
  PlyParticles r;
  std::string error;
  ASSERT_EQ(read_ply_file(path, PlyQuanta{0.0f, 0.0f, 0.0f}, r, error), 0) << error;
  // 500 * 0.002 = 1 and 5000 * 0.0002 = 1. The largest age, 65535 * 0.0002 = 13.107, also proves
  // that age_q is read as unsigned: as a signed value it would be -1 and give -0.0002.
  expect_equal(particles_of(r), {{1, 2, 3, 1, -65.534f, 0.002f, 1}, {4, 5, 6, 0, 0, 0, 13.107f}}, "zero quanta");
}

// Rows are built around a single defect and compare the full message, so a file turned away by a
// different check than the intended one fails the test.
TEST(PlyReader, RefusedFiles) {
  const std::string xyz = "property float x\nproperty float y\nproperty float z\n";
  // Two vertices of three 4-byte floats. The zeros are finite values, so the body gives no reason
  // of its own for a refusal.
  const std::string body_2x12(24, '\0');
  auto with_format = [&](const std::string& format) {
    return PlyBytes("ply\nformat " + format + "\nelement vertex 2\n" + xyz + "end_header\n" + body_2x12);
  };
  // The count is text, so that values no integer type would hold can be written. Cut to 32 bits,
  // 4294967296 would become 0 and pass as an empty cloud. The junk element below works alike in 64
  // bits: 4611686018427387904 * 8 is 2^65, which would wrap to 0 bytes to skip.
  auto with_count = [&](const std::string& count) { return PlyBytes(ply_head(count) + xyz + "end_header\n" + body_2x12); };
  // Bad values sit in different places to check the reported index, which counts from 0: the NaN
  // is the fifth float, so y of vertex 1. The 1e300 is finite as a double but beyond the float
  // maximum of about 3.4e38, unlike the 1e30 accepted in the previous test.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Row {
    const char* name;
    PlyBytes file;
    // Just the part in parentheses; the loop adds the common prefix and the path.
    std::string reason;
    bool allocates;  // refused only after the arrays were sized (the data itself is bad)
  } rows[] = {
      {"empty file", PlyBytes(""), "not a PLY file: the first line is not \"ply\"", false},
      {"not a PLY file", PlyBytes("PLY\n" + ply_head("2").substr(4) + xyz + "end_header\n" + body_2x12),
       "not a PLY file: the first line is not \"ply\"", false},
      {"ASCII", with_format("ascii 1.0"), "format \"ascii 1.0\" is not binary_little_endian 1.0", false},
      {"big-endian", with_format("binary_big_endian 1.0"),
       "format \"binary_big_endian 1.0\" is not binary_little_endian 1.0", false},
      {"another version", with_format("binary_little_endian 2.0"),
       "format \"binary_little_endian 2.0\" is not binary_little_endian 1.0", false},
      {"no format line", PlyBytes("ply\nelement vertex 2\n" + xyz + "end_header\n" + body_2x12), "no format line", false},
      {"no end_header", PlyBytes(ply_head("2") + xyz), "no end_header line", false},
      {"header longer than 64 KiB", PlyBytes(ply_head("0") + std::string(70000, 'c') + "\n" + xyz + "end_header\n"),
       "header longer than 65536 bytes", false},
      {"list property among the vertices",
       PlyBytes(ply_head("2") + xyz + "property list uchar int idx\nend_header\n" + body_2x12),
       "list property in the vertex element", false},
      {"list property in an element before the vertices",
       PlyBytes("ply\nformat binary_little_endian 1.0\nelement face 0\nproperty list uchar int idx\n"
                "element vertex 2\n" + xyz + "end_header\n" + body_2x12),
       "list property in an element before the vertices", false},
      {"unknown property type", PlyBytes(ply_head("2") + xyz + "property half h\nend_header\n" + body_2x12),
       "malformed property line \"property half h\"", false},
      {"property declared twice", PlyBytes(ply_head("2") + xyz + "property float x\nend_header\n" + body_2x12),
       "vertex property x declared twice", false},
      {"property before any element",
       PlyBytes(std::string("ply\nformat binary_little_endian 1.0\nproperty float x\n") + "element vertex 2\n" + xyz +
                "end_header\n" + body_2x12),
       "property before any element", false},
      {"two vertex elements", PlyBytes(ply_head("1") + xyz + "element vertex 1\n" + xyz + "end_header\n" + body_2x12),
       "two vertex elements", false},
      {"no vertex element", PlyBytes("ply\nformat binary_little_endian 1.0\nend_header\n"), "no vertex element", false},
      {"no z", PlyBytes(ply_head("2") + "property float x\nproperty float y\nend_header\n" + body_2x12),
       "the vertex element has no property z", false},
      {"count larger than the body", with_count("3"),
       "the header's 3 vertices of 12 bytes need more than the 24 bytes after the header", false},
      {"forged count", with_count("2147483647"),
       "the header's 2147483647 vertices of 12 bytes need more than the 24 bytes after the header", false},
      {"count above 32 bits signed", with_count("2147483648"),
       "vertex count \"2147483648\" is not a number from 0 to 2147483647", false},
      {"count above 32 bits", with_count("4294967296"),
       "vertex count \"4294967296\" is not a number from 0 to 2147483647", false},
      {"count above 64 bits", with_count("184467440737095516160"),
       "vertex count \"184467440737095516160\" is not a number from 0 to 2147483647", false},
      {"negative count", with_count("-1"), "vertex count \"-1\" is not a number from 0 to 2147483647", false},
      {"count not a number", with_count("12abc"), "vertex count \"12abc\" is not a number from 0 to 2147483647", false},
      {"elements before the vertices beyond 64 bits",
       PlyBytes(std::string("ply\nformat binary_little_endian 1.0\nelement junk 4611686018427387904\nproperty double a\n") +
                "element vertex 2\n" + xyz + "end_header\n" + body_2x12),
       "the elements before the vertices do not fit 64 bits", false},
      {"NaN position", PlyBytes(ply_head("2") + xyz + "end_header\n").add(1.f, 2.f, 3.f, 4.f, nan, 6.f),
       "vertex 1 holds a non-finite value", true},
      {"infinite velocity",
       PlyBytes(ply_head("2") + xyz + "property float vx\nend_header\n").add(1.f, 2.f, 3.f, -INFINITY, 4.f, 5.f, 6.f, 0.f),
       "vertex 0 holds a non-finite value", true},
      {"double beyond the float range",
       PlyBytes(ply_head("1") + "property double x\nproperty float y\nproperty float z\nend_header\n").add(1e300, 2.f, 3.f),
       "vertex 0 holds a non-finite value", true},
  };
  TempDir dir;
  for (const Row& row : rows) {
    const std::string path = dir.file("bad.ply");
    write_bytes(path, row.file.bytes());
    // Must be new for each row: an object reused after a row that allocates would keep its
    // capacity and spoil the check below.
    PlyParticles r;
    std::string error;
    EXPECT_EQ(read_ply_file(path, PlyQuanta{}, r, error), -10) << row.name;
    EXPECT_EQ(error, "Failed reading PLY cache: " + path + " (" + row.reason + ")") << row.name;
    // Capacity is tested, not size, because clearing a vector keeps its memory and would hide an
    // earlier allocation. This is what keeps a forged count of 2147483647 from requesting about 8
    // GB per array before the body length is compared.
    if (!row.allocates) EXPECT_EQ(r.x.capacity(), 0u) << row.name << ": allocated before refusing";
  }

  PlyParticles r;
  std::string error;
  EXPECT_EQ(read_ply_file(dir.file("missing.ply"), PlyQuanta{}, r, error), -10);
  EXPECT_EQ(error, "Failed reading PLY cache: " + dir.file("missing.ply") + " (no such file)");
  // A directory exists but cannot be read as a file. Here just the return code is pinned, not the
  // wording.
  EXPECT_EQ(read_ply_file(dir.str(), PlyQuanta{}, r, error), -10);
}

}  // namespace
