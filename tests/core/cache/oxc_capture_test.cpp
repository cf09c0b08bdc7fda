// Frame capture into the engine's ring from capture records whose device arrays the tests
// fill: a whitewater object alone on its own grid (dead particles dropped, ids and extra
// channels kept), whitewater bound into a fluid's frame, a whitewater object whose solver is
// not ready, the copies' order around the producer stream, and the mesh and id rules of a
// fluid frame.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "core/cache/ondrix_cache.h"
#include "oxc_test_util.h"

using namespace oxc_test;

namespace {

// A device copy of a host array, freed with the object.
template <class T>
class DeviceArray {
 public:
  explicit DeviceArray(const std::vector<T>& host) : count_(host.size()) {
    EXPECT_EQ(cudaMalloc(reinterpret_cast<void**>(&ptr_), bytes()), cudaSuccess);
    EXPECT_EQ(cudaMemcpy(ptr_, host.data(), bytes(), cudaMemcpyHostToDevice), cudaSuccess);
  }
  ~DeviceArray() { cudaFree(ptr_); }
  DeviceArray(const DeviceArray&) = delete;
  DeviceArray& operator=(const DeviceArray&) = delete;
  T* get() const { return ptr_; }
  size_t bytes() const { return count_ * sizeof(T); }

 private:
  T* ptr_ = nullptr;
  size_t count_;
};

// Five whitewater particles on the device, of which #1 and #3 are dead.
struct DeviceWhitewater {
  std::vector<float> p[3], v[3], life_left{1.0f, 0.0f, 2.0f, -1.0f, std::nanf("")}, life{4, 4, 4, 4, 4};
  std::vector<uint8_t> state{0, 1, 2, 1, 2};
  std::vector<uint32_t> id_lo{11, 12, 13, 14, 15}, id_hi{0, 0, 1, 0, 0};
  std::vector<float> pscale{0.01f, 0.02f, 0.03f, 0.04f, 0.05f}, density{1, 2, 3, 4, 5};
  std::vector<std::unique_ptr<DeviceArray<float>>> floats;
  DeviceArray<uint8_t> d_state{state};
  DeviceArray<uint32_t> d_lo{id_lo}, d_hi{id_hi};

  DeviceWhitewater() {
    for (int a = 0; a < 3; ++a)
      for (int i = 0; i < 5; ++i) {
        p[a].push_back(0.1f * float(i) + 0.01f * float(a));
        v[a].push_back(float(a) - 0.5f * float(i));
      }
  }
  const float* upload(const std::vector<float>& host) {
    floats.push_back(std::make_unique<DeviceArray<float>>(host));
    return floats.back()->get();
  }
  OxcWhitewaterSource source(bool ids, bool extra, float dx) {
    OxcWhitewaterSource s;
    s.solver_ready = true;
    s.particle_radius = 0.0125f;
    s.origin[0] = -1.0f;
    s.origin[1] = 2.0f;
    s.origin[2] = 0.5f;
    s.nx = 4;
    s.ny = 5;
    s.nz = 6;
    s.dx = dx;
    s.boundary_mask = 5;
    s.live_count = 5;
    for (int a = 0; a < 3; ++a) {
      s.d_p[a] = upload(p[a]);
      s.d_v[a] = upload(v[a]);
    }
    s.d_state = d_state.get();
    s.d_life_left = upload(life_left);
    s.d_life = upload(life);
    if (ids) {
      s.d_id_lo = d_lo.get();
      s.d_id_hi = d_hi.get();
    }
    if (extra) {
      s.d_pscale = upload(pscale);
      s.d_density = upload(density);
    }
    return s;
  }
};

// A fluid of `n` particles: px = 0.01 i, the rest small constants; no ids, ages or level set.
struct DeviceFluid {
  std::vector<float> px, rest;
  std::unique_ptr<DeviceArray<float>> d_px, d_rest;
  explicit DeviceFluid(int n) : rest(size_t(n), 0.25f) {
    for (int i = 0; i < n; ++i) px.push_back(0.01f * float(i));
    d_px = std::make_unique<DeviceArray<float>>(px);
    d_rest = std::make_unique<DeviceArray<float>>(rest);
  }
  OxcFluidSource source() const {
    OxcFluidSource s;
    s.nx = 8;
    s.ny = 4;
    s.nz = 2;
    s.dx = 0.05f;
    s.origin[0] = 10.0f;
    s.particle_radius = 0.015f;
    s.boundary_mask = 62;
    s.num_particles = int32_t(px.size());
    s.d_p[0] = d_px->get();
    s.d_p[1] = s.d_p[2] = d_rest->get();
    for (int a = 0; a < 3; ++a) s.d_v[a] = d_rest->get();
    return s;
  }
};

class OxcCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    OndrixCacheDesc d;
    std::memset(&d, 0, sizeof(d));
    d.struct_size = sizeof(d);
    d.mode = ONDRIX_CACHE_MODE_WRITE;
    d.directory_utf8 = folder.c_str();
    d.prefix_utf8 = "ondrix";
    d.cache_flip = d.cache_ww = d.cache_mesh = 1;
    d.ring_slots = 3;
    std::string error;
    ASSERT_EQ(engine.configure(d, error), 0) << error;
  }
  void TearDown() override { engine.shutdown(); }

  // Captures, writes and reads back frame `frame`.
  void write_and_read(const OxcFluidSource* fluid, const OxcWhitewaterSource* ww, const OndrixMeshHostView* mesh,
                      int frame = 0) {
    OndrixResult result = ONDRIX_OK;
    ASSERT_TRUE(engine.enqueue_write(fluid, ww, mesh, frame, 0.5f, result, error)) << error;
    ASSERT_EQ(engine.flush(), 0) << engine.last_write_error();
    ASSERT_EQ(engine.read_frame(frame, &view, error), 0) << error;
  }

  TempDir dir;
  const std::string folder = dir.str();
  OndrixOxcCacheEngine engine;
  OndrixCacheFrameView view{};
  std::string error;
};

}  // namespace

