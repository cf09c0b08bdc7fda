// Signed field of the surface mesher on the surface blocks (negative in the liquid, kept
// within the band [-w, w]): particles splatted as spheres by an atomic minimum over ordered
// integer keys, the level set blended in (narrow-band mode, or deep inside oversampled
// liquid), colliders carved out, and the grid's outer layer kept outside in particle mode so
// that the surface closes at the grid border. The collider step runs again after smoothing.
//
// Colliders: an analytic hull (the collider object's, else the input's), grid 1 (the solver's
// mesh collider, else the collider object's uploaded grid) and grid 2 (a sampled grid of the
// input). In subtract mode the liquid gives way to the collider surface pushed out by
// `collider_offset` metres; in offset mode by `collider_offset_cells` mesh cells, and without
// any collider the closed domain faces take its place. Particles with a non-finite coordinate
// are skipped.
#include <cmath>

#include "core/ondrix_cell_sample.cuh"
#include "core/ondrix_mesher_detail.cuh"
#include "core/ondrix_scene_objects.h"

using namespace ondrix::mesher_detail;

namespace {

constexpr float kNoCollider = 1e6f;
constexpr float kColliderSeen = 100000.0f;

struct SplatParams {
  MshGrid g;
  int n;
  const float *px, *py, *pz;
  const float* pscale;     // or null
  const float* phi;        // or null
  const int* counts;       // particles per source cell
  const int* block_index;
  float r, rs, influence, oversample_scale, bandwidth;
  float droplet_scale;
  int ppc;
  int* keys;
};

struct DecodeParams {
  MshGrid g;
  const int* surface_coords;
  const float* phi;        // used in narrow-band mode and for oversampled particle mode
  bool narrow_band;
  bool oversampled;        // particle mode with phi and surface oversampling > 1
  bool particle_mode;
  MshCollider col;
};

// Signed distance from the colliders at grid-relative point x, or 1e6 without any.
__device__ float collider_distance(const MshCollider& c, const MshGrid& g, float x, float y, float z) {
  float d = kNoCollider;
  if (c.hull_valid) d = fminf(d, c.hull.sdf_world_pose(x, y, z, c.pose));
  const MesherColGrid* grids[2] = {&c.grid1, &c.grid2};
  const float p[3] = {x, y, z};
  for (const MesherColGrid* cg : grids) {
    if (!cg->active || cg->sdf == nullptr) continue;
    const int n[3] = {cg->nx, cg->ny, cg->nz};
    float rel[3];
    bool inside = true;
    for (int a = 0; a < 3; ++a) {
      rel[a] = g.origin[a] + p[a] - cg->origin[a];
      inside = inside && rel[a] >= -cg->dx && rel[a] <= (float)(n[a] + 1) * cg->dx;
    }
    if (inside) d = fminf(d, sample_cell_grid(cg->sdf, rel[0], rel[1], rel[2], n[0], n[1], n[2], cg->dx));
  }
  if (c.walls) {
    for (int a = 0; a < 3; ++a) {
      if (c.closed_mask >> (2 * a) & 1u) d = fminf(d, p[a]);
      if (c.closed_mask >> (2 * a + 1) & 1u) d = fminf(d, (float)g.src[a] * g.dx - p[a]);
    }
  }
  return d;
}

// The collider step and the closing of the grid border, then the band clamp.
__device__ float collider_and_border(const DecodeParams& p, float v, int i, int j, int k) {
  const MshGrid& g = p.g;
  if (p.col.processing) {
    const float dc = collider_distance(p.col, g, msh_node_coord(g, i), msh_node_coord(g, j), msh_node_coord(g, k));
    if (dc < kColliderSeen) v = fmaxf(v, p.col.d_off - dc);
  }
  if (p.particle_mode && (i == 0 || j == 0 || k == 0 || i == g.N[0] - 1 || j == g.N[1] - 1 || k == g.N[2] - 1))
    v = fmaxf(v, 0.5f * g.h);
  return msh_clampf(v, -g.w, g.w);
}

__global__ void k_msh_init_ordered_phi(int64_t count, int key, int* keys) {
  const int64_t i = (int64_t)blockIdx.x * blockDim.x + threadIdx.x;
  if (i < count) keys[i] = key;
}

// Particle radius before the droplet factor: its pscale, or the radius shrunk towards the
// oversampled size where the level set says the particle lies inside the oversampled band.
__device__ float particle_radius(const SplatParams& p, int i, float x, float y, float z) {
  const MshGrid& g = p.g;
  if (p.pscale != nullptr) {
    const float ps = p.pscale[i];
    return msh_finite(ps) && ps > 1e-6f ? fminf(ps, 4.0f * g.dx) : p.r;
  }
  if (p.phi != nullptr && p.oversample_scale < 0.9999f) {
    const float q = sample_cell_grid(p.phi, x, y, z, g.src[0], g.src[1], g.src[2], g.dx);
    const float t = msh_clampf((q + (p.bandwidth + 0.25f) * g.dx) / (0.5f * g.dx), 0.0f, 1.0f);
    return p.r * (1.0f + (p.oversample_scale - 1.0f) * t);
  }
  return p.r;
}

// Size factor of a particle from the particle density of its 3 x 3 x 3 source cells.
__device__ float droplet_factor(const SplatParams& p, float x, float y, float z) {
  const MshGrid& g = p.g;
  if (p.counts == nullptr || fabsf(p.droplet_scale - 1.0f) <= 1e-5f) return 1.0f;
  const int ci = msh_floor_clamped(x / g.dx, 0, g.src[0] - 1);
  const int cj = msh_floor_clamped(y / g.dx, 0, g.src[1] - 1);
  const int ck = msh_floor_clamped(z / g.dx, 0, g.src[2] - 1);
  int64_t sum = 0;
  int cells = 0;
  for (int k = max(ck - 1, 0); k <= min(ck + 1, g.src[2] - 1); ++k)
    for (int j = max(cj - 1, 0); j <= min(cj + 1, g.src[1] - 1); ++j)
      for (int i = max(ci - 1, 0); i <= min(ci + 1, g.src[0] - 1); ++i) {
        sum += p.counts[((int64_t)k * g.src[1] + j) * g.src[0] + i];
        ++cells;
      }
  const float density = 27.0f / (float)max(cells, 1) * (float)sum;
  const float ppc = (float)p.ppc;
  const float t = msh_clampf((density - 0.5f * ppc) / (3.5f * ppc - 0.5f * ppc), 0.0f, 1.0f);
  return p.droplet_scale + (1.0f - p.droplet_scale) * t * t * (3.0f - 2.0f * t);
}

__global__ void k_msh_splat_particles(SplatParams p) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= p.n) return;
  const MshGrid& g = p.g;
  const float pos[3] = {p.px[i], p.py[i], p.pz[i]};
  if (!msh_finite3(pos[0], pos[1], pos[2])) return;
  const float ri = particle_radius(p, i, pos[0], pos[1], pos[2]);
  const float Ri = ri * p.influence;
  // Skip particles whose reach touches no surface block.
  int b0[3], b1[3];
  for (int a = 0; a < 3; ++a) {
    const float rel = pos[a] + 3.0f * g.h;
    b0[a] = msh_floor_clamped((rel - Ri - g.w) / g.h, 0, g.N[a] - 1) >> 3;
    b1[a] = msh_ceil_clamped((rel + Ri + g.w) / g.h, 0, g.N[a] - 1) >> 3;
  }
  bool touches = false;
  for (int k = b0[2]; k <= b1[2] && !touches; ++k)
    for (int j = b0[1]; j <= b1[1] && !touches; ++j)
      for (int bi = b0[0]; bi <= b1[0] && !touches; ++bi) touches = p.block_index[msh_block_id(g, bi, j, k)] >= 0;
  if (!touches) return;
  const float Rf = Ri * droplet_factor(p, pos[0], pos[1], pos[2]);
  const float reach = fminf(Rf + g.w, p.rs + g.w);
  int n0[3], n1[3];
  for (int a = 0; a < 3; ++a) {
    const float rel = pos[a] + 3.0f * g.h;
    n0[a] = msh_floor_clamped((rel - reach) / g.h, 0, g.N[a] - 1);
    n1[a] = msh_ceil_clamped((rel + reach) / g.h, 0, g.N[a] - 1);
  }
  for (int k = n0[2]; k <= n1[2]; ++k) {
    const float dz = msh_node_coord(g, k) - pos[2];
    for (int j = n0[1]; j <= n1[1]; ++j) {
      const float dy = msh_node_coord(g, j) - pos[1];
      // Only the run of the row within the reach.
      const float rest = reach * reach - dy * dy - dz * dz;
      if (rest < 0.0f) continue;
      const float half = sqrtf(rest), rel = pos[0] + 3.0f * g.h;
      const int i0 = max(n0[0], msh_floor_clamped((rel - half) / g.h, 0, g.N[0] - 1));
      const int i1 = min(n1[0], msh_ceil_clamped((rel + half) / g.h, 0, g.N[0] - 1));
      // One block lookup per run of up to 8 nodes of the row.
      for (int ii = i0; ii <= i1;) {
        const int run_end = min(i1, ii | 7);
        const int idx = p.block_index[msh_block_id(g, ii >> 3, j >> 3, k >> 3)];
        if (idx < 0) {
          ii = run_end + 1;
          continue;
        }
        int* row = p.keys + (int64_t)idx * kBlockNodes + msh_local_node(0, j & 7, k & 7);
        for (; ii <= run_end; ++ii) {
          const float dx = msh_node_coord(g, ii) - pos[0];
          const float d = sqrtf(dx * dx + dy * dy + dz * dz);
          if (d > reach) continue;
          const int key = ordered_key_of(fmaxf(-g.w, d - Rf));
          if (key < atomicLoadRelaxed(&row[ii & 7])) atomicMin(&row[ii & 7], key);
        }
      }
    }
  }
}

