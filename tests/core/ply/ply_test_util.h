// Shared pieces of the PLY tests and fuzz seeds: particles that own their arrays, and
// hand-written files (header text followed by values packed little-endian in the order given).
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/cache/ondrix_ply.h"

namespace ply_test {

// Particles in world space, handed to the writers as arrays.
struct Cloud {
  std::vector<float> x, y, z, vx, vy, vz, age;

  // `n` particles whose velocities and ages span the compact layout's range.
  static Cloud spread(size_t n) {
    Cloud c;
    for (size_t i = 0; i < n; ++i) {
      const float t = float(i);
      c.x.push_back(-3.0f + 0.37f * t);
      c.y.push_back(1e-3f * t * t);
      c.z.push_back(120.5f - t);
      c.vx.push_back(std::sin(t) * 40.0f);
      c.vy.push_back(-9.81f + 0.013f * t);
      c.vz.push_back(0.0007f * t);
      c.age.push_back(0.011f * t);
    }
    return c;
  }

  // Without `with_age` the writer writes `default_age`; pscale is always the default.
  ply::PlyVertexArrays arrays(bool with_age = true, float default_age = 0.0f, float default_pscale = 0.01f) const {
    ply::PlyVertexArrays v;
    v.x = x.data();
    v.y = y.data();
    v.z = z.data();
    v.vx = vx.data();
    v.vy = vy.data();
    v.vz = vz.data();
    v.age = with_age ? age.data() : nullptr;
    v.default_age = default_age;
    v.default_pscale = default_pscale;
    v.count = x.size();
    return v;
  }
};

class PlyBytes {
 public:
  PlyBytes() = default;
  explicit PlyBytes(const std::string& header) { text(header); }

  PlyBytes& text(const std::string& s) {
    bytes_.insert(bytes_.end(), s.begin(), s.end());
    return *this;
  }
  // Appends each value with its own type's size (uint8_t 1, int16_t 2, float 4, double 8, ...).
  template <class... T>
  PlyBytes& add(T... values) {
    (put(values), ...);
    return *this;
  }
  const std::vector<uint8_t>& bytes() const { return bytes_; }

 private:
  template <class T>
  void put(T v) {
    const size_t at = bytes_.size();
    bytes_.resize(at + sizeof(T));
    std::memcpy(bytes_.data() + at, &v, sizeof(T));
  }
  std::vector<uint8_t> bytes_;
};

// "ply", the little-endian format line and "element vertex <count>".
inline std::string ply_head(const std::string& count) {
  return "ply\nformat binary_little_endian 1.0\nelement vertex " + count + "\n";
}

}  // namespace ply_test
