// Conditionals: expressions over other parameters ("{ a == 0 } { b != x }": any brace
// group whose clauses all hold makes the condition true) that disable or hide a parameter.
#pragma once

#include <string>
#include <vector>

#include <PRM/PRM_ConditionalType.h>
#include <UT/UT_String.h>
#include <UT/UT_StringArray.h>

class PRM_Parm;
class PRM_ParmList;
class PRM_Conditional;

enum PRM_ConditionalGroupType {
  PRM_CONDGROUPTYPE_NONE,
  PRM_CONDGROUPTYPE_SINGLE,
  PRM_CONDGROUPTYPE_SWITCHER
};

class PRM_ConditionalBase {
 public:
  virtual ~PRM_ConditionalBase() {}
  virtual PRM_ConditionalGroupType groupType() const = 0;
  virtual PRM_Conditional *getConditional(PRM_ConditionalType type) = 0;
  virtual const PRM_Conditional *getConditional(PRM_ConditionalType type) const = 0;
};

class PRM_Conditional : public PRM_ConditionalBase {
 public:
  explicit PRM_Conditional(PRM_ConditionalType type = PRM_CONDTYPE_DISABLE) : myType(type) {}
  PRM_Conditional(const PRM_Conditional &other) = default;
  PRM_Conditional(const char *conditional, PRM_ConditionalType type = PRM_CONDTYPE_DISABLE)
      : myType(type), myText(conditional ? conditional : "") {}
  ~PRM_Conditional() override = default;

  PRM_ConditionalGroupType groupType() const override { return PRM_CONDGROUPTYPE_NONE; }
  PRM_ConditionalType getType() const { return myType; }
  PRM_Conditional *getConditional(PRM_ConditionalType type) override { return type == myType ? this : nullptr; }
  const PRM_Conditional *getConditional(PRM_ConditionalType type) const override {
    return type == myType ? this : nullptr;
  }

  void getStringFromList(UT_String &str) const { str = myText; }
  // True when the condition holds for the values in pl; parameters named in skip_parms
  // make their clauses hold.
  bool eval(const PRM_Parm &prm, const PRM_ParmList &pl, const UT_StringArray *skip_parms) const;

 private:
  PRM_ConditionalType myType;
  std::string myText;
};

class PRM_ConditionalGroup : public PRM_ConditionalBase {
 public:
  PRM_ConditionalGroup() = default;
  PRM_ConditionalGroup(const PRM_ConditionalGroup &other) = default;
  ~PRM_ConditionalGroup() override = default;

  PRM_ConditionalGroupType groupType() const override { return PRM_CONDGROUPTYPE_SINGLE; }
  void addConditional(const PRM_Conditional &cond) { myConditionals.push_back(cond); }
  void addConditional(const char *conditional, PRM_ConditionalType type) {
    myConditionals.emplace_back(conditional, type);
  }
  PRM_Conditional *getConditional(PRM_ConditionalType type) override;
  const PRM_Conditional *getConditional(PRM_ConditionalType type) const override;
  void clear() { myConditionals.clear(); }

 private:
  std::vector<PRM_Conditional> myConditionals;
};
