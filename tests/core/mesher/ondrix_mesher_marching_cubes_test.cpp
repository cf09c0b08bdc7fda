// Marching cubes of the surface mesher: the case tables, and meshes of given node fields
// (a single liquid node, seeded random sign fields) that must be closed, manifold and wound
// outwards, checked by the winding number of the mesh at every node.
#include <set>

#include "core/mesher/ondrix_mesher_mc_tables.h"
#include "mesher/mesher_test_support.h"

namespace ondrix_test {
namespace {

using ondrix::mesher_detail::kMcNoEdge;
using ondrix::mesher_detail::kMcTables;

// Checks the tables on their own first, then the meshes extracted with them. The table tests
// rebuild the expected edges and directions from the corner and edge numbering kept here, in which
// bit i of a case number says that corner i is inside. The field tests pass node values straight
// to the extractor and compare the sign of each node with the winding number of the mesh there,
// which catches holes, flipped triangles and surfaces on the wrong side.
const int kCorner[8][3] = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {0, 0, 1}, {1, 0, 1}, {1, 1, 1}, {0, 1, 1}};
// Edges 0 to 3 run round the z = 0 face, 4 to 7 round the z = 1 face, and 8 to 11 join the two
// along z. The order has to match the columns of the tables under test.
const int kEdge[12][2] = {{0, 1}, {1, 2}, {2, 3}, {3, 0}, {4, 5}, {5, 6}, {6, 7}, {7, 4}, {0, 4}, {1, 5}, {2, 6}, {3, 7}};

std::array<double, 3> midpoint(int e) {
  std::array<double, 3> p{};
  // Edge 0 joins corners (0, 0, 0) and (1, 0, 0), so its midpoint is (0.5, 0, 0).
  for (int a = 0; a < 3; ++a) p[a] = 0.5 * (kCorner[kEdge[e][0]][a] + kCorner[kEdge[e][1]][a]);
  return p;
}

std::vector<std::array<int, 3>> row(int c) {
  std::vector<std::array<int, 3>> tris;
  // Reads only the entries that num_tris declares as used. The filler behind them is checked
  // separately.
  for (int t = 0; t < kMcTables.num_tris[c]; ++t)
    tris.push_back({kMcTables.tri_table[c][3 * t], kMcTables.tri_table[c][3 * t + 1], kMcTables.tri_table[c][3 * t + 2]});
  return tris;
}

TEST(MarchingCubesTables, RowsUseTheCrossingEdgesAndHoldTheQuotedTriangulations) {
  int total = 0;
  for (int c = 0; c < 256; ++c) {
    const auto tris = row(c);
    total += (int)tris.size();
    EXPECT_LE(tris.size(), 5u);
    // Five triangles use 15 of the 16 entries, so even the longest row ends in at least one
    // filler.
    for (int k = 3 * (int)tris.size(); k < 16; ++k) EXPECT_EQ(kMcTables.tri_table[c][k], kMcNoEdge) << c;
    std::set<int> used, crossing;
    for (const auto& t : tris) used.insert(t.begin(), t.end());
    // An edge is crossed when its two corners differ. In case 1 only corner 0 is inside, so edges
    // 0, 3 and 8 are crossed, and the row has to use exactly those: one missing leaves a hole, one
    // extra refers to a vertex that does not exist.
    for (int e = 0; e < 12; ++e)
      if ((c >> kEdge[e][0] & 1) != (c >> kEdge[e][1] & 1)) crossing.insert(e);
    EXPECT_EQ(used, crossing) << "case " << c;
  }
  EXPECT_EQ(total, 820);
  // These rows fix the diagonals and the starting edges as well, which the set comparison cannot
  // see. Cases 1 and 254 are complements: the same three edges, wound the opposite way.
  const std::map<int, std::vector<std::array<int, 3>>> quoted = {
      {1, {{0, 3, 8}}},
      {2, {{0, 9, 1}}},
      {3, {{1, 3, 9}, {3, 8, 9}}},
      {4, {{1, 10, 2}}},
      {5, {{0, 3, 8}, {1, 10, 2}}},
      {6, {{0, 9, 2}, {9, 10, 2}}},
      {7, {{2, 9, 10}, {2, 3, 9}, {3, 8, 9}}},
      {8, {{2, 11, 3}}},
      {9, {{0, 2, 8}, {2, 11, 8}}},
      {15, {{8, 9, 11}, {9, 10, 11}}},
      {105, {{0, 2, 8}, {2, 11, 8}, {4, 6, 9}, {6, 10, 9}}},
      {254, {{0, 8, 3}}},
  };
  for (const auto& [c, tris] : quoted) EXPECT_EQ(row(c), tris) << "case " << c;
  // The first three numbers are the offset of the edge's lower corner and the fourth is its axis.
  // Edge 2 joins (1, 1, 0) and (0, 1, 0), so it belongs to node (0, 1, 0) along x. Cells that
  // share an edge thus arrive at the same node and axis.
  const int8_t owners[12][4] = {{0, 0, 0, 0}, {1, 0, 0, 1}, {0, 1, 0, 0}, {0, 0, 0, 1}, {0, 0, 1, 0}, {1, 0, 1, 1},
                                {0, 1, 1, 0}, {0, 0, 1, 1}, {0, 0, 0, 2}, {1, 0, 0, 2}, {1, 1, 0, 2}, {0, 1, 0, 2}};
  for (int e = 0; e < 12; ++e)
    for (int k = 0; k < 4; ++k) EXPECT_EQ(kMcTables.edge_owner[e][k], owners[e][k]) << e;
}

TEST(MarchingCubesTables, TrianglesFaceFromInsideToOutsideCorners) {
  // Cases 0 and 255 have no crossed edge and so no triangles to orient.
  for (int c = 1; c < 255; ++c) {
    for (const auto& t : row(c)) {
      const auto p0 = midpoint(t[0]), p1 = midpoint(t[1]), p2 = midpoint(t[2]);
      const double u[3] = {p1[0] - p0[0], p1[1] - p0[1], p1[2] - p0[2]};
      const double v[3] = {p2[0] - p0[0], p2[1] - p0[1], p2[2] - p0[2]};
      // The cross product of two sides points to the side from which the triangle is seen
      // counter-clockwise.
      const double n[3] = {u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]};
      // Summed over the triangle's three edges, the normal leans from the inside corner to
      // the outside one (a triangle lying in a cube face is neutral).
      double lean = 0.0;
      for (int e : t) {
        const int a = kEdge[e][0], b = kEdge[e][1];
        const int in = (c >> a & 1) ? a : b, out = in == a ? b : a;
        // In case 1 the triangle (0, 3, 8) has the normal (0.25, 0.25, 0.25), and its edges lead
        // out along +x, +y and +z, so the sum is 0.75. Reversed winding would give -0.75.
        for (int k = 0; k < 3; ++k) lean += n[k] * (kCorner[out][k] - kCorner[in][k]);
      }
      EXPECT_GE(lean, 0.0) << "case " << c;
    }
  }
  // Case 5 (corners 0 and 2 inside) is two pieces that share no edge.
  const auto five = row(5);
  // Has to stop the test on failure, because the next line indexes the second triangle.
  ASSERT_EQ(five.size(), 2u);
  for (int e : five[0]) EXPECT_EQ(std::count(five[1].begin(), five[1].end(), e), 0);
}

