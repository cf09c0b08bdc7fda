// Shared pieces of the field reconstructor tests: a fixture with a reconstructor and a
// non-blocking stream on a fresh virtual device, read-back of device arrays, a lattice of
// particles filling a sphere, and cell and face positions.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "core/fields/ondrix_field_recon.cuh"
#include "test_support.h"

namespace ondrix_test {

struct Particles {
  std::vector<float> x, y, z, vx, vy, vz;
  size_t size() const { return x.size(); }
  void add(float px, float py, float pz, float u = 0.0f, float v = 0.0f, float w = 0.0f) {
    x.push_back(px), y.push_back(py), z.push_back(pz);
    vx.push_back(u), vy.push_back(v), vz.push_back(w);
  }
};

// Particles at ((m + 0.5) dx / 4) per axis, inside the sphere of radius `radius` around `c`
// (c on a multiple of dx / 4, so the lattice is symmetric about it and about every cell
// centre and face).
inline Particles sphere_lattice(const float c[3], float radius, float dx) {
  Particles p;
  const float h = 0.25f * dx;
  const int m0[3] = {(int)std::floor((c[0] - radius) / h) - 1, (int)std::floor((c[1] - radius) / h) - 1,
                     (int)std::floor((c[2] - radius) / h) - 1};
  const int count = (int)std::ceil(2.0f * radius / h) + 3;
  for (int k = 0; k < count; ++k)
    for (int j = 0; j < count; ++j)
      for (int i = 0; i < count; ++i) {
        const double x = (m0[0] + i + 0.5) * h, y = (m0[1] + j + 0.5) * h, z = (m0[2] + k + 0.5) * h;
        const double ex = x - c[0], ey = y - c[1], ez = z - c[2];
        if (std::sqrt(ex * ex + ey * ey + ez * ez) <= radius) p.add((float)x, (float)y, (float)z);
      }
  return p;
}

class FieldReconTest : public DeviceLayerTest {
 protected:
  void SetUp() override {
    DeviceLayerTest::SetUp();
    ASSERT_EQ(cudaStreamCreateWithFlags(&stream, cudaStreamNonBlocking), cudaSuccess);
  }
  void TearDown() override {
    recon.release();
    cudaStreamDestroy(stream);
    DeviceLayerTest::TearDown();
  }

  // Waits for the stream and copies `n` elements of a device array to the host.
  template <class T>
  std::vector<T> fetch(const T* device, size_t n) {
    EXPECT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
    std::vector<T> host(n);
    if (device == nullptr) {
      ADD_FAILURE() << "null device array";
      return host;
    }
    EXPECT_EQ(cudaMemcpy(host.data(), device, n * sizeof(T), cudaMemcpyDeviceToHost), cudaSuccess);
    return host;
  }

  void upload(const Particles& p, bool with_velocity = true, const float* origin = nullptr) {
    recon.upload_soa_world(0, stream, p.x.data(), p.y.data(), p.z.data(), with_velocity ? p.vx.data() : nullptr,
                           with_velocity ? p.vy.data() : nullptr, with_velocity ? p.vz.data() : nullptr, p.size(),
                           origin);
  }

  std::vector<float> phi() {
    return fetch(recon.d_phi(), (size_t)recon.grid_nx() * recon.grid_ny() * recon.grid_nz());
  }
  // Face velocities and flags of `axis` in the current (or previous) slot.
  size_t faces(int axis) const {
    const size_t nx = recon.grid_nx(), ny = recon.grid_ny(), nz = recon.grid_nz();
    return (nx + (axis == 0)) * (ny + (axis == 1)) * (nz + (axis == 2));
  }
  std::vector<float> vel(int axis, bool previous = false) {
    const float* d = axis == 0   ? (previous ? recon.d_u_old() : recon.d_u())
                     : axis == 1 ? (previous ? recon.d_v_old() : recon.d_v())
                                 : (previous ? recon.d_w_old() : recon.d_w());
    return fetch(d, faces(axis));
  }
  std::vector<uint8_t> flags(int axis) {
    const uint8_t* d = axis == 0 ? recon.d_flags_u() : axis == 1 ? recon.d_flags_v() : recon.d_flags_w();
    return fetch(d, faces(axis));
  }

  OndrixFieldReconstructor recon;
  cudaStream_t stream = nullptr;
};

}  // namespace ondrix_test
