// The disk cache of the solver, mesher and whitewater nodes: a core cache object each node
// owns, kept in a versioned folder <cache_dir>/v%03d under a file prefix, configured from the
// node's parameters at every cook, baked frame by frame under a cancellable progress display,
// and cleared of the node's own files; and the report of frame writes that failed in the
// cache's background writer, and of another node whose cache is set to the same folder and
// prefix. The node's cook decides per frame whether to read or write; everything else lives
// here, once for every node.
#pragma once

#include <climits>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <SOP/SOP_Node.h>

#include "ondrix_core.h"

namespace Maelo_Ondrix {

// True for the files a node's cache of `prefix` holds: "<prefix>.oxc_sig", and
// "<prefix>_<digits>.oxc" with at least four decimal digits, or a temporary file of such a
// frame: "<frame>.tmp", or a writer's own "<frame>.<process id>-<8 hex digits>.tmp".
// Case-sensitive.
bool ondrixMatchesVersionedCacheArtifact(const std::string &name, const std::string &prefix);

// True when path names a regular file (a symbolic link counts by its target); false for an
// empty path and on any error. The path's bytes are used as they are (UTF-8).
bool fileExistsUtf8(const std::string &path);

// A path whose UTF-8 form is exactly the given bytes, and the UTF-8 form of a path: no
// normalisation, no case folding.
std::filesystem::path ondrixUtf8ToPath(const std::string &utf8);
std::string ondrixPathToUtf8(const std::filesystem::path &path);

// The path of a frame's file as the core names it: <folder>/<prefix>_%04d.oxc (UTF-8).
std::string ondrixCacheFramePath(const std::string &folder, const std::string &prefix, int32 frame);

// True when prefix names files inside the cache folder: no path separator and not "..", the
// rule the core's cache applies to its prefix.
bool ondrixCachePrefixIsPlainName(const std::string &prefix);

// What differs between the nodes' caches.
struct NodeCacheTraits {
  const char *defaultPrefix;    // also the prefix of an empty cache_prefix
  uint32 cacheFlip, cacheWw, cacheMesh;  // channels of every configuration
  const char *bakeTitle;        // title of the bake's progress
  const char *disabledWarning;  // the bake's answer while `enable` is off
  // The node chooses itself which frames its auto mode writes (those not on disk or not
  // current): the core writes every frame it is given, the new file taking the old one's
  // place once written, instead of passing over a frame on disk.
  bool autoChoosesFrames = false;
};

// The cache part of a node (mixed into SOP_OndrixMesher and SOP_OndrixWhitewater). The node
// supplies its context, its error and warning posts and the state its bake and clear set; the
// parameters read are enable, cache_mode, cache_version, cache_dir, cache_prefix and
// cache_range.
class OndrixNodeCacheOwner {
 protected:
  OndrixNodeCacheOwner(SOP_Node &node, const NodeCacheTraits &traits) : myCacheNode(node), myCacheTraits(traits) {}
  virtual ~OndrixNodeCacheOwner();

  // The node's context, created on first need; null after the node posted the failure.
  virtual OndrixContextHandle cacheContext() = 0;
  virtual void postCacheError(const char *text) = 0;
  virtual void postCacheWarning(const char *text) = 0;
  virtual void postCacheMessage(const char *text) = 0;
  // The node's state at the start of a bake (myBaking and the bake range are set) and after a
  // clear (the whitewater node asks for a reset of its simulation).
  virtual void onBakeStarted() {}
  virtual void onCacheCleared() {}
  // After a bake, with the cache back in the mode the parameters give (0 when that failed).
  virtual void onBakeFinished(fpreal64 /*t*/, int /*mode*/) {}
  // The first frame a bake writes a file for: a node that simulates from a start frame shows
  // that frame's state at every frame before it, so a bake expects no file there and says how
  // many it skipped. By default every frame of the range is expected.
  virtual int32 firstBakedFrame(fpreal64 /*t*/) const { return INT32_MIN; }
  // The channels every configuration of the cache carries (the traits' by default).
  virtual void cacheChannels(fpreal64 t, uint32 &flip, uint32 &ww, uint32 &mesh) const;
  // Frame writes failed in the background since the last report (`first`: the first one's
  // text from the core, "" when unknown); every write queued before is finished. Called by
  // the report, before it posts.
  // By default the frames queued since the writer was last idle (noteFrameQueued) are read
  // back by their signatures: those that do not carry theirs are kept as not written.
  virtual void onFrameWritesFailed(const std::string &first);
  // Every write queued so far is finished and none failed since the last report.
  virtual void onFrameWritesSettled() { myQueuedFrames.clear(); }

  // The frames of the current folder and prefix that this node's writes did not get onto disk
  // (frame to the reason), kept until a write of that frame succeeds or the folder is cleared.
  std::map<int32, std::string> &unwrittenFrames() { return myUnwrittenFrames[myCacheLocationKey]; }
  // The reason frame `frame` of the current folder and prefix was not written; null when it was.
  const std::string *unwrittenFrameReason(int32 frame) const;
  // "3, 5 and 2 more": the current folder's unwritten frames, at most eight named.
  std::string unwrittenFrameList() const;
  // The current folder was cleared: none of its frames is missing or queued any more.
  void forgetFramesHere();
  // A signed write of `frame` was queued: it no longer counts as not written, and a background
  // failure reads it back.
  void noteFrameQueued(int32 frame, uint32 signature);
  // Follows the cache's folder and prefix: frames queued into the last ones are no longer this
  // cache's to read back.
  void followCacheLocation(const std::string &dir, const std::string &prefix);

