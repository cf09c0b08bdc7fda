// libFuzzer target for the .oxc reader. Each input is read from memory (read_stream) and, for
// every accepted input and a sample of refused ones, from a file (read_file: status, size and
// open through the UTF-8 path unit); the two reads must agree: refused with the same code and
// message, or accepted with arrays that match the header's counts. An accepted read then fills
// the public frame view as the engine does, which must point at exactly those arrays. An
// input shorter than its `file_size` field is also read as a file that shrank after its size
// was taken (by up to 64 KiB), which reaches the reader's short-read paths. Built with clang
// (-fsanitize=fuzzer,address,undefined) and run with oxc.dict; see CMakeLists.txt.
//
// The custom mutator keeps inputs file-shaped. After a mutation of the raw bytes, of one
// header field (counts, flags, grid, narrow-band word) or of the blocks, it lays the blocks out
// again from the mutated counts and flags, sizes the input to match and stores `file_size`, so
// that mutations get past the header and span checks to the overflow guards and the channel
// decoders. Some layouts use byte counts that wrapped around 64 bits, as a careless writer
// would store them; some are cut short or have one offset or length moved, and some inputs
// stay inconsistent, so the refusals keep their coverage.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include "core/cache/ondrix_cache_format.h"
#include "fuzz_scratch_file.h"

extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t max_size);