// Turns the keys back into floats and blends in the level set and the colliders, in place.
__global__ void k_msh_decode_nb_and_collider(DecodeParams p, int* keys) {
  const MshGrid& g = p.g;
  const int* bc = p.surface_coords + 3 * (int64_t)blockIdx.x;
  const int t = threadIdx.x;
  const int i = bc[0] * kBlockDim + (t & 7), j = bc[1] * kBlockDim + ((t >> 3) & 7), k = bc[2] * kBlockDim + (t >> 6);
  const int64_t slot = (int64_t)blockIdx.x * kBlockNodes + t;
  if (i >= g.N[0] || j >= g.N[1] || k >= g.N[2]) {
    keys[slot] = __float_as_int(g.w);
    return;
  }
  float v = float_of_ordered_key(keys[slot]);
  const float x = msh_node_coord(g, i), y = msh_node_coord(g, j), z = msh_node_coord(g, k);
  const float dx = g.dx;
  if (p.narrow_band) {
    const float q = sample_cell_grid(p.phi, x, y, z, g.src[0], g.src[1], g.src[2], dx);
    const float a = msh_smooth01((q + 0.5f * dx) / (-0.75f * dx));
    const float b = msh_smooth01((q - 0.35f * dx) / (0.8f * dx));
    const float m = 0.35f * fminf(v, q + 0.75f * dx) + 0.65f * q;
    const float t1 = b * v + (1.0f - b) * m;
    v = a * fminf(t1, q) + (1.0f - a) * t1;
  } else if (p.oversampled) {
    const float pos[3] = {x, y, z};
    bool inner = true;
    for (int ax = 0; ax < 3; ++ax)
      inner = inner && pos[ax] >= 0.5f * dx && pos[ax] <= (float)g.src[ax] * dx - 0.5f * dx;
    if (inner) {
      const float q = sample_cell_grid(p.phi, x, y, z, g.src[0], g.src[1], g.src[2], dx);
      if (q < -0.9f * dx) {
        const float s = msh_smooth01((q + 0.9f * dx) / (-0.7f * dx));
        v = (1.0f - s) * v + s * fminf(v, q);
      }
    }
  }
  keys[slot] = __float_as_int(collider_and_border(p, v, i, j, k));
}

