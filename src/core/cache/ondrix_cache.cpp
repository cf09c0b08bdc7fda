// The frame-file engine: settings, staging ring, background writer and synchronous reads of
// .oxc frames (the file format itself is in ondrix_cache_format).
#include "core/cache/ondrix_cache.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <new>

#include "core/cache/ondrix_cache_frame_grid.h"
#include "core/device/ondrix_checked_product.h"

namespace {

constexpr const char* kUnit = "src/core/cache/ondrix_cache";

// Maps the requested slot count to 2 to 4 slots: 0 or a negative value gives 3, 1 gives 2, 2 to 4
// stay as they are, and 9 gives 4.
int normalise_ring_slots(int32_t requested) {
  if (requested < 1) return 3;
  if (requested == 1) return 2;
  return std::min<int32_t>(requested, 4);
}

// A prefix names files inside the cache folder: no separators, and not the parent folder.
bool prefix_is_plain_name(const std::string& prefix) {
  if (prefix.find('/') != std::string::npos || prefix.find('\\') != std::string::npos) return false;
  // The comparison is with the whole name, so a prefix such as "a..b" passes while ".." alone is
  // refused.
  return prefix != "..";
}

}  // namespace

// Rebuilds the cell grid of a frame that was read. Positive stored cell counts win; an axis whose
// count is zero or negative gets its count from the extent and the cell size.
CellGrid cached_frame_grid(const OndrixCacheFrameView& frame) {
  CellGrid g;
  // The comparison with zero rejects NaN, zero and negative sizes, and isfinite rejects infinity;
  // 0.02 then takes their place. This has to come first, because the loop passes g.dx on to derive
  // missing counts.
  g.dx = frame.dx > 0.0f && std::isfinite(frame.dx) ? frame.dx : 0.02f;
  const int32_t file_n[3] = {frame.nx, frame.ny, frame.nz};
  int32_t* n[3] = {&g.nx, &g.ny, &g.nz};
  for (int a = 0; a < 3; ++a) {
    *n[a] = file_n[a] > 0 ? file_n[a] : grid_cells_for_extent(frame.extent[a], g.dx);
    g.origin[a] = frame.origin[a];
  }
  return g;
}

// ---------------------------------------------------------------------------------------------
// Ring slots

OxcRingSlot::~OxcRingSlot() {
  // The event is null when its creation failed, and then there is nothing to destroy. A destructor
  // cannot report an error, so the result is dropped.
  if (event != nullptr) discard_cuda_failure(cudaEventDestroy(event));
}

// Computes byte offsets into one slab: three velocity arrays, three old velocity arrays, three
// flag arrays, then the optional level set. With 12 faces per axis and 8 cells, velocities start
// at 0, 48 and 96, old velocities at 144, 192 and 240, flags at 288, 300 and 312, and phi at 328,
// for 360 bytes in all.
OxcLiquidSlabLayout::OxcLiquidSlabLayout(int32_t nx, int32_t ny, int32_t nz, bool with_phi) {
  uint64_t faces[3], cells = 0;
  oxc::liquid_face_counts(nx, ny, nz, faces, cells);
  uint64_t at = 0;
  for (int a = 0; a < 3; ++a) vel[a] = at, at += faces[a] * 4;
  for (int a = 0; a < 3; ++a) vel_old[a] = at, at += faces[a] * 4;
  for (int a = 0; a < 3; ++a) flags[a] = at, at += faces[a];
  // Flags take one byte per face, so their end can fall on any offset; 324 becomes 328 here, which
  // keeps the floats that follow aligned.
  at = oxc::align8(at);
  phi = at;
  // Without a level set, phi still holds an offset, but it equals the slab's size and must not be
  // read through.
  bytes = at + (with_phi ? cells * 4 : 0);
}

