// The .oxc writer and reader: the byte layout of a full frame, the writer's rules for empty
// and partial channels, ids and phi quantisation, file names, and replacement by rename.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/cache/ondrix_cache_format.h"
#include "ondrix_core.h"
#include "oxc_test_util.h"
#include "oxc_public_records.c"  // the record layout checks, compiled as C++

using namespace oxc;
using namespace oxc_test;

namespace {

struct ReadBack {
  int rc = 0;
  std::string error;
  OxcReadBuffers buffers;
  OxcReadInfo info;
};

ReadBack read_back(const std::string& path) {
  ReadBack r;
  r.rc = read_file(path, r.buffers, r.info, r.error);
  return r;
}

// The names in a folder, and those of temporary files (".tmp" at the end).
std::vector<std::string> names_in(const std::string& folder, bool temporaries_only = false) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    const bool tmp = name.size() > 4 && name.compare(name.size() - 4, 4, ".tmp") == 0;
    if (tmp || !temporaries_only) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

// The full frame: the expected file is assembled field by field at the documented offsets,
// independently of the writer's header record, and must match to the byte.
TEST(OxcFormat, LayoutExampleIsWrittenByteForByteAndReadsBack) {
  TempDir dir;
  SampleFrame frame(10, 3, 4, 2, true);
  SampleFrame original(10, 3, 4, 2, true);
  const std::string path = dir.file("ondrix_0042.oxc");
  write_sample(path, frame);

  std::vector<uint8_t> e(816, 0);
  put<uint32_t>(e, 0x00, 0x3143584F);
  EXPECT_EQ(0, std::memcmp(e.data(), "OXC1", 4));
  put<uint32_t>(e, 0x04, 1);
  put<uint32_t>(e, 0x08, 168);
  const uint32_t flags = 1 | 2 | 4 | 8 | 32 | 128 | 256;
  put<uint32_t>(e, 0x0C, flags);
  put<int32_t>(e, 0x10, 42);
  put<float>(e, 0x14, 1.75f);
  put<float>(e, 0x18, 0.1f);
  put<int32_t>(e, 0x1C, 2);
  put<int32_t>(e, 0x20, 2);
  put<int32_t>(e, 0x24, 2);
  for (int a = 0; a < 3; ++a) {
    put<float>(e, 0x28 + 4 * a, original.origin[a]);
    put<float>(e, 0x34 + 4 * a, 0.2f);
  }
  put<uint64_t>(e, 0x40, 10);
  put<uint64_t>(e, 0x48, 3);
  put<uint32_t>(e, 0x50, 4);
  put<uint32_t>(e, 0x54, 2);
  put<uint64_t>(e, 0x58, 168);
  put<uint64_t>(e, 0x60, 360);
  put<uint64_t>(e, 0x68, 528);
  put<uint64_t>(e, 0x70, 147);
  put<uint64_t>(e, 0x78, 680);
  put<uint64_t>(e, 0x80, 120);
  put<float>(e, 0x88, 0.05f);
  put<float>(e, 0x8C, 0.009f);
  put<uint64_t>(e, 0x90, 816);
  put<uint32_t>(e, 0x98, 21u | 0x100u | (0x4F51u << 16));
  const float phi_scale = 1.6f / 32767.0f;
  put<float>(e, 0xA0, phi_scale);
  put<float>(e, 0xA4, 6.5f);

  size_t o = 168;  // FLIP: px py pz vx vy vz id age
  for (int a = 0; a < 3; ++a) {
    for (int i = 0; i < 10; ++i, o += 4) put<float>(e, o, original.fp[a][i] + original.origin[a]);
  }
  for (int a = 0; a < 3; ++a) {
    for (int i = 0; i < 10; ++i, o += 4) put<float>(e, o, original.fv[a][i]);
  }
  const uint64_t flip_ids[10] = {100, 101, 102, 4, 104, 105 | (uint64_t(7) << 32), 106, 107, 108, 109};
  for (int i = 0; i < 10; ++i, o += 8) put<uint64_t>(e, o, flip_ids[i]);
  for (int i = 0; i < 10; ++i, o += 4) put<float>(e, o, original.age[i]);
  ASSERT_EQ(o, 528u);
  for (int a = 0; a < 3; ++a) {  // whitewater: px py pz vx vy vz state life_left life id pscale density
    for (int i = 0; i < 3; ++i, o += 4) put<float>(e, o, original.wp[a][i] + original.origin[a]);
  }
  for (int a = 0; a < 3; ++a) {
    for (int i = 0; i < 3; ++i, o += 4) put<float>(e, o, original.wv[a][i]);
  }
  for (int i = 0; i < 3; ++i, o += 1) put<uint8_t>(e, o, original.state[i]);
  for (int i = 0; i < 3; ++i, o += 4) put<float>(e, o, original.life_left[i]);
  for (int i = 0; i < 3; ++i, o += 4) put<float>(e, o, original.life[i]);
  const uint64_t ww_ids[3] = {5, 6 | (uint64_t(1) << 32), 0};  // a zero id stays zero
  for (int i = 0; i < 3; ++i, o += 8) put<uint64_t>(e, o, ww_ids[i]);
  for (int i = 0; i < 3; ++i, o += 4) put<float>(e, o, original.pscale[i]);
  for (int i = 0; i < 3; ++i, o += 4) put<float>(e, o, original.density[i]);
  ASSERT_EQ(o, 675u);
  o = 680;  // mesh: positions normals triangles
  for (float v : original.mpos) put<float>(e, o, v), o += 4;
  for (float v : original.mnorm) put<float>(e, o, v), o += 4;
  for (uint32_t v : original.tris) put<uint32_t>(e, o, v), o += 4;
  ASSERT_EQ(o, 800u);
  const int16_t q[8] = {0, 32767, -32767, 8192, -4096, 2048, 20479, 32767};  // NaN -> 32767
  for (int i = 0; i < 8; ++i, o += 2) put<int16_t>(e, o, q[i]);
  ASSERT_EQ(o, 816u);

  const std::vector<uint8_t> actual = read_bytes(path);
  ASSERT_EQ(actual.size(), 816u);
  for (size_t i = 0; i < e.size(); ++i) ASSERT_EQ(int(actual[i]), int(e[i])) << "byte " << i;
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));

  ReadBack r = read_back(path);
  ASSERT_EQ(r.rc, 0) << r.error;
  EXPECT_EQ(r.info.flip_count, 10u);
  EXPECT_EQ(r.info.ww_count, 3u);
  EXPECT_EQ(r.info.mesh_vertex_count, 4u);
  EXPECT_EQ(r.info.mesh_triangle_count, 2u);
  EXPECT_EQ(r.info.boundary_mask, 21);
  EXPECT_TRUE(r.info.narrow_band);
  EXPECT_EQ(r.info.nb_outer_width, 6.5f);
  EXPECT_EQ(r.info.header.flags, flags);
  for (int a = 0; a < 3; ++a) {
    for (int i = 0; i < 10; ++i) {
      EXPECT_EQ(r.buffers.flip_p[a][i], original.fp[a][i] + original.origin[a]);
      EXPECT_EQ(r.buffers.flip_v[a][i], original.fv[a][i]);
    }
    for (int i = 0; i < 3; ++i) EXPECT_EQ(r.buffers.ww_p[a][i], original.wp[a][i] + original.origin[a]);
  }
  EXPECT_EQ(r.buffers.flip_id, std::vector<uint64_t>(flip_ids, flip_ids + 10));
  EXPECT_EQ(r.buffers.flip_age, original.age);
  EXPECT_TRUE(r.buffers.flip_pscale.empty());
  EXPECT_EQ(r.buffers.ww_state, original.state);
  EXPECT_EQ(r.buffers.ww_life_left, original.life_left);
  EXPECT_EQ(r.buffers.ww_pscale, original.pscale);
  EXPECT_EQ(r.buffers.ww_density, original.density);
  EXPECT_EQ(r.buffers.ww_id, std::vector<uint64_t>(ww_ids, ww_ids + 3));
  EXPECT_EQ(r.buffers.mesh_positions, original.mpos);
  EXPECT_EQ(r.buffers.mesh_normals, original.mnorm);
  EXPECT_TRUE(r.buffers.mesh_velocities.empty());
  EXPECT_EQ(r.buffers.mesh_triangles, original.tris);
  ASSERT_EQ(r.buffers.phi.size(), 8u);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(r.buffers.phi[i], float(q[i]) * phi_scale);
}