__global__ void k_msh_apply_collider_offset(DecodeParams p, float* field) {
  const MshGrid& g = p.g;
  const int* bc = p.surface_coords + 3 * (int64_t)blockIdx.x;
  const int t = threadIdx.x;
  const int i = bc[0] * kBlockDim + (t & 7), j = bc[1] * kBlockDim + ((t >> 3) & 7), k = bc[2] * kBlockDim + (t >> 6);
  if (i >= g.N[0] || j >= g.N[1] || k >= g.N[2]) return;
  const int64_t slot = (int64_t)blockIdx.x * kBlockNodes + t;
  field[slot] = collider_and_border(p, field[slot], i, j, k);
}

DecodeParams decode_params(OndrixGpuMesher::Impl& m, const MshBuild& b) {
  DecodeParams p{};
  p.g = b.g;
  p.surface_coords = m.buf<int>(kSurfaceCoords);
  p.phi = b.in->phi;
  p.narrow_band = b.s.narrow_band;
  p.particle_mode = b.particle_mode;
  p.oversampled = b.particle_mode && b.in->phi != nullptr && b.in->surface_oversampling > 1.0f;
  p.col = b.col;
  return p;
}

MesherColGrid grid_of(const float* sdf, int nx, int ny, int nz, float dx, const float origin[3]) {
  MesherColGrid c{};
  c.active = 1;
  c.nx = nx;
  c.ny = ny;
  c.nz = nz;
  c.dx = dx;
  for (int a = 0; a < 3; ++a) c.origin[a] = origin[a];
  c.sdf = sdf;
  return c;
}

