// The reader's refusals: one corrupted file per failure, in the order the reader tests them.
// Each file also carries the defects of later rows, so the row's own test must come first;
// a refused read leaves the caller's view untouched.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

#include "core/cache/ondrix_cache.h"
#include "oxc_test_util.h"

using namespace oxc_test;

namespace {

using Bytes = std::vector<uint8_t>;
using Mutation = std::function<void(Bytes&)>;

// Offsets inside the layout example (10 FLIP with ages, 3 whitewater with extras, 4 vertices
// with normals and 2 triangles, 2x2x2 phi; 816 bytes).
constexpr size_t kFlipPx0 = 168;
constexpr size_t kWwVx1 = 528 + 9 * 4 + 4;
constexpr size_t kMeshNormal0 = 680 + 48;
constexpr size_t kTriangle0 = 680 + 96;

const float kNaN = std::nanf("");

Mutation set_u32(size_t off, uint32_t v) { return [=](Bytes& b) { put<uint32_t>(b, off, v); }; }
Mutation set_i32(size_t off, int32_t v) { return [=](Bytes& b) { put<int32_t>(b, off, v); }; }
Mutation set_u64(size_t off, uint64_t v) { return [=](Bytes& b) { put<uint64_t>(b, off, v); }; }
Mutation set_f32(size_t off, float v) { return [=](Bytes& b) { put<float>(b, off, v); }; }
Mutation clear_flags(uint32_t bits) {
  return [=](Bytes& b) { put<uint32_t>(b, 0x0C, get<uint32_t>(b, 0x0C) & ~bits); };
}
Mutation all(std::vector<Mutation> m) {
  return [=](Bytes& b) {
    for (const auto& f : m) f(b);
  };
}

// Defects of the later rows, added to each earlier row's file.
const Mutation kBadTriangle = set_u32(kTriangle0, 4);
const Mutation kBadPhiSpan = set_i32(0x1C, 3);  // 3x2x2 cells do not fit before the end
const Mutation kBadMesh = all({set_f32(kMeshNormal0, INFINITY), kBadTriangle, kBadPhiSpan});
const Mutation kBadWw = all({set_f32(kWwVx1, kNaN), kBadMesh});
const Mutation kBadFlip = all({set_f32(kFlipPx0, kNaN), kBadWw});
const Mutation kBadSpan = all({set_u64(0x60, 300), kBadFlip});
const Mutation kBadGrid = all({set_f32(0x18, 0.0f), kBadSpan});

struct Row {
  const char* name;
  Mutation mutate;        // applied to the layout example
  const char* text;       // expected message before the path
};

class OxcReaderTable : public ::testing::Test {
 protected:
  void SetUp() override {
    SampleFrame frame(10, 3, 4, 2, true);
    base_path = dir.file("base.oxc");
    write_sample(base_path, frame);
    base = read_bytes(base_path);
    ASSERT_EQ(base.size(), 816u);
  }

  // Reads `path` into a view filled with a pattern; the view must come back untouched.
  void expect_refused(const std::string& path, int code, const std::string& text) {
    OndrixCacheFrameView view, before;
    std::memset(&view, 0x77, sizeof(view));
    before = view;
    std::string error;
    EXPECT_EQ(engine.read_file_path(path, &view, error), code) << path;
    EXPECT_EQ(error, text);
    EXPECT_EQ(0, std::memcmp(&view, &before, sizeof(view))) << "view written by a refused read";
  }

  // A file whose size shrank after it was measured: the reader sees `real_size` but only
  // `keep` bytes can be read.
  void expect_truncated(size_t keep, const std::string& text) {
    Bytes bytes = base;
    kBadMesh(bytes);  // later defects must not be reported first
    FILE* f = fmemopen(bytes.data(), keep, "rb");
    ASSERT_NE(f, nullptr);
    oxc::OxcReadBuffers buffers;
    oxc::OxcReadInfo info;
    info.flip_count = 12345;
    std::string error;
    EXPECT_EQ(oxc::read_stream(f, bytes.size(), "shrunk.oxc", buffers, info, error), ONDRIX_ERR_IO_FAILURE);
    std::fclose(f);
    EXPECT_EQ(error, text + "shrunk.oxc");
    EXPECT_EQ(info.flip_count, 12345u) << "info written by a refused read";
  }

