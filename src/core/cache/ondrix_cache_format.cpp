// The .oxc frame file: layout, writer (temporary file and rename) and validating reader.
#include "core/cache/ondrix_cache_format.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <limits>
#include <system_error>

#include "core/cache/ondrix_cache_frame_grid.h"
#include "core/device/ondrix_checked_product.h"
#include "core/cache/ondrix_path_utf8.h"
#include "ondrix_core.h"

#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error ".oxc files are little-endian; this writer stores host values as they are"
#endif

namespace oxc {
namespace {

constexpr size_t kStdioBuffer = size_t(1) << 20;
// Bits 0 to 10. write_frame drops every higher bit from the caller's flags, while read_stream
// doesn't apply this mask and hands the header's flags on as stored.
constexpr uint32_t kKnownFlags = 0x7FFu;

// A stdio stream with a 1 MiB buffer that closes itself. Paths are UTF-8 (see
// ondrix_path_utf8); a path that is not UTF-8 throws std::system_error on Windows.
class StdioFile {
 public:
  StdioFile() : buffer_(new char[kStdioBuffer]) {}
  // Delegates first, so the object counts as constructed once the buffer exists: if opening the
  // path throws, the destructor still runs and the buffer is released.
  StdioFile(const std::string& path, const wchar_t* mode) : StdioFile() {
    adopt(ondrix_path::open_file_utf8(path, mode));
  }
  ~StdioFile() {
    // The result of this close is lost. A writer has to call close() itself to learn whether the
    // last buffered bytes reached the file.
    if (file_ != nullptr) std::fclose(file_);
  }
  StdioFile(const StdioFile&) = delete;
  StdioFile& operator=(const StdioFile&) = delete;

  // Takes over a stream that has not been used yet (null: none) while none is open.
  void adopt(FILE* file) {
    file_ = file;
    // C allows setvbuf only before any other operation on a stream, so the buffer is installed at
    // the moment of adoption.
    if (file_ != nullptr) std::setvbuf(file_, buffer_.get(), _IOFBF, kStdioBuffer);
  }
  bool is_open() const { return file_ != nullptr; }
  FILE* get() const { return file_; }
  // Closes the stream; false when the close (or its final flush) failed.
  bool close() {
    FILE* f = file_;
    // Forgotten before the fclose, because a stream may not be used again even when closing it
    // fails. A second close() then returns true without doing anything, and the destructor doesn't
    // close twice.
    file_ = nullptr;
    return f == nullptr || std::fclose(f) == 0;
  }

 private:
  std::unique_ptr<char[]> buffer_;  // must outlive the stream
  FILE* file_ = nullptr;
};

// Sequential writer that keeps the byte position, for the zero padding between blocks.
class BlockWriter {
 public:
  explicit BlockWriter(FILE* f) : f_(f) {}
  bool write(const void* data, uint64_t bytes) {
    if (bytes == 0) return true;
    // A short write returns false without advancing pos_, so the position no longer matches the
    // file. Callers must stop at the first false, as the chained `ok` tests in write_frame do.
    if (std::fwrite(data, 1, static_cast<size_t>(bytes), f_) != bytes) return false;
    pos_ += bytes;
    return true;
  }
  bool pad_to(uint64_t offset) {
    static const char zeros[8] = {};
    // Writes at most 8 zeros per round: from position 108 to 112 it writes 4 in one round. When
    // the position is already past `offset` the loop is skipped and the result is false, which
    // turns a block longer than its planned size into a failed write.
    while (pos_ < offset) {
      const uint64_t n = std::min<uint64_t>(offset - pos_, sizeof(zeros));
      if (!write(zeros, n)) return false;
    }
    return pos_ == offset;
  }

