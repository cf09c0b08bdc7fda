// The two PLY writers: exact header and body bytes of each layout, the quantisation rules of
// the compact layout, and the file side (parent folders, sizes, failures).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "core/cache/ondrix_ply.h"
#include "oxc_test_util.h"
#include "ply_test_util.h"

using namespace ply;
using oxc_test::read_bytes;
using oxc_test::TempDir;
using ply_test::Cloud;

namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();

// Three particles in world space with velocities and ages.
Cloud three() {
  // Every value is a whole number or a binary fraction, so floats compare exactly, and each
  // velocity and age comes to a whole number of the coarse steps 0.01 and 0.5 used below.
  Cloud c;
  c.x = {1.0f, -2.5f, 1e6f};
  c.y = {0.0f, 3.25f, -7.0f};
  c.z = {0.5f, 0.125f, 2.0f};
  c.vx = {1.0f, -3.0f, 0.25f};
  c.vy = {0.0f, 2.0f, -1.5f};
  c.vz = {-0.5f, 0.75f, 9.0f};
  c.age = {0.0f, 1.5f, 3.0f};
  return c;
}

template <class T>
T at(const std::vector<uint8_t>& b, size_t offset) {
  // The body starts right after a text header of arbitrary length, so the offset need not be
  // aligned for T and the value has to be copied out. There is no bounds check; callers test the
  // buffer's size first.
  T v;
  std::memcpy(&v, b.data() + offset, sizeof(T));
  return v;
}

// Eight float properties make 32 bytes per vertex, and the length of this string is the offset of
// the first vertex. The count is part of the text, so it fits three-vertex files only.
const char* const kFloatHeader3 =
    "ply\nformat binary_little_endian 1.0\nelement vertex 3\n"
    "property float x\nproperty float y\nproperty float z\nproperty float vx\nproperty float vy\n"
    "property float vz\nproperty float age\nproperty float pscale\nend_header\n";

TEST(PlyWriter, FloatLayoutHeaderAndBody) {
  TempDir dir;
  const Cloud p = three();
  for (const bool with_age : {true, false}) {
    const std::string path = dir.file(with_age ? "aged.ply" : "default_age.ply");
    // With ages present the default 0.75 must be ignored in favour of the array; on the second
    // pass the age array is null and 0.75 must appear in each vertex.
    ASSERT_TRUE(write_ply_float(path, p.arrays(with_age, 0.75f)));
    const std::vector<uint8_t> b = read_bytes(path);
    const size_t h = std::strlen(kFloatHeader3);
    // This has to stop the test on a mismatch, because the reads below index right up to this
    // size.
    ASSERT_EQ(b.size(), h + 32 * 3);
    EXPECT_EQ(std::string(b.begin(), b.begin() + h), kFloatHeader3);
    for (size_t i = 0; i < 3; ++i) {
      const size_t o = h + 32 * i;
      const float expected[8] = {p.x[i], p.y[i], p.z[i], p.vx[i], p.vy[i], p.vz[i],
                                 with_age ? p.age[i] : 0.75f, 0.01f};
      for (int k = 0; k < 8; ++k) EXPECT_EQ(at<float>(b, o + 4 * k), expected[k]) << "vertex " << i << " field " << k;
    }
  }
}

TEST(PlyWriter, CompactLayoutHeaderRecordsItsSteps) {
  TempDir dir;
  const Cloud p = three();
  std::vector<CompactPlyVertex> scratch;
  const std::string path = dir.file("compact.ply");
  // The steps go in the order velocity, age, pscale. All three differ, so a swapped pair would
  // show in the header comments.
  ASSERT_TRUE(write_ply_attrs_compact_impl_scaled(path, p.arrays(true), PlyQuanta{0.01f, 0.5f, 0.001f}, scratch));
  const std::string header =
      "ply\nformat binary_little_endian 1.0\n"
      "comment velocity_quantum 0.01\ncomment age_quantum 0.5\ncomment pscale_quantum 0.001\n"
      "element vertex 3\nproperty float x\nproperty float y\nproperty float z\n"
      "property short vx_q\nproperty short vy_q\nproperty short vz_q\nproperty ushort age_q\n"
      "property ushort pscale_q\nend_header\n";
  const std::vector<uint8_t> b = read_bytes(path);
  // 22 bytes are three float positions (12), three short velocities (6) and two ushorts for age
  // and pscale (4).
  ASSERT_EQ(b.size(), header.size() + 22 * 3);
  EXPECT_EQ(std::string(b.begin(), b.begin() + header.size()), header);
  // The records are packed (22 bytes): fields are read by value, never bound as references.
  CompactPlyVertex v[3];
  // One copy can fill all three records because the struct matches the packed file layout; with
  // padding, the second and third would be read from shifted offsets.
  std::memcpy(v, b.data() + header.size(), sizeof(v));
  EXPECT_EQ(float{v[1].x}, -2.5f);
  EXPECT_EQ(float{v[2].x}, 1e6f);
  EXPECT_EQ(float{v[1].z}, 0.125f);
  // -3 m/s in steps of 0.01 is -300. In the same way 9 m/s gives 900, and an age of 1.5 s in steps
  // of 0.5 gives 3.
  EXPECT_EQ(int{v[1].vx_q}, -300);
  EXPECT_EQ(int{v[1].vy_q}, 200);
  EXPECT_EQ(int{v[2].vz_q}, 900);
  EXPECT_EQ(int{v[1].age_q}, 3);
  EXPECT_EQ(int{v[2].pscale_q}, 10);  // the default pscale 0.01 m in steps of 1 mm
}