// The writer's signature fills the header word at 0x9C, which earlier writers left 0 and
// earlier readers never read: the file is otherwise the same to the byte. The header reader
// answers it after the same identity checks as the frame reader, and reads nothing further.
TEST(OxcFormat, SignatureRidesInTheHeaderWordEarlierWritersLeftZero) {
  TempDir dir;
  SampleFrame plain(10, 3, 4, 2, true), signed_frame(10, 3, 4, 2, true);
  OxcWriteScratch scratch;
  OxcHeader h{};
  std::string error;
  OxcFrameData d = plain.data();
  ASSERT_EQ(write_frame(dir.file("plain.oxc"), d, scratch, &h, error), 0) << error;
  OxcFrameData ds = signed_frame.data();
  ds.signature = 0xC0FFEE01u;
  ASSERT_EQ(write_frame(dir.file("signed.oxc"), ds, scratch, &h, error), 0) << error;
  std::vector<uint8_t> a = read_bytes(dir.file("plain.oxc")), b = read_bytes(dir.file("signed.oxc"));
  ASSERT_EQ(a.size(), b.size());
  EXPECT_EQ(get<uint32_t>(a, 0x9C), 0u);
  EXPECT_EQ(get<uint32_t>(b, 0x9C), 0xC0FFEE01u);
  put<uint32_t>(b, 0x9C, 0);
  EXPECT_EQ(a, b);

  ReadBack r = read_back(dir.file("signed.oxc"));
  ASSERT_EQ(r.rc, 0) << r.error;
  EXPECT_EQ(r.info.header.signature, 0xC0FFEE01u);
  OxcHeader header{};
  ASSERT_EQ(read_header(dir.file("signed.oxc"), header, error), 0) << error;
  EXPECT_EQ(header.signature, 0xC0FFEE01u);
  EXPECT_EQ(header.frame_idx, r.info.header.frame_idx);
  ASSERT_EQ(read_header(dir.file("plain.oxc"), header, error), 0) << error;
  EXPECT_EQ(header.signature, 0u);

  // A damaged block is the frame reader's business; a wrong identity is the header's.
  std::vector<uint8_t> nan_flip = read_bytes(dir.file("signed.oxc")), bad_magic = nan_flip, longer = nan_flip;
  put<float>(nan_flip, 168, std::nanf(""));
  put<uint32_t>(bad_magic, 0x00, 0);
  longer.push_back(0);
  write_bytes(dir.file("nan.oxc"), nan_flip);
  write_bytes(dir.file("magic.oxc"), bad_magic);
  write_bytes(dir.file("longer.oxc"), longer);
  write_bytes(dir.file("short.oxc"), std::vector<uint8_t>(100, 0));
  EXPECT_EQ(read_header(dir.file("nan.oxc"), header, error), 0) << error;
  EXPECT_NE(read_back(dir.file("nan.oxc")).rc, 0);
  const struct {
    const char* name;
    int code;
    const char* text;
  } refusals[] = {
      {"", ONDRIX_ERR_INVALID_ARG, "Cache file path is empty."},
      {"missing.oxc", ONDRIX_ERR_IO_FAILURE, "Cache file not found: "},
      {"short.oxc", ONDRIX_ERR_IO_FAILURE, "Invalid or truncated .oxc file: "},
      {"magic.oxc", ONDRIX_ERR_IO_FAILURE, "Invalid .oxc header/magic/size in: "},
      {"longer.oxc", ONDRIX_ERR_IO_FAILURE, "Invalid .oxc header/magic/size in: "},
  };
  for (const auto& c : refusals) {
    const std::string path = c.name[0] ? dir.file(c.name) : std::string();
    header.signature = 77;
    EXPECT_EQ(read_header(path, header, error), c.code) << c.name;
    EXPECT_EQ(error, c.name[0] ? c.text + path : std::string(c.text)) << c.name;
    EXPECT_EQ(header.signature, 77u) << "header written by a refused read: " << c.name;
  }
}

