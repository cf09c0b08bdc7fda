// The frame-file engine: writes .oxc frames in the background and reads them back.
//
// A write is split in two. The caller's thread captures a frame into a staging slot of a
// small ring (device-to-host copies on the engine's own copy stream) and queues it; one
// worker thread per engine waits for the slot's copies, writes the file (temporary name, then
// rename) and frees the slot. Reads are synchronous and fill an OndrixCacheFrameView from
// arrays that the engine owns. Cache objects configure an engine and write and read through
// it; whitewater and mesher objects only read (no worker, no stream).
//
// src/core/cache/ holds the frame files: this engine and its capture, the .oxc format, the
// PLY reader and writer and UTF-8 paths.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/cache/ondrix_cache_format.h"
#include "core/device/ondrix_cuda_check.h"
#include "ondrix_core.h"

// A grid of cells: counts per axis, cell size and low corner.
struct CellGrid {
  int32_t nx = 0, ny = 0, nz = 0;
  float dx = 0.0f;
  float origin[3] = {0.0f, 0.0f, 0.0f};
};

// The grid a read frame lies on: its cell size (0.02 m where the header has no usable one)
// and its cell counts, taken from its extent on an axis where the header has none.
CellGrid cached_frame_grid(const OndrixCacheFrameView& frame);

namespace oxc {
// The refusal of a write or read on an engine without a folder.
constexpr const char* kNoFolder = "OndrixCache directory is empty.";
// Milliseconds since `start` on the steady clock (nanoseconds / 10^6).
inline double ms_since(std::chrono::steady_clock::time_point start) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
  return static_cast<double>(ns.count()) / 1e6;
}
}  // namespace oxc

enum OxcSlotState : int32_t {
  OXC_SLOT_FREE = 0,       // available
  OXC_SLOT_CAPTURING = 1,  // a caller is filling it
  OXC_SLOT_QUEUED = 2,     // in the write queue or being written
};

// One captured frame. Particle positions are relative to the grid corner; the mesh is in
// world space. Owned by the ring; its arrays belong to the capturing caller while it is
// CAPTURING and to the worker while it is QUEUED.
struct OxcRingSlot {
  int32_t state = OXC_SLOT_FREE;
  cudaEvent_t event = nullptr;  // recorded on the copy stream after the slot's copies
  std::string path;

  int32_t frame_idx = 0;
  float time = 0.0f;
  float dx = 0.0f;
  int32_t nx = 0, ny = 0, nz = 0;
  float origin[3] = {0, 0, 0};
  float extent[3] = {0, 0, 0};
  uint32_t flags = 0;
  float particle_radius = 0.0f;
  float ww_particle_radius = 0.0f;
  int32_t boundary_mask = oxc::kDefaultBoundaryMask;
  bool narrow_band = false;
  float nb_outer_width = oxc::kDefaultNbOuterWidth;
  uint32_t signature = 0;  // the caller's mark, stored in the header
  bool has_phi = false;
  PinnedHostSlab phi;
  // The solver's grids (OXC_HAS_LIQUID_GRIDS): the three face velocities, their stashes, the
  // three flag arrays and, without the phi block, the level set, back to back in one slab.
  bool has_liquid = false;
  float gravity_y = 0.0f;
  PinnedHostSlab liquid;

  int64_t flip_count = 0;
  bool flip_has_age = false;
  PinnedHostSlab flip_px, flip_py, flip_pz, flip_vx, flip_vy, flip_vz, flip_id_lo, flip_id_hi, flip_age;

  int64_t ww_count = 0;
  bool ww_has_ids = false;
  bool ww_has_extra = false;
  PinnedHostSlab ww_px, ww_py, ww_pz, ww_vx, ww_vy, ww_vz, ww_state, ww_life_left, ww_life, ww_id_lo, ww_id_hi,
      ww_pscale, ww_density;

  uint32_t mesh_vertex_count = 0;
  uint32_t mesh_triangle_count = 0;
  bool mesh_has_normals = false;
  bool mesh_has_velocity = false;
  bool mesh_has_smooth_mask = false;
  std::vector<float> mesh_positions, mesh_normals, mesh_velocities, mesh_speeds, mesh_smooth_mask;
  std::vector<uint32_t> mesh_triangles;

