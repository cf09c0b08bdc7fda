// PLY export and reload through a cache object: the files a fluid's export writes, the reload
// into a second fluid, the checks of both calls, the export jobs (inside the call or on the
// worker, status, flush, teardown, switching between the two), and the whitewater targets of a
// job whose slot is filled by hand.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <chrono>
#include <cstring>
#include <deque>
#include <filesystem>
#include <thread>

#include "cache/cache_test_support.h"
#include "core/cache/ondrix_ply.h"
#include "cuda_host/test_api.h"
#include "ply/ply_test_util.h"

namespace ondrix_test {
namespace {

namespace fs = std::filesystem;
using oxc_test::read_bytes;

// Fixture for export and reload tests. It builds caches, requests and fluids through the public
// interface, and reaches the cache's internal record where a test has to see slots, locks or the
// worker thread.
class PlyExportTest : public CacheTest {
 protected:
  // The default steps, 0.002 for velocity and 0.0002 for age, are the ones the reload test takes
  // its error bounds from. Change them in both places.
  OndrixCacheHandle export_cache(bool async, float velocity_quantum = 0.002f, float age_quantum = 0.0002f) {
    OndrixCacheDesc d = cache_desc(ONDRIX_CACHE_MODE_OFF);
    d.async_export = async ? 1 : 0;
    d.velocity_quantum = velocity_quantum;
    d.age_quantum = age_quantum;
    OndrixCacheHandle c = nullptr;
    EXPECT_EQ(ondrix_create_cache(ctx, &d, &c), ONDRIX_OK) << last_error();
    return c;
  }
  // A request whose path stays valid until the end of the test.
  OndrixCacheWriteRequest request(uint32_t target, uint32_t format, const std::string& path,
                                  OndrixFluidHandle fluid = nullptr) {
    OndrixCacheWriteRequest r;
    ondrix_default_cache_write_request(&r);
    r.target = target;
    r.format = format;
    // The request holds only a raw pointer, so the string has to live elsewhere. Appending to a
    // deque does not move the strings already in it, while a growing vector would move them and
    // leave the pointers of earlier requests dangling, short strings stored inside the object
    // included.
    r.output_path_utf8 = paths_.emplace_back(path).c_str();
    r.fluid = fluid;
    return r;
  }
  OndrixCacheStatus poll(OndrixCacheHandle c) {
    OndrixCacheStatus st{};
    st.struct_size = sizeof(st);
    EXPECT_EQ(ondrix_cache_poll_status(c, &st), ONDRIX_OK) << last_error();
    return st;
  }
  // A fluid away from the world origin, stepped twice: a few hundred particles in motion.
  OndrixFluidHandle moving_fluid() {
    OndrixFlipSolverDesc d = small();
    const float lo[3] = {0.5f, 0.1f, 2.0f};
    for (int a = 0; a < 3; ++a) {
      // The upper bound has to move first, because the shift is computed from the old lower bound.
      // With bounds 0 to 1 and a new start of 0.5 the upper bound becomes 1.5 and the extent stays
      // 1. In the other order the shift would be zero and the box would change size.
      d.domain_max[a] += lo[a] - d.domain_min[a];
      d.domain_min[a] = lo[a];
    }
    return stepped(d, 2);
  }
  // A fluid that the first export initialises and nothing steps (its particles at rest).
  OndrixFluidHandle still_fluid() {
    const OndrixFlipSolverDesc d = small();
    return create(&d);
  }
  static OndrixCache_t* cache_record(OndrixCacheHandle c) { return record_of<OndrixCache_t>(c); }
  std::string path(const std::string& name) const { return dir.file(name); }