// Generalised winding number of a closed mesh at p: 1 inside, 0 outside.
double winding_number(const Mesh& m, const std::array<double, 3>& p) {
  double total = 0.0;
  for (size_t f = 0; f < m.triangles(); ++f) {
    std::array<double, 3> a[3];
    double len[3];
    for (int k = 0; k < 3; ++k) {
      a[k] = m.vertex(m.tri[3 * f + k]);
      // Moves the query point to the origin, so that the corners become the directions in which
      // the triangle is seen.
      for (int c = 0; c < 3; ++c) a[k][c] -= p[c];
      len[k] = std::sqrt(a[k][0] * a[k][0] + a[k][1] * a[k][1] + a[k][2] * a[k][2]);
    }
    const double det = a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) -
                       a[0][1] * (a[1][0] * a[2][2] - a[1][2] * a[2][0]) +
                       a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0]);
    auto dot = [](const std::array<double, 3>& x, const std::array<double, 3>& y) {
      return x[0] * y[0] + x[1] * y[1] + x[2] * y[2];
    };
    const double den =
        len[0] * len[1] * len[2] + dot(a[0], a[1]) * len[2] + dot(a[1], a[2]) * len[0] + dot(a[2], a[0]) * len[1];
    // Signed solid angle of the triangle: the tangent of half the angle is det / den. atan2 keeps
    // the right quadrant when den is negative, as happens for a triangle close to the point. A
    // flipped triangle counts negative.
    total += 2.0 * std::atan2(det, den);
  }
  // A full sphere of directions is 4 pi, so a closed outward mesh around the point adds up to 1.
  return total / (4.0 * kPi);
}