  OxcRingSlot() = default;
  OxcRingSlot(const OxcRingSlot&) = delete;
  OxcRingSlot& operator=(const OxcRingSlot&) = delete;
  ~OxcRingSlot();

  // Header values back to a new capture's state: zero counts, no channels, mask 63, outer
  // width 5.5. Keeps the slabs and the event.
  void reset_capture();
};

// What a frame capture reads from a fluid: its grid and header values and its solver's device
// particle arrays (positions relative to the grid corner), level set and stream. The id and
// age arrays and the level set may be null.
struct OxcFluidSource {
  int32_t nx = 0, ny = 0, nz = 0;
  float dx = 0.0f;
  float origin[3] = {0, 0, 0};  // world position of the grid's minimum corner
  float particle_radius = 0.0f;
  int32_t boundary_mask = oxc::kDefaultBoundaryMask;
  bool narrow_band = false;
  float nb_outer_width = oxc::kDefaultNbOuterWidth;
  bool mesh_output = false;  // the fluid builds a surface mesh (its mesher output mode is not 0)
  int32_t num_particles = 0;
  const float* d_p[3] = {nullptr, nullptr, nullptr};
  const float* d_v[3] = {nullptr, nullptr, nullptr};
  const uint32_t* d_id_lo = nullptr;
  const uint32_t* d_id_hi = nullptr;
  const float* d_age = nullptr;
  const float* d_phi = nullptr;  // nx*ny*nz cell-centred values
  // The solver's MAC grids as a whitewater reads them (all null before its first step):
  // face velocities, their pre-projection stash and face flags; and its vertical gravity.
  const float* d_vel[3] = {nullptr, nullptr, nullptr};
  const float* d_vel_old[3] = {nullptr, nullptr, nullptr};
  const uint8_t* d_flags[3] = {nullptr, nullptr, nullptr};
  float gravity_y = -9.81f;
  cudaStream_t stream = nullptr;  // the producer: every write to the arrays is ordered on it
};

// Where each array of a slot's liquid-grid slab starts (bytes), and its size: velocities
// (3), stashes (3), flags (3), then the level set when the slab holds it.
struct OxcLiquidSlabLayout {
  uint64_t vel[3], vel_old[3], flags[3], phi, bytes;
  OxcLiquidSlabLayout(int32_t nx, int32_t ny, int32_t nz, bool with_phi);
};

// What a frame capture or a PLY export reads from a whitewater object: its grid, settings and
// its solver's live particle range on the device (positions relative to the grid corner). Ids,
// pscale and density may be null; `stream` is the solver's stream, or the context's when the
// solver has none.
struct OxcWhitewaterSource {
  bool solver_ready = false;
  bool enabled = false;  // the descriptor's `enable`
  float particle_radius = 0.0f;
  float large_spray_fraction = 0.78f;  // share of spray particles a PLY export writes large
  float origin[3] = {0, 0, 0};
  int32_t nx = 0, ny = 0, nz = 0;
  float dx = 0.0f;
  int32_t boundary_mask = oxc::kDefaultBoundaryMask;
  int32_t live_count = 0;
  const float* d_p[3] = {nullptr, nullptr, nullptr};
  const float* d_v[3] = {nullptr, nullptr, nullptr};
  const uint8_t* d_state = nullptr;
  const float* d_life_left = nullptr;
  const float* d_life = nullptr;
  const uint32_t* d_seed = nullptr;
  const uint32_t* d_id_lo = nullptr;
  const uint32_t* d_id_hi = nullptr;
  const float* d_pscale = nullptr;
  const float* d_density = nullptr;
  cudaStream_t stream = nullptr;
};

class OndrixOxcCacheEngine {
 public:
  OndrixOxcCacheEngine();
  ~OndrixOxcCacheEngine();
  OndrixOxcCacheEngine(const OndrixOxcCacheEngine&) = delete;
  OndrixOxcCacheEngine& operator=(const OndrixOxcCacheEngine&) = delete;

  void init(int device, bool use_pinned);

