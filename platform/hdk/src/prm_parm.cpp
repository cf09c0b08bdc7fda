// Parameters of a node: their values from the template defaults, evaluation (expressions,
// variables, hard bounds), setting, enable and visibility states; ramp parameters and
// their default-key text.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include <PRM/PRM_ChoiceList.h>
#include <PRM/PRM_Default.h>
#include <PRM/PRM_ParmList.h>
#include <PRM/PRM_Range.h>
#include <PRM/PRM_RampUtils.h>
#include <PRM/PRM_SpareData.h>
#include <UT/UT_Ramp.h>

#include "hdk_detail.h"

namespace {

const char *const kBasisNames[] = {"constant", "linear", "catmull-rom", "monotonecubic", "bezier", "bspline",
                                   "hermite"};

UT_SPLINE_BASIS basisFromName(const std::string &name) {
  for (int i = 0; i < 7; ++i)
    if (name == kBasisNames[i]) return static_cast<UT_SPLINE_BASIS>(i);
  return UT_SPLINE_LINEAR;
}

bool isRamp(const PRM_Template &t) { return t.isMultiParm() && (t.getMultiType() & PRM_MULTITYPE_RAMP_MASK) != 0; }

}  // namespace

PRM_Parm::PRM_Parm(const PRM_Template *tplate) : myTemplate(tplate) {
  const int n = tplate->getVectorSize() > 0 ? tplate->getVectorSize() : 1;
  myValues.assign(n, 0.0);
  myStrings.assign(n, std::string());
  myMeanings.assign(n, CH_STRING_LITERAL);
  myEnabled.assign(n, true);
  myVisible.assign(n, true);
  if (isRamp(*tplate)) {
    const PRM_SpareData *spare = tplate->getSparePtr();
    const char *keys = nullptr;
    if (spare) keys = spare->getValue((tplate->getMultiType() & PRM_MULTITYPE_RAMP_RGB) ? "rampcolordefault"
                                                                                        : "rampfloatdefault");
    if (keys) PRM_RampUtils::getRampParmFromDefault(*this, keys);
    return;
  }
  for (int i = 0; i < n; ++i) {
    const PRM_Default *d = tplate->getDefault(i);
    if (!d) continue;
    myValues[i] = d->getFloat();
    if (d->gotString()) {
      myStrings[i] = d->getString();
      // A string default of a numeric parameter is an expression that gives its value.
      myMeanings[i] = hdk_detail::ParmAccess::isNumeric(*this) && d->getStringMeaning() == CH_STRING_LITERAL
                          ? CH_OLD_EXPRESSION
                          : d->getStringMeaning();
    }
  }
}

const char *PRM_Parm::getToken() const { return myTemplate->getToken(); }
const char *PRM_Parm::getLabel() const { return myTemplate->getLabel(); }

bool PRM_Parm::getEnableState(int comp) const {
  if (comp >= 0 && comp < static_cast<int>(myEnabled.size())) return myEnabled[comp];
  for (bool e : myEnabled)
    if (!e) return false;
  return true;
}

void PRM_Parm::setEnableState(bool thestate, int comp) {
  for (int i = 0; i < static_cast<int>(myEnabled.size()); ++i)
    if (comp < 0 || comp == i) myEnabled[i] = thestate;
}

bool PRM_Parm::getVisibleState(int comp) const {
  if (comp >= 0 && comp < static_cast<int>(myVisible.size())) return myVisible[comp];
  for (bool v : myVisible)
    if (!v) return false;
  return true;
}

void PRM_Parm::setVisibleState(bool thestate, int comp) {
  for (int i = 0; i < static_cast<int>(myVisible.size()); ++i)
    if (comp < 0 || comp == i) myVisible[i] = thestate;
}

PRM_ParmList::PRM_ParmList(const PRM_Template *templates) {
  for (int i = 0; templates && templates[i].getType() != PRM_LIST_TERMINATOR; ++i) {
    myParms.push_back(std::make_unique<PRM_Parm>(&templates[i]));
    if (const char *token = templates[i].getToken()) myIndex.emplace(token, i);
  }
}

PRM_ParmList::~PRM_ParmList() = default;

PRM_Parm *PRM_ParmList::getParmPtr(int theindex) {
  return theindex >= 0 && theindex < getEntries() ? myParms[theindex].get() : nullptr;
}

