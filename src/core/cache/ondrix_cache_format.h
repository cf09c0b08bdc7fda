// The .oxc frame file: one simulated frame (FLIP particles, live whitewater particles, a
// triangle mesh and a quantised narrow-band level set) with the grid metadata that places it
// in the world and the writer's 32-bit signature of what the frame was made from (0, as in
// files of earlier writers, for none). A 168-byte little-endian header is followed by up to five structure-of-arrays
// blocks (FLIP, whitewater, mesh, phi, liquid grids), each starting at a multiple of 8.
//
// The liquid-grid block (OXC_HAS_LIQUID_GRIDS) carries what a whitewater reads from the live
// solver near the liquid, exactly as the solver held it: its MAC face velocities, their
// pre-projection stash and face flags, its level set (unless the phi block holds it) and its
// vertical gravity. It stores the bricks of 4x4x4 cells that hold a face of a cell whose level
// set is not at its far value (the liquid and the cells within the solver's distance cap of it);
// beyond them the faces read as empty (flag 0, velocity 0) and the level set as its far value.
// It comes last, so readers that do not know it read the rest of the file unchanged.
//
// The writer lays a frame out and writes it under a temporary name of its own, forces it onto
// the disk and renames it over <path>, so a reader never sees a partial frame, two writers of
// one frame never write into the same file, and a frame reported as written survives a power
// loss. Every file-system call goes through ondrix_path_utf8, so
// UTF-8 paths name the same files on Linux and Windows. The reader validates everything it relies on:
// block lengths are checked against the counts (without overflow) and against the real file
// size before anything is allocated, so a crafted header cannot make it allocate more than
// the file holds. Pure host code: no device calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "ondrix_core.h"

