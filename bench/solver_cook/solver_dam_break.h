// The dam break the solver node benches cook: a 0.5 x 0.7 x 0.4 m column in a 1.6 x 0.8 x 0.4 m
// tank, every particle shown, in a fresh session: about 2x10^5 particles on 1.8 cm cells, 10^6
// on 1.04 cm.
#pragma once

#include <hdk_test_host/test_host.h>

#include "plugin_bench_support.h"
#include "solver/SOP_OndrixSolver.h"
#include "solver_output_scene.h"  // addBox

inline Maelo_Ondrix::SOP_OndrixSolver *solverDamBreak(double dx = 0.018) {
  auto *n = plugin_bench::createNode<Maelo_Ondrix::SOP_OndrixSolver>("maelo::ondrix_solver", "solver");
  n->setInt("domain_custom", 0, 0, 1);
  const float size[3] = {1.6f, 0.8f, 0.4f};
  for (int i = 0; i < 3; ++i) n->setFloat("domain_size", i, 0, size[i]), n->setFloat("domain_center", i, 0, size[i] / 2);
  n->setFloat("dx", 0, 0, dx);
  n->setFloat("vp_flip_pct", 0, 0, 100.0);
  OP_Node *column = hdk_test_host::createGeometryNode("column");
  addBox(hdk_test_host::geometryOf(*column), {0, 0, 0}, {0.5f, 0.7f, 0.4f});
  n->setInput(0, column);
  return n;
}
