// Field slices: one axis-aligned plane of cells of a solver grid field (level set, speed,
// pressure or collider distance) computed on the GPU and copied into the caller's array,
// through the context's grow-only staging buffers.
#include <cstring>

#include "core/api/ondrix_fluid.h"
#include "core/api/ondrix_scene_objects.h"
#include "core/colliders/moving_collider.cuh"

namespace {

constexpr const char* kUnit = "src/core/api/ondrix_api_field_slice";
constexpr float kFarDistance = 1e6f;
// Blocks of the slice kernel: 16 x 16 texels of the slice.
constexpr unsigned kSliceBlockX = 16, kSliceBlockY = 16;
constexpr unsigned kSliceBlockThreads = kSliceBlockX * kSliceBlockY;

struct SliceParams {
  int nx, ny, nz;
  float dx;
  int flag, axis, index, width, height;
  int has_collider;
  MovingCollider collider;
  RigidPose pose;
  const float *phi, *pressure, *u, *v, *w, *mesh_sdf;
  float* out;
};

__global__ void ONDRIX_LAUNCH_BOUNDS(kSliceBlockThreads) k_extract_field_slice(SliceParams p) {
  const int c = blockIdx.x * blockDim.x + threadIdx.x;
  const int r = blockIdx.y * blockDim.y + threadIdx.y;
  if (c >= p.width || r >= p.height) return;
  int i, j, k;
  if (p.axis == 0) {
    i = p.index, j = r, k = c;
  } else if (p.axis == 1) {
    i = c, j = p.index, k = r;
  } else {
    i = c, j = r, k = p.index;
  }
  const int64_t nx = p.nx, ny = p.ny;
  const int64_t cell = (k * ny + j) * nx + i;
  float value = 0.0f;
  if (p.flag == ONDRIX_FIELD_LEVEL_SET) {
    value = p.phi != nullptr ? p.phi[cell] : 0.0f;
  } else if (p.flag == ONDRIX_FIELD_PRESSURE) {
    value = p.pressure != nullptr ? p.pressure[cell] : 0.0f;
  } else if (p.flag == ONDRIX_FIELD_SPEED) {
    if (p.u != nullptr && p.v != nullptr && p.w != nullptr) {
      const int64_t uf = (k * ny + j) * (nx + 1) + i;
      const int64_t vf = (k * (ny + 1) + j) * nx + i;
      const int64_t wf = cell;
      const float ub = 0.5f * (p.u[uf] + p.u[uf + 1]);
      const float vb = 0.5f * (p.v[vf] + p.v[vf + nx]);
      const float wb = 0.5f * (p.w[wf] + p.w[wf + nx * ny]);
      value = sqrtf(ub * ub + vb * vb + wb * wb);
    }
  } else if (p.flag == ONDRIX_FIELD_COLLIDER_SDF) {
    float d = kFarDistance;
    if (p.has_collider && p.collider.enabled)
      d = p.collider.sdf_world_pose((i + 0.5f) * p.dx, (j + 0.5f) * p.dx, (k + 0.5f) * p.dx, p.pose);
    if (p.mesh_sdf != nullptr) d = fminf(d, p.mesh_sdf[cell]);
    value = d;
  }
  p.out[static_cast<int64_t>(r) * p.width + c] = value;
}

// Width and height of a slice along `axis` (0, 1 or 2) and the bound of its index.
void slice_shape(const int32_t n[3], uint32_t axis, int32_t& width, int32_t& height, int32_t& bound) {
  if (axis == 0) {
    width = n[2], height = n[1], bound = n[0];
  } else if (axis == 1) {
    width = n[0], height = n[2], bound = n[1];
  } else {
    width = n[0], height = n[1], bound = n[2];
  }
}

// The cells of the grid a slice is taken from: the solver's, or for a fluid not initialised
// yet, the grid its initialisation builds from the descriptor.
void slice_grid(const OndrixFluid_t* fluid, int32_t n[3]) {
  if (!fluid->solver_initialized) {
    fluid_grid_of(fluid->desc, n);
    return;
  }
  const SimConfig& c = fluid->solver.config;
  n[0] = c.nx, n[1] = c.ny, n[2] = c.nz;
}

}  // namespace