// Clears what the last frame left in the slot. Particle, level set and liquid buffers are not
// touched, so their old contents stay there, and only the zeroed counts and false flags keep
// write_slot from using them. The event, path and state are left to the other methods.
void OxcRingSlot::reset_capture() {
  frame_idx = 0;
  time = 0.0f;
  dx = 0.0f;
  nx = ny = nz = 0;
  for (int a = 0; a < 3; ++a) origin[a] = extent[a] = 0.0f;
  flags = 0;
  particle_radius = 0.0f;
  ww_particle_radius = 0.0f;
  boundary_mask = oxc::kDefaultBoundaryMask;
  narrow_band = false;
  nb_outer_width = oxc::kDefaultNbOuterWidth;
  signature = 0;
  has_phi = false;
  has_liquid = false;
  gravity_y = 0.0f;
  flip_count = 0;
  flip_has_age = false;
  ww_count = 0;
  ww_has_ids = false;
  ww_has_extra = false;
  mesh_vertex_count = 0;
  mesh_triangle_count = 0;
  mesh_has_normals = mesh_has_velocity = mesh_has_smooth_mask = false;
  // Clearing a vector keeps its capacity, so a slot that is used again can take a mesh of similar
  // size without a new allocation.
  mesh_positions.clear();
  mesh_normals.clear();
  mesh_velocities.clear();
  mesh_speeds.clear();
  mesh_smooth_mask.clear();
  mesh_triangles.clear();
}

// Makes a slot for configure when it enlarges a live ring. The first build of the ring creates its
// slots in its own loop instead, where a failure becomes an error text and a teardown.
std::unique_ptr<OxcRingSlot> OndrixOxcCacheEngine::make_slot() {
  auto slot = std::make_unique<OxcRingSlot>();
  cudaEvent_t ev = nullptr;
  ONDRIX_CUDA_CHECK_AT(cudaEventCreateWithFlags(&ev, cudaEventDisableTiming), kUnit);
  slot->event = ev;
  return slot;
}

// ---------------------------------------------------------------------------------------------
// Settings

OndrixOxcCacheEngine::OndrixOxcCacheEngine() = default;

OndrixOxcCacheEngine::~OndrixOxcCacheEngine() { shutdown(); }

// Only stores the choices. The CUDA resources are created by the first claim_slot, which then uses
// the device set here.
void OndrixOxcCacheEngine::init(int device, bool use_pinned) {
  std::lock_guard<std::mutex> lock(state_mutex_);
  device_ = device;
  use_pinned_ = use_pinned;
}

// Applies new settings between frames: it waits until no capture or write is pending, then swaps
// everything under one lock, so a frame is captured and written under one set of settings.
int OndrixOxcCacheEngine::configure(const OndrixCacheDesc& desc, std::string& error) {
  error.clear();
  const std::string directory = desc.directory_utf8 != nullptr ? desc.directory_utf8 : "";
  // A null or an empty prefix becomes "ondrix", so the check below and the comparison with the
  // current settings see the name that is really used.
  const std::string prefix =
      (desc.prefix_utf8 != nullptr && desc.prefix_utf8[0] != '\0') ? desc.prefix_utf8 : "ondrix";
  if (!prefix_is_plain_name(prefix)) {
    error = "OndrixCacheDesc: prefix_utf8 must be a file name without path separators or \"..\".";
    return ONDRIX_ERR_INVALID_ARG;
  }
  const bool flip = desc.cache_flip != 0;
  const bool ww = desc.cache_ww != 0;
  const bool mesh = desc.cache_mesh != 0;
  const int ring_count = normalise_ring_slots(desc.ring_slots);

  std::unique_lock<std::mutex> lock(state_mutex_);
  // Clamped before the comparison, so a repeated out-of-range mode counts as unchanged: 7 is
  // stored as 3 and matches 3 the next time.
  const int mode = std::clamp<int32_t>(desc.mode, 0, 3);
  // Repeating the same settings returns without waiting for the writer, so a caller may do so for
  // each frame without stalling on the disk.
  if (mode == mode_ && directory == directory_ && prefix == prefix_ && flip == cache_flip_ && ww == cache_ww_ &&
      mesh == cache_mesh_ && ring_count == ring_slot_count_) {
    return 0;
  }
  // The lock is given up only inside this wait, so no slot is claimed before the ring is
  // resized below.
  idle_cv_.wait(lock, [this] { return pending_ == 0; });
  // Both changes must be worked out before the members are overwritten below.
  const bool location_changed = directory != directory_ || prefix != prefix_;
  const bool ring_changed = ring_count != ring_slot_count_;
  mode_ = mode;
  directory_ = directory;
  prefix_ = prefix;
  cache_flip_ = flip;
  cache_ww_ = ww;
  cache_mesh_ = mesh;
  ring_slot_count_ = ring_count;
  // The written count and byte totals belong to one folder and prefix, so a change of mode or
  // streams alone keeps them. The failure count and a failure not yet returned by flush survive
  // even a new location.
  if (location_changed) {
    frames_written_ = 0;
    last_result_ = 0;
    last_result_text_.clear();
    last_frame_bytes_ = 0;
    total_bytes_ = 0;
  }
  // Temporary files of this prefix that no live writer holds are leftovers of a writer that
  // stopped mid-frame (no write of this engine is in flight, and none can start while the
  // lock is held); those of writers still running stay.
  const bool writes = mode == ONDRIX_CACHE_MODE_WRITE || mode == ONDRIX_CACHE_MODE_AUTO;
  if (writes && !directory_.empty()) oxc::remove_stale_temporaries(directory_, prefix_);
  // Before the first capture there is no ring to resize; ensure_async_resources_locked_free builds
  // it later from ring_slot_count_.
  if (ring_changed && async_ready_) {
    discard_cuda_failure(cudaSetDevice(device_));  // a slot event then fails and reports it
    // Shrinking destroys slots from the end. That needs the wait above: with pending_ at zero, no
    // slot is being captured, queued or written.
    if (ring_.size() > static_cast<size_t>(ring_count)) ring_.resize(static_cast<size_t>(ring_count));
    while (ring_.size() < static_cast<size_t>(ring_count)) ring_.push_back(make_slot());
    // A thread blocked in claim_slot has not yet raised pending_, so it can still be waiting here,
    // and an added slot may be the one it needs.
    slot_free_cv_.notify_all();
  }
  return 0;
}

