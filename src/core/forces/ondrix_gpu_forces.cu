// GPU force set: validation, sanitising and upload of the curve forces, the vector-field
// slots and the force items, the item summaries, moving a curve to a new domain minimum, and
// the by-value view over all of it.
#include "core/forces/ondrix_gpu_forces.cuh"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "core/device/ondrix_checked_product.h"
#include "core/device/ondrix_growth.h"

namespace {

// ---- small helpers ------------------------------------------------------------------------

void report(char* message, size_t size, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 3, 4)))
#endif
    ;

void report(char* message, size_t size, const char* format, ...) {
  if (message == nullptr || size == 0) return;
  va_list args;
  va_start(args, format);
  std::vsnprintf(message, size, format, args);
  va_end(args);
}

// x when x >= lo, else lo (NaN gives lo).
float at_least(float x, float lo) { return x >= lo ? x : lo; }
float clamp_to(float x, float lo, float hi) { return x >= lo ? (x <= hi ? x : hi) : lo; }
int clamp_int(int x, int lo, int hi) { return x < lo ? lo : (x > hi ? hi : x); }
float finite_or(float x, float fallback) { return std::isfinite(x) ? x : fallback; }
// A scale or rate: `fallback` when not finite, else x clamped to at least 0.
float rate_or(float x, float fallback) { return std::isfinite(x) ? (x > 0.0f ? x : 0.0f) : fallback; }
float origin_axis(const float* origin, int a) { return origin != nullptr ? origin[a] : 0.0f; }

// Selects the device before a release; a failure there is tolerated (the release still runs).
void select_device_quietly(int device) { discard_cuda_failure(cudaSetDevice(device)); }

// Frees a device buffer, tolerating a failure (teardown and replacement paths).
template <class T>
void free_device(T*& p) noexcept {
  if (p != nullptr) discard_cuda_failure(cudaFree(p));
  p = nullptr;
}

// The pieces of a curve that both kinds validate, before anything on the device changes.
struct CurveInput {
  const char* record;   // record name in messages
  uint32_t num_points, num_segments;
  const float* pos;     // 3 per point, world
  const float* radius;  // optional, one per point
  const uint32_t* seg_a;
  const uint32_t* seg_b;
};

// Index range and finite end points of every segment, in segment order: the first failure
// is reported. Runs before any point is read through a segment index.
bool check_curve_segments(const CurveInput& in, char* message, size_t message_size) {
  for (uint32_t i = 0; i < in.num_segments; ++i) {
    const uint32_t ia = in.seg_a[i], ib = in.seg_b[i];
    if (std::max(ia, ib) >= in.num_points) {
      report(message, message_size, "%s: segment %u index out of range (%u, %u >= %u).", in.record, i, ia, ib,
             in.num_points);
      return false;
    }
    for (int a = 0; a < 3; ++a) {
      if (!std::isfinite(in.pos[3ull * ia + a]) || !std::isfinite(in.pos[3ull * ib + a])) {
        report(message, message_size, "%s: non-finite point coordinate.", in.record);
        return false;
      }
    }
  }
  return true;
}

double segment_length(const CurveInput& in, uint32_t i) {
  const float* pa = in.pos + 3ull * in.seg_a[i];
  const float* pb = in.pos + 3ull * in.seg_b[i];
  double s = 0.0;
  for (int a = 0; a < 3; ++a) {
    const double d = (double)pb[a] - (double)pa[a];
    s += d * d;
  }
  return std::sqrt(s);
}

float point_radius(const CurveInput& in, uint32_t p) {
  if (in.radius == nullptr) return 0.0f;
  const float r = in.radius[p];
  return std::isfinite(r) && r > 0.0f ? r : 0.0f;
}

// Curve parameter at both ends of every segment from arc length along chains (a chain goes on
// while a segment starts where the previous one ended).
void chain_parameters(const CurveInput& in, std::vector<float>& u_a, std::vector<float>& u_b) {
  u_a.assign(in.num_segments, 0.0f);
  u_b.assign(in.num_segments, 1.0f);
  uint32_t start = 0;
  while (start < in.num_segments) {
    uint32_t end = start + 1;
    while (end < in.num_segments && in.seg_a[end] == in.seg_b[end - 1]) ++end;
    double total = 0.0;
    for (uint32_t i = start; i < end; ++i) total += segment_length(in, i);
    if (total > 1e-8) {
      double s = 0.0;
      for (uint32_t i = start; i < end; ++i) {
        const double len = segment_length(in, i);
        u_a[i] = (float)std::min(std::max(s / total, 0.0), 1.0);
        u_b[i] = (float)std::min(std::max((s + len) / total, 0.0), 1.0);
        s += len;
      }
    }
    start = end;
  }
}

