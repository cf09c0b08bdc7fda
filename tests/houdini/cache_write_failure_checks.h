// The nodes' report of frame writes that fail in the cache's background writer, checked the
// same way for the solver, mesher and whitewater nodes: two ways a cache folder refuses every
// frame (a cap on the size of the files this process writes, and a cache folder under a
// regular file), and the cook-by-cook check of the warnings and the status text.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ondrix_core.h"

namespace cache_write_failures {

// Caps the size of every file this process writes: a write beyond it fails with EFBIG, and
// the signal that would end the process is ignored. Both are restored when the cap goes.
class FileSizeCap {
 public:
  explicit FileSizeCap(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &saved_);
    previous_ = signal(SIGXFSZ, SIG_IGN);
    rlimit capped = saved_;
    capped.rlim_cur = bytes;
    ok_ = setrlimit(RLIMIT_FSIZE, &capped) == 0;
  }
  ~FileSizeCap() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    signal(SIGXFSZ, previous_);
  }
  FileSizeCap(const FileSizeCap &) = delete;
  FileSizeCap &operator=(const FileSizeCap &) = delete;
  bool ok() const { return ok_; }

 private:
  rlimit saved_{};
  void (*previous_)(int) = SIG_DFL;
  bool ok_ = false;
};

// How the folder refuses frames, and the core's text for a frame that it refused.
struct Case {
  const char *name;
  bool sizeCap;       // true: the file size cap (128 bytes, below any frame); false: the
                      // cache folder lies under a regular file
  const char *text;   // the core's text before the frame's path
  const char *reason;  // the system's reason after it
};
inline const Case kCases[] = {
    {"file size cap", true, "Failed writing .oxc file: ", "File too large"},
    {"folder under a file", false, "Failed creating cache directory for .oxc file: ", "Not a directory"},
};
constexpr rlim_t kCapBytes = 128;

// Waits (up to 10 s) until the cache has no frame write in flight.
inline void waitForWrites(OndrixCacheHandle cache) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    OndrixCacheStatus s;
    std::memset(&s, 0, sizeof(s));
    s.struct_size = sizeof(s);
    ASSERT_EQ(ondrix_cache_get_status(cache, &s), ONDRIX_OK);
    if (s.oxc_queued == 0) return;
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "frame writes still in flight";
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// The cache folder of a case below `dir`: `dir`/capped/<name>, or `dir`/blocker/<name> with
// "blocker" made a regular file.
inline std::filesystem::path refusingFolder(const Case &c, const std::filesystem::path &dir, const char *name) {
  if (c.sizeCap) return dir / "capped" / name;
  std::ofstream(dir / "blocker") << "x";
  return dir / "blocker" / name;
}

// What a node offers the check.
struct Node {
  std::function<bool(int)> cook;                       // cooks a frame
  std::function<std::vector<std::string>()> warnings;  // of the last cook
  std::function<OndrixCacheHandle()> cache;            // the node's cache
  std::function<std::string()> statusText;             // the node's status text
  std::filesystem::path folder;                        // the cache's version folder
  std::string prefix;                                  // its file prefix
  // The warnings of the cook of `frame` when they are not the report of the one frame before
  // it (given the report's text for a count and a frame), and the failed writes the status
  // text may count after the last cook.
  std::function<std::vector<std::string>(int frame, const std::function<std::string(int, int)> &report)> expected;
  int minFailed = 5, maxFailed = 6;
};

// The path of a frame's file in the node's folder.
inline std::string framePath(const Node &node, int frame) {
  char number[16];
  std::snprintf(number, sizeof(number), "_%04d.oxc", frame);
  return (node.folder / (node.prefix + number)).string();
}

// Cooks frames 1..6 in write mode (under the case's file size cap, when it has one), letting
// each frame's write end before the next cook. Each later cook warns once, about the one
// frame before it (a count of 1, not the running total), naming that frame's file and the
// reason, unless the node expects otherwise; the status text counts the failed writes.
inline void expectEachCookReportsTheFrameBefore(const Case &c, const Node &node) {
  std::unique_ptr<FileSizeCap> cap;
  if (c.sizeCap) {
    cap = std::make_unique<FileSizeCap>(kCapBytes);
    ASSERT_TRUE(cap->ok());
  }
  // The report of `count` failed writes, the first of them frame `frame`'s.
  const auto report = [&](int count, int frame) {
    return "Ondrix cache: " + std::to_string(count) + " frame write(s) failed; the first: " + c.text +
           framePath(node, frame) + " (" + c.reason + ")";
  };
  for (int frame = 1; frame <= 6; ++frame) {
    SCOPED_TRACE(frame);
    ASSERT_TRUE(node.cook(frame));
    if (node.expected) {
      EXPECT_EQ(node.warnings(), node.expected(frame, report));
    } else if (frame == 1) {
      EXPECT_TRUE(node.warnings().empty()) << node.warnings()[0];
    } else {
      EXPECT_EQ(node.warnings(), std::vector<std::string>{report(1, frame - 1)});
    }
    waitForWrites(node.cache());
  }
  // Written after frame 6's writes were queued, which may have failed by then.
  const std::string text = node.statusText();
  const size_t at = text.find("failed=");
  ASSERT_NE(at, std::string::npos) << text;
  const int failed = std::atoi(text.c_str() + at + 7);
  EXPECT_TRUE(failed >= node.minFailed && failed <= node.maxFailed) << text;
}

}  // namespace cache_write_failures
