// Physics presets of the solver node: five fixed sets of values for the grid spacing,
// substeps, FLIP/PIC blend, smoothing, friction, narrow band, whitewater and meshing, each
// tuned to one kind of shot. A preset writes only parameter values; the caller asks for
// the rebuild.
#include <cmath>
#include <limits>

#include "solver/SOP_OndrixSolver.h"

namespace Maelo_Ondrix {

namespace {

enum class ParmKind { Float, Int };

constexpr double kKeep = std::numeric_limits<double>::quiet_NaN();

struct PresetRow {
  const char *token;
  ParmKind kind;
  // fast_blocking, macro_tabletop, medium_general, large_ocean, viscous_heavy; kKeep
  // leaves the parameter as it is.
  double values[5];
};

// Written in this order, one parameter at a time.
const PresetRow kPresetRows[] = {
    {"dx", ParmKind::Float, {0.05, 0.008, 0.02, 0.05, 0.02}},
    {"min_substeps", ParmKind::Int, {1, 2, 1, 1, 1}},
    {"max_substeps", ParmKind::Int, {4, 16, 12, 10, 8}},
    {"flip_pic_blend", ParmKind::Float, {0.12, 0.05, 0.1, 0.1, 0.35}},
    {"velocity_smoothing", ParmKind::Float, {0.08, 0.02, 0.05, 0.05, 0.45}},
    {"wall_friction", ParmKind::Float, {0.05, 0.03, 0.05, 0.05, 0.25}},
    {"narrow_band", ParmKind::Int, {0, 0, 0, 1, 0}},
    {"narrow_band_width_voxels", ParmKind::Float, {kKeep, kKeep, kKeep, 4, kKeep}},
    {"narrow_band_min_depth_m", ParmKind::Float, {kKeep, kKeep, kKeep, 0.2, kKeep}},
    {"enable_ww", ParmKind::Int, {0, 0, 0, 1, 0}},
    {"ww_enable_bubbles", ParmKind::Int, {kKeep, kKeep, kKeep, 1, kKeep}},
    {"ww_enable_foam", ParmKind::Int, {kKeep, kKeep, kKeep, 1, kKeep}},
    {"ww_enable_spray", ParmKind::Int, {kKeep, kKeep, kKeep, 1, kKeep}},
    {"ww_emission_scale", ParmKind::Float, {0.5, 0.75, 1, 1.5, 0.25}},
    {"ww_bubbles_scale", ParmKind::Float, {1, 1, 1, 1, 0.5}},
    {"ww_foam_scale", ParmKind::Float, {1, 0.8, 1, 1.5, 0.5}},
    {"ww_spray_scale", ParmKind::Float, {1, 1.5, 1, 1.25, 0.25}},
    {"output_mode", ParmKind::Int, {0, 1, 0, 1, 1}},  // 0 particles, 1 mesh
    {"voxel_scale", ParmKind::Float, {1, 0.6, 0.75, 0.75, 0.75}},
    {"smoothing_iters", ParmKind::Int, {1, 2, 2, 2, 3}},
};

}  // namespace

void SOP_OndrixSolver::applyPhysicsPreset(int preset, fpreal64 t) {
  const int column = preset >= 0 && preset <= 4 ? preset : 2;
  for (const PresetRow &row : kPresetRows) {
    const double value = row.values[column];
    if (std::isnan(value)) continue;
    if (row.kind == ParmKind::Float)
      setFloat(row.token, 0, t, value, PRM_AK_MARK_PENDING);
    else
      setInt(row.token, 0, t, static_cast<exint>(value));
  }
}

}  // namespace Maelo_Ondrix
