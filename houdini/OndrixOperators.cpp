// The plug-in's entry point: the host calls newSopOperator once when it loads the library, and
// it registers the four operators. The version stamp the host checks is defined here.
#include <OP/OP_OperatorTable.h>
#include <UT/UT_DSOVersion.h>

#include "force/SOP_OndrixForce.h"
#include "mesher/SOP_OndrixMesher.h"
#include "solver/SOP_OndrixSolver.h"
#include "whitewater/SOP_OndrixWhitewater.h"

namespace {

void addOperator(OP_OperatorTable *table, const UT_StringHolder &type_name, const char *label,
                 OP_Constructor constructor, PRM_Template *templates, unsigned max_inputs, const char **input_labels,
                 const char *icon) {
  auto *op = new OP_Operator(type_name.c_str(), label, constructor, templates, 0, max_inputs, nullptr,
                             OP_FLAG_GENERATOR, input_labels, 1, "Maelo Ondrix");
  op->setIconName(icon);
  table->addOperator(op);
}

}  // namespace

// Registers the four operators, in this order: solver, mesher, whitewater, force.
void newSopOperator(OP_OperatorTable *table) {
  using namespace Maelo_Ondrix;
  addOperator(table, SOP_OndrixSolver::theSOPTypeName, "Ondrix Solver", SOP_OndrixSolver::myConstructor,
              SOP_OndrixSolver::buildTemplates(), 4, SOP_OndrixSolver::kInputLabels, "ondrix_source");
  addOperator(table, SOP_OndrixMesher::theSOPTypeName, "Ondrix Mesher", SOP_OndrixMesher::myConstructor,
              SOP_OndrixMesher::buildTemplates(), 2, SOP_OndrixMesher::kInputLabels, "ondrix_mesher");
  addOperator(table, SOP_OndrixWhitewater::theSOPTypeName, "Ondrix Whitewater",
              SOP_OndrixWhitewater::myConstructor, SOP_OndrixWhitewater::buildTemplates(), 2,
              SOP_OndrixWhitewater::kInputLabels, "ondrix_whitewater");
  addOperator(table, SOP_OndrixForce::theSOPTypeName, "Ondrix Force", SOP_OndrixForce::myConstructor,
              SOP_OndrixForce::buildTemplates(), 1, SOP_OndrixForce::kInputLabels, "ondrix_force");
}
