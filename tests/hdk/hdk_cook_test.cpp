// Cooking in the test host as the host's stricter rules have it: an input is read only
// while it is locked, the output detail follows the reset policy, a cook answers whether it
// ended without an error; and the declarations that must read as the host's (parameter
// types, menu kinds, interrupt answers); parameter writes leave undo entries and change
// events as the host's do.
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include <GA/GA_Primitive.h>
#include <GEO/GEO_PrimPolySoup.h>
#include <GEO/GEO_Primitive.h>
#include <GU/GU_PrimPoly.h>
#include <OP/OP_AutoLockInputs.h>
#include <OP/OP_Operator.h>
#include <OP/OP_OperatorTable.h>
#include <PRM/PRM_ChoiceList.h>
#include <PRM/PRM_Type.h>
#include <SOP/SOP_Node.h>
#include <UT/UT_Color.h>
#include <UT/UT_Interrupt.h>
#include <UT/UT_Ramp.h>
#include <UT/UT_UndoManager.h>
#include <hdk_test_host/test_host.h>

namespace {

// How the reader node below reads its input 0.
enum class Read { LockThenInputGeo, InputGeoUnlocked, DuplicateUnlocked, LockThenDuplicate, ReadAfterUnlock };

// A node that reads input 0 one way and appends a point to its output, which it empties
// first unless told to append to what it holds; it says whether it manages its output's
// data ids and whether it keeps its last output when the host replaces the detail.
class ReaderNode : public SOP_Node {
 public:
  ReaderNode(OP_Network *net, const char *name, OP_Operator *op) : SOP_Node(net, name, op) {}
  static OP_Node *construct(OP_Network *net, const char *name, OP_Operator *op) { return new ReaderNode(net, name, op); }

  Read read = Read::LockThenInputGeo;
  const GU_Detail *seen = nullptr;
  bool sawRender = false;
  UT_BitArray lockedDuringCook;
  void manageDataIds(bool on) { mySopFlags.setManagesDataIDs(on); }
  bool keepOutput = false;
  bool appendToOutput = false;
  // Keeps a handle to input 0's detail after a cook that locked it, with a preserve request
  // when asked.
  bool holdInput = false, preserveInput = false;
  GU_DetailHandle held;
  bool resetsOutput() const { return shouldResetGeoToEmpty(); }
  using SOP_Node::addMessage;
  using SOP_Node::addWarning;

 protected:
  bool shouldResetGeoToEmpty() const override { return !keepOutput && SOP_Node::shouldResetGeoToEmpty(); }

  OP_ERROR cookMySop(OP_Context &context) override {
    seen = nullptr;
    sawRender = isCookingRender();
    if (!appendToOutput) gdp->clearAndDestroy();
    OP_AutoLockInputs inputs(this);
    switch (read) {
      case Read::LockThenInputGeo:
        if (inputs.lock(context) >= UT_ERROR_ABORT) return error();
        seen = inputGeo(0, context);
        break;
      case Read::InputGeoUnlocked: seen = inputGeo(0, context); break;
      case Read::DuplicateUnlocked: duplicateSource(0, context, gdp, true); break;
      case Read::LockThenDuplicate:
        if (inputs.lockInput(0, context) >= UT_ERROR_ABORT) return error();
        duplicateSource(0, context, gdp, true);
        break;
      case Read::ReadAfterUnlock:
        inputs.lock(context);
        inputs.unlockInput(0);
        seen = inputGeo(0, context);
        break;
    }
    lockedDuringCook = inputs.getLockedInputs();
    if (holdInput) {
      held = inputGeoHandle(0);
      if (preserveInput) held.addPreserveRequest();
    }
    gdp->appendPoint();
    return error();
  }
};

class HdkCook : public ::testing::Test {
 protected:
  void SetUp() override {
    hdk_test_host::resetSession();
    hdk_test_host::sopTable().addOperator(
        new OP_Operator("test_reader", "Reader", &ReaderNode::construct, nullptr, 0, 2));
    reader = dynamic_cast<ReaderNode *>(hdk_test_host::createNode("test_reader", "reader"));
    ASSERT_NE(reader, nullptr);
    source = hdk_test_host::createGeometryNode("source");
    GU_PrimPoly::build(&hdk_test_host::geometryOf(*source), 3, 0);
    reader->setInput(0, source);
  }
  void TearDown() override { hdk_test_host::resetSession(); }

