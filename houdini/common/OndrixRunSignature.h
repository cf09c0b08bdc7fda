// The 32-bit signature the Ondrix nodes write in the header of each frame file they cache.
// It carries two marks side by side, so that one header field tells both what a frame was made
// from and which simulation it belongs to:
//   bits 16-31  the run: the 16-bit mark of the solver's run (for the solver's own frames), or,
//               in a consumer's frames (mesher, whitewater), of the run the frame was made from;
//   bits 0-15   the set-up: the writer's own set-up signature folded to 16 bits.
// A run mark is never 0, so a header of 0 (a frame written without a signature) names no run.
// Readers that compare the whole value (older builds) see any change of either half.
//
// The solver's run names what made its liquid, not when it was simulated: a 64-bit chain over
// the full 32-bit set-up signature of every frame, R(k) = runStart(k, set-up of frame k) at the
// frame k the simulation starts from and R(f) = runNext(R(f - 1), set-up of frame f) for every
// later frame f it steps. The same set-up simulated again (a scrub back, a reset, a reopened
// scene, a bake) gives the same R at every frame; a change from frame k on gives another R from
// k on and leaves the earlier frames theirs. Two runs that differ at some frame hold different
// 64-bit states from then on (a collision of 64-bit states is the only way back), so their
// marks agree at a later frame only by an independent chance of one in 65,536 at that frame,
// never from that frame on. The header holds the mark alone: the link from a frame to the next
// cannot be checked from headers. The node that simulates or judges a frame knows the whole run
// and the run of the frame before, and publishes both (ondrix_run_id, ondrix_run_before);
// where it only has the header it publishes the marks, which are taken at their word.
//
// A run value of 1..65535 is a mark only (a header's); a whole run is never below 65536.
#pragma once

#include <cstdint>

namespace Maelo_Ondrix {

// A 32-bit set-up hash folded to the 16 bits the signature keeps of it.
inline uint32_t foldSetupSignature(uint32_t setup) { return (setup ^ (setup >> 16)) & 0xFFFFu; }

namespace detail {
// The 64-bit finaliser of splitmix64: every input bit moves every output bit.
inline uint64_t mix64(uint64_t x) {
  x ^= x >> 30;
  x *= 0xBF58476D1CE4E5B9ull;
  x ^= x >> 27;
  x *= 0x94D049BB133111EBull;
  x ^= x >> 31;
  return x;
}
// Two 64-bit values into one whole run (never below 65536, so never taken for a mark).
inline uint64_t combineToRun(uint64_t a, uint64_t b) {
  const uint64_t run = mix64(mix64(a + 0x9E3779B97F4A7C15ull) ^ b);
  return run > 0xFFFFu ? run : run | (1ull << 63);
}
}  // namespace detail

// The 16-bit mark of a run that a header keeps (1..65535; 0 for no run). A mark is its own mark.
inline uint32_t runMark(uint64_t run) {
  if (run <= 0xFFFFu) return static_cast<uint32_t>(run);
  const uint32_t mark = static_cast<uint32_t>((run ^ (run >> 16) ^ (run >> 32) ^ (run >> 48)) & 0xFFFFu);
  return mark != 0 ? mark : 1u;
}

// Whether two runs are one: whole runs are compared whole; where either is a mark only, their
// marks are (the mark taken at its word). 0 names no run and is never one.
inline bool sameRun(uint64_t a, uint64_t b) {
  if (a == 0 || b == 0) return false;
  if (a > 0xFFFFu && b > 0xFFFFu) return a == b;
  return runMark(a) == runMark(b);
}

// The signature of a frame of run `run` made with set-up hash `setup`.
inline uint32_t composeRunSignature(uint64_t run, uint32_t setup) {
  return runMark(run) << 16 | foldSetupSignature(setup);
}

// The run half of a signature (0: none).
inline uint32_t runOfSignature(uint32_t signature) { return signature >> 16; }
// The set-up half of a signature.
inline uint32_t setupOfSignature(uint32_t signature) { return signature & 0xFFFFu; }

// The run at the frame a simulation starts from, given that frame's number and its 32-bit
// set-up signature: a simulation started at another frame is another run.
inline uint64_t runStart(int32_t frame, uint32_t setup) {
  return detail::combineToRun(static_cast<uint64_t>(static_cast<uint32_t>(frame)) ^ 0x5851F42D4C957F2Dull, setup);
}

// The run at the frame after one of run `previous`, given the later frame's 32-bit set-up.
inline uint64_t runNext(uint64_t previous, uint32_t setup) {
  return detail::combineToRun(previous, 0xD1B54A32D192ED03ull ^ setup);
}

// A run followed through one more mark of what a consumer's frame was made from (a 64-bit
// fingerprint of the geometry read, or a hash of what an input adds), in 64 bits: `run` itself
// for mark 0, else a whole run. A consumer starts from the mark of the upstream run
// (runMark), which it gets alike from a node that knows the whole run and from a header.
inline uint64_t chainRunMark(uint64_t run, uint64_t mark) {
  if (mark == 0) return run;
  return detail::combineToRun(run ^ 0xA0761D6478BD642Full, mark);
}

}  // namespace Maelo_Ondrix
