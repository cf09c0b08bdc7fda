// The solver node's About texts on configured devices, Copy System Info with fake clipboard
// tools, the SIGPIPE-safe writer, and the About default built at registration without a
// device query (checked in a process of its own).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <OP/OP_Context.h>

#include "solver/SOP_OndrixSolverAbout.h"
#include "houdini_solver_access.h"
#include "houdini_solver_sim_support.h"
#include "ondrix_core.h"

extern char **environ;

namespace {

namespace fs = std::filesystem;
using Maelo_Ondrix::SOP_OndrixSolver;
using cuda_host::testing::DeviceConfig;

std::string parmText(SOP_OndrixSolver &n, const char *token) {
  UT_String text;
  n.evalString(text, token, 0, 0);
  return text.toStdString();
}

// The text with its build date (the compiler's "Mmm dd yyyy") replaced by "<date>"; the test
// fails when no such date is in it.
std::string withoutDate(const std::string &text) {
  static const std::regex date("(Build|Built) [A-Z][a-z]{2} [ 123][0-9] [0-9]{4}");
  EXPECT_TRUE(std::regex_search(text, date)) << text;
  return std::regex_replace(text, date, "$1 <date>");
}

std::string panel(const std::string &device, const std::string &memory) {
  return "Plugin Version : Maelo Ondrix v1.0.0\nCore Engine    : Ondrix Core v1.0.0 (Build <date>)\n"
         "Houdini Target : Houdini 22.0.508 (Linux x64)\nGPU Device     : " +
         device + "\nGPU VRAM       : " + memory;
}
std::string clipboard(const std::string &device, const std::string &memory) {
  return "Maelo Ondrix v1.0.0 (Ondrix Core v1.0.0, Built <date>)\nHoudini: 22.0.508 | OS: Linux x64\nGPU: " + device +
         " | VRAM: " + memory;
}

std::string readFile(const fs::path &p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// An environment variable set for a scope, restored after.
class ScopedEnv {
 public:
  ScopedEnv(const char *name, const std::string &value) : myName(name) {
    const char *old = std::getenv(name);
    myHad = old != nullptr;
    if (old) myOld = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (myHad)
      setenv(myName, myOld.c_str(), 1);
    else
      unsetenv(myName);
  }

 private:
  const char *myName;
  bool myHad = false;
  std::string myOld;
};

// A fresh folder under the temporary folder, removed with the object.
struct TempDir {
  fs::path path;
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "ondrix_about_XXXXXX").string();
    path = mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  // An executable shell script named name holding body.
  void script(const std::string &name, const std::string &body) const {
    std::ofstream(path / name) << "#!/bin/sh\n" << body;
    fs::permissions(path / name, fs::perms::owner_all);
  }
};

class HoudiniSolverAbout : public SolverSimSession {};

// The panel and clipboard forms, exact, on devices configured through the device layer; the
// name cut to 127 characters; no device; with a context, the context's device.
TEST_F(HoudiniSolverAbout, FormsOnConfiguredDevices) {
  struct Row {
    std::vector<DeviceConfig> devices;
    std::string device, memory;
  };
  const std::string longName(200, 'N');
  const std::vector<Row> rows = {
      {{{"Test GPU 8", 8, 6, size_t(8) << 30, 0}}, "Test GPU 8 (SM 8.6)", "8.0 GB (8192 MiB)"},
      {{{"Test GPU 24", 8, 9, size_t(24) << 30, 0}}, "Test GPU 24 (SM 8.9)", "24.0 GB (24576 MiB)"},
      // The largest of two devices.
      {{{"Small", 8, 0, size_t(4) << 30, 0}, {"Large", 8, 9, size_t(24) << 30, 0}}, "Large (SM 8.9)",
       "24.0 GB (24576 MiB)"},
      {{{longName, 8, 9, size_t(8) << 30, 0}}, std::string(127, 'N') + " (SM 8.9)", "8.0 GB (8192 MiB)"},
      {{}, "No CUDA Device (SM 0.0)", "Unknown"},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.device);
    cuda_host::testing::configure_devices(r.devices);
    SOP_OndrixSolver *n = solver("about");
    core_shim::clear();
    EXPECT_EQ(withoutDate(n->buildAboutDiagnosticsText(false)), panel(r.device, r.memory));
    EXPECT_EQ(withoutDate(n->buildAboutDiagnosticsText(true)), clipboard(r.device, r.memory));
    EXPECT_EQ(core_shim::callsOf("ondrix_query_gpu_summary").size(), 2u) << "no context: the largest device";
    n->refreshAboutInfo();
    EXPECT_EQ(withoutDate(parmText(*n, "about_info")), panel(r.device, r.memory));
    hdk_test_host::destroyNode(n);
  }

