// Set-up of the whitewater node's cook tests: the session shared by the nodes that read the
// solver's output, with a liquid of the test's own, for a whitewater node cooked on the real
// core with the call shim recording its calls; its step calls and output ids; the same session
// on the coarse dam break through solver nodes.
#pragma once

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include <GA/GA_ElementGroup.h>
#include <GA/GA_Handle.h>

#include "common/OndrixViewThinning.h"
#include "houdini_downstream_support.h"
#include "houdini_whitewater_access.h"

class WhitewaterNodeSession
    : public LiquidSession<DownstreamNodeSession<Maelo_Ondrix::SOP_OndrixWhitewater,
                                                 Maelo_Ondrix::SOP_OndrixWhitewaterTestAccess>> {
 protected:
  using Access = Maelo_Ondrix::SOP_OndrixWhitewaterTestAccess;

  WhitewaterNodeSession() : LiquidSession("maelo::ondrix_whitewater", "ww", "ondrix_ww_") {}
};

// The whitewater step calls of the shim, in order.
inline std::vector<core_shim::Call> wwSteps() {
  std::vector<core_shim::Call> out;
  for (const core_shim::Call &c : core_shim::calls())
    if (c.name.rfind("ondrix_ww_step_", 0) == 0) out.push_back(c);
  return out;
}

// The output's point ids in ascending order: the download packs the particles in the order its
// blocks finish, as on a GPU, so the same particles may come out in another order.
inline std::vector<int64> outputIds(const GU_Detail &gdp) {
  std::vector<int64> ids;
  const GA_ROHandleID h(gdp.findPointAttribute("id"));
  if (!h.isValid()) return ids;
  for (GA_Index i = 0; i < gdp.getNumPoints(); ++i) ids.push_back(h.get(gdp.pointOffset(i)));
  std::sort(ids.begin(), ids.end());
  return ids;
}

// The whitewater shown: each particle's position by its id.
using Snapshot = std::map<int64, UT_Vector3>;

inline Snapshot snapshot(const GU_Detail &gdp) {
  Snapshot out;
  const GA_ROHandleID id(gdp.findPointAttribute("id"));
  if (!id.isValid()) return out;
  for (GA_Index i = 0; i < gdp.getNumPoints(); ++i) {
    const GA_Offset off = gdp.pointOffset(i);
    out[id.get(off)] = gdp.getPos3(off);
  }
  return out;
}

// The frame as it was written, played back from the node's cache: the same particles, each
// where it was.
inline void expectSameFrame(const Snapshot &shown, const Snapshot &written) {
  ASSERT_FALSE(written.empty()) << "no whitewater written: the comparison would show nothing";
  size_t moved = 0, onlyOne = 0;
  for (const auto &p : shown) {
    const auto it = written.find(p.first);
    if (it == written.end())
      ++onlyOne;
    else if (it->second != p.second)
      ++moved;
  }
  for (const auto &p : written) onlyOne += shown.count(p.first) == 0 ? 1 : 0;
  EXPECT_EQ(onlyOne + moved, 0u) << shown.size() << " particles shown against " << written.size() << " written: "
                                 << onlyOne << " in one only, " << moved << " moved";
}

