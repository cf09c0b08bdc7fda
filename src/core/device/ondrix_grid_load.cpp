// Grid loads into held device slabs (ondrix_grid_load.h).
#include "core/device/ondrix_grid_load.h"

#include <stdexcept>

DeviceGridLoad::DeviceGridLoad(DeviceScratchSlab* const* slabs, size_t count, size_t bytes, bool in_use)
    : count_(count) {
  if (count > kMaxSlabs) throw std::logic_error("DeviceGridLoad: more slabs than it can stage");
  for (size_t i = 0; i < count; ++i) {
    slabs_[i] = slabs[i];
    // A held grid stays where it is until commit; a slab that holds nothing in use may grow.
    DeviceScratchSlab& into = in_use && slabs[i]->capacity < bytes ? beside_[i] : *slabs[i];
    into.ensure_exact(bytes);
  }
}

void DeviceGridLoad::commit() noexcept {
  for (size_t i = 0; i < count_; ++i)
    if (beside_[i].ptr != nullptr) slabs_[i]->swap(beside_[i]);
}