int OndrixOxcCacheEngine::mode() {
  std::lock_guard<std::mutex> lock(state_mutex_);
  return mode_;
}
bool OndrixOxcCacheEngine::cache_flip_enabled() {
  std::lock_guard<std::mutex> lock(state_mutex_);
  return cache_flip_;
}
bool OndrixOxcCacheEngine::cache_ww_enabled() {
  std::lock_guard<std::mutex> lock(state_mutex_);
  return cache_ww_;
}
bool OndrixOxcCacheEngine::cache_mesh_enabled() {
  std::lock_guard<std::mutex> lock(state_mutex_);
  return cache_mesh_;
}
double OndrixOxcCacheEngine::last_write_ms() {
  std::lock_guard<std::mutex> lock(state_mutex_);
  return last_write_ms_;
}
double OndrixOxcCacheEngine::last_enqueue_ms() {
  std::lock_guard<std::mutex> lock(state_mutex_);
  return last_enqueue_ms_;
}
std::string OndrixOxcCacheEngine::last_write_error() {
  std::lock_guard<std::mutex> lock(state_mutex_);
  return last_write_error_;
}

int OndrixOxcCacheEngine::ring_slot_count() {
  std::lock_guard<std::mutex> lock(state_mutex_);
  return ring_slot_count_;
}
size_t OndrixOxcCacheEngine::ring_size() {
  std::lock_guard<std::mutex> lock(state_mutex_);
  return ring_.size();
}

// The caller must hold state_mutex_, which guards the folder and prefix. Methods that already hold
// it use this form, since locking the same mutex again through build_frame_path would deadlock.
std::string OndrixOxcCacheEngine::build_frame_path_locked(int frame_idx) const {
  return oxc::join_path(directory_, oxc::frame_file_name(prefix_, frame_idx));
}

std::string OndrixOxcCacheEngine::build_frame_path(int frame_idx) {
  std::lock_guard<std::mutex> lock(state_mutex_);
  return build_frame_path_locked(frame_idx);
}

void OndrixOxcCacheEngine::fill_status(OndrixCacheStatus* out) {
  if (out == nullptr) return;
  std::lock_guard<std::mutex> lock(state_mutex_);
  // Zeroes the whole struct first, so fields not assigned below read as zero and not as the
  // caller's old memory.
  std::memset(out, 0, sizeof(*out));
  out->struct_size = sizeof(OndrixCacheStatus);
  // Counts claimed slots, so a frame that is still being captured is included along with those
  // queued or being written.
  out->queued = pending_;
  out->oxc_queued = pending_;
  out->written = frames_written_;
  out->oxc_written = frames_written_;
  out->failed = frames_failed_;
  out->last_result = last_result_;
  out->oxc_last_result = last_result_;
  out->last_write_ms = last_write_ms_;
  out->last_frame_bytes = last_frame_bytes_;
  out->last_read_ms = last_read_ms_;
  out->last_enqueue_ms = last_enqueue_ms_;
  out->total_bytes = total_bytes_;
}

