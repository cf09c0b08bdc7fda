// Field reconstructor: rebuilds a liquid's level set (cell centres, negative inside, bounded by
// 6 dx) and its staggered face velocities with per-face flags on the GPU, either from an
// external particle set (positions, optional velocities, optional per-particle scales) or
// from dense cell-centred grids. Whitewater and mesher objects each embed one.
//
// All coordinates are grid-relative: world position minus the grid corner passed at upload.
// Cell (i, j, k) is centred at ((i + 0.5) dx, (j + 0.5) dx, (k + 0.5) dx), index
// (k * ny + j) * nx + i. Face flags: 0 no velocity, 1 valid, 3 valid from data now and valid
// in the previous result as well.
//
// Every upload and reconstruction call selects `device`, queues its copies and kernels on
// `stream` and returns without waiting. Unusable arguments (missing arrays, a grid side below
// 2, dx not positive) make a call return quietly; a grid with more than 2^31 - 1 faces on an
// axis is refused with std::runtime_error before anything changes; CUDA failures throw
// OndrixCudaError. Device buffers only grow (to max(4096, need + need / 4) bytes); a count,
// grid or validity flag is committed only once the buffers behind it exist.
//
// src/core/fields/ holds grid fields and their samplers: this reconstructor, the cell-centred
// sampler (ondrix_cell_sample.cuh) and the MAC-grid face helpers (flip_solver_grid.cuh) that
// the FLIP and whitewater solvers and the mesher share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "core/device/ondrix_gpu.cuh"

class OndrixFieldReconstructor {
 public:
  OndrixFieldReconstructor();
  ~OndrixFieldReconstructor();
  OndrixFieldReconstructor(const OndrixFieldReconstructor&) = delete;
  OndrixFieldReconstructor& operator=(const OndrixFieldReconstructor&) = delete;

  // Waits for the last stream used, frees every buffer and forgets all state. The object
  // stays usable. Ignores CUDA errors.
  void release() noexcept;
  // Forgets the previous velocity result and marks the velocities invalid.
  void reset_history() noexcept;
  // Makes the newest result with history (of reconstruct_phi_and_mac_vel or
  // upload_dense_fields) part of the history: the next such result counts it as previous.
  // Until then a new result replaces it and counts the one before as previous, so that a
  // caller whose work on a result failed before it was used builds the same result again.
  // The history changes only here and at reset_history (and reconstruct_mac_vel_only ends it):
  // a result that fails part way, on its grid or another, leaves it as it was.
  void commit_history() noexcept;
  // Device bytes held by the buffers.
  size_t alloc_bytes() const;

  // Particles from separate arrays (velocities optional, all three or none); positions minus
  // `origin` (3 floats, may be null). Count cut to 2^31 - 1.
  void upload_soa_world(int device, cudaStream_t stream, const float* px, const float* py, const float* pz,
                        const float* vx, const float* vy, const float* vz, uint64_t count, const float* origin);
  // Particles from interleaved xyz arrays (velocities optional).
  void upload_interleaved_world(int device, cudaStream_t stream, const float* pos_xyz, const float* vel_xyz,
                                uint64_t count, const float* origin);
  // Per-particle scales, kept across particle uploads; null or empty clears them.
  void upload_pscale(int device, cudaStream_t stream, const float* pscale, uint64_t count);
  // A ready level set of nx * ny * nz cells; particles, velocities and history untouched.
  void upload_phi_only(int device, cudaStream_t stream, const float* phi, int nx, int ny, int nz, float dx);
  // Level set from the held particles, then face velocities with history.
  void reconstruct_phi_and_mac_vel(int device, cudaStream_t stream, int nx, int ny, int nz, float dx);
  // Face velocities from the held particles into the current slot, outside the history;
  // needs particles with velocities, otherwise only marks the velocities invalid.
  void reconstruct_mac_vel_only(int device, cudaStream_t stream, int nx, int ny, int nz, float dx);
  // Level set and face velocities from dense cell-centred host grids (velocities optional,
  // all three or none), with history. Drops held particles and scales.
  void upload_dense_fields(int device, cudaStream_t stream, const float* phi, const float* vx, const float* vy,
                           const float* vz, int nx, int ny, int nz, float dx);

  int num_particles() const;
  bool has_mac_vel() const;
  int grid_nx() const;
  int grid_ny() const;
  int grid_nz() const;
  float grid_dx() const;

  // Position and level-set buffers, whatever they hold (null without them).
  const float* d_px() const;
  const float* d_py() const;
  const float* d_pz() const;
  const float* d_phi() const;
  // Scales while held, else null.
  const float* d_pscale() const;
  // Current and previous face velocities and current flags while has_mac_vel(), else null.
  const float* d_u() const;
  const float* d_v() const;
  const float* d_w() const;
  const float* d_u_old() const;
  const float* d_v_old() const;
  const float* d_w_old() const;
  const uint8_t* d_flags_u() const;
  const uint8_t* d_flags_v() const;
  const uint8_t* d_flags_w() const;

  struct Impl;

 private:
  Impl* ensure_impl(int device, cudaStream_t stream);
  std::unique_ptr<Impl> impl_;
};

// The shared face stage: splat of particle velocities onto the faces (when `count` > 0 and
// all three velocity arrays are given), normalisation with flags (3 where `keep_prev` and the
// previous flag is valid), then three extrapolation passes with the weight buffers and the
// temporary flags as scratch. All arrays are device arrays of the grid's face counts.
void recon_run_mac_splat_and_extrap(int count, int nx, int ny, int nz, float dx, const float* px, const float* py,
                                    const float* pz, const float* vx, const float* vy, const float* vz,
                                    bool keep_prev, const uint8_t* prev_flags_u, const uint8_t* prev_flags_v,
                                    const uint8_t* prev_flags_w, float* u, float* v, float* w, float* weight_u,
                                    float* weight_v, float* weight_w, uint8_t* flags_u, uint8_t* flags_v,
                                    uint8_t* flags_w, uint8_t* flags_tmp_u, uint8_t* flags_tmp_v,
                                    uint8_t* flags_tmp_w, cudaStream_t stream);