// Box of a grid of `n` cells of size `cell` at world `grid_origin`, relative to `origin`.
void grid_extent_box(const MesherColGrid& c, const float origin[3], float grow, float box[6]) {
  const int n[3] = {c.nx, c.ny, c.nz};
  for (int a = 0; a < 3; ++a) {
    box[2 * a] = c.origin[a] - origin[a] - grow;
    box[2 * a + 1] = c.origin[a] - origin[a] + (float)n[a] * c.dx + grow;
  }
}

void view_box(const MeshColliderView& v, const MshGrid& g, float grow, float box[6]) {
  if (v.inverted) {
    for (int a = 0; a < 3; ++a) {
      box[2 * a] = 0.0f;
      box[2 * a + 1] = (float)g.src[a] * g.dx;
    }
    return;
  }
  for (int a = 0; a < 6; ++a) box[a] = v.aabb[a] + (a % 2 == 0 ? -grow : grow);
}

void unite(MshCollider* col, const float box[6]) {
  if (!col->has_box) {
    for (int a = 0; a < 6; ++a) col->box[a] = box[a];
    col->has_box = true;
    return;
  }
  for (int a = 0; a < 3; ++a) {
    col->box[2 * a] = std::fmin(col->box[2 * a], box[2 * a]);
    col->box[2 * a + 1] = std::fmax(col->box[2 * a + 1], box[2 * a + 1]);
  }
}

}  // namespace

