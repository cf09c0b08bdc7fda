// Operators, the operator table, nodes with their parameters and errors, input locks,
// and surface operators with their output detail.
#include <algorithm>
#include <cmath>
#include <ostream>

#include <OP/OP_AutoLockInputs.h>
#include <OP/OP_Network.h>
#include <OP/OP_Node.h>
#include <OP/OP_Operator.h>
#include <OP/OP_OperatorTable.h>
#include <PRM/PRM_RampUtils.h>
#include <PRM/PRM_Template.h>
#include <SOP/SOP_Node.h>
#include <UT/UT_Ramp.h>

#include "hdk_detail.h"

using hdk_detail::ParmAccess;

// ---------------------------------------------------------------------------------------
// Operators

OP_Operator::OP_Operator(const char *name, const char *english, OP_Constructor construct, PRM_Template *templates,
                         unsigned min_sources, unsigned max_sources, CH_LocalVariable *variables, unsigned flags,
                         const char **inputlabels, int maxoutputs, const char *tab_submenu_path)
    : myName(name), myEnglish(english), myConstructor(construct), myTemplates(templates),
      myMinInputs(min_sources), myMaxInputs(max_sources), myVariables(variables), myFlags(flags),
      myMaxOutputs(maxoutputs), mySubmenu(tab_submenu_path ? tab_submenu_path : "") {
  for (int i = 0; inputlabels && inputlabels[i]; ++i) myInputLabels.emplace_back(inputlabels[i]);
}

OP_Operator::~OP_Operator() = default;

OP_Node *OP_Operator::constructNode(OP_Network *net, const char *name) {
  return myConstructor ? myConstructor(net, name, this) : nullptr;
}

OP_OperatorTable::OP_OperatorTable() = default;
OP_OperatorTable::~OP_OperatorTable() = default;

bool OP_OperatorTable::addOperator(OP_Operator *op, std::ostream *err) {
  if (!op) return false;
  if (getOperator(op->getName().c_str())) {
    if (err) *err << "Operator " << op->getName().c_str() << " is already defined.\n";
    delete op;
    return false;
  }
  myOperators.emplace_back(op);
  return true;
}

OP_Operator *OP_OperatorTable::getOperator(const char *name) const {
  for (const auto &op : myOperators)
    if (name && op->getName() == name) return op.get();
  return nullptr;
}

// ---------------------------------------------------------------------------------------
// Parameters

OP_Parameters::OP_Parameters(const char *name, OP_Operator *entry) : myName(name), myOperator(entry) {
  myParmList = std::make_unique<PRM_ParmList>(entry ? entry->getParmTemplates() : nullptr);
}

OP_Parameters::~OP_Parameters() = default;

bool OP_Parameters::updateParmsAndSpareParmsFlags() { return updateParmsFlags(); }

fpreal OP_Parameters::evalFloat(const UT_StringRef &pn, int vi, fpreal t) const {
  const PRM_Parm *p = myParmList->getParmPtr(pn);
  return p ? ParmAccess::number(*p, vi, t) : 0.0;
}

exint OP_Parameters::evalInt(const UT_StringRef &pn, int vi, fpreal t) const {
  const double v = evalFloat(pn, vi, t);
  return std::isfinite(v) ? static_cast<exint>(std::llround(v)) : 0;
}

void OP_Parameters::evalString(UT_String &val, const UT_StringRef &pn, int vi, fpreal t) const {
  const PRM_Parm *p = myParmList->getParmPtr(pn);
  val = p ? ParmAccess::text(*p, vi, t) : std::string();
}

fpreal OP_Parameters::evalFloatT(const UT_StringRef &pn, int vi, fpreal t, int) const { return evalFloat(pn, vi, t); }
exint OP_Parameters::evalIntT(const UT_StringRef &pn, int vi, fpreal t, int) const { return evalInt(pn, vi, t); }
void OP_Parameters::evalStringT(UT_String &val, const UT_StringRef &pn, int vi, fpreal t, int) const {
  evalString(val, pn, vi, t);
}