  ReaderNode *reader = nullptr;
  OP_Node *source = nullptr;
};

TEST_F(HdkCook, InputsAreReadOnlyWhileLocked) {
  const struct {
    Read read;
    bool cooks;           // the cook ends without an error
    GA_Size points;       // in the output
    bool lockedAfter;     // input 0's bit among the locked inputs at the cook's end
  } cases[] = {
      {Read::LockThenInputGeo, true, 1, true},
      {Read::InputGeoUnlocked, false, 1, false},
      {Read::DuplicateUnlocked, false, 1, false},
      {Read::LockThenDuplicate, true, 4, true},
      {Read::ReadAfterUnlock, false, 1, false},
  };
  OP_Context context(0);
  for (const auto &c : cases) {
    SCOPED_TRACE(static_cast<int>(c.read));
    reader->read = c.read;
    EXPECT_EQ(reader->cook(context), c.cooks);
    const auto errors = hdk_test_host::errors(*reader);
    if (c.cooks) {
      EXPECT_TRUE(errors.empty());
    } else {
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_NE(errors[0].find("without locking it"), std::string::npos) << errors[0];
      EXPECT_EQ(reader->seen, nullptr);
    }
    if (c.read == Read::LockThenInputGeo) {
      ASSERT_NE(reader->seen, nullptr);
      EXPECT_EQ(reader->seen->getNumPoints(), 3);
    }
    EXPECT_EQ(reader->getCookedGeo(context)->getNumPoints(), c.points);
    EXPECT_EQ(reader->lockedDuringCook.getBit(0), c.lockedAfter);
  }
}

TEST_F(HdkCook, AFailedInputStaysUnlockedAndPassesItsError) {
  OP_Node *failing = hdk_test_host::createFailingNode("failing", "the source failed");
  reader->setInput(1, failing);
  OP_Context context(0);
  OP_AutoLockInputs inputs(reader);
  EXPECT_EQ(inputs.lock(context), UT_ERROR_ABORT);
  EXPECT_TRUE(inputs.getLockedInputs().getBit(0));
  EXPECT_FALSE(inputs.getLockedInputs().getBit(1));
  EXPECT_EQ(inputs.getLockedNode(), reader);
  EXPECT_EQ(hdk_test_host::errors(*reader), std::vector<std::string>{"the source failed"});
  inputs.unlock();
  EXPECT_TRUE(inputs.getLockedInputs().allBitsClear());
  // An unconnected input locks as nothing, without error.
  OP_AutoLockInputs none(reader);
  EXPECT_EQ(none.lockInput(5, context), UT_ERROR_NONE);
  EXPECT_FALSE(none.getLockedInputs().getBit(5));
}

// A cook starts with the node's last output; only when another node instanced the output
// (a host null reading it) does the next cook start on a new detail: empty, or a copy of
// the old one for a node that keeps its output. Managing data ids does not keep it.
TEST_F(HdkCook, OutputResetPolicy) {
  OP_Context context(0);
  struct Case {
    bool manages, keeps;
    int afterInstancing;  // points after the cook that follows the instancing
  } cases[] = {{false, false, 1}, {true, false, 1}, {true, true, 3}, {false, true, 3}};
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "manages " << c.manages << " keeps " << c.keeps);
    auto *node = dynamic_cast<ReaderNode *>(hdk_test_host::createNode("test_reader", "policy"));
    node->setInput(0, source);
    node->appendToOutput = true;
    node->manageDataIds(c.manages);
    node->keepOutput = c.keeps;
    EXPECT_EQ(node->resetsOutput(), !c.keeps);
    node->cook(context);
    const GU_Detail *first = node->getCookedGeo(context);
    const GA_DataId id = first->getP()->getDataId();
    const exint detail = first->getUniqueId();
    node->forceRecook();
    const GU_Detail &kept = *node->getCookedGeo(context);
    EXPECT_EQ(kept.getNumPoints(), 2) << "the second cook appended to the first one's output";
    EXPECT_EQ(kept.getUniqueId(), detail);
    // The host gives new ids to everything of a node that does not manage them; one that
    // does keeps the ids it did not bump itself.
    EXPECT_EQ(kept.getP()->getDataId() != id, !c.manages);