namespace {

using oxc::OxcHeader;

void require(bool condition) {
  if (!condition) __builtin_trap();
}

template <class V>
void require_size(const V& v, uint64_t n) {
  require(v.size() == n);
}

// ---------------------------------------------------------------------------------------------
// Mutator

OxcHeader load_header(const uint8_t* data) {
  OxcHeader h;
  std::memcpy(&h, data, sizeof(h));
  return h;
}

// A count worth trying: small, at a power of two, just past one, or where a block length
// multiplied by its item size wraps around 64 bits.
uint64_t interesting_count(std::minstd_rand& rng) {
  switch (rng() % 5) {
    case 0: return rng() % 17;
    case 1: return uint64_t(1) << (rng() % 64);
    case 2: return (uint64_t(1) << (rng() % 64)) + 1;
    case 3: return ~uint64_t(0) - rng() % 4;
    default: return (uint64_t(rng()) << 32) | rng();
  }
}

float interesting_float(std::minstd_rand& rng) {
  static const float values[] = {NAN, INFINITY, -INFINITY, 0.0f, -0.0f, 1e-45f, 1e38f, -1.0f, 0.1f, 1.0f};
  return values[rng() % (sizeof(values) / sizeof(values[0]))];
}

// Sets one header field to a value chosen for it.
void mutate_field(OxcHeader& h, std::minstd_rand& rng) {
  switch (rng() % 10) {
    case 0: h.flip_count = interesting_count(rng); break;
    case 1: h.ww_count = interesting_count(rng); break;
    case 2: h.mesh_vertex_count = uint32_t(interesting_count(rng)); break;
    case 3: h.mesh_triangle_count = uint32_t(interesting_count(rng)); break;
    case 4: h.flags ^= 1u << (rng() % 11); break;
    case 5: {  // one cell count, or all three (a phi block whose size overflows)
      int32_t* n[] = {&h.nx, &h.ny, &h.nz};
      const int32_t value = int32_t(interesting_count(rng));
      if (rng() % 4 == 0) {
        h.nx = h.ny = h.nz = value;
      } else {
        *n[rng() % 3] = value;
      }
      break;
    }
    case 6: h.nb_word = (rng() % 4 == 0 ? rng() : oxc::kNbTag << 16) | (rng() & 0x1FF); break;
    case 7: h.phi_scale = interesting_float(rng); break;
    case 8: h.nb_outer_width = interesting_float(rng); break;
    default: {
      float* f[] = {&h.time, &h.dx, &h.origin[rng() % 3], &h.extent[rng() % 3]};
      *f[rng() % 4] = interesting_float(rng);
      break;
    }
  }
}

// Moves one block offset or length, or the file size, off the layout: a little, or far enough
// that an offset plus its length overflows.
void perturb_layout(OxcHeader& h, std::minstd_rand& rng) {
  uint64_t* fields[] = {&h.flip_offset, &h.flip_bytes, &h.ww_offset, &h.ww_bytes,
                        &h.mesh_offset, &h.mesh_bytes, &h.file_size};
  uint64_t& field = *fields[rng() % 7];
  field = rng() % 2 ? field + (rng() % 17) - 8 : interesting_count(rng);
}

// Lays the blocks out from the header's counts and flags as the writer does, resizes the input
// to the layout and stores `file_size`. With `wrap` the byte counts are the products taken
// modulo 2^64. Returns the new size, or `size` when the layout does not fit `max_size`.
size_t relayout(uint8_t* data, size_t size, size_t max_size, bool wrap) {
  OxcHeader h = load_header(data);
  auto bytes_of = [&](uint64_t count, uint64_t item, uint64_t& out) {
    if (wrap) {
      out = count * item;
      return true;
    }
    return !__builtin_mul_overflow(count, item, &out);
  };
  uint64_t flip = 0, ww = 0, mesh = 0;
  bool ok = true;
  if ((h.flags & oxc::OXC_HAS_FLIP) && h.flip_count > 0) {
    ok = ok && bytes_of(h.flip_count, oxc::flip_item_bytes(h.flags), flip);
  }
  if ((h.flags & oxc::OXC_HAS_WW) && h.ww_count > 0) ok = ok && bytes_of(h.ww_count, oxc::ww_item_bytes(h.flags), ww);
  if ((h.flags & oxc::OXC_HAS_MESH) && h.mesh_vertex_count > 0 && h.mesh_triangle_count > 0) {
    mesh = oxc::mesh_block_bytes(h.flags, h.mesh_vertex_count, h.mesh_triangle_count);
  }
  if (!ok) return size;
  uint64_t end = oxc::kHeaderSize;
  auto place = [&](uint64_t length, uint64_t& offset_field, uint64_t& bytes_field) {
    offset_field = length > 0 ? end : 0;
    bytes_field = length;
    if (length > 0 && (length > max_size || end + length > max_size)) ok = false;
    if (ok && length > 0) end = oxc::align8(end + length);
  };
  place(flip, h.flip_offset, h.flip_bytes);
  place(ww, h.ww_offset, h.ww_bytes);
  place(mesh, h.mesh_offset, h.mesh_bytes);
  if (ok && (h.flags & oxc::OXC_HAS_NB_PHI) && h.nx > 0 && h.ny > 0 && h.nz > 0) {
    uint64_t cells = uint64_t(h.nx) * uint64_t(h.ny);
    cells = cells * uint64_t(h.nz) * 2;  // wraps for huge grids, as a careless writer's would
    if (cells > max_size || end + cells > max_size) ok = false;
    if (ok) end = oxc::align8(end + cells);
  }
  if (!ok || end > max_size) return size;
  if (end > size) std::memset(data + size, 0, end - size);
  h.file_size = end;
  std::memcpy(data, &h, sizeof(h));
  return static_cast<size_t>(end);
}

// ---------------------------------------------------------------------------------------------
// Reads

struct Read {
  oxc::OxcReadBuffers buffers;
  oxc::OxcReadInfo info;
  std::string error;
  int rc = 0;
};

const fuzz::ScratchFile& scratch() {
  static const fuzz::ScratchFile file("ondrix_oxc_fuzz", ".oxc");
  return file;
}
const std::string& scratch_path() { return scratch().path; }

// The arrays of an accepted read agree with its counts and hold nothing the file did not.
void check_arrays(const Read& r, size_t size) {
  const oxc::OxcReadBuffers& b = r.buffers;
  const oxc::OxcReadInfo& info = r.info;
  const uint32_t flags = info.header.flags;
  require(info.header.file_size == size);
  require(info.flip_count * 32 <= size && info.ww_count * 41 <= size);
  for (int a = 0; a < 3; ++a) {
    require_size(b.flip_p[a], info.flip_count);
    require_size(b.flip_v[a], info.flip_count);
    require_size(b.ww_p[a], info.ww_count);
    require_size(b.ww_v[a], info.ww_count);
    for (uint64_t i = 0; i < info.flip_count; ++i) {
      require(std::isfinite(b.flip_p[a][i]) && std::isfinite(b.flip_v[a][i]));
    }
    for (uint64_t i = 0; i < info.ww_count; ++i) require(std::isfinite(b.ww_p[a][i]) && std::isfinite(b.ww_v[a][i]));
  }
  require_size(b.flip_id, info.flip_count);
  require_size(b.flip_age, (flags & oxc::OXC_FLIP_AGE) ? info.flip_count : 0);
  require_size(b.flip_pscale, (flags & oxc::OXC_FLIP_PSCALE) ? info.flip_count : 0);
  require_size(b.ww_state, info.ww_count);
  require_size(b.ww_id, info.ww_count);
  require_size(b.ww_pscale, (flags & oxc::OXC_WW_EXTRA) ? info.ww_count : 0);
  require_size(b.mesh_positions, uint64_t(info.mesh_vertex_count) * 3);
  require_size(b.mesh_triangles, uint64_t(info.mesh_triangle_count) * 3);
  for (const uint32_t idx : b.mesh_triangles) require(idx < info.mesh_vertex_count);
  for (const float x : b.mesh_positions) require(std::isfinite(x));
  if (!b.phi.empty()) {
    require(b.phi.size() == uint64_t(info.header.nx) * uint64_t(info.header.ny) * uint64_t(info.header.nz));
    require(b.phi.size() * 2 <= size);
  }
}

// The frame view points at the read's arrays, with null for every absent one.
void check_view(const Read& r) {
  OndrixCacheFrameView v;
  std::memset(&v, 0xA5, sizeof(v));
  oxc::fill_frame_view(r.info, r.buffers, 1.5, v);
  const oxc::OxcReadBuffers& b = r.buffers;
  require(v.struct_size == sizeof(OndrixCacheFrameView) && v.read_ms == 1.5);
  require(v.file_size == r.info.header.file_size && v.flags == r.info.header.flags);
  require(v.flip_count == r.info.flip_count && v.ww_count == r.info.ww_count);
  require(v.mesh_vertex_count == r.info.mesh_vertex_count);
  require(v.mesh_triangle_count == (v.mesh_vertex_count > 0 ? r.info.mesh_triangle_count : 0));
  require(v.flip_px == (v.flip_count > 0 ? b.flip_p[0].data() : nullptr));
  require(v.flip_id == (v.flip_count > 0 ? b.flip_id.data() : nullptr));
  require(v.flip_age == (v.flip_count > 0 ? oxc::ptr_or_null(b.flip_age) : nullptr));
  require(v.flip_pscale == (v.flip_count > 0 ? oxc::ptr_or_null(b.flip_pscale) : nullptr));
  require(v.ww_vz == (v.ww_count > 0 ? b.ww_v[2].data() : nullptr));
  require(v.ww_density == (v.ww_count > 0 ? oxc::ptr_or_null(b.ww_density) : nullptr));
  require(v.mesh_positions_xyz == (v.mesh_vertex_count > 0 ? b.mesh_positions.data() : nullptr));
  require(v.mesh_tri_indices == (v.mesh_vertex_count > 0 ? b.mesh_triangles.data() : nullptr));
  require(v.mesh_speeds == (v.mesh_vertex_count > 0 ? oxc::ptr_or_null(b.mesh_speeds) : nullptr));
}

}  // namespace

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t max_size, unsigned int seed) {
  std::minstd_rand rng(seed);
  if (size < oxc::kHeaderSize || max_size < oxc::kHeaderSize || rng() % 8 == 0) {
    return LLVMFuzzerMutate(data, size, max_size);  // raw bytes, and inputs too short for a header
  }
  switch (rng() % 4) {
    case 0: size = LLVMFuzzerMutate(data, size, max_size); break;
    case 1: {
      OxcHeader h = load_header(data);
      mutate_field(h, rng);
      std::memcpy(data, &h, sizeof(h));
      break;
    }
    case 2:
      if (size > oxc::kHeaderSize) {
        size = oxc::kHeaderSize + LLVMFuzzerMutate(data + oxc::kHeaderSize, size - oxc::kHeaderSize,
                                                   max_size - oxc::kHeaderSize);
      }
      break;
    default:
      if (size >= oxc::kHeaderSize + 4) {  // a special float somewhere in the blocks
        const float f = interesting_float(rng);
        std::memcpy(data + oxc::kHeaderSize + (rng() % ((size - oxc::kHeaderSize) / 4)) * 4, &f, 4);
      }
      break;
  }
  if (size < oxc::kHeaderSize || rng() % 8 == 0) return size;  // left inconsistent
  size = relayout(data, size, max_size, rng() % 4 == 0);
  switch (rng() % 8) {
    case 0: size = oxc::kHeaderSize + rng() % (size - oxc::kHeaderSize + 1); break;  // cut short
    case 1: {
      OxcHeader h = load_header(data);
      perturb_layout(h, rng);
      std::memcpy(data, &h, sizeof(h));
      break;
    }
    default: break;
  }
  return size;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Read memory, file, shrunk;  // buffers reused across inputs, as an engine reuses them
  static unsigned char empty = 0;
  FILE* f = fmemopen(size > 0 ? const_cast<uint8_t*>(data) : &empty, size > 0 ? size : 1, "rb");
  if (f == nullptr) return 0;
  memory.rc = oxc::read_stream(f, size, scratch_path(), memory.buffers, memory.info, memory.error);
  std::fclose(f);

  // The same bytes through a file: the same verdict and message, and the same arrays. A file
  // costs twenty memory reads, so refused inputs take this path one in sixteen, chosen by a
  // hash of their bytes (a replay chooses the same).
  const bool through_file = memory.rc == 0 || size < oxc::kHeaderSize || fuzz::bytes_hash(data, size) % 16 == 0;
  if (through_file) {
    require(scratch().write(data, size));
    file.rc = oxc::read_file(scratch_path(), file.buffers, file.info, file.error);
    if (size < oxc::kHeaderSize) {
      require(file.rc == ONDRIX_ERR_IO_FAILURE && file.error == "Invalid or truncated .oxc file: " + scratch_path());
    } else {
      require(file.rc == memory.rc && file.error == memory.error);
    }
  }
  // A file that shrank after its size was taken: it may only be refused, or accepted with
  // everything it claims actually read.
  if (size >= oxc::kHeaderSize) {
    const uint64_t claimed = load_header(data).file_size;
    if (claimed > size && claimed - size <= (uint64_t(1) << 16)) {
      FILE* g = fmemopen(const_cast<uint8_t*>(data), size, "rb");
      if (g != nullptr) {
        shrunk.rc = oxc::read_stream(g, claimed, scratch_path(), shrunk.buffers, shrunk.info, shrunk.error);
        std::fclose(g);
        require(shrunk.rc != 0 ? !shrunk.error.empty() : shrunk.info.header.file_size == claimed);
      }
    }
  }
  if (size == 0) {  // no file at all, and no path
    require(oxc::read_file(scratch_path() + ".missing", file.buffers, file.info, file.error) == ONDRIX_ERR_IO_FAILURE);
    require(oxc::read_file("", file.buffers, file.info, file.error) == ONDRIX_ERR_INVALID_ARG);
    return 0;
  }
  if (memory.rc != 0) {
    require(!memory.error.empty());
    return 0;
  }
  check_arrays(memory, size);
  require(file.info.flip_count == memory.info.flip_count && file.buffers.flip_id == memory.buffers.flip_id);
  require(file.buffers.mesh_triangles == memory.buffers.mesh_triangles);
  require(file.buffers.ww_state == memory.buffers.ww_state);
  require(file.buffers.phi.size() == memory.buffers.phi.size());
  check_view(memory);
  return 0;
}