// A kept segment in world coordinates with its end radii; false for one shorter than 1e-7.
bool build_world_segment(const CurveInput& in, uint32_t i, CurveForceSegment& out) {
  const float* pa = in.pos + 3ull * in.seg_a[i];
  const float* pb = in.pos + 3ull * in.seg_b[i];
  const float len = (float)segment_length(in, i);
  if (!(len >= 1e-7f)) return false;
  std::memset(&out, 0, sizeof(out));
  for (int a = 0; a < 3; ++a) {
    out.a[a] = pa[a];
    out.b[a] = pb[a];
    out.dir[a] = (pb[a] - pa[a]) / len;
  }
  out.length = len;
  out.radius_a = point_radius(in, in.seg_a[i]);
  out.radius_b = point_radius(in, in.seg_b[i]);
  out.u_a = 0.0f;
  out.u_b = 1.0f;
  return true;
}

void grow_box(const CurveForceSegment& s, float lo[3], float hi[3]) {
  for (int a = 0; a < 3; ++a) {
    lo[a] = std::min(lo[a], std::min(s.a[a], s.b[a]));
    hi[a] = std::max(hi[a], std::max(s.a[a], s.b[a]));
  }
}

// The segments a curve keeps (world end points), their box and largest point radius.
struct KeptCurve {
  std::vector<CurveForceSegment> world;
  float lo[3] = {INFINITY, INFINITY, INFINITY};
  float hi[3] = {-INFINITY, -INFINITY, -INFINITY};
  float max_radius = 0.0f;
};

// Every segment of at least 1e-7, completed by `extra(index, segment)` (velocities and curve
// parameters of the pro curve) before it is kept.
template <class Extra>
KeptCurve keep_segments(const CurveInput& in, Extra extra) {
  KeptCurve k;
  for (uint32_t i = 0; i < in.num_segments; ++i) {
    CurveForceSegment s;
    if (!build_world_segment(in, i, s)) continue;
    extra(i, s);
    k.max_radius = std::max(k.max_radius, std::max(s.radius_a, s.radius_b));
    grow_box(s, k.lo, k.hi);
    k.world.push_back(s);
  }
  return k;
}

// Grid-relative copies of world segments.
std::vector<CurveForceSegment> relative_segments(const std::vector<CurveForceSegment>& world, const float* origin) {
  std::vector<CurveForceSegment> out(world);
  for (CurveForceSegment& s : out) {
    for (int a = 0; a < 3; ++a) {
      s.a[a] -= origin_axis(origin, a);
      s.b[a] -= origin_axis(origin, a);
    }
  }
  return out;
}

}  // namespace

// ---- items ---------------------------------------------------------------------------------

bool sanitize_force_item(const OndrixForceItem& in, const float* origin, GpuForceItem* out) {
  if (in.type > kGpuForceCurlNoise) return false;
  GpuForceItem it;
  std::memset(&it, 0, sizeof(it));
  it.type = in.type;
  const float scale = rate_or(in.ww_scale, 1.0f);
  const bool ww = in.affect_ww != 0 && scale > 0.0f;
  if (in.affect_flip == 0 && !ww) return false;
  it.affect_flip = in.affect_flip != 0 ? 1u : 0u;
  it.affect_ww = ww ? 1u : 0u;
  it.ww_scale = scale;

  const bool vortex = in.type == kGpuForceVortex;
  const bool wind = in.type == kGpuForceWind;
  for (int a = 0; a < 3; ++a) it.pos[a] = finite_or(in.pos[a], 0.0f) - origin_axis(origin, a);
  float d[3] = {finite_or(in.dir[0], 0.0f), finite_or(in.dir[1], vortex ? 1.0f : 0.0f),
                finite_or(in.dir[2], wind ? 1.0f : 0.0f)};
  const float len = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
  if (len > 1e-6f) {
    for (int a = 0; a < 3; ++a) it.dir[a] = d[a] / len;
  } else if (vortex) {
    it.dir[1] = 1.0f;
  } else {
    it.dir[2] = 1.0f;
  }

  it.use_bounds = in.use_bounds != 0 ? 1 : 0;
  it.bounds_radius = std::isfinite(in.bounds_radius) ? at_least(in.bounds_radius, 1e-4f) : 1.0f;
  it.strength = finite_or(in.strength, 0.0f);
  it.suction = finite_or(in.suction, 0.0f);
  it.drag = rate_or(in.drag, 0.0f);
  it.radius = std::isfinite(in.radius) ? (vortex ? at_least(in.radius, 1e-4f) : in.radius) : 0.5f;
  it.core_radius = std::isfinite(in.core_radius) ? at_least(in.core_radius, 1e-4f) : 0.15f;
  it.falloff = clamp_int(in.falloff, 0, 2);
  it.freq = std::isfinite(in.freq) ? at_least(in.freq, 1e-4f) : 1.5f;
  it.speed = finite_or(in.speed, 0.5f);
  it.octaves = clamp_int(in.octaves, 1, 3);

  const bool inert = (wind && it.drag == 0.0f) ||
                     (vortex && std::fabs(it.strength) <= 1e-7f && std::fabs(it.suction) <= 1e-7f) ||
                     (!wind && !vortex && std::fabs(it.strength) <= 1e-7f);
  if (inert) return false;
  *out = it;
  return true;
}

