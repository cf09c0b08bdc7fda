// Default construction of the solver configuration: the only member that needs code is the
// analytic hull, a plain record shared with device code.
#include "sim_config.h"

MovingCollider default_sim_collider() {
  MovingCollider c{};
  c.enabled = 0;
  c.scripted_motion = 0;
  c.length = 4.4f;
  c.beam = 0.9f;
  c.draft = 0.36f;
  c.deck_height_stern = 0.48f;
  c.deck_height_bow = 0.64f;
  c.start_position[0] = 4.2f;
  c.start_position[1] = 1.0f;
  c.start_position[2] = 8.0f;
  c.cruise_speed = 3.8f;
  c.ramp_time = 1.5f;
  return c;
}

SimConfig::SimConfig() : collider(default_sim_collider()) {}