 private:
  FILE* f_;
  uint64_t pos_ = 0;
};

// The file side of a write: missing parent folders, the writer's temporary file created and
// filled by `fill`, flushed and (when `durable`) forced onto the disk, moved over `path`, then
// the folder forced onto the disk, so that a frame reported as written survives a power loss.
// Failures before the move leave the final path as it was and remove the temporary file once
// it exists; each names `path` and the system's reason.
template <class Fill>
int write_file(const std::string& path, const std::string& writer_tag, bool durable, Fill&& fill,
               std::string& error) {
  auto fail = [&](const char* what, const std::error_code& why) {
    error = std::string(what) + path + " (" + why.message() + ")";
    return static_cast<int>(ONDRIX_ERR_IO_FAILURE);
  };
  std::error_code why;
  const std::string parent = ondrix_path::parent_folder_utf8(path);
  // A path without a folder part has an empty parent, and then there is nothing to create.
  if (!parent.empty() && !ondrix_path::create_folders_utf8(parent, &why)) {
    return fail("Failed creating cache directory for .oxc file: ", why);
  }
  // The temporary name is the final path with a suffix, so both lie in the same folder and the
  // later move stays within one file system.
  const std::string tmp = temporary_path(path, writer_tag);
  StdioFile file;  // its buffer first: a failed allocation leaves no file behind
  file.adopt(ondrix_path::create_held_file_utf8(tmp, why));
  if (!file.is_open() && why == std::errc::file_exists) {
    // Only this writer uses the name, one frame at a time: a leftover of an earlier failure.
    ondrix_path::remove_file_utf8(tmp);
    file.adopt(ondrix_path::create_held_file_utf8(tmp, why));
  }
  if (!file.is_open()) return fail("Failed opening .oxc file for write: ", why);
  BlockWriter w(file.get());
  bool ok = fill(w);
  // The flush hands stdio's buffer to the system and must come before the sync below, which can
  // only force out bytes that the system already has.
  if (ok && std::fflush(file.get()) != 0) ok = false;
  // The reason is fetched here, before the close and the removal further down make system calls of
  // their own.
  if (!ok) why = ondrix_path::stdio_error();
  if (ok && durable) ok = ondrix_path::sync_file(file.get(), &why);
  // The file is closed before the move, so an error that only the close reports still leaves the
  // final path untouched.
  if (ok && !file.close()) {
    ok = false;
    why = ondrix_path::stdio_error();
  }
  if (!ok) {
    // Does nothing if the close above was the step that failed; otherwise it ends the use of the
    // file before its name is removed.
    file.close();
    ondrix_path::remove_file_utf8(tmp);
    return fail("Failed writing .oxc file: ", why);
  }
  if (!ondrix_path::replace_file_utf8(tmp, path, &why)) {
    ondrix_path::remove_file_utf8(tmp);
    return fail("Failed renaming .oxc file into place: ", why);
  }
  // By now the new frame already stands under its final name. A failure here is reported, yet the
  // file stays in place.
  if (durable && !ondrix_path::sync_parent_folder_utf8(path, &why)) {
    return fail("Failed syncing the cache folder after renaming .oxc file into place: ", why);
  }
  return 0;
}

bool read_exact(FILE* f, void* data, uint64_t bytes) {
  // An empty vector may have a null data pointer, so zero bytes succeed without calling fread.
  if (bytes == 0) return true;
  return std::fread(data, 1, static_cast<size_t>(bytes), f) == bytes;
}

bool seek_to(FILE* f, uint64_t offset) { return ondrix_path::seek_file(f, offset); }

template <class T>
bool read_array(FILE* f, std::vector<T>& v, uint64_t count) {
  // Allocates before reading, so `count` must already be bounded. read_stream and
  // read_liquid_grids compare each block's length with the file size before they come here.
  v.resize(static_cast<size_t>(count));
  return read_exact(f, v.data(), count * sizeof(T));
}

bool all_finite(const std::vector<float>& v) { return oxc::all_finite(v.data(), v.size()); }

// Offset >= header, offset + length without overflow and inside the file.
bool span_ok(uint64_t offset, uint64_t length, uint64_t file_size) {
  uint64_t end = 0;
  if (offset < kHeaderSize) return false;
  if (__builtin_add_overflow(offset, length, &end)) return false;
  return end <= file_size;
}

// Works in place on the caller's array. write_frame uses it to turn grid-relative positions into
// world positions, so passing the same arrays to write_frame a second time would add the origin
// twice.
void shift(float* p, uint64_t n, float by) {
  if (by == 0.0f) return;
  for (uint64_t i = 0; i < n; ++i) p[i] += by;
}


// Bricks of the face-corner grid (nx+1) x (ny+1) x (nz+1) per axis.
void liquid_bricks_per_axis(int32_t nx, int32_t ny, int32_t nz, uint32_t b[3]) {
  const int32_t n[3] = {nx, ny, nz};
  // An axis of n cells has n + 1 face positions, and this is (n + 1) / edge rounded up. With an
  // edge of 8, 15 cells would give 2 bricks and 16 cells would give 3, the last holding only the
  // closing face.
  for (int a = 0; a < 3; ++a) b[a] = (static_cast<uint32_t>(n[a]) + kLiquidBrick) / kLiquidBrick;
}

// Calls visit(entry, face index per axis or -1, cell index or -1) for every entry of brick
// `brick` of a grid.
template <class Visit>
void for_brick_entries(int32_t nx, int32_t ny, int32_t nz, const uint32_t bricks[3], uint32_t brick, Visit&& visit) {
  // Splits the brick number with x running fastest. With 3 bricks in x and 2 in y, brick 10 is (1,
  // 1, 1), since 1 * 6 + 1 * 3 + 1 = 10.
  const uint32_t bi = brick % bricks[0];
  const uint32_t bj = (brick / bricks[0]) % bricks[1];
  const uint32_t bk = brick / (bricks[0] * bricks[1]);
  // The entry number runs x first, then y, then z. Encoding and unpacking both go through this
  // function, and this order is the one stored in the file, so changing it would make existing
  // files unpack wrongly.
  uint32_t e = 0;
  for (uint32_t lk = 0; lk < kLiquidBrick; ++lk) {
    for (uint32_t lj = 0; lj < kLiquidBrick; ++lj) {
      for (uint32_t li = 0; li < kLiquidBrick; ++li, ++e) {
        const int64_t i = int64_t(bi) * kLiquidBrick + li, j = int64_t(bj) * kLiquidBrick + lj,
                      k = int64_t(bk) * kLiquidBrick + lk;
        int64_t face[3] = {-1, -1, -1}, cell = -1;
        // An axis has one more face than cells, so each of the four tests has its own limits and
        // row length. In a 2 x 2 x 2 grid, the entry i = 2, j = 1, k = 0 is x face (0 * 2 + 1) * 3
        // + 2 = 5 and lies on no y face, z face or cell.
        if (i <= nx && j < ny && k < nz) face[0] = (k * ny + j) * (nx + 1) + i;
        if (i < nx && j <= ny && k < nz) face[1] = (k * (ny + 1) + j) * nx + i;
        if (i < nx && j < ny && k <= nz) face[2] = (k * ny + j) * nx + i;
        if (i < nx && j < ny && k < nz) cell = (k * ny + j) * nx + i;
        visit(e, face, cell);
      }
    }
  }
}

// Comparing bits instead of values keeps the test exact: a NaN differs from any finite fill value,
// and -0 differs from +0.
uint32_t float_bits(float v) {
  uint32_t b;
  std::memcpy(&b, &v, 4);
  return b;
}

// Floats per brick in the block: six face arrays, and the level set when stored.
uint64_t liquid_brick_floats(uint32_t contents) {
  return uint64_t(kLiquidBrickEntries) * ((contents & kLiquidPhi) ? 7u : 6u);
}

// Bytes of a liquid-grid block of `bricks` bricks (no overflow: bricks < 2^32).
uint64_t liquid_block_bytes(uint64_t bricks, uint32_t contents) {
  // The block is the header, the brick index list padded to 8 bytes, the float arrays and one flag
  // byte per entry. Three bricks have 12 bytes of indices, which take up 16.
  return sizeof(OxcLiquidGridsHeader) + align8(4 * bricks) + bricks * liquid_brick_floats(contents) * 4 +
         bricks * kLiquidBrickEntries;
}

// Encodes the solver's grids near the liquid into the scratch's brick arrays: the bricks that
// hold a face of a cell whose level set (the grids' own, else the phi block's) is not its far
// value, the largest. False (nothing to write) when a velocity stored is not finite, which the
// reader would refuse, a face flag has a bit beyond its two (known, known at the stash), or the
// level set's largest value is not finite.
bool encode_liquid_grids(const OxcFrameData& fr, OxcWriteScratch& s, OxcLiquidGridsHeader& h) {
  const OxcLiquidGridsView& l = *fr.liquid;
  std::memset(&h, 0, sizeof(h));
  h.tag = kLiquidGridsTag;
  h.brick_edge = kLiquidBrick;
  h.gravity_y = l.gravity_y;
  h.contents = l.phi != nullptr ? kLiquidPhi : 0u;
  // One of the two level sets must be present. write_frame makes sure of it before calling:
  // without a level set in the grids it requires the phi block.
  const float* phi = l.phi != nullptr ? l.phi : fr.phi;
  uint64_t faces[3], cells = 0;
  liquid_face_counts(fr.nx, fr.ny, fr.nz, faces, cells);
  float fill = -std::numeric_limits<float>::infinity();
  // std::max keeps `fill` when the cell is NaN, so NaN cells don't affect the result. A cell of
  // +infinity does, and so does a grid without any value above -infinity; both end in the refusal
  // below.
  for (uint64_t c = 0; c < cells; ++c) fill = std::max(fill, phi[c]);
  if (!std::isfinite(fill)) return false;
  // Stays 0 when the grids carry no level set, because the reader demands a finite value here in
  // either case.
  h.phi_fill = l.phi != nullptr ? fill : 0.0f;
  const uint32_t fill_bits = float_bits(fill);
  uint32_t nb[3];
  liquid_bricks_per_axis(fr.nx, fr.ny, fr.nz, nb);
  s.liquid_bricks.clear();
  bool finite = true;
  const int64_t side[3] = {fr.nx, fr.ny, fr.nz};
  for (uint32_t bk = 0; bk < nb[2]; ++bk) {
    for (uint32_t bj = 0; bj < nb[1]; ++bj) {
      for (uint32_t bi = 0; bi < nb[0]; ++bi) {
        // The brick's cells and the one below each (entry i holds the faces between cells
        // i - 1 and i), inside the grid: every face of a cell near the liquid is kept.
        const uint32_t b[3] = {bi, bj, bk};
        int64_t lo[3], hi[3];
        for (int a = 0; a < 3; ++a) {
          // With an edge of 8, brick 1 holds entries 8 to 15 and looks at cells 7 to 15; brick 0
          // starts at cell 0. In a grid of 16 cells, brick 2 looks at cell 15 alone, whose upper
          // face it holds.
          lo[a] = std::max<int64_t>(int64_t(b[a]) * kLiquidBrick - 1, 0);
          hi[a] = std::min<int64_t>(int64_t(b[a] + 1) * kLiquidBrick - 1, side[a] - 1);
        }
        bool used = false;
        for (int64_t k = lo[2]; k <= hi[2] && !used; ++k)
          for (int64_t j = lo[1]; j <= hi[1] && !used; ++j)
            for (int64_t i = lo[0]; i <= hi[0] && !used; ++i)
              used = float_bits(phi[(k * side[1] + j) * side[0] + i]) != fill_bits;
        // The loops run x fastest, so the indices are collected in strictly ascending order, which
        // read_liquid_grids requires.
        if (used) s.liquid_bricks.push_back((bk * nb[1] + bj) * nb[0] + bi);
      }
    }
  }
  // This pass only checks. It runs before the large arrays are sized, and values in bricks that
  // aren't stored are never looked at, so a bad value far from the liquid doesn't cost the frame
  // its grids.
  for (uint32_t brick : s.liquid_bricks) {
    for_brick_entries(fr.nx, fr.ny, fr.nz, nb, brick, [&](uint32_t, const int64_t* f, int64_t) {
      for (int a = 0; a < 3; ++a)
        if (f[a] >= 0)
          finite = finite && std::isfinite(l.vel[a][f[a]]) && std::isfinite(l.vel_old[a][f[a]]) && l.flags[a][f[a]] < 4;
    });
  }
  if (!finite) return false;
  const uint64_t n = s.liquid_bricks.size();
  h.brick_count = static_cast<uint32_t>(n);
  const uint64_t per_array = n * kLiquidBrickEntries;
  // Arrays follow one another whole: three velocities, three stashes, then the level set if
  // present. The zero fill matters for entries outside the grid, which the loop below skips but
  // which are still written and must be finite.
  s.liquid_values.assign(static_cast<size_t>(per_array * ((h.contents & kLiquidPhi) ? 7 : 6)), 0.0f);
  s.liquid_flags.assign(static_cast<size_t>(per_array), 0);
  for (uint64_t q = 0; q < n; ++q) {
    const uint64_t base = q * kLiquidBrickEntries;
    for_brick_entries(fr.nx, fr.ny, fr.nz, nb, s.liquid_bricks[q], [&](uint32_t e, const int64_t* f, int64_t c) {
      for (int a = 0; a < 3; ++a) {
        if (f[a] < 0) continue;
        s.liquid_values[a * per_array + base + e] = l.vel[a][f[a]];
        // With n = 2 bricks of E entries, entry 5 of the second brick of the y stash lands at (3 +
        // 1) * 2E + E + 5 = 9E + 5.
        s.liquid_values[(3 + a) * per_array + base + e] = l.vel_old[a][f[a]];
        // One byte holds two bits per axis, x lowest. Flags 1, 2 and 3 for x, y and z give 1 + 8 +
        // 48 = 57. This is why a flag of 4 or more is refused above.
        s.liquid_flags[base + e] |= static_cast<uint8_t>(l.flags[a][f[a]] << (2 * a));
      }
      if (c >= 0 && l.phi != nullptr) s.liquid_values[6 * per_array + base + e] = l.phi[c];
    });
  }
  return true;
}

}  // namespace

void liquid_face_counts(int32_t nx, int32_t ny, int32_t nz, uint64_t faces[3], uint64_t& cells) {
  // Negative counts are taken as 0 and the products are formed in 64 bits. A 2 x 3 x 4 grid gives
  // 36, 32 and 30 faces and 24 cells.
  const uint64_t x = static_cast<uint64_t>(std::max(nx, 0)), y = static_cast<uint64_t>(std::max(ny, 0)),
                 z = static_cast<uint64_t>(std::max(nz, 0));
  faces[0] = (x + 1) * y * z;
  faces[1] = x * (y + 1) * z;
  faces[2] = x * y * (z + 1);
  cells = x * y * z;
}

uint64_t flip_item_bytes(uint32_t flags) {
  // The 32 bytes are six floats for position and velocity plus a 64-bit id. The sum has to match
  // the arrays written by write_frame and read by read_stream.
  return 32u + ((flags & OXC_FLIP_AGE) ? 4u : 0u) + ((flags & OXC_FLIP_PSCALE) ? 4u : 0u);
}

// 41 bytes are six floats (24), the state byte, two life floats (8) and the 64-bit id (8). The
// extra pscale and density add 8.
uint64_t ww_item_bytes(uint32_t flags) { return (flags & OXC_WW_EXTRA) ? 49u : 41u; }

uint64_t mesh_block_bytes(uint32_t flags, uint64_t vertices, uint64_t triangles) {
  // Starts with the position. Velocity adds 16 rather than 12 because a speed float goes with it.
  // With normals, 100 vertices and 50 triangles take 24 * 100 + 12 * 50 = 3000 bytes.
  uint64_t per_vertex = 12;
  if (flags & OXC_MESH_NORMALS) per_vertex += 12;
  if (flags & OXC_MESH_VELOCITY) per_vertex += 16;
  if (flags & OXC_MESH_SMOOTH_MASK) per_vertex += 4;
  // Both counts are 32-bit, so this cannot overflow 64 bits.
  return per_vertex * vertices + 12u * triangles;
}

std::string frame_file_name(const std::string& prefix, int frame_idx) {
  char number[32];
  // Four digits is a minimum, not a limit: frame 7 ends in "_0007.oxc" and frame 12345 in
  // "_12345.oxc". Names therefore sort by frame only up to 9999.
  std::snprintf(number, sizeof(number), "%04d", frame_idx);
  return prefix + "_" + number + ".oxc";
}

std::string join_path(const std::string& directory, const std::string& name) {
  return ondrix_path::join_utf8(directory, name);
}

std::string new_writer_tag() {
  // Drawn from the system's random source, mixed with a count and the clock in case that
  // source repeats itself.
  static std::atomic<uint32_t> count{0};
  uint32_t digits = static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  // The multiplier is odd, so different counts give different products in 32 bits. Two tags drawn
  // at the same clock tick in one process thus differ even before the random part is mixed in.
  digits ^= (count.fetch_add(1) + 1u) * 0x9E3779B9u;
  try {
    std::random_device source;
    digits ^= source();
  } catch (const std::exception&) {
    // No random source: the count and the clock still tell this process's writers apart.
  }
  char tag[32];
  // Process id, dash and exactly eight lower-case hex digits. temporary_file_writer parses this
  // form, so the two must change together or leftovers are no longer recognised.
  std::snprintf(tag, sizeof(tag), "%u-%08x", static_cast<unsigned>(ondrix_path::current_process_id()),
                static_cast<unsigned>(digits));
  return tag;
}

std::string temporary_path(const std::string& path, const std::string& writer_tag) {
  return path + "." + writer_tag + ".tmp";
}

bool all_finite(const float* values, uint64_t count) {
  // A count of 0 gives true without touching the pointer, so a null array is fine as long as its
  // count is 0.
  for (uint64_t i = 0; i < count; ++i) {
    if (!std::isfinite(values[i])) return false;
  }
  return true;
}

const char* mesh_values_problem(uint32_t vertices, uint32_t triangles, const float* positions, const float* normals,
                                const float* velocities, const float* speeds, const uint32_t* triangles_xyz,
                                const float* smooth_mask) {
  // The positions and, when there are triangles, their indices must not be null; the other arrays
  // are skipped when null. The returned text is a fragment to which callers add where the mesh
  // came from.
  const uint64_t v3 = uint64_t(vertices) * 3u;
  const bool finite = all_finite(positions, v3) && (normals == nullptr || all_finite(normals, v3)) &&
                      (velocities == nullptr || all_finite(velocities, v3)) &&
                      (speeds == nullptr || all_finite(speeds, vertices)) &&
                      (smooth_mask == nullptr || all_finite(smooth_mask, vertices));
  if (!finite) return "Non-finite Mesh vertex values";
  const uint64_t t3 = uint64_t(triangles) * 3u;
  for (uint64_t i = 0; i < t3; ++i) {
    // With no vertices every index fails this test, so a mesh that declares triangles but no
    // vertices is refused.
    if (triangles_xyz[i] >= vertices) return "Out-of-bounds triangle vertex index";
  }
  return nullptr;
}

void OxcWriteScratch::release() {
  // Swapping with an empty vector gives the memory back, where clear() would keep the capacity.
  // The writer's tag is left alone, so the scratch can go on serving the same writer.
  std::vector<uint64_t>().swap(flip_id);
  for (auto& a : ww_p) std::vector<float>().swap(a);
  for (auto& a : ww_v) std::vector<float>().swap(a);
  std::vector<float>().swap(ww_life_left);
  std::vector<float>().swap(ww_life);
  std::vector<float>().swap(ww_pscale);
  std::vector<float>().swap(ww_density);
  std::vector<uint8_t>().swap(ww_state);
  std::vector<uint64_t>().swap(ww_id);
  std::vector<int16_t>().swap(phi);
  std::vector<uint32_t>().swap(liquid_bricks);
  std::vector<float>().swap(liquid_values);
  std::vector<uint8_t>().swap(liquid_flags);
}

float quantize_phi(const float* phi, size_t count, float dx, int16_t* out) {
  float m = 0.0f;
  for (size_t i = 0; i < count; ++i) {
    if (std::isfinite(phi[i])) m = std::max(m, std::fabs(phi[i]));
  }
  // The range is the largest finite distance, but at least 16 cells. With dx = 0.02 and a largest
  // value of 0.1, the range is 0.32 and the scale about 9.77e-6, so 0.1 is stored as 10240. The
  // lower bound also keeps the scale above 0 for a level set of zeros, provided dx is positive.
  const float scale = std::max(m, 16.0f * dx) / 32767.0f;
  const float inv = 1.0f / scale;
  for (size_t i = 0; i < count; ++i) {
    const float v = phi[i];
    if (!std::isfinite(v)) {
      // NaN and both infinities are stored as the largest positive step, so they read back as the
      // far end of the range.
      out[i] = 32767;
      continue;
    }
    // std::round rounds halves away from zero; clamp before converting.
    float q = std::round(v * inv);
    if (!(q <= 32767.0f)) q = 32767.0f;  // also catches an infinite product
    // The lower limit is -32767, not -32768, which keeps the stored range symmetric around 0.
    if (q < -32767.0f) q = -32767.0f;
    out[i] = static_cast<int16_t>(q);
  }
  return scale;
}

int write_frame(const std::string& path, OxcFrameData& fr, OxcWriteScratch& scratch, OxcHeader* out_header,
                std::string& error, bool durable) {
  error.clear();
  auto fail = [&](const std::string& text) {
    error = text;
    return static_cast<int>(ONDRIX_ERR_IO_FAILURE);
  };

  // Flags: only the known bits; optional arrays only when they are there.
  uint32_t flags = fr.flags & kKnownFlags;
  flags &= ~uint32_t(OXC_FLIP_PSCALE);  // this writer has no FLIP pscale array
  // A flag without its array is dropped rather than refused, because flags decide the bytes per
  // item in the layout, the write and the read. From here on `flags` is used and not fr.flags.
  if (fr.flip_age == nullptr) flags &= ~uint32_t(OXC_FLIP_AGE);
  if (fr.ww_pscale == nullptr || fr.ww_density == nullptr) flags &= ~uint32_t(OXC_WW_EXTRA);
  if (fr.mesh_normals == nullptr) flags &= ~uint32_t(OXC_MESH_NORMALS);
  if (fr.mesh_velocities == nullptr || fr.mesh_speeds == nullptr) flags &= ~uint32_t(OXC_MESH_VELOCITY);
  if (fr.mesh_smooth_mask == nullptr) flags &= ~uint32_t(OXC_MESH_SMOOTH_MASK);

  // A count of 0 leaves out the block but keeps OXC_HAS_FLIP set, so a reader can tell a captured
  // channel with no particles from one that wasn't captured.
  const bool flip_block = (flags & OXC_HAS_FLIP) && fr.flip_count > 0;
  const bool mesh_block = (flags & OXC_HAS_MESH) && fr.mesh_vertex_count > 0 && fr.mesh_triangle_count > 0;
  const bool want_phi = fr.phi != nullptr && (flags & OXC_HAS_NB_PHI) && fr.nx > 0 && fr.ny > 0 && fr.nz > 0;

  if (flip_block) {
    for (int a = 0; a < 3; ++a) {
      if (fr.flip_p[a] == nullptr || fr.flip_v[a] == nullptr) return fail("Incomplete FLIP arrays for .oxc file: " + path);
    }
  }
  if ((flags & OXC_HAS_WW) && fr.ww_count > 0) {
    for (int a = 0; a < 3; ++a) {
      if (fr.ww_p[a] == nullptr || fr.ww_v[a] == nullptr) return fail("Incomplete Whitewater arrays for .oxc file: " + path);
    }
    if (fr.ww_state == nullptr || fr.ww_life_left == nullptr || fr.ww_life == nullptr) {
      return fail("Incomplete Whitewater arrays for .oxc file: " + path);
    }
  }
  if (mesh_block && (fr.mesh_positions == nullptr || fr.mesh_triangles == nullptr)) {
    return fail("Incomplete Mesh arrays for .oxc file: " + path);
  }

  // Everything that allocates happens before the temporary file exists.
  const uint64_t nf = flip_block ? fr.flip_count : 0;
  if (flip_block) {
    // The frame's own arrays become world-space here, which is why `fr` isn't const.
    for (int a = 0; a < 3; ++a) shift(fr.flip_p[a], nf, fr.origin[a]);
    scratch.flip_id.resize(static_cast<size_t>(nf));
    for (uint64_t i = 0; i < nf; ++i) {
      const uint64_t lo = fr.flip_id_lo ? fr.flip_id_lo[i] : 0u;
      const uint64_t hi = fr.flip_id_hi ? fr.flip_id_hi[i] : 0u;
      const uint64_t id = lo | (hi << 32);
      // The two words form one 64-bit id: lo = 5 and hi = 1 give 4294967301. An id of 0 counts as
      // missing and becomes the 1-based position, so index 9 gets id 10.
      scratch.flip_id[i] = id != 0 ? id : i + 1;
    }
  }

  // Whitewater: drop particles with no remaining life (NaN stays), keep captured order.
  const float* wp[3] = {nullptr, nullptr, nullptr};
  const float* wv[3] = {nullptr, nullptr, nullptr};
  const uint8_t* wstate = nullptr;
  const float *wlife_left = nullptr, *wlife = nullptr, *wpscale = nullptr, *wdensity = nullptr;
  uint64_t nw = 0;
  if ((flags & OXC_HAS_WW) && fr.ww_count > 0) {
    const uint64_t n = fr.ww_count;
    for (uint64_t i = 0; i < n; ++i) {
      if (!(fr.ww_life_left[i] <= 0.0f)) ++nw;
    }
    const bool ids = fr.ww_id_lo != nullptr && fr.ww_id_hi != nullptr;
    const bool extra = (flags & OXC_WW_EXTRA) != 0;
    scratch.ww_id.resize(static_cast<size_t>(nw));
    // When no particle is dropped, the captured arrays are shifted in place and written directly,
    // which saves a copy. Otherwise the survivors are packed into the scratch, and the captured
    // arrays stay relative to the grid corner.
    if (nw == n) {
      for (int a = 0; a < 3; ++a) {
        shift(fr.ww_p[a], n, fr.origin[a]);
        wp[a] = fr.ww_p[a];
        wv[a] = fr.ww_v[a];
      }
      wstate = fr.ww_state;
      wlife_left = fr.ww_life_left;
      wlife = fr.ww_life;
      wpscale = fr.ww_pscale;
      wdensity = fr.ww_density;
      for (uint64_t i = 0; i < n; ++i) {
        scratch.ww_id[i] = ids ? (uint64_t(fr.ww_id_lo[i]) | (uint64_t(fr.ww_id_hi[i]) << 32)) : kWwIdBase + i;
      }
    } else if (nw > 0) {
      for (int a = 0; a < 3; ++a) {
        scratch.ww_p[a].resize(static_cast<size_t>(nw));
        scratch.ww_v[a].resize(static_cast<size_t>(nw));
      }
      scratch.ww_state.resize(static_cast<size_t>(nw));
      scratch.ww_life_left.resize(static_cast<size_t>(nw));
      scratch.ww_life.resize(static_cast<size_t>(nw));
      if (extra) {
        scratch.ww_pscale.resize(static_cast<size_t>(nw));
        scratch.ww_density.resize(static_cast<size_t>(nw));
      }
      uint64_t k = 0;
      for (uint64_t i = 0; i < n; ++i) {
        // Must stay the exact opposite of the counting test above, NaN included. The scratch
        // arrays were sized from that count, and k has to end at nw.
        if (fr.ww_life_left[i] <= 0.0f) continue;
        for (int a = 0; a < 3; ++a) {
          scratch.ww_p[a][k] = fr.ww_p[a][i] + fr.origin[a];
          scratch.ww_v[a][k] = fr.ww_v[a][i];
        }
        scratch.ww_state[k] = fr.ww_state[i];
        scratch.ww_life_left[k] = fr.ww_life_left[i];
        scratch.ww_life[k] = fr.ww_life[i];
        if (extra) {
          scratch.ww_pscale[k] = fr.ww_pscale[i];
          scratch.ww_density[k] = fr.ww_density[i];
        }
        // A made-up id uses the captured index i, not the packed index k, so it doesn't depend on
        // how many earlier particles of the frame were dropped.
        scratch.ww_id[k] = ids ? (uint64_t(fr.ww_id_lo[i]) | (uint64_t(fr.ww_id_hi[i]) << 32)) : kWwIdBase + i;
        ++k;
      }
      for (int a = 0; a < 3; ++a) {
        wp[a] = scratch.ww_p[a].data();
        wv[a] = scratch.ww_v[a].data();
      }
      wstate = scratch.ww_state.data();
      wlife_left = scratch.ww_life_left.data();
      wlife = scratch.ww_life.data();
      wpscale = extra ? scratch.ww_pscale.data() : nullptr;
      wdensity = extra ? scratch.ww_density.data() : nullptr;
    }
  }
  // With no survivors there is no block, and the header stores a count of 0 even if particles were
  // captured. OXC_HAS_WW stays as it was.
  if (nw == 0) flags &= ~uint32_t(OXC_WW_EXTRA);
  const bool ww_block = nw > 0;

  // A frame the reader would refuse is not written: reported as failed, not as an unreadable
  // file. Positions are checked in world space, as they are stored.
  bool grid_ok = std::isfinite(fr.time) && std::isfinite(fr.dx) && fr.dx > 0.0f && fr.nx >= 0 && fr.ny >= 0 &&
                 fr.nz >= 0;
  for (int a = 0; a < 3; ++a) grid_ok = grid_ok && std::isfinite(fr.origin[a]) && std::isfinite(fr.extent[a]);
  if (!grid_ok) return fail("Corrupt grid metadata for .oxc file: " + path);
  for (int a = 0; a < 3 && flip_block; ++a) {
    // Only positions and velocities are tested, the same values that read_stream refuses. Ages and
    // life values are stored as they come.
    if (!all_finite(fr.flip_p[a], nf) || !all_finite(fr.flip_v[a], nf)) {
      return fail("Non-finite FLIP particle values for .oxc file: " + path);
    }
  }
  for (int a = 0; a < 3 && ww_block; ++a) {
    if (!all_finite(wp[a], nw) || !all_finite(wv[a], nw)) {
      return fail("Non-finite Whitewater particle values for .oxc file: " + path);
    }
  }
  if (mesh_block) {
    // The same check as on reading, given only the arrays whose flags survived, so an array that
    // won't be stored can't fail the frame.
    const char* problem = mesh_values_problem(
        fr.mesh_vertex_count, fr.mesh_triangle_count, fr.mesh_positions,
        (flags & OXC_MESH_NORMALS) ? fr.mesh_normals : nullptr, (flags & OXC_MESH_VELOCITY) ? fr.mesh_velocities : nullptr,
        (flags & OXC_MESH_VELOCITY) ? fr.mesh_speeds : nullptr, fr.mesh_triangles,
        (flags & OXC_MESH_SMOOTH_MASK) ? fr.mesh_smooth_mask : nullptr);
    if (problem != nullptr) return fail(std::string(problem) + " for .oxc file: " + path);
  }

  // Layout.
  OxcHeader h;
  // Clears every field, so the offsets and sizes of absent blocks are 0. read_stream compares
  // these sizes with what it expects and refuses anything else.
  std::memset(&h, 0, sizeof(h));
  h.magic = kMagic;
  h.version = kVersion;
  h.header_size = kHeaderSize;
  oxc::copy_frame_grid(fr, h);
  h.flip_count = nf;
  h.ww_count = nw;
  h.nb_outer_width = fr.nb_outer_width;
  uint64_t offset = kHeaderSize;
  if (flip_block) {
    h.flip_offset = offset;
    h.flip_bytes = nf * flip_item_bytes(flags);
    // The stored length is the exact one, and only the next start is rounded up. Three particles
    // with age take 3 * 36 = 108 bytes, so a block starting at a multiple of 8 is followed by 4
    // bytes of padding.
    offset = align8(offset + h.flip_bytes);
  }
  if (ww_block) {
    h.ww_offset = offset;
    h.ww_bytes = nw * ww_item_bytes(flags);
    offset = align8(offset + h.ww_bytes);
  }
  if (mesh_block) {
    h.mesh_vertex_count = fr.mesh_vertex_count;
    h.mesh_triangle_count = fr.mesh_triangle_count;
    h.mesh_offset = offset;
    h.mesh_bytes = mesh_block_bytes(flags, fr.mesh_vertex_count, fr.mesh_triangle_count);
    offset = align8(offset + h.mesh_bytes);
  }
  uint64_t phi_offset = 0;
  uint64_t phi_cells = 0;
  if (want_phi) {
    phi_cells = uint64_t(fr.nx) * uint64_t(fr.ny) * uint64_t(fr.nz);
    scratch.phi.resize(static_cast<size_t>(phi_cells));
    h.phi_scale = quantize_phi(fr.phi, static_cast<size_t>(phi_cells), fr.dx, scratch.phi.data());
    // This offset has no header field. The reader works it out as the rounded-up end of the last
    // block before it, so no other block may be placed between the mesh and the phi block without
    // changing read_stream.
    phi_offset = offset;
    offset = align8(offset + 2u * phi_cells);
  } else {
    flags &= ~uint32_t(OXC_HAS_NB_PHI);
  }
  // The solver's grids, last; with a level set of their own or in the phi block.
  OxcLiquidGridsHeader lh{};
  uint64_t liquid_offset = 0;
  const bool want_liquid = fr.liquid != nullptr && (flags & OXC_HAS_LIQUID_GRIDS) && fr.nx > 0 && fr.ny > 0 &&
                           fr.nz > 0 && (fr.liquid->phi != nullptr || want_phi);
  // Grids that can't be encoded don't fail the frame: the flag is cleared below and the rest is
  // written without them.
  if (want_liquid && encode_liquid_grids(fr, scratch, lh)) {
    liquid_offset = offset;
    offset = align8(offset + liquid_block_bytes(lh.brick_count, lh.contents));
  } else {
    flags &= ~uint32_t(OXC_HAS_LIQUID_GRIDS);
  }
  // Taken over only now, because the phi and liquid steps above may still have cleared their bits.
  h.flags = flags;
  h.file_size = offset;
  // Bits 0 to 5 are the boundary mask, bit 8 the narrow-band switch and the upper half a tag that
  // tells the reader these values are present. A mask of 63 with the narrow band on gives 0x13F in
  // the lower half.
  h.nb_word = (uint32_t(fr.boundary_mask) & 63u) | (fr.narrow_band ? 0x100u : 0u) | (kNbTag << 16);
  h.signature = fr.signature;
  // Filled before any file work, so the caller gets the header even when the write then fails; the
  // return value alone says whether a file exists.
  if (out_header != nullptr) *out_header = h;

  // File work. A path that is not UTF-8 (Windows) throws before anything is created; it
  // fails the frame with the conversion's message.
  try {
    // The arrays follow the order in which the reader takes them. Each block first pads to its
    // planned offset, so a mismatch between the layout above and the bytes written so far fails
    // the write.
    return write_file(path, scratch.writer_tag, durable, [&](BlockWriter& w) {
      bool ok = w.write(&h, sizeof(h));
      if (ok && flip_block) {
        ok = w.pad_to(h.flip_offset);
        for (int a = 0; a < 3 && ok; ++a) ok = w.write(fr.flip_p[a], nf * 4);
        for (int a = 0; a < 3 && ok; ++a) ok = w.write(fr.flip_v[a], nf * 4);
        ok = ok && w.write(scratch.flip_id.data(), nf * 8);
        if (ok && (flags & OXC_FLIP_AGE)) ok = w.write(fr.flip_age, nf * 4);
      }
      if (ok && ww_block) {
        ok = w.pad_to(h.ww_offset);
        for (int a = 0; a < 3 && ok; ++a) ok = w.write(wp[a], nw * 4);
        for (int a = 0; a < 3 && ok; ++a) ok = w.write(wv[a], nw * 4);
        ok = ok && w.write(wstate, nw) && w.write(wlife_left, nw * 4) && w.write(wlife, nw * 4) &&
             w.write(scratch.ww_id.data(), nw * 8);
        if (ok && (flags & OXC_WW_EXTRA)) ok = w.write(wpscale, nw * 4) && w.write(wdensity, nw * 4);
      }
      if (ok && mesh_block) {
        const uint64_t v = fr.mesh_vertex_count;
        const uint64_t t = fr.mesh_triangle_count;
        ok = w.pad_to(h.mesh_offset) && w.write(fr.mesh_positions, v * 12);
        if (ok && (flags & OXC_MESH_NORMALS)) ok = w.write(fr.mesh_normals, v * 12);
        if (ok && (flags & OXC_MESH_VELOCITY)) ok = w.write(fr.mesh_velocities, v * 12) && w.write(fr.mesh_speeds, v * 4);
        ok = ok && w.write(fr.mesh_triangles, t * 12);
        if (ok && (flags & OXC_MESH_SMOOTH_MASK)) ok = w.write(fr.mesh_smooth_mask, v * 4);
      }
      if (ok && want_phi) ok = w.pad_to(phi_offset) && w.write(scratch.phi.data(), phi_cells * 2);
      if (ok && (flags & OXC_HAS_LIQUID_GRIDS)) {
        const uint64_t n = lh.brick_count;
        const uint64_t per_array = n * kLiquidBrickEntries;
        // The index list is padded relative to the start of the block, as liquid_block_bytes
        // counts it.
        ok = w.pad_to(liquid_offset) && w.write(&lh, sizeof(lh)) && w.write(scratch.liquid_bricks.data(), 4 * n) &&
             w.pad_to(liquid_offset + sizeof(lh) + align8(4 * n)) &&
             w.write(scratch.liquid_values.data(), 6 * per_array * 4) &&
             w.write(scratch.liquid_flags.data(), per_array);
        // In the file the level set comes after the flags, although in the scratch it directly
        // follows the velocities as the seventh array.
        if (ok && (lh.contents & kLiquidPhi)) ok = w.write(scratch.liquid_values.data() + 6 * per_array, per_array * 4);
      }
      // The last padding brings the file to exactly file_size. Without it the reader would refuse
      // the frame, since it compares that field with the real size.
      return ok && w.pad_to(h.file_size);
    }, error);
  } catch (const std::system_error& e) {
    return fail(e.what());
  }
}

void OxcReadBuffers::clear() {
  // Keeps the capacity for the next frame. Arrays that frame lacks must end up empty, as
  // read_stream tests whether `phi` is empty to learn if a phi block was read.
  for (int a = 0; a < 3; ++a) {
    flip_p[a].clear();
    flip_v[a].clear();
    ww_p[a].clear();
    ww_v[a].clear();
  }
  flip_age.clear();
  flip_pscale.clear();
  flip_id.clear();
  ww_life_left.clear();
  ww_life.clear();
  ww_pscale.clear();
  ww_density.clear();
  ww_state.clear();
  ww_id.clear();
  mesh_positions.clear();
  mesh_normals.clear();
  mesh_velocities.clear();
  mesh_speeds.clear();
  mesh_smooth_mask.clear();
  mesh_triangles.clear();
  phi.clear();
  liquid_bricks.clear();
  liquid_values.clear();
  liquid_flags.clear();
}

// Replaces the object by a new one, which frees the memory. Pointers in a view filled from these
// buffers are invalid afterwards.
void OxcReadBuffers::release() { *this = OxcReadBuffers(); }

namespace {

// The first steps of every read: a path, a regular file of at least a header, its size, and
// the file opened. Returns 0 with `file` open, or the code with `error` set.
int open_for_read(const std::string& path, std::unique_ptr<StdioFile>& file, uint64_t& real_size,
                  std::string& error) {
  error.clear();
  if (path.empty()) {
    error = "Cache file path is empty.";
    return ONDRIX_ERR_INVALID_ARG;
  }
  auto fail = [&](const char* text) {
    error = std::string(text) + path;
    return static_cast<int>(ONDRIX_ERR_IO_FAILURE);
  };
  if (!ondrix_path::is_regular_file_utf8(path)) return fail("Cache file not found: ");
  real_size = 0;
  // Anything shorter than a header is refused here, before the file is opened.
  if (!ondrix_path::file_size_utf8(path, real_size) || real_size < kHeaderSize) {
    return fail("Invalid or truncated .oxc file: ");
  }
  file.reset(new StdioFile(path, L"rb"));
  if (!file->is_open()) return fail("Failed opening .oxc file for read: ");
  return 0;
}

// Reads the header at the stream's position and checks what identifies a frame file of
// `real_size` bytes.
int read_checked_header(FILE* f, uint64_t real_size, const std::string& path, OxcHeader& h, std::string& error) {
  if (!read_exact(f, &h, sizeof(h))) {
    error = "Failed reading .oxc header: " + path;
    return ONDRIX_ERR_IO_FAILURE;
  }
  // Comparing the stored size with the real one refuses a file that was cut short or extended.
  // From here on h.file_size can serve as the bound for every block.
  if (h.magic != kMagic || h.version != kVersion || h.header_size != kHeaderSize || h.file_size != real_size) {
    error = "Invalid .oxc header/magic/size in: " + path;
    return ONDRIX_ERR_IO_FAILURE;
  }
  return 0;
}

}  // namespace

int read_file(const std::string& path, OxcReadBuffers& b, OxcReadInfo& info, std::string& error) {
  std::unique_ptr<StdioFile> file;
  uint64_t real_size = 0;
  const int rc = open_for_read(path, file, real_size, error);
  if (rc != 0) return rc;
  return read_stream(file->get(), real_size, path, b, info, error);
}

int read_header(const std::string& path, OxcHeader& header, std::string& error) {
  std::unique_ptr<StdioFile> file;
  uint64_t real_size = 0;
  int rc = open_for_read(path, file, real_size, error);
  if (rc != 0) return rc;
  // Read into a local copy, so the caller's header keeps its value when any check fails.
  OxcHeader h;
  rc = read_checked_header(file->get(), real_size, path, h, error);
  if (rc != 0) return rc;
  header = h;
  return 0;
}

namespace {

bool all_digits(const std::string& text, size_t from, size_t to) {
  // An empty range isn't a number, so a name without a frame number between prefix and extension
  // is rejected.
  if (from >= to) return false;
  for (size_t i = from; i < to; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  return true;
}

// The process id a temporary file's name gives, for a name of `prefix`'s temporary files:
// "<prefix>_<digits>.oxc.<pid>-<8 hex digits>.tmp" gives the pid, "<prefix>_<digits>.oxc.tmp"
// (an earlier writer's, no pid) gives -1. False for any other name.
bool temporary_file_writer(const std::string& name, const std::string& prefix, int64_t& writer_pid) {
  const std::string head = prefix + "_";
  const std::string tail = ".tmp";
  // The length test comes first, so the comparison at the end and the substr below can't run below
  // zero.
  if (name.size() <= head.size() + tail.size() || name.compare(0, head.size(), head) != 0 ||
      name.compare(name.size() - tail.size(), tail.size(), tail) != 0) {
    return false;
  }
  const std::string middle = name.substr(head.size(), name.size() - head.size() - tail.size());
  const size_t oxc = middle.find(".oxc");
  // The part before the extension must be digits only. With the prefix "a", the name
  // "a_b_0001.oxc.tmp" leaves "b_0001" and is rejected, so files of the prefix "a_b" aren't
  // touched.
  if (oxc == std::string::npos || !all_digits(middle, 0, oxc)) return false;
  const std::string rest = middle.substr(oxc + 4);
  if (rest.empty()) {
    writer_pid = -1;
    return true;
  }
  // ".<pid>-<8 hex digits>"
  const size_t dash = rest.find('-');
  // For ".4242-0badc0de" the dash is at 5 and the length is 5 + 9 = 14, which gives process id
  // 4242. A dash no later than position 11 means at most ten digits, so the conversion below can't
  // overflow.
  if (rest[0] != '.' || dash == std::string::npos || dash > 11 || !all_digits(rest, 1, dash) ||
      rest.size() != dash + 9 || rest.find_first_not_of("0123456789abcdef", dash + 1) != std::string::npos) {
    return false;
  }
  writer_pid = std::stoll(rest.substr(1, dash - 1));
  return true;
}

}  // namespace

int remove_stale_temporaries(const std::string& directory, const std::string& prefix) {
  int removed = 0;
  try {
    for (const std::string& name : ondrix_path::list_folder_utf8(directory)) {
      int64_t writer_pid = -1;
      if (!temporary_file_writer(name, prefix, writer_pid)) continue;
      // Only files that were really removed are counted. One that the helper leaves in place, for
      // whatever reason, doesn't stop the loop.
      if (ondrix_path::remove_abandoned_file_utf8(join_path(directory, name), writer_pid)) ++removed;
    }
  } catch (const std::system_error&) {
    // A folder that is not UTF-8 holds no files of ours; its writes fail with that message.
  }
  return removed;
}

bool frame_file_present(const std::string& path) {
  try {
    uint64_t size = 0;
    // A quick test of type and minimum size. The header isn't read, so a file reported as present
    // can still be refused by read_file.
    return ondrix_path::is_regular_file_utf8(path) && ondrix_path::file_size_utf8(path, size) && size >= kHeaderSize;
  } catch (const std::system_error&) {
    return false;  // a path that is not UTF-8 names no file
  }
}

namespace {

// Reads and checks the liquid-grid block at `offset`: its header, brick indices (ascending,
// inside the grid), values (velocities finite) and span. Returns null, or the start of the
// refusal's text. `phi_block` says whether the file holds the level set in its phi block.
const char* read_liquid_grids(FILE* f, const OxcHeader& h, uint64_t offset, bool phi_block, OxcReadBuffers& b,
                              OxcLiquidGridsHeader& out) {
  constexpr const char* kSpan = "Invalid liquid grid block in .oxc file: ";
  OxcLiquidGridsHeader lh;
  // The span is checked twice: here for the block's header alone, and again for the whole block
  // once its brick count is known.
  if (!span_ok(offset, sizeof(lh), h.file_size)) return kSpan;
  if (!seek_to(f, offset) || !read_exact(f, &lh, sizeof(lh))) return "Truncated liquid grid block in .oxc file: ";
  // Contents bits that this code doesn't know are refused, since they could change the block's
  // length. Without a level set of its own, the block is accepted only if the file's phi block was
  // read.
  if (lh.tag != kLiquidGridsTag || lh.brick_edge != kLiquidBrick || (lh.contents & ~kLiquidPhi) != 0 ||
      !std::isfinite(lh.gravity_y) || !std::isfinite(lh.phi_fill) || (!(lh.contents & kLiquidPhi) && !phi_block)) {
    return kSpan;
  }
  uint32_t nb[3];
  liquid_bricks_per_axis(h.nx, h.ny, h.nz, nb);
  uint64_t total = 0;
  if (!checked_product(total, nb[0], nb[1], nb[2]) || lh.brick_count > total) return kSpan;
  const uint64_t bytes = liquid_block_bytes(lh.brick_count, lh.contents);
  // Has to come before the arrays are sized: it bounds the memory by the file's real size instead
  // of by a count taken from the file.
  if (!span_ok(offset, bytes, h.file_size)) return kSpan;
  const uint64_t n = lh.brick_count;
  const uint64_t per_array = n * kLiquidBrickEntries;
  b.liquid_values.resize(static_cast<size_t>(per_array * ((lh.contents & kLiquidPhi) ? 7 : 6)));
  bool ok = read_array(f, b.liquid_bricks, n) && seek_to(f, offset + sizeof(lh) + align8(4 * n)) &&
            read_exact(f, b.liquid_values.data(), 6 * per_array * 4) && read_array(f, b.liquid_flags, per_array);
  if (ok && (lh.contents & kLiquidPhi)) ok = read_exact(f, b.liquid_values.data() + 6 * per_array, per_array * 4);
  if (!ok) return "Truncated liquid grid block in .oxc file: ";
  for (uint64_t q = 0; q < n; ++q) {
    // Strictly ascending indices rule out duplicates, and the upper limit keeps for_brick_entries
    // inside the grid, so unpacking needs no checks of its own.
    if (b.liquid_bricks[q] >= total || (q > 0 && b.liquid_bricks[q] <= b.liquid_bricks[q - 1])) return kSpan;
  }
  // Covers the velocities and stashes only. A stored level set may hold NaN cells, because
  // encode_liquid_grids lets them through.
  if (!oxc::all_finite(b.liquid_values.data(), 6 * per_array)) return "Non-finite liquid grid values in .oxc file: ";
  out = lh;
  return nullptr;
}

}  // namespace

bool unpack_liquid_grids(const OxcReadInfo& info, const OxcReadBuffers& b, OxcDenseLiquid& out) {
  if (!info.has_liquid) return false;
  const OxcHeader& h = info.header;
  const OxcLiquidGridsHeader& lh = info.liquid;
  uint64_t faces[3], cells = 0;
  liquid_face_counts(h.nx, h.ny, h.nz, faces, cells);
  for (int a = 0; a < 3; ++a) {
    // Faces in bricks that weren't stored keep velocity 0 and flag 0. Bricks hold only the region
    // near the liquid, so the result isn't a full copy of the captured grids.
    out.vel[a].assign(static_cast<size_t>(faces[a]), 0.0f);
    out.vel_old[a].assign(static_cast<size_t>(faces[a]), 0.0f);
    out.flags[a].assign(static_cast<size_t>(faces[a]), 0);
  }
  const bool own_phi = (lh.contents & kLiquidPhi) != 0;
  // With a level set of its own, every cell outside the stored bricks gets phi_fill, which is
  // exactly the value it had when written. The size test also sends a phi array that doesn't fit
  // the grid to this branch.
  if (own_phi || b.phi.size() != cells) {
    out.phi.assign(static_cast<size_t>(cells), lh.phi_fill);
  } else {
    // This level set comes from the 16-bit phi block, so it is rounded to steps of its scale,
    // unlike one stored in the bricks.
    out.phi = b.phi;
  }
  uint32_t nb[3];
  liquid_bricks_per_axis(h.nx, h.ny, h.nz, nb);
  const uint64_t n = lh.brick_count;
  const uint64_t per_array = n * kLiquidBrickEntries;
  for (uint64_t q = 0; q < n; ++q) {
    const uint64_t base = q * kLiquidBrickEntries;
    for_brick_entries(h.nx, h.ny, h.nz, nb, b.liquid_bricks[q], [&](uint32_t e, const int64_t* f, int64_t c) {
      for (int a = 0; a < 3; ++a) {
        if (f[a] < 0) continue;
        out.vel[a][f[a]] = b.liquid_values[a * per_array + base + e];
        out.vel_old[a][f[a]] = b.liquid_values[(3 + a) * per_array + base + e];
        // Reverses the packing: from a byte of 57, y is (57 >> 2) & 3 = 2.
        out.flags[a][f[a]] = static_cast<uint8_t>((b.liquid_flags[base + e] >> (2 * a)) & 3u);
      }
      if (c >= 0 && own_phi) out.phi[c] = b.liquid_values[6 * per_array + base + e];
    });
  }
  return true;
}

int read_stream(FILE* f, uint64_t real_size, const std::string& path, OxcReadBuffers& b, OxcReadInfo& info,
                std::string& error) {
  // Expects the stream at its start. A failure up to the span checks leaves the buffers as they
  // were; a later one leaves them partly filled with the new frame, and `info` still describes the
  // previous one.
  error.clear();
  auto fail = [&](const char* text) {
    error = std::string(text) + path;
    return static_cast<int>(ONDRIX_ERR_IO_FAILURE);
  };
  OxcHeader h;
  if (const int rc = read_checked_header(f, real_size, path, h, error)) return rc;
  bool grid_ok = std::isfinite(h.time) && std::isfinite(h.dx) && h.dx > 0.0f && h.nx >= 0 && h.ny >= 0 && h.nz >= 0;
  for (int a = 0; a < 3; ++a) grid_ok = grid_ok && std::isfinite(h.origin[a]) && std::isfinite(h.extent[a]);
  if (!grid_ok) return fail("Corrupt grid metadata in .oxc header: ");

  // Expected block lengths; a count whose byte length does not fit 64 bits is a bad span.
  const uint32_t flags = h.flags;
  uint64_t flip_expected = 0, ww_expected = 0, mesh_expected = 0;
  bool spans_ok = true;
  if ((flags & OXC_HAS_FLIP) && h.flip_count > 0) {
    spans_ok = spans_ok && checked_product(flip_expected, h.flip_count, flip_item_bytes(flags));
  }
  if ((flags & OXC_HAS_WW) && h.ww_count > 0) {
    spans_ok = spans_ok && checked_product(ww_expected, h.ww_count, ww_item_bytes(flags));
  }
  const bool mesh_present = (flags & OXC_HAS_MESH) && h.mesh_vertex_count > 0 && h.mesh_triangle_count > 0;
  if (mesh_present) mesh_expected = mesh_block_bytes(flags, h.mesh_vertex_count, h.mesh_triangle_count);
  // The stored lengths must match the counts and flags exactly, and a channel without items must
  // store a length of 0.
  spans_ok = spans_ok && h.flip_bytes == flip_expected && h.ww_bytes == ww_expected && h.mesh_bytes == mesh_expected;
  if (spans_ok && flip_expected > 0) spans_ok = span_ok(h.flip_offset, flip_expected, h.file_size);
  if (spans_ok && ww_expected > 0) spans_ok = span_ok(h.ww_offset, ww_expected, h.file_size);
  if (spans_ok && mesh_expected > 0) spans_ok = span_ok(h.mesh_offset, mesh_expected, h.file_size);
  if (!spans_ok) return fail("Invalid channel byte span in .oxc file: ");

  // From here every array is bounded by the file's real size.
  b.clear();
  const uint64_t nf = flip_expected > 0 ? h.flip_count : 0;
  if (nf > 0) {
    bool ok = seek_to(f, h.flip_offset);
    for (int a = 0; a < 3 && ok; ++a) ok = read_array(f, b.flip_p[a], nf);
    for (int a = 0; a < 3 && ok; ++a) ok = read_array(f, b.flip_v[a], nf);
    ok = ok && read_array(f, b.flip_id, nf);
    if (ok && (flags & OXC_FLIP_AGE)) ok = read_array(f, b.flip_age, nf);
    // Reads an array that write_frame never stores, so that files carrying this flag are still
    // read with the right item size.
    if (ok && (flags & OXC_FLIP_PSCALE)) ok = read_array(f, b.flip_pscale, nf);
    if (!ok) return fail("Truncated FLIP channel in .oxc file: ");
    for (int a = 0; a < 3; ++a) {
      if (!all_finite(b.flip_p[a]) || !all_finite(b.flip_v[a])) return fail("Non-finite FLIP particle values in .oxc file: ");
    }
  }
  const uint64_t nw = ww_expected > 0 ? h.ww_count : 0;
  if (nw > 0) {
    bool ok = seek_to(f, h.ww_offset);
    for (int a = 0; a < 3 && ok; ++a) ok = read_array(f, b.ww_p[a], nw);
    for (int a = 0; a < 3 && ok; ++a) ok = read_array(f, b.ww_v[a], nw);
    ok = ok && read_array(f, b.ww_state, nw) && read_array(f, b.ww_life_left, nw) && read_array(f, b.ww_life, nw) &&
         read_array(f, b.ww_id, nw);
    if (ok && (flags & OXC_WW_EXTRA)) ok = read_array(f, b.ww_pscale, nw) && read_array(f, b.ww_density, nw);
    if (!ok) return fail("Truncated Whitewater channel in .oxc file: ");
    for (int a = 0; a < 3; ++a) {
      if (!all_finite(b.ww_p[a]) || !all_finite(b.ww_v[a])) {
        return fail("Non-finite Whitewater particle values in .oxc file: ");
      }
    }
  }
  const uint32_t nv = mesh_present ? h.mesh_vertex_count : 0;
  const uint32_t nt = mesh_present ? h.mesh_triangle_count : 0;
  if (mesh_present) {
    bool ok = seek_to(f, h.mesh_offset) && read_array(f, b.mesh_positions, uint64_t(nv) * 3);
    if (ok && (flags & OXC_MESH_NORMALS)) ok = read_array(f, b.mesh_normals, uint64_t(nv) * 3);
    if (ok && (flags & OXC_MESH_VELOCITY)) {
      ok = read_array(f, b.mesh_velocities, uint64_t(nv) * 3) && read_array(f, b.mesh_speeds, nv);
    }
    ok = ok && read_array(f, b.mesh_triangles, uint64_t(nt) * 3);
    if (ok && (flags & OXC_MESH_SMOOTH_MASK)) ok = read_array(f, b.mesh_smooth_mask, nv);
    if (!ok) return fail("Truncated Mesh channel in .oxc file: ");
    const char* problem =
        mesh_values_problem(nv, nt, b.mesh_positions.data(), ptr_or_null(b.mesh_normals),
                            ptr_or_null(b.mesh_velocities), ptr_or_null(b.mesh_speeds), b.mesh_triangles.data(),
                            ptr_or_null(b.mesh_smooth_mask));
    if (problem != nullptr) return fail((std::string(problem) + " in .oxc file: ").c_str());
  }

  // Narrow-band state, only under its tag.
  OxcReadInfo out;
  float phi_scale = 0.0f;
  // Without the tag the defaults stay and phi_scale remains 0, which makes the test further down
  // skip the phi block.
  if ((h.nb_word >> 16) == kNbTag) {
    out.boundary_mask = static_cast<int32_t>(h.nb_word & 63u);
    out.narrow_band = (h.nb_word & 0x100u) != 0;
    phi_scale = h.phi_scale;
    // A width that is not finite or not positive is passed over without failing the read, and the
    // default stays in effect.
    if (std::isfinite(h.nb_outer_width) && h.nb_outer_width > 0.0f) out.nb_outer_width = h.nb_outer_width;
  }
  uint64_t end = kHeaderSize;
  // Later blocks overwrite the value, so `end` is the end of the last block present. This relies
  // on the writer's order: particles, whitewater, mesh.
  if (flip_expected > 0) end = h.flip_offset + flip_expected;
  if (ww_expected > 0) end = h.ww_offset + ww_expected;
  if (mesh_expected > 0) end = h.mesh_offset + mesh_expected;
  uint64_t phi_end = end;  // where the phi block ends, or the blocks before it
  if ((flags & OXC_HAS_NB_PHI) && h.nx > 0 && h.ny > 0 && h.nz > 0 && std::isfinite(phi_scale) && phi_scale > 0.0f) {
    const uint64_t phi_offset = align8(end);
    uint64_t cells = 0, phi_bytes = 0;
    const bool size_ok = checked_product(cells, h.nx, h.ny, h.nz) && checked_product(phi_bytes, cells, 2);
    if (!size_ok || !span_ok(phi_offset, phi_bytes, h.file_size)) return fail("Invalid NB phi byte span in .oxc file: ");
    std::vector<int16_t> q;
    if (!seek_to(f, phi_offset) || !read_array(f, q, cells)) return fail("Truncated NB phi channel in .oxc file: ");
    b.phi.resize(static_cast<size_t>(cells));
    // The inverse of quantize_phi: 10240 at a scale of about 9.77e-6 gives back 0.1. The rounding
    // error is about half a step.
    for (uint64_t i = 0; i < cells; ++i) b.phi[i] = static_cast<float>(q[i]) * phi_scale;
    phi_end = phi_offset + phi_bytes;
  }
  if ((flags & OXC_HAS_LIQUID_GRIDS) && h.nx > 0 && h.ny > 0 && h.nz > 0) {
    if (const char* problem = read_liquid_grids(f, h, align8(phi_end), !b.phi.empty(), b, out.liquid)) {
      return fail(problem);
    }
    out.has_liquid = true;
  }

  out.header = h;
  out.flip_count = nf;
  out.ww_count = nw;
  out.mesh_vertex_count = nv;
  out.mesh_triangle_count = nt;
  // Assigned last, after every check has passed, so the caller never gets the description of a
  // frame that was refused.
  info = out;
  return 0;
}

void fill_frame_view(const OxcReadInfo& info, const OxcReadBuffers& b, double read_ms, OndrixCacheFrameView& out) {
  const OxcHeader& h = info.header;
  // Zeroes the whole view first, so channels that the frame lacks show null pointers and a count
  // of 0.
  std::memset(&out, 0, sizeof(out));
  out.struct_size = sizeof(OndrixCacheFrameView);
  out.version = h.version;
  oxc::copy_frame_grid(h, out);
  out.flags = h.flags;
  out.read_ms = read_ms;
  out.file_size = h.file_size;
  // The view only borrows: its pointers lead into `b` and hold until those buffers are cleared,
  // refilled or released.
  if (info.flip_count > 0) {
    out.flip_count = info.flip_count;
    out.flip_px = b.flip_p[0].data();
    out.flip_py = b.flip_p[1].data();
    out.flip_pz = b.flip_p[2].data();
    out.flip_vx = b.flip_v[0].data();
    out.flip_vy = b.flip_v[1].data();
    out.flip_vz = b.flip_v[2].data();
    out.flip_id = b.flip_id.data();
    out.flip_age = ptr_or_null(b.flip_age);
    out.flip_pscale = ptr_or_null(b.flip_pscale);
  }
  if (info.ww_count > 0) {
    out.ww_count = info.ww_count;
    out.ww_px = b.ww_p[0].data();
    out.ww_py = b.ww_p[1].data();
    out.ww_pz = b.ww_p[2].data();
    out.ww_vx = b.ww_v[0].data();
    out.ww_vy = b.ww_v[1].data();
    out.ww_vz = b.ww_v[2].data();
    out.ww_state = b.ww_state.data();
    out.ww_life_left = b.ww_life_left.data();
    out.ww_life = b.ww_life.data();
    out.ww_id = b.ww_id.data();
    out.ww_pscale = ptr_or_null(b.ww_pscale);
    out.ww_density = ptr_or_null(b.ww_density);
  }
  // The smooth mask has no place in this view; it stays in the buffers, where the engine offers it
  // through last_mesh_smooth_mask.
  if (info.mesh_vertex_count > 0) {
    out.mesh_vertex_count = info.mesh_vertex_count;
    out.mesh_triangle_count = info.mesh_triangle_count;
    out.mesh_positions_xyz = b.mesh_positions.data();
    out.mesh_normals_xyz = ptr_or_null(b.mesh_normals);
    out.mesh_velocities_xyz = ptr_or_null(b.mesh_velocities);
    out.mesh_speeds = ptr_or_null(b.mesh_speeds);
    out.mesh_tri_indices = b.mesh_triangles.data();
  }
}

}  // namespace oxc
