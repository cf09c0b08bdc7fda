// The solver node's About texts: a summary of the plug-in, the core, the host target and
// the GPU, in a panel form and a compact clipboard form.
#include "SOP_OndrixSolverAbout.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "ondrix_core.h"

namespace Maelo_Ondrix {

namespace {

const char *const kPluginVersion = "1.0.0";
const char *const kBuildDate = __DATE__;
const char *const kHostTarget = "22.0.508";
const char *const kOperatingSystem = "Linux x64";

// gpuName null or empty asks the core for its largest device.
std::string buildDiagnosticsSummary(const char *gpuName, int smMajor, int smMinor, uint64_t vramBytes,
                                    bool forClipboard) {
  char name[128] = "No CUDA Device";
  if (gpuName && gpuName[0]) {
    std::snprintf(name, sizeof(name), "%s", gpuName);
  } else {
    int32_t major = smMajor;
    int32_t minor = smMinor;
    size_t bytes = static_cast<size_t>(vramBytes);
    ondrix_query_gpu_summary(name, sizeof(name), &major, &minor, &bytes);
    smMajor = major;
    smMinor = minor;
    vramBytes = bytes;
  }
  char memory[64] = "Unknown";
  if (vramBytes != 0)
    std::snprintf(memory, sizeof(memory), "%.1f GB (%.0f MiB)", double(vramBytes) / 1073741824.0,
                  double(vramBytes) / 1048576.0);
  const char *core = ondrix_get_version_string();
  char text[2048];
  if (forClipboard) {
    std::snprintf(text, sizeof(text),
                  "Maelo Ondrix v%s (Ondrix Core v%s, Built %s)\nHoudini: %s | OS: %s\nGPU: %s (SM %d.%d) | VRAM: %s",
                  kPluginVersion, core, kBuildDate, kHostTarget, kOperatingSystem, name, smMajor, smMinor, memory);
  } else {
    std::snprintf(text, sizeof(text),
                  "Plugin Version : Maelo Ondrix v%s\nCore Engine    : Ondrix Core v%s (Build %s)\n"
                  "Houdini Target : Houdini %s (%s)\nGPU Device     : %s (SM %d.%d)\nGPU VRAM       : %s",
                  kPluginVersion, core, kBuildDate, kHostTarget, kOperatingSystem, name, smMajor, smMinor, memory);
  }
  std::string out(text);
  if (out.size() > 1023) out.resize(1023);
  return out;
}

}  // namespace

const std::string &defaultAboutInfoText() {
  static const std::string text = buildDiagnosticsSummary(nullptr, 0, 0, 0, false);
  return text;
}

}  // namespace Maelo_Ondrix