TEST(OxcFormat, FrameWithoutParticlesOrPhiIsJustTheHeader) {
  TempDir dir;
  SampleFrame frame(0, 0, 0, 0, false);
  OxcFrameData d = frame.data();
  d.flags = OXC_HAS_FLIP;
  OxcWriteScratch scratch;
  OxcHeader h{};
  std::string error;
  const std::string path = dir.file("ondrix_0000.oxc");
  ASSERT_EQ(write_frame(path, d, scratch, &h, error), 0) << error;
  const std::vector<uint8_t> bytes = read_bytes(path);
  ASSERT_EQ(bytes.size(), 168u);
  EXPECT_EQ(get<uint32_t>(bytes, 0x0C), uint32_t(OXC_HAS_FLIP));
  for (size_t off = 0x40; off < 0x88; off += 4) EXPECT_EQ(get<uint32_t>(bytes, off), 0u) << "offset " << off;
  EXPECT_EQ(get<uint64_t>(bytes, 0x90), 168u);
  EXPECT_EQ(get<float>(bytes, 0xA0), 0.0f);

  ReadBack r = read_back(path);
  ASSERT_EQ(r.rc, 0) << r.error;
  EXPECT_EQ(r.info.flip_count, 0u);
  EXPECT_TRUE(r.buffers.flip_p[0].empty());
  EXPECT_TRUE(r.buffers.phi.empty());
}