// A whitewater object alone writes a frame on its own grid; the writer keeps the live
// particles (a NaN remaining life counts as alive) with their ids and extra channels, or
// numbers them from their captured index when the object keeps no ids.
TEST_F(OxcCapture, WhitewaterAloneOnItsOwnGrid) {
  struct Case {
    bool ids, extra;
    float dx, header_dx, radius;
  };
  const Case cases[] = {{true, true, 0.05f, 0.05f, 0.3f * 0.05f}, {false, false, std::nanf(""), 0.02f, 0.006f}};
  int frame = 0;
  for (const Case& c : cases) {
    DeviceWhitewater ww;
    const OxcWhitewaterSource src = ww.source(c.ids, c.extra, c.dx);
    write_and_read(nullptr, &src, nullptr, frame++);
    EXPECT_EQ(view.flags & (oxc::OXC_HAS_FLIP | oxc::OXC_HAS_WW), uint32_t(oxc::OXC_HAS_WW));
    EXPECT_EQ(view.dx, c.header_dx);
    EXPECT_EQ(view.nx, 4);
    EXPECT_EQ(view.ny, 5);
    EXPECT_EQ(view.nz, 6);
    for (int a = 0; a < 3; ++a) EXPECT_EQ(view.origin[a], src.origin[a]);
    EXPECT_EQ(view.extent[2], 6.0f * c.header_dx);
    EXPECT_EQ(view.particle_radius, c.radius);
    EXPECT_EQ(view.ww_particle_radius, 0.0125f);
    EXPECT_EQ(engine.last_boundary_mask(), 5);
    EXPECT_FALSE(engine.last_narrow_band());

    ASSERT_EQ(view.ww_count, 3u);
    const int kept[3] = {0, 2, 4};
    for (int k = 0; k < 3; ++k) {
      const int i = kept[k];
      EXPECT_EQ(view.ww_px[k], ww.p[0][i] + src.origin[0]);
      EXPECT_EQ(view.ww_pz[k], ww.p[2][i] + src.origin[2]);
      EXPECT_EQ(view.ww_vy[k], ww.v[1][i]);
      EXPECT_EQ(view.ww_state[k], ww.state[i]);
      EXPECT_EQ(view.ww_life[k], 4.0f);
      const uint64_t id = c.ids ? (uint64_t(ww.id_lo[i]) | (uint64_t(ww.id_hi[i]) << 32)) : 1000000000001ull + i;
      EXPECT_EQ(view.ww_id[k], id);
      if (c.extra) {
        EXPECT_EQ(view.ww_pscale[k], ww.pscale[i]);
        EXPECT_EQ(view.ww_density[k], ww.density[i]);
      }
    }
    EXPECT_TRUE(std::isnan(view.ww_life_left[2]));
    EXPECT_EQ(view.ww_pscale != nullptr, c.extra);
  }
}

