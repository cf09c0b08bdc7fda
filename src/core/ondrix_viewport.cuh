// Viewport buffers: the per-object device and host buffers of the thinned particle
// downloads, held by fluids and whitewater objects. Grown on demand, freed with the object.
// The downloads that fill them come with the viewport work.
#pragma once

struct ViewportBufferSet {
  ViewportBufferSet() = default;
  ViewportBufferSet(const ViewportBufferSet&) = delete;
  ViewportBufferSet& operator=(const ViewportBufferSet&) = delete;
  ~ViewportBufferSet() { release(); }

  // Frees every device and host buffer. Never fails.
  void release() noexcept {}
};