// ---------------------------------------------------------------------------------------------
// Asynchronous resources and the worker

bool OndrixOxcCacheEngine::ensure_async_resources_locked_free(std::string& error) {
  // The caller holds state_mutex_. Once the resources exist this is the only step, and after a
  // failure the next claim tries the whole setup again.
  if (async_ready_) return true;
  // Each failure is reported in `error` and taken off the thread's last error here, so that
  // it does not fail a later call's check a second time.
  cudaError_t err = discard_cuda_failure(cudaSetDevice(device_));
  if (err != cudaSuccess) {
    error = std::string("cudaSetDevice failed in OndrixOxcCacheEngine: ") + cudaGetErrorString(err);
    return false;
  }
  if (copy_stream_ == nullptr) {
    // A non-blocking stream does not synchronise implicitly with the default stream, so the order
    // between the copies and other device work has to be set explicitly.
    err = discard_cuda_failure(cudaStreamCreateWithFlags(&copy_stream_, cudaStreamNonBlocking));
    if (err != cudaSuccess) {
      copy_stream_ = nullptr;
      error = std::string("cudaStreamCreateWithFlags failed: ") + cudaGetErrorString(err);
      destroy_async_locked();
      return false;
    }
  }
  if (order_event_ == nullptr) {
    err = discard_cuda_failure(cudaEventCreateWithFlags(&order_event_, cudaEventDisableTiming));
    if (err != cudaSuccess) {
      order_event_ = nullptr;
      error = std::string("cudaEventCreateWithFlags failed: ") + cudaGetErrorString(err);
      destroy_async_locked();
      return false;
    }
  }
  ring_.clear();
  for (int i = 0; i < ring_slot_count_; ++i) {
    auto slot = std::make_unique<OxcRingSlot>();
    err = discard_cuda_failure(cudaEventCreateWithFlags(&slot->event, cudaEventDisableTiming));
    if (err != cudaSuccess) {
      // Nulling the handle keeps the slot's destructor from destroying an event that was never
      // created.
      slot->event = nullptr;
      error = std::string("cudaEventCreateWithFlags(slot) failed: ") + cudaGetErrorString(err);
      destroy_async_locked();
      return false;
    }
    ring_.push_back(std::move(slot));
  }
  // Must be cleared before the thread starts: with the flag still set and an empty queue, the
  // worker would return at once and queued frames would never be written.
  stop_requested_ = false;
  try {
    // The caller still holds state_mutex_, so the new thread stops at its first lock until the
    // claim waits or returns.
    writer_thread_ = std::thread(&OndrixOxcCacheEngine::worker_loop, this);
  } catch (const std::exception& e) {
    error = std::string("Failed starting the cache writer thread: ") + e.what();
    destroy_async_locked();
    return false;
  }
  // Set last, so a failure in an earlier step leaves it false.
  async_ready_ = true;
  return true;
}

// Takes down a full or a half-built set of resources, hence the null checks. The worker must have
// ended or never started, because the slots it would write from are freed here.
void OndrixOxcCacheEngine::destroy_async_locked() noexcept {
  discard_cuda_failure(cudaSetDevice(device_));
  // Copies still running write into the slots' buffers, so the stream has to finish before the
  // ring is cleared.
  if (copy_stream_ != nullptr) discard_cuda_failure(cudaStreamSynchronize(copy_stream_));
  ring_.clear();
  write_queue_.clear();
  if (order_event_ != nullptr) discard_cuda_failure(cudaEventDestroy(order_event_));
  if (copy_stream_ != nullptr) discard_cuda_failure(cudaStreamDestroy(copy_stream_));
  order_event_ = nullptr;
  copy_stream_ = nullptr;
  async_ready_ = false;
  stop_requested_ = false;
}

void OndrixOxcCacheEngine::release_async_resources() {
  std::thread worker;
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    if (writer_thread_.joinable()) {
      stop_requested_ = true;
      // The thread object is moved out under the lock and joined after the lock is released. The
      // worker needs the same mutex to take and finish frames, so joining while holding it would
      // deadlock. On a second call nothing is joinable and the join is skipped.
      worker = std::move(writer_thread_);
    }
  }
  queue_cv_.notify_all();
  if (worker.joinable()) worker.join();  // the worker drains the queue first
  std::lock_guard<std::mutex> lock(state_mutex_);
  destroy_async_locked();
}

