// libFuzzer target for the .oxc reader: any byte string, read as a whole file, must either
// be refused with a result code or yield arrays that agree with the header's counts. Built
// with clang (-fsanitize=fuzzer,address,undefined); see CMakeLists.txt.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>

#include "core/ondrix_cache_format.h"

namespace {

void require(bool condition) {
  if (!condition) __builtin_trap();
}

template <class V>
void require_size(const V& v, uint64_t n) {
  require(v.size() == n);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static oxc::OxcReadBuffers buffers;  // reused across inputs, as an engine reuses them
  static unsigned char empty = 0;
  FILE* f = fmemopen(size > 0 ? const_cast<uint8_t*>(data) : &empty, size > 0 ? size : 1, "rb");
  if (f == nullptr) return 0;
  oxc::OxcReadInfo info;
  std::string error;
  const int rc = oxc::read_stream(f, size, "fuzz-input", buffers, info, error);
  std::fclose(f);
  if (rc != 0) {
    require(!error.empty());
    return 0;
  }
  // A successful read never holds more than the input, and its arrays match the counts.
  const uint32_t flags = info.header.flags;
  require(info.header.file_size == size);
  require(info.flip_count * 32 <= size && info.ww_count * 41 <= size);
  for (int a = 0; a < 3; ++a) {
    require_size(buffers.flip_p[a], info.flip_count);
    require_size(buffers.flip_v[a], info.flip_count);
    require_size(buffers.ww_p[a], info.ww_count);
    require_size(buffers.ww_v[a], info.ww_count);
    for (uint64_t i = 0; i < info.flip_count; ++i) require(std::isfinite(buffers.flip_p[a][i]));
    for (uint64_t i = 0; i < info.ww_count; ++i) require(std::isfinite(buffers.ww_v[a][i]));
  }
  require_size(buffers.flip_id, info.flip_count);
  require_size(buffers.flip_age, (flags & oxc::OXC_FLIP_AGE) ? info.flip_count : 0);
  require_size(buffers.ww_state, info.ww_count);
  require_size(buffers.ww_id, info.ww_count);
  require_size(buffers.mesh_positions, uint64_t(info.mesh_vertex_count) * 3);
  require_size(buffers.mesh_triangles, uint64_t(info.mesh_triangle_count) * 3);
  for (const uint32_t idx : buffers.mesh_triangles) require(idx < info.mesh_vertex_count);
  if (!buffers.phi.empty()) {
    require(buffers.phi.size() ==
            uint64_t(info.header.nx) * uint64_t(info.header.ny) * uint64_t(info.header.nz));
  }
  return 0;
}