namespace {

// A parameter write and what follows it: the host's undo entry while the undo manager takes
// them, and, unless the set is silent, the change event, which makes the node cook again
// unless the parameter's type says it does not (NOCOOK). A write to no parameter does
// nothing.
template <typename Write>
void writeParm(OP_Parameters &node, const char *parmname, bool silent, const Write &write) {
  PRM_Parm *p = parmname ? node.getParmList()->getParmPtr(parmname) : nullptr;
  if (!p) return;
  write(*p);
  hdk_detail::Session &s = hdk_detail::session();
  s.parmWrites.push_back({&node, parmname, s.undoDisallowDepth == 0, !silent, s.cookDepth > 0});
  if (silent) return;
  if (p->getTemplatePtr() && (p->getType().getBehaviorType() & PRM_Type::PRM_BEHAVIOR_NOCOOK) != 0) return;
  hdk_detail::NodeAccess::markParmsChanged(node);
}

void writeNumber(OP_Parameters &node, const char *parmname, int vectori, double value, bool silent) {
  writeParm(node, parmname, silent, [&](PRM_Parm &p) { ParmAccess::setNumber(p, vectori, value); });
}

void writeText(OP_Parameters &node, const char *parmname, int vectori, const UT_StringRef &value,
               CH_StringMeaning meaning, bool silent) {
  writeParm(node, parmname, silent,
            [&](PRM_Parm &p) { ParmAccess::setText(p, vectori, value.toStdString(), meaning); });
}

}  // namespace

void OP_Parameters::setFloat(const char *parmname, int vectori, fpreal, fpreal value, PRM_AddKeyType) {
  writeNumber(*this, parmname, vectori, value, false);
}

void OP_Parameters::setInt(const char *parmname, int vectori, fpreal, exint value) {
  writeNumber(*this, parmname, vectori, static_cast<double>(value), false);
}

void OP_Parameters::setString(const UT_StringRef &val, CH_StringMeaning meaning, const char *parmname, int vectori,
                              fpreal) {
  writeText(*this, parmname, vectori, val, meaning, false);
}

void OP_Parameters::setSilentFloat(const char *parmname, int vectori, fpreal, fpreal value, PRM_AddKeyType) {
  writeNumber(*this, parmname, vectori, value, true);
}

void OP_Parameters::setSilentInt(const char *parmname, int vectori, fpreal, exint value) {
  writeNumber(*this, parmname, vectori, static_cast<double>(value), true);
}

void OP_Parameters::setSilentString(const UT_StringRef &value, CH_StringMeaning meaning, const char *parmname,
                                    int vectori, fpreal) {
  writeText(*this, parmname, vectori, value, meaning, true);
}

bool OP_Parameters::enableParm(const char *pn, int state, int v) {
  hdk_detail::session().flagCalls.push_back({this, false, pn ? pn : "", state != 0});
  PRM_Parm *p = myParmList->getParmPtr(pn);
  if (!p) return false;
  const int n = p->getVectorSize() > 0 ? p->getVectorSize() : 1;
  bool changed = false;
  for (int i = 0; i < n; ++i) {
    if (v >= 0 && v != i) continue;
    if (p->getEnableState(i) != (state != 0)) {
      p->setEnableState(state != 0, i);
      changed = true;
    }
  }
  return changed;
}

bool OP_Parameters::setVisibleState(const char *pn, bool state, int v) {
  hdk_detail::session().flagCalls.push_back({this, true, pn ? pn : "", state});
  PRM_Parm *p = myParmList->getParmPtr(pn);
  if (!p) return false;
  const int n = p->getVectorSize() > 0 ? p->getVectorSize() : 1;
  bool changed = false;
  for (int i = 0; i < n; ++i) {
    if (v >= 0 && v != i) continue;
    if (p->getVisibleState(i) != state) {
      p->setVisibleState(state, i);
      changed = true;
    }
  }
  return changed;
}

void OP_Parameters::updateRampFromMultiParm(fpreal t, const PRM_Parm &m, UT_Ramp &ramp, bool *time_dep,
                                            DEP_MicroNode *depnode) const {
  PRM_RampUtils::updateRampFromMultiParm(t, m, &ramp, time_dep, depnode);
}

void OP_Parameters::appendError(const char *type, int code, const char *m, UT_ErrorSeverity sev) {
  myErrors.push_back({type ? type : "", code, m ? m : "", sev});
}

std::vector<hdk_detail::NodeAccess::Message> hdk_detail::NodeAccess::messages(const OP_Parameters &node) {
  std::vector<Message> out;
  for (const auto &e : node.myErrors) out.push_back({e.code, e.message, e.severity});
  return out;
}

// ---------------------------------------------------------------------------------------
// Nodes

OP_Node::OP_Node(OP_Network *parent, const char *name, OP_Operator *entry)
    : OP_Parameters(name, entry), myParent(parent) {}

OP_Node::~OP_Node() = default;

unsigned OP_Node::nInputs() const {
  unsigned n = 0;
  for (unsigned i = 0; i < myInputs.size(); ++i)
    if (myInputs[i]) n = i + 1;
  return n;
}