// Takes one queued slot at a time, in the order queued, and writes it without holding the lock so
// that captures can go on.
void OndrixOxcCacheEngine::worker_loop() {
  discard_cuda_failure(cudaSetDevice(device_));  // the slot's event wait reports a device failure
  for (;;) {
    OxcRingSlot* slot = nullptr;
    {
      std::unique_lock<std::mutex> lock(state_mutex_);
      // A stop request alone does not end the loop: with slots 2 and 0 still queued, both are
      // written before the empty queue lets the thread return.
      queue_cv_.wait(lock, [this] { return !write_queue_.empty() || stop_requested_; });
      if (write_queue_.empty()) return;  // stop requested and nothing left to write
      const int32_t index = write_queue_.front();
      write_queue_.erase(write_queue_.begin());
      if (index >= 0 && static_cast<size_t>(index) < ring_.size() && ring_[static_cast<size_t>(index)]) {
        // The pointer stays valid after the lock is released, because the slot still counts in
        // pending_ and configure does not resize the ring until that reaches zero.
        slot = ring_[static_cast<size_t>(index)].get();
      }
    }
    if (slot != nullptr) write_slot(*slot);
  }
}

// Turns a captured slot into a file on the worker thread, then frees the slot and records the
// outcome. The contents are read without the lock, which works because claim_slot hands out only
// free slots.
void OndrixOxcCacheEngine::write_slot(OxcRingSlot& s) {
  const auto start = std::chrono::steady_clock::now();
  int result = 0;
  uint64_t bytes = 0;
  std::string error;
  // Wait for the slot's device copies: particles and the level set. A mesh-only slot was
  // filled on the host.
  const bool device_data = s.flip_count > 0 || s.ww_count > 0 || s.has_phi || s.has_liquid;
  if (device_data && s.event != nullptr) {
    const cudaError_t err = cudaEventSynchronize(s.event);
    if (err != cudaSuccess) {
      result = ONDRIX_ERR_CUDA_FAILURE;
      error = std::string("cudaEventSynchronize failed: ") + cudaGetErrorString(err);
    }
  }
  if (result == 0) {
    try {
      // Holds pointers into the slot and no copies, so the slot must stay unclaimed until
      // write_frame returns.
      oxc::OxcFrameData fr;
      oxc::copy_frame_grid(s, fr);
      fr.flags = s.flags;
      fr.boundary_mask = s.boundary_mask;
      fr.narrow_band = s.narrow_band;
      fr.nb_outer_width = s.nb_outer_width;
      fr.signature = s.signature;
      fr.phi = s.has_phi ? s.phi.as<const float>() : nullptr;

      // A negative count is treated as no particles, since converting it directly to unsigned
      // would give a huge number.
      fr.flip_count = s.flip_count > 0 ? static_cast<uint64_t>(s.flip_count) : 0;
      if (fr.flip_count > 0) {
        fr.flip_p[0] = s.flip_px.as<float>();
        fr.flip_p[1] = s.flip_py.as<float>();
        fr.flip_p[2] = s.flip_pz.as<float>();
        fr.flip_v[0] = s.flip_vx.as<const float>();
        fr.flip_v[1] = s.flip_vy.as<const float>();
        fr.flip_v[2] = s.flip_vz.as<const float>();
        fr.flip_id_lo = s.flip_id_lo.as<const uint32_t>();
        fr.flip_id_hi = s.flip_id_hi.as<const uint32_t>();
        fr.flip_age = s.flip_has_age ? s.flip_age.as<const float>() : nullptr;
      }
      fr.ww_count = s.ww_count > 0 ? static_cast<uint64_t>(s.ww_count) : 0;
      if (fr.ww_count > 0) {
        fr.ww_p[0] = s.ww_px.as<float>();
        fr.ww_p[1] = s.ww_py.as<float>();
        fr.ww_p[2] = s.ww_pz.as<float>();
        fr.ww_v[0] = s.ww_vx.as<const float>();
        fr.ww_v[1] = s.ww_vy.as<const float>();
        fr.ww_v[2] = s.ww_vz.as<const float>();
        fr.ww_state = s.ww_state.as<const uint8_t>();
        fr.ww_life_left = s.ww_life_left.as<const float>();
        fr.ww_life = s.ww_life.as<const float>();
        if (s.ww_has_ids) {
          fr.ww_id_lo = s.ww_id_lo.as<const uint32_t>();
          fr.ww_id_hi = s.ww_id_hi.as<const uint32_t>();
        }
        if (s.ww_has_extra) {
          fr.ww_pscale = s.ww_pscale.as<const float>();
          fr.ww_density = s.ww_density.as<const float>();
        }
      }
      fr.mesh_vertex_count = s.mesh_vertex_count;
      fr.mesh_triangle_count = s.mesh_triangle_count;
      fr.mesh_positions = oxc::ptr_or_null(s.mesh_positions);
      fr.mesh_triangles = oxc::ptr_or_null(s.mesh_triangles);
      if (s.mesh_has_normals) fr.mesh_normals = oxc::ptr_or_null(s.mesh_normals);
      if (s.mesh_has_velocity) {
        fr.mesh_velocities = oxc::ptr_or_null(s.mesh_velocities);
        fr.mesh_speeds = oxc::ptr_or_null(s.mesh_speeds);
      }
      if (s.mesh_has_smooth_mask) fr.mesh_smooth_mask = oxc::ptr_or_null(s.mesh_smooth_mask);

      // Declared outside the branch because fr.liquid points at it, and it must live until
      // write_frame has finished.
      oxc::OxcLiquidGridsView liquid;
      if (s.has_liquid) {
        // The offsets are recomputed from the grid size, so the arguments must describe the slab
        // as it was filled. When the slot has its own phi buffer, the slab carries no level set,
        // and liquid.phi stays null below.
        const OxcLiquidSlabLayout l(s.nx, s.ny, s.nz, !s.has_phi);
        const char* base = s.liquid.as<const char>();
        for (int a = 0; a < 3; ++a) {
          liquid.vel[a] = reinterpret_cast<const float*>(base + l.vel[a]);
          liquid.vel_old[a] = reinterpret_cast<const float*>(base + l.vel_old[a]);
          liquid.flags[a] = reinterpret_cast<const uint8_t*>(base + l.flags[a]);
        }
        liquid.phi = s.has_phi ? nullptr : reinterpret_cast<const float*>(base + l.phi);
        liquid.gravity_y = s.gravity_y;
        fr.liquid = &liquid;
      }

      oxc::OxcHeader header;
      result = oxc::write_frame(s.path, fr, write_scratch_, &header, error);
      if (result == 0) bytes = header.file_size;
    } catch (const std::exception& e) {
      // An exception that left the thread function would end the process, so it becomes a failed
      // frame and the worker carries on with the next one.
      result = ONDRIX_ERR_IO_FAILURE;
      error = e.what();
    } catch (...) {
      result = ONDRIX_ERR_IO_FAILURE;
      error = "Failed writing .oxc file: " + s.path;
    }
  }
  // The time includes the wait for the device copies as well as the file write.
  const double ms = oxc::ms_since(start);

  std::lock_guard<std::mutex> lock(state_mutex_);
  // The state and pending_ change under one lock, so a waiter never sees the slot free while its
  // frame still counts as pending.
  s.state = OXC_SLOT_FREE;
  if (pending_ > 0) --pending_;
  last_write_ms_ = ms;
  if (result == 0) {
    ++frames_written_;
    last_result_ = 0;
    last_frame_bytes_ = bytes;
    total_bytes_ += bytes;
  } else {
    ++frames_failed_;
    last_result_ = result;
    last_write_error_ = error;
    last_result_text_ = error;
    // Only the first failure since the last report is kept. If frame 5 fails and frame 6 succeeds,
    // last_result_ is 0 again, but flush still returns the failure of frame 5.
    if (unreported_failure_ == 0) {
      unreported_failure_ = result;
      unreported_failure_text_ = error;
    }
  }
  // Two groups can be waiting: claim_slot for a free slot, and flush, configure and the readers
  // for frames to finish.
  slot_free_cv_.notify_all();
  idle_cv_.notify_all();
}