// Channels that were asked for but hold nothing: the flag stays, the block does not exist,
// and the reader treats the channel as absent.
TEST(OxcFormat, RequestedChannelsWithoutItemsHaveNoBlock) {
  TempDir dir;
  SampleFrame frame(5, 4, 0, 0, false);
  for (float& l : frame.life_left) l = 0.0f;
  frame.life_left[1] = -3.0f;  // all dead
  OxcFrameData d = frame.data();
  OxcWriteScratch scratch;
  OxcHeader h{};
  std::string error;
  const std::string path = dir.file("ondrix_0001.oxc");
  ASSERT_EQ(write_frame(path, d, scratch, &h, error), 0) << error;
  EXPECT_TRUE(h.flags & OXC_HAS_WW);
  EXPECT_FALSE(h.flags & OXC_WW_EXTRA);
  EXPECT_EQ(h.ww_count, 0u);
  EXPECT_EQ(h.ww_offset, 0u);
  EXPECT_EQ(h.ww_bytes, 0u);
  EXPECT_TRUE(h.flags & OXC_HAS_MESH);
  EXPECT_EQ(h.mesh_vertex_count, 0u);
  EXPECT_EQ(h.mesh_triangle_count, 0u);
  EXPECT_EQ(h.mesh_offset, 0u);
  EXPECT_EQ(h.mesh_bytes, 0u);
  EXPECT_EQ(h.flip_bytes, 5u * 36u);
  EXPECT_EQ(h.file_size, align8(168 + 5 * 36));

  // A mesh with vertices but no triangles is no mesh either.
  SampleFrame frame2(0, 0, 4, 0, false);
  OxcFrameData d2 = frame2.data();
  ASSERT_EQ(write_frame(dir.file("ondrix_0002.oxc"), d2, scratch, &h, error), 0) << error;
  EXPECT_TRUE(h.flags & OXC_HAS_MESH);
  EXPECT_EQ(h.mesh_vertex_count, 0u);
  EXPECT_EQ(h.mesh_bytes, 0u);
  EXPECT_EQ(h.file_size, 168u);

  ReadBack r = read_back(path);
  ASSERT_EQ(r.rc, 0) << r.error;
  EXPECT_EQ(r.info.ww_count, 0u);
  EXPECT_EQ(r.info.mesh_vertex_count, 0u);
  EXPECT_TRUE(r.buffers.ww_p[0].empty());
  EXPECT_TRUE(r.buffers.mesh_positions.empty());
}