    OP_Node *null = hdk_test_host::createNode("null", "null");
    null->setInput(0, node);
    ASSERT_TRUE(null->cook(context));
    node->forceRecook();
    const GU_Detail &replaced = *node->getCookedGeo(context);
    EXPECT_NE(replaced.getUniqueId(), detail);
    EXPECT_EQ(replaced.getNumPoints(), c.afterInstancing);
    hdk_test_host::destroyNode(null);
    hdk_test_host::destroyNode(node);
  }
}

// A handle to an input's detail keeps it alive; the input cooks into it again in place
// unless a handle carries a preserve request: then it cooks into a new detail and the held one
// stays as it was read, until the request is removed. An input not locked gives no handle.
TEST_F(HdkCook, AHeldInputDetailStaysAsReadWhileItsHandleAsksToPreserveIt) {
  OP_Context context(0);
  for (const bool preserve : {false, true}) {
    SCOPED_TRACE(preserve ? "preserved" : "not preserved");
    reader->holdInput = true;
    reader->preserveInput = preserve;
    reader->forceRecook();
    ASSERT_TRUE(reader->cook(context));
    ASSERT_TRUE(reader->held.isValid());
    const GU_Detail *read = reader->held.gdp();
    const exint id = read->getUniqueId();
    ASSERT_EQ(read->getNumPoints(), 3);
    EXPECT_EQ(reader->held.getPreserveRequest(), preserve ? 1 : 0);

    // The source changes and cooks again.
    GU_PrimPoly::build(&hdk_test_host::geometryOf(*source), 4, 0);
    const GU_Detail *now = dynamic_cast<SOP_Node &>(*source).getCookedGeo(context);
    EXPECT_EQ(now->getNumPoints(), 7);
    EXPECT_EQ(now == read, !preserve) << "the source cooked into the held detail";
    EXPECT_EQ(read->getUniqueId(), id);
    EXPECT_EQ(read->getNumPoints(), preserve ? 3 : 7) << "the held detail as read";

    // Without the request the source cooks in place again; the old detail goes with its handle.
    reader->held.removePreserveRequest();
    reader->held.clear();
    const exint current = now->getUniqueId();
    source->forceRecook();
    EXPECT_EQ(dynamic_cast<SOP_Node &>(*source).getCookedGeo(context)->getUniqueId(), current);
    hdk_test_host::geometryOf(*source).clearAndDestroy();
    GU_PrimPoly::build(&hdk_test_host::geometryOf(*source), 3, 0);
  }
  // An input read unlocked gives no handle.
  reader->holdInput = true;
  reader->read = Read::InputGeoUnlocked;
  reader->forceRecook();
  reader->cook(context);
  EXPECT_FALSE(reader->held.isValid());
}

// The host's own types pass their input on with its data ids, cooking only that input;
// the cook counter and times show which nodes cooked.
TEST_F(HdkCook, HostTypesPassTheirInputThrough) {
  OP_Node *second = hdk_test_host::createGeometryNode("second");
  GU_PrimPoly::build(&hdk_test_host::geometryOf(*second), 4, 0);
  OP_Context context(0.5);
  for (const char *type : {"null", "output"}) {
    SCOPED_TRACE(type);
    auto *node = dynamic_cast<SOP_Node *>(hdk_test_host::createNode(type, type));
    ASSERT_NE(node, nullptr);
    node->setInput(0, source);
    ASSERT_TRUE(node->cook(context));
    const GU_Detail &out = *node->getCookedGeo(context);
    const GU_Detail &in = *dynamic_cast<SOP_Node *>(source)->getCookedGeo(context);
    EXPECT_EQ(out.getNumPoints(), 3);
    EXPECT_EQ(out.getP()->getDataId(), in.getP()->getDataId());
    EXPECT_EQ(hdk_test_host::cookTimes(*node), std::vector<double>{0.5});
  }
  auto *sw = dynamic_cast<SOP_Node *>(hdk_test_host::createNode("switch", "switch"));
  ASSERT_NE(sw, nullptr);
  EXPECT_EQ(hdk_test_host::createNode("no_such_type", "x"), nullptr);
  sw->setInput(0, source);
  sw->setInput(1, second);
  const struct {
    int input;
    GA_Size points;
  } cases[] = {{0, 3}, {1, 4}, {7, 4}, {-2, 3}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.input);
    hdk_test_host::clearCookCounts(*source);
    hdk_test_host::clearCookCounts(*second);
    hdk_test_host::geometryOf(*source);  // both sources to be cooked again when asked
    hdk_test_host::geometryOf(*second);
    sw->setInt("input", 0, 0, c.input);
    ASSERT_TRUE(sw->cook(context));
    EXPECT_EQ(sw->getCookedGeo(context)->getNumPoints(), c.points);
    EXPECT_EQ(hdk_test_host::cookCount(*source), c.points == 3 ? 1 : 0) << "only the selected input cooks";
    EXPECT_EQ(hdk_test_host::cookCount(*second), c.points == 4 ? 1 : 0);
  }
}