// One table of the compact layout's rules: a value, the quanta, which field, the stored integer.
TEST(PlyWriter, CompactQuantisation) {
  enum Field { kVelocity, kAge, kPscale };
  struct Row {
    const char* name;
    Field field;
    float value;
    // Empty braces take the default steps, which the rows pin down as 0.002 m/s, 0.0002 s and 1e-6
    // m.
    PlyQuanta quanta;
    // The clamping rows exceed the stored type: 100 m/s would be 50000 steps against a short's
    // 32767, and 14 s would be 70000 steps against a ushort's 65535.
    int expected;
  } rows[] = {
      {"+100 m/s clamps", kVelocity, 100.0f, {}, 32767},
      {"-100 m/s clamps, never -32768", kVelocity, -100.0f, {}, -32767},
      {"1 m/s", kVelocity, 1.0f, {}, 500},
      {"-0.01 m/s", kVelocity, -0.01f, {}, -5},
      {"NaN velocity", kVelocity, kNaN, {}, 0},
      {"infinite velocity", kVelocity, INFINITY, {}, 0},
      {"velocity_quantum 0 means 0.002", kVelocity, 1.0f, {0.0f, 0.0002f, 1e-6f}, 500},
      {"negative velocity_quantum means 0.002", kVelocity, 1.0f, {-1.0f, 0.0002f, 1e-6f}, 500},
      {"NaN velocity_quantum means 0.002", kVelocity, 1.0f, {kNaN, 0.0002f, 1e-6f}, 500},
      {"velocity_quantum 0.1", kVelocity, 1.0f, {0.1f, 0.0002f, 1e-6f}, 10},
      {"age 1 s", kAge, 1.0f, {}, 5000},
      {"age 14 s clamps", kAge, 14.0f, {}, 65535},
      {"NaN age", kAge, kNaN, {}, 0},
      {"negative age", kAge, -2.0f, {}, 0},
      {"age_quantum 0 means 0.0002", kAge, 1.0f, {0.002f, 0.0f, 1e-6f}, 5000},
      {"pscale 0.01 m", kPscale, 0.01f, {}, 10000},
      {"pscale 1 m clamps", kPscale, 1.0f, {}, 65535},
      {"pscale_quantum 0 means 1e-6", kPscale, 0.005f, {0.002f, 0.0002f, 0.0f}, 5000},
  };
  TempDir dir;
  std::vector<CompactPlyVertex> scratch;
  for (const Row& r : rows) {
    const float zero = 0.0f;
    const float value = r.value;
    PlyVertexArrays v;
    v.x = v.y = v.z = &zero;
    // At most one of these arrays is set per row and vx never is, so each row also covers the null
    // velocity case checked at the end of the loop.
    if (r.field == kVelocity) v.vy = &value;
    if (r.field == kAge) v.age = &value;
    if (r.field == kPscale) v.pscale = &value;
    v.count = 1;
    const std::string path = dir.file("q.ply");
    ASSERT_TRUE(write_ply_attrs_compact_impl_scaled(path, v, r.quanta, scratch)) << r.name;
    const std::vector<uint8_t> b = read_bytes(path);
    // The offset below is an unsigned subtraction and would wrap around for a file shorter than
    // one record.
    ASSERT_GE(b.size(), 22u);
    CompactPlyVertex got;
    // Reading back from the end avoids needing the header's length, which varies with the step
    // values printed in it.
    std::memcpy(&got, b.data() + b.size() - 22, 22);
    // The three fields mix short and ushort; int holds the full range of both, so 65535 and -32767
    // compare correctly.
    const int stored = r.field == kVelocity ? got.vy_q : r.field == kAge ? got.age_q : got.pscale_q;
    EXPECT_EQ(stored, r.expected) << r.name;
    EXPECT_EQ(got.vx_q, 0) << r.name << ": a null velocity array writes 0";
  }
}