void OndrixGpuForces::clear_items() noexcept {
  free_device(d_items);
  items_capacity = 0;
  num_items = 0;
  items_affect_flip = items_affect_ww = items_ww_wind = 0;
  items_max_wind_speed = items_max_accel = 0.0f;
  for (float& c : items_ww_wind_velocity) c = 0.0f;
  items_ww_wind_drag = 0.0f;
}

bool OndrixGpuForces::upload_force_array_host(const float* origin, int device, cudaStream_t stream, char* message,
                                              size_t message_size) {
  last_cuda_error = cudaSuccess;
  std::vector<GpuForceItem> kept;
  kept.reserve(host_items.size());
  for (const OndrixForceItem& in : host_items) {
    GpuForceItem it;
    if (kept.size() < (size_t)kMaxGpuForceItems && sanitize_force_item(in, origin, &it)) kept.push_back(it);
  }
  if (kept.empty()) {
    select_device_quietly(device);
    clear_items();
    return true;
  }

  uint8_t s_flip = 0, s_ww = 0, s_ww_wind = 0;
  float s_wind_speed = 0.0f, s_accel = 0.0f, s_ww_wind_vel[3] = {0.0f, 0.0f, 0.0f}, s_ww_wind_drag = 0.0f;
  for (const GpuForceItem& it : kept) {
    if (it.affect_flip) s_flip = 1;
    if (it.affect_ww) s_ww = 1;
    if (it.type == kGpuForceWind) {
      if (it.affect_flip) s_wind_speed = std::max(s_wind_speed, std::fabs(it.strength));
      if (it.affect_ww) {
        s_ww_wind = 1;
        for (int a = 0; a < 3; ++a) s_ww_wind_vel[a] += it.dir[a] * it.strength * it.ww_scale;
        s_ww_wind_drag = std::max(s_ww_wind_drag, it.drag * it.ww_scale);
      }
    } else if (it.affect_flip) {
      const float accel = it.type == kGpuForceVortex ? std::fabs(it.strength) + std::fabs(it.suction)
                                                     : std::fabs(it.strength);
      s_accel = std::max(s_accel, accel);
    }
  }

  cudaError_t err = discard_cuda_failure(cudaSetDevice(device));
  if (err != cudaSuccess) {
    last_cuda_error = err;
    report(message, message_size, "cudaSetDevice failed: %s", cudaGetErrorString(err));
    return false;
  }
  if (items_capacity < kept.size()) {
    free_device(d_items);
    items_capacity = 0;
    err = discard_cuda_failure(cudaMalloc(&d_items, sizeof(GpuForceItem) * kMaxGpuForceItems));
    if (err != cudaSuccess) {
      d_items = nullptr;
      last_cuda_error = err;
      report(message, message_size, "cudaMalloc force items failed: %s", cudaGetErrorString(err));
      return false;
    }
    items_capacity = kMaxGpuForceItems;
  }
  err = discard_cuda_failure(
      cudaMemcpyAsync(d_items, kept.data(), sizeof(GpuForceItem) * kept.size(), cudaMemcpyHostToDevice, stream));
  if (err != cudaSuccess) {
    last_cuda_error = err;
    report(message, message_size, "cudaMemcpyAsync force items failed: %s", cudaGetErrorString(err));
    return false;
  }
  err = discard_cuda_failure(cudaStreamSynchronize(stream));
  if (err != cudaSuccess) {
    last_cuda_error = err;
    report(message, message_size, "cudaStreamSynchronize force items failed: %s", cudaGetErrorString(err));
    return false;
  }
  num_items = (int32_t)kept.size();
  items_affect_flip = s_flip;
  items_affect_ww = s_ww;
  items_ww_wind = s_ww_wind;
  items_max_wind_speed = s_wind_speed;
  items_max_accel = s_accel;
  for (int a = 0; a < 3; ++a) items_ww_wind_velocity[a] = s_ww_wind_vel[a];
  items_ww_wind_drag = s_ww_wind_drag;
  return true;
}

// ---- curves --------------------------------------------------------------------------------

