// The detail attributes a solver node writes on its output, as the downstream mesher and
// whitewater nodes read them from their input 0: element 0 of the detail, each attribute
// of the kind and size given below or taken as absent.
#pragma once

#include <string>

#include <SYS/SYS_Types.h>

#include "common/OndrixGeometryFingerprint.h"
#include "ondrix_core.h"

class GU_Detail;

namespace Maelo_Ondrix {

struct UpstreamSolverAttributes {
  // ondrix_live_token (integer), or ondrix_live_handle when that is absent; 0 without either.
  uint64 liveToken = 0;
  // ondrix_live_step (integer): the live fluid's simulated frame as the core counted it when
  // the solver wrote its output.
  bool hasLiveStep = false;
  int32 liveStep = 0;
  // ondrix_sim_frame (integer): the frame the output shows, numbered as the scene numbers it.
  bool hasSimFrame = false;
  int32 simFrame = 0;
  // ondrix_cache_path (string): the solver's .oxc file of the cooked frame.
  std::string cachePath;
  // ondrix_cache_signature (integer): the signature the file at cachePath carried for this
  // output, as the solver wrote or read it (0 for a frame written without one).
  bool hasCacheSignature = false;
  uint32 cacheSignature = 0;
  // ondrix_run_id (integer): the run of the simulation the output belongs to at this frame,
  // named by all that made its liquid from its start frame (common/OndrixRunSignature.h): the
  // whole 64-bit run where the solver knows it, else its 16-bit mark (1..65535, the run half of
  // its frame file's header). ondrix_run_before (integer): the run of the frame before, alike
  // (0 at the start frame). 0 when absent.
  uint64 runId = 0;
  uint64 runBefore = 0;
  // ondrix_export_points and ondrix_export_fingerprint (integers): the output's point count
  // and exportFingerprint() of the output as the solver wrote it.
  bool hasExport = false;
  int64 exportPoints = 0;
  int64 exportPrint = 0;
  // ondrix_dx (numeric); 0 when absent.
  float dx = 0.0f;
  // ondrix_domain_origin and ondrix_domain_size (numeric, at least three components each,
  // all finite).
  bool hasOrigin = false, hasSize = false;
  float origin[3] = {0.0f, 0.0f, 0.0f};
  float size[3] = {0.0f, 0.0f, 0.0f};
  // ondrix_closed_boundaries_mask (numeric) AND 63; 63 when absent.
  uint32 closedMask = 63;
  // ondrix_time_scale (numeric).
  bool hasTimeScale = false;
  float timeScale = 1.0f;
  // ondrix_context_ptr (integer): the solver's context, for this process only.
  bool hasContextPtr = false;
  int64 contextPtr = 0;
  // ondrix_vram_token (integer, at least four components): slot, generation, kind and
  // reserved, the last two taken as their low 32 bits.
  bool hasVramToken = false;
  OndrixVramToken vramToken = {0, 0, 0, 0};

  // Both domain attributes were read.
  bool hasDomain() const { return hasOrigin && hasSize; }
};

// The solver's .oxc file `offset` frames from the one ondrix_cache_path names: the solver
// names its frames <prefix>_<frame>.oxc, the frame written with at least four digits. Empty
// when the path does not end in a frame of that form.
std::string upstreamCachePathOfFrame(const std::string &cachePath, int32 offset);

// The attributes of gdp; every default for a null detail.
UpstreamSolverAttributes readUpstreamSolverAttributes(const GU_Detail *gdp);

// What the mesher and whitewater nodes read of input 0's points when they take them as their
// own: positions, the attributes v, pscale, vorticity, ww_emit and id, and which points the
// groups flip and ondrix_guides hold; of its primitives only their count (neither node reads
// the solver's triangles or guides, and a volume added on the way changes the count).
const InputReadSet &upstreamPointReads();

// The mark of a detail's points the solver publishes with its output: the input-stage
// fingerprint of what upstreamPointReads() names, over every point in point order. An input
// that carries another mark was changed after the solver wrote it: points moved, merged or
// deleted, or an attribute a consumer reads edited, added or removed.
int64 exportFingerprint(const GU_Detail &gdp);

// Whether gdp holds the points the solver published it with: the point count and the mark
// agree, the mark taken through `prints` (read again only when gdp's data ids moved). True
// without them, for producers that do not publish them.
bool upstreamOutputUnchanged(const GU_Detail *gdp, const UpstreamSolverAttributes &up,
                             GeometryFingerprintCache &prints);

// How input 0 stands to the live fluid its token names.
struct UpstreamLiveCheck {
  bool tokenValid = false;  // the token is not 0 and the core knows it
  bool unchanged = true;    // upstreamOutputUnchanged
  bool current = true;      // liveTokenIsCurrent (only judged with a valid token)
  // The frame input 0 shows and the one the live fluid is at now, when both are known:
  // ondrix_sim_frame (else the core's count) and that moved by the steps the fluid took since.
  bool framesKnown = false;
  int32 inputFrame = 0, liveFrame = 0;

