// Orientation signs of collider meshes: closed components by their winding, open and too
// small ones 0, welding of split vertices, edges shared by more than two triangles and
// triangles that collapse when welded.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/colliders/ondrix_collider_topology.h"
#include "mesh_fixtures.h"

namespace {

using namespace mc_test;

std::vector<int8_t> repeat(int8_t sign, uint32_t n) { return std::vector<int8_t>(n, sign); }
std::vector<int8_t> join(std::vector<int8_t> a, const std::vector<int8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Three pages ABC, ABD, ABE on the spine AB, closed by the caps of the two wedges between
// them: AB is shared by three triangles, AD and BD too, every other edge by two.
Mesh book_of_three_pages() {
  Mesh m;
  m.add_vertex(0, 0, 0);         // A
  m.add_vertex(0, 0, 1);         // B
  m.add_vertex(1, 0, 0.5);       // C
  m.add_vertex(0, 1, 0.5);       // D
  m.add_vertex(-1, 0.2, 0.5);    // E
  m.tri = {0, 1, 2, 0, 1, 3, 0, 1, 4, 0, 2, 3, 1, 2, 3, 0, 3, 4, 1, 3, 4};
  return m;
}

// The same triangle three times: no boundary edge, but only three triangles.
Mesh three_stacked_triangles() {
  Mesh m = plane_z(0, 1, 0, 1, 0);
  m.tri = {0, 1, 2, 0, 2, 1, 0, 1, 2};
  return m;
}

// A unit cube plus a triangle whose first two corners weld into cube vertex 0.
Mesh cube_with_collapsed_triangle() {
  Mesh m = box({0, 0, 0}, {1, 1, 1});
  const uint32_t near0 = m.add_vertex(2e-6, 0, 0);
  m.tri.insert(m.tri.end(), {0, near0, 7});
  return m;
}

struct Case {
  std::string name;
  Mesh mesh;
  std::vector<int8_t> signs;
};

TEST(ColliderTopology, SignsPerComponent) {
  const Mesh cube = box({0, 0, 0}, {1, 1, 1});
  const Mesh tiny = tetrahedron({5, 5, 5}, 1e-4);
  // Centred on the origin, the corners quantise to the middle of their weld bins.
  const Mesh centred = box({-0.5, -0.5, -0.5}, {0.5, 0.5, 0.5});
  const Case cases[] = {
      {"cube", cube, repeat(1, 12)},
      {"inward cube", inward(cube), repeat(-1, 12)},
      {"cube minus one triangle", without_triangle(cube, 5), repeat(0, 11)},
      {"tetrahedron", tetrahedron({0, 0, 0}, 1.0), repeat(1, 4)},
      {"tetrahedron of 0.2 mm", tiny, repeat(1, 4)},
      {"tetrahedron minus one triangle", without_triangle(tetrahedron({0, 0, 0}, 1.0), 0), repeat(0, 3)},
      {"three triangles without boundary", three_stacked_triangles(), repeat(0, 3)},
      {"edge shared by three triangles", book_of_three_pages(), repeat(1, 7)},
      {"split vertices welded", split_vertices(cube), repeat(1, 12)},
      {"split vertices moved within the weld step", split_vertices(centred, 2e-6), repeat(1, 12)},
      {"split vertices moved by three weld steps", split_vertices(centred, 3e-5), repeat(0, 12)},
      {"inward split cube", inward(split_vertices(cube)), repeat(-1, 12)},
      {"closed box and open plane", concat(cube, plane_z(2, 3, 0, 1, 0.5)), join(repeat(1, 12), repeat(0, 2))},
      {"collapsed triangle takes the cube's sign", cube_with_collapsed_triangle(), repeat(1, 13)},
  };
  for (const Case& c : cases) {
    std::vector<int8_t> signs(c.mesh.triangles(), 99);
    const MeshOrientationFlags f = compute_mesh_topology_orientations(c.mesh.vertices(), c.mesh.triangles(),
                                                                      c.mesh.pos.data(), c.mesh.tri.data(),
                                                                      signs.data());
    EXPECT_EQ(signs, c.signs) << c.name;
    bool closed = false, open = false;
    for (int8_t s : c.signs) (s == 0 ? open : closed) = true;
    EXPECT_EQ(f.has_closed_parts, closed) << c.name;
    EXPECT_EQ(f.has_open_parts, open) << c.name;
  }
}

// Welded connectivity: a welded vertex is regular only when its triangles form one closed disc
// around it; the triangles around every welded vertex are listed once per corner.
TEST(ColliderTopology, RegularVerticesAreClosedDiscs) {
  const Mesh cube = box({0, 0, 0}, {1, 1, 1});
  struct Regular {
    std::string name;
    Mesh mesh;
    uint32_t welded, regular;
  };
  const Regular cases[] = {
      {"cube", cube, 8, 8},
      {"split vertices welded", split_vertices(cube), 8, 8},
      {"cube minus one triangle (open)", without_triangle(cube, 5), 8, 0},
      {"edges shared by three triangles", book_of_three_pages(), 5, 2},
      {"collapsed triangle", cube_with_collapsed_triangle(), 8, 6},
      {"two tetrahedra touching at a vertex", concat(tetrahedron({0, 0, 0}, 1.0), tetrahedron({2, 2, 0}, 1.0)), 7,
       6},
  };
  for (const Regular& c : cases) {
    std::vector<int8_t> signs(c.mesh.triangles());
    MeshConnectivity con;
    compute_mesh_topology_orientations(c.mesh.vertices(), c.mesh.triangles(), c.mesh.pos.data(), c.mesh.tri.data(),
                                       signs.data(), &con);
    ASSERT_EQ(con.num_welded, c.welded) << c.name;
    uint32_t regular = 0;
    for (uint8_t r : con.regular) regular += r;
    EXPECT_EQ(regular, c.regular) << c.name;
    ASSERT_EQ(con.vertex_start.back(), 3 * c.mesh.triangles()) << c.name;
    for (uint32_t v = 0; v < con.num_welded; ++v)
      for (uint32_t q = con.vertex_start[v]; q < con.vertex_start[v + 1]; ++q) {
        const uint32_t* w = &con.corner[3 * size_t(con.vertex_tris[q])];
        EXPECT_TRUE(w[0] == v || w[1] == v || w[2] == v) << c.name;
      }
  }
}

// Connected components over the welded vertices, numbered in the order of their first
// triangles: split vertices weld one piece, a shared vertex joins two.
TEST(ColliderTopology, ComponentsInTheOrderOfTheirFirstTriangles) {
  struct Pieces {
    std::string name;
    Mesh mesh;
    uint32_t count;
    std::vector<uint32_t> of_triangle;
  };
  const Mesh tetra = tetrahedron({5, 0, 0}, 1.0);
  const Pieces cases[] = {
      {"plane, split cube, tetrahedron",
       concat(concat(plane_z(2, 3, 0, 1, 0.5), split_vertices(box({0, 0, 0}, {1, 1, 1}))), tetra), 3,
       [] {
         std::vector<uint32_t> p(2, 0);
         p.insert(p.end(), 12, 1);
         p.insert(p.end(), 4, 2);
         return p;
       }()},
      {"two tetrahedra touching at a vertex", concat(tetrahedron({0, 0, 0}, 1.0), tetrahedron({2, 2, 0}, 1.0)), 1,
       std::vector<uint32_t>(8, 0)},
      {"no triangles", Mesh{}, 0, {}},
  };
  for (const Pieces& c : cases) {
    std::vector<int8_t> signs(c.mesh.triangles());
    MeshComponents pieces;
    pieces.count = 99;
    compute_mesh_topology_orientations(c.mesh.vertices(), c.mesh.triangles(), c.mesh.pos.data(), c.mesh.tri.data(),
                                       signs.data(), nullptr, &pieces);
    EXPECT_EQ(pieces.count, c.count) << c.name;
    EXPECT_EQ(pieces.of_triangle, c.of_triangle) << c.name;
  }
}

// Welded ids follow the sorted keys, not the input order: reordering vertices and triangles
// gives each triangle the same sign.
TEST(ColliderTopology, IndependentOfVertexAndTriangleOrder) {
  const Mesh m = concat(inward(box({0, 0, 0}, {1, 1, 1})), plane_z(2, 3, 0, 1, 0.5));
  Mesh shuffled;
  const uint32_t nv = m.vertices();
  std::vector<uint32_t> new_of(nv);
  for (uint32_t v = 0; v < nv; ++v) new_of[v] = (v * 7 + 3) % nv;  // 7 is prime to 14
  shuffled.pos.resize(m.pos.size());
  for (uint32_t v = 0; v < nv; ++v)
    for (int a = 0; a < 3; ++a) shuffled.pos[3 * new_of[v] + a] = m.pos[3 * v + a];
  for (uint32_t t = m.triangles(); t-- > 0;)
    for (int c = 0; c < 3; ++c) shuffled.tri.push_back(new_of[m.tri[3 * t + c]]);
  std::vector<int8_t> signs(shuffled.triangles());
  compute_mesh_topology_orientations(nv, shuffled.triangles(), shuffled.pos.data(), shuffled.tri.data(),
                                     signs.data());
  EXPECT_EQ(signs, join(repeat(0, 2), repeat(-1, 12)));
}

}  // namespace
