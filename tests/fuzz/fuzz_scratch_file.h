// Pieces shared by the reader fuzz targets: the file that inputs are copied into to read them
// through the file-system path, and a hash that picks a stable sample of inputs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <unistd.h>

namespace fuzz {

// One file per fuzzing process (in /dev/shm when it is writable), removed at exit.
struct ScratchFile {
  std::string path;
  ScratchFile(const char* stem, const char* extension) {
    const char* dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    path = std::string(dir) + "/" + stem + "_" + std::to_string(getpid()) + extension;
  }
  ~ScratchFile() { std::remove(path.c_str()); }
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;

  bool write(const uint8_t* data, size_t size) const {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    const bool ok = std::fwrite(data, 1, size, f) == size;
    return std::fclose(f) == 0 && ok;
  }
};

inline uint32_t bytes_hash(const uint8_t* data, size_t size) {  // FNV-1a
  uint32_t h = 2166136261u;
  for (size_t i = 0; i < size; ++i) h = (h ^ data[i]) * 16777619u;
  return h;
}

}  // namespace fuzz