 private:
  std::deque<std::string> paths_;
};

// Spells the header out as text instead of asking the writer for it, so a change in the float
// layout's header fails the comparison. Eight float properties make 32 bytes per vertex, the
// stride used below.
std::string float_header(size_t n) {
  return "ply\nformat binary_little_endian 1.0\nelement vertex " + std::to_string(n) +
         "\nproperty float x\nproperty float y\nproperty float z\nproperty float vx\nproperty float vy\n"
         "property float vz\nproperty float age\nproperty float pscale\nend_header\n";
}

template <class T>
T at(const std::vector<uint8_t>& b, size_t offset) {
  T v;
  // The header's length is arbitrary, so the values behind it can sit at any alignment; copying
  // the bytes avoids an unaligned read. Nothing checks the offset here, so callers compare the
  // file size first.
  std::memcpy(&v, b.data() + offset, sizeof(T));
  return v;
}

// ---------------------------------------------------------------------------------------------
// Files

TEST_F(PlyExportTest, FilesOfAFluidInBothLayouts) {
  // The particle state is captured once, before either export, and both files are compared with
  // that copy. Nothing may step the fluid in between.
  OndrixFluidHandle fluid = moving_fluid();
  const FluidState s = fluid_state(record(fluid));
  const size_t n = s.p[0].size();
  // Keeps the per-particle loops below from passing on an empty or nearly empty fluid.
  ASSERT_GT(n, 100u);
  ASSERT_EQ(s.age.size(), n);
  const OndrixFluid_t* f = record(fluid);
  // A positive radius in the descriptor wins; otherwise it is half the particle diameter, which is
  // given in cells. A cell size of 0.1 and a diameter of 0.5 cells would give 0.025.
  const float radius = f->desc.particle_radius > 0.0f ? f->desc.particle_radius
                                                      : 0.5f * f->solver.config.voxel_size_dx *
                                                            f->solver.config.particle_diameter_dx;
  // Steps that differ from the helper's defaults, so the compact file below matches only if the
  // cache's own settings reach both its header and its values.
  OndrixCacheHandle cache = export_cache(false, 0.01f, 0.001f);

  const std::string fpath = path("out/float.ply");
  OndrixCacheWriteRequest r = request(ONDRIX_CACHE_TARGET_FLIP, ONDRIX_CACHE_FORMAT_PLY_FLOAT, fpath, fluid);
  ASSERT_EQ(ondrix_cache_write_async(cache, &r), ONDRIX_OK) << last_error();
  // The folder must hold the finished file and nothing else, so an intermediate file left beside
  // it would fail here.
  EXPECT_EQ(std::distance(fs::directory_iterator(path("out")), fs::directory_iterator()), 1);
  const std::vector<uint8_t> b = read_bytes(fpath);
  const std::string header = float_header(n);
  ASSERT_EQ(b.size(), header.size() + 32 * n);
  EXPECT_EQ(std::string(b.begin(), b.begin() + header.size()), header);
  for (size_t i = 0; i < n; ++i) {
    // Vertex i starts 32 * i bytes after the header and field k lies 4 * k further on. The x
    // velocity (k = 3) of particle 2 is therefore at 64 + 12 = 76 bytes past the header.
    const size_t o = header.size() + 32 * i;
    const float want[8] = {s.p[0][i], s.p[1][i], s.p[2][i], s.v[0][i], s.v[1][i], s.v[2][i], s.age[i], radius};
    // The float layout loses nothing, so the comparison is exact, and every vertex carries the
    // same radius as its last field.
    for (int k = 0; k < 8; ++k) ASSERT_EQ(at<float>(b, o + 4 * k), want[k]) << "particle " << i << " field " << k;
  }

  const std::string cpath = path("compact.ply");
  r = request(ONDRIX_CACHE_TARGET_FLIP, ONDRIX_CACHE_FORMAT_PLY_COMPACT, cpath, fluid);
  ASSERT_EQ(ondrix_cache_write_async(cache, &r), ONDRIX_OK) << last_error();
  const std::vector<uint8_t> c = read_bytes(cpath);
  // Unlike the float case, the expected header comes from the library's own function. This checks
  // that the export passes on the right count and steps, not the wording of the header.
  const std::string compact_header = ply::ply_header(ply::PlyLayout::kCompact, n, ply::PlyQuanta{0.01f, 0.001f, 1e-6f});
  ASSERT_EQ(c.size(), compact_header.size() + 22 * n);
  EXPECT_EQ(std::string(c.begin(), c.begin() + compact_header.size()), compact_header);
  for (size_t i = 0; i < n; ++i) {
    ply::CompactPlyVertex v;
    // The 22 bytes of a file vertex are copied straight over the struct, which works only while
    // its members follow the file's order without padding between them.
    std::memcpy(&v, c.data() + compact_header.size() + 22 * i, 22);
    ASSERT_EQ(v.x, s.p[0][i]);
    ASSERT_EQ(v.z, s.p[2][i]);
    // The expected value multiplies by the reciprocal on purpose. Dividing by 0.01f can round
    // differently in the last bit, and near the middle between two steps that would change the
    // integer. A velocity of 0.5 comes to about 50 steps.
    ASSERT_EQ(v.vy_q, ply::quantize_signed(s.v[1][i] * (1.0f / 0.01f))) << i;
    ASSERT_EQ(v.age_q, ply::quantize_unsigned(s.age[i] * (1.0f / 0.001f))) << i;
  }
  EXPECT_GT(record(fluid)->last_cache_write_ms, 0.0);
  ondrix_destroy_cache(cache);
}

TEST_F(PlyExportTest, ReloadAppendsTheExportedParticles) {
  // Takes the particles on a round trip: exported by the worker from one fluid, then appended to
  // another whose domain starts elsewhere. Positions have to come back exactly in both layouts,
  // velocities and ages exactly only in the float one.
  OndrixFluidHandle source = moving_fluid();
  const FluidState s = fluid_state(record(source));
  const size_t n = s.p[0].size();
  OndrixCacheHandle cache = export_cache(true);
  // The target grid starts at the world origin, so grid and world coordinates are equal.
  OndrixFlipSolverDesc d = small();
  for (int a = 0; a < 3; ++a) {
    d.domain_min[a] = 0.0f;
    d.domain_max[a] = 2.56f;
  }
  // With a domain of 2.56 per axis this gives 2.56 / 0.16 = 16 cells.
  d.voxel_size_dx = 0.16f;
  for (const uint32_t format : {ONDRIX_CACHE_FORMAT_PLY_FLOAT, ONDRIX_CACHE_FORMAT_PLY_COMPACT}) {
    const std::string file = path(format == ONDRIX_CACHE_FORMAT_PLY_FLOAT ? "f.ply" : "c.ply");
    OndrixCacheWriteRequest r = request(ONDRIX_CACHE_TARGET_FLIP, format, file, source);
    ASSERT_EQ(ondrix_cache_write_async(cache, &r), ONDRIX_OK) << last_error();
    // The export only queues the job, so without this wait the reload could run before the file
    // exists.
    ASSERT_EQ(ondrix_cache_flush(cache), ONDRIX_OK);

    // A new target for each format, so the particles of the first reload are not mixed with those
    // of the second.
    OndrixFluidHandle target = create(&d);
    ASSERT_EQ(ondrix_cache_read_ply_frame(cache, file.c_str(), ONDRIX_CACHE_TARGET_FLIP, target), ONDRIX_OK)
        << last_error();
    const FluidState t = fluid_state(record(target));
    ASSERT_GE(t.p[0].size(), n);
    // The sizes are unsigned, so this subtraction depends on the check above it. A target holding
    // 300 particles after a reload of 250 would have the appended ones start at index 50.
    const size_t first = t.p[0].size() - n;  // appended after the fluid's own particles
    // Rounding to the nearest step is off by at most half a step, here 0.001 for velocity and
    // 0.0001 for age. The factor 1.0001 leaves room for the float arithmetic around it.
    const float half_v = 0.5f * 0.002f * 1.0001f, half_age = 0.5f * 0.0002f * 1.0001f;
    for (size_t i = 0; i < n; ++i) {
      for (int a = 0; a < 3; ++a) {
        ASSERT_EQ(t.p[a][first + i], s.p[a][i]) << "particle " << i;
        if (format == ONDRIX_CACHE_FORMAT_PLY_FLOAT) {
          ASSERT_EQ(t.v[a][first + i], s.v[a][i]) << "particle " << i;
        } else {
          ASSERT_NEAR(t.v[a][first + i], s.v[a][i], half_v) << "particle " << i;
        }
      }
      if (format == ONDRIX_CACHE_FORMAT_PLY_FLOAT) {
        ASSERT_EQ(t.age[first + i], s.age[i]);
      } else {
        ASSERT_NEAR(t.age[first + i], s.age[i], half_age);
      }
    }
    ondrix_destroy_flip_solver(target);
  }
}

// ---------------------------------------------------------------------------------------------
// Checks of the two calls

TEST_F(PlyExportTest, RefusedRequestsClaimNoSlot) {
  // Each bad request must be turned down with its exact code and text, and must leave no trace in
  // the status counts, on disk or in the result of a later flush.
  OndrixFluidHandle fluid = moving_fluid();
  OndrixCacheHandle cache = export_cache(true);
  OndrixContextHandle other = nullptr;
  ASSERT_EQ(ondrix_create_context(nullptr, &other), ONDRIX_OK);
  OndrixFluidHandle foreign = nullptr;
  ASSERT_EQ(ondrix_create_flip_solver(other, nullptr, &foreign), ONDRIX_OK);
  const std::string file = path("x.ply");
  // Starts from a valid request and changes one field, so a row can fail for that one reason only.
  // The parameter is a plain function pointer, which is why the edits below are lambdas without
  // captures.
  auto with = [&](void (*edit)(OndrixCacheWriteRequest&)) {
    OndrixCacheWriteRequest r = request(ONDRIX_CACHE_TARGET_FLIP, 1, file, fluid);
    edit(r);
    return r;
  };
  // Two kinds of refusal are kept apart here: format 2 and target 4 are recognised but not
  // implemented, while format 4 and target 5 are unknown values.
  struct Row {
    const char* name;
    OndrixCacheWriteRequest r;
    OndrixResult code;
    std::string text;
  } rows[] = {
      {"size", with([](OndrixCacheWriteRequest& r) { r.struct_size = 71; }), ONDRIX_ERR_ABI_MISMATCH,
       "OndrixCacheWriteRequest: struct_size mismatch (got 71, expected 72)."},
      {"no path", with([](OndrixCacheWriteRequest& r) { r.output_path_utf8 = nullptr; }), ONDRIX_ERR_INVALID_ARG,
       "output_path_utf8 is NULL or empty."},
      {"empty path", with([](OndrixCacheWriteRequest& r) { r.output_path_utf8 = ""; }), ONDRIX_ERR_INVALID_ARG,
       "output_path_utf8 is NULL or empty."},
      {"format 2", with([](OndrixCacheWriteRequest& r) { r.format = 2; }), ONDRIX_ERR_NOT_IMPLEMENTED,
       "Requested cache format/target is scheduled for Milestone v1.0b."},
      {"target 4", with([](OndrixCacheWriteRequest& r) { r.target = 4; }), ONDRIX_ERR_NOT_IMPLEMENTED,
       "Requested cache format/target is scheduled for Milestone v1.0b."},
      {"format 4", with([](OndrixCacheWriteRequest& r) { r.format = 4; }), ONDRIX_ERR_UNSUPPORTED,
       "Unknown OndrixCacheFormat."},
      {"target 5", with([](OndrixCacheWriteRequest& r) { r.target = 5; }), ONDRIX_ERR_UNSUPPORTED,
       "Unknown OndrixCacheTarget."},
      {"no fluid", with([](OndrixCacheWriteRequest& r) { r.fluid = nullptr; }), ONDRIX_ERR_INVALID_ARG,
       "request->fluid is required for FLIP cache export."},
      {"target 1 without whitewater", with([](OndrixCacheWriteRequest& r) { r.target = 1; }), ONDRIX_ERR_INVALID_ARG,
       "request->ww is required for whitewater cache export."},
      {"target 2 without whitewater", with([](OndrixCacheWriteRequest& r) { r.target = 2; }), ONDRIX_ERR_INVALID_ARG,
       "request->ww is required for whitewater cache export."},
  };
  for (Row& row : rows) {
    EXPECT_EQ(ondrix_cache_write_async(cache, &row.r), row.code) << row.name;
    EXPECT_EQ(last_error(), row.text) << row.name;
  }
  // The fluid is alive but was created in another context, so being a live fluid handle is not
  // enough for the cache to accept it.
  OndrixCacheWriteRequest r = request(ONDRIX_CACHE_TARGET_FLIP, 1, file, foreign);
  EXPECT_EQ(ondrix_cache_write_async(cache, &r), ONDRIX_ERR_INVALID_HANDLE);
  EXPECT_EQ(last_error(), "Invalid request->fluid handle.");
  r = request(ONDRIX_CACHE_TARGET_WW, 1, file);
  r.ww = reinterpret_cast<OndrixWhitewaterHandle>(fluid);  // a live handle of another kind
  EXPECT_EQ(ondrix_cache_write_async(cache, &r), ONDRIX_ERR_INVALID_HANDLE);
  EXPECT_EQ(last_error(), "Invalid request->ww handle.");
  r = request(ONDRIX_CACHE_TARGET_FLIP, 1, file, fluid);
  EXPECT_EQ(ondrix_cache_write_async(reinterpret_cast<OndrixCacheHandle>(fluid), &r), ONDRIX_ERR_INVALID_HANDLE);
  EXPECT_EQ(last_error(), "Invalid OndrixCacheHandle.");
  EXPECT_EQ(ondrix_cache_write_async(cache, nullptr), ONDRIX_ERR_ABI_MISMATCH);
  EXPECT_EQ(last_error(), "OndrixCacheWriteRequest: descriptor pointer is NULL.");

  const OndrixCacheStatus st = poll(cache);
  // Counts are not negative, so a zero sum means that each of the three is zero.
  EXPECT_EQ(st.queued + st.written + st.failed, 0);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(ondrix_cache_flush(cache), ONDRIX_OK);
  ondrix_destroy_context(other);
}

TEST_F(PlyExportTest, RefusedReloadsAppendNothing) {
  OndrixFluidHandle fluid = moving_fluid();
  OndrixCacheHandle cache = export_cache(false);
  // Baseline for the whole test: the count is compared again after the refused files and after the
  // empty one.
  const int32_t before = record(fluid)->solver.num_particles;
  const std::string ascii = path("ascii.ply");
  oxc_test::write_bytes(ascii, std::vector<uint8_t>{'p', 'l', 'y', '\n'});
  const std::string folder = dir.str();
  // Well-formed headers whose vertices cannot be trusted: the second vertex is NaN, or the
  // count claims more vertices than the body holds.
  const std::string xyz = "property float x\nproperty float y\nproperty float z\nend_header\n";
  const std::string nan_file = path("nan.ply"), forged = path("forged.ply");
  // Vertex 0 is (1, 2, 3) and vertex 1 is (0.5, NaN, 0.5). The message expected below counts from
  // zero and so names vertex 1. The valid vertex in front of it must not be appended either.
  oxc_test::write_bytes(nan_file, ply_test::PlyBytes(ply_test::ply_head("2") + xyz)
                                      .add(1.0f, 2.0f, 3.0f, 0.5f, std::nanf(""), 0.5f)
                                      .bytes());
  // The body holds one vertex of 12 bytes, while the header asks for 2000000000 * 12 =
  // 24000000000. That product does not fit in 32 bits, so the comparison with the file size needs
  // wider arithmetic.
  oxc_test::write_bytes(forged, ply_test::PlyBytes(ply_test::ply_head("2000000000") + xyz).add(1.0f, 2.0f, 3.0f).bytes());
  // The rows also fix the order of the checks. The one with target 1 passes null for both handles
  // and still expects the target's error, so the target must be looked at before the handles. A
  // folder is reported like a missing file.
  struct Row {
    const char* name;
    OndrixCacheHandle cache;
    const char* file;
    int32_t target;
    OndrixFluidHandle fluid;
    OndrixResult code;
    std::string text;
  } rows[] = {
      {"no path", cache, nullptr, 0, fluid, ONDRIX_ERR_INVALID_ARG, "input_path_utf8 is NULL or empty."},
      {"target 1 before the handles", nullptr, ascii.c_str(), 1, nullptr, ONDRIX_ERR_NOT_IMPLEMENTED,
       "Cache reload currently supports ONDRIX_CACHE_TARGET_FLIP."},
      {"no cache", nullptr, ascii.c_str(), 0, fluid, ONDRIX_ERR_INVALID_HANDLE, "Invalid OndrixCacheHandle."},
      {"no fluid", cache, ascii.c_str(), 0, nullptr, ONDRIX_ERR_INVALID_HANDLE,
       "Valid optional_fluid is required for FLIP cache reload."},
      {"bad file", cache, ascii.c_str(), 0, fluid, ONDRIX_ERR_IO_FAILURE,
       "Failed reading PLY cache: " + ascii + " (no end_header line)"},
      {"a folder", cache, folder.c_str(), 0, fluid, ONDRIX_ERR_IO_FAILURE,
       "Failed reading PLY cache: " + folder + " (no such file)"},
      {"a NaN vertex", cache, nan_file.c_str(), 0, fluid, ONDRIX_ERR_IO_FAILURE,
       "Failed reading PLY cache: " + nan_file + " (vertex 1 holds a non-finite value)"},
      {"a forged count", cache, forged.c_str(), 0, fluid, ONDRIX_ERR_IO_FAILURE,
       "Failed reading PLY cache: " + forged +
           " (the header's 2000000000 vertices of 12 bytes need more than the 12 bytes after the header)"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(ondrix_cache_read_ply_frame(row.cache, row.file, row.target, row.fluid), row.code) << row.name;
    EXPECT_EQ(last_error(), row.text) << row.name;
  }
  EXPECT_EQ(record(fluid)->solver.num_particles, before);
  // An empty file appends nothing and succeeds.
  const std::string empty = path("empty.ply");
  const std::string header = ply::ply_header(ply::PlyLayout::kFloat, 0, {});
  oxc_test::write_bytes(empty, std::vector<uint8_t>(header.begin(), header.end()));
  EXPECT_EQ(ondrix_cache_read_ply_frame(cache, empty.c_str(), 0, fluid), ONDRIX_OK) << last_error();
  EXPECT_EQ(record(fluid)->solver.num_particles, before);
}

// ---------------------------------------------------------------------------------------------
// Jobs

TEST_F(PlyExportTest, JobsInsideTheCallUseSlotZeroOnly) {
  // With asynchronous export off, each call writes its file before it returns, so the three jobs
  // follow each other and one slot is enough.
  OndrixFluidHandle fluid = moving_fluid();
  OndrixCacheHandle cache = export_cache(false);
  for (int i = 0; i < 3; ++i) {
    const std::string file = path("inline_" + std::to_string(i) + ".ply");
    OndrixCacheWriteRequest r = request(ONDRIX_CACHE_TARGET_FLIP, 1, file, fluid);
    ASSERT_EQ(ondrix_cache_write_async(cache, &r), ONDRIX_OK) << last_error();
    EXPECT_TRUE(fs::exists(file)) << "written before the call returned";
  }
  const OndrixCache_t* c = cache_record(cache);
  EXPECT_FALSE(c->worker.joinable());
  // A null buffer shows that the second slot was not even allocated, let alone used.
  EXPECT_EQ(c->slots[1].flip_px.ptr, nullptr);
  const OndrixCacheStatus st = poll(cache);
  EXPECT_EQ(st.written, 3);
  EXPECT_EQ(st.queued, 0);
  // This figure belongs to the latest file alone and is not a running total.
  EXPECT_EQ(st.last_frame_bytes, fs::file_size(path("inline_2.ply")));
}

// Six jobs go through two slots, so later calls may have to wait for a slot to come free. The
// write times are then used to show that the files were finished in the order of the calls.
TEST_F(PlyExportTest, WorkerRunsJobsInQueueOrderAndTeardownRunsTheRest) {
  OndrixFluidHandle fluid = moving_fluid();
  OndrixCacheHandle cache = export_cache(true);
  constexpr int kJobs = 6;
  for (int i = 0; i < kJobs; ++i) {
    const std::string file = path("job_" + std::to_string(i) + ".ply");
    // Alternates between the two formats, so both writers run on the same worker.
    OndrixCacheWriteRequest r = request(ONDRIX_CACHE_TARGET_FLIP, i % 2, file, fluid);
    ASSERT_EQ(ondrix_cache_write_async(cache, &r), ONDRIX_OK) << last_error();
  }
  ondrix_destroy_cache(cache);  // the jobs still queued are written first
  // Starts at time zero, so the first file passes whatever its time is.
  struct timespec last {};
  for (int i = 0; i < kJobs; ++i) {
    struct stat st {};
    ASSERT_EQ(stat(path("job_" + std::to_string(i) + ".ply").c_str(), &st), 0) << i;
    // Seconds decide first and nanoseconds only break a tie. Equal times are accepted, since two
    // quick writes can fall into the same tick of the file system's clock.
    EXPECT_TRUE(st.st_mtim.tv_sec > last.tv_sec ||
                (st.st_mtim.tv_sec == last.tv_sec && st.st_mtim.tv_nsec >= last.tv_nsec))
        << "job " << i << " written before an earlier one";
    last = st.st_mtim;
    ply::PlyParticles p;
    std::string error;
    // Parsing the file shows it was written completely; its existence alone would not.
    EXPECT_EQ(ply::read_ply_file(path("job_" + std::to_string(i) + ".ply"), {}, p, error), 0) << error;
  }
}

// While the worker is held inside its first job, a second export fills slot 1; a third waits
// for a free slot and runs once the first two are written.
TEST_F(PlyExportTest, AsynchronousExportUsesTwoSlots) {
  OndrixFluidHandle fluid = still_fluid();
  OndrixCacheHandle cache = export_cache(true);
  OndrixCache_t* c = cache_record(cache);
  OndrixCacheWriteRequest r[3];
  for (int i = 0; i < 3; ++i) r[i] = request(ONDRIX_CACHE_TARGET_FLIP, 1, path("two_" + std::to_string(i) + ".ply"), fluid);
  // Declared outside the block so that it can be joined after the locks are released. The third
  // call waits for a slot, and no slot comes free while the block holds the job mutex, so a join
  // inside it would hang.
  std::thread third;
  {
    std::lock_guard<std::mutex> hold(c->job_mutex);  // the worker cannot write while this is held
    ASSERT_EQ(ondrix_cache_write_async(cache, &r[0]), ONDRIX_OK) << last_error();
    // Returns although nothing has been written yet, because the second slot is still free.
    ASSERT_EQ(ondrix_cache_write_async(cache, &r[1]), ONDRIX_OK) << last_error();
    third = std::thread([&] { EXPECT_EQ(ondrix_cache_write_async(cache, &r[2]), ONDRIX_OK); });
    // Gives the third call time to reach its wait. If the thread starts late the checks below
    // still hold; they then just prove less.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Slots and export status are shared with the worker and the third thread, so they are read
    // under the cache's own mutex. It is taken after the job mutex and released before it.
    std::lock_guard<std::mutex> lock(c->mutex);
    EXPECT_TRUE(c->slots[0].busy && c->slots[1].busy);
    EXPECT_EQ(c->export_status.queued, 2) << "the third export waits for a slot";
    EXPECT_FALSE(fs::exists(path("two_0.ply")));
  }
  third.join();
  EXPECT_EQ(ondrix_cache_flush(cache), ONDRIX_OK);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(fs::exists(path("two_" + std::to_string(i) + ".ply"))) << i;
  EXPECT_EQ(poll(cache).written, 3);
}

// Once a cache has exported, polling gives the export side's figures in the six shared
// fields and the frame-file engine's in the others; the engine's own status is unchanged.
TEST_F(PlyExportTest, PollStatusMergesTheExportFigures) {
  OndrixFluidHandle fluid = moving_fluid();
  // Write mode lets the frame-file engine gather figures of its own, which are needed to tell the
  // two halves of the merged status apart.
  OndrixCacheDesc d = cache_desc(ONDRIX_CACHE_MODE_WRITE);
  d.async_export = 1;
  OndrixCacheHandle cache = nullptr;
  ASSERT_EQ(ondrix_create_cache(ctx, &d, &cache), ONDRIX_OK) << last_error();
  ASSERT_EQ(ondrix_cache_write_frame(cache, fluid, nullptr, 1, 0.0f), ONDRIX_OK) << last_error();
  ASSERT_EQ(ondrix_cache_flush(cache), ONDRIX_OK);
  const OndrixCacheStatus before = poll(cache);
  const OndrixCacheStatus engine_before = status(cache);
  // Compares all bytes, so every field has to match while the cache has no export behind it.
  EXPECT_EQ(std::memcmp(&before, &engine_before, sizeof(before)), 0) << "no export yet: the engine's record";

  const std::string file = path("merged.ply");
  OndrixCacheWriteRequest r = request(ONDRIX_CACHE_TARGET_FLIP, 1, file, fluid);
  ASSERT_EQ(ondrix_cache_write_async(cache, &r), ONDRIX_OK) << last_error();
  ASSERT_EQ(ondrix_cache_flush(cache), ONDRIX_OK);
  const OndrixCacheStatus merged = poll(cache), engine = status(cache);
  EXPECT_EQ(std::memcmp(&engine, &engine_before, sizeof(engine)), 0) << "get_status stays the engine's";
  EXPECT_EQ(merged.struct_size, sizeof(OndrixCacheStatus));
  EXPECT_EQ(merged.queued, 0);
  EXPECT_EQ(merged.written, 1);
  EXPECT_EQ(merged.failed, 0);
  EXPECT_EQ(merged.last_result, 0);
  EXPECT_EQ(merged.last_frame_bytes, fs::file_size(file));
  // The two sizes must differ, or the check above could not show which side the merged figure came
  // from.
  EXPECT_NE(merged.last_frame_bytes, engine.last_frame_bytes);
  EXPECT_EQ(merged.last_write_ms, cache_record(cache)->export_status.last_write_ms);
  EXPECT_EQ(merged.oxc_queued, engine.oxc_queued);
  EXPECT_EQ(merged.oxc_written, engine.oxc_written);
  // Counts the one frame file and not the export, although both went through the same cache.
  EXPECT_EQ(merged.oxc_written, 1);
  EXPECT_EQ(merged.oxc_last_result, engine.oxc_last_result);
  EXPECT_EQ(merged.last_read_ms, engine.last_read_ms);
  EXPECT_EQ(merged.last_enqueue_ms, engine.last_enqueue_ms);
  EXPECT_EQ(merged.total_bytes, engine.total_bytes);
  EXPECT_GT(merged.total_bytes, 0u);
}

TEST_F(PlyExportTest, FailedJobReachesStatusAndFlushOnly) {
  OndrixFluidHandle fluid = moving_fluid();
  // Runs the same sequence with the job inside the call and on the worker, since a failed job has
  // to be reported alike in both cases.
  for (const bool async : {false, true}) {
    OndrixCacheHandle cache = export_cache(async);
    const OndrixCacheStatus engine_before = status(cache);
    // A folder sits where the file should go, so the request passes its checks and only the write
    // fails. On the second pass the folder is already there, which create_directories accepts.
    fs::create_directories(path("a_folder"));
    OndrixCacheWriteRequest r = request(ONDRIX_CACHE_TARGET_FLIP, 1, path("a_folder"), fluid);
    ASSERT_EQ(ondrix_cache_write_async(cache, &r), ONDRIX_OK) << "the job fails, not the call";
    r.output_path_utf8 = nullptr;
    // This refused request leaves its own text as the last error. Both flushes below return a
    // failure code, yet the text must stay as it was.
    ondrix_cache_write_async(cache, &r);  // leaves a known last-error text
    const std::string text = last_error();

    EXPECT_EQ(ondrix_cache_flush(cache), ONDRIX_ERR_IO_FAILURE);
    EXPECT_EQ(last_error(), text);
    EXPECT_EQ(ondrix_cache_flush(cache), ONDRIX_ERR_IO_FAILURE) << "the last result stays -10";
    OndrixCacheStatus st = poll(cache);
    EXPECT_EQ(st.failed, 1);
    EXPECT_EQ(st.written, 0);
    EXPECT_EQ(st.last_result, ONDRIX_ERR_IO_FAILURE);
    EXPECT_EQ(st.oxc_last_result, engine_before.oxc_last_result);
    EXPECT_EQ(st.oxc_written, engine_before.oxc_written);
    const OndrixCacheStatus engine = status(cache);
    EXPECT_EQ(engine.failed, engine_before.failed) << "get_status stays the engine's";

    // A failure followed by a success: the next flush still reports it, once.
    const std::string folder = path("a_folder"), good = path("good.ply");
    r = request(ONDRIX_CACHE_TARGET_FLIP, 1, folder, fluid);
    ASSERT_EQ(ondrix_cache_write_async(cache, &r), ONDRIX_OK);
    r = request(ONDRIX_CACHE_TARGET_FLIP, 1, good, fluid);
    ASSERT_EQ(ondrix_cache_write_async(cache, &r), ONDRIX_OK);
    // The last job succeeded, so this result comes from the failure before it, which had not been
    // reported yet. Once it has been, the next flush sees only the successful last result and
    // returns OK.
    EXPECT_EQ(ondrix_cache_flush(cache), ONDRIX_ERR_IO_FAILURE);
    EXPECT_EQ(ondrix_cache_flush(cache), ONDRIX_OK);
    st = poll(cache);
    // One failure from the first part and one from the second; the refused request in between
    // counts for nothing.
    EXPECT_EQ(st.failed, 2);
    EXPECT_EQ(st.written, 1);
    EXPECT_EQ(st.last_frame_bytes, fs::file_size(path("good.ply")));
    ondrix_destroy_cache(cache);
  }
}

TEST_F(PlyExportTest, AFailedCopyGivesTheSlotBack) {
  OndrixFluidHandle fluid = moving_fluid();
  OndrixCacheHandle cache = export_cache(false);
  OndrixCacheWriteRequest r = request(ONDRIX_CACHE_TARGET_FLIP, 1, path("never.ply"), fluid);
  // Makes the very next allocation fail, which hits the export while it copies the particles into
  // the slot it has claimed.
  cuda_host::testing::fail_allocation_after(0);
  // Must not be an ASSERT: leaving the test here would skip the reset on the next line, and later
  // allocations would fail too.
  EXPECT_LT(ondrix_cache_write_async(cache, &r), 0);
  cuda_host::testing::fail_allocation_after(-1);
  EXPECT_EQ(poll(cache).queued, 0);
  EXPECT_EQ(ondrix_cache_flush(cache), ONDRIX_OK);  // nothing pending: no wait
  const std::string after = path("after.ply");
  r.output_path_utf8 = after.c_str();
  // The same request works once allocation does, which needs the slot from the failed attempt to
  // be free again.
  EXPECT_EQ(ondrix_cache_write_async(cache, &r), ONDRIX_OK) << last_error();
  EXPECT_TRUE(fs::exists(after));
}

// ---------------------------------------------------------------------------------------------
// Switching asynchronous export

TEST_F(PlyExportTest, SwitchingAsynchronousExportEitherWay) {
  OndrixFluidHandle fluid = still_fluid();
  OndrixCacheHandle cache = export_cache(false);
  OndrixCacheDesc d = cache_desc(ONDRIX_CACHE_MODE_OFF);
  d.async_export = 1;
  // The switch applies to a cache that already exists, and the worker is looked for only after the
  // next export has given it a job.
  ASSERT_EQ(ondrix_set_cache_config(cache, &d), ONDRIX_OK);
  OndrixCacheWriteRequest r = request(ONDRIX_CACHE_TARGET_FLIP, 0, path("on.ply"), fluid);
  ASSERT_EQ(ondrix_cache_write_async(cache, &r), ONDRIX_OK);
  EXPECT_TRUE(cache_record(cache)->worker.joinable()) << "a worker for the queued job";
  EXPECT_EQ(ondrix_cache_flush(cache), ONDRIX_OK);
  EXPECT_TRUE(fs::exists(path("on.ply")));

  // Off again with jobs queued: the worker stays for them and the call writes its own.
  for (int i = 0; i < 3; ++i) {
    const std::string file = path("queued_" + std::to_string(i) + ".ply");
    r = request(ONDRIX_CACHE_TARGET_FLIP, 0, file, fluid);
    ASSERT_EQ(ondrix_cache_write_async(cache, &r), ONDRIX_OK);
  }
  d.async_export = 0;
  ASSERT_EQ(ondrix_set_cache_config(cache, &d), ONDRIX_OK);
  r = request(ONDRIX_CACHE_TARGET_FLIP, 0, path("off.ply"), fluid);
  ASSERT_EQ(ondrix_cache_write_async(cache, &r), ONDRIX_OK);
  // Checked before any flush: with the switch off the file must exist as soon as the call returns,
  // even with earlier jobs possibly still queued.
  EXPECT_TRUE(fs::exists(path("off.ply")));
  EXPECT_EQ(ondrix_cache_flush(cache), ONDRIX_OK);
  // One job from the first part, three queued ones and the one written inside the call make five.
  EXPECT_EQ(poll(cache).written, 5);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(fs::exists(path("queued_" + std::to_string(i) + ".ply")));
}

TEST_F(PlyExportTest, JobsKeepTheStepsOfTheirClaim) {
  OndrixFluidHandle fluid = moving_fluid();
  // The job is claimed with a velocity step of 0.01 and the cache is changed to 0.5 right
  // afterwards. Whether the worker runs before or after that change, the file's header must name
  // the step in force at the claim.
  OndrixCacheHandle cache = export_cache(true, 0.01f);
  OndrixCacheWriteRequest r = request(ONDRIX_CACHE_TARGET_FLIP, 0, path("claimed.ply"), fluid);
  ASSERT_EQ(ondrix_cache_write_async(cache, &r), ONDRIX_OK);
  OndrixCacheDesc d = cache_desc(ONDRIX_CACHE_MODE_OFF);
  d.velocity_quantum = 0.5f;
  ASSERT_EQ(ondrix_set_cache_config(cache, &d), ONDRIX_OK);
  ASSERT_EQ(ondrix_cache_flush(cache), ONDRIX_OK);
  const std::vector<uint8_t> b = read_bytes(path("claimed.ply"));
  EXPECT_NE(std::string(b.begin(), b.end()).find("comment velocity_quantum 0.01\n"), std::string::npos);
}

// Exports from two threads while a third switches asynchronous export and the steps back and
// forth: every job is written once, and (under the thread sanitizer) no two jobs share the
// compact writer's scratch.
TEST_F(PlyExportTest, ReconfigurationRacingExports) {
  OndrixFluidHandle fluid = still_fluid();
  OndrixCacheHandle cache = export_cache(false);
  constexpr int kPerThread = 8;
  std::atomic<bool> done{false};
  std::thread switcher([&] {
    OndrixCacheDesc d = cache_desc(ONDRIX_CACHE_MODE_OFF);
    for (int i = 0; !done.load(); ++i) {
      // The two settings change at different rates, so the first four passes already cover all
      // four combinations: off with 0.001, on with 0.004, off with 0.004 and on with 0.001.
      d.async_export = i % 2;
      d.velocity_quantum = i % 3 == 0 ? 0.001f : 0.004f;
      EXPECT_EQ(ondrix_set_cache_config(cache, &d), ONDRIX_OK);
      std::this_thread::yield();
    }
  });
  auto exporter = [&](int t) {
    for (int i = 0; i < kPerThread; ++i) {
      const std::string file = path("t" + std::to_string(t) + "_" + std::to_string(i) + ".ply");
      // Built by hand because the fixture's helper appends to a shared list of paths without a
      // lock. The path string ends with each pass while its job may still be queued, so the export
      // may use the caller's pointer only during the call.
      OndrixCacheWriteRequest r;
      ondrix_default_cache_write_request(&r);
      r.output_path_utf8 = file.c_str();
      r.fluid = fluid;
      EXPECT_EQ(ondrix_cache_write_async(cache, &r), ONDRIX_OK);
    }
  };
  std::thread a(exporter, 0), b(exporter, 1);
  a.join();
  b.join();
  // Set only after both exporters have finished, so reconfiguration goes on for as long as exports
  // are being made. The switcher then has to be joined before the flush and the final counts.
  done = true;
  switcher.join();
  EXPECT_EQ(ondrix_cache_flush(cache), ONDRIX_OK);
  EXPECT_EQ(poll(cache).written, 2 * kPerThread);
  for (int t = 0; t < 2; ++t) {
    for (int i = 0; i < kPerThread; ++i) {
      ply::PlyParticles p;
      std::string error;
      // Two jobs mixing their buffers could still leave the right number of files, so each one is
      // parsed as well.
      EXPECT_EQ(ply::read_ply_file(path("t" + std::to_string(t) + "_" + std::to_string(i) + ".ply"), {}, p, error), 0)
          << error;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Whitewater targets, on a slot filled by hand as a whitewater object's capture would fill it

struct HandWhitewater {
  // state, life, remaining life, seed per particle; positions i, 2i, 3i.
  std::vector<uint8_t> state{ply::kWwFoam, ply::kWwBubble, ply::kWwSpray, ply::kWwFoam, ply::kWwSpray};
  // The age written is the share of life used up, 1 - left / life. Particle 2 gives 1 - 0.2 / 1 =
  // 0.8. Particle 3 has nothing left and counts as dead.
  std::vector<float> life{1, 1, 1, 1, 1}, left{1, 0.5f, 0.2f, 0, 1};
  std::vector<uint32_t> seed{0, 255, 256, 7, 0};
};

template <class T>
void fill(PinnedHostSlab& slab, const std::vector<T>& v) {
  slab.ensure_growing(v.size() * sizeof(T), false);
  if (!v.empty()) std::memcpy(slab.ptr, v.data(), v.size() * sizeof(T));  // an empty slab may hold no block
}

// Fills the staging slot directly and runs the job on it, which skips the request checks and the
// copy from the device. The whitewater file targets can then be tested without a whitewater
// object.
class PlyWhitewaterJobTest : public PlyExportTest {
 protected:
  // Runs one job of `target` on slot 0 with the hand-made whitewater and `flip` FLIP particles.
  void run(uint32_t target, uint32_t format, const std::string& out_path, int32_t frame, size_t flip = 2) {
    // The cache is made by the first run and kept, so the status counts add up over all runs of
    // one test.
    if (cache == nullptr) cache = export_cache(false);
    OndrixCache_t* c = cache_record(cache);
    bool async = true;
    const int index = claim_export_slot(c, async);
    // Everything below writes to slot 0, so the claim has to return that one. On later runs this
    // also shows that the previous job gave its slot back.
    ASSERT_EQ(index, 0);
    StagingSlot& s = c->slots[0];
    s.target = target;
    s.format = format;
    s.frame_idx = frame;
    s.path = out_path;
    s.default_age = 0.25;
    s.flip_count = int64_t(flip);
    s.flip_radius = 0.01f;
    std::vector<float> fx(flip, 1.0f), fv(flip, 0.5f);
    for (PinnedHostSlab* slab : {&s.flip_px, &s.flip_py, &s.flip_pz, &s.flip_vx, &s.flip_vy, &s.flip_vz}) {
      fill(*slab, fx);
    }
    // Without solver ages the writer falls back to the slot's default age of 0.25, which the group
    // test checks.
    s.flip_age.release();
    for (int a = 0; a < 3; ++a) s.origin[a] = 0.0f;
    const HandWhitewater w;
    const size_t n = w.state.size();
    s.ww_count = int64_t(n);
    s.ww_radius = 0.02f;
    s.large_pscale_fraction = 0.78f;
    std::vector<float> p(n);
    for (int a = 0; a < 3; ++a) {
      for (size_t i = 0; i < n; ++i) p[i] = float((a + 1) * i);
      fill(a == 0 ? s.ww_px : a == 1 ? s.ww_py : s.ww_pz, p);
    }
    for (PinnedHostSlab* slab : {&s.ww_vx, &s.ww_vy, &s.ww_vz}) fill(*slab, std::vector<float>(n, -1.0f));
    fill(s.ww_life, w.life);
    fill(s.ww_life_left, w.left);
    fill(s.ww_state, w.state);
    fill(s.ww_seed, w.seed);
    // Only x is shifted, so particle i appears at 10 + i in the files while y and z keep their
    // values.
    s.ww_origin[0] = 10.0f;
    s.ww_origin[1] = s.ww_origin[2] = 0.0f;
    // Runs on the calling thread, so the files and the status are complete when this returns.
    execute_cache_slot(c, s);
  }
  OndrixCacheHandle cache = nullptr;
};

// A file that cannot be read marks the test as failed but does not stop it, so callers should
// check the size before they index into the result.
ply::PlyParticles read_back(const std::string& file) {
  ply::PlyParticles p;
  std::string error;
  EXPECT_EQ(ply::read_ply_file(file, {}, p, error), 0) << error;
  return p;
}

TEST_F(PlyWhitewaterJobTest, TargetTwoFoldersAndFileNames) {
  // A path ending in ".ply" stands for its parent folder, or the current one if it has none. The
  // match is case-sensitive, so "out/frame.PLY" becomes a folder itself. Frame numbers are padded
  // to four characters with the sign included: 7 gives 0007, -1 gives -001, and 12345 is not cut.
  struct Row {
    const char* request;  // relative to the scratch folder
    int32_t frame;
    const char* folder;
    const char* flip;
  } rows[] = {
      {"out/frame.ply", 7, "out", "flip_0007.ply"},
      {"frame.ply", 12345, ".", "flip_12345.ply"},
      {"out/frame.PLY", -1, "out/frame.PLY", "flip_-001.ply"},
  };
  const fs::path cwd = fs::current_path();
  // The requests are relative, so they resolve against the working directory. That belongs to the
  // whole process and is put back after the loop, which therefore uses EXPECT and not ASSERT.
  fs::current_path(dir.str());
  for (const Row& row : rows) {
    run(ONDRIX_CACHE_TARGET_FLIP_WW, ONDRIX_CACHE_FORMAT_PLY_FLOAT, row.request, row.frame);
    const std::string frame = std::string(row.flip).substr(4);  // "_0007.ply"
    for (const std::string& name : {std::string(row.flip), "ww" + frame, "bubbles" + frame, "spray_mist" + frame}) {
      EXPECT_TRUE(fs::is_regular_file(fs::path(row.folder) / name)) << row.request << ": " << name;
    }
  }
  fs::current_path(cwd);
  // Each job counts once, although it wrote four files.
  EXPECT_EQ(poll(cache).written, 3);
}

TEST_F(PlyWhitewaterJobTest, TargetTwoGroupsAndTargetOneEveryParticle) {
  const std::string folder = path("groups");
  run(ONDRIX_CACHE_TARGET_FLIP_WW, ONDRIX_CACHE_FORMAT_PLY_FLOAT, folder, 3);
  const ply::PlyParticles flip = read_back(folder + "/flip_0003.ply");
  ASSERT_EQ(flip.size(), 2u);
  EXPECT_EQ(flip.age[0], 0.25f) << "the request's default age without solver ages";
  // Foam: particle 0 (3 has no life left); bubbles: 1; spray: 2 and 4. Positions shifted by
  // the whitewater origin (10, 0, 0).
  const ply::PlyParticles foam = read_back(folder + "/ww_0003.ply");
  const ply::PlyParticles bubbles = read_back(folder + "/bubbles_0003.ply");
  const ply::PlyParticles spray = read_back(folder + "/spray_mist_0003.ply");
  EXPECT_EQ(foam.x, (std::vector<float>{10}));
  EXPECT_EQ(bubbles.x, (std::vector<float>{11}));
  // Half of the bubble's life is left: 1 - 0.5 / 1 = 0.5.
  EXPECT_EQ(bubbles.age, (std::vector<float>{0.5f}));
  EXPECT_EQ(spray.x, (std::vector<float>{12, 14}));
  EXPECT_EQ(spray.vy, (std::vector<float>{-1, -1}));

  const std::string one = path("all.ply");
  run(ONDRIX_CACHE_TARGET_WW, ONDRIX_CACHE_FORMAT_PLY_COMPACT, one, 0);
  const ply::PlyParticles all = read_back(one);
  EXPECT_EQ(all.x, (std::vector<float>{10, 11, 12, 13, 14})) << "every particle, the dead one included";
  // The compact layout rounds ages to steps, so 0.8 comes back only approximately. The tolerance
  // is one full default step.
  EXPECT_NEAR(all.age[2], 0.8f, 0.0002f);

  // A job without FLIP particles writes the three group files only.
  const std::string no_flip = path("no_flip");
  // Zero FLIP particles also means empty buffers in the slot, which the fill helper has to cope
  // with.
  run(ONDRIX_CACHE_TARGET_FLIP_WW, ONDRIX_CACHE_FORMAT_PLY_COMPACT, no_flip + "/x.ply", 1, 0);
  EXPECT_FALSE(fs::exists(no_flip + "/flip_0001.ply"));
  EXPECT_TRUE(fs::exists(no_flip + "/spray_mist_0001.ply"));
  EXPECT_EQ(poll(cache).written, 3);
}

TEST_F(PlyWhitewaterJobTest, TargetTwoStopsAtTheFirstFailedFile) {
  const std::string folder = path("stop");
  fs::create_directories(folder + "/ww_0002.ply");  // a folder where the foam file goes
  // The files go out in a fixed order: FLIP first, then foam, then bubbles. The blocked foam file
  // therefore leaves the first in place and keeps the bubbles from being written.
  run(ONDRIX_CACHE_TARGET_FLIP_WW, ONDRIX_CACHE_FORMAT_PLY_FLOAT, folder, 2);
  EXPECT_TRUE(fs::exists(folder + "/flip_0002.ply")) << "files before the failure stay";
  EXPECT_FALSE(fs::exists(folder + "/bubbles_0002.ply"));
  const OndrixCacheStatus st = poll(cache);
  // The failure is counted per job, so the FLIP file that did get written does not appear as a
  // success.
  EXPECT_EQ(st.failed, 1);
  EXPECT_EQ(st.last_result, ONDRIX_ERR_IO_FAILURE);
}

}  // namespace
}  // namespace ondrix_test
