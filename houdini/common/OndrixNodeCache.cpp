// The nodes' disk cache: the artifact rule, the file test, the cache's creation, folder and
// configuration, the bake, the clear, the report of failed frame writes and the process's list
// of node caches that tells two nodes set to one folder (see OndrixNodeCache.h).
#include "common/OndrixNodeCache.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>

#include <OP/OP_Context.h>
#include <OP/OP_Director.h>
#include <UT/UT_Interrupt.h>
#include <UT/UT_String.h>

#include "common/OndrixCacheProgress.h"
#include "common/OndrixParmValues.h"

namespace Maelo_Ondrix {

namespace fs = std::filesystem;


namespace {

bool allOf(const std::string &text, size_t from, size_t to, const char *chars) {
  if (from >= to) return false;
  for (size_t i = from; i < to; ++i)
    if (!std::strchr(chars, text[i])) return false;
  return true;
}

}  // namespace

bool ondrixMatchesVersionedCacheArtifact(const std::string &name, const std::string &prefix) {
  if (name == prefix + ".oxc_sig") return true;
  const std::string head = prefix + "_";
  if (name.size() <= head.size() || name.compare(0, head.size(), head) != 0) return false;
  const size_t oxc = name.find(".oxc", head.size());
  if (oxc == std::string::npos || oxc - head.size() < 4 || !allOf(name, head.size(), oxc, "0123456789")) return false;
  const std::string tail = name.substr(oxc + 4);
  if (tail.empty() || tail == ".tmp") return true;
  // A writer's own temporary file: ".<process id>-<8 hex digits>.tmp".
  const size_t dash = tail.find('-');
  return tail[0] == '.' && dash != std::string::npos && allOf(tail, 1, dash, "0123456789") &&
         tail.size() == dash + 13 && allOf(tail, dash + 1, dash + 9, "0123456789abcdef") &&
         tail.compare(dash + 9, 4, ".tmp") == 0;
}

bool fileExistsUtf8(const std::string &path) {
  if (path.empty()) return false;
  std::error_code ec;
  const fs::file_status status = fs::status(ondrixUtf8ToPath(path), ec);
  return !ec && fs::is_regular_file(status);
}

fs::path ondrixUtf8ToPath(const std::string &utf8) { return fs::path(utf8); }

std::string ondrixPathToUtf8(const fs::path &path) { return path.string(); }

std::string ondrixCacheFramePath(const std::string &folder, const std::string &prefix, int32 frame) {
  char number[24];
  std::snprintf(number, sizeof(number), "_%04d.oxc", frame);
  return ondrixPathToUtf8(ondrixUtf8ToPath(folder) / ondrixUtf8ToPath(prefix + number));
}

bool ondrixCachePrefixIsPlainName(const std::string &prefix) {
  return prefix.find('/') == std::string::npos && prefix.find('\\') == std::string::npos && prefix != "..";
}

void OndrixNodeCacheOwner::cacheChannels(fpreal64, uint32 &flip, uint32 &ww, uint32 &mesh) const {
  flip = myCacheTraits.cacheFlip;
  ww = myCacheTraits.cacheWw;
  mesh = myCacheTraits.cacheMesh;
}

bool OndrixNodeCacheOwner::readCachedFrameSignature(int32 frame, uint32 &signature, std::string &damage) const {
  signature = 0;
  damage.clear();
  uint32_t onDisk = 0;
  if (myCache == nullptr || ondrix_cache_frame_signature(myCache, frame, &onDisk) < 0) {
    damage = ondrix_get_last_error();
    return false;
  }
  signature = onDisk;
  return true;
}

std::string OndrixNodeCacheOwner::remadeFrameWarning(int32 frame, const std::string &damage) {
  return "Frame " + std::to_string(frame) + " of the node's cache could not be read (" + damage +
         "): it was made again and its file replaced.";
}

bool OndrixNodeCacheOwner::ensureNodeCache() {
  OndrixContextHandle context = cacheContext();
  if (!context) return false;
  if (myCache) return true;
  OndrixCacheDesc desc;
  std::memset(&desc, 0, sizeof(desc));
  ondrix_default_cache_desc(&desc);
  desc.mode = 0;
  desc.cache_flip = myCacheTraits.cacheFlip;
  desc.cache_ww = myCacheTraits.cacheWw;
  desc.cache_mesh = myCacheTraits.cacheMesh;
  if (ondrix_create_cache(context, &desc, &myCache) < 0) {
    myCache = nullptr;
    postCacheError(ondrix_get_last_error());
    return false;
  }
  return true;
}

void OndrixNodeCacheOwner::resolveNodeCacheLocation(fpreal64 t, std::string &dir, std::string &prefix,
                                                    int &version) const {
  UT_String folder, name;
  myCacheNode.evalString(folder, "cache_dir", 0, t);
  myCacheNode.evalString(name, "cache_prefix", 0, t);
  prefix = name.toStdString();
  if (prefix.empty()) prefix = myCacheTraits.defaultPrefix;
  version = static_cast<int>(clampOrLow(myCacheNode.evalInt("cache_version", 0, t), 1LL, 999LL));
  const std::string base = folder.toStdString();
  if (base.empty()) {
    dir.clear();
    return;
  }
  char sub[16];
  std::snprintf(sub, sizeof(sub), "v%03d", version);
  dir = ondrixPathToUtf8(ondrixUtf8ToPath(base) / ondrixUtf8ToPath(sub));
}

bool OndrixNodeCacheOwner::resolveCheckedCacheLocation(fpreal64 t, std::string &dir, std::string &prefix,
                                                       int &version) {
  resolveNodeCacheLocation(t, dir, prefix, version);
  if (ondrixCachePrefixIsPlainName(prefix)) return true;
  const std::string text =
      "File Prefix \"" + prefix + "\" must be a file name: no path separators and not \"..\".";
  postCacheError(text.c_str());
  return false;
}

namespace {

// The node caches of the process by folder and prefix (the key: the folder, a NUL, the
// prefix), each as of its node's last configuration. Never destroyed: a node may outlive the
// static objects of the library.
struct CacheClaims {
  std::mutex mutex;
  std::multimap<std::string, OndrixNodeCacheOwner *> owners;
};
CacheClaims &cacheClaims() {
  static CacheClaims *claims = new CacheClaims;
  return *claims;
}

}  // namespace

OndrixNodeCacheOwner::~OndrixNodeCacheOwner() { dropCacheClaim(); }

void OndrixNodeCacheOwner::dropCacheClaim() {
  if (myCacheClaim.empty()) return;
  CacheClaims &claims = cacheClaims();
  std::lock_guard<std::mutex> lock(claims.mutex);
  const auto range = claims.owners.equal_range(myCacheClaim);
  for (auto it = range.first; it != range.second; ++it) {
    if (it->second != this) continue;
    claims.owners.erase(it);
    break;
  }
  myCacheClaim.clear();
}

std::string OndrixNodeCacheOwner::claimCacheLocation(fpreal64 t, const std::string &dir, const std::string &prefix) {
  const std::string key = dir.empty() ? std::string() : dir + '\0' + prefix;
  if (key != myCacheClaim) {
    dropCacheClaim();
    if (key.empty()) return std::string();
    CacheClaims &claims = cacheClaims();
    std::lock_guard<std::mutex> lock(claims.mutex);
    claims.owners.emplace(key, this);
    myCacheClaim = key;
  }
  if (key.empty()) return std::string();
  CacheClaims &claims = cacheClaims();
  // Held while the other nodes' parameters are read: a node leaves the list as it goes.
  std::lock_guard<std::mutex> lock(claims.mutex);
  const auto range = claims.owners.equal_range(key);
  for (auto it = range.first; it != range.second; ++it) {
    const OndrixNodeCacheOwner *other = it->second;
    if (other == this || !other->cacheWritesFrames(t)) continue;
    // Its entry is as of its last configuration; its parameters now decide.
    std::string otherDir, otherPrefix;
    int version = 1;
    other->resolveNodeCacheLocation(t, otherDir, otherPrefix, version);
    if (otherDir == dir && otherPrefix == prefix) return other->myCacheNode.getName().toStdString();
  }
  return std::string();
}

bool OndrixNodeCacheOwner::cacheWritesFrames(fpreal64 t) const {
  if (myBaking) return true;
  const exint mode = myCacheNode.evalInt("cache_mode", 0, t);
  return mode == 1 || mode == 3;
}

bool OndrixNodeCacheOwner::syncNodeCacheConfig(fpreal64 t, int &mode, std::string &dir, std::string &prefix) {
  if (!ensureNodeCache()) return false;
  mode = myBaking ? 1 : static_cast<int>(clampOrLow(myCacheNode.evalInt("cache_mode", 0, t), 0LL, 3LL));
  int version = 1;
  // The core refuses a prefix that is not a plain file name, with its own text.
  resolveNodeCacheLocation(t, dir, prefix, version);
  OndrixCacheDesc desc;
  std::memset(&desc, 0, sizeof(desc));
  ondrix_default_cache_desc(&desc);
  desc.mode = mode == ONDRIX_CACHE_MODE_AUTO && myCacheTraits.autoChoosesFrames ? ONDRIX_CACHE_MODE_WRITE : mode;
  desc.directory_utf8 = dir.c_str();
  desc.prefix_utf8 = prefix.c_str();
  cacheChannels(t, desc.cache_flip, desc.cache_ww, desc.cache_mesh);
  desc.ring_slots = 3;
  if (ondrix_set_cache_config(myCache, &desc) < 0) {
    postCacheError(ondrix_get_last_error());
    return false;
  }
  // Two nodes that write one folder and prefix write the same files: each would play the
  // other's frames as its own, or replace them. Said while this cache writes too; a reader
  // playing the folder another node writes is the usual way to play a cache.
  const std::string other = claimCacheLocation(t, dir, prefix);
  myCacheSharedWith = mode != 0 ? other : std::string();
  if (!myCacheSharedWith.empty() && (mode == 1 || mode == 3)) {
    const std::string text = "Ondrix cache: node \"" + myCacheSharedWith + "\" is also set to the cache folder " + dir +
                             " with the prefix \"" + prefix +
                             "\": each node's frames replace or pass for the other's. Give one of them another Cache "
                             "Directory, File Prefix or Cache Version.";
    postCacheWarning(text.c_str());
  }
  return true;
}

namespace {

// The cache's counters (all zero when it cannot say).
OndrixCacheStatus cacheStatus(OndrixCacheHandle cache) {
  OndrixCacheStatus status;
  std::memset(&status, 0, sizeof(status));
  status.struct_size = sizeof(status);
  if (!cache || ondrix_cache_get_status(cache, &status) < 0) {
    std::memset(&status, 0, sizeof(status));
    status.struct_size = sizeof(status);
  }
  return status;
}

// The text of `count` failed frame writes: the first one's text from the core when known,
// else the result's name when known (below 0).
std::string failedWritesText(int32 count, const std::string &first, OndrixResult code) {
  char text[160];
  if (!first.empty())
    std::snprintf(text, sizeof(text), "Ondrix cache: %d frame write(s) failed; the first: ", count);
  else if (code < 0)
    std::snprintf(text, sizeof(text), "Ondrix cache: %d frame write(s) failed (%s).", count,
                  ondrix_result_to_string(code));
  else
    std::snprintf(text, sizeof(text), "Ondrix cache: %d frame write(s) failed.", count);
  return text + first;
}

}  // namespace

int32 OndrixNodeCacheOwner::takeWriteFailures(std::string &first) {
  first.clear();
  if (!myCache) return 0;
  const OndrixCacheStatus status = cacheStatus(myCache);
  int32 failed = status.failed;
  if (failed <= myReportedFailures) {
    if (status.oxc_queued == 0) onFrameWritesSettled();
    return 0;
  }
  if (myUnreportedFailure.empty()) {
    // Only a flush gives the text; it waits for the writes in flight, whose failures join in.
    flushNodeCache(nullptr);
    failed = cacheStatus(myCache).failed;
  }
  const int32 count = failed - myReportedFailures;
  myReportedFailures = failed;
  first.swap(myUnreportedFailure);
  myUnreportedFailure.clear();
  if (myBaking && myBakeFailure.empty()) myBakeFailure = first;
  onFrameWritesFailed(first);
  return count;
}

void OndrixNodeCacheOwner::reportCacheWriteFailures() {
  std::string first;
  const int32 count = takeWriteFailures(first);
  if (count > 0) postCacheWarning(failedWritesText(count, first, ONDRIX_ERR_IO_FAILURE).c_str());
}

std::string OndrixNodeCacheOwner::cacheWriteFailuresLine() const {
  const OndrixCacheStatus status = cacheStatus(myCache);
  if (status.failed <= 0) return std::string();
  char text[96];
  std::snprintf(text, sizeof(text), "\n[CACHE WRITE: written=%d, failed=%d]", status.oxc_written, status.failed);
  return text;
}

int OndrixNodeCacheOwner::bakeNodeCache(fpreal64 t) {
  if (myCacheNode.evalInt("enable", 0, t) == 0) {
    postCacheWarning(myCacheTraits.disabledWarning);
    return 0;
  }
  auto rangeAt = [&](int i) {
    return static_cast<int32>(clampOrLow(myCacheNode.evalInt("cache_range", i, t), INT32_MIN + 1LL, INT32_MAX - 1LL));
  };
  const int32 start = rangeAt(0), end = rangeAt(1), step = std::max<int32>(rangeAt(2), 1);
  if (end < start) {
    postCacheError("Invalid Frame Range: End frame must be >= Start frame.");
    return 0;
  }
  std::string dir, prefix;
  int version = 1;
  if (!resolveCheckedCacheLocation(t, dir, prefix, version)) return 0;
  if (dir.empty()) {
    postCacheError("Cache Directory is empty.");
    return 0;
  }
  if (!ensureNodeCache()) return 0;

  // Writes queued before the bake end first: what failed there is none of the bake's, and is
  // said apart once it is over.
  flushNodeCache(nullptr);
  std::string earlierFailure;
  const int32 failedEarlier = takeWriteFailures(earlierFailure);
  // A write that fails in the background reaches the bake through the cache's count of
  // failed frames, compared across the bake, and the first failure's text, which a report
  // inside the bake (its cooks report) may already have taken.
  const int32 failedBefore = cacheStatus(myCache).failed;
  myBakeFailure.clear();
  bool complete = false;
  OndrixResult flushed = ONDRIX_OK;
  std::string flushError;
  {
    OndrixCacheProgress progress;
    progress.interrupt = UTgetInterrupt();
    progress.title = myCacheTraits.bakeTitle;
    progress.startFrame = start;
    progress.endFrame = end;
    progress.frameStep = step;
    progress.totalFrames = static_cast<int32>((static_cast<int64>(end) - start) / step + 1);
    progress.startTime = progress.frameStartTime = OndrixCacheProgress::Clock::now();
    UT_Interrupt *boss = progress.interrupt;
    auto show = [&](int64 frame) {
      boss->setLongOpText(UT_StringHolder(progress.formatStatus(static_cast<int32>(frame), progress.percentDone())));
      boss->setLongPercent(progress.fractionDone());
    };
    if (boss) {
      // The user may cancel the bake: the interrupt is made interruptable for its duration.
      progress.prevInterruptable = boss->getInterruptable();
      if (!progress.prevInterruptable) progress.madeInterruptable = boss->setInterruptable(true);
      show(start);
      int id = -1;
      const int opened = boss->opStart(progress.title.c_str(), 1, 0, &id);
      progress.opId = id;
      progress.opStarted = true;
      progress.active = opened != 0;
      show(start);
      if (progress.active && boss->opInterrupt(0)) progress.active = false;
    }

    myBaking = true;
    myBakeStart = start;
    myBakeEnd = end;
    myBakeStep = step;
    onBakeStarted();
    const double fps = OPgetDirector()->getChannelManager()->getSamplesPerSec();
    // Counted in 64 bits: the last frame may lie a step below INT32_MAX.
    for (int64 frame = start;;) {
      progress.frameStartTime = OndrixCacheProgress::Clock::now();
      if (boss) {
        if (!progress.active) break;
        show(frame);
        if (boss->opInterrupt(progress.percentDone())) {
          progress.active = false;
          break;
        }
      }
      // A cook that ends in an error stops the bake; warnings do not.
      OP_Context context((static_cast<double>(frame) - 1.0) / fps);
      myCacheNode.forceRecook(true);
      if (!myCacheNode.cook(context)) break;
      ++progress.doneFrames;
      progress.lastFrameSec =
          std::max(0.0, std::chrono::duration<double>(OndrixCacheProgress::Clock::now() - progress.frameStartTime).count());
      progress.avgFrameSec = progress.doneFrames == 1 ? progress.lastFrameSec
                                                      : 0.65 * progress.avgFrameSec + 0.35 * progress.lastFrameSec;
      if (boss) {
        show(frame);
        if (!progress.active || boss->opInterrupt(progress.percentDone())) {
          progress.active = false;
          break;
        }
      }
      frame += step;
      if (frame > end) {
        complete = true;
        break;
      }
    }
    if (boss) {
      const std::string elapsed = ondrixFormatDurationMmSs(
          std::chrono::duration<double>(OndrixCacheProgress::Clock::now() - progress.startTime).count());
      char text[128];
      std::snprintf(text, sizeof(text),
                    complete ? "%s | Flushing cached frames (%d/%d)... | Elapsed: %s"
                             : "%s | Cancelled (%d/%d) - Flushing cached frames... | Elapsed: %s",
                    progress.title.c_str(), progress.doneFrames, progress.totalFrames, elapsed.c_str());
      boss->setLongOpText(UT_StringHolder(text));
      boss->setLongPercent(complete ? 1.0f : progress.fractionDone());
    }
    // Every frame the loop queued is on disk before the bake answers.
    flushed = flushNodeCache(&flushError);
    myBaking = false;
  }
  const OndrixCacheStatus after = cacheStatus(myCache);
  // Back to the mode the parameters give.
  int mode = 0;
  if (!syncNodeCacheConfig(t, mode, dir, prefix)) mode = 0;
  if (failedEarlier > 0)
    postCacheWarning(failedWritesText(failedEarlier, earlierFailure, ONDRIX_ERR_IO_FAILURE).c_str());
  if (after.failed > failedBefore) {
    // The code of the failure when the flush or the status still holds it.
    const OndrixResult code = flushed < 0 ? flushed : static_cast<OndrixResult>(after.last_result);
    postCacheError(failedWritesText(after.failed - failedBefore, myBakeFailure, code).c_str());
    complete = false;
  } else if (flushed < 0) {
    postCacheError(flushError.c_str());
    complete = false;
  } else if (complete) {
    // A cook can end without an error and without a frame (no source, a stale token, no
    // points): the bake succeeds only with every frame of its range on disk, the frames
    // before the node's first baked frame excepted.
    const int64 first = firstBakedFrame(t);
    int64 missing = 0, firstMissing = 0, skipped = 0, expected = 0;
    for (int64 frame = start; frame <= end; frame += step) {
      if (frame < first) {
        ++skipped;
        continue;
      }
      ++expected;
      if (ondrix_cache_frame_exists(myCache, static_cast<int32>(frame)) == 1) continue;
      if (missing++ == 0) firstMissing = frame;
    }
    if (missing > 0) {
      char text[192];
      std::snprintf(text, sizeof(text),
                    "Ondrix cache: %lld of %lld frame(s) were not written, the first at frame %lld; see the node's "
                    "warnings and its source.",
                    static_cast<long long>(missing), static_cast<long long>(expected),
                    static_cast<long long>(firstMissing));
      postCacheError(text);
      complete = false;
    } else if (skipped > 0) {
      char text[192];
      std::snprintf(text, sizeof(text),
                    "Ondrix cache: %lld frame(s) before the start frame %lld skipped; the simulation begins there.",
                    static_cast<long long>(skipped), static_cast<long long>(first));
      postCacheMessage(text);
    }
  }
  if (!complete) myCacheNode.forceRecook(true);
  onBakeFinished(t, mode);
  return complete ? 1 : 0;
}

int OndrixNodeCacheOwner::clearNodeCache(fpreal64 t) {
  // No write may be pending while files go. A failed flush answers the last failed write
  // until a later write succeeds, so it must not block the sweep: it is reported and the
  // sweep goes on (the writes it waited for have ended either way).
  std::string dir, prefix;
  int version = 1;
  if (!resolveCheckedCacheLocation(t, dir, prefix, version)) return 0;
  std::string failure;
  if (flushNodeCache(&failure) < 0) postCacheWarning(failure.c_str());
  std::error_code ec;
  if (!dir.empty() && fs::is_directory(ondrixUtf8ToPath(dir), ec)) {
    fs::directory_iterator it(ondrixUtf8ToPath(dir), ec);
    const fs::directory_iterator end;
    // An entry that cannot be read ends the sweep; the rest stays for the next clear.
    for (; !ec && it != end; it.increment(ec)) {
      std::error_code typeError;
      if (!it->is_regular_file(typeError) || typeError) continue;  // a link counts by its target
      const std::string name = ondrixPathToUtf8(it->path().filename());
      if (!ondrixMatchesVersionedCacheArtifact(name, prefix)) continue;
      std::error_code removeError;
      fs::remove(it->path(), removeError);
    }
  }
  onCacheCleared();
  myCacheNode.forceRecook(true);
  return 1;
}

OndrixResult OndrixNodeCacheOwner::flushNodeCache(std::string *failure) {
  OndrixCacheHandle cache = myCache;
  if (!cache) return ONDRIX_OK;
  // A flush that succeeds leaves the core's error text as it was; one that fails gives its
  // text (the node exports no PLY files, whose failures would come without one). A frame
  // write's failure is kept for the report when no report has named a failure since.
  const OndrixResult r = ondrix_cache_flush(cache);
  if (r >= 0) return r;
  const std::string text = ondrix_get_last_error();
  if (myUnreportedFailure.empty() && cacheStatus(cache).failed > myReportedFailures) myUnreportedFailure = text;
  if (!failure) return r;
  std::string first;
  const int32 count = takeWriteFailures(first);
  if (count > 0)
    *failure = failedWritesText(count, first, r);
  else if (!text.empty())
    *failure = text;  // a failure reported before that is still the last result, or the core's
  else
    *failure = failedWritesText(cacheStatus(cache).failed, std::string(), r);
  return r;
}

void OndrixNodeCacheOwner::releaseNodeCache() {
  if (!myCache) return;
  ondrix_cache_flush(myCache);
  ondrix_destroy_cache(myCache);
  myCache = nullptr;
  myReportedFailures = 0;
  myUnreportedFailure.clear();
}

void OndrixNodeCacheOwner::onFrameWritesFailed(const std::string &first) {
  std::map<int32, std::string> &unwritten = unwrittenFrames();
  const size_t cut = myCacheLocationKey.find('\0');
  const std::string dir = myCacheLocationKey.substr(0, cut);
  const std::string prefix = cut == std::string::npos ? std::string() : myCacheLocationKey.substr(cut + 1);
  for (const auto &[frame, signature] : myQueuedFrames) {
    uint32 onDisk = 0;
    if (ondrix_cache_frame_signature(myCache, frame, &onDisk) >= 0 && onDisk == signature) continue;
    const bool named = first.find(ondrixCacheFramePath(dir, prefix, frame)) != std::string::npos;
    unwritten[frame] = named ? first : std::string("its write failed in the background");
  }
  myQueuedFrames.clear();
}

const std::string *OndrixNodeCacheOwner::unwrittenFrameReason(int32 frame) const {
  const auto location = myUnwrittenFrames.find(myCacheLocationKey);
  if (location == myUnwrittenFrames.end()) return nullptr;
  const auto failed = location->second.find(frame);
  return failed != location->second.end() ? &failed->second : nullptr;
}

std::string OndrixNodeCacheOwner::unwrittenFrameList() const {
  const auto location = myUnwrittenFrames.find(myCacheLocationKey);
  if (location == myUnwrittenFrames.end()) return std::string();
  const std::map<int32, std::string> &frames = location->second;
  std::string list;
  size_t listed = 0;
  for (const auto &entry : frames) {
    if (listed == 8) {
      list += " and " + std::to_string(frames.size() - listed) + " more";
      break;
    }
    if (listed > 0) list += ", ";
    list += std::to_string(entry.first);
    ++listed;
  }
  return list;
}

void OndrixNodeCacheOwner::forgetFramesHere() {
  unwrittenFrames().clear();
  myQueuedFrames.clear();
}

void OndrixNodeCacheOwner::noteFrameQueued(int32 frame, uint32 signature) {
  unwrittenFrames().erase(frame);
  myQueuedFrames.emplace_back(frame, signature);
}

void OndrixNodeCacheOwner::followCacheLocation(const std::string &dir, const std::string &prefix) {
  const std::string location = dir + '\0' + prefix;
  if (location == myCacheLocationKey) return;
  myQueuedFrames.clear();
  myCacheLocationKey = location;
}

}  // namespace Maelo_Ondrix