namespace oxc {

constexpr uint32_t kMagic = 0x3143584Fu;  // "OXC1"
constexpr uint32_t kVersion = 1;
constexpr uint32_t kHeaderSize = 168;
constexpr uint32_t kNbTag = 0x4F51u;        // bits 16-31 of nb_word
constexpr int32_t kDefaultBoundaryMask = 63;  // all six walls closed
constexpr float kDefaultNbOuterWidth = 5.5f;  // cells
constexpr uint64_t kWwIdBase = 1000000000001ull;

enum OxcFlags : uint32_t {
  OXC_HAS_FLIP = 1u << 0,
  OXC_HAS_WW = 1u << 1,
  OXC_HAS_MESH = 1u << 2,
  OXC_MESH_NORMALS = 1u << 3,
  OXC_MESH_VELOCITY = 1u << 4,
  OXC_FLIP_AGE = 1u << 5,
  OXC_FLIP_PSCALE = 1u << 6,
  OXC_WW_EXTRA = 1u << 7,
  OXC_HAS_NB_PHI = 1u << 8,
  OXC_MESH_SMOOTH_MASK = 1u << 9,
  OXC_HAS_LIQUID_GRIDS = 1u << 10,
};

// The liquid-grid block: this header, the brick indices (uint32, ascending, padded to 8 bytes),
// then per brick of kLiquidBrick^3 entries, brick after brick within each array: u, v, w,
// u_old, v_old, w_old (float), the face flags (uint8: u in bits 0-1, v in bits 2-3, w in bits
// 4-5), and phi (float, only with kLiquidPhi). Bricks tile the (nx+1) x (ny+1) x (nz+1) face corners, x fastest; entry (i, j, k)
// holds u face (i, j, k), v face (i, j, k), w face (i, j, k) and cell (i, j, k) where they exist
// (0 elsewhere). Faces and cells outside the stored bricks are flag 0, velocity 0 and the level
// set `phi_fill` (the level set's largest value, its far value).
constexpr uint32_t kLiquidGridsTag = 0x3147584Cu;  // "LXG1"
constexpr uint32_t kLiquidBrick = 4;
constexpr uint32_t kLiquidBrickEntries = kLiquidBrick * kLiquidBrick * kLiquidBrick;
constexpr uint32_t kLiquidPhi = 1u;  // `contents` bit: the block stores the level set
struct OxcLiquidGridsHeader {
  uint32_t tag;
  uint32_t brick_edge;
  uint32_t brick_count;
  uint32_t contents;
  float gravity_y;
  float phi_fill;
  uint32_t reserved[2];
};
static_assert(sizeof(OxcLiquidGridsHeader) == 32, "OxcLiquidGridsHeader is 32 bytes");

// The solver's grids as a capture hands them to the writer and as a read gives them back,
// dense: faces in the solver's layouts, cells x fastest. `phi` may be null (the phi block
// holds the level set).
struct OxcLiquidGridsView {
  const float* vel[3] = {nullptr, nullptr, nullptr};
  const float* vel_old[3] = {nullptr, nullptr, nullptr};
  const uint8_t* flags[3] = {nullptr, nullptr, nullptr};
  const float* phi = nullptr;
  float gravity_y = -9.81f;
};

// Face counts of a grid per axis (u, v, w) and its cell count.
void liquid_face_counts(int32_t nx, int32_t ny, int32_t nz, uint64_t faces[3], uint64_t& cells);

// The header exactly as stored (the host is little-endian, so it is written as is).
struct OxcHeader {
  uint32_t magic;
  uint32_t version;
  uint32_t header_size;
  uint32_t flags;
  int32_t frame_idx;
  float time;
  float dx;
  int32_t nx, ny, nz;
  float origin[3];
  float extent[3];
  uint64_t flip_count;
  uint64_t ww_count;
  uint32_t mesh_vertex_count;
  uint32_t mesh_triangle_count;
  uint64_t flip_offset;
  uint64_t flip_bytes;
  uint64_t ww_offset;
  uint64_t ww_bytes;
  uint64_t mesh_offset;
  uint64_t mesh_bytes;
  float particle_radius;
  float ww_particle_radius;
  uint64_t file_size;
  uint32_t nb_word;
  uint32_t signature;  // the writer's mark of what the frame was made from; 0: none
  float phi_scale;
  float nb_outer_width;
};
static_assert(sizeof(OxcHeader) == kHeaderSize, "OxcHeader is 168 bytes");
static_assert(offsetof(OxcHeader, flip_count) == 0x40 && offsetof(OxcHeader, mesh_vertex_count) == 0x50 &&
                  offsetof(OxcHeader, flip_offset) == 0x58 && offsetof(OxcHeader, particle_radius) == 0x88 &&
                  offsetof(OxcHeader, file_size) == 0x90 && offsetof(OxcHeader, nb_word) == 0x98 &&
                  offsetof(OxcHeader, phi_scale) == 0xA0 && offsetof(OxcHeader, nb_outer_width) == 0xA4,
              "OxcHeader field offsets");

// Bytes per item of each block, and the mesh block length.
uint64_t flip_item_bytes(uint32_t flags);
uint64_t ww_item_bytes(uint32_t flags);
uint64_t mesh_block_bytes(uint32_t flags, uint64_t vertices, uint64_t triangles);
inline uint64_t align8(uint64_t v) { return (v + 7u) & ~uint64_t(7); }

// The array of a vector, or null when it is empty (absent optional arrays).
template <class T>
const T* ptr_or_null(const std::vector<T>& v) {
  return v.empty() ? nullptr : v.data();
}

// "<directory>/<prefix>_<frame %04d>.oxc" (no separator when the directory is empty).
std::string frame_file_name(const std::string& prefix, int frame_idx);
std::string join_path(const std::string& directory, const std::string& name);

// One frame as the writer takes it. Particle positions are relative to the grid corner and
// are shifted to world space IN PLACE by the writer (the arrays belong to the writer while it
// runs); everything else is read only. Arrays of a channel may be null only where noted.
struct OxcFrameData {
  int32_t frame_idx = 0;
  float time = 0.0f;
  float dx = 0.0f;
  int32_t nx = 0, ny = 0, nz = 0;
  float origin[3] = {0, 0, 0};
  float extent[3] = {0, 0, 0};
  uint32_t flags = 0;  // channel bits requested by the capture (OXC_HAS_*, optional arrays)
  float particle_radius = 0.0f;
  float ww_particle_radius = 0.0f;
  int32_t boundary_mask = kDefaultBoundaryMask;
  bool narrow_band = false;
  float nb_outer_width = kDefaultNbOuterWidth;
  uint32_t signature = 0;      // stored in the header as it is
  const float* phi = nullptr;  // nx*ny*nz cell-centred values, or null
  // The solver's grids, written with OXC_HAS_LIQUID_GRIDS (its phi only when there is no phi
  // block). Null: none.
  const OxcLiquidGridsView* liquid = nullptr;

