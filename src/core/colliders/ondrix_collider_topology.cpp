// Welding, connected components and orientation signs of a collider mesh (host).
#include "core/colliders/ondrix_collider_topology.h"

#include <algorithm>
#include <cmath>
#include <tuple>
#include <vector>

namespace {

struct WeldedVertKey {
  int64_t x, y, z;
  uint32_t index;
};

struct EdgeEntry {
  uint32_t lo, hi;  // welded vertex ids, lo < hi
  uint32_t component;
};

// Quantised coordinate; clamped so that llround stays defined for any finite input.
int64_t quantise(double v, double scale) {
  const double q = std::fmin(std::fmax(v * scale, -9.0e18), 9.0e18);
  return std::llround(q);
}

// Union-find with path compression.
uint32_t find_root(std::vector<uint32_t>& parent, uint32_t v) {
  uint32_t root = v;
  while (parent[root] != root) root = parent[root];
  while (parent[v] != root) {
    const uint32_t next = parent[v];
    parent[v] = root;
    v = next;
  }
  return root;
}

// Connectivity of the welded mesh (see MeshConnectivity), from the corners' welded ids and
// the triangles' signs.
void build_connectivity(uint32_t num_welded, uint32_t num_triangles, const int8_t* signs, MeshConnectivity& c) {
  c.num_welded = num_welded;
  c.vertex_start.assign(size_t(num_welded) + 1, 0);
  for (uint32_t w : c.corner) ++c.vertex_start[w + 1];
  for (uint32_t v = 0; v < num_welded; ++v) c.vertex_start[v + 1] += c.vertex_start[v];
  c.vertex_tris.resize(c.corner.size());
  std::vector<uint32_t> fill(c.vertex_start.begin(), c.vertex_start.end() - 1);
  for (uint32_t t = 0; t < num_triangles; ++t)
    for (int k = 0; k < 3; ++k) c.vertex_tris[fill[c.corner[3 * size_t(t) + k]]++] = t;
  c.regular.assign(num_welded, 0);
  // Per vertex, the two other corners of each triangle are an edge of its link; the link of a
  // disc is one cycle: every neighbour ends exactly two link edges, and a walk from edge to
  // edge through their shared neighbours comes back after visiting all of them.
  std::vector<std::pair<uint32_t, uint32_t>> link;  // per triangle of the vertex
  std::vector<std::pair<uint32_t, uint32_t>> ends;  // (neighbour, link edge), sorted
  for (uint32_t v = 0; v < num_welded; ++v) {
    const uint32_t* tris = c.vertex_tris.data() + c.vertex_start[v];
    const uint32_t n = c.vertex_start[v + 1] - c.vertex_start[v];
    bool ok = n >= 3;
    link.clear();
    ends.clear();
    for (uint32_t q = 0; q < n && ok; ++q) {
      const uint32_t t = tris[q];
      const uint32_t* w = c.corner.data() + 3 * size_t(t);
      ok = signs[t] != 0 && w[0] != w[1] && w[1] != w[2] && w[0] != w[2];
      const int at = w[0] == v ? 0 : (w[1] == v ? 1 : 2);
      link.push_back({w[(at + 1) % 3], w[(at + 2) % 3]});
      ends.push_back({link.back().first, q});
      ends.push_back({link.back().second, q});
    }
    if (!ok) continue;
    std::sort(ends.begin(), ends.end());
    for (size_t i = 0; i < ends.size() && ok; i += 2)
      ok = ends[i].first == ends[i + 1].first && (i + 2 == ends.size() || ends[i + 2].first != ends[i].first);
    if (!ok) continue;
    // The other link edge at neighbour x (each neighbour ends exactly two).
    auto other_edge = [&](uint32_t x, uint32_t edge) {
      const auto it = std::lower_bound(ends.begin(), ends.end(), std::make_pair(x, 0u));
      return it->second == edge ? (it + 1)->second : it->second;
    };
    uint32_t edge = 0, at = link[0].second, visited = 1;
    for (;;) {
      edge = other_edge(at, edge);
      if (edge == 0) break;
      ++visited;
      at = link[edge].first == at ? link[edge].second : link[edge].first;
    }
    c.regular[v] = visited == n ? 1 : 0;
  }
}

}  // namespace