  // The automatic source may take the live fluid.
  bool takesLive() const { return tokenValid && unchanged && current; }
  // The fluid has moved on from input 0's frame.
  bool movedOn() const { return framesKnown && inputFrame != liveFrame; }
};
UpstreamLiveCheck checkUpstreamLive(const GU_Detail *gdp, const UpstreamSolverAttributes &up,
                                    GeometryFingerprintCache &prints);

// The status text of an automatic source that passed over the solver's own particles (its
// live fluid and its file) because input 0 was changed after the solver wrote it (moved,
// edited, merged or points deleted); `use` says
// what the node takes instead ("meshing its 120 points").
std::string changedUpstreamNote(const std::string &use);

// The warning of a live source chosen by name whose fluid has moved on from input 0's frame;
// `node` names what the node does with it ("meshes", "steps on").
std::string liveFrameWarning(const UpstreamLiveCheck &check, const char *node);

// Why a consumer cooking `frame` makes nothing of the solver's liquid it would read: the live
// fluid (`live`: its frame now) or the solver's file of input 0's frame (`file`) is of another
// frame, as after an interrupted solver cook or on a saved copy of another frame's output. ""
// when it is of `frame`, when its frame is not known (no ondrix_sim_frame), and for a liquid
// shown before its first frame (a solver cooked before its start frame shows its start).
std::string liquidFrameMismatch(const UpstreamSolverAttributes &up, const UpstreamLiveCheck &check, bool live,
                                bool file, int32 frame);

// The folder, prefix and frame of a frame file's path <folder>/<prefix>_<digits>.oxc (one to
// nine digits); false for a path not so named.
bool splitCacheFramePath(const std::string &path, std::string &folder, std::string &prefix, int32 &frame);
// A cache object in `context` for reading the frame headers of folder and prefix (mode off);
// null when the core refused it, its text in the last error.
OndrixCacheHandle openCacheFrameReader(OndrixContextHandle context, const std::string &folder,
                                       const std::string &prefix);

// The signature in the header of the frame file at `path` (named <folder>/<prefix>_<frame>.oxc),
// read through a cache object made for it in `context`; false with `why` saying why it could
// not be read (not a frame file name, or the core's text).
bool readFrameFileSignature(OndrixContextHandle context, const std::string &path, uint32 &signature,
                            std::string &why);

// Whether the file at up.cachePath is still the frame input 0 was made from: its header
// carries the ondrix_cache_signature the solver published (true when none was published).
// Only the header is read, through a cache object made for it in `context`. When false,
// `warning` names the file and why it is not read.
bool upstreamCacheFileIsTheFrame(OndrixContextHandle context, const UpstreamSolverAttributes &up,
                                 std::string &warning);

// Whether the live fluid is still at the frame the attributes were written at. A saved copy of
// the solver's output (a file cache, a locked node) keeps a token that stays valid while the
// fluid moves on; readers take the live source automatically only while this holds. Judged
// by ondrix_live_step with the fluid its context and fluid token name; true without the step
// (or without the fluid's name), for producers that write only the token.
bool liveTokenIsCurrent(const UpstreamSolverAttributes &up);

}  // namespace Maelo_Ondrix
