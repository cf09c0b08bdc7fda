// FlipSolver reseeding: thins over-full cells and spawns particles in under-resolved liquid
// cells so the particle density stays near its target. Comes with the reseeding work; until
// then nothing is spawned or removed.
#include "flip_solver.cuh"

void FlipSolver::reseed_particles(int frame, int substep, float t, float dt, bool last_substep, int& spawned,
                                  int& removed) {
  (void)frame;
  (void)substep;
  (void)t;
  (void)dt;
  (void)last_substep;
  spawned = 0;
  removed = 0;
}