// Whitewater liveness and ids: dead particles are dropped, NaN life is kept, generated ids
// follow the captured index so that they do not shift when earlier particles die.
TEST(OxcFormat, WhitewaterLivenessAndGeneratedIds) {
  TempDir dir;
  SampleFrame frame(0, 5, 0, 0, false);
  frame.life_left = {1.0f, 0.0f, std::nanf(""), -1.0f, 2.0f};
  OxcFrameData d = frame.data();
  d.ww_id_lo = nullptr;  // the object keeps no id words
  d.ww_id_hi = nullptr;
  OxcWriteScratch scratch;
  OxcHeader h{};
  std::string error;
  const std::string path = dir.file("ww.oxc");
  ASSERT_EQ(write_frame(path, d, scratch, &h, error), 0) << error;
  EXPECT_EQ(h.ww_count, 3u);
  EXPECT_EQ(h.ww_bytes, 3u * 49u);

  SampleFrame original(0, 5, 0, 0, false);
  ReadBack r = read_back(path);
  ASSERT_EQ(r.rc, 0) << r.error;
  ASSERT_EQ(r.info.ww_count, 3u);
  EXPECT_EQ(r.buffers.ww_id, (std::vector<uint64_t>{1000000000001ull, 1000000000003ull, 1000000000005ull}));
  const int kept[3] = {0, 2, 4};
  for (int k = 0; k < 3; ++k) {
    const int i = kept[k];
    EXPECT_EQ(r.buffers.ww_p[0][k], original.wp[0][i] + original.origin[0]);
    EXPECT_EQ(r.buffers.ww_v[2][k], original.wv[2][i]);
    EXPECT_EQ(r.buffers.ww_state[k], original.state[i]);
    EXPECT_EQ(r.buffers.ww_pscale[k], original.pscale[i]);
    EXPECT_EQ(r.buffers.ww_density[k], original.density[i]);
  }
  EXPECT_EQ(r.buffers.ww_life_left[0], 1.0f);
  EXPECT_TRUE(std::isnan(r.buffers.ww_life_left[1]));
  EXPECT_EQ(r.buffers.ww_life_left[2], 2.0f);
}

// A frame that the reader would refuse is not written: the write fails before any file is
// touched, and an existing frame of that name stays. Dead whitewater particles are dropped
// before the check, so their values do not matter.
TEST(OxcFormat, WriterRefusesFramesTheReaderWouldRefuse) {
  struct Case {
    const char* what;
    void (*spoil)(SampleFrame&, OxcFrameData&);
    const char* message;  // empty: written
  };
  const Case cases[] = {
      {"NaN FLIP position", [](SampleFrame& f, OxcFrameData&) { f.fp[1][3] = std::nanf(""); },
       "Non-finite FLIP particle values for .oxc file: "},
      {"FLIP position overflowing in world space", [](SampleFrame& f, OxcFrameData& d) {
         f.fp[0][0] = 3e38f;
         d.origin[0] = 3e38f;
       }, "Non-finite FLIP particle values for .oxc file: "},
      {"infinite whitewater velocity", [](SampleFrame& f, OxcFrameData&) { f.wv[2][1] = INFINITY; },
       "Non-finite Whitewater particle values for .oxc file: "},
      {"NaN position of a dead whitewater particle", [](SampleFrame& f, OxcFrameData&) {
         f.life_left[1] = 0.0f;
         f.wp[0][1] = std::nanf("");
       }, ""},
      {"NaN mesh normal", [](SampleFrame& f, OxcFrameData&) { f.mnorm[4] = std::nanf(""); },
       "Non-finite Mesh vertex values for .oxc file: "},
      {"triangle index at the vertex count", [](SampleFrame& f, OxcFrameData&) { f.tris[5] = 4; },
       "Out-of-bounds triangle vertex index for .oxc file: "},
      {"NaN time", [](SampleFrame&, OxcFrameData& d) { d.time = std::nanf(""); },
       "Corrupt grid metadata for .oxc file: "},
      {"cell size 0", [](SampleFrame&, OxcFrameData& d) { d.dx = 0.0f; }, "Corrupt grid metadata for .oxc file: "},
      {"infinite extent", [](SampleFrame&, OxcFrameData& d) { d.extent[2] = INFINITY; },
       "Corrupt grid metadata for .oxc file: "},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string path = dir.file("ondrix_0001.oxc");
    SampleFrame old_frame(2, 0, 0, 0, false);
    write_sample(path, old_frame);
    const std::vector<uint8_t> old_bytes = read_bytes(path);

    SampleFrame frame(10, 3, 4, 2, true);
    OxcFrameData d = frame.data();
    c.spoil(frame, d);
    OxcWriteScratch scratch;
    std::string error;
    const int rc = write_frame(path, d, scratch, nullptr, error);
    if (c.message[0] == '\0') {
      EXPECT_EQ(rc, 0) << c.what << ": " << error;
      EXPECT_EQ(read_back(path).rc, 0) << c.what;
      continue;
    }
    EXPECT_EQ(rc, ONDRIX_ERR_IO_FAILURE) << c.what;
    EXPECT_EQ(error, c.message + path) << c.what;
    EXPECT_EQ(read_bytes(path), old_bytes) << c.what;
    EXPECT_FALSE(std::filesystem::exists(path + ".tmp")) << c.what;
  }
}