const PRM_Parm *PRM_ParmList::getParmPtr(int theindex) const {
  return theindex >= 0 && theindex < getEntries() ? myParms[theindex].get() : nullptr;
}

PRM_Parm *PRM_ParmList::getParmPtr(const UT_StringRef &theparmname) { return getParmPtr(getParmIndex(theparmname)); }

const PRM_Parm *PRM_ParmList::getParmPtr(const UT_StringRef &theparmname) const {
  return getParmPtr(getParmIndex(theparmname));
}

int PRM_ParmList::getParmIndex(const UT_StringRef &parmname) const {
  auto it = myIndex.find(parmname.toStdString());
  return it == myIndex.end() ? -1 : it->second;
}

// ---------------------------------------------------------------------------------------
// Values

namespace hdk_detail {

bool ParmAccess::isNumeric(const PRM_Parm &p) {
  const PRM_Type &t = p.getType();
  if (p.isMultiParm() || t.isSwitcher() || t.hasOrdinalType(PRM_Type::PRM_ORD_CALLBACK)) return false;
  return t.isFloatType() || t.isOrdinalType();
}

bool ParmAccess::isString(const PRM_Parm &p) { return !p.isMultiParm() && p.getType().isStringType(); }

bool ParmAccess::isMenu(const PRM_Parm &p) {
  return !p.isMultiParm() && p.getType().isOrdinalType() && p.getTemplatePtr()->getChoiceListPtr() != nullptr;
}

double ParmAccess::number(const PRM_Parm &p, int vi, double t) {
  if (vi < 0 || vi >= static_cast<int>(p.myValues.size())) return 0.0;
  double v = p.myValues[vi];
  if (p.myMeanings[vi] != CH_STRING_LITERAL && !p.myStrings[vi].empty()) {
    double e = 0;
    v = evalExpression(p.myStrings[vi], t, e) ? e : 0.0;
  }
  if (const PRM_Range *r = p.getTemplatePtr()->getRangePtr()) {
    if (r->hasParmMin() && v < r->getParmMin()) v = r->getParmMin();
    if (r->hasParmMax() && v > r->getParmMax()) v = r->getParmMax();
  }
  return v;
}

std::string ParmAccess::text(const PRM_Parm &p, int vi, double t) {
  if (vi < 0 || vi >= static_cast<int>(p.myStrings.size())) return std::string();
  if (isString(p)) {
    if (p.myMeanings[vi] == CH_STRING_LITERAL) return expandVariables(p.myStrings[vi], t);
    double e = 0;
    return evalExpression(p.myStrings[vi], t, e) ? formatNumber(e) : std::string();
  }
  if (isMenu(p)) return menuToken(p, t);
  return formatNumber(number(p, vi, t));
}

void ParmAccess::setNumber(PRM_Parm &p, int vi, double v) {
  if (vi < 0 || vi >= static_cast<int>(p.myValues.size())) return;
  if (isString(p)) {
    p.myStrings[vi] = formatNumber(v);
    p.myMeanings[vi] = CH_STRING_LITERAL;
    return;
  }
  if (const PRM_Range *r = p.getTemplatePtr()->getRangePtr()) {
    if (r->hasParmMin() && v < r->getParmMin()) v = r->getParmMin();
    if (r->hasParmMax() && v > r->getParmMax()) v = r->getParmMax();
  }
  p.myValues[vi] = v;
  p.myStrings[vi].clear();
  p.myMeanings[vi] = CH_STRING_LITERAL;
}

void ParmAccess::setText(PRM_Parm &p, int vi, const std::string &s, CH_StringMeaning meaning) {
  if (vi < 0 || vi >= static_cast<int>(p.myStrings.size())) return;
  if (isString(p) || meaning != CH_STRING_LITERAL) {
    p.myStrings[vi] = s;
    p.myMeanings[vi] = meaning;
    return;
  }
  if (isMenu(p)) {
    const PRM_Name *items = p.getTemplatePtr()->getChoiceListPtr()->choiceNamesPtr();
    for (int i = 0; items && items[i].getToken(); ++i) {
      if (s == items[i].getToken()) {
        setNumber(p, vi, i);
        return;
      }
    }
  }
  char *stop = nullptr;
  const double v = std::strtod(s.c_str(), &stop);
  if (stop && *stop == '\0' && !s.empty()) {
    setNumber(p, vi, v);
  } else {
    p.myStrings[vi] = s;
    p.myMeanings[vi] = CH_OLD_EXPRESSION;
  }
}

std::string ParmAccess::menuToken(const PRM_Parm &p, double t) {
  const PRM_ChoiceList *menu = p.getTemplatePtr()->getChoiceListPtr();
  if (!menu) return std::string();
  const double v = number(p, 0, t);
  const PRM_Name *items = menu->choiceNamesPtr();
  for (int i = 0; items && items[i].getToken(); ++i)
    if (i == v) return items[i].getToken();
  return std::string();
}

}  // namespace hdk_detail