void OndrixGpuForces::release_curve() noexcept {
  free_device(d_segments);
  free_device(d_luts);
  segment_capacity = 0;
  num_segments = 0;
  max_point_radius = 0.0f;
  host_segments.clear();
  for (int a = 0; a < 3; ++a) curve_bbox_min[a] = curve_bbox_max[a] = curve_origin[a] = 0.0f;
  curve_is_pro = has_point_velocity = treat_as_wind = affect_flip = affect_ww = 0;
  radius_along_max = 1.0f;
  max_point_speed = 0.0f;
}

namespace {

// Uploads grid-relative segments (and the tables when given) for a curve. A buffer that must
// grow is allocated before the old one is freed, so the previous curve stays readable until
// the new one is complete. False with the message written on failure; nothing is committed.
struct CurveUpload {
  CurveForceSegment*& d_segments;
  uint64_t& segment_capacity;
  CurveProLuts*& d_luts;
  cudaError_t& last_error;
};

bool upload_curve(CurveUpload up, const std::vector<CurveForceSegment>& device_segments, const CurveProLuts* luts,
                  int device, cudaStream_t stream, const char* copy_failure, char* message, size_t message_size) {
  cudaError_t err = discard_cuda_failure(cudaSetDevice(device));
  if (err != cudaSuccess) {
    up.last_error = err;
    report(message, message_size, "cudaSetDevice failed: %s", cudaGetErrorString(err));
    return false;
  }
  const uint64_t count = device_segments.size();
  CurveForceSegment* segs = up.d_segments;
  CurveForceSegment* grown = nullptr;  // the segments grow by doubling and are kept
  const uint64_t grown_count = grown_capacity(up.segment_capacity, count, 1);
  if (up.segment_capacity < count) {
    err = discard_cuda_failure(cudaMalloc(&grown, sizeof(CurveForceSegment) * grown_count));
    if (err != cudaSuccess) {
      up.last_error = err;
      report(message, message_size, "cudaMalloc curve segments failed: %s", cudaGetErrorString(err));
      return false;
    }
    segs = grown;
  }
  CurveProLuts* new_luts = nullptr;
  if (luts != nullptr && up.d_luts == nullptr) {
    err = discard_cuda_failure(cudaMalloc(&new_luts, sizeof(CurveProLuts)));
    if (err != cudaSuccess) {
      free_device(grown);
      up.last_error = err;
      report(message, message_size, "cudaMalloc curve LUTs failed: %s", cudaGetErrorString(err));
      return false;
    }
  }
  CurveProLuts* tables = up.d_luts != nullptr ? up.d_luts : new_luts;
  const char* failed_step = nullptr;
  err = discard_cuda_failure(cudaMemcpyAsync(segs, device_segments.data(), sizeof(CurveForceSegment) * count,
                                             cudaMemcpyHostToDevice, stream));
  if (err != cudaSuccess) failed_step = copy_failure;
  if (failed_step == nullptr && luts != nullptr) {
    err = discard_cuda_failure(cudaMemcpyAsync(tables, luts, sizeof(CurveProLuts), cudaMemcpyHostToDevice, stream));
    if (err != cudaSuccess) failed_step = copy_failure;
  }
  if (failed_step == nullptr) {
    err = discard_cuda_failure(cudaStreamSynchronize(stream));
    if (err != cudaSuccess) failed_step = luts != nullptr ? copy_failure : "cudaStreamSynchronize curve failed: %s";
  }
  if (failed_step != nullptr) {
    up.last_error = err;
    free_device(grown);
    free_device(new_luts);
    report(message, message_size, failed_step, cudaGetErrorString(err));
    return false;
  }
  if (grown != nullptr) {
    free_device(up.d_segments);
    up.d_segments = grown;
    up.segment_capacity = grown_count;
  }
  if (new_luts != nullptr) up.d_luts = new_luts;
  return true;
}

}  // namespace

void OndrixGpuForces::commit_curve(std::vector<CurveForceSegment>& world, const float lo[3], const float hi[3],
                                   float max_radius, const float* origin, bool pro) {
  host_segments.swap(world);
  curve_is_pro = pro ? 1 : 0;
  num_segments = (int32_t)host_segments.size();
  max_point_radius = max_radius;
  for (int a = 0; a < 3; ++a) {
    curve_bbox_min[a] = lo[a];
    curve_bbox_max[a] = hi[a];
    curve_origin[a] = origin_axis(origin, a);
  }
}