// ---------------------------------------------------------------------------------------------
// Capture halves

int OndrixOxcCacheEngine::claim_slot(int frame_idx, OndrixResult& result, std::string& error) {
  std::unique_lock<std::mutex> lock(state_mutex_);
  if (directory_.empty()) {  // a refusal: the status stays as it was
    result = ONDRIX_ERR_INVALID_ARG;
    error = oxc::kNoFolder;
    return -1;
  }
  if (!async_ready_ && !ensure_async_resources_locked_free(error)) {
    result = ONDRIX_ERR_CUDA_FAILURE;
    last_result_ = result;
    last_result_text_ = error;
    return -1;
  }
  int index = -1;
  // Blocks while all slots are busy, so a slow disk holds captures back and memory use does not
  // grow: with 3 slots, a fourth claim waits for the first of them to be freed.
  slot_free_cv_.wait(lock, [&] {
    for (size_t i = 0; i < ring_.size(); ++i) {
      if (ring_[i]->state == OXC_SLOT_FREE) {
        index = static_cast<int>(i);
        return true;
      }
    }
    return false;
  });
  // Looked up only after the wait, during which configure may have resized the ring.
  OxcRingSlot& s = *ring_[static_cast<size_t>(index)];
  s.path = build_frame_path_locked(frame_idx);
  s.state = OXC_SLOT_CAPTURING;
  // The reset also zeroes frame_idx, so the frame number has to be set after it.
  // wait_for_frame_locked finds a busy slot by that number.
  s.reset_capture();
  s.frame_idx = frame_idx;
  ++pending_;
  return index;
}

