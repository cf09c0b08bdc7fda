// The 32-bit signature the Ondrix nodes write in the header of each frame file they cache.
// It carries two marks side by side, so that one header field tells both what a frame was made
// from and which simulation it belongs to:
//   bits 16-31  the run: the solver's run identity (for the solver's own frames), or, in a
//               consumer's frames (mesher, whitewater), the run identity of the upstream
//               simulation the frame was made from;
//   bits 0-15   the set-up: the writer's own set-up signature folded to 16 bits.
// A run identity is never 0, so a header of 0 (a frame written without a signature) names no
// run. Readers that compare the whole value (older builds) see any change of either half.
//
// The solver's run identity names what made its liquid, not when it was simulated: R(k) =
// chainRunStart(k, set-up half of frame k) at the frame k the simulation starts from, and
// R(f) = chainRun(R(f - 1), set-up half of frame f) for every later frame f it steps. The same
// set-up simulated again (a scrub back, a reset, a reopened scene, a bake) gives the same R at
// every frame; a change from frame k on gives another R from k on and leaves the earlier frames
// theirs. Both take the 16-bit set-up halves the headers hold, so that anyone holding the frame
// files can check that frame f continues frame f - 1:
//   chainRun(runOfSignature(header(f - 1)), setupOfSignature(header(f))) == runOfSignature(header(f)).
#pragma once

#include <cstdint>

namespace Maelo_Ondrix {

// A 32-bit set-up hash folded to the 16 bits the signature keeps of it.
inline uint32_t foldSetupSignature(uint32_t setup) { return (setup ^ (setup >> 16)) & 0xFFFFu; }

// The signature of a frame of run `run` (1..65535) made with set-up hash `setup`.
inline uint32_t composeRunSignature(uint32_t run, uint32_t setup) {
  return ((run & 0xFFFFu) << 16) | foldSetupSignature(setup);
}

// The run half of a signature (0: none).
inline uint32_t runOfSignature(uint32_t signature) { return signature >> 16; }
// The set-up half of a signature.
inline uint32_t setupOfSignature(uint32_t signature) { return signature & 0xFFFFu; }

namespace detail {
// A 32-bit avalanche mix (every input bit moves every output bit), folded to a run of 16 bits;
// 0, which names no run, becomes 1.
inline uint32_t mixToRun(uint32_t x) {
  x ^= x >> 16;
  x *= 0x7FEB352Du;
  x ^= x >> 15;
  x *= 0x846CA68Bu;
  x ^= x >> 16;
  const uint32_t run = (x ^ (x >> 16)) & 0xFFFFu;
  return run != 0 ? run : 1u;
}
}  // namespace detail

// The run identity at the frame after one of run `previousRun`, given the later frame's 16-bit
// set-up half: 1..65535.
inline uint32_t chainRun(uint32_t previousRun, uint32_t setupHalf) {
  return detail::mixToRun(((previousRun & 0xFFFFu) << 16 | (setupHalf & 0xFFFFu)) ^ 0xA5A5C3C3u);
}

// What a consumer's frame records as its run: `run` followed through one more mark of what the
// frame was made from (a 64-bit fingerprint of the geometry read, or a hash of what an input
// adds), folded to the 16 bits a set-up half holds: `run` itself for mark 0, else chained, and
// so never 0.
inline uint32_t chainRunMark(uint32_t run, uint64_t mark) {
  if (mark == 0) return run;
  return chainRun(run, static_cast<uint32_t>((mark ^ (mark >> 16) ^ (mark >> 32) ^ (mark >> 48)) & 0xFFFFu));
}

// The run identity at the frame a simulation starts from, given that frame's number and its
// 16-bit set-up half: 1..65535. The chain starts from a run derived from the frame number, so that
// a simulation started at another frame is another run.
inline uint32_t chainRunStart(int32_t frame, uint32_t setupHalf) {
  return chainRun(detail::mixToRun(static_cast<uint32_t>(frame) ^ 0x9E3779B9u), setupHalf);
}

}  // namespace Maelo_Ondrix
