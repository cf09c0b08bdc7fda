// FlipSolver grid-to-particle transfer and advection: FLIP/PIC velocity update from the
// projected faces, velocity smoothing, the density-correction position push, particle
// separation, and advection against walls and colliders. These phases come with the
// advection work; until then particles keep their velocities and positions.
#include "flip_solver.cuh"

void FlipSolver::transfer_grid_to_particles(const SubstepContext& s) { (void)s; }
void FlipSolver::smooth_particle_velocities(const SubstepContext& s) { (void)s; }
void FlipSolver::apply_position_push(const SubstepContext& s) { (void)s; }
void FlipSolver::separate_particles(const SubstepContext& s) { (void)s; }
void FlipSolver::advect_particles(const SubstepContext& s) { (void)s; }
