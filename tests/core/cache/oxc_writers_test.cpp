// Several writers of one cache folder. Each writer writes under temporary names of its own,
// created exclusively and held while written; the sweep of stale temporary files removes only
// those that no live writer holds; two processes writing the same frame over and over never
// leave a file under its name that is not wholly one writer's frame. The same tests run on
// Linux and, in the Windows build, under wine.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "core/cache/ondrix_cache_format.h"
#include "core/cache/ondrix_path_utf8.h"
#include "oxc_test_util.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

using namespace oxc_test;

namespace {

constexpr const char* kJobVariable = "ONDRIX_OXC_WRITER_JOB";

// A frame whose bytes tell the writer apart: `particles` FLIP particles at the grid corner's
// origin 0 (so that rewriting it gives the same bytes each time), frame 3, time `time`.
struct WriterFrame {
  SampleFrame sample;
  float time;
  WriterFrame(size_t particles, float t) : sample(particles, 0, 0, 0, false), time(t) {}
  oxc::OxcFrameData data() {
    oxc::OxcFrameData d = sample.data();
    d.origin[0] = d.origin[1] = d.origin[2] = 0.0f;
    d.frame_idx = 3;
    d.time = time;
    return d;
  }
};

// The job of a writer process: "exit" (ends at once), or
// "<frame path>|<reference path>|<particles>|<rounds>". It writes
// its frame once to the reference path, then `rounds` times to the frame path; exit code 0, or
// 1 when a reference write failed. A failed write of the shared frame is the other writer's
// doing on Windows (a file open elsewhere cannot be replaced) and is only counted.
int run_writer_job(const std::string& job) {
  if (job == "exit") return 0;
  std::vector<std::string> parts;
  size_t from = 0;
  for (size_t bar; (bar = job.find('|', from)) != std::string::npos; from = bar + 1) parts.push_back(job.substr(from, bar - from));
  parts.push_back(job.substr(from));
  if (parts.size() != 4) return 2;
  const size_t particles = std::stoul(parts[2]);
  const int rounds = std::stoi(parts[3]);
  WriterFrame frame(particles, float(particles));
  oxc::OxcWriteScratch scratch;
  std::string error;
  oxc::OxcFrameData reference = frame.data();
  if (oxc::write_frame(parts[1], reference, scratch, nullptr, error, false) != 0) return 1;
  for (int round = 0; round < rounds; ++round) {
    oxc::OxcFrameData d = frame.data();
    oxc::write_frame(parts[0], d, scratch, nullptr, error, false);
  }
  return 0;
}

// This program started again with a job in its environment is a writer process: it runs the
// job and exits before any test runs.
const int kWriterProcess = [] {
  const char* job = std::getenv(kJobVariable);
  if (job != nullptr && job[0] != '\0') std::exit(run_writer_job(job));
  return 0;
}();

// This program, started again with `job` in its environment (no test runs in it).
class Child {
 public:
  explicit Child(const std::string& job) {
#if defined(_WIN32)
    SetEnvironmentVariableA(kJobVariable, job.c_str());
    wchar_t exe[MAX_PATH];
    GetModuleFileNameW(nullptr, exe, MAX_PATH);
    std::wstring command = L"\"" + std::wstring(exe) + L"\" --gtest_filter=-*";
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info{};
    if (CreateProcessW(exe, &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info)) {
      CloseHandle(info.hThread);
      process_ = info.hProcess;
      pid_ = info.dwProcessId;
    }
    SetEnvironmentVariableA(kJobVariable, nullptr);
#else
    std::vector<std::string> env_text = {std::string(kJobVariable) + "=" + job};
    std::vector<char*> env = {&env_text[0][0]};
    for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
    env.push_back(nullptr);
    char exe[] = "/proc/self/exe";
    char filter[] = "--gtest_filter=-*";
    char* argv[] = {exe, filter, nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, exe, nullptr, nullptr, argv, env.data()) == 0) pid_ = pid;
#endif
  }
  ~Child() { wait(); }
  int64_t pid() const { return pid_; }
  bool started() const { return pid_ >= 0; }
  bool running() {
    if (done_) return false;
#if defined(_WIN32)
    return WaitForSingleObject(process_, 0) == WAIT_TIMEOUT;
#else
    int status = 0;
    const pid_t got = waitpid(static_cast<pid_t>(pid_), &status, WNOHANG);
    if (got == 0) return true;
    finish(got == static_cast<pid_t>(pid_) && WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    return false;
#endif
  }
  // Waits for the exit and gives its code (-1 when it did not end normally).
  int wait() {
    if (done_ || !started()) return code_;
#if defined(_WIN32)
    WaitForSingleObject(process_, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(process_, &code);
    CloseHandle(process_);
    finish(static_cast<int>(code));
#else
    int status = 0;
    const pid_t got = waitpid(static_cast<pid_t>(pid_), &status, 0);
    finish(got == static_cast<pid_t>(pid_) && WIFEXITED(status) ? WEXITSTATUS(status) : -1);
#endif
    return code_;
  }

 private:
  void finish(int code) {
    done_ = true;
    code_ = code;
  }
#if defined(_WIN32)
  HANDLE process_ = nullptr;
#endif
  int64_t pid_ = -1;
  bool done_ = false;
  int code_ = -1;
};

std::set<std::string> names_in(const std::string& folder) {
  std::vector<std::string> names = ondrix_path::list_folder_utf8(folder);
  return std::set<std::string>(names.begin(), names.end());
}

bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

// A writer's temporary name carries its process and a tag of its own; the file is created
// exclusively, so a second writer can never open another's; a leftover of the same writer is
// replaced, while another writer's temporary file of the same frame is left alone.
TEST(OxcWriters, TemporaryFilesAreEachWritersOwn) {
  TempDir dir;
  const std::string path = dir.file("ondrix_0003.oxc");
  oxc::OxcWriteScratch first, second;
  EXPECT_NE(first.writer_tag, second.writer_tag);
  const std::string pid = std::to_string(ondrix_path::current_process_id());
  for (const std::string& tag : {first.writer_tag, second.writer_tag}) {
    ASSERT_EQ(tag.size(), pid.size() + 9) << tag;
    EXPECT_EQ(tag.compare(0, pid.size() + 1, pid + "-"), 0) << tag;
    EXPECT_EQ(tag.find_first_not_of("0123456789abcdef", pid.size() + 1), std::string::npos) << tag;
  }
  EXPECT_EQ(oxc::temporary_path(path, first.writer_tag), path + "." + first.writer_tag + ".tmp");

  // The second writer holds its temporary file; the first has a leftover of its own.
  std::error_code why;
  FILE* held = ondrix_path::create_held_file_utf8(oxc::temporary_path(path, second.writer_tag), why);
  ASSERT_NE(held, nullptr) << why.message();
  std::error_code again;
  EXPECT_EQ(ondrix_path::create_held_file_utf8(oxc::temporary_path(path, second.writer_tag), again), nullptr);
  EXPECT_EQ(again, std::errc::file_exists) << again.message();
  write_bytes(oxc::temporary_path(path, first.writer_tag), {1, 2, 3});

  WriterFrame frame(10, 1.0f);
  oxc::OxcFrameData d = frame.data();
  std::string error;
  ASSERT_EQ(oxc::write_frame(path, d, first, nullptr, error), 0) << error;
  EXPECT_EQ(names_in(dir.str()), (std::set<std::string>{"ondrix_0003.oxc", "ondrix_0003.oxc." + second.writer_tag + ".tmp"}));
  std::fclose(held);
}

// The sweep removes a temporary file of its prefix only when no live writer holds it: its
// writer's process is gone (or the name, an earlier writer's, tells none) and no one has it
// open or locked. Other prefixes, frames and other names stay.
TEST(OxcWriters, SweepRemovesOnlyAbandonedTemporaryFiles) {
  TempDir dir;
  Child finished("exit");
  ASSERT_TRUE(finished.started());
  ASSERT_EQ(finished.wait(), 0);
  const std::string gone = std::to_string(finished.pid());
  const std::string alive = std::to_string(ondrix_path::current_process_id());
  struct Case {
    std::string name;
    bool held, removed;
  };
  const Case cases[] = {
      {"ondrix_0001.oxc." + gone + "-0000abcd.tmp", false, true},
      {"ondrix_0002.oxc." + gone + "-0000abcd.tmp", true, false},
      {"ondrix_0003.oxc." + alive + "-0000abcd.tmp", false, false},
      {"ondrix_0004.oxc.tmp", false, true},
      {"ondrix_0005.oxc.tmp", true, false},
      {"ondrix_12345.oxc." + gone + "-ffffffff.tmp", false, true},
      {"ondrix_0006.oxc", false, false},
      {"ondrix_mesh_0007.oxc." + gone + "-0000abcd.tmp", false, false},
      {"ondrix_0008.oxc." + gone + "-0000abcd.tmp.1", false, false},
      {"ondrix_0009.oxc." + gone + "-abc.tmp", false, false},
      {"ondrix_x.oxc.tmp", false, false},
      {"notes.tmp", false, false},
  };
  std::vector<FILE*> open_files;
  for (const Case& c : cases) {
    if (c.held) {
      std::error_code why;
      FILE* f = ondrix_path::create_held_file_utf8(dir.file(c.name), why);
      ASSERT_NE(f, nullptr) << c.name << ": " << why.message();
      open_files.push_back(f);
    } else {
      write_bytes(dir.file(c.name), {1});
    }
  }
  int want_removed = 0;
  for (const Case& c : cases) want_removed += c.removed ? 1 : 0;
  EXPECT_EQ(oxc::remove_stale_temporaries(dir.str(), "ondrix"), want_removed);
  const std::set<std::string> left = names_in(dir.str());
  for (const Case& c : cases) EXPECT_EQ(left.count(c.name) == 0, c.removed) << c.name;
  for (FILE* f : open_files) std::fclose(f);
  // Once closed, the files whose writer's process is gone go too.
  EXPECT_EQ(oxc::remove_stale_temporaries(dir.str(), "ondrix"), 2);
}

// Two processes write different frames to one file name over and over. Every file found under
// the name, while they write (Linux) and after both finished, is byte for byte one writer's
// frame, and no temporary file is left behind.
TEST(OxcWriters, TwoProcessesWritingOneFrameNeverMixTheirFiles) {
  TempDir dir;
  const std::string path = dir.file("ondrix_0003.oxc");
  const struct {
    const char* reference;
    size_t particles;
  } writers[2] = {{"a.oxc", 120000}, {"b.oxc", 70000}};
  std::vector<std::unique_ptr<Child>> children;
  for (const auto& w : writers) {
    children.push_back(std::make_unique<Child>(path + "|" + dir.file(w.reference) + "|" +
                                               std::to_string(w.particles) + "|40"));
    ASSERT_TRUE(children.back()->started());
  }
  std::vector<std::vector<uint8_t>> references(2);
  int reads = 0;
  auto check = [&](const std::vector<uint8_t>& bytes) {
    for (int w = 0; w < 2; ++w) {
      if (references[w].empty()) references[w] = read_bytes(dir.file(writers[w].reference));
    }
    ++reads;
    return bytes == references[0] || bytes == references[1];
  };
#if !defined(_WIN32)
  // On Windows a reader's open file cannot be replaced, so the frame is read only at the end.
  int mixed = 0;
  while (children[0]->running() || children[1]->running()) {
    const std::vector<uint8_t> bytes = read_bytes(path);
    if (bytes.empty()) continue;  // not there yet
    if (!check(bytes)) ++mixed;
  }
  EXPECT_EQ(mixed, 0) << "of " << reads << " reads";
#endif
  for (auto& child : children) EXPECT_EQ(child->wait(), 0);
  EXPECT_TRUE(check(read_bytes(path)));
  EXPECT_EQ(names_in(dir.str()), (std::set<std::string>{"a.oxc", "b.oxc", "ondrix_0003.oxc"}));
}