TEST(OxcFormat, FlipIdsFromTwoWordsAndZeroIdsFromIndex) {
  TempDir dir;
  SampleFrame frame(4, 0, 0, 0, false);
  frame.id_lo = {0, 0, 9, 0};
  frame.id_hi = {0, 2, 0, 0};
  OxcFrameData d = frame.data();
  OxcWriteScratch scratch;
  std::string error;
  ASSERT_EQ(write_frame(dir.file("a.oxc"), d, scratch, nullptr, error), 0) << error;
  ReadBack r = read_back(dir.file("a.oxc"));
  ASSERT_EQ(r.rc, 0) << r.error;
  EXPECT_EQ(r.buffers.flip_id, (std::vector<uint64_t>{1, uint64_t(2) << 32, 9, 4}));

  // A fluid without id words: ids 1..n.
  SampleFrame frame2(3, 0, 0, 0, false);
  OxcFrameData d2 = frame2.data();
  d2.flip_id_lo = nullptr;
  d2.flip_id_hi = nullptr;
  ASSERT_EQ(write_frame(dir.file("b.oxc"), d2, scratch, nullptr, error), 0) << error;
  r = read_back(dir.file("b.oxc"));
  ASSERT_EQ(r.rc, 0) << r.error;
  EXPECT_EQ(r.buffers.flip_id, (std::vector<uint64_t>{1, 2, 3}));
}

TEST(OxcFormat, PhiQuantisation) {
  const float dx = 0.05f;
  const float band = 16.0f * dx;
  std::vector<float> phi = {band, -band, 0.25f * band, std::nanf(""), INFINITY, 0.0f};
  std::vector<int16_t> q(phi.size());
  const float scale = quantize_phi(phi.data(), phi.size(), dx, q.data());
  EXPECT_EQ(scale, band / 32767.0f);  // every finite value within 16 dx
  EXPECT_EQ(q[0], 32767);
  EXPECT_EQ(q[1], -32767);
  EXPECT_EQ(q[3], 32767);  // non-finite values
  EXPECT_EQ(q[4], 32767);
  EXPECT_EQ(q[5], 0);
  EXPECT_NEAR(float(q[0]) * scale, band, band * 1e-6f);
  EXPECT_NEAR(float(q[2]) * scale, 0.25f * band, scale);

  // A larger value sets the scale; nothing reaches -32768.
  std::vector<float> wide = {-3.0f, 2.0f, 1.5f};
  std::vector<int16_t> qw(wide.size());
  const float wide_scale = quantize_phi(wide.data(), wide.size(), dx, qw.data());
  EXPECT_EQ(wide_scale, 3.0f / 32767.0f);
  EXPECT_EQ(qw[0], -32767);
  EXPECT_NEAR(float(qw[1]) * wide_scale, 2.0f, wide_scale);
  EXPECT_EQ(qw[2], 16384);  // 16383.5 rounds away from zero

  // Through a file: a NaN reads back as 32767 * phi_scale.
  TempDir dir;
  SampleFrame frame(0, 0, 0, 0, true);
  write_sample(dir.file("phi.oxc"), frame);
  ReadBack r = read_back(dir.file("phi.oxc"));
  ASSERT_EQ(r.rc, 0) << r.error;
  ASSERT_EQ(r.buffers.phi.size(), 8u);
  EXPECT_EQ(r.buffers.phi[7], 32767.0f * r.info.header.phi_scale);
  EXPECT_EQ(r.info.header.file_size, 168u + 16u);
}