OP_Node *OP_Node::getInput(OP_InputIdx idx, bool) const {
  return idx >= 0 && idx < static_cast<int>(myInputs.size()) ? myInputs[idx] : nullptr;
}

OP_ERROR OP_Node::setInput(OP_InputIdx idx, OP_Node *op, OP_OutputIdx) {
  if (idx < 0) return UT_ERROR_ABORT;
  if (getOperator() && static_cast<unsigned>(idx) >= getOperator()->maxInputs()) return UT_ERROR_ABORT;
  if (static_cast<int>(myInputs.size()) <= idx) myInputs.resize(idx + 1, nullptr);
  myInputs[idx] = op;
  forceRecook();
  return UT_ERROR_NONE;
}

const char *OP_Node::inputLabel(OP_InputIdx idx) const {
  if (getOperator()) {
    const auto &labels = hdk_detail::OperatorAccess::inputLabels(*getOperator());
    if (idx >= 0 && idx < static_cast<int>(labels.size())) return labels[idx].c_str();
  }
  return nullptr;
}

void OP_Node::getDefaultState(UT_String &default_state_name) {
  default_state_name = getOperator() ? getOperator()->getName().c_str() : "";
}

bool OP_Node::cook(OP_Context &context) {
  struct Cooking {
    Cooking() { ++hdk_detail::session().cookDepth; }
    ~Cooking() { --hdk_detail::session().cookDepth; }
  } cooking;
  hdk_detail::NodeAccess::clearMessages(*this);
  myRecookPending = false;
  myParmsChanged = false;
  myCooked = true;
  myLastCookTime = context.getTime();
  myCookTimes.push_back(context.getTime());
  myFlags.setTimeDep(false);
  cookMe(context);
  myCookSerial = ++hdk_detail::session().cookSerial;
  // The host keeps no interrupted cook: a node that ended in the interrupt error cooks again
  // when next asked, at the same time too.
  if (hdk_detail::NodeAccess::interrupted(*this)) myRecookPending = true;
  return error() < UT_ERROR_ABORT;
}

int OP_Node::isCookingRender() const { return hdk_detail::session().cookingRender ? 1 : 0; }

OP_ERROR OP_Node::error() {
  UT_ErrorSeverity worst = UT_ERROR_NONE;
  for (const auto &m : hdk_detail::NodeAccess::messages(*this)) worst = std::max(worst, m.severity);
  return worst;
}

void OP_Node::forceRecook(bool) { myRecookPending = true; }

OP_Network::OP_Network(OP_Network *parent, const char *name, OP_Operator *entry) : OP_Node(parent, name, entry) {}
OP_Network::~OP_Network() = default;
OP_ERROR OP_Network::cookMe(OP_Context &) { return error(); }

// ---------------------------------------------------------------------------------------
// Surface operators

SOP_Node::SOP_Node(OP_Network *parent, const char *name, OP_Operator *entry)
    : OP_Network(parent, name, entry), gdp(nullptr) {
  myGdpHandle.allocateAndSet(new GU_Detail);
  gdp = myGdpHandle.gdpNC();
}

SOP_Node::~SOP_Node() = default;

OP_ERROR SOP_Node::cookMe(OP_Context &context) {
  // The host's reset policy: the cook starts with the last output, unless another node
  // instanced it or a handle to it asks to preserve it; then the node gets a new detail,
  // empty or a copy of the old as it asks, and the old one stays with its other handles.
  if (myOutputInstanced || myGdpHandle.getPreserveRequest() > 0) {
    auto *fresh = new GU_Detail;
    if (!shouldResetGeoToEmpty()) fresh->duplicate(*myGdpHandle.gdp());
    myGdpHandle.allocateAndSet(fresh);
    gdp = myGdpHandle.gdpNC();
    myOutputInstanced = false;
  }
  // A bypassed node passes its first input through, data ids and all, or outputs nothing.
  if (flags().getBypass()) {
    OP_AutoLockInputs inputs(this);
    if (inputs.lockInput(0, context) >= UT_ERROR_ABORT) return error();
    if (const GU_Detail *in = inputGeo(0, context))
      gdp->duplicate(*in, 0, true);
    else
      gdp->clearAndDestroy();
    return error();
  }
  // A node that does not manage its output's data ids gets new ones on everything after
  // the cook.
  const OP_ERROR result = cookMySop(context);
  if (!mySopFlags.getManagesDataIDs()) gdp->bumpDataIdsForAddOrRemove(true, true, true);
  return result;
}