bool OndrixGpuForces::set_curve(const OndrixCurveForceDesc* desc, const float* origin, int device,
                                cudaStream_t stream, char* message, size_t message_size) {
  last_cuda_error = cudaSuccess;
  if (desc == nullptr || desc->num_segments == 0 || desc->num_points == 0) {
    select_device_quietly(device);
    release_curve();
    return true;
  }
  if (desc->pos == nullptr || desc->seg_a == nullptr || desc->seg_b == nullptr) {
    report(message, message_size, "OndrixCurveForceDesc: pos, seg_a, and seg_b must not be NULL.");
    return false;
  }
  const CurveInput in{"OndrixCurveForceDesc", desc->num_points, desc->num_segments, desc->pos, desc->radius,
                      desc->seg_a, desc->seg_b};
  if (!check_curve_segments(in, message, message_size)) return false;
  KeptCurve kept = keep_segments(in, [](uint32_t, CurveForceSegment&) {});
  if (kept.world.empty()) {
    select_device_quietly(device);
    release_curve();
    return true;
  }
  if (!upload_curve(CurveUpload{d_segments, segment_capacity, d_luts, last_cuda_error},
                    relative_segments(kept.world, origin), nullptr, device, stream,
                    "cudaMemcpyAsync curve segments failed: %s", message, message_size)) {
    return false;
  }
  commit_curve(kept.world, kept.lo, kept.hi, kept.max_radius, origin, false);
  has_point_velocity = 0;
  return true;
}

bool OndrixGpuForces::set_curve_pro(const OndrixCurveForceProDesc* desc, const float* origin, int device,
                                    cudaStream_t stream, char* message, size_t message_size) {
  last_cuda_error = cudaSuccess;
  if (desc == nullptr || desc->num_segments == 0 || desc->num_points == 0 || desc->enabled == 0) {
    select_device_quietly(device);
    release_curve();
    return true;
  }
  if (desc->pos_xyz == nullptr || desc->seg_a == nullptr || desc->seg_b == nullptr) {
    report(message, message_size, "OndrixCurveForceProDesc: pos_xyz, seg_a, and seg_b must not be NULL.");
    return false;
  }
  const CurveInput in{"OndrixCurveForceProDesc", desc->num_points, desc->num_segments, desc->pos_xyz, desc->radius,
                      desc->seg_a, desc->seg_b};
  // Every index and end point is checked before arc lengths read points through the indices.
  if (!check_curve_segments(in, message, message_size)) return false;

  std::vector<float> chain_u_a, chain_u_b;
  if (desc->curve_u == nullptr) chain_parameters(in, chain_u_a, chain_u_b);

  float max_speed_seen = 0.0f;
  KeptCurve kept = keep_segments(in, [&](uint32_t i, CurveForceSegment& s) {
    const uint32_t ia = desc->seg_a[i], ib = desc->seg_b[i];
    if (desc->vel_xyz != nullptr) {
      for (int a = 0; a < 3; ++a) {
        s.vel_a[a] = finite_or(desc->vel_xyz[3ull * ia + a], 0.0f);
        s.vel_b[a] = finite_or(desc->vel_xyz[3ull * ib + a], 0.0f);
      }
      const float sa = std::sqrt(s.vel_a[0] * s.vel_a[0] + s.vel_a[1] * s.vel_a[1] + s.vel_a[2] * s.vel_a[2]);
      const float sb = std::sqrt(s.vel_b[0] * s.vel_b[0] + s.vel_b[1] * s.vel_b[1] + s.vel_b[2] * s.vel_b[2]);
      max_speed_seen = std::max(max_speed_seen, std::max(sa, sb));
    }
    if (desc->curve_u != nullptr) {
      const float ua = desc->curve_u[ia], ub = desc->curve_u[ib];
      s.u_a = !std::isfinite(ua) || ua < 0.0f ? 0.0f : std::min(ua, 1.0f);
      s.u_b = !std::isfinite(ub) ? 1.0f : (ub < 0.0f ? 0.0f : std::min(ub, 1.0f));
    } else {
      s.u_a = chain_u_a[i];
      s.u_b = chain_u_b[i];
    }
  });
  if (kept.world.empty()) {
    select_device_quietly(device);
    release_curve();
    return true;
  }

  CurveProLuts luts;
  const float* const source[kCurveLutCount] = {desc->lut_global, desc->lut_follow,       desc->lut_suction,
                                               desc->lut_orbit,  desc->lut_vel,          desc->lut_radius_along,
                                               desc->lut_force_along};
  float along_max = 0.0f;
  for (int k = 0; k < kCurveLutCount; ++k) {
    for (int i = 0; i < kCurveLutSize; ++i) {
      float v = finite_or(source[k][i], 1.0f);
      if (k == kLutRadiusAlong) {
        if (v <= 0.0f) v = 0.0f;
        along_max = std::max(along_max, v);
      }
      luts.table[k][i] = v;
    }
  }

  if (!upload_curve(CurveUpload{d_segments, segment_capacity, d_luts, last_cuda_error},
                    relative_segments(kept.world, origin), &luts, device, stream, "cudaMemcpyAsync pro curve failed.",
                    message, message_size)) {
    return false;
  }
  commit_curve(kept.world, kept.lo, kept.hi, kept.max_radius, origin, true);
  has_point_velocity = desc->vel_xyz != nullptr ? 1 : 0;
  treat_as_wind = desc->treat_as_wind != 0 ? 1 : 0;
  affect_flip = desc->affect_flip != 0 ? 1 : 0;
  affect_ww = desc->affect_ww != 0 ? 1 : 0;
  ww_scale = rate_or(desc->ww_scale, 1.0f);
  air_resistance = rate_or(desc->air_resistance, 4.0f);
  follow = finite_or(desc->follow, 10.0f);
  suction = finite_or(desc->suction, 5.0f);
  orbit = finite_or(desc->orbit, 0.0f);
  inherit_vel = finite_or(desc->inherit_vel, 0.0f);
  influence_radius = std::isfinite(desc->influence_radius) ? at_least(desc->influence_radius, 1e-4f) : 0.25f;
  max_speed = rate_or(desc->max_speed, 0.0f);
  radius_along_max = along_max;
  max_point_speed = max_speed_seen;
  return true;
}