// The slice of `field_flag` into `out` (width * height floats). Registry lock held.
void ondrix_gpu_extract_field_slice(OndrixFluid_t* fluid, OndrixCollider_t* collider, int32_t field_flag,
                                    int32_t axis, int32_t slice_index, float* out, int32_t width, int32_t height) {
  OndrixContext_t* ctx = fluid->base.context;
  FlipSolver& solver = fluid->solver;
  const SimConfig& cfg = solver.config;
  const size_t count = static_cast<size_t>(width) * static_cast<size_t>(height);
  ctx->slice_device.ensure_exact(count * sizeof(float));
  ctx->slice_host.ensure_exact(count * sizeof(float), ctx->use_pinned_host_memory);

  // Cells, hull and collider grid are in the frame the solver was built in (its own origin
  // and cell size), which a pending structural change has not replaced yet.
  SliceParams p{};
  if (collider != nullptr && collider->has_hull) {
    p.collider = collider->hull;
    for (int a = 0; a < 3; ++a) p.collider.start_position[a] -= cfg.domain_min[a];
  } else {
    p.collider = cfg.collider;
  }
  // Without a hull: an all-zero pose with identity rotation.
  if (p.collider.enabled) p.pose = p.collider.eval_pose(static_cast<float>(fluid->sim_time_s));
  p.nx = cfg.nx, p.ny = cfg.ny, p.nz = cfg.nz;
  p.dx = cfg.voxel_size_dx;
  p.flag = field_flag, p.axis = axis, p.index = slice_index, p.width = width, p.height = height;
  p.has_collider = p.collider.enabled != 0 ? 1 : 0;
  p.phi = solver.d_phi, p.pressure = solver.d_pressure;
  p.u = solver.d_u, p.v = solver.d_v, p.w = solver.d_w;
  p.mesh_sdf = solver.collider_view.active ? solver.d_collider_sdf : nullptr;
  p.out = ctx->slice_device.as<float>();

  cudaStream_t stream = solver.stream;
  const dim3 block(kSliceBlockX, kSliceBlockY, 1);
  const dim3 grid(static_cast<unsigned>((width + kSliceBlockX - 1) / kSliceBlockX),
                  static_cast<unsigned>((height + kSliceBlockY - 1) / kSliceBlockY), 1);
  ONDRIX_LAUNCH(k_extract_field_slice, grid, block, 0, stream)(p);
  ONDRIX_CUDA_CHECK_LAUNCHES_AT(kUnit);
  ONDRIX_CUDA_CHECK_AT(cudaMemcpyAsync(ctx->slice_host.ptr, p.out, count * sizeof(float), cudaMemcpyDeviceToHost,
                                       stream),
                       kUnit);
  ONDRIX_CUDA_CHECK_AT(cudaStreamSynchronize(stream), kUnit);
  std::memcpy(out, ctx->slice_host.ptr, count * sizeof(float));
}

extern "C" {

ONDRIX_API OndrixResult ondrix_download_field_slice(OndrixFluidHandle handle, uint32_t field_flag, uint32_t axis,
                                                    int32_t slice_index, float* out_values, uint64_t max_floats,
                                                    int32_t* out_width, int32_t* out_height) {
  try {
    if (out_values == nullptr || out_width == nullptr || out_height == nullptr)
      return set_last_error(ONDRIX_ERR_INVALID_ARG, "Null output pointer in ondrix_download_field_slice.");
    if (axis > 2) return set_last_error(ONDRIX_ERR_INVALID_ARG, "axis must be 0 (X), 1 (Y), or 2 (Z).");
    RegistryLock lock(g_registry_mutex);
    auto* fluid = static_cast<OndrixFluid_t*>(validate_handle_locked(handle, ONDRIX_KIND_FLUID));
    if (fluid == nullptr) return set_last_error(ONDRIX_ERR_INVALID_HANDLE, "Invalid OndrixFluidHandle.");
    // Every argument is checked before a fluid not initialised yet is built for the slice.
    int32_t n[3], width = 0, height = 0, bound = 0;
    slice_grid(fluid, n);
    slice_shape(n, axis, width, height, bound);
    if (slice_index < 0 || slice_index >= bound)
      return set_last_error(ONDRIX_ERR_INVALID_ARG, "slice_index out of grid bounds.");
    if (max_floats < static_cast<uint64_t>(width) * static_cast<uint64_t>(height))
      return set_last_error(ONDRIX_ERR_INVALID_ARG, "max_floats buffer too small for field slice.");
    if (field_flag != ONDRIX_FIELD_LEVEL_SET && field_flag != ONDRIX_FIELD_SPEED &&
        field_flag != ONDRIX_FIELD_PRESSURE && field_flag != ONDRIX_FIELD_COLLIDER_SDF)
      return set_last_error(ONDRIX_ERR_UNSUPPORTED, "Requested field_flag not supported for slice extraction.");
    if (!fluid->solver_initialized) ensure_fluid_initialized_locked(fluid);
    auto* collider = static_cast<OndrixCollider_t*>(
        resolve_token_locked(fluid->base.context, &fluid->collider_token, ONDRIX_KIND_COLLIDER));
    ONDRIX_CUDA_CHECK_AT(cudaSetDevice(fluid->base.context->device_id), kUnit);
    ondrix_gpu_extract_field_slice(fluid, collider, static_cast<int32_t>(field_flag), static_cast<int32_t>(axis),
                                   slice_index, out_values, width, height);
    *out_width = width;
    *out_height = height;
    return ONDRIX_OK;
  } catch (const std::exception& e) {
    return translate_exception(e);
  }
}

}  // extern "C"