const GU_Detail *SOP_Node::getCookedGeo(OP_Context &context, int forced) {
  if (forced || hdk_detail::NodeAccess::needsCook(*this, context.getTime())) cook(context);
  return gdp;
}

namespace {
// An input read without a lock: the host would read a detail that may be cooking or
// freed; here it is the reading node's error.
void unlockedRead(SOP_Node &node, OP_InputIdx index, const char *call) {
  const std::string text = std::string(call) + " read input " + std::to_string(index) +
                           " without locking it (OP_AutoLockInputs::lock or lockInput first).";
  node.appendError("SOP", SOP_ERR_INVALID_SRC, text.c_str(), UT_ERROR_ABORT);
}
}  // namespace

const GU_Detail *SOP_Node::inputGeo(OP_InputIdx index, OP_Context &) {
  SOP_Node *in = dynamic_cast<SOP_Node *>(getInput(index));
  if (!in) return nullptr;
  if (!hdk_detail::NodeAccess::inputLocked(*this, index)) {
    unlockedRead(*this, index, "inputGeo");
    return nullptr;
  }
  return hdk_detail::NodeAccess::failed(*in) ? nullptr : in->gdp;
}

const GU_Detail *SOP_Node::inputGeo(OP_InputIdx index) const {
  const SOP_Node *in = dynamic_cast<const SOP_Node *>(getInput(index));
  if (!in || !hdk_detail::NodeAccess::inputLocked(*this, index) || hdk_detail::NodeAccess::failed(*in)) return nullptr;
  return in->gdp;
}

GU_DetailHandle SOP_Node::inputGeoHandle(OP_InputIdx index) const {
  const SOP_Node *in = dynamic_cast<const SOP_Node *>(getInput(index));
  if (!in || !hdk_detail::NodeAccess::inputLocked(*this, index) || hdk_detail::NodeAccess::failed(*in))
    return GU_DetailHandle();
  return in->myGdpHandle;
}

OP_ERROR SOP_Node::duplicateSource(OP_InputIdx index, OP_Context &context, GU_Detail *dst, bool clean) {
  SOP_Node *in = dynamic_cast<SOP_Node *>(getInput(index));
  if (in && !hdk_detail::NodeAccess::inputLocked(*this, index)) {
    unlockedRead(*this, index, "duplicateSource");
    return error();
  }
  const GU_Detail *src = inputGeo(index, context);
  if (!src) {
    addError(SOP_ERR_INVALID_SRC);
    return error();
  }
  if (dst && (clean || dst != src)) dst->duplicate(*src);
  return error();
}

// ---------------------------------------------------------------------------------------
// Input locks

OP_ERROR OP_AutoLockInputs::lockInput(exint input, OP_Context &context) {
  OP_Node *in = myNode ? myNode->getInput(static_cast<OP_InputIdx>(input)) : nullptr;
  if (!in) return UT_ERROR_NONE;
  // The input cooks only when it needs to; otherwise its last output, data ids and all, is
  // what the node reads.
  const bool cooked = hdk_detail::NodeAccess::needsCook(*in, context.getTime()) ? in->cook(context)
                                                                                 : !hdk_detail::NodeAccess::failed(*in);
  if (!cooked) {
    for (const auto &m : hdk_detail::NodeAccess::messages(*in))
      if (m.severity >= UT_ERROR_ABORT) myNode->appendError("SOP", m.code, m.text.c_str(), m.severity);
    return UT_ERROR_ABORT;
  }
  if (!myLockedInputs.getBitFast(input)) {
    myLockedInputs.setBit(input, true);
    hdk_detail::NodeAccess::addInputLock(*myNode, static_cast<int>(input), 1);
  }
  return UT_ERROR_NONE;
}

OP_ERROR OP_AutoLockInputs::lock(OP_Context &context) {
  OP_ERROR worst = UT_ERROR_NONE;
  for (unsigned i = 0; myNode && i < myNode->nInputs(); ++i) worst = std::max(worst, lockInput(i, context));
  return worst;
}

void OP_AutoLockInputs::unlockInput(exint input) {
  if (!myNode || !myLockedInputs.getBitFast(input)) return;
  myLockedInputs.setBit(input, false);
  hdk_detail::NodeAccess::addInputLock(*myNode, static_cast<int>(input), -1);
}

void OP_AutoLockInputs::unlock() {
  for (exint i = 0; i < myLockedInputs.size(); ++i) unlockInput(i);
  myLockedInputs.setSize(0);
}
