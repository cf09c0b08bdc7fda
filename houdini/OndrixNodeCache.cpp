// The shared parts of the nodes' disk cache (see OndrixNodeCache.h).
#include "OndrixNodeCache.h"

#include <filesystem>
#include <system_error>

namespace Maelo_Ondrix {

bool ondrixMatchesVersionedCacheArtifact(const std::string &name, const std::string &prefix) {
  if (name == prefix + ".oxc_sig") return true;
  const std::string head = prefix + "_";
  if (name.size() <= head.size() || name.compare(0, head.size(), head) != 0) return false;
  if (name.size() <= 4) return false;
  size_t tail;
  if (name.compare(name.size() - 4, 4, ".oxc") == 0)
    tail = 4;
  else if (name.size() >= 9 && name.compare(name.size() - 8, 8, ".oxc.tmp") == 0)
    tail = 8;
  else
    return false;
  if (name.size() < head.size() + tail) return false;
  const std::string middle = name.substr(head.size(), name.size() - head.size() - tail);
  if (middle.size() < 4) return false;
  for (char c : middle)
    if (c < '0' || c > '9') return false;
  return true;
}

bool fileExistsUtf8(const std::string &path) {
  if (path.empty()) return false;
  std::error_code ec;
  const std::filesystem::file_status status = std::filesystem::status(std::filesystem::path(path), ec);
  return !ec && std::filesystem::is_regular_file(status);
}

}  // namespace Maelo_Ondrix