// The same whitewater made twice, by two nodes or two runs of one node, told apart by place:
// the particles' ids cannot tell. Atomic sums on the device land in any order, so the grids
// the whitewater emits from differ in the last bits between runs, also on the same liquid
// files; a cell at its emission threshold then emits in one run and not in the other, and
// every particle emitted after it in that substep takes another id. On the solver's live
// fluid the liquid itself differs so as well.
// So: the counts within 5 % (and 3), each particle of either run within 3 cm of one of the
// other but 5 % of them (and 3), and a mean of that distance (capped at 3 cm) under 1 cm. Two
// runs of the coarse dam break agree so until the wave reaches the far wall: most within a few
// particles (frame 13: 4 of 1,129 beyond 3 cm, a mean of 5 mm), while an emission cell at its
// threshold now and then gives one run a clump the other lacks (seen: 35 of 1,126 and 57 of
// 1,441 particles). The whitewater of another run, or of another liquid, differs in count by
// a quarter or more or lies centimetres away.
// The particles of `from` with none of `to` within 3 cm, and the mean distance to the nearest
// (capped at 3 cm), through cells of 3 cm.
struct Nearness {
  size_t far = 0;
  double mean = 0.0;
};
inline Nearness nearness(const Snapshot &from, const Snapshot &to) {
  constexpr float kNear = 0.03f;
  auto cellOf = [&](const UT_Vector3 &p, int axis) { return static_cast<int64>(std::floor(p[axis] / kNear)); };
  auto key = [](int64 x, int64 y, int64 z) { return (x * 73856093) ^ (y * 19349663) ^ (z * 83492791); };
  std::unordered_map<int64, std::vector<UT_Vector3>> cells;
  for (const auto &p : to) cells[key(cellOf(p.second, 0), cellOf(p.second, 1), cellOf(p.second, 2))].push_back(p.second);
  Nearness n;
  double sum = 0.0;
  for (const auto &p : from) {
    float nearest = kNear;
    const int64 cx = cellOf(p.second, 0), cy = cellOf(p.second, 1), cz = cellOf(p.second, 2);
    for (int64 dx = -1; dx <= 1; ++dx)
      for (int64 dy = -1; dy <= 1; ++dy)
        for (int64 dz = -1; dz <= 1; ++dz) {
          const auto it = cells.find(key(cx + dx, cy + dy, cz + dz));
          if (it == cells.end()) continue;
          for (const UT_Vector3 &q : it->second) nearest = std::min(nearest, (q - p.second).length());
        }
    n.far += nearest >= kNear ? 1 : 0;
    sum += nearest;
  }
  if (!from.empty()) n.mean = sum / static_cast<double>(from.size());
  return n;
}

// How far apart two runs' whitewater is: the larger of the difference in count and the
// particles of either with none of the other within 3 cm.
inline size_t runsApart(const Snapshot &a, const Snapshot &b) {
  const size_t gap = a.size() > b.size() ? a.size() - b.size() : b.size() - a.size();
  return std::max({gap, nearness(a, b).far, nearness(b, a).far});
}

// `carried`: by how many particles (runsApart) the run shown already differed from the expected
// one at a frame it went on from, such as a frame of a cache made on an earlier simulation of the
// live fluid; allowed on top in the counts and the particles far apart.
inline void expectSameWhitewater(const Snapshot &shown, const Snapshot &expected, size_t carried = 0) {
  ASSERT_FALSE(expected.empty()) << "no whitewater in the reference: the comparison would show nothing";
  const size_t gap = shown.size() > expected.size() ? shown.size() - expected.size() : expected.size() - shown.size();
  ASSERT_LE(gap, std::max<size_t>(3, 5 * expected.size() / 100) + carried)
      << shown.size() << " particles shown against " << expected.size() << ", " << carried << " carried";
  auto compare = [&](const Snapshot &from, const Snapshot &to, const char *which) {
    const Nearness n = nearness(from, to);
    EXPECT_LE(n.far, std::max<size_t>(3, 5 * from.size() / 100) + carried)
        << which << ": " << n.far << " of " << from.size() << " particles with none of the other run within 3 cm, "
        << carried << " carried";
    if (!from.empty()) EXPECT_LT(n.mean, 0.01) << which << ": mean distance";
  };
  compare(shown, expected, "shown");
  compare(expected, shown, "expected");
}