// Feeds node values directly to the extractor, with no particles involved. The check takes node
// (i, j, k) to lie at the position (i, j, k), which holds only for the default spacing of 1 and
// the zero origin. It sums over all triangles for every node, so grids are kept small.
class NodeFieldTest : public MesherTest {
 protected:
  Mesh extract(const std::vector<float>& f, int n, float h = 1.0f) {
    const float origin[3] = {0.0f, 0.0f, 0.0f};
    mesher.extract_node_field(f.data(), n, n, n, h, origin, nullptr, &view);
    return copy_mesh(view);
  }
  // Every node lies inside the mesh exactly when its value is negative.
  void expect_separates(const Mesh& m, const std::vector<float>& f, int n) {
    for (int k = 0; k < n; ++k)
      for (int j = 0; j < n; ++j)
        for (int i = 0; i < n; ++i) {
          const double w = winding_number(m, {(double)i, (double)j, (double)k});
          const bool inside = f[((size_t)k * n + j) * n + i] < 0.0f;
          ASSERT_NEAR(w, inside ? 1.0 : 0.0, 1e-6) << "node " << i << " " << j << " " << k;
        }
  }
};

// The node has six edges, each crossed once, and eight cells around it, each holding one triangle.
// The result is an octahedron: 6 vertices, 12 edges and 8 faces, and 6 - 12 + 8 = 2.
TEST_F(NodeFieldTest, OneLiquidNodeGivesAClosedOutwardShellOfEightTriangles) {
  const int n = 9;
  std::vector<float> f((size_t)n * n * n, 1.0f);
  f[(4 * n + 4) * n + 4] = -1.0f;
  const Mesh m = extract(f, n);
  const Topology t = topology(m);
  EXPECT_EQ(m.triangles(), 8u);
  EXPECT_EQ(m.vertices(), 6u);
  EXPECT_TRUE(t.closed_manifold());
  EXPECT_EQ(t.euler(), 2);
  EXPECT_GT(mesh_volume(m, {4.0, 4.0, 4.0}), 0.0);
  for (size_t v = 0; v < m.vertices(); ++v) {
    const auto p = m.vertex(v);
    double outward = 0.0;
    for (int a = 0; a < 3; ++a) outward += m.nrm[3 * v + a] * (p[a] - 4.0);
    EXPECT_GT(outward, 0.0);
  }
  expect_separates(m, f, n);
}