// A bound whitewater object goes into its fluid's frame: the fluid gives the grid, the
// whitewater object its radius. One whose solver is not ready is left out, and alone it is
// refused without touching the engine.
TEST_F(OxcCapture, WhitewaterInTheFluidsFrameAndNotReadyIgnored) {
  DeviceFluid fluid(6);
  DeviceWhitewater ww;
  const OxcFluidSource f = fluid.source();
  OxcWhitewaterSource w = ww.source(true, true, 0.05f);
  write_and_read(&f, &w, nullptr, 0);
  EXPECT_EQ(view.flags & (oxc::OXC_HAS_FLIP | oxc::OXC_HAS_WW), uint32_t(oxc::OXC_HAS_FLIP | oxc::OXC_HAS_WW));
  EXPECT_EQ(view.dx, 0.05f);
  EXPECT_EQ(view.nx, 8);
  EXPECT_EQ(view.origin[0], 10.0f);
  EXPECT_EQ(view.particle_radius, 0.015f);
  EXPECT_EQ(view.ww_particle_radius, 0.0125f);
  EXPECT_EQ(view.flip_count, 6u);
  EXPECT_EQ(view.ww_count, 3u);
  EXPECT_EQ(view.ww_px[1], ww.p[0][2] + 10.0f) << "whitewater shares the fluid's origin";

  w.solver_ready = false;
  write_and_read(&f, &w, nullptr, 1);
  EXPECT_EQ(view.flags & oxc::OXC_HAS_WW, 0u);
  EXPECT_EQ(view.flip_count, 6u);

  OndrixResult result = ONDRIX_OK;
  EXPECT_FALSE(engine.enqueue_write(nullptr, &w, nullptr, 2, 0.0f, result, error));
  EXPECT_EQ(result, ONDRIX_ERR_INVALID_ARG);
  EXPECT_EQ(error, "Fluid, initialized Whitewater, or Mesh view is required for .oxc cache write.");
  OndrixCacheStatus st;
  engine.fill_status(&st);
  EXPECT_EQ(st.queued, 0);
  EXPECT_EQ(st.written, 2);
  EXPECT_EQ(st.last_result, 0);
}

// The copies follow everything the producer queued before the capture (an upload queued just
// before it is in the frame, even when nothing but the frame's own write waits for it), and
// the producer's later work waits for them (an upload queued just after it is not).
TEST_F(OxcCapture, CopiesAreOrderedAroundTheProducerStream) {
  DeviceFluid fluid(1000);
  cudaStream_t producer = nullptr;
  ASSERT_EQ(cudaStreamCreateWithFlags(&producer, cudaStreamNonBlocking), cudaSuccess);
  OxcFluidSource f = fluid.source();
  f.stream = producer;
  const std::vector<float> before(1000, 7.0f), after(1000, -3.0f);
  OndrixResult result = ONDRIX_OK;
  auto expect_frame_px = [&](int frame, float px) {
    ASSERT_EQ(engine.flush(), 0) << engine.last_write_error();
    ASSERT_EQ(engine.read_frame(frame, &view, error), 0) << error;
    ASSERT_EQ(view.flip_count, 1000u);
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(view.flip_px[i], px + 10.0f) << frame << " " << i;
  };

  ASSERT_EQ(cudaMemcpyAsync(fluid.d_px->get(), before.data(), 4000, cudaMemcpyHostToDevice, producer), cudaSuccess);
  ASSERT_TRUE(engine.enqueue_write(&f, nullptr, nullptr, 0, 0.0f, result, error)) << error;
  expect_frame_px(0, 7.0f);

  ASSERT_TRUE(engine.enqueue_write(&f, nullptr, nullptr, 1, 0.0f, result, error)) << error;
  ASSERT_EQ(cudaMemcpyAsync(fluid.d_px->get(), after.data(), 4000, cudaMemcpyHostToDevice, producer), cudaSuccess);
  ASSERT_EQ(cudaStreamSynchronize(producer), cudaSuccess);
  expect_frame_px(1, 7.0f);
  cudaStreamDestroy(producer);
}

// A fluid without mesh output never captures a mesh, even when a view is passed; a fluid
// without id words numbers its particles 1 to N.
TEST_F(OxcCapture, FluidFrameMeshAndIdRules) {
  DeviceFluid fluid(4);
  const std::vector<float> positions{0, 0, 0, 1, 0, 0, 0, 1, 0};
  const std::vector<uint32_t> tris{0, 1, 2};
  OndrixMeshHostView mesh{};
  mesh.vertex_count = 3;
  mesh.triangle_count = 1;
  mesh.positions_xyz = positions.data();
  mesh.tri_indices = tris.data();
  OxcFluidSource f = fluid.source();
  write_and_read(&f, nullptr, &mesh, 0);
  EXPECT_EQ(view.flags & oxc::OXC_HAS_MESH, 0u);
  EXPECT_EQ(view.mesh_vertex_count, 0u);
  ASSERT_EQ(view.flip_count, 4u);
  for (uint64_t i = 0; i < 4; ++i) EXPECT_EQ(view.flip_id[i], i + 1);
  EXPECT_EQ(view.flip_age, nullptr);

  f.mesh_output = true;
  write_and_read(&f, nullptr, &mesh, 1);
  EXPECT_NE(view.flags & oxc::OXC_HAS_MESH, 0u);
  EXPECT_EQ(view.mesh_vertex_count, 3u);
  EXPECT_EQ(view.mesh_positions_xyz[3], 1.0f) << "mesh positions are world space, never shifted";
}