TEST_F(HdkCook, ABypassedNodePassesItsFirstInputThrough) {
  OP_Context context(0);
  hdk_test_host::setBypass(*reader, true);
  EXPECT_TRUE(reader->flags().getBypass());
  ASSERT_TRUE(reader->cook(context));
  const GU_Detail &out = *reader->getCookedGeo(context);
  EXPECT_EQ(out.getNumPoints(), 3) << "the input, without the point the node's own cook appends";
  EXPECT_EQ(out.getP()->getDataId(), dynamic_cast<SOP_Node *>(source)->getCookedGeo(context)->getP()->getDataId());
  EXPECT_EQ(hdk_test_host::cookCount(*reader), 1);
  hdk_test_host::setBypass(*reader, false);
  ASSERT_TRUE(reader->cook(context));
  EXPECT_EQ(reader->getCookedGeo(context)->getNumPoints(), 1);
  // Bypassed without an input: an empty output.
  auto *lone = dynamic_cast<ReaderNode *>(hdk_test_host::createNode("test_reader", "lone"));
  hdk_test_host::setBypass(*lone, true);
  ASSERT_TRUE(lone->cook(context));
  EXPECT_EQ(lone->getCookedGeo(context)->getNumPoints(), 0);
}

// An input cooks when it must (first use, a change, a new time for a time-dependent one)
// and is read as it last cooked otherwise; the reading node cooks again only then too.
TEST_F(HdkCook, InputsCookOnlyWhenDirtyOrTimeDependent) {
  OP_Node *timed = hdk_test_host::createTimeGeometryNode("timed", [](GU_Detail &gdp, double t) {
    gdp.setPos3(gdp.appendPoint(), UT_Vector3(float(t), 0, 0));
  });
  reader->setInput(1, timed);
  const struct {
    const char *step;
    double t;
    bool editSource;     // the test takes the source's detail to edit it
    int sourceCooks;     // the geometry source's cooks so far
    int timedCooks;      // the time-dependent input's cooks so far
  } steps[] = {
      {"first cook", 0.0, false, 1, 1},
      {"same time, nothing changed", 0.0, false, 1, 1},
      {"a new time", 1.0, false, 1, 2},
      {"the source edited", 1.0, true, 2, 2},
      {"back to the first time", 0.0, false, 2, 3},
  };
  for (const auto &st : steps) {
    SCOPED_TRACE(st.step);
    if (st.editSource) hdk_test_host::geometryOf(*source);
    OP_Context context(st.t);
    reader->getCookedGeo(context);
    EXPECT_EQ(hdk_test_host::cookCount(*source), st.sourceCooks);
    EXPECT_EQ(hdk_test_host::cookCount(*timed), st.timedCooks);
  }
  EXPECT_EQ(hdk_test_host::cookTimes(*timed), (std::vector<double>{0.0, 1.0, 0.0}));
  EXPECT_EQ(hdk_test_host::cookCount(*reader), 4) << "the reader cooked whenever an input would";
  EXPECT_TRUE(timed->flags().getTimeDep());
  // A new input wiring makes the reader cook again, without cooking an unchanged input.
  const int before = hdk_test_host::cookCount(*reader);
  OP_Context context(0.0);
  reader->setInput(1, nullptr);
  reader->getCookedGeo(context);
  EXPECT_EQ(hdk_test_host::cookCount(*reader), before + 1);
  EXPECT_EQ(hdk_test_host::cookCount(*source), 2);
}