  // Applies a cache descriptor: folder, prefix, channel switches, mode (clamped to 0..3) and
  // ring size (2 to 4). A change waits for the frames in flight; a change of folder or prefix
  // also resets the written-frame counters. A change that leaves the engine writing (mode
  // write or auto) removes the "<prefix>_<frame>.oxc.tmp" files that an interrupted writer
  // left in the folder. A prefix that is not a plain file name (it holds
  // a path separator or is "..") is refused with ONDRIX_ERR_INVALID_ARG and `error`, and
  // nothing changes. Throws OndrixCudaError when a new ring slot's event cannot be created.
  int configure(const OndrixCacheDesc& desc, std::string& error);

  // Waits until every accepted write has finished. Returns the first worker failure not yet
  // reported by a flush (and clears it), otherwise the result of the last finished write.
  // `failure` (optional) receives the text of the failure returned, or "" for 0: for a
  // worker failure its message, which names the frame's path and the system's reason.
  int flush(std::string* failure = nullptr);

  bool frame_exists(int frame_idx);
  // The signature in the header of frame `frame_idx` (0: written without one), once the
  // captures of that frame still in the ring are written. ONDRIX_ERR_INVALID_ARG for a
  // negative frame or an empty folder; the reader's failures for a missing file or a header
  // that is not a frame's (oxc::read_header).
  int frame_signature(int frame_idx, uint32_t& signature, std::string& error);
  int read_frame(int frame_idx, OndrixCacheFrameView* out, std::string& error);
  int read_file_path(const std::string& path, OndrixCacheFrameView* out, std::string& error);

  void fill_status(OndrixCacheStatus* out);
  int mode();
  bool cache_flip_enabled();
  bool cache_ww_enabled();
  bool cache_mesh_enabled();
  double last_write_ms();
  double last_enqueue_ms();
  // The message of the last write that failed in the worker ("" before the first failure).
  std::string last_write_error();
  std::string build_frame_path(int frame_idx);

  // Waits for every capture copy issued so far.
  void sync_copy_stream();
  // Writes every queued frame, stops the worker, releases the ring and the streams and
  // gives back the read arrays. The engine may be used again afterwards.
  void shutdown();

  // Narrow-band state and smooth mask of the last read (whitewater and mesher objects use
  // them). Read them only while no other read runs on this engine.
  int32_t last_boundary_mask() const { return last_boundary_mask_; }
  bool last_narrow_band() const { return last_narrow_band_; }
  float last_nb_outer_width() const { return last_nb_outer_width_; }
  const std::vector<float>& last_phi() const { return read_.phi; }
  const std::vector<float>& last_mesh_smooth_mask() const { return read_.mesh_smooth_mask; }
  // Whether the last read carried the solver's grids, its gravity, and the grids unpacked.
  bool last_has_liquid() const { return last_info_.has_liquid; }
  float last_liquid_gravity() const { return last_info_.liquid.gravity_y; }
  bool unpack_last_liquid(oxc::OxcDenseLiquid& out) const { return oxc::unpack_liquid_grids(last_info_, read_, out); }

  // Captures one frame and queues it for the worker, returning without waiting for the
  // copies or the disk (ondrix_cache_capture). The frame comes from a fluid (with its
  // whitewater and mesh when given), from a whitewater object alone, or from a mesh view alone;
  // `dx`, `origin` and `extent` (either may be null) are the header values of a mesh-only frame.
  // Device arrays are copied asynchronously on the copy stream, ordered after the producer's
  // earlier work, and the producer's later work waits for the copies. True when queued; false
  // with `result` and `error` set when nothing was queued. Its first step is check_write on the
  // mesh view it captures. `signature` goes into the frame's header as it is.
  bool enqueue_write(const OxcFluidSource* fluid, const OxcWhitewaterSource* ww, const OndrixMeshHostView* mesh,
                     int frame_idx, float time, OndrixResult& result, std::string& error, float dx = 0.0f,
                     const float* origin = nullptr, const float* extent = nullptr, uint32_t signature = 0);