bool OndrixGpuForces::reoffset_curve(const float* origin, cudaStream_t stream, char* message, size_t message_size) {
  last_cuda_error = cudaSuccess;
  if (num_segments <= 0 || d_segments == nullptr || host_segments.empty()) return true;
  bool moved = false;
  for (int a = 0; a < 3; ++a) {
    if (!(std::fabs(origin_axis(origin, a) - curve_origin[a]) < 1e-7f)) moved = true;
  }
  if (!moved) return true;
  const std::vector<CurveForceSegment> rel = relative_segments(host_segments, origin);
  cudaError_t err = discard_cuda_failure(cudaMemcpyAsync(d_segments, rel.data(), sizeof(CurveForceSegment) * rel.size(),
                                                         cudaMemcpyHostToDevice, stream));
  if (err == cudaSuccess) err = discard_cuda_failure(cudaStreamSynchronize(stream));
  if (err != cudaSuccess) {
    last_cuda_error = err;
    report(message, message_size, "cudaMemcpyAsync curve segments failed: %s", cudaGetErrorString(err));
    return false;
  }
  for (int a = 0; a < 3; ++a) curve_origin[a] = origin_axis(origin, a);
  return true;
}

// ---- vector fields -------------------------------------------------------------------------

void OndrixGpuForces::clear_field(GpuVectorField& field) noexcept {
  free_device(field.d_data);
  field = GpuVectorField{};
}

bool OndrixGpuForces::set_vector_field(int slot, const OndrixVectorFieldDesc* desc, const float* mask, int device,
                                       cudaStream_t stream, char* message, size_t message_size) {
  last_cuda_error = cudaSuccess;
  if (slot != kVectorFieldVel && slot != kVectorFieldForce) {
    report(message, message_size, "Invalid vector field slot %d.", slot);
    return false;
  }
  GpuVectorField& field = slot == kVectorFieldVel ? vel_field : force_field;
  if (desc == nullptr || desc->nx < 1 || desc->ny < 1 || desc->nz < 1) {
    select_device_quietly(device);
    clear_field(field);
    return true;
  }
  if (!(desc->voxel_size > 0.0f) || desc->vx == nullptr || desc->vy == nullptr || desc->vz == nullptr) {
    report(message, message_size,
           "OndrixVectorFieldDesc: voxel_size must be > 0 and vx/vy/vz must be non-NULL.");
    return false;
  }
  uint64_t count = 0;
  if (!checked_product(count, desc->nx, desc->ny, desc->nz) || count > kMaxVectorFieldVoxels) {
    report(message, message_size, "OndrixVectorFieldDesc: voxel count %s exceeds safety cap.",
           grid_cells_text(desc->nx, desc->ny, desc->nz).c_str());
    return false;
  }
  cudaError_t err = discard_cuda_failure(cudaSetDevice(device));
  if (err != cudaSuccess) {
    last_cuda_error = err;
    report(message, message_size, "cudaSetDevice failed: %s", cudaGetErrorString(err));
    return false;
  }
  float4* target = field.d_data;
  float4* grown = nullptr;
  if (field.capacity < count) {
    err = discard_cuda_failure(cudaMalloc(&grown, sizeof(float4) * count));
    if (err != cudaSuccess) {
      last_cuda_error = err;
      report(message, message_size, "cudaMalloc vector field failed.");
      return false;
    }
    target = grown;
  }

  try {
    field_staging.resize(count);
  } catch (...) {
    free_device(grown);  // not yet the field's: a failed host staging must not leave it unowned
    throw;
  }
  const bool vel = slot == kVectorFieldVel;
  for (uint64_t i = 0; i < count; ++i) {
    float4 v = make_float4(finite_or(desc->vx[i], 0.0f), finite_or(desc->vy[i], 0.0f), finite_or(desc->vz[i], 0.0f),
                           1.0f);
    if (vel) {
      if (mask != nullptr) {
        const float m = mask[i];
        if (!std::isfinite(m) || m < 0.0f) {
          v = make_float4(0.0f, 0.0f, 0.0f, 0.0f);
        } else if (m <= 1.0f) {
          v = make_float4(v.x * m, v.y * m, v.z * m, m);
        }
      } else if (v.x * v.x + v.y * v.y + v.z * v.z <= 1e-10f) {
        v = make_float4(0.0f, 0.0f, 0.0f, 0.0f);
      }
    }
    field_staging[i] = v;
  }
  err = discard_cuda_failure(
      cudaMemcpyAsync(target, field_staging.data(), sizeof(float4) * count, cudaMemcpyHostToDevice, stream));
  if (err == cudaSuccess) err = discard_cuda_failure(cudaStreamSynchronize(stream));
  if (err != cudaSuccess) {
    last_cuda_error = err;
    free_device(grown);
    report(message, message_size, "cudaMemcpyAsync vector field failed.");
    return false;
  }
  if (grown != nullptr) {
    free_device(field.d_data);
    field.d_data = grown;
    field.capacity = count;
  }
  field.nx = desc->nx;
  field.ny = desc->ny;
  field.nz = desc->nz;
  field.voxel_size = desc->voxel_size;
  for (int a = 0; a < 3; ++a) field.origin[a] = desc->origin[a];
  field.present = 1;
  return true;
}