// nb_word without its tag: the reader keeps its defaults and ignores the phi block.
TEST(OxcFormat, UntaggedNarrowBandWordKeepsDefaults) {
  TempDir dir;
  SampleFrame frame(2, 0, 0, 0, true);
  const std::string path = dir.file("nb.oxc");
  write_sample(path, frame);
  std::vector<uint8_t> bytes = read_bytes(path);
  ASSERT_TRUE(get<uint32_t>(bytes, 0x0C) & OXC_HAS_NB_PHI);
  put<uint32_t>(bytes, 0x98, 0x0000011Fu);  // mask and band bit, no tag
  write_bytes(path, bytes);
  ReadBack r = read_back(path);
  ASSERT_EQ(r.rc, 0) << r.error;
  EXPECT_EQ(r.info.boundary_mask, 63);
  EXPECT_FALSE(r.info.narrow_band);
  EXPECT_EQ(r.info.nb_outer_width, 5.5f);
  EXPECT_TRUE(r.buffers.phi.empty());
  EXPECT_EQ(r.info.flip_count, 2u);
}

TEST(OxcFormat, FrameFileNames) {
  EXPECT_EQ(frame_file_name("ondrix", 7), "ondrix_0007.oxc");
  EXPECT_EQ(frame_file_name("ondrix", 10000), "ondrix_10000.oxc");
  EXPECT_EQ(frame_file_name("shot", 12345), "shot_12345.oxc");
  EXPECT_EQ(join_path("/cache/dir", "ondrix_0007.oxc"), "/cache/dir/ondrix_0007.oxc");
  EXPECT_EQ(join_path("", "ondrix_0007.oxc"), "ondrix_0007.oxc");
}

// Missing parent folders are created; the final file is replaced, never left half written.
TEST(OxcFormat, WriterCreatesFoldersAndReplacesByRename) {
  TempDir dir;
  const std::string path = dir.file("a/b/c/ondrix_0003.oxc");
  SampleFrame big(1000, 0, 0, 0, false);
  write_sample(path, big);
  ASSERT_EQ(read_bytes(path).size(), align8(168 + 1000 * 36));
  SampleFrame small(1, 0, 0, 0, false);
  write_sample(path, small);
  ReadBack r = read_back(path);
  ASSERT_EQ(r.rc, 0) << r.error;
  EXPECT_EQ(r.info.flip_count, 1u);
  EXPECT_TRUE(names_in(dir.file("a/b/c"), true).empty());

  // A parent that is a file: no directory, no temporary file; the text names the frame and
  // the system's reason.
  write_bytes(dir.file("blocker"), {1, 2, 3});
  SampleFrame f(1, 0, 0, 0, false);
  OxcFrameData d = f.data();
  OxcWriteScratch scratch;
  std::string error;
  EXPECT_EQ(write_frame(dir.file("blocker/v001/x.oxc"), d, scratch, nullptr, error), ONDRIX_ERR_IO_FAILURE);
  EXPECT_EQ(error, "Failed creating cache directory for .oxc file: " + dir.file("blocker/v001/x.oxc") +
                       " (Not a directory)");
  // A final path that is a folder: the rename fails and the temporary file is removed.
  std::filesystem::create_directories(dir.file("occupied.oxc/inner"));
  SampleFrame g(1, 0, 0, 0, false);
  OxcFrameData dg = g.data();
  EXPECT_EQ(write_frame(dir.file("occupied.oxc"), dg, scratch, nullptr, error), ONDRIX_ERR_IO_FAILURE);
  EXPECT_EQ(error, "Failed renaming .oxc file into place: " + dir.file("occupied.oxc") + " (Is a directory)");
  EXPECT_TRUE(names_in(dir.str(), true).empty());
  EXPECT_TRUE(std::filesystem::is_directory(dir.file("occupied.oxc/inner")));
}