// Hands a filled slot to the worker. After this the capturing side must not touch the slot, since
// the worker may already be reading it.
void OndrixOxcCacheEngine::queue_slot(int index, double enqueue_ms) {
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    ring_[static_cast<size_t>(index)]->state = OXC_SLOT_QUEUED;
    last_enqueue_ms_ = enqueue_ms;
    write_queue_.push_back(index);
  }
  queue_cv_.notify_one();
}

// Gives back a claimed slot whose capture failed. The error becomes the last result, but neither
// the written nor the failed count changes, and a later successful write replaces it.
void OndrixOxcCacheEngine::abandon_slot(int index, OndrixResult code, const std::string& error) {
  std::lock_guard<std::mutex> lock(state_mutex_);
  ring_[static_cast<size_t>(index)]->state = OXC_SLOT_FREE;
  if (pending_ > 0) --pending_;
  last_result_ = code;
  last_result_text_ = error;
  slot_free_cv_.notify_all();
  idle_cv_.notify_all();
}

// ---------------------------------------------------------------------------------------------
// Waiting and reading

int OndrixOxcCacheEngine::flush(std::string* failure) {
  // Waits for all pending frames, then returns the first unreported write failure once. Without
  // one it returns the last result, so a failure that no later frame has replaced is returned
  // again by the next call.
  std::unique_lock<std::mutex> lock(state_mutex_);
  idle_cv_.wait(lock, [this] { return pending_ == 0; });
  if (unreported_failure_ != 0) {
    const int code = unreported_failure_;
    unreported_failure_ = 0;
    if (failure != nullptr) *failure = unreported_failure_text_;
    unreported_failure_text_.clear();
    return code;
  }
  if (failure != nullptr) *failure = last_result_ < 0 ? last_result_text_ : std::string();
  return last_result_;
}

// Waits only for slots that hold this frame. With frame 12 queued and frame 13 being captured, a
// query for 12 returns once 12 is done. The state is tested too, because a freed slot keeps its
// old frame number.
void OndrixOxcCacheEngine::wait_for_frame_locked(std::unique_lock<std::mutex>& lock, int frame_idx) {
  idle_cv_.wait(lock, [&] {
    for (const auto& s : ring_) {
      if (s->state != OXC_SLOT_FREE && s->frame_idx == frame_idx) return false;
    }
    return true;
  });
}

bool OndrixOxcCacheEngine::frame_exists(int frame_idx) {
  if (frame_idx < 0) return false;
  std::unique_lock<std::mutex> lock(state_mutex_);
  if (directory_.empty()) return false;
  wait_for_frame_locked(lock, frame_idx);
  const std::string path = build_frame_path_locked(frame_idx);
  // The disk is checked without the lock, so a slow folder does not hold up captures or the
  // worker.
  lock.unlock();
  return oxc::frame_file_present(path);
}