  uint64_t flip_count = 0;
  float* flip_p[3] = {nullptr, nullptr, nullptr};
  const float* flip_v[3] = {nullptr, nullptr, nullptr};
  const uint32_t* flip_id_lo = nullptr;  // null: 0
  const uint32_t* flip_id_hi = nullptr;  // null: 0
  const float* flip_age = nullptr;       // with OXC_FLIP_AGE

  uint64_t ww_count = 0;  // captured particles, dead ones included
  float* ww_p[3] = {nullptr, nullptr, nullptr};
  const float* ww_v[3] = {nullptr, nullptr, nullptr};
  const uint8_t* ww_state = nullptr;
  const float* ww_life_left = nullptr;
  const float* ww_life = nullptr;
  const uint32_t* ww_id_lo = nullptr;  // both or neither: generated ids when absent
  const uint32_t* ww_id_hi = nullptr;
  const float* ww_pscale = nullptr;  // with OXC_WW_EXTRA
  const float* ww_density = nullptr;

  uint32_t mesh_vertex_count = 0;
  uint32_t mesh_triangle_count = 0;
  const float* mesh_positions = nullptr;   // world space, 3 per vertex
  const float* mesh_normals = nullptr;     // with OXC_MESH_NORMALS
  const float* mesh_velocities = nullptr;  // with OXC_MESH_VELOCITY
  const float* mesh_speeds = nullptr;      // with OXC_MESH_VELOCITY
  const uint32_t* mesh_triangles = nullptr;
  const float* mesh_smooth_mask = nullptr;  // with OXC_MESH_SMOOTH_MASK
};

// True when all `count` values are finite.
bool all_finite(const float* values, uint64_t count);

// Checks mesh arrays the way the reader does: positions and, where given, normals,
// velocities, speeds (one per vertex) and smooth mask finite, and every triangle index below
// `vertices`. Returns null when the reader accepts them, else the start of its refusal
// ("Non-finite Mesh vertex values" or "Out-of-bounds triangle vertex index").
const char* mesh_values_problem(uint32_t vertices, uint32_t triangles, const float* positions, const float* normals,
                                const float* velocities, const float* speeds, const uint32_t* triangles_xyz,
                                const float* smooth_mask);

// The name part that makes a writer's temporary files its own: "<process id>-<8 hex digits>",
// the digits drawn anew for each writer.
std::string new_writer_tag();
// A writer's temporary file for the frame file `path`: "<path>.<tag>.tmp".
std::string temporary_path(const std::string& path, const std::string& writer_tag);

// A writer's own state: the tag of its temporary files and its reusable buffers (FLIP ids,
// compacted whitewater, quantised phi). One per writer; it writes one frame at a time.
struct OxcWriteScratch {
  std::string writer_tag = new_writer_tag();
  std::vector<uint64_t> flip_id;
  std::vector<float> ww_p[3], ww_v[3], ww_life_left, ww_life, ww_pscale, ww_density;
  std::vector<uint8_t> ww_state;
  std::vector<uint64_t> ww_id;
  std::vector<int16_t> phi;
  std::vector<uint32_t> liquid_bricks;
  std::vector<float> liquid_values;
  std::vector<uint8_t> liquid_flags;
  void release();  // gives the buffers' memory back; the tag stays
};

// Quantises a level set: phi_scale = max(largest finite |phi|, 16*dx) / 32767 and each value
// rounded (halves away from zero) and clamped to +-32767; a non-finite value becomes 32767.
float quantize_phi(const float* phi, size_t count, float dx, int16_t* out);

// Writes one frame to the writer's temporary file (temporary_path with the scratch's tag,
// created exclusively and held while it is written), forces it onto the disk and renames it
// over `path`, creating missing parent directories; then forces the folder onto the disk
// (`durable` false skips both forcing steps: the frame may then be lost with a power loss). A
// temporary file of the same name can only be a leftover of this writer: it is replaced. A
// frame that the reader would refuse (non-finite grid metadata, particle positions or
// velocities, mesh values, or a triangle index at or above the vertex count) is not written:
// it fails before any file is touched. Returns 0, or ONDRIX_ERR_IO_FAILURE with `error` set: a
// file failure's text names `path` and ends with the system's reason in parentheses, for
// example "Failed writing .oxc file: <path> (No space left on device)"; a path that is not
// UTF-8 on Windows fails with the conversion's message, and no file is created. Only a failure
// to force the folder onto the disk comes after the rename; every other failure leaves the
// final path as it was. `out_header` (optional) receives the header written.
int write_frame(const std::string& path, OxcFrameData& frame, OxcWriteScratch& scratch,
                OxcHeader* out_header, std::string& error, bool durable = true);

// The arrays a read fills (the engine keeps them behind the public frame view).
struct OxcReadBuffers {
  std::vector<float> flip_p[3], flip_v[3], flip_age, flip_pscale;
  std::vector<uint64_t> flip_id;
  std::vector<float> ww_p[3], ww_v[3], ww_life_left, ww_life, ww_pscale, ww_density;
  std::vector<uint8_t> ww_state;
  std::vector<uint64_t> ww_id;
  std::vector<float> mesh_positions, mesh_normals, mesh_velocities, mesh_speeds, mesh_smooth_mask;
  std::vector<uint32_t> mesh_triangles;
  std::vector<float> phi;
  std::vector<uint32_t> liquid_bricks;  // the liquid-grid block as stored (see OxcLiquidGridsHeader)
  std::vector<float> liquid_values;
  std::vector<uint8_t> liquid_flags;
  void clear();    // empties every array, keeps their memory
  void release();  // empties every array and gives the memory back
};

// What a successful read found besides the arrays.
struct OxcReadInfo {
  OxcHeader header{};
  uint64_t flip_count = 0;  // items of the blocks actually present
  uint64_t ww_count = 0;
  uint32_t mesh_vertex_count = 0;
  uint32_t mesh_triangle_count = 0;
  int32_t boundary_mask = kDefaultBoundaryMask;
  bool narrow_band = false;
  float nb_outer_width = kDefaultNbOuterWidth;
  bool has_liquid = false;  // the liquid-grid block was read
  OxcLiquidGridsHeader liquid{};
};

// Dense grids unpacked from a read liquid-grid block, in the solver's layouts.
struct OxcDenseLiquid {
  std::vector<float> vel[3], vel_old[3], phi;
  std::vector<uint8_t> flags[3];
};

// Unpacks the liquid-grid block of a successful read on its header's grid into `out` (sized to
// the grid; every face and cell written). The level set comes from the block, else from the
// phi block, else is the block's far value everywhere. False when the read holds no block.
bool unpack_liquid_grids(const OxcReadInfo& info, const OxcReadBuffers& buffers, OxcDenseLiquid& out);

// Removes the temporary files of `prefix` in `directory` that no live writer holds (see
// ondrix_path::remove_abandoned_file_utf8): a writer that stopped mid-frame leaves them behind.
// They are "<prefix>_<frame>.oxc.<tag>.tmp", and "<prefix>_<frame>.oxc.tmp" of earlier
// writers; the files of other prefixes and of live writers stay. Returns how many were removed.
int remove_stale_temporaries(const std::string& directory, const std::string& prefix);

// True when `path` is a regular file of at least a header (the file is not opened); false for
// anything else, a path that is not UTF-8 included.
bool frame_file_present(const std::string& path);

// Reads and validates one file into `buffers`. Returns 0, ONDRIX_ERR_INVALID_ARG for an
// empty path, or ONDRIX_ERR_IO_FAILURE with `error` = the failure text followed by the path.
// On failure `info` is left as it was and `buffers` may hold partial data. A path that is not
// UTF-8 (Windows) throws std::system_error.
int read_file(const std::string& path, OxcReadBuffers& buffers, OxcReadInfo& info, std::string& error);

// Reads and checks one file's header as read_file does (a regular file of at least a header
// that opens, with its magic, version, header size and file size right), and nothing more.
// Returns 0, or ONDRIX_ERR_INVALID_ARG / ONDRIX_ERR_IO_FAILURE with read_file's texts.
int read_header(const std::string& path, OxcHeader& header, std::string& error);

// The part of read_file after the file is open: `f` positioned at the start of the file,
// `real_size` its size, `path` used only in messages.
int read_stream(FILE* f, uint64_t real_size, const std::string& path, OxcReadBuffers& buffers, OxcReadInfo& info,
                std::string& error);

// Fills the public frame view of a successful read: header values, `read_ms`, and pointers
// into `buffers` (null and count 0 for an absent block or optional array).
void fill_frame_view(const OxcReadInfo& info, const OxcReadBuffers& buffers, double read_ms,
                     OndrixCacheFrameView& out);

}  // namespace oxc
