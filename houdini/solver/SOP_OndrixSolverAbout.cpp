// The solver node's About tab: a summary of the plug-in, the core, the host target and the GPU
// in a panel form (about_info) and a compact clipboard form; "Copy System Info", which pipes
// the clipboard form to xclip or xsel and prints it when neither takes it; and "Open Manual",
// which finds the HTML manual of the package and hands its absolute path to xdg-open.
#include "solver/SOP_OndrixSolverAbout.h"

#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <thread>

#include <SOP/SOP_Error.h>

#include "common/OndrixCookText.h"
#include "common/OndrixNodeCache.h"
#include "solver/SOP_OndrixSolver.h"
#include "ondrix_core.h"

extern char **environ;

namespace Maelo_Ondrix {

namespace fs = std::filesystem;

namespace {

const char *const kPluginVersion = "1.0.0";
const char *const kBuildDate = __DATE__;
const char *const kHostTarget = "22.0.508";
const char *const kOperatingSystem = "Linux x64";
const char *const kManualFile = "Maelo_Ondrix_Manual.html";
const char *const kClipboardCommand = "xclip -selection clipboard 2>/dev/null || xsel --clipboard --input 2>/dev/null";

// The summary around a device line ("<name> (SM <major>.<minor>)") and a memory text, cut
// to 1023 characters.
std::string formatSummary(const char *device, const char *memory, bool forClipboard) {
  const char *core = ondrix_get_version_string();
  char text[1024];
  if (forClipboard)
    std::snprintf(text, sizeof(text), "Maelo Ondrix v%s (Ondrix Core v%s, Built %s)\nHoudini: %s | OS: %s\nGPU: %s | VRAM: %s",
                  kPluginVersion, core, kBuildDate, kHostTarget, kOperatingSystem, device, memory);
  else
    std::snprintf(text, sizeof(text),
                  "Plugin Version : Maelo Ondrix v%s\nCore Engine    : Ondrix Core v%s (Build %s)\n"
                  "Houdini Target : Houdini %s (%s)\nGPU Device     : %s\nGPU VRAM       : %s",
                  kPluginVersion, core, kBuildDate, kHostTarget, kOperatingSystem, device, memory);
  return text;
}

// gpuName null or empty asks the core for the machine's largest device.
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
  char device[160];
  std::snprintf(device, sizeof(device), "%s (SM %d.%d)", name, smMajor, smMinor);
  return formatSummary(device, memory, forClipboard);
}

// Pipes text to the clipboard command; true when the whole text went in and the command
// ended with status 0.
bool copyToClipboard(const std::string &text) {
  // Close-on-exec: a child started elsewhere meanwhile must not hold the pipe open.
  FILE *pipe = popen(kClipboardCommand, "we");
  if (!pipe) return false;
  const bool written = writeAllWithoutSigpipe(fileno(pipe), text.data(), text.size());
  const int status = pclose(pipe);
  return written && status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The first candidate that is a regular file (links followed), absolute; empty when none is.
// Candidates: $ONDRIX_ROOT/docs, $ONDRIX_ROOT/build/hdk/docs, then docs beside the plug-in's
// library and in the two folders above it, then docs in the current folder.
std::string resolveManualHtmlPath() {
  std::vector<fs::path> candidates;
  const char *root = std::getenv("ONDRIX_ROOT");
  if (root && root[0]) {
    const fs::path r = ondrixUtf8ToPath(root);
    candidates.push_back(r / "docs" / kManualFile);
    candidates.push_back(r / "build" / "hdk" / "docs" / kManualFile);
  }
  Dl_info self;
  if (dladdr(reinterpret_cast<void *>(&resolveManualHtmlPath), &self) != 0 && self.dli_fname &&
      self.dli_fname[0]) {
    fs::path dir = ondrixUtf8ToPath(self.dli_fname).parent_path();
    for (int up = 0; up < 3; ++up, dir = dir.parent_path()) candidates.push_back(dir / "docs" / kManualFile);
  }
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  if (!ec) candidates.push_back(cwd / "docs" / kManualFile);

  for (const fs::path &candidate : candidates) {
    const fs::file_status status = fs::status(candidate, ec);
    if (ec || !fs::is_regular_file(status)) continue;
    const fs::path absolute = fs::absolute(candidate, ec);
    if (!ec) return ondrixPathToUtf8(absolute);
  }
  return std::string();
}

// Starts xdg-open on path (no shell) and reaps it on a detached thread, so that the callback
// does not wait and no zombie stays; 0 when it started, else the error number.
int startViewer(const std::string &path) {
  posix_spawnattr_t attr;
  if (const int failed = posix_spawnattr_init(&attr)) return failed;
  // The viewer starts with no signal blocked, whatever the host's thread blocks.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  char program[] = "xdg-open";
  std::string argument = path;
  char *argv[] = {program, argument.data(), nullptr};
  pid_t pid = -1;
  const int failed = posix_spawnp(&pid, program, nullptr, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  if (failed != 0) return failed;
  auto reap = [pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  };
  try {
    std::thread(reap).detach();
  } catch (const std::system_error &) {
    reap();  // no thread to spare: wait here rather than leave a zombie
  }
  return 0;
}

}  // namespace

bool writeAllWithoutSigpipe(int fd, const char *data, size_t size) {
  // A reader that went away makes write raise SIGPIPE, which ends the process by default:
  // block it on this thread for the write, take the one the write raised, restore the mask.
  sigset_t pipeSet, oldMask, pending;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  sigemptyset(&pending);
  const bool masked = pthread_sigmask(SIG_BLOCK, &pipeSet, &oldMask) == 0;
  // One already pending (the thread's or the process's) is not ours to take.
  const bool wasPending = masked && sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
  bool ok = true, broken = false;
  size_t done = 0;
  while (done < size) {
    const ssize_t n = write(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      broken = n < 0 && errno == EPIPE;
      ok = false;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (masked) {
    if (broken && !wasPending) {
      const timespec zero = {0, 0};
      while (sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  }
  return ok;
}

const std::string &defaultAboutInfoText() {
  // Built while the plug-in registers its operators: no device query here, so that loading
  // the plug-in never wakes (or waits on) the GPU driver. The first cook or Copy System Info
  // puts the device in.
  static const std::string text = formatSummary("Not queried yet (shown after the first cook)", "Unknown", false);
  return text;
}

std::string SOP_OndrixSolver::buildAboutDiagnosticsText(bool forClipboard) const {
  if (myContext) {
    OndrixTelemetryInfo info;
    std::memset(&info, 0, sizeof(info));
    info.struct_size = sizeof(info);
    if (ondrix_context_get_telemetry(myContext, &info) >= 0)
      return buildDiagnosticsSummary(info.gpu_name, info.sm_major, info.sm_minor, info.vram_total_bytes, forClipboard);
  }
  return buildDiagnosticsSummary(nullptr, 0, 0, 0, forClipboard);
}

void SOP_OndrixSolver::refreshAboutInfo() {
  showCookText(*this, "about_info", myAboutText, buildAboutDiagnosticsText(false));
}

int SOP_OndrixSolver::onCopySystemInfo(void *data, int, fpreal64, const PRM_Template *) {
  auto *node = static_cast<SOP_OndrixSolver *>(data);
  if (!node) return 0;
  const std::string text = node->buildAboutDiagnosticsText(true);
  node->refreshAboutInfo();
  if (copyToClipboard(text)) return 1;
  node->addWarning(SOP_MESSAGE, "Unable to open system clipboard; diagnostics printed to stdout.");
  const std::string line = text + "\n";
  std::fflush(stdout);
  writeAllWithoutSigpipe(STDOUT_FILENO, line.data(), line.size());
  return 0;
}

int SOP_OndrixSolver::onOpenManual(void *data, int, fpreal64, const PRM_Template *) {
  auto *node = static_cast<SOP_OndrixSolver *>(data);
  if (!node) return 0;
  const std::string path = resolveManualHtmlPath();
  if (path.empty()) {
    node->addWarning(SOP_MESSAGE, "Could not locate docs/Maelo_Ondrix_Manual.html in package root.");
    return 0;
  }
  if (const int failed = startViewer(path)) {
    const std::string text = std::string("Could not start xdg-open for the manual: ") + std::strerror(failed) + ".";
    node->addWarning(SOP_MESSAGE, text.c_str());
    return 0;
  }
  return 1;
}

}  // namespace Maelo_Ondrix
