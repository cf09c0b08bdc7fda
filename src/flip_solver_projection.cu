// FlipSolver pressure projection: open face fractions against the colliders, surface
// curvature for surface tension, the density correction, the pressure right-hand side and
// solve (multigrid-preconditioned conjugate gradient, warm-started from d_pressure), and the
// pressure-gradient update with extrapolation and free-slip projection. These phases come
// with the projection work; until then the velocities are left unprojected.
#include "flip_solver.cuh"

void FlipSolver::compute_face_weights(const RigidPose& pose) { (void)pose; }
void FlipSolver::compute_surface_curvature(const SubstepContext& s) { (void)s; }
bool FlipSolver::prepare_density_correction(const SubstepContext& s) {
  (void)s;
  return false;
}
void FlipSolver::build_pressure_rhs(const SubstepContext& s) { (void)s; }
void FlipSolver::solve_pressure(const SubstepContext& s, bool density_active, int& pcg_iters, float& pcg_residual) {
  (void)s;
  (void)density_active;
  pcg_iters = 0;
  pcg_residual = 0.0f;
}
void FlipSolver::project_velocities(const SubstepContext& s) { (void)s; }