// A write that fails half way (here: the file size limit) removes the temporary file and
// leaves the previous frame under the final name as it was.
TEST(OxcFormat, FailedWriteRemovesTheTemporaryFileAndKeepsTheOldFrame) {
  TempDir dir;
  const std::string path = dir.file("ondrix_0009.oxc");
  SampleFrame old_frame(2, 0, 0, 0, false);
  write_sample(path, old_frame);
  const std::vector<uint8_t> old_bytes = read_bytes(path);

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    signal(SIGXFSZ, SIG_IGN);  // let the write fail with EFBIG instead of killing us
    const rlimit limit{64 * 1024, 64 * 1024};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(3);
    SampleFrame big(100000, 0, 0, 0, false);
    OxcFrameData d = big.data();
    OxcWriteScratch scratch;
    std::string error;
    const int rc = write_frame(path, d, scratch, nullptr, error);
    const bool tmp_gone = names_in(dir.str(), true).empty();
    _exit(rc == ONDRIX_ERR_IO_FAILURE && error == "Failed writing .oxc file: " + path + " (File too large)" && tmp_gone
              ? 0
              : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: wrong result or temporary file left, 3: no size limit";
  EXPECT_EQ(read_bytes(path), old_bytes);
}

// A writer killed in the middle of a frame leaves at most a partial temporary file; every
// file under a final name reads back complete.
TEST(OxcFormat, WriterKilledMidWriteLeavesNoPartialFrame) {
  TempDir dir;
  const std::string path = dir.file("ondrix_0005.oxc");
  constexpr size_t kParticles = 400000;  // about 14 MB per frame
  const uint64_t full_size = align8(168 + kParticles * 36);
  bool caught_partial = false;
  for (int attempt = 0; attempt < 10 && !caught_partial; ++attempt) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Rewrite the same frame forever, each version marked by its time value.
      SampleFrame frame(kParticles, 0, 0, 0, false);
      OxcWriteScratch scratch;
      std::string error;
      for (int version = 0;; ++version) {
        OxcFrameData d = frame.data();
        d.origin[0] = d.origin[1] = d.origin[2] = 0.0f;
        d.time = float(version);
        if (write_frame(path, d, scratch, nullptr, error) != 0) _exit(2);
      }
    }
    // The size of the writer's temporary file, when there is one.
    auto tmp_size = [&](uintmax_t& size) {
      for (const std::string& name : names_in(dir.str(), true)) {
        std::error_code ec;
        size = std::filesystem::file_size(dir.file(name), ec);
        return !ec;
      }
      return false;
    };
    // Wait until a first version exists and the next one is being written, then kill.
    for (int i = 0; i < 20000; ++i) {
      std::error_code ec;
      const bool final_there = std::filesystem::exists(path, ec);
      uintmax_t size = 0;
      if (final_there && tmp_size(size) && size > 0 && size < full_size) break;
      usleep(100);
    }
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writing child stopped on its own";

    uintmax_t size = 0;
    if (tmp_size(size) && size < full_size) caught_partial = true;
    ReadBack r = read_back(path);
    ASSERT_EQ(r.rc, 0) << r.error;
    EXPECT_EQ(r.info.flip_count, kParticles);
    EXPECT_EQ(r.info.header.file_size, full_size);
    // Nothing but complete frames and the writer's temporary file in the folder.
    for (const std::string& name : names_in(dir.str())) {
      EXPECT_TRUE(name == "ondrix_0005.oxc" ||
                  (name.rfind("ondrix_0005.oxc." + std::to_string(child) + "-", 0) == 0 && name.size() > 4 &&
                   name.compare(name.size() - 4, 4, ".tmp") == 0))
          << name;
    }
    // What the killed writer left is swept.
    const int left = int(names_in(dir.str(), true).size());
    EXPECT_EQ(remove_stale_temporaries(dir.str(), "ondrix"), left);
    EXPECT_TRUE(names_in(dir.str(), true).empty());
  }
  EXPECT_TRUE(caught_partial) << "never killed the writer inside a temporary file";
}