// Through a chain of nodes the output keeps the source detail's data ids, and gets new
// ones only for what the test changed and bumped.
TEST_F(HdkCook, DataIdsFollowTheContentThroughACook) {
  GU_Detail &src = hdk_test_host::geometryOf(*source);
  GA_Attribute *v = src.addFloatTuple(GA_ATTRIB_POINT, "v", 3);
  auto *null = dynamic_cast<SOP_Node *>(hdk_test_host::createNode("null", "null"));
  null->setInput(0, source);
  OP_Context context(0);
  const GU_Detail *out = null->getCookedGeo(context);
  const GA_DataId p0 = out->getP()->getDataId(), v0 = out->findPointAttribute("v")->getDataId();
  const GA_DataId prims0 = out->getPrimitiveList().getDataId(), topo0 = out->getTopology().getDataId();
  EXPECT_EQ(p0, src.getP()->getDataId());
  EXPECT_EQ(v0, v->getDataId());
  EXPECT_EQ(prims0, src.getPrimitiveList().getDataId());
  EXPECT_EQ(topo0, src.getTopology().getDataId());

  // Move a point: P's id changes downstream, the others stay.
  GU_Detail &edit = hdk_test_host::geometryOf(*source);
  edit.setPos3(edit.pointOffset(0), UT_Vector3(5, 5, 5));
  edit.getP()->bumpDataId();
  out = null->getCookedGeo(context);
  EXPECT_NE(out->getP()->getDataId(), p0);
  EXPECT_EQ(out->findPointAttribute("v")->getDataId(), v0);
  EXPECT_EQ(out->getPrimitiveList().getDataId(), prims0);
  EXPECT_EQ(out->getTopology().getDataId(), topo0);
  EXPECT_EQ(out->getPos3(out->pointOffset(0)), UT_Vector3(5, 5, 5));

  // A copy without copy_data_ids renews every id, P's included.
  GU_Detail fresh;
  fresh.duplicate(*out);
  EXPECT_NE(fresh.getP()->getDataId(), out->getP()->getDataId());
  EXPECT_NE(fresh.findPointAttribute("v")->getDataId(), out->findPointAttribute("v")->getDataId());
  EXPECT_NE(fresh.getPrimitiveList().getDataId(), out->getPrimitiveList().getDataId());
  EXPECT_NE(fresh.getTopology().getDataId(), out->getTopology().getDataId());
}

TEST(HdkDataIds, PrimitiveListAndTopology) {
  GU_Detail gdp;
  GU_PrimPoly::build(&gdp, 3, 0);
  const struct {
    bool points, vertices, primitives;
  } cases[] = {{true, false, false}, {false, true, false}, {false, false, true}};
  for (const auto &c : cases) {
    const GA_DataId prims = gdp.getPrimitiveList().getDataId(), topo = gdp.getTopology().getDataId();
    gdp.bumpDataIdsForAddOrRemove(c.points, c.vertices, c.primitives);
    EXPECT_EQ(gdp.getPrimitiveList().getDataId() != prims, c.primitives);
    EXPECT_EQ(gdp.getTopology().getDataId() != topo, c.vertices);
  }
  const GA_DataId prims = gdp.getPrimitiveList().getDataId();
  gdp.getPrimitiveList().bumpDataId();
  EXPECT_NE(gdp.getPrimitiveList().getDataId(), prims);
  const GA_DataId topo = gdp.getTopology().getDataId();
  gdp.clearAndDestroy();
  EXPECT_NE(gdp.getTopology().getDataId(), topo);
}

// A parameter write leaves an undo entry while the undo manager takes them and, unless
// silent, a change event that makes the node cook again; a cook's writes are told apart.
TEST_F(HdkCook, ParameterWritesLeaveUndoEntriesAndChangeEvents) {
  OP_Node *sw = hdk_test_host::createNode("switch", "switch");
  sw->setInput(0, source);
  OP_Context context(0);
  ASSERT_TRUE(sw->cook(context));
  hdk_test_host::clearParmWrites();
  sw->setInt("input", 0, 0, 1);
  ASSERT_TRUE(sw->cook(context));
  sw->setSilentInt("input", 0, 0, 0);
  {
    UT_AutoDisableUndos outer;
    UT_AutoDisableUndos inner;
    sw->setSilentInt("input", 0, 0, 0);
  }
  {
    UT_AutoDisableUndos none;
    sw->setInt("input", 0, 0, 0);
  }
  sw->setInt("no_such_parm", 0, 0, 1);
  const struct {
    bool undoEntry, changeEvent;
  } expected[] = {{true, true}, {true, false}, {false, false}, {false, true}};
  const auto writes = hdk_test_host::parmWrites(*sw);
  ASSERT_EQ(writes.size(), 4u) << "a write to no parameter is none";
  for (size_t i = 0; i < writes.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(writes[i].token, "input");
    EXPECT_EQ(writes[i].undoEntry, expected[i].undoEntry);
    EXPECT_EQ(writes[i].changeEvent, expected[i].changeEvent);
    EXPECT_FALSE(writes[i].duringCook);
  }
  // The silent writes asked for no cook; the last loud one did.
  hdk_test_host::clearCookCounts(*sw);
  ASSERT_NE(dynamic_cast<SOP_Node *>(sw)->getCookedGeo(context), nullptr);
  EXPECT_EQ(hdk_test_host::cookCount(*sw), 1);
  sw->setSilentInt("input", 0, 0, 1);
  ASSERT_NE(dynamic_cast<SOP_Node *>(sw)->getCookedGeo(context), nullptr);
  EXPECT_EQ(hdk_test_host::cookCount(*sw), 1);
}