MeshOrientationFlags compute_mesh_topology_orientations(uint32_t num_vertices, uint32_t num_triangles,
                                                        const float* positions, const uint32_t* indices,
                                                        int8_t* signs, MeshConnectivity* connectivity,
                                                        MeshComponents* components) {
  MeshOrientationFlags flags;
  if (components != nullptr) *components = MeshComponents{};
  if (num_vertices == 0 || num_triangles == 0) return flags;

  // 1-2. Bounding box and weld scale: a quantisation step of max(1e-6, extent x 1e-5).
  double lo[3], hi[3];
  for (int a = 0; a < 3; ++a) lo[a] = hi[a] = positions[a];
  for (uint32_t v = 0; v < num_vertices; ++v) {
    for (int a = 0; a < 3; ++a) {
      const double p = positions[3 * size_t(v) + a];
      lo[a] = std::min(lo[a], p);
      hi[a] = std::max(hi[a], p);
    }
  }
  const double extent = std::max({hi[0] - lo[0], hi[1] - lo[1], hi[2] - lo[2]});
  const double scale = (extent < 0.001 || extent * 1e-5 < 1e-6) ? 1e6 : 1.0 / (extent * 1e-5);
  const double centre[3] = {0.5 * (lo[0] + hi[0]), 0.5 * (lo[1] + hi[1]), 0.5 * (lo[2] + hi[2])};

  // 3. Welded ids: distinct quantised positions numbered in sorted order.
  std::vector<uint32_t> welded(num_vertices);
  uint32_t num_welded = 0;
  {
    std::vector<WeldedVertKey> keys(num_vertices);
    for (uint32_t v = 0; v < num_vertices; ++v) {
      const float* p = positions + 3 * size_t(v);
      keys[v] = {quantise(p[0], scale), quantise(p[1], scale), quantise(p[2], scale), v};
    }
    auto same = [](const WeldedVertKey& a, const WeldedVertKey& b) { return a.x == b.x && a.y == b.y && a.z == b.z; };
    std::sort(keys.begin(), keys.end(), [](const WeldedVertKey& a, const WeldedVertKey& b) {
      return std::tie(a.x, a.y, a.z) < std::tie(b.x, b.y, b.z);
    });
    for (uint32_t k = 0; k < num_vertices; ++k) {
      if (k > 0 && !same(keys[k], keys[k - 1])) ++num_welded;
      welded[keys[k].index] = num_welded;
    }
    ++num_welded;
  }
  auto corner = [&](uint32_t t, int c) { return welded[indices[3 * size_t(t) + c]]; };

  // 4. Components: the later corners' roots go under the first corner's root.
  std::vector<uint32_t> parent(num_welded);
  for (uint32_t v = 0; v < num_welded; ++v) parent[v] = v;
  for (uint32_t t = 0; t < num_triangles; ++t) {
    for (int c = 1; c < 3; ++c) {
      const uint32_t r0 = find_root(parent, corner(t, 0));
      const uint32_t rc = find_root(parent, corner(t, c));
      if (rc != r0) parent[rc] = r0;
    }
  }

  // 5. Per component: non-degenerate triangles, six times the enclosed volume, edges.
  std::vector<uint32_t> component(num_triangles);
  std::vector<uint32_t> tri_count(num_welded, 0);
  std::vector<uint32_t> open_edges(num_welded, 0);
  std::vector<double> volume(num_welded, 0.0);
  std::vector<EdgeEntry> edges;
  edges.reserve(3 * size_t(num_triangles));
  for (uint32_t t = 0; t < num_triangles; ++t) {
    const uint32_t w[3] = {corner(t, 0), corner(t, 1), corner(t, 2)};
    const uint32_t comp = find_root(parent, w[0]);
    component[t] = comp;
    if (w[0] == w[1] || w[1] == w[2] || w[0] == w[2]) continue;
    ++tri_count[comp];
    double p[3][3];
    for (int c = 0; c < 3; ++c)
      for (int a = 0; a < 3; ++a) p[c][a] = double(positions[3 * size_t(indices[3 * size_t(t) + c]) + a]) - centre[a];
    const double bxc[3] = {p[1][1] * p[2][2] - p[1][2] * p[2][1], p[1][2] * p[2][0] - p[1][0] * p[2][2],
                           p[1][0] * p[2][1] - p[1][1] * p[2][0]};
    volume[comp] += p[0][0] * bxc[0] + p[0][1] * bxc[1] + p[0][2] * bxc[2];
    const int pairs[3][2] = {{0, 1}, {1, 2}, {0, 2}};
    for (const auto& e : pairs) edges.push_back({std::min(w[e[0]], w[e[1]]), std::max(w[e[0]], w[e[1]]), comp});
  }

  // 6. Boundary edges: used by exactly one triangle of the component.
  std::sort(edges.begin(), edges.end(), [](const EdgeEntry& a, const EdgeEntry& b) {
    return std::tie(a.component, a.lo, a.hi) < std::tie(b.component, b.lo, b.hi);
  });
  for (size_t i = 0; i < edges.size();) {
    size_t j = i + 1;
    while (j < edges.size() && edges[j].component == edges[i].component && edges[j].lo == edges[i].lo &&
           edges[j].hi == edges[i].hi)
      ++j;
    if (j - i == 1) ++open_edges[edges[i].component];
    i = j;
  }

  // 7. Signs.
  for (uint32_t t = 0; t < num_triangles; ++t) {
    const uint32_t comp = component[t];
    int8_t s = 0;
    if (tri_count[comp] > 3 && open_edges[comp] == 0) s = volume[comp] >= 0.0 ? 1 : -1;
    signs[t] = s;
    if (s == 0) flags.has_open_parts = true;
    else flags.has_closed_parts = true;
  }
  if (components != nullptr) {
    // The roots in order of their first triangles.
    std::vector<uint32_t> number(num_welded, UINT32_MAX);
    components->count = 0;
    components->of_triangle.resize(num_triangles);
    for (uint32_t t = 0; t < num_triangles; ++t) {
      uint32_t& n = number[component[t]];
      if (n == UINT32_MAX) n = components->count++;
      components->of_triangle[t] = n;
    }
  }
  if (connectivity != nullptr) {
    connectivity->corner.resize(3 * size_t(num_triangles));
    for (uint32_t t = 0; t < num_triangles; ++t)
      for (int c = 0; c < 3; ++c) connectivity->corner[3 * size_t(t) + c] = corner(t, c);
    build_connectivity(num_welded, num_triangles, signs, *connectivity);
  }
  return flags;
}
