// GPU surface mesher engine: turns a liquid's particles into a triangle mesh. Every fluid
// embeds one for its own mesh output. So far it holds no state beyond what the fluid's
// lifecycle needs (release and the device byte count); mesh building comes with the
// mesher's own work.
#pragma once

#include <cstddef>

class OndrixGpuMesher {
 public:
  OndrixGpuMesher() = default;
  OndrixGpuMesher(const OndrixGpuMesher&) = delete;
  OndrixGpuMesher& operator=(const OndrixGpuMesher&) = delete;
  ~OndrixGpuMesher() { release(); }

  // Device bytes held.
  size_t alloc_bytes() const { return 0; }
  // Frees device and page-locked buffers; the mesher can build again afterwards.
  void release() noexcept { ++release_count_; }
  // How often release ran (lets callers see that a mesh view was dropped).
  unsigned long release_count() const { return release_count_; }

 private:
  unsigned long release_count_ = 0;
};