  // With a context the summary is the context's device, asked of the context.
  cuda_host::testing::configure_devices({{"Context GPU", 8, 6, size_t(8) << 30, 0}});
  SOP_OndrixSolver *n = smallSolver();
  OP_Context context(0);
  ASSERT_TRUE(n->cook(context));
  core_shim::clear();
  EXPECT_EQ(withoutDate(parmText(*n, "about_info")), panel("Context GPU (SM 8.6)", "8.0 GB (8192 MiB)"));
  EXPECT_EQ(withoutDate(n->buildAboutDiagnosticsText(true)), clipboard("Context GPU (SM 8.6)", "8.0 GB (8192 MiB)"));
  EXPECT_EQ(core_shim::callsOf("ondrix_context_get_telemetry").size(), 1u);
  EXPECT_TRUE(core_shim::callsOf("ondrix_query_gpu_summary").empty());
}

// Copy System Info: a clipboard tool that takes the text gets exactly the clipboard form and
// the button answers 1; a failing or missing tool leaves the warning, prints the text on
// standard output and answers 0.
TEST_F(HoudiniSolverAbout, CopySystemInfo) {
  cuda_host::testing::configure_devices({{"Clip GPU", 8, 9, size_t(8) << 30, 0}});
  SOP_OndrixSolver *n = solver();
  EXPECT_EQ(SOP_OndrixSolver::onCopySystemInfo(nullptr, 0, 0, nullptr), 0);
  const std::string text = n->buildAboutDiagnosticsText(true);
  TempDir tools;
  const fs::path stored = tools.path / "clipboard", args = tools.path / "args";
  tools.script("xclip", "echo \"$@\" > '" + args.string() + "'\n/bin/cat > '" + stored.string() + "'\n");
  {
    ScopedEnv path("PATH", tools.path.string() + ":" + std::getenv("PATH"));
    EXPECT_EQ(hdk_test_host::pressButton(*n, "about_copy_sysinfo"), 1);
  }
  EXPECT_EQ(readFile(stored), text) << "no line feed added";
  EXPECT_EQ(readFile(args), "-selection clipboard\n");
  EXPECT_TRUE(hdk_test_host::warnings(*n).empty());
  EXPECT_EQ(parmText(*n, "about_info"), n->buildAboutDiagnosticsText(false)) << "the press refreshes About";

  TempDir failing, empty;
  failing.script("xclip", "exit 1\n");  // exits without reading
  failing.script("xsel", "exit 3\n");
  for (const fs::path *dir : {&failing.path, &empty.path}) {
    SCOPED_TRACE(dir->string());
    ScopedEnv path("PATH", dir->string());  // neither tool elsewhere
    testing::internal::CaptureStdout();
    const int answer = hdk_test_host::pressButton(*n, "about_copy_sysinfo");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), text + "\n");
    EXPECT_EQ(answer, 0);
    const auto warnings = hdk_test_host::warnings(*n);
    ASSERT_FALSE(warnings.empty());
    EXPECT_EQ(warnings.back(), "Unable to open system clipboard; diagnostics printed to stdout.");
  }
}

