// The detail attributes a solver node writes on its output, as the downstream mesher and
// whitewater nodes read them from their input 0: element 0 of the detail, each attribute
// of the kind and size given below or taken as absent.
#pragma once

#include <string>

#include <SYS/SYS_Types.h>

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
  // ondrix_cache_path (string): the solver's .oxc file of the cooked frame.
  std::string cachePath;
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

// Whether the live fluid is still at the frame the attributes were written at. A saved copy of
// the solver's output (a file cache, a locked node) keeps a token that stays valid while the
// fluid moves on; readers take the live source automatically only while this holds. Judged
// by ondrix_live_step with the fluid its context and fluid token name; true without the step
// (or without the fluid's name), for producers that write only the token.
bool liveTokenIsCurrent(const UpstreamSolverAttributes &up);

}  // namespace Maelo_Ondrix