// ---- view ----------------------------------------------------------------------------------

GpuForcesView OndrixGpuForces::build_view(const OndrixForcesDesc& d, const float* origin) const {
  GpuForcesView v;
  std::memset(&v, 0, sizeof(v));
  // Global settings, clamped.
  v.global_affect_flip = d.affect_flip != 0 ? 1 : 0;
  v.global_affect_ww = d.affect_ww != 0 ? 1 : 0;
  v.global_ww_scale = at_least(d.ww_scale, 0.0f);
  for (int a = 0; a < 3; ++a) {
    v.wind_velocity[a] = d.wind_velocity[a];
    v.vortex_center[a] = d.vortex_center[a] - origin_axis(origin, a);
  }
  v.wind_drag = at_least(d.wind_drag, 0.0f);
  v.drag_coeff = at_least(d.drag_coeff, 0.0f);
  v.noise_amplitude = d.noise_amplitude;
  v.noise_frequency = at_least(d.noise_frequency, 1e-4f);
  v.noise_speed = d.noise_speed;
  v.noise_octaves = clamp_int(d.noise_octaves, 1, 3);
  v.vortex_strength = d.vortex_strength;
  const float* ax = d.vortex_axis;
  const float al = std::sqrt(ax[0] * ax[0] + ax[1] * ax[1] + ax[2] * ax[2]);
  if (al > 1e-6f) {
    for (int a = 0; a < 3; ++a) v.vortex_axis[a] = ax[a] / al;
  } else {
    v.vortex_axis[1] = 1.0f;
  }
  v.vortex_radius = at_least(d.vortex_radius, 1e-4f);
  v.vortex_suction = d.vortex_suction;
  v.enable_vdb_fields = d.enable_vdb_fields != 0 ? 1 : 0;
  v.vdb_force_scale = d.vdb_force_scale;
  v.vdb_vel_blend = clamp_to(d.vdb_vel_blend, 0.0f, 1.0f);
  v.curve_enabled = d.curve_enabled != 0 ? 1 : 0;
  v.curve_follow = d.curve_follow;
  v.curve_suction = d.curve_suction;
  v.curve_orbit = d.curve_orbit;
  v.curve_radius = at_least(d.curve_radius, 1e-4f);
  v.curve_max_speed = at_least(d.curve_max_speed, 0.0f);
  // Pro-curve defaults, replaced below when a pro curve is in use.
  v.curve_treat_as_wind = 1;
  v.curve_affect_flip = 1;
  v.curve_affect_ww = 1;
  v.curve_ww_scale = 1.0f;
  v.curve_air_resistance = 4.0f;
  v.curve_pro_follow = 10.0f;
  v.curve_pro_suction = 5.0f;
  v.curve_influence_radius = 0.25f;

  // Curve in use.
  const bool have_segments = num_segments > 0 && d_segments != nullptr;
  bool pro_in_use = false, basic_in_use = false;
  float margin = 0.0f;
  if (have_segments && curve_is_pro && d_luts != nullptr) {
    pro_in_use = true;
    v.curve_pro_active = 1;
    v.curve_pro = 1;
    v.curve_treat_as_wind = treat_as_wind;
    v.curve_has_point_velocity = has_point_velocity;
    v.curve_affect_flip = affect_flip;
    v.curve_affect_ww = affect_ww;
    v.curve_ww_scale = ww_scale;
    v.curve_air_resistance = air_resistance;
    v.curve_pro_follow = follow;
    v.curve_pro_suction = suction;
    v.curve_pro_orbit = orbit;
    v.curve_inherit_vel = inherit_vel;
    v.curve_influence_radius = influence_radius;
    v.curve_pro_max_speed = max_speed;
    v.curve_max_point_speed = max_point_speed;
    v.curve_luts = d_luts;
    margin = std::max(max_point_radius, influence_radius) * std::max(1e-4f, radius_along_max);
  } else if (have_segments && v.curve_enabled) {
    basic_in_use = true;
    margin = std::max(max_point_radius, v.curve_radius);
  }
  if (pro_in_use || basic_in_use) {
    v.segments = d_segments;
    v.num_segments = num_segments;
    for (int a = 0; a < 3; ++a) {
      v.curve_bbox_min[a] = curve_bbox_min[a] - curve_origin[a] - margin;
      v.curve_bbox_max[a] = curve_bbox_max[a] - curve_origin[a] + margin;
    }
  }

  // Items.
  if (num_items > 0 && d_items != nullptr) {
    v.num_items = num_items;
    v.items = d_items;
    v.items_affect_flip = items_affect_flip;
    v.items_affect_ww = items_affect_ww;
    v.items_ww_wind = items_ww_wind;
    v.items_max_wind_speed = items_max_wind_speed;
    v.items_max_accel = items_max_accel;
    for (int a = 0; a < 3; ++a) v.items_ww_wind_velocity[a] = items_ww_wind_velocity[a];
    v.items_ww_wind_drag = items_ww_wind_drag;
  }

  // Vector fields.
  if (v.enable_vdb_fields) {
    const GpuVectorField* fields[2] = {&vel_field, &force_field};
    VectorFieldView* views[2] = {&v.vel_field, &v.force_field};
    for (int s = 0; s < 2; ++s) {
      const GpuVectorField& f = *fields[s];
      if (!f.present || f.d_data == nullptr || !(f.voxel_size > 0.0f)) continue;
      VectorFieldView& fv = *views[s];
      fv.active = 1;
      fv.nx = f.nx;
      fv.ny = f.ny;
      fv.nz = f.nz;
      fv.inv_dx = 1.0f / f.voxel_size;
      const int32_t n[3] = {f.nx, f.ny, f.nz};
      for (int a = 0; a < 3; ++a) {
        fv.origin[a] = f.origin[a] - origin_axis(origin, a);
        fv.bounds_min[a] = fv.origin[a];
        fv.bounds_max[a] = fv.origin[a] + (float)n[a] * f.voxel_size;
      }
      fv.data = f.d_data;
    }
  }

  // Which particles anything reaches.
  const bool global_group =
      v.wind_drag > 0.0f || v.drag_coeff > 0.0f || std::fabs(v.noise_amplitude) > 1e-7f ||
      std::fabs(v.vortex_strength) > 1e-7f || std::fabs(v.vortex_suction) > 1e-7f ||
      (v.force_field.active && std::fabs(v.vdb_force_scale) > 1e-7f) || (v.vel_field.active && v.vdb_vel_blend > 0.0f) ||
      (basic_in_use && (std::fabs(v.curve_follow) > 1e-7f || std::fabs(v.curve_suction) > 1e-7f ||
                        std::fabs(v.curve_orbit) > 1e-7f || v.curve_max_speed > 0.0f));
  v.apply_flip = (global_group && v.global_affect_flip) || v.items_affect_flip || (pro_in_use && v.curve_affect_flip);
  v.apply_ww = (global_group && v.global_affect_ww && v.global_ww_scale > 0.0f) || v.items_affect_ww ||
               (pro_in_use && v.curve_affect_ww && v.curve_ww_scale > 0.0f);
  return v;
}

// ---- memory --------------------------------------------------------------------------------

uint64_t OndrixGpuForces::device_bytes() const {
  uint64_t bytes = sizeof(CurveForceSegment) * segment_capacity;
  if (d_luts != nullptr) bytes += sizeof(CurveProLuts);
  bytes += sizeof(float4) * (vel_field.capacity + force_field.capacity);
  bytes += sizeof(GpuForceItem) * items_capacity;
  return bytes;
}

void OndrixGpuForces::release() noexcept {
  release_curve();
  clear_field(vel_field);
  clear_field(force_field);
  clear_items();
  std::vector<float4>().swap(field_staging);
  std::vector<OndrixForceItem>().swap(host_items);
  std::vector<CurveForceSegment>().swap(host_segments);
}
