// A reopened solver in auto mode judging a cached frame's history: a 1 m tank of 5 cm cells fed
// by a moving cube emitter of about 2x10^5 points (emitting continuously), frames 1-12 written
// in write mode, then a new node on the same folder (a scene opened again) in auto mode. Timed
// cooks, each with the upstream cooks it makes: frame 12 (the first judge, which reads the
// inputs at the 11 earlier frames), a scrub to 6 and back to 12 (judged from what the session
// learned), and on a node opened again, frame 12 interrupted at the sixth poll and cooked again.
// Counted: the emitter's cooks at earlier frames over each part (at most 11 in a session), the
// interrupt polls and whether the interrupted cook ended in an error.
//
// Usage: solver_judge_bench [rounds=3] [other build's solver_judge_bench]
// With another build's program (the same source built at another commit), each round runs one
// round of each, interleaved, and the table gives their ratio (other / this). "--round" runs
// one round and prints it as tab-separated lines, for that use.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <GU/GU_Detail.h>
#include <OP/OP_Context.h>
#include <hdk_test_host/test_host.h>

#include "plugin_bench_support.h"
#include "side_by_side.h"
#include "solver_cook/grid_cube.h"
#include "solver/SOP_OndrixSolver.h"

namespace {

using Maelo_Ondrix::SOP_OndrixSolver;
using plugin_bench::addGridCube;
constexpr double kFps = 24.0;
constexpr int kFrames = 12;

struct Scene {
  OP_Node *emitter = nullptr;
  std::shared_ptr<std::vector<long>> cooked = std::make_shared<std::vector<long>>();  // frames
  std::filesystem::path dir;
};

SOP_OndrixSolver *solverOn(Scene &s, const char *name, int mode) {
  auto *n = dynamic_cast<SOP_OndrixSolver *>(hdk_test_host::createNode("maelo::ondrix_solver", name));
  n->setInt("domain_custom", 0, 0, 1);
  for (int i = 0; i < 3; ++i) n->setFloat("domain_size", i, 0, 1.0), n->setFloat("domain_center", i, 0, 0.5);
  n->setFloat("dx", 0, 0, 0.05);
  n->setInt("emit_mode", 0, 0, 1);
  n->setInt("cache_mode", 0, 0, mode);
  n->setString(UT_StringHolder(s.dir.string()), CH_STRING_LITERAL, "cache_dir", 0, 0.0);
  n->setInput(0, s.emitter);
  return n;
}

bool cookAt(OP_Node &n, int frame) {
  OP_Context context((frame - 1) / kFps);
  return n.cook(context);
}

struct Round {
  double firstMs = 0, scrubMs = 0, interruptedMs = 0, resumedMs = 0;
  long firstEarlier = 0, scrubEarlier = 0, interruptedEarlier = 0;
  long long polls = 0;
  int interruptedError = 0;
};

double msOf(const std::function<void()> &f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

Round oneRound() {
  Round r;
  Scene s;
  s.dir = std::filesystem::temp_directory_path() / ("ondrix_solver_judge_bench_" + std::to_string(::getpid()));
  std::filesystem::remove_all(s.dir);
  hdk_test_host::resetSession();
  newSopOperator(&hdk_test_host::sopTable());
  auto shape = std::make_shared<GU_Detail>();
  addGridCube(*shape, 0.2f, 182);  // 6 * 183^2 = 200934 points
  auto cooked = s.cooked;
  s.emitter = hdk_test_host::createTimeGeometryNode("emitter", [shape, cooked](GU_Detail &g, double t) {
    cooked->push_back(std::lround(t * kFps) + 1);
    g.duplicate(*shape);
    const UT_Vector3F offset(0.1f + 0.2f * static_cast<float>(t), 0.6f, 0.4f);
    for (GA_Offset p = 0; p < g.getNumPoints(); ++p) g.setPos3(p, g.getPos3(p) + offset);
  });
  SOP_OndrixSolver *writer = solverOn(s, "writer", 1);
  for (int f = 1; f <= kFrames; ++f) cookAt(*writer, f);
  hdk_test_host::pressButton(*writer, "cache_flush");
  hdk_test_host::destroyNode(writer);

  // Earlier frames the emitter cooked at since the last call: those before `frame`.
  auto earlier = [&](int frame) {
    const long n =
        static_cast<long>(std::count_if(s.cooked->begin(), s.cooked->end(), [&](long f) { return f < frame; }));
    s.cooked->clear();
    return n;
  };
  SOP_OndrixSolver *opened = solverOn(s, "opened", 3);
  s.cooked->clear();
  r.firstMs = msOf([&] { cookAt(*opened, kFrames); });
  r.firstEarlier = earlier(kFrames);
  r.scrubMs = msOf([&] {
    cookAt(*opened, 6);
    cookAt(*opened, kFrames);
  });
  r.scrubEarlier = earlier(6);
  hdk_test_host::destroyNode(opened);

  SOP_OndrixSolver *again = solverOn(s, "again", 3);
  s.cooked->clear();
  hdk_test_host::interruptAtPoll(6);
  bool ok = true;
  r.interruptedMs = msOf([&] { ok = cookAt(*again, kFrames); });
  r.polls = hdk_test_host::interruptPolls();
  hdk_test_host::interruptAtPoll(-1);
  r.interruptedError = ok ? 0 : 1;
  r.resumedMs = msOf([&] { cookAt(*again, kFrames); });
  r.interruptedEarlier = earlier(kFrames);
  hdk_test_host::resetSession();
  std::error_code ec;
  std::filesystem::remove_all(s.dir, ec);
  return r;
}

}  // namespace

int main(int argc, char **argv) {
  const bench::SideBySideArgs args = bench::side_by_side_args(argc, argv);
  const int rounds = args.rounds;
  const std::string &other = args.other;
  if (args.round) {
    const Round r = oneRound();
    std::printf("%.3f\t%.3f\t%.3f\t%.3f\t%ld\t%ld\t%ld\t%lld\t%d\n", r.firstMs, r.scrubMs, r.interruptedMs, r.resumedMs,
                r.firstEarlier, r.scrubEarlier, r.interruptedEarlier, r.polls, r.interruptedError);
    return 0;
  }
  Round best, otherBest;
  best.firstMs = best.scrubMs = best.interruptedMs = best.resumedMs = 1e300;
  otherBest = best;
  auto keep = [](Round &b, const Round &m) {
    b.firstMs = std::min(b.firstMs, m.firstMs);
    b.scrubMs = std::min(b.scrubMs, m.scrubMs);
    b.interruptedMs = std::min(b.interruptedMs, m.interruptedMs);
    b.resumedMs = std::min(b.resumedMs, m.resumedMs);
    b.firstEarlier = m.firstEarlier, b.scrubEarlier = m.scrubEarlier, b.interruptedEarlier = m.interruptedEarlier;
    b.polls = m.polls, b.interruptedError = m.interruptedError;
  };
  auto read = [](FILE *p, Round &m) {
    return std::fscanf(p, "%lf\t%lf\t%lf\t%lf\t%ld\t%ld\t%ld\t%lld\t%d", &m.firstMs, &m.scrubMs, &m.interruptedMs,
                       &m.resumedMs, &m.firstEarlier, &m.scrubEarlier, &m.interruptedEarlier, &m.polls,
                       &m.interruptedError) == 9;
  };
  if (!bench::interleaved_rounds(args, oneRound, read, keep, best, otherBest)) return 1;
  auto line = [&](const char *what, double mine, double theirs) {
    std::printf("%-46s this %9.1f ms", what, mine);
    if (!other.empty()) std::printf("   other %9.1f ms   ratio this / other %6.2f", theirs, mine / theirs);
    std::printf("\n");
  };
  std::printf("a reopened solver in auto mode at frame %d (minimum of %d rounds)\n", kFrames, rounds);
  line("first cook (judges 11 earlier frames)", best.firstMs, otherBest.firstMs);
  line("scrub to 6 and back to 12 (two cooks)", best.scrubMs, otherBest.scrubMs);
  line("reopened again: cook interrupted at poll 6", best.interruptedMs, otherBest.interruptedMs);
  line("the same frame cooked again", best.resumedMs, otherBest.resumedMs);
  std::printf("earlier frames the emitter cooked at: first %ld, scrub %ld, interrupted and again %ld; polls %lld, "
              "interrupted cook in error %d\n",
              best.firstEarlier, best.scrubEarlier, best.interruptedEarlier, best.polls, best.interruptedError);
  if (!other.empty())
    std::printf("other: earlier frames first %ld, scrub %ld, interrupted and again %ld; polls %lld, in error %d\n",
                otherBest.firstEarlier, otherBest.scrubEarlier, otherBest.interruptedEarlier, otherBest.polls,
                otherBest.interruptedError);
  return 0;
}
