// Initial fill: the host-side placement of the particles a freshly initialised solver starts
// with. The fill box is covered by a jittered lattice of eight particles per cell (one per
// half-cell sub-cell), surface cells get extra particles, narrow-band mode leaves the deep
// interior empty (counting it as virtual particles), and candidates inside or too close to
// the analytic hull at its time-0 pose are dropped. Placement is reproducible from the
// configuration's seed: one PCG32 stream, three draws per candidate, accepted or not.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "flip/flip_solver.cuh"

namespace {

// PCG32 (XSH-RR) with the published multiplier and increment. The seed is mixed into the
// high half of the state with XOR, so every 32-bit seed gives its own sequence.
struct Pcg32 {
  uint64_t state;
  explicit Pcg32(uint32_t seed) : state(((uint64_t)seed << 32) ^ 0xDA3E39CB94B95BDBull) {}
  float uniform() {
    const uint64_t s = state;
    const uint32_t xorshifted = (uint32_t)(((s ^ (s >> 18)) >> 27) & 0xFFFFFFFFull);
    const uint32_t rot = (uint32_t)(s >> 59);
    const uint32_t out = (xorshifted >> rot) | (xorshifted << ((32u - rot) & 31u));
    state = s * 6364136223846793005ull + 1442695040888963407ull;
    return (float)(out >> 8) * (1.0f / 16777216.0f);
  }
};

// Integer nearest to a single-precision value, halves away from zero.
long nint(float v) { return std::lround(v); }

struct Interval {
  float lo, hi;
};

// Signed distance of a point to the box [b0, b1] per axis; faces in `closed_face` count as
// -1e6 (a face against a closed wall creates no surface).
float box_distance(const float c[3], const float box[6], const bool closed_face[6]) {
  float t[6];
  for (int a = 0; a < 3; ++a) {
    t[2 * a] = closed_face[2 * a] ? -1000000.0f : box[2 * a] - c[a];
    t[2 * a + 1] = closed_face[2 * a + 1] ? -1000000.0f : c[a] - box[2 * a + 1];
  }
  const float A = std::max(t[0], t[1]), B = std::max(t[2], t[3]), C = std::max(t[4], t[5]);
  const float d = std::max(A, std::max(B, C));
  if (d <= 0.0f) return d;
  const float a = std::max(A, 0.0f), b = std::max(B, 0.0f), cc = std::max(C, 0.0f);
  return std::sqrt(a * a + b * b + cc * cc);
}

// The hull's world bounding box at a pose (hull with deckhouse), as centre and half extents.
struct HullBox {
  float centre[3];
  float half[3];
  bool contains(const float p[3], float pad) const {
    for (int a = 0; a < 3; ++a)
      if (std::fabs(p[a] - centre[a]) > half[a] + pad) return false;
    return true;
  }
};

HullBox hull_box(const MovingCollider& c, const RigidPose& pose) {
  float box[6];
  hull_world_box(c, pose, 0.0f, box);
  HullBox b;
  for (int a = 0; a < 3; ++a) {
    b.centre[a] = 0.5f * (box[2 * a] + box[2 * a + 1]);
    b.half[a] = 0.5f * (box[2 * a + 1] - box[2 * a]);
  }
  return b;
}

}  // namespace

