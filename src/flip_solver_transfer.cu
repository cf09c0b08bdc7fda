// FlipSolver particle-to-grid transfer: brick binning (and the periodic brick sort of the
// particle channels), the splat of particle velocities onto the MAC faces, normalisation or
// narrow-band blend, face extrapolation before the solve, and the stash of the transferred
// velocities with wall enforcement. These phases come with the transfer work; until then
// they leave the grid as it is.
#include "flip_solver.cuh"

void FlipSolver::build_brick_index_and_maybe_sort(bool sort, uint64_t workspace_offset) {
  (void)sort;
  (void)workspace_offset;
}
void FlipSolver::save_phi_for_oversampling(const SubstepContext& s) { (void)s; }
void FlipSolver::transfer_particles_to_grid(const SubstepContext& s) { (void)s; }
void FlipSolver::normalize_transferred_velocities(const SubstepContext& s) { (void)s; }
void FlipSolver::nb_blend_transferred_velocities(const SubstepContext& s) { (void)s; }
void FlipSolver::extrapolate_faces_before_solve(const SubstepContext& s) { (void)s; }
void FlipSolver::stash_and_enforce_walls(const SubstepContext& s) { (void)s; }