TEST_F(NodeFieldTest, RandomSignFieldsGiveClosedManifoldOutwardMeshes) {
  struct Case {
    uint32_t seed;
    float liquid;  // share of negative nodes
    int n;
  };
  const Case cases[] = {{1, 0.5f, 8}, {2, 0.3f, 8}, {3, 0.7f, 8}, {4, 0.5f, 11}, {5, 0.15f, 11}, {6, 0.85f, 11},
                        {7, 0.5f, 13}, {8, 0.4f, 10}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "seed " << c.seed);
    std::mt19937 rng(c.seed);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    std::vector<float> f((size_t)c.n * c.n * c.n);
    for (int k = 0; k < c.n; ++k)
      for (int j = 0; j < c.n; ++j)
        for (int i = 0; i < c.n; ++i) {
          // Border nodes stay outside the liquid, so the surface cannot run off the grid and has
          // to be closed.
          const bool border = i == 0 || j == 0 || k == 0 || i == c.n - 1 || j == c.n - 1 || k == c.n - 1;
          // Values away from zero by a random amount, so vertices sit anywhere on their edges.
          const float mag = 0.05f + u(rng);
          // The second random number is drawn for interior nodes only, since the border test comes
          // first. Changing that order shifts the sequence and gives other fields for the same
          // seeds.
          f[((size_t)k * c.n + j) * c.n + i] = (!border && u(rng) < c.liquid) ? -mag : mag;
        }
    const Mesh m = extract(f, c.n);
    const Topology t = topology(m);
    EXPECT_TRUE(t.closed_manifold()) << "boundary " << t.boundary_edges << " non-manifold " << t.nonmanifold_edges
                                     << " misoriented " << t.misoriented_edges << " zero-area " << t.zero_area;
    EXPECT_GT(mesh_volume(m), 0.0);
    expect_separates(m, f, c.n);
  }
}

TEST_F(MesherTest, VertexAttributesFollowTheSettings) {
  const int n = 16;
  const float dx = 0.1f;
  DeviceParticles d(ball_particles(dx, {0.8f, 0.8f, 0.8f}, 0.4f));
  // Velocities sit on cell faces, so each component has one more sample along its own axis: 17 x
  // 16 x 16 for u.
  DeviceArray<float> u(std::vector<float>((size_t)(n + 1) * n * n, 1.0f));
  DeviceArray<float> v(std::vector<float>((size_t)n * (n + 1) * n, 0.0f));
  DeviceArray<float> w(std::vector<float>((size_t)n * n * (n + 1), 0.0f));
  struct Case {
    int normals, velocity;
    bool mac;
  };
  for (const Case c : {Case{0, 1, true}, Case{1, 0, false}, Case{1, 1, false}}) {
    SCOPED_TRACE(testing::Message() << "normals " << c.normals << " velocity " << c.velocity << " mac " << c.mac);
    OndrixMesherInput in = mesher_input({n, n, n}, dx, {0.0f, 0.0f, 0.0f});
    set_particles(in, d);
    in.params.compute_normals = c.normals;
    in.params.transfer_velocity = c.velocity;
    if (c.mac) {
      in.has_mac_velocity = 1;
      in.mac_u = u.get();
      in.mac_v = v.get();
      in.mac_w = w.get();
    }
    const Mesh m = build(in);
    ASSERT_GT(m.vertices(), 0u);
    // An attribute that is switched off has to show as a null pointer.
    EXPECT_EQ(view.normals_xyz != nullptr, c.normals != 0);
    EXPECT_EQ(view.velocities_xyz != nullptr, c.velocity != 0);
    EXPECT_EQ(view.speeds != nullptr, c.velocity != 0);
    if (!c.velocity) continue;
    // The uniform face field (1, 0, 0) must arrive unchanged by interpolation, with speed 1.
    // Without face fields the vertices are expected to be at rest.
    const float expected[3] = {c.mac ? 1.0f : 0.0f, 0.0f, 0.0f};
    for (size_t i = 0; i < m.vertices(); ++i) {
      for (int a = 0; a < 3; ++a) ASSERT_NEAR(m.vel[3 * i + a], expected[a], 1e-6f) << "vertex " << i;
      ASSERT_NEAR(m.speed[i], expected[0], 1e-6f) << "vertex " << i;
    }
  }
}

}  // namespace
}  // namespace ondrix_test