TEST_F(HdkCook, RenderCooksAreTold) {
  OP_Context context(0);
  reader->cook(context);
  EXPECT_FALSE(reader->sawRender);
  EXPECT_TRUE(hdk_test_host::cookForRender(*reader, 0.0));
  EXPECT_TRUE(reader->sawRender);
  EXPECT_FALSE(reader->isCookingRender()) << "only during the render cook";
  reader->cook(context);
  EXPECT_FALSE(reader->sawRender);
}

// Parameter types as the host builds them: one kind alone converts to a type, every kind
// given in the full constructor, kinds combined with |.
TEST(HdkDeclarations, ParameterTypesAndMenuKinds) {
  typedef PRM_Type T;
  const PRM_Type join = T::PRM_INTERFACE_JOIN_NEXT;
  EXPECT_TRUE(join.hasInterfaceType(T::PRM_INTERFACE_JOIN_NEXT));
  EXPECT_EQ(PRM_FLT | PRM_TYPE_JOIN_NEXT, PRM_FLT | join);
  const PRM_Type full(T::PRM_BASIC_FLOAT, T::PRM_FLOAT_INTEGER, T::PRM_ORD_NONE, T::PRM_STR_NONE, T::PRM_DATA_NONE,
                      T::PRM_INTERFACE_NONE, T::PRM_BEHAVIOR_NONE, T::PRM_PATH_NONE, T::PRM_CHAN_JOIN);
  EXPECT_EQ(full, PRM_INT_J);
  EXPECT_EQ(PRM_Type(T::PRM_BASIC_STRING) | PRM_Type(T::PRM_STR_PATH) | PRM_Type(T::PRM_PATH_DIRECTORY), PRM_DIRECTORY);
  static_assert(!std::is_constructible<PRM_Type, T::PRM_BasicType, T::PRM_FloatType>::value,
                "the full form takes every kind");

  static_assert(PRM_CHOICELIST_REPLACE == 0x1 && PRM_CHOICELIST_TOGGLE == 0x2 && PRM_CHOICELIST_APPEND == 0x4 &&
                    PRM_CHOICELIST_WILD == 0x8 && PRM_CHOICELIST_USE_TOKEN == 0x10 &&
                    PRM_CHOICELIST_EXCLUSIVE == 0x1000,
                "menu kinds as the host defines them");
  static_assert(PRM_CHOICELIST_SINGLE == (PRM_CHOICELIST_REPLACE | PRM_CHOICELIST_EXCLUSIVE), "");
}

// Whether a curve position can be evaluated on a primitive of type P.
template <typename P, typename = void>
struct HasEvaluatePoint : std::false_type {};
template <typename P>
struct HasEvaluatePoint<P, decltype(void(std::declval<const P &>().evaluatePoint(std::declval<UT_Vector4 &>(), 0.0)))>
    : std::true_type {};

// Whether a float tuple can be added on a detail of type D.
template <typename D, typename = void>
struct HasAddFloatTuple : std::false_type {};
template <typename D>
struct HasAddFloatTuple<D, decltype(void(std::declval<D &>().addFloatTuple(GA_ATTRIB_POINT, "a", 1)))>
    : std::true_type {};

