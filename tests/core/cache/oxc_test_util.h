// Shared helpers of the frame-file tests: a scratch folder, raw file access, and a sample
// frame that owns its arrays.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/cache/ondrix_cache_format.h"

namespace oxc_test {

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    // create_directories accepts a folder that already exists, so keeping parallel test processes
    // apart rests on the two random numbers in the name.
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() / ("ondrix_oxc_" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string str() const { return path_.string(); }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

inline std::vector<uint8_t> read_bytes(const std::string& path) {
  // A missing file yields an empty vector, not an error; the two-process test reads that as "not
  // there yet". The streambuf iterators take raw bytes and skip no whitespace.
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_bytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

template <class T>
void put(std::vector<uint8_t>& bytes, size_t offset, T value) {
  // A write past the end grows the buffer with zeros first: four bytes at offset 814 of 816 make
  // it 818 long. memcpy is used because the offset need not be aligned for T.
  if (bytes.size() < offset + sizeof(T)) bytes.resize(offset + sizeof(T));
  std::memcpy(bytes.data() + offset, &value, sizeof(T));
}

template <class T>
T get(const std::vector<uint8_t>& bytes, size_t offset) {
  // Unlike put, this does not check the range: offset + sizeof(T) must not exceed bytes.size().
  T v;
  std::memcpy(&v, bytes.data() + offset, sizeof(T));
  return v;
}

// A frame with every channel: `nf` FLIP particles with ages, `nw` whitewater particles with
// pscale and density, a mesh of `nv` vertices and `nt` triangles with normals, and a phi
// grid of nx*ny*nz cells when `with_phi`. Positions are relative to the grid corner.
struct SampleFrame {
  float origin[3] = {1.0f, -2.0f, 0.5f};
  std::vector<float> fp[3], fv[3], age;
  std::vector<uint32_t> id_lo, id_hi;
  std::vector<float> wp[3], wv[3], life_left, life, pscale, density;
  std::vector<uint8_t> state;
  std::vector<uint32_t> wlo, whi;
  std::vector<float> mpos, mnorm;
  std::vector<uint32_t> tris;
  std::vector<float> phi;
  // The product, 8, must match the number of phi values set in the constructor.
  int nx = 2, ny = 2, nz = 2;

  SampleFrame(size_t nf, size_t nw, uint32_t nv, uint32_t nt, bool with_phi) {
    for (size_t i = 0; i < nf; ++i) {
      for (int a = 0; a < 3; ++a) {
        // Values differ by particle and axis, so a swapped axis shows: particle 2 has y = 0.02 +
        // 0.001 = 0.021.
        fp[a].push_back(0.01f * float(i) + 0.001f * float(a));
        fv[a].push_back(float(a) - 0.5f * float(i));
      }
      age.push_back(0.5f * float(i));
      // Particle 3 gets both id halves 0 and particle 5 gets 105 and 7, so six particles are
      // enough to cover a zero id and a nonzero high half.
      id_lo.push_back(i == 3 ? 0u : 100u + uint32_t(i));
      id_hi.push_back(i == 5 ? 7u : 0u);
    }
    for (size_t i = 0; i < nw; ++i) {
      for (int a = 0; a < 3; ++a) {
        wp[a].push_back(0.02f * float(i) + 0.003f * float(a));
        wv[a].push_back(-0.25f * float(i + a));
      }
      state.push_back(uint8_t(i % 3));
      life_left.push_back(1.0f + float(i));
      life.push_back(4.0f);
      // Same idea with three particles: number 1 gets 6 and 1, number 2 gets 0 and 0.
      wlo.push_back(i == 2 ? 0u : 5u + uint32_t(i));
      whi.push_back(i == 1 ? 1u : 0u);
      pscale.push_back(0.004f + 0.001f * float(i));
      density.push_back(0.8f + 0.1f * float(i));
    }
    for (uint32_t v = 0; v < nv; ++v) {
      // The rising z keeps vertices distinct after x and y repeat; vertex 3 is (1, 1, 0.75).
      const float base[3] = {float(v & 1u), float((v >> 1) & 1u), 0.25f * float(v)};
      for (int a = 0; a < 3; ++a) {
        mpos.push_back(base[a]);
        mnorm.push_back(a == 2 ? 1.0f : 0.0f);
      }
    }
    for (uint32_t t = 0; t < nt; ++t) {
      tris.push_back(0);
      // A fan around vertex 0: with nv = 4, two triangles are (0, 1, 2) and (0, 2, 3). The modulo
      // keeps indices below nv, so nv must not be 0 when nt is above 0; beyond nv - 2 triangles,
      // corners start to repeat.
      tris.push_back((t + 1) % nv);
      tris.push_back((t + 2) % nv);
    }
    // One value per cell of the 2x2x2 grid, including both signs, magnitudes above 1 and a NaN.
    if (with_phi) phi = {0.0f, 1.6f, -1.6f, 0.4f, -0.2f, 0.1f, 1.0f, std::nanf("")};
  }

  // The writer's input; pointers into this object (positions are shifted in place).
  oxc::OxcFrameData data() {
    // The result borrows the vectors' storage, so this object must outlive it and the vectors must
    // not be resized meanwhile.
    oxc::OxcFrameData d;
    d.frame_idx = 42;
    d.time = 1.75f;
    d.dx = 0.1f;
    d.nx = nx;
    d.ny = ny;
    d.nz = nz;
    for (int a = 0; a < 3; ++a) {
      d.origin[a] = origin[a];
      // Two cells of dx 0.1 along each axis.
      d.extent[a] = 0.2f;
    }
    d.particle_radius = 0.05f;
    d.ww_particle_radius = 0.009f;
    d.boundary_mask = 21;
    d.narrow_band = true;
    d.nb_outer_width = 6.5f;
    d.flags = oxc::OXC_HAS_FLIP;
    // The count comes from one array, so all FLIP arrays must have equal length. The FLIP,
    // whitewater and mesh flags are set even for zero counts.
    d.flip_count = fp[0].size();
    for (int a = 0; a < 3; ++a) {
      d.flip_p[a] = fp[a].data();
      d.flip_v[a] = fv[a].data();
      d.ww_p[a] = wp[a].data();
      d.ww_v[a] = wv[a].data();
    }
    d.flip_id_lo = id_lo.data();
    d.flip_id_hi = id_hi.data();
    // Emptying `age` before the call gives a frame without the age channel or its flag.
    if (!age.empty()) {
      d.flip_age = age.data();
      d.flags |= oxc::OXC_FLIP_AGE;
    }
    d.ww_count = state.size();
    d.flags |= oxc::OXC_HAS_WW | oxc::OXC_WW_EXTRA;
    d.ww_state = state.data();
    d.ww_life_left = life_left.data();
    d.ww_life = life.data();
    d.ww_id_lo = wlo.data();
    d.ww_id_hi = whi.data();
    d.ww_pscale = pscale.data();
    d.ww_density = density.data();
    d.flags |= oxc::OXC_HAS_MESH | oxc::OXC_MESH_NORMALS;
    // Three floats per vertex, so 12 floats make 4 vertices.
    d.mesh_vertex_count = uint32_t(mpos.size() / 3);
    d.mesh_triangle_count = uint32_t(tris.size() / 3);
    d.mesh_positions = mpos.data();
    d.mesh_normals = mnorm.data();
    d.mesh_triangles = tris.data();
    if (!phi.empty()) {
      d.phi = phi.data();
      d.flags |= oxc::OXC_HAS_NB_PHI;
    }
    return d;
  }
};

// Writes `frame` to `path`; returns the header written (fails the test on error).
inline oxc::OxcHeader write_sample(const std::string& path, SampleFrame& frame) {
  oxc::OxcFrameData d = frame.data();
  oxc::OxcWriteScratch scratch;
  oxc::OxcHeader h{};
  std::string error;
  const int rc = oxc::write_frame(path, d, scratch, &h, error);
  // Throwing ends the test at once; gtest's ASSERT macros cannot be used in a function that
  // returns a value.
  if (rc != 0) throw std::runtime_error(error);
  return h;
}

}  // namespace oxc_test