void FlipSolver::generate_initial_particles_host(std::vector<float>& x, std::vector<float>& y, std::vector<float>& z) {
  nominal_particle_count = 0;
  nominal_lattice_count = 0;
  reseed_net_added = 0;
  x.clear();
  y.clear();
  z.clear();
  const SimConfig& c = config;
  const float* fb = c.fill_box;
  if (fb[0] >= fb[1] || fb[2] >= fb[3] || fb[4] >= fb[5]) return;

  const float dx = c.voxel_size_dx;
  const float h = 0.5f * dx;
  const float margin = std::min(0.1f * dx, 0.002f);
  const int n_axis[3] = {c.nx, c.ny, c.nz};
  float lo[3], hi[3];
  int a0[3], a1[3];
  for (int a = 0; a < 3; ++a) {
    lo[a] = std::max(margin, fb[2 * a]);
    hi[a] = std::min((float)n_axis[a] * dx - margin, fb[2 * a + 1]);
    a0[a] = std::max(0, (int)std::floor(lo[a] / dx));
    a1[a] = std::min((int)std::ceil(hi[a] / dx - 1e-5f), n_axis[a]) - 1;
  }

  const bool dam_break = c.init_preset == "dam_break";
  const int ppc = c.particles_per_cell;
  const float os = c.surface_oversampling;
  const bool oversampled = c.reseed != 0 && os > 1.0f;
  const int64_t cap = c.max_particles > 0 ? c.max_particles : c.fallback_particle_cap;
  const bool deferred = oversampled && cap > 0;

  // Hull at time 0.
  const bool hull = c.collider.enabled != 0;
  const RigidPose pose0 = c.collider.eval_pose(0.0f);
  const HullBox hbox = hull_box(c.collider, pose0);
  const float particle_pad = 2.08f * dx;
  auto hull_rejects = [&](const float p[3]) {
    return hull && hbox.contains(p, particle_pad) && c.collider.sdf_world_pose(p[0], p[1], p[2], pose0) < 0.08f * dx;
  };

  // Reservation estimate.
  {
    const int64_t N[3] = {std::max(1, a1[0] - a0[0] + 1), std::max(1, a1[1] - a0[1] + 1), std::max(1, a1[2] - a0[2] + 1)};
    int64_t base = c.narrow_band ? (int64_t)ppc * N[0] * N[2] *
                                       std::min<int64_t>(N[1], (int64_t)std::ceil(c.nb_band_width) + 2)
                                 : (int64_t)ppc * N[0] * N[1] * N[2];
    int64_t est = base;
    const int64_t shell = 2 * (N[0] * (N[1] + N[2]) + N[1] * N[2]);
    if (oversampled) {
      const int64_t extra = std::max<long>(0, nint((os - 1.0f) * (float)ppc));
      est += extra * std::min<int64_t>(N[0] * N[1] * N[2],
                                       2 * ((int64_t)std::ceil(c.oversampling_bandwidth) + 1) *
                                           (N[0] * (N[1] + N[2]) + N[1] * N[2]));
      if (deferred) est = std::min<int64_t>(est, cap);
    } else if (c.surface_density_scale > 1.0f) {
      est += nint((c.surface_density_scale - 1.0f) * (float)ppc) *
             (c.surface_density_top_only ? N[0] * N[2] : shell);
    }
    if (est > 0 && est < (int64_t)1 << 31) {
      x.reserve((size_t)est);
      y.reserve((size_t)est);
      z.reserve((size_t)est);
    }
  }

  // Faces of the fill box that lie against closed walls (narrow-band interior test only).
  const unsigned mask = c.closed_boundaries_mask;
  bool closed_face[6];
  for (int a = 0; a < 3; ++a) {
    closed_face[2 * a] = fb[2 * a] <= h && (mask & (1u << (2 * a))) != 0;
    closed_face[2 * a + 1] = fb[2 * a + 1] >= (float)n_axis[a] * dx - h && (mask & (1u << (2 * a + 1))) != 0;
  }
  const bool no_closed_face[6] = {false, false, false, false, false, false};

  Pcg32 rng(c.seed);
  int64_t virtual_interior = 0;
  int64_t lattice = 0;
  std::vector<int> deferred_cells;  // i, j, k triples in cell-loop order

  auto append = [&](const float p[3]) {
    x.push_back(p[0]);
    y.push_back(p[1]);
    z.push_back(p[2]);
  };
  // Clipped cell interval of a cell on one axis.
  auto clipped = [&](int a, int idx) { return Interval{std::max(lo[a], idx * dx), std::min(hi[a], idx * dx + dx)}; };
  // One extra particle by octant placement; draws z, y, x.
  auto octant_extra = [&](int q, const int idx[3], const Interval cell[3]) {
    const int o = q % 8;
    const int bits[3] = {o & 1, (o >> 1) & 1, (o >> 2) & 1};
    Interval iv[3];
    for (int a = 0; a < 3; ++a) {
      iv[a] = Interval{std::max(idx[a] * dx + bits[a] * h, cell[a].lo), std::min(idx[a] * dx + (bits[a] + 1) * h, cell[a].hi)};
      if (iv[a].lo >= iv[a].hi) iv[a] = cell[a];
    }
    float p[3];
    p[2] = iv[2].lo + rng.uniform() * (iv[2].hi - iv[2].lo);
    p[1] = iv[1].lo + rng.uniform() * (iv[1].hi - iv[1].lo);
    p[0] = iv[0].lo + rng.uniform() * (iv[0].hi - iv[0].lo);
    if (!hull_rejects(p)) append(p);
  };

  const int64_t extra_per_oversampled = (int64_t)nint((float)ppc * os) - ppc;
  for (int k = a0[2]; k <= a1[2]; ++k) {
    for (int j = a0[1]; j <= a1[1]; ++j) {
      for (int i = a0[0]; i <= a1[0]; ++i) {
        if ((float)i * dx >= hi[0]) continue;
        const int idx[3] = {i, j, k};
        const float centre[3] = {((float)i + 0.5f) * dx, ((float)j + 0.5f) * dx, ((float)k + 0.5f) * dx};
        if (c.narrow_band) {
          const float d = box_distance(centre, fb, closed_face);
          if (d < -(0.02f + c.nb_band_width) * dx) {
            bool seed_cell = false;
            bool inside_hull = false;
            if (hull && hbox.contains(centre, (1.0f + c.nb_margin) * dx)) {
              const float s = c.collider.sdf_world_pose(centre[0], centre[1], centre[2], pose0);
              seed_cell = s < (0.5f + c.nb_margin) * dx;
              inside_hull = s < 0.0f;
            }
            if (!seed_cell) {
              if (!inside_hull) virtual_interior += ppc;
              continue;
            }
          }
        }

        // Lattice of eight jittered sub-cell particles.
        for (int sz = 0; sz < 2; ++sz) {
          for (int sy = 0; sy < 2; ++sy) {
            for (int sx = 0; sx < 2; ++sx) {
              const int s[3] = {sx, sy, sz};
              float p[3];
              for (int a = 0; a < 3; ++a) {
                const float u = rng.uniform();
                p[a] = ((float)s[a] + 0.5f + (2.0f * u - 1.0f) * c.jitter) * h + (float)idx[a] * dx;
              }
              if (dam_break) {
                if (p[0] > hi[0] && ((float)sx + 0.5f) * h + (float)i * dx > hi[0]) continue;
              } else if (((float)sy + 0.5f) * h + (float)j * dx > hi[1]) {
                continue;
              }
              for (int a = 0; a < 3; ++a) {
                if (p[a] < lo[a]) p[a] = 2.0f * lo[a] - p[a];
                if (p[a] > hi[a]) p[a] = 2.0f * hi[a] - p[a];
                p[a] = std::min(std::max(p[a], lo[a]), hi[a]);
              }
              if (hull_rejects(p)) continue;
              append(p);
              ++lattice;
            }
          }
        }

        // Extras of the seeded cell.
        const Interval cell[3] = {clipped(0, i), clipped(1, j), clipped(2, k)};
        if (!(cell[0].lo < cell[0].hi && cell[1].lo < cell[1].hi && cell[2].lo < cell[2].hi)) continue;
        if (!oversampled) {
          const bool surface = c.surface_density_top_only
                                   ? j == a1[1]
                                   : (i == 0 || i == a1[0] || j == 0 || j == a1[1] || k == 0 || k == a1[2]);
          if (surface && c.surface_density_scale > 1.0f) {
            const long e = nint((float)ppc * (c.surface_density_scale - 1.0f));
            for (long q = 0; q < e; ++q) {
              float p[3];
              p[2] = cell[2].lo + rng.uniform() * (cell[2].hi - cell[2].lo);
              p[1] = cell[1].lo + rng.uniform() * (cell[1].hi - cell[1].lo);
              p[0] = cell[0].lo + rng.uniform() * (cell[0].hi - cell[0].lo);
              if (!hull_rejects(p)) append(p);
            }
          }
        } else {
          const float d = box_distance(centre, fb, no_closed_face);
          if (d >= -c.oversampling_bandwidth * dx && d < 0.0f) {
            if (deferred) {
              deferred_cells.push_back(i);
              deferred_cells.push_back(j);
              deferred_cells.push_back(k);
            } else {
              for (int64_t q = 0; q < extra_per_oversampled; ++q) octant_extra((int)q, idx, cell);
            }
          }
        }
      }
    }
  }

  // Deferred extras: the remaining budget spread over the band cells in loop order.
  if (deferred && !deferred_cells.empty() && extra_per_oversampled > 0) {
    const int64_t budget = cap - (int64_t)x.size();
    const int64_t L = (int64_t)deferred_cells.size() / 3;
    if (budget > 0) {
      const int64_t per = std::min(extra_per_oversampled, budget / L);
      const int64_t plus_one = per < extra_per_oversampled ? budget - L * per : 0;
      for (int64_t cidx = 0; cidx < L; ++cidx) {
        if ((int64_t)x.size() >= cap) break;
        const int idx[3] = {deferred_cells[3 * cidx], deferred_cells[3 * cidx + 1], deferred_cells[3 * cidx + 2]};
        const Interval cell[3] = {clipped(0, idx[0]), clipped(1, idx[1]), clipped(2, idx[2])};
        const int64_t quota = per + (cidx < plus_one ? 1 : 0);
        for (int64_t q = 0; q < quota; ++q) {
          if ((int64_t)x.size() >= cap) break;
          octant_extra((int)q, idx, cell);
        }
      }
    }
  }

  nominal_particle_count = (int64_t)x.size() + virtual_interior;
  nominal_lattice_count = lattice + virtual_interior;
}