  // The signature in the header of frame `frame` of the node's cache; false when its file
  // cannot be read (damaged, cut short, not a frame file), `damage` then holding the core's
  // reason. A frame that cannot be read is never current: auto mode makes it again.
  bool readCachedFrameSignature(int32 frame, uint32 &signature, std::string &damage) const;
  // The warning of the cook that made such a frame again: its file is replaced by the new
  // frame's write, so that the next visit plays it without a word.
  static std::string remadeFrameWarning(int32 frame, const std::string &damage);

  // Creates the cache on first need (mode off, the node's channels, the core's other
  // defaults); false after posting the core's error.
  bool ensureNodeCache();
  // The folder (empty when cache_dir is), prefix and version at time t.
  void resolveNodeCacheLocation(fpreal64 t, std::string &dir, std::string &prefix, int &version) const;
  // As resolveNodeCacheLocation; false, after posting an error, when the prefix would name
  // a file outside the folder (so that the clear and the bake touch nothing there; the cook's
  // configuration is refused by the core itself).
  bool resolveCheckedCacheLocation(fpreal64 t, std::string &dir, std::string &prefix, int &version);
  // Applies mode (write while baking), folder, prefix and channels to the core cache; false
  // after posting the core's error. While the mode writes frames (Write, Auto, a bake) and
  // another node of the process writes the same folder and prefix, posts a warning naming it:
  // each node's frames would replace or pass for the other's. A node in Read mode writes
  // nothing: playing the folder another node writes is how a cache is played, and neither
  // node is warned.
  bool syncNodeCacheConfig(fpreal64 t, int &mode, std::string &dir, std::string &prefix);
  // The name of another node that writes this cache's folder and prefix, as the last
  // configuration found it ("" when none, or while the cache is off): the cause of a frame
  // there that is not this scene's.
  const std::string &cacheSharedWith() const { return myCacheSharedWith; }
  // The button callbacks' work: 1 after a bake over the whole range whose every frame reached
  // the disk, or a sweep of the folder.
  int bakeNodeCache(fpreal64 t);
  int clearNodeCache(fpreal64 t);
  // Waits for the queued writes (0 without a cache). On failure, `failure` (when given)
  // receives the text to post, which counts as the report of the frame writes that failed
  // since the last one: their count and the first one's text from the core (its frame's path
  // and the system's reason); else the core's text. Without `failure` the failures stay for
  // the next report.
  OndrixResult flushNodeCache(std::string *failure);
  // Posts a warning when frame writes failed since the last report: how many, and the first
  // one's frame path and reason. Every cook calls it once the cache is configured.
  void reportCacheWriteFailures();
  // "\n[CACHE WRITE: written=W, failed=F]" once the cache counts failed writes, else "": the
  // status text's piece of the mesher and whitewater nodes.
  std::string cacheWriteFailuresLine() const;
  // Flushes and destroys the cache.
  void releaseNodeCache();

  OndrixCacheHandle myCache = nullptr;
  bool myBaking = false;
  // The running bake's range and step (step at least 1).
  int32 myBakeStart = 1;
  int32 myBakeEnd = 1;
  int32 myBakeStep = 1;
  // The cache folder and prefix of the last configuration ("<folder>\0<prefix>").
  std::string myCacheLocationKey;

 private:
  // The failed frame writes not yet reported, now counted as reported: how many, and in
  // `first` the first one's text from the core ("" when the core no longer holds it).
  int32 takeWriteFailures(std::string &first);
  // Records this node's folder and prefix in the process's list of node caches and answers
  // the name of another node whose current parameters give the same and that writes there
  // ("" when none).
  std::string claimCacheLocation(fpreal64 t, const std::string &dir, const std::string &prefix);
  // Whether the cache writes frames at time t: while baking, or in Write or Auto mode.
  bool cacheWritesFrames(fpreal64 t) const;
  void dropCacheClaim();

  SOP_Node &myCacheNode;
  const NodeCacheTraits &myCacheTraits;
  // The cache's count of failed frame writes at the last report.
  int32 myReportedFailures = 0;
  // The core's text of the first failure since the last report, once a flush gave it.
  std::string myUnreportedFailure;
  // Per folder and prefix: the frames whose writes failed, with the reason, until written.
  std::map<std::string, std::map<int32, std::string>> myUnwrittenFrames;
  // The frames queued since the writer was last idle, with their signatures.
  std::vector<std::pair<int32, uint32>> myQueuedFrames;
  // The first failure's text taken while the running bake lasted.
  std::string myBakeFailure;
  // This node's entry in the process's list of node caches ("" when none), and the other
  // node found there at the last configuration.
  std::string myCacheClaim;
  std::string myCacheSharedWith;
};

}  // namespace Maelo_Ondrix