TEST(HdkDeclarations, CallsAnswerAsTheHostsDo) {
  static_assert(std::is_same<decltype(std::declval<OP_Node &>().cook(std::declval<OP_Context &>())), bool>::value, "");
  static_assert(std::is_same<decltype(std::declval<UT_Interrupt &>().opStart()), int>::value, "");
  static_assert(std::is_same<decltype(std::declval<UT_Interrupt &>().opInterrupt()), int>::value, "");
  static_assert(std::is_same<decltype(std::declval<UT_Interrupt &>().setInterruptable(true)), bool>::value, "");
  static_assert(std::is_same<decltype(std::declval<const UT_Interrupt &>().getInterruptable()), bool>::value, "");
  static_assert(std::is_same<decltype(std::declval<const UT_Interrupt &>().getOpDepth()), int>::value, "");
  static_assert(std::is_same<decltype(std::declval<GEO_Primitive &>().evaluatePoint(std::declval<UT_Vector4 &>(), 0.0)),
                             int>::value,
                "");
  static_assert(HasEvaluatePoint<GEO_Primitive>::value && !HasEvaluatePoint<GA_Primitive>::value,
                "curves are evaluated on GEO_Primitive, not on GA_Primitive");
  // Messages and warnings take the SOP's error codes, not any int; parameters are set
  // without a key argument; a ramp is looked up at a position into four channels.
  static_assert(std::is_same<decltype(&ReaderNode::addWarning), void (SOP_Node::*)(SOP_ErrorCodes, const char *)>::value,
                "");
  static_assert(std::is_same<decltype(&ReaderNode::addMessage), void (SOP_Node::*)(SOP_ErrorCodes, const char *)>::value,
                "");
  static_assert(!std::is_convertible<int, SOP_ErrorCodes>::value, "");
  static_assert(std::is_same<decltype(&OP_Parameters::setInt),
                             void (OP_Parameters::*)(const char *, int, fpreal, exint)>::value,
                "");
  static_assert(std::is_same<decltype(&OP_Parameters::setString),
                             void (OP_Parameters::*)(const UT_StringRef &, CH_StringMeaning, const char *, int,
                                                     fpreal)>::value,
                "");
  static_assert(std::is_same<decltype(&OP_Parameters::setSilentString),
                             void (OP_Parameters::*)(const UT_StringRef &, CH_StringMeaning, const char *, int,
                                                     fpreal)>::value,
                "");
  // Icons are named by C strings; boxes answer int; the colour spaces in the host's order.
  static_assert(std::is_same<decltype(&OP_Operator::getIconName), const char *(OP_Operator::*)() const>::value, "");
  static_assert(std::is_same<decltype(&OP_Operator::setIconName), void (OP_Operator::*)(const char *)>::value, "");
  static_assert(std::is_same<decltype(std::declval<const GEO_Detail &>().getBBox(nullptr)), int>::value, "");
  static_assert(std::is_same<decltype(std::declval<const GEO_Primitive &>().getBBox(nullptr)), int>::value, "");
  static_assert(UT_HSL == 0 && UT_HSV == 1 && UT_RGB == 2, "");
  // Tuples are added on the GEO detail, not on GA_Detail; errors are added from outside.
  static_assert(HasAddFloatTuple<GEO_Detail>::value && !HasAddFloatTuple<GA_Detail>::value, "");
  static_assert(std::is_same<decltype(std::declval<SOP_Node &>().addError(0, nullptr)), void>::value, "");
  static_assert(std::is_same<decltype(&UT_Ramp::rampLookup), void (UT_Ramp::*)(fpreal, float *) const>::value, "");
  // A soup's polygon iterator is made from the soup implicitly; its ++ is its base's and
  // gives the base, on which the corners are not read.
  typedef GEO_PrimPolySoup::PolygonIterator PolygonIt;
  static_assert(std::is_convertible<const GEO_PrimPolySoup &, PolygonIt>::value, "");
  static_assert(!std::is_convertible<decltype(++std::declval<PolygonIt &>()), PolygonIt &>::value, "");
  static_assert(std::is_same<decltype(std::declval<const PolygonIt &>().atEnd()), bool>::value, "");
  // The group table gives untyped groups; only the detail's calls give them typed.
  static_assert(!std::is_convertible<decltype(std::declval<GA_PrimitiveGroupTable &>().newGroup("g")),
                                     GA_PrimitiveGroup *>::value,
                "");
}

}  // namespace
