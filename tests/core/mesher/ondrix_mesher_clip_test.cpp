// Clipping of the surface mesh at the domain faces and the welding of clip vertices: a block
// of liquid in the domain's corner, whose surface wraps beyond three walls, is cut at the
// inset faces asked for.
#include <set>

#include "mesher/mesher_test_support.h"

namespace ondrix_test {
namespace {

constexpr float kDx = 0.1f;
constexpr int kCells = 20;

class ClipTest : public MesherTest {
 protected:
  void SetUp() override {
    MesherTest::SetUp();
    device = std::make_unique<DeviceParticles>(lattice_particles(
        kDx, {0.0f, 0.0f, 0.0f}, {1.0f, 0.6f, 1.0f}, [](float, float, float) { return true; }));
  }
  void TearDown() override {
    device.reset();
    MesherTest::TearDown();
  }
  OndrixMesherInput input(int trim, uint32_t faces, uint32_t closed = 63) const {
    OndrixMesherInput in = mesher_input({kCells, kCells, kCells}, kDx, {2.0f, -1.0f, 0.5f});
    set_particles(in, *device, true);
    in.closed_boundaries_mask = closed;
    in.params.trim_domain_bounds = trim;
    in.params.trim_face_mask = faces;
    return in;
  }
  std::unique_ptr<DeviceParticles> device;
};

TEST_F(ClipTest, ClipKeepsTheMeshInsideTheMaskedFacesAndWeldsItsCut) {
  const float inset = std::max(1.15f * 0.75f * kDx, 0.75f * kDx);
  struct Case {
    uint32_t faces, closed;
    uint32_t clipped;  // faces that end up cut (the liquid reaches only -X, -Y and -Z)
  };
  for (const Case c : {Case{1u | 4u, 63u, 1u | 4u}, Case{16u, 0u, 16u}, Case{0u, 63u, 1u | 4u | 16u}}) {
    SCOPED_TRACE(testing::Message() << "faces " << c.faces << " closed " << c.closed);
    const OndrixMesherInput in = input(1, c.faces, c.closed);
    const Mesh m = build(in);
    ASSERT_GT(m.triangles(), 0u);
    // The cut planes (world), per face bit.
    float plane[6];
    for (int a = 0; a < 3; ++a) {
      plane[2 * a] = in.origin[a] + inset;
      plane[2 * a + 1] = in.origin[a] + kCells * kDx - inset;
    }
    for (size_t v = 0; v < m.vertices(); ++v)
      for (int f = 0; f < 6; ++f) {
        if (!(c.clipped >> f & 1u)) continue;
        const float x = m.pos[3 * v + f / 2];
        ASSERT_TRUE(f % 2 == 0 ? x >= plane[f] : x <= plane[f]) << "vertex " << v << " face " << f;
      }
    auto on_face = [&](uint32_t v, int f) { return m.pos[3 * v + f / 2] == plane[f]; };
    const Topology t = topology(m);
    EXPECT_EQ(t.nonmanifold_edges, 0u);
    EXPECT_EQ(t.misoriented_edges, 0u);
    EXPECT_EQ(t.unused_vertices, 0u);
    EXPECT_EQ(t.zero_area, 0u);
    EXPECT_GT(t.boundary_edges, 0u);
    // Every boundary edge lies on one clipped plane, both of its ends exactly on it.
    std::map<std::pair<uint32_t, uint32_t>, int> uses;
    for (size_t f = 0; f < m.triangles(); ++f)
      for (int k = 0; k < 3; ++k) {
        const uint32_t a = m.tri[3 * f + k], b = m.tri[3 * f + (k + 1) % 3];
        ++uses[{std::min(a, b), std::max(a, b)}];
      }
    std::set<int> cut_faces;
    for (const auto& [e, count] : uses) {
      if (count != 1) continue;
      int face = -1;
      for (int f = 0; f < 6 && face < 0; ++f)
        if ((c.clipped >> f & 1u) && on_face(e.first, f) && on_face(e.second, f)) face = f;
      ASSERT_GE(face, 0) << "boundary edge " << e.first << "-" << e.second << " off the clipped planes";
      cut_faces.insert(face);
    }
    EXPECT_EQ(cut_faces.size(), (size_t)__builtin_popcount(c.clipped));
    // No two vertices share a position: the clip vertices are welded.
    std::set<std::array<float, 3>> positions;
    for (size_t v = 0; v < m.vertices(); ++v) positions.insert({m.pos[3 * v], m.pos[3 * v + 1], m.pos[3 * v + 2]});
    EXPECT_EQ(positions.size(), m.vertices());
    ASSERT_EQ(m.vel.size(), m.pos.size());
    ASSERT_EQ(m.nrm.size(), m.pos.size());
  }
}

TEST_F(ClipTest, NoFacesToClipLeaveTheMeshUnclipped) {
  const Mesh plain = build(input(0, 0));
  const OndrixMeshHostView unclipped = view;
  const Mesh trimmed = build(input(1, 0, 0));  // no face in the mask, none closed
  EXPECT_EQ(view.vertex_count, unclipped.vertex_count);
  EXPECT_EQ(view.triangle_count, unclipped.triangle_count);
  EXPECT_EQ(trimmed.pos, plain.pos);
  EXPECT_EQ(trimmed.nrm, plain.nrm);
  EXPECT_EQ(trimmed.vel, plain.vel);
  EXPECT_EQ(trimmed.speed, plain.speed);
  EXPECT_EQ(trimmed.tri, plain.tri);
  EXPECT_TRUE(topology(plain).closed_manifold());
}

}  // namespace
}  // namespace ondrix_test