// ---------------------------------------------------------------------------------------
// Ramps

void PRM_RampUtils::updateRampFromMultiParm(fpreal, const PRM_Parm &m, UT_Ramp *ramp, bool *time_dep,
                                            DEP_MicroNode *) {
  if (time_dep) *time_dep = false;
  if (!ramp) return;
  ramp->clearAndDestroy();
  const PRM_Template *t = m.getTemplatePtr();
  const bool rgb = (t->getMultiType() & PRM_MULTITYPE_RAMP_RGB) != 0;
  if (rgb && t->getSparePtr()) ramp->setColorType(t->getSparePtr()->getRampColorType());
  for (const auto &k : hdk_detail::ParmAccess::rampKeys(m)) {
    fpreal64 v[4] = {k.value[0], rgb ? k.value[1] : k.value[0], rgb ? k.value[2] : k.value[0], 1.0};
    ramp->addNode(k.pos, v, k.basis);
  }
}

void PRM_RampUtils::getRampParmFromDefault(PRM_Parm &ramp_parm, const char *defaults_string) {
  // "<n>pos ( p ) <n>value ( v ) <n>c ( r g b ) <n>interp ( basis )", keys numbered from 1.
  std::vector<hdk_detail::ParmAccess::RampKey> keys;
  std::istringstream in(defaults_string ? defaults_string : "");
  std::string field;
  while (in >> field) {
    std::string open;
    in >> open;
    std::vector<std::string> items;
    std::string item;
    while (in >> item && item != ")") items.push_back(item);
    size_t digits = 0;
    while (digits < field.size() && std::isdigit(static_cast<unsigned char>(field[digits]))) ++digits;
    const int index = digits ? std::atoi(field.substr(0, digits).c_str()) - 1 : -1;
    if (index < 0) continue;
    if (static_cast<int>(keys.size()) <= index) keys.resize(index + 1);
    auto &key = keys[index];
    const std::string name = field.substr(digits);
    if (name == "pos" && !items.empty()) {
      key.pos = std::strtod(items[0].c_str(), nullptr);
    } else if ((name == "value" || name == "c") && !items.empty()) {
      for (size_t c = 0; c < 4; ++c)
        key.value[c] = c < items.size() ? std::strtod(items[c].c_str(), nullptr) : (c == 3 ? 1.0 : key.value[0]);
    } else if (name == "interp" && !items.empty()) {
      key.basis = basisFromName(items[0]);
    }
  }
  hdk_detail::ParmAccess::rampKeys(ramp_parm) = keys;
}

void PRM_RampUtils::getRampDefaultString(UT_WorkBuffer &wbuf, const UT_DoubleArray &values, int tuple_size,
                                         const UT_DoubleArray *keys, const UT_StringArray *basis) {
  wbuf.clear();
  const int size = tuple_size > 0 ? tuple_size : 1;
  const exint count = values.entries() / size;
  for (exint i = 0; i < count; ++i) {
    const int n = static_cast<int>(i) + 1;
    if (i > 0) wbuf.append(' ');
    const double pos = keys && i < keys->entries() ? (*keys)(i) : (count > 1 ? double(i) / double(count - 1) : 0.0);
    wbuf.appendSprintf("%dpos ( %s ) %d%s (", n, hdk_detail::formatNumber(pos).c_str(), n,
                       size == 1 ? "value" : "c");
    for (int c = 0; c < size; ++c) wbuf.appendSprintf(" %s", hdk_detail::formatNumber(values(i * size + c)).c_str());
    wbuf.appendSprintf(" ) %dinterp ( %s )", n,
                       basis && i < basis->entries() ? (*basis)(i).c_str() : "linear");
  }
}
