// Internals of the stand-in shared by its units and its test host: the session (time
// line, variables, threads, interrupt) and access to the private state of parameters,
// nodes and operators.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <OP/OP_Error.h>
#include <OP/OP_Node.h>
#include <OP/OP_Operator.h>
#include <OP/OP_OperatorTable.h>
#include <PRM/PRM_Parm.h>
#include <PRM/PRM_ParmList.h>
#include <SOP/SOP_Node.h>

namespace hdk_detail {

// One enableParm or setVisibleState call of a node.
struct FlagCall {
  const OP_Parameters *node;
  bool visibility;  // setVisibleState (else enableParm)
  std::string token;
  bool state;
};

// One parameter write a node received.
struct ParmWrite {
  const OP_Parameters *node;
  std::string token;
  bool undoEntry;    // made while the undo manager took undo entries
  bool changeEvent;  // a set that tells observers (every set but the silent ones)
  bool duringCook;   // made while a node cooked
};

struct Session {
  double fps = 24.0;
  double startFrame = 1.0;
  double endFrame = 240.0;
  double evalTime = 0.0;
  int threadCount = 0;           // 0: the scheduler's default
  long long interruptAtPoll = -1;  // the poll that reports an interrupt (-1: never)
  long long polls = 0;
  bool interrupted = false;
  bool cookingRender = false;   // a render cook is under way
  int cookDepth = 0;            // cooks under way (a cook locks and cooks its inputs)
  long long cookSerial = 0;     // cooks ended so far
  std::vector<std::string> longOpTexts;  // every setLongOpText, in order
  std::vector<float> longPercents;       // every setLongPercent, in order
  bool interruptAvailable = true;         // UTgetInterrupt answers the interrupt object
  bool interruptable = false;             // the user may interrupt
  std::vector<bool> interruptableCalls;   // every setInterruptable, in order
  int opDepth = 0;                        // long operations open
  std::map<std::string, std::string> variables;
  std::vector<FlagCall> flagCalls;
  int undoDisallowDepth = 0;        // open UT_UndoManager::disallowUndos calls
  std::vector<ParmWrite> parmWrites;  // every parameter write, in order
};

Session &session();

// Value of a variable ($HIP, $F, $FSTART, $FEND, $FPS, $T, then the environment) at time
// t; false when it has none.
bool lookupVariable(const std::string &name, double t, std::string &value);
// Replaces $NAME and ${NAME} in text by their values; unknown names stay as written.
std::string expandVariables(const std::string &text, double t);
// Evaluates a numeric expression of numbers, variables, + - * / and parentheses; false
// when the text is not such an expression.
bool evalExpression(const std::string &text, double t, double &value);

// Shortest decimal text of v that reads back as the same double.
std::string formatNumber(double v);

struct ParmAccess {
  typedef PRM_Parm::RampKey RampKey;
  static std::vector<double> &values(PRM_Parm &p) { return p.myValues; }
  static std::vector<std::string> &strings(PRM_Parm &p) { return p.myStrings; }
  static std::vector<CH_StringMeaning> &meanings(PRM_Parm &p) { return p.myMeanings; }
  static std::vector<RampKey> &rampKeys(PRM_Parm &p) { return p.myRampKeys; }
  static const std::vector<RampKey> &rampKeys(const PRM_Parm &p) { return p.myRampKeys; }

  static bool isNumeric(const PRM_Parm &p);
  static bool isString(const PRM_Parm &p);
  static bool isMenu(const PRM_Parm &p);
  // Component vi at time t, expressions evaluated and hard bounds applied.
  static double number(const PRM_Parm &p, int vi, double t);
  static std::string text(const PRM_Parm &p, int vi, double t);
  static void setNumber(PRM_Parm &p, int vi, double v);
  static void setText(PRM_Parm &p, int vi, const std::string &s, CH_StringMeaning meaning);
  // Token of the menu item a menu parameter holds ("" when out of range).
  static std::string menuToken(const PRM_Parm &p, double t);
};

struct NodeAccess {
  struct Message {
    int code;
    std::string text;
    UT_ErrorSeverity severity;
  };
  static std::vector<Message> messages(const OP_Parameters &node);
  static void clearMessages(OP_Parameters &node) { node.myErrors.clear(); }
  // True when the node's last cook ended in an error.
  static bool failed(const OP_Parameters &node) {
    for (const auto &e : node.myErrors)
      if (e.severity >= UT_ERROR_ABORT) return true;
    return false;
  }
  // True when the node's last cook ended in the node library's interrupt error.
  static bool interrupted(const OP_Parameters &node) {
    for (const auto &e : node.myErrors)
      if (e.severity >= UT_ERROR_ABORT && e.type == "OP" && e.code == OP_ERR_INTERRUPTED) return true;
    return false;
  }
  static bool recookPending(const OP_Node &node) { return node.myRecookPending; }
  static const std::vector<double> &cookTimes(const OP_Node &node) { return node.myCookTimes; }
  // Whether asking the node's output at time t cooks it: never cooked, marked (a new input,
  // forceRecook, a parameter set), time dependent and last cooked at another time, or an
  // input that would cook or that cooked after the node did.
  static bool needsCook(const OP_Node &node, double t, int depth = 0) {
    if (!node.myCooked || node.myRecookPending || node.myParmsChanged) return true;
    if (node.myFlags.getTimeDep() && t != node.myLastCookTime) return true;
    if (depth > 256) return true;  // a cycle: cook rather than recurse for ever
    for (const OP_Node *in : node.myInputs)
      if (in && (in->myCookSerial > node.myCookSerial || needsCook(*in, t, depth + 1))) return true;
    return false;
  }
  static void clearCookTimes(OP_Node &node) { node.myCookTimes.clear(); }
  static void markParmsChanged(OP_Parameters &parms) {
    if (auto *node = dynamic_cast<OP_Node *>(&parms)) node->myParmsChanged = true;
  }
  // Another node instanced the node's output detail (as the host's pass-through nodes do):
  // its next cook starts on a new detail.
  static void markOutputInstanced(SOP_Node &node) { node.myOutputInstanced = true; }
  // Locks of a node's input taken by OP_AutoLockInputs (reading an input needs one).
  static bool inputLocked(const OP_Node &node, int idx) {
    return idx >= 0 && idx < static_cast<int>(node.myInputLocks.size()) && node.myInputLocks[idx] > 0;
  }
  static void addInputLock(OP_Node &node, int idx, int delta) {
    if (idx < 0) return;
    if (static_cast<int>(node.myInputLocks.size()) <= idx) node.myInputLocks.resize(idx + 1, 0);
    node.myInputLocks[idx] += delta;
  }
};

struct OperatorAccess {
  static const std::vector<std::unique_ptr<OP_Operator>> &operators(const OP_OperatorTable &t) {
    return t.myOperators;
  }
  static unsigned flags(const OP_Operator &op) { return op.myFlags; }
  static const std::vector<std::string> &inputLabels(const OP_Operator &op) { return op.myInputLabels; }
  static const std::string &submenu(const OP_Operator &op) { return op.mySubmenu; }
  static OP_Constructor constructor(const OP_Operator &op) { return op.myConstructor; }
  static CH_LocalVariable *variables(const OP_Operator &op) { return op.myVariables; }
  static int maxOutputs(const OP_Operator &op) { return op.myMaxOutputs; }
};

}  // namespace hdk_detail
