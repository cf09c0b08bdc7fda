// Default construction of the solver configuration: the only member that needs code is the
// analytic hull, a plain record shared with device code.
#include "flip/sim_config.h"

SimConfig::SimConfig() : collider(default_moving_collider()) {}