  TempDir dir;
  OndrixOxcCacheEngine engine;
  std::string base_path;
  Bytes base;
};

}  // namespace

TEST_F(OxcReaderTable, EachRefusalHasItsCodeAndTextInOrder) {
  // No output view, then an empty path.
  std::string error;
  EXPECT_EQ(engine.read_file_path("", nullptr, error), ONDRIX_ERR_INVALID_ARG);
  EXPECT_EQ(error, "out_view is NULL.");
  expect_refused("", ONDRIX_ERR_INVALID_ARG, "Cache file path is empty.");

  // Not a regular file.
  expect_refused(dir.file("missing.oxc"), ONDRIX_ERR_IO_FAILURE, "Cache file not found: " + dir.file("missing.oxc"));
  expect_refused(dir.str(), ONDRIX_ERR_IO_FAILURE, "Cache file not found: " + dir.str());

  // Shorter than a header.
  write_bytes(dir.file("short.oxc"), Bytes(base.begin(), base.begin() + 167));
  expect_refused(dir.file("short.oxc"), ONDRIX_ERR_IO_FAILURE, "Invalid or truncated .oxc file: " + dir.file("short.oxc"));

  // Cannot be opened: a file without read permission (root reads anything, so it uses a
  // write-only kernel attribute when there is one).
  std::string unreadable;
  if (geteuid() != 0) {
    unreadable = dir.file("locked.oxc");
    write_bytes(unreadable, base);
    chmod(unreadable.c_str(), 0);
  } else if (FILE* probe = std::fopen("/sys/bus/pci/rescan", "rb")) {
    std::fclose(probe);
  } else if (access("/sys/bus/pci/rescan", F_OK) == 0) {
    unreadable = "/sys/bus/pci/rescan";
  }
  if (!unreadable.empty()) {
    expect_refused(unreadable, ONDRIX_ERR_IO_FAILURE, "Failed opening .oxc file for read: " + unreadable);
  } else {
    std::printf("note: no unreadable regular file available, open failure not exercised\n");
  }

  // Header shorter than 168 bytes although the size said otherwise.
  {
    FILE* f = fmemopen(base.data(), 100, "rb");
    oxc::OxcReadBuffers buffers;
    oxc::OxcReadInfo info;
    EXPECT_EQ(oxc::read_stream(f, 816, "shrunk.oxc", buffers, info, error), ONDRIX_ERR_IO_FAILURE);
    std::fclose(f);
    EXPECT_EQ(error, "Failed reading .oxc header: shrunk.oxc");
  }

  const Row rows[] = {
      {"magic", all({set_u32(0x00, 0x3243584F), kBadGrid}), "Invalid .oxc header/magic/size in: "},
      {"version", all({set_u32(0x04, 2), kBadGrid}), "Invalid .oxc header/magic/size in: "},
      {"header size", all({set_u32(0x08, 160), kBadGrid}), "Invalid .oxc header/magic/size in: "},
      {"file size one short", all({set_u64(0x90, 815), kBadGrid}), "Invalid .oxc header/magic/size in: "},
      {"file one byte longer", [](Bytes& b) { b.push_back(0); }, "Invalid .oxc header/magic/size in: "},
      {"time NaN", all({set_f32(0x14, kNaN), kBadSpan}), "Corrupt grid metadata in .oxc header: "},
      {"dx zero", kBadGrid, "Corrupt grid metadata in .oxc header: "},
      {"dx negative", all({set_f32(0x18, -0.1f), kBadSpan}), "Corrupt grid metadata in .oxc header: "},
      {"nz negative", all({set_i32(0x24, -1), kBadSpan}), "Corrupt grid metadata in .oxc header: "},
      {"origin infinite", all({set_f32(0x2C, INFINITY), kBadSpan}), "Corrupt grid metadata in .oxc header: "},
      {"extent NaN", all({set_f32(0x3C, kNaN), kBadSpan}), "Corrupt grid metadata in .oxc header: "},
      {"FLIP length for ages without the age flag", all({clear_flags(oxc::OXC_FLIP_AGE), kBadFlip}),
       "Invalid channel byte span in .oxc file: "},
      {"FLIP offset inside the header", all({set_u64(0x58, 100), kBadFlip}), "Invalid channel byte span in .oxc file: "},
      {"whitewater block past the end", all({set_u64(0x68, 700), kBadFlip}), "Invalid channel byte span in .oxc file: "},
      {"mesh offset + length overflows", all({set_u64(0x78, ~uint64_t(0) - 8), kBadFlip}),
       "Invalid channel byte span in .oxc file: "},
      {"absent mesh with a length", all({clear_flags(oxc::OXC_HAS_MESH), kBadFlip}),
       "Invalid channel byte span in .oxc file: "},
      // A count whose byte length wraps around 64 bits to the stored length.
      {"FLIP count x item size wraps",
       all({clear_flags(oxc::OXC_FLIP_AGE), set_u64(0x40, 10 + (uint64_t(1) << 59)), set_u64(0x60, 320), kBadFlip}),
       "Invalid channel byte span in .oxc file: "},
      {"FLIP position NaN", kBadFlip, "Non-finite FLIP particle values in .oxc file: "},
      {"FLIP velocity infinite", all({set_f32(168 + 50 * 4, -INFINITY), kBadWw}),
       "Non-finite FLIP particle values in .oxc file: "},
      {"whitewater velocity NaN", kBadWw, "Non-finite Whitewater particle values in .oxc file: "},
      {"mesh normal infinite", kBadMesh, "Non-finite Mesh vertex values in .oxc file: "},
      {"mesh position NaN", all({set_f32(680 + 8, kNaN), kBadTriangle}), "Non-finite Mesh vertex values in .oxc file: "},
      {"triangle index = vertex count", all({kBadTriangle, kBadPhiSpan}),
       "Out-of-bounds triangle vertex index in .oxc file: "},
      {"phi block past the end", kBadPhiSpan, "Invalid NB phi byte span in .oxc file: "},
      // 2^21 cells per axis: 2 * nx * ny * nz wraps to 0 bytes.
      {"phi cells x 2 wraps",
       all({set_i32(0x1C, 1 << 21), set_i32(0x20, 1 << 21), set_i32(0x24, 1 << 21)}),
       "Invalid NB phi byte span in .oxc file: "},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Bytes bytes = base;
    row.mutate(bytes);
    const std::string path = dir.file("row" + std::to_string(n++) + ".oxc");
    write_bytes(path, bytes);
    expect_refused(path, ONDRIX_ERR_IO_FAILURE, row.text + path);
  }

  // Reads that fall short inside a block (the file shrank after it was measured).
  expect_truncated(300, "Truncated FLIP channel in .oxc file: ");
  expect_truncated(600, "Truncated Whitewater channel in .oxc file: ");
  expect_truncated(700, "Truncated Mesh channel in .oxc file: ");
  {
    Bytes bytes = base;
    FILE* f = fmemopen(bytes.data(), 810, "rb");
    oxc::OxcReadBuffers buffers;
    oxc::OxcReadInfo info;
    EXPECT_EQ(oxc::read_stream(f, 816, "shrunk.oxc", buffers, info, error), ONDRIX_ERR_IO_FAILURE);
    std::fclose(f);
    EXPECT_EQ(error, "Truncated NB phi channel in .oxc file: shrunk.oxc");
  }

  // The untouched base file still reads.
  OndrixCacheFrameView view;
  ASSERT_EQ(engine.read_file_path(base_path, &view, error), 0) << error;
  EXPECT_EQ(view.flip_count, 10u);
}