// The whitewater node's session on the coarse dam break through solver nodes, the node styled
// to show every particle and spray: fresh nodes on an upstream node, cooks over frames, what a
// fresh node shows at a frame and the signatures of the node's cache.
class WhitewaterDamBreakSession : public WhitewaterNodeSession {
 protected:
  // The coarse dam break through a solver node, one substep a frame, its column `width` wide.
  Maelo_Ondrix::SOP_OndrixSolver *damBreakSolver(const char *name, float width = 0.48f) {
    Maelo_Ondrix::SOP_OndrixSolver *s = coarseDamBreakSolver(name);
    s->setInt("max_substeps", 0, 0, 1);
    setColumn(*s, width);
    return s;
  }
  static void setColumn(Maelo_Ondrix::SOP_OndrixSolver &s, float width) {
    OP_Node *column = s.getInput(0);
    GU_Detail &gdp = hdk_test_host::geometryOf(*column);
    gdp.clearAndDestroy();
    addBox(gdp, {0, 0, 0}, {width, 0.64f, 0.96f});
    column->forceRecook();
  }
  // The solver writes its frames into the scratch folder's `folder`.
  void cacheSolver(Maelo_Ondrix::SOP_OndrixSolver &s, const std::string &folder, int mode) {
    s.setString(UT_StringHolder(file(folder)), CH_STRING_LITERAL, "cache_dir", 0, 0.0);
    s.setInt("cache_mode", 0, 0, mode);
  }
  // A fresh whitewater node on `upstream`, writing its cache into `folder` in `mode` (none
  // without a folder).
  void freshNode(OP_Node *upstream, const std::string &folder = std::string(), int mode = 1, int source = 0) {
    renewNode();
    node->setInput(0, upstream);
    node->setInt("source_mode", 0, 0, source);
    styleNode();
    if (!folder.empty()) {
      setString("cache_dir", file(folder));
      node->setInt("cache_mode", 0, 0, mode);
    }
  }
  // Every particle shown, and spray as well: whitewater from frame 7 of the dam break on.
  void styleNode() {
    node->setFloat("vp_ww_pct", 0, 0, 100);
    node->setFloat("ww_emission_scale", 0, 0, 200);
    node->setInt("ww_enable_spray", 0, 0, 1);
  }
  // Cooks the node over frames 1..last, each without error or warning: what it showed at each.
  std::map<int, Snapshot> cookShowing(int last) {
    std::map<int, Snapshot> shown;
    for (int frame = 1; frame <= last; ++frame) {
      SCOPED_TRACE(frame);
      EXPECT_TRUE(cook(frame));
      EXPECT_TRUE(errors().empty()) << errors().front();
      EXPECT_TRUE(warnings().empty()) << warnings().front();
      shown[frame] = snapshot(output());
    }
    return shown;
  }
  // Cooks the node over frames first..last, each without error.
  void cookFrames(int first, int last) {
    for (int frame = first; frame <= last; ++frame) {
      SCOPED_TRACE(frame);
      ASSERT_TRUE(cook(frame));
      ASSERT_TRUE(errors().empty()) << errors().front();
    }
  }
  // A fresh node (no cache) named `name` on `upstream`, styled as the node under test, as the
  // source `source` gives it. Cooked with cookBeside right after the node under test at each
  // frame, it steps the same live liquid.
  Maelo_Ondrix::SOP_OndrixWhitewater *freshNodeBeside(OP_Node *upstream, const std::string &name, int source = 0) {
    Maelo_Ondrix::SOP_OndrixWhitewater *fresh = dynamic_cast<Maelo_Ondrix::SOP_OndrixWhitewater *>(
        hdk_test_host::createNode("maelo::ondrix_whitewater", name.c_str()));
    std::swap(node, fresh);
    node->setInput(0, upstream);
    node->setInt("source_mode", 0, 0, source);
    styleNode();
    std::swap(node, fresh);
    return fresh;
  }
  // What `other`, a node beside the node under test, shows when cooked at `frame`.
  Snapshot cookBeside(Maelo_Ondrix::SOP_OndrixWhitewater *other, int frame) {
    std::swap(node, other);
    const bool cooked = cook(frame);
    const Snapshot shown = snapshot(output());
    std::swap(node, other);
    EXPECT_TRUE(cooked) << "the node beside failed at frame " << frame;
    return shown;
  }
  // The signatures of frames first..last of a whitewater node's cache in `folder` (version 1,
  // prefix ondrix_ww), after the node's queued writes.
  std::vector<uint32_t> signatures(const std::string &folder, int first, int last) {
    EXPECT_EQ(hdk_test_host::pressButton(*node, "ww_cache_flush"), 1);
    return fileSignatures(folder, "ondrix_ww", first, last);
  }
  // The signatures of frames first..last of the files <prefix>_<frame>.oxc in the scratch
  // folder's `folder` (version 1).
  std::vector<uint32_t> fileSignatures(const std::string &folder, const char *prefix, int first, int last) {
    OndrixCacheDesc d;
    ondrix_default_cache_desc(&d);
    d.mode = 2;
    const std::string dirText = (std::filesystem::path(file(folder)) / "v001").string();
    d.directory_utf8 = dirText.c_str();
    d.prefix_utf8 = prefix;
    OndrixCacheHandle reader = nullptr;
    EXPECT_EQ(ondrix_create_cache(liquidContext, &d, &reader), ONDRIX_OK) << ondrix_get_last_error();
    caches.push_back(reader);
    std::vector<uint32_t> out;
    for (int frame = first; frame <= last; ++frame) {
      uint32_t signature = 0;
      EXPECT_EQ(ondrix_cache_frame_signature(reader, frame, &signature), ONDRIX_OK) << frame;
      out.push_back(signature);
    }
    return out;
  }
};