int sigpipeCount = 0;
void countSigpipe(int) { ++sigpipeCount; }

// The writer on a pipe whose reader is gone: false, no signal delivered or left pending, the
// thread's mask and the process's handler as they were; on an open pipe every byte arrives.
TEST(HoudiniAboutWriter, BrokenPipeFailsWithoutSigpipe) {
  struct sigaction counting {}, previous{};
  counting.sa_handler = countSigpipe;
  sigemptyset(&counting.sa_mask);
  ASSERT_EQ(sigaction(SIGPIPE, &counting, &previous), 0);
  sigset_t before, after, pending;
  pthread_sigmask(SIG_SETMASK, nullptr, &before);

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  const std::string text(100000, 'x');
  EXPECT_FALSE(Maelo_Ondrix::writeAllWithoutSigpipe(fds[1], text.data(), text.size()));
  close(fds[1]);
  EXPECT_EQ(sigpipeCount, 0);
  sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
  pthread_sigmask(SIG_SETMASK, nullptr, &after);
  EXPECT_EQ(sigismember(&after, SIGPIPE), sigismember(&before, SIGPIPE));
  struct sigaction now {};
  sigaction(SIGPIPE, nullptr, &now);
  EXPECT_EQ(now.sa_handler, countSigpipe);

  ASSERT_EQ(pipe(fds), 0);
  EXPECT_TRUE(Maelo_Ondrix::writeAllWithoutSigpipe(fds[1], "abc", 3));
  close(fds[1]);
  char got[8] = {};
  EXPECT_EQ(read(fds[0], got, sizeof(got)), 3);
  EXPECT_STREQ(got, "abc");
  close(fds[0]);
  // A file opened for reading takes no bytes: a failure, not a success.
  const int readOnly = open("/dev/null", O_RDONLY);
  EXPECT_FALSE(Maelo_Ondrix::writeAllWithoutSigpipe(readOnly, "abc", 3));
  close(readOnly);
  sigaction(SIGPIPE, &previous, nullptr);
}

// Registering the operators makes no core call (the About default asks no device), and the
// first cook puts the device into about_info. Run in a process of its own, where the
// templates are built for the first time.
TEST(HoudiniAboutFreshProcess, RegistrationQueriesNoDevice) {
  if (!std::getenv("ONDRIX_ABOUT_FRESH_CHILD")) {
    std::string self = fs::read_symlink("/proc/self/exe").string();
    std::string filter = "--gtest_filter=HoudiniAboutFreshProcess.RegistrationQueriesNoDevice";
    char *argv[] = {self.data(), filter.data(), nullptr};
    ScopedEnv child("ONDRIX_ABOUT_FRESH_CHILD", "1");
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, environ), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child's test failed";
    return;
  }
  cuda_host::testing::configure_devices({{"Fresh Process GPU", 8, 9, size_t(8) << 30, 0}});
  hdk_test_host::resetSession();
  core_shim::clear();
  newSopOperator(&hdk_test_host::sopTable());
  EXPECT_TRUE(core_shim::calls().empty()) << core_shim::calls().front().name;
  auto *n = dynamic_cast<SOP_OndrixSolver *>(hdk_test_host::createNode("maelo::ondrix_solver", "fresh"));
  ASSERT_NE(n, nullptr);
  const std::string initial = parmText(*n, "about_info");
  EXPECT_EQ(initial, Maelo_Ondrix::defaultAboutInfoText());
  EXPECT_EQ(withoutDate(initial), panel("Not queried yet (shown after the first cook)", "Unknown"));
  EXPECT_TRUE(core_shim::calls().empty());
  n->setFloat("dx", 0, 0, 0.2);
  OP_Context context(0);
  ASSERT_TRUE(n->cook(context));
  EXPECT_EQ(withoutDate(parmText(*n, "about_info")), panel("Fresh Process GPU (SM 8.9)", "8.0 GB (8192 MiB)"));
  hdk_test_host::resetSession();
}

}  // namespace
