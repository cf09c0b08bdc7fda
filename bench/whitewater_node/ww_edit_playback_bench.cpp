// Playback of the whitewater node's Auto cache behind an edit of the solver's points: a dam
// break of about 2x10^5 particles (1.8 cm cells) whose solver caches in Auto mode, a node that
// sets pscale on every point between the solver and the whitewater (so the whitewater takes
// the points as its own), and the whitewater in Auto mode. Frames 1-12 are made once; then
// frames 11 and 12 alternate, each a shown frame of both caches: the solver plays its file, the
// edit copies its points, the whitewater judges its frame current and shows it. Timed apart:
// the upstream cook (the solver's playback and the edit), then the whitewater's cook of the
// frame on it, the minimum and the median over the cooks of a round.
// Counted: the cooks the whitewater showed from its cache.
//
// Usage: ww_edit_playback_bench [rounds=3] [other build's ww_edit_playback_bench]
// With another build's program (the same source built at another commit), each round runs one
// round of each, interleaved, and the table gives their ratio (this / other). "--round" runs
// one round and prints it as one tab-separated line, for that use.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <GA/GA_Handle.h>
#include <GU/GU_Detail.h>
#include <OP/OP_Context.h>
#include <hdk_test_host/test_host.h>

#include "houdini_edit_node.h"
#include "side_by_side.h"
#include "solver_output_scene.h"  // addBox

namespace {

constexpr int kMade = 12;
constexpr int kCooks = 16;

bool cookAt(OP_Node &n, int frame) {
  OP_Context context((frame - 1) / 24.0);
  n.forceRecook();
  return n.cook(context);
}

std::string telemetryOf(const OP_Node &n) {
  UT_String text;
  n.evalString(text, "info_telemetry", 0, 0);
  return text.toStdString();
}

struct Round {
  double wwMinMs = 0, wwMedianMs = 0, editMinMs = 0;
  int shown = 0, points = 0;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

Round oneRound() {
  Round r;
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("ondrix_ww_edit_playback_bench_" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  hdk_test_host::resetSession();
  newSopOperator(&hdk_test_host::sopTable());
  registerEditNode();

  OP_Node *solver = hdk_test_host::createNode("maelo::ondrix_solver", "solver");
  solver->setInt("domain_custom", 0, 0, 1);
  const float size[3] = {1.6f, 0.8f, 0.4f};
  for (int i = 0; i < 3; ++i)
    solver->setFloat("domain_size", i, 0, size[i]), solver->setFloat("domain_center", i, 0, size[i] / 2);
  solver->setFloat("dx", 0, 0, 0.018);
  solver->setFloat("vp_flip_pct", 0, 0, 100.0);
  OP_Node *column = hdk_test_host::createGeometryNode("column");
  addBox(hdk_test_host::geometryOf(*column), {0, 0, 0}, {0.5f, 0.7f, 0.4f});
  solver->setInput(0, column);
  solver->setString(UT_StringHolder((dir / "solver").string()), CH_STRING_LITERAL, "cache_dir", 0, 0.0);
  solver->setInt("cache_mode", 0, 0, 3);

  OP_Node *edit = hdk_test_host::createNode("test_edit", "edit");
  edit->setInput(0, solver);
  dynamic_cast<EditNode &>(*edit).edit = [](GU_Detail &g) {
    GA_RWHandleF pscale(g.addFloatTuple(GA_ATTRIB_POINT, "pscale", 1));
    for (GA_Index i = 0; i < g.getNumPoints(); ++i) pscale.set(g.pointOffset(i), 0.02f);
    pscale.bumpDataId();
  };

  OP_Node *ww = hdk_test_host::createNode("maelo::ondrix_whitewater", "ww");
  ww->setInput(0, edit);
  ww->setFloat("vp_ww_pct", 0, 0, 100);
  ww->setString(UT_StringHolder((dir / "ww").string()), CH_STRING_LITERAL, "cache_dir", 0, 0.0);
  ww->setInt("cache_mode", 0, 0, 3);
  for (int frame = 1; frame <= kMade; ++frame) cookAt(*ww, frame);
  hdk_test_host::pressButton(*solver, "cache_flush");
  hdk_test_host::pressButton(*ww, "ww_cache_flush");

  auto msOf = [](OP_Node &n, int frame) {
    const auto start = std::chrono::steady_clock::now();
    cookAt(n, frame);
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  };
  std::vector<double> wwMs, editMs;
  int frame = kMade;
  for (int k = 0; k < kCooks; ++k) {
    frame = frame == kMade ? kMade - 1 : kMade;
    solver->forceRecook();
    editMs.push_back(msOf(*edit, frame));
    wwMs.push_back(msOf(*ww, frame));
    if (telemetryOf(*ww).find("[CACHE READ]") != std::string::npos) ++r.shown;
  }
  r.wwMinMs = *std::min_element(wwMs.begin(), wwMs.end());
  r.wwMedianMs = median(wwMs);
  r.editMinMs = *std::min_element(editMs.begin(), editMs.end());
  OP_Context context((frame - 1) / 24.0);
  r.points = static_cast<int>(dynamic_cast<SOP_Node &>(*edit).getCookedGeo(context)->getNumPoints());
  hdk_test_host::resetSession();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return r;
}

}  // namespace

int main(int argc, char **argv) {
  const bench::SideBySideArgs args = bench::side_by_side_args(argc, argv);
  const int rounds = args.rounds;
  const std::string &other = args.other;
  if (args.round) {
    const Round r = oneRound();
    std::printf("%.3f\t%.3f\t%.3f\t%d\t%d\n", r.wwMinMs, r.wwMedianMs, r.editMinMs, r.shown, r.points);
    return 0;
  }
  Round best, otherBest;
  best.wwMinMs = best.wwMedianMs = best.editMinMs = 1e300;
  otherBest = best;
  auto keep = [](Round &b, const Round &m) {
    b.wwMinMs = std::min(b.wwMinMs, m.wwMinMs);
    b.wwMedianMs = std::min(b.wwMedianMs, m.wwMedianMs);
    b.editMinMs = std::min(b.editMinMs, m.editMinMs);
    b.shown = m.shown, b.points = m.points;
  };
  auto read = [](FILE *p, Round &m) {
    return std::fscanf(p, "%lf\t%lf\t%lf\t%d\t%d", &m.wwMinMs, &m.wwMedianMs, &m.editMinMs, &m.shown, &m.points) == 5;
  };
  if (!bench::interleaved_rounds(args, oneRound, read, keep, best, otherBest)) return 1;
  auto line = [&](const char *what, double mine, double theirs) {
    std::printf("%-52s this %8.2f ms", what, mine);
    if (!other.empty()) std::printf("   other %8.2f ms   ratio this / other %5.2f", theirs, mine / theirs);
    std::printf("\n");
  };
  std::printf("Auto-cache playback behind an edit, frames %d and %d alternating (best of %d rounds, %d cooks each)\n",
              kMade - 1, kMade, rounds, kCooks);
  line("whitewater cook of a shown frame, minimum", best.wwMinMs, otherBest.wwMinMs);
  line("whitewater cook of a shown frame, median", best.wwMedianMs, otherBest.wwMedianMs);
  line("upstream (solver playback and edit), minimum", best.editMinMs, otherBest.editMinMs);
  std::printf("this: %d of %d cooks shown from the cache, %d liquid points\n", best.shown, kCooks, best.points);
  if (!other.empty())
    std::printf("other: %d of %d cooks shown from the cache, %d liquid points\n", otherBest.shown, kCooks,
                otherBest.points);
  return 0;
}