TEST(PlyWriter, ConstantFieldsOfAbsentArraysAndEmptyFiles) {
  TempDir dir;
  std::vector<CompactPlyVertex> scratch;
  const Cloud p = three();
  PlyVertexArrays v = p.arrays(false);
  v.vx = v.vy = v.vz = nullptr;
  v.default_age = 2.0f;        // 10000 steps
  v.default_pscale = kNaN;     // not finite: 0
  const std::string path = dir.file("const.ply");
  ASSERT_TRUE(write_ply_attrs_compact_impl_scaled(path, v, PlyQuanta{}, scratch));
  const std::vector<uint8_t> b = read_bytes(path);
  for (size_t i = 0; i < 3; ++i) {
    CompactPlyVertex got;
    // For i = 0, 1, 2 the record starts 66, 44 and 22 bytes before the end of the file.
    std::memcpy(&got, b.data() + b.size() - 22 * (3 - i), 22);
    EXPECT_EQ(got.age_q, 10000);
    EXPECT_EQ(got.pscale_q, 0);
    // The OR is zero only when all three components are zero.
    EXPECT_EQ(got.vx_q | got.vy_q | got.vz_q, 0);
  }

  // No vertices: the header alone, with a count of 0, in both layouts.
  v.count = 0;
  uint64_t bytes = 0;
  for (const PlyLayout layout : {PlyLayout::kFloat, PlyLayout::kCompact}) {
    const std::string empty = dir.file(layout == PlyLayout::kFloat ? "e_float.ply" : "e_compact.ply");
    ASSERT_TRUE(write_ply_file(empty, layout, v, PlyQuanta{}, scratch, bytes));
    // Equal size to a header built for a count of 0 means that no vertex bytes follow, although
    // the position pointers in v are still set.
    EXPECT_EQ(read_bytes(empty).size(), ply_header(layout, 0, PlyQuanta{}).size());
  }
}

TEST(PlyWriter, FileSideFoldersSizesAndFailures) {
  TempDir dir;
  std::vector<CompactPlyVertex> scratch;
  const Cloud p = three();
  // A non-zero start shows that the writer adds each file's size to the counter instead of
  // overwriting it.
  uint64_t bytes = 7;
  // Neither a nor a/b exists yet, so the write succeeds only if the parent folders are created.
  // The file and its folders are reused for the failure cases below.
  const std::string nested = dir.file("a/b/c.ply");
  ASSERT_TRUE(write_ply_file(nested, PlyLayout::kFloat, p.arrays(true), PlyQuanta{}, scratch, bytes));
  const uint64_t float_size = std::filesystem::file_size(nested);
  EXPECT_EQ(bytes, 7 + float_size);
  ASSERT_TRUE(write_ply_file(dir.file("a/d.ply"), PlyLayout::kCompact, p.arrays(true), PlyQuanta{}, scratch, bytes));
  EXPECT_EQ(bytes, 7 + float_size + std::filesystem::file_size(dir.file("a/d.ply")));

  // A path naming a folder, or under a regular file, cannot be written; nothing is counted.
  for (const PlyLayout layout : {PlyLayout::kFloat, PlyLayout::kCompact}) {
    const uint64_t before = bytes;
    // By now a is a folder and nested is a regular file, so the first call has no file to open and
    // the second has a parent that cannot become a folder.
    EXPECT_FALSE(write_ply_file(dir.file("a"), layout, p.arrays(true), PlyQuanta{}, scratch, bytes));
    EXPECT_FALSE(write_ply_file(nested + "/x.ply", layout, p.arrays(true), PlyQuanta{}, scratch, bytes));
    EXPECT_EQ(bytes, before);
  }
  // The failed write must leave the folder in place rather than replace or remove it.
  EXPECT_TRUE(std::filesystem::is_directory(dir.file("a")));
}

}  // namespace