  // The refusals of a frame write that need no source, each ONDRIX_ERR_INVALID_ARG with its
  // text: a negative `frame_idx`, a non-finite `time`, a mesh view (null: none) that declares
  // vertices or triangles without the array to hold them or whose values the reader would
  // refuse (non-finite, or a triangle index at or above the vertex count), and an empty
  // folder. A refusal changes nothing, the status included. A caller with work of its own
  // before enqueue_write (bringing a fluid up to date) runs this first, so that a write that is
  // refused has touched nothing.
  bool check_write(int frame_idx, float time, const OndrixMeshHostView* mesh, OndrixResult& result,
                   std::string& error);

  // The two halves of a capture around the caller's own filling of a slot.
  //
  // claim_slot: with an empty folder fails with -1, the status as it was; creates the stream,
  // events, ring and worker on first use (failure: -6 with the CUDA text); waits for a free
  // slot (lowest index first), marks it CAPTURING for `frame_idx` with its final path and
  // counts it as pending. Returns the slot index, or -1 with `result` and `error` set.
  int claim_slot(int frame_idx, OndrixResult& result, std::string& error);
  // The claimed slot; only its claimer may touch it until it is queued or abandoned.
  OxcRingSlot& slot(int index) { return *ring_[static_cast<size_t>(index)]; }
  // Queues a filled slot for the worker; `enqueue_ms` becomes last_enqueue_ms.
  void queue_slot(int index, double enqueue_ms);
  // Frees a slot whose capture failed; `code` becomes last_result, `error` its text.
  void abandon_slot(int index, OndrixResult code, const std::string& error);
  cudaStream_t copy_stream() const { return copy_stream_; }
  cudaEvent_t order_event() const { return order_event_; }
  int ring_slot_count();  // configured ring size
  size_t ring_size();      // slots allocated (0 before the first write)
  int device() const { return device_; }
  bool use_pinned() const { return use_pinned_; }

 private:
  bool ensure_async_resources_locked_free(std::string& error);
  void release_async_resources();
  void destroy_async_locked() noexcept;
  std::unique_ptr<OxcRingSlot> make_slot();
  void worker_loop();
  void write_slot(OxcRingSlot& slot);
  std::string build_frame_path_locked(int frame_idx) const;
  // Waits (under `lock` on state_mutex_) until no slot in the ring holds `frame_idx`.
  void wait_for_frame_locked(std::unique_lock<std::mutex>& lock, int frame_idx);

  // Settings (state_mutex_).
  int device_ = 0;
  bool use_pinned_ = true;
  int mode_ = 0;
  std::string directory_;
  std::string prefix_ = "ondrix";
  bool cache_flip_ = true;
  bool cache_ww_ = true;
  bool cache_mesh_ = true;
  int ring_slot_count_ = 3;

  // Asynchronous resources (state_mutex_).
  cudaStream_t copy_stream_ = nullptr;
  cudaEvent_t order_event_ = nullptr;
  bool async_ready_ = false;
  bool stop_requested_ = false;
  std::thread writer_thread_;

  std::mutex state_mutex_;
  std::condition_variable queue_cv_;
  std::condition_variable slot_free_cv_;
  std::condition_variable idle_cv_;
  std::vector<std::unique_ptr<OxcRingSlot>> ring_;
  std::vector<int32_t> write_queue_;  // FIFO of slot indices

  // Counters (state_mutex_).
  int32_t pending_ = 0;
  int32_t frames_written_ = 0;
  int32_t frames_failed_ = 0;
  int32_t last_result_ = 0;
  int32_t unreported_failure_ = 0;  // first worker failure since the last flush that returned one
  std::string unreported_failure_text_;
  double last_write_ms_ = 0.0;
  double last_read_ms_ = 0.0;
  double last_enqueue_ms_ = 0.0;
  uint64_t last_frame_bytes_ = 0;
  uint64_t total_bytes_ = 0;
  std::string last_write_error_;   // the last worker failure's text
  std::string last_result_text_;   // the text of a failed last_result

  // Worker only.
  oxc::OxcWriteScratch write_scratch_;

  // Reads (read_mutex_).
  std::mutex read_mutex_;
  oxc::OxcReadBuffers read_;
  int32_t last_boundary_mask_ = oxc::kDefaultBoundaryMask;
  bool last_narrow_band_ = false;
  float last_nb_outer_width_ = oxc::kDefaultNbOuterWidth;
  oxc::OxcReadInfo last_info_;
};