namespace ondrix::mesher_detail {

void resolve_collider_sources(const OndrixMesherInput& in, const MshSettings& s, cudaStream_t stream,
                              MshCollider* col) {
  *col = MshCollider{};
  MovingCollider hull{};
  if (in.collider != nullptr && in.collider->has_hull != 0) {
    hull = grid_relative_hull_locked(in.collider, in.origin);
  } else if (in.has_moving_collider != 0) {
    hull = in.moving_collider;
  }
  if (hull.enabled != 0) {
    col->hull_valid = true;
    col->hull = hull;
    col->pose = hull.eval_pose(in.time);
  }
  if (in.collider_sdf != nullptr && in.collider_view.active != 0) {
    col->grid1 = grid_of(in.collider_sdf, in.nx, in.ny, in.nz, in.dx, in.origin);
    col->grid1_from_solver = true;
    col->grid1_view = in.collider_view;
  } else if (in.collider != nullptr && in.collider->has_sdf_grid != 0 && !in.collider->sdf_phi.empty()) {
    const OndrixCollider_t& c = *in.collider;
    const float* sdf = ensure_collider_sdf_device_locked(in.collider, stream);
    if (sdf != nullptr) col->grid1 = grid_of(sdf, c.sdf_nx, c.sdf_ny, c.sdf_nz, c.sdf_voxel_size, c.sdf_origin);
  }
  const OndrixMesherSdfGrid& g2 = in.sdf_grid;
  if (g2.grid != nullptr && g2.nx > 0 && g2.ny > 0 && g2.nz > 0 && g2.dx > 0.0f) {
    col->grid2 = grid_of(g2.grid, g2.nx, g2.ny, g2.nz, g2.dx, g2.origin);
    col->grid2_view = in.sdf_grid_view;
  }
  col->has_source = col->hull_valid || col->grid1.active || col->grid2.active;
  col->subtract = s.p.subtract_colliders != 0 && col->has_source;
  col->processing = col->subtract || std::fabs(s.p.collider_offset_cells) > 1e-6f;
  col->closed_mask = s.closed_mask;
  col->walls = col->processing && !col->subtract && !col->has_source && col->closed_mask != 0;
}

void compute_collider_box(const MshBuild& b, MshCollider* col) {
  const MshGrid& g = b.g;
  col->d_off = col->subtract ? b.s.p.collider_offset : b.s.p.collider_offset_cells * g.h;
  col->has_box = false;
  if (!col->processing || !col->has_source) return;
  const float grow = std::fabs(col->d_off) + 2.0f * g.h;
  float box[6];
  if (col->hull_valid) {
    hull_world_box(col->hull, col->pose, grow, box);
    unite(col, box);
  }
  if (col->grid1.active) {
    if (col->grid1_from_solver) {
      view_box(col->grid1_view, g, grow, box);
    } else {
      grid_extent_box(col->grid1, g.origin, grow, box);
    }
    unite(col, box);
  }
  if (col->grid2.active) {
    if (col->grid2_view.active) {
      view_box(col->grid2_view, g, grow, box);
    } else {
      grid_extent_box(col->grid2, g.origin, grow, box);
    }
    unite(col, box);
  }
}

void splat_and_decode(OndrixGpuMesher::Impl& m, MshBuild& b) {
  const MshGrid& g = b.g;
  const int64_t nodes = (int64_t)kBlockNodes * b.surface_blocks;
  float* field = m.ensure<float>(kFieldA, (size_t)nodes * sizeof(float));
  m.ensure<float>(kFieldB, (size_t)nodes * sizeof(float));
  int* keys = reinterpret_cast<int*>(field);
  ONDRIX_LAUNCH(k_msh_init_ordered_phi, msh_grid_1d(nodes, kItemThreads), kItemThreads, 0, b.stream)
  (nodes, ordered_key_of(g.w), keys);
  const OndrixMesherInput& in = *b.in;
  if (b.cell_counts != nullptr) {
    SplatParams p{};
    p.g = g;
    p.n = in.particle_count;
    p.px = in.px;
    p.py = in.py;
    p.pz = in.pz;
    p.pscale = in.pscale;
    p.phi = in.phi;
    p.counts = b.cell_counts;
    p.block_index = m.grid<int>(kGridBlockIndex);
    p.r = b.s.r;
    p.rs = b.s.rs;
    p.influence = b.s.p.influence_scale;
    p.oversample_scale = b.s.oversample_scale;
    p.bandwidth = in.oversampling_bandwidth;
    p.droplet_scale = b.s.p.droplet_scale;
    p.ppc = b.s.ppc;
    p.keys = keys;
    ONDRIX_LAUNCH(k_msh_splat_particles, msh_grid_1d(p.n, kItemThreads), kItemThreads, 0, b.stream)(p);
  }
  ONDRIX_LAUNCH(k_msh_decode_nb_and_collider, (unsigned)b.surface_blocks, kNodeThreads, 0, b.stream)
  (decode_params(m, b), keys);
  b.field = field;
}

void apply_collider_offset(OndrixGpuMesher::Impl& m, MshBuild& b) {
  ONDRIX_LAUNCH(k_msh_apply_collider_offset, (unsigned)b.surface_blocks, kNodeThreads, 0, b.stream)
  (decode_params(m, b), b.field);
}

}  // namespace ondrix::mesher_detail