int OndrixOxcCacheEngine::frame_signature(int frame_idx, uint32_t& signature, std::string& error) {
  error.clear();
  if (frame_idx < 0) {
    error = "frame_idx must be >= 0.";
    return ONDRIX_ERR_INVALID_ARG;
  }
  std::unique_lock<std::mutex> lock(state_mutex_);
  if (directory_.empty()) {
    error = oxc::kNoFolder;
    return ONDRIX_ERR_INVALID_ARG;
  }
  wait_for_frame_locked(lock, frame_idx);
  const std::string path = build_frame_path_locked(frame_idx);
  lock.unlock();
  oxc::OxcHeader header;
  // Only the header is read, which makes this much cheaper than read_frame when just the signature
  // is wanted. On failure the caller's signature is left unchanged.
  const int rc = oxc::read_header(path, header, error);
  if (rc != 0) return rc;
  signature = header.signature;
  return 0;
}

int OndrixOxcCacheEngine::read_frame(int frame_idx, OndrixCacheFrameView* out, std::string& error) {
  error.clear();
  if (out == nullptr) {
    error = "out_view is NULL.";
    return ONDRIX_ERR_INVALID_ARG;
  }
  if (frame_idx < 0) {
    error = "frame_idx must be >= 0.";
    return ONDRIX_ERR_INVALID_ARG;
  }
  std::unique_lock<std::mutex> lock(state_mutex_);
  // Waits for all pending frames and not just this one, unlike frame_exists and frame_signature.
  idle_cv_.wait(lock, [this] { return pending_ == 0; });
  // Checked after the wait, because configure can change the folder while the wait has given up
  // the lock.
  if (directory_.empty()) {
    error = oxc::kNoFolder;
    return ONDRIX_ERR_INVALID_ARG;
  }
  const std::string path = build_frame_path_locked(frame_idx);
  // Must be released first: read_file_path locks state_mutex_ again to store the read time.
  lock.unlock();
  return read_file_path(path, out, error);
}

int OndrixOxcCacheEngine::read_file_path(const std::string& path, OndrixCacheFrameView* out, std::string& error) {
  error.clear();
  if (out == nullptr) {
    error = "out_view is NULL.";
    return ONDRIX_ERR_INVALID_ARG;
  }
  if (path.empty()) {
    error = "Cache file path is empty.";
    return ONDRIX_ERR_INVALID_ARG;
  }
  // Reads share the buffers in read_, so they run one at a time. Where both mutexes are held, this
  // one is taken first and state_mutex_ second; the reverse order elsewhere could deadlock.
  std::lock_guard<std::mutex> read_lock(read_mutex_);
  // Reset before the file is opened, so that after a failed read these values are the defaults and
  // not those of the frame read before.
  last_boundary_mask_ = oxc::kDefaultBoundaryMask;
  last_narrow_band_ = false;
  last_nb_outer_width_ = oxc::kDefaultNbOuterWidth;
  read_.phi.clear();
  read_.mesh_smooth_mask.clear();
  last_info_ = oxc::OxcReadInfo();
  const auto start = std::chrono::steady_clock::now();

  // Read into a local and stored only on success, so last_info_ stays empty after a failure.
  oxc::OxcReadInfo info;
  const int rc = oxc::read_file(path, read_, info, error);
  if (rc != 0) return rc;
  last_info_ = info;
  last_boundary_mask_ = info.boundary_mask;
  last_narrow_band_ = info.narrow_band;
  last_nb_outer_width_ = info.nb_outer_width;
  const double ms = oxc::ms_since(start);
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    last_read_ms_ = ms;
  }

  oxc::fill_frame_view(info, read_, ms, *out);
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Streams and teardown

void OndrixOxcCacheEngine::sync_copy_stream() {
  // The handle is copied under the lock and waited on outside it, so the worker can still finish
  // frames meanwhile. Before the first capture the handle stays null and there is nothing to wait
  // for.
  cudaStream_t stream = nullptr;
  int device = 0;
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    if (async_ready_) stream = copy_stream_;
    device = device_;
  }
  if (stream != nullptr) {
    // Only the wait is asked for here: a failure of the copies is reported by the writer's
    // wait for their slot.
    discard_cuda_failure(cudaSetDevice(device));
    discard_cuda_failure(cudaStreamSynchronize(stream));
  }
}

// Finishes pending frames, stops the worker, then frees the buffers. A repeated call, such as the
// destructor's after an explicit one, finds nothing pending and no thread to join.
void OndrixOxcCacheEngine::shutdown() {
  flush();
  release_async_resources();
  std::lock_guard<std::mutex> read_lock(read_mutex_);
  read_.release();
  last_info_ = oxc::OxcReadInfo();
  // The worker passes this buffer to write_frame without a lock, so it may be released only after
  // the join above.
  write_scratch_.release();
}
