// The parameter sets of the solver, force and whitewater nodes against data files typed from
// their tables, their folder layout, and their evaluation in the test host.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include <PRM/PRM_Include.h>
#include <PRM/PRM_RampUtils.h>
#include <UT/UT_Ramp.h>

#include "force/SOP_OndrixForce.h"
#include "mesher/SOP_OndrixMesher.h"
#include "solver/SOP_OndrixSolver.h"
#include "solver/SOP_OndrixSolverAbout.h"
#include "whitewater/SOP_OndrixWhitewater.h"
#include "houdini_test_support.h"

namespace {

using Maelo_Ondrix::SOP_OndrixForce;
using Maelo_Ondrix::SOP_OndrixMesher;
using Maelo_Ondrix::SOP_OndrixSolver;
using Maelo_Ondrix::SOP_OndrixWhitewater;

// One line of a parameter table, kept as text. The fields stand in the column order of the data
// files, because readRows fills them by position. A "-" in defaults, range, menu, hide or disable
// means that the template must have nothing there, and the checks below then ask for a null
// pointer. Numbers stay text until number() reads them, so a cell can say how its value came
// about.
struct Row {
  std::string token, label, type, size, defaults, range, menu, notes, hide, disable, callback;
};

// Asks readDataRows for 11 columns and copies them by index. A new column means changing Row, the
// 11 and the initialiser together.
std::vector<Row> readRows(const std::string &file) {
  std::vector<Row> rows;
  for (const auto &f : readDataRows(file, 11))
    rows.push_back({f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7], f[8], f[9], f[10]});
  return rows;
}

// "20/255", "f(0.6)" (single precision widened) or a plain number.
double number(const std::string &s) {
  // The offset of 2 skips "f(" and strtod stops at the closing bracket. The cast to float before
  // the widening return turns 0.6 into 0.6000000238418579, which is what a float literal stored in
  // a double gives.
  if (s.rfind("f(", 0) == 0) return static_cast<float>(std::strtod(s.c_str() + 2, nullptr));
  const auto slash = s.find('/');
  // The first strtod reads the whole string but stops at the slash, so "20/255" becomes 20.0 /
  // 255.0 in double precision.
  if (slash != std::string::npos) return std::strtod(s.c_str(), nullptr) / std::strtod(s.c_str() + slash + 1, nullptr);
  return std::strtod(s.c_str(), nullptr);
}

// Looks for a whole word in the space-separated notes, so a flag word that is only part of a
// longer note does not count.
bool has(const std::string &notes, const std::string &word) {
  for (const auto &w : split(notes, ' '))
    if (w == word) return true;
  return false;
}

// A type that carries nothing but the no-refresh behaviour. typeOf combines it with PRM_STRING_E
// for the word "text".
PRM_Type textFlag() {
  typedef PRM_Type T;
  return PRM_Type(T::PRM_BEHAVIOR_NOREFRESH);
}

// Turns the type word of a row into the type without its flags; compareWithRows adds those from
// the notes. An unknown word gives PRM_LIST_TERMINATOR, which no counted template can have, so a
// misspelt word fails the type comparison. The two ramp words are missing here because ramps are
// sent to checkRamp first.
PRM_Type typeOf(const std::string &word) {
  static const std::map<std::string, PRM_Type> types = {
      {"float", PRM_FLT_J},      {"int", PRM_INT_J},         {"toggle", PRM_TOGGLE},  {"menu", PRM_ORD},
      {"vector", PRM_XYZ_J},     {"colour", PRM_RGB_J},      {"heading", PRM_HEADING}, {"button", PRM_CALLBACK},
      {"string", PRM_STRING},    {"directory", PRM_DIRECTORY_E}, {"text", PRM_STRING_E | textFlag()},
      {"file", PRM_FILE_E},
      {"tabs", PRM_SWITCHER},    {"folder", PRM_SWITCHER},
  };
  auto it = types.find(word);
  return it == types.end() ? PRM_LIST_TERMINATOR : it->second;
}

using Callbacks = std::map<std::string, PRM_CallbackFunc>;

// Ties the names in the callback column to the node's static functions. compareWithRows expects a
// null callback for a name that is not found, which is how "-" works, so a new button needs an
// entry here as well as in the data file.
const Callbacks &solverCallbacks() {
  static const Callbacks table = {
      {"onResetSimulation", &SOP_OndrixSolver::onResetSimulation},
      {"onApplyPhysicsPreset", &SOP_OndrixSolver::onApplyPhysicsPreset},
      {"onCacheToDisk", &SOP_OndrixSolver::onCacheToDisk},
      {"onClearCache", &SOP_OndrixSolver::onClearCache},
      {"onFlushCache", &SOP_OndrixSolver::onFlushCache},
      {"onOpenManual", &SOP_OndrixSolver::onOpenManual},
      {"onCopySystemInfo", &SOP_OndrixSolver::onCopySystemInfo},
  };
  return table;
}

// A table of its own, since onCacheToDisk and onClearCache are also names in the solver's table
// but must lead to this node's functions.
const Callbacks &whitewaterCallbacks() {
  static const Callbacks table = {
      {"onResetWhitewater", &SOP_OndrixWhitewater::onResetWhitewater},
      {"onCacheToDisk", &SOP_OndrixWhitewater::onCacheToDisk},
      {"onClearCache", &SOP_OndrixWhitewater::onClearCache},
      {"onFlushWwCache", &SOP_OndrixWhitewater::onFlushWwCache},
  };
  return table;
}

// The mesher has two buttons with callbacks; their names again resolve to its own functions.
const Callbacks &mesherCallbacks() {
  static const Callbacks table = {
      {"onCacheToDisk", &SOP_OndrixMesher::onCacheToDisk},
      {"onClearCache", &SOP_OndrixMesher::onClearCache},
  };
  return table;
}

// The node type whose templates a data file describes, with its button callbacks.
struct NodeKind {
  // Used by checkRamp alone, which creates a node of this type to read the stored ramp keys.
  const char *type;
  // Held by reference, so the map must live as long as the comparison. The tables above are
  // static, and the empty map of the force test is a temporary that lasts until its
  // compareWithRows call has returned.
  const Callbacks &callbacks;
};

// Reads a range cell of five words: low value, its kind, a separator, high value, its kind. With
// "0.002 hard .. 1 soft" the template must have a hard minimum of 0.002 and no hard maximum, with
// 1 as the upper end of its slider. The separator is read only to be skipped.
void checkRange(const PRM_Template &t, const Row &r) {
  if (r.range == "-") {
    EXPECT_EQ(t.getRangePtr(), nullptr);
    return;
  }
  const PRM_Range *range = t.getRangePtr();
  ASSERT_NE(range, nullptr);
  std::istringstream in(r.range);
  std::string lo, loKind, dots, hi, hiKind;
  in >> lo >> loKind >> dots >> hi >> hiKind;
  EXPECT_EQ(range->hasParmMin(), loKind == "hard");
  EXPECT_EQ(range->hasParmMax(), hiKind == "hard");
  // A hard bound is compared with the parameter's own limit and any other with the slider's end.
  // The comparison is exact, so a bound given as a float literal has to be written with f() in the
  // table.
  EXPECT_EQ(loKind == "hard" ? range->getParmMin() : range->getUIMin(), number(lo));
  EXPECT_EQ(hiKind == "hard" ? range->getParmMax() : range->getUIMax(), number(hi));
}

// Compares a menu cell of the form token:label|token:label with the choice list, item by item and
// in order.
void checkMenu(const PRM_Template &t, const Row &r) {
  if (r.menu == "-") {
    EXPECT_EQ(t.getChoiceListPtr(), nullptr);
    return;
  }
  const PRM_ChoiceList *menu = t.getChoiceListPtr();
  ASSERT_NE(menu, nullptr);
  EXPECT_EQ(menu->getType(), PRM_CHOICELIST_SINGLE);
  const auto items = split(r.menu, '|');
  const PRM_Name *names = menu->choiceNamesPtr();
  for (size_t i = 0; i < items.size(); ++i) {
    // The split is at the first colon, so a label may contain colons but a token may not.
    const auto colon = items[i].find(':');
    // A null token ends the list of names. Stopping here keeps the loop from reading beyond a menu
    // that is shorter than the row.
    ASSERT_NE(names[i].getToken(), nullptr);
    EXPECT_EQ(names[i].getToken(), items[i].substr(0, colon));
    EXPECT_STREQ(names[i].getLabel(), items[i].substr(colon + 1).c_str());
  }
  // The name after the last expected item must be the terminator, which catches a menu with more
  // items than the row.
  EXPECT_EQ(names[items.size()].getToken(), nullptr);
}

void checkConditionals(const PRM_Template &t, const Row &r) {
  // Hide and disable go through the same steps: "-" asks for no conditional of that type, anything
  // else must equal the text the conditional gives back for its list.
  for (auto [type, text] : {std::make_pair(PRM_CONDTYPE_HIDE, r.hide), std::make_pair(PRM_CONDTYPE_DISABLE, r.disable)}) {
    const PRM_Conditional *c = t.getConditionalPtr(type);
    if (text == "-") {
      EXPECT_EQ(c, nullptr);
      continue;
    }
    ASSERT_NE(c, nullptr);
    UT_String s;
    c->getStringFromList(s);
    EXPECT_EQ(s.toStdString(), text);
  }
  // A row with both conditions expects them in a group of type SINGLE, a row with disable alone a
  // group of type NONE. The base pointer can be used without a test of its own, since the loop
  // above has already returned if an expected conditional was null.
  if (r.hide != "-" && r.disable != "-")
    EXPECT_EQ(t.getConditionalBasePtr()->groupType(), PRM_CONDGROUPTYPE_SINGLE);
  else if (r.disable != "-")
    EXPECT_EQ(t.getConditionalBasePtr()->groupType(), PRM_CONDGROUPTYPE_NONE);
}

// The default keys a ramp's spare data gives, read back through a UT_Ramp.
void checkRamp(const PRM_Template &t, const Row &r, const char *nodeType) {
  // The word "ramp" stands for a colour ramp and "float_ramp" for a scalar one. The choice decides
  // the multi-parameter type, the spare data key and the form of each key below.
  const bool rgb = r.type == "ramp";
  EXPECT_TRUE(t.isMultiParm());
  EXPECT_EQ(t.getMultiType(), rgb ? PRM_MULTITYPE_RAMP_RGB : PRM_MULTITYPE_RAMP_FLT);
  EXPECT_EQ(t.getMultiParmTemplate(), nullptr);
  EXPECT_EQ(t.getRangePtr(), nullptr);
  const auto keys = split(r.defaults, '|');
  ASSERT_NE(t.getDefault(0), nullptr);
  // A ramp's own default is its number of keys, so a row with three keys expects 3.
  EXPECT_EQ(t.getDefault(0)->getFloat(), static_cast<double>(keys.size()));

  const PRM_SpareData *spare = t.getSparePtr();
  ASSERT_NE(spare, nullptr);
  EXPECT_NE(spare->getValue(rgb ? "rampcolordefault" : "rampfloatdefault"), nullptr);
  EXPECT_STREQ(spare->getValue("rampshowcontrolsdefault"), "0");
  if (rgb) EXPECT_EQ(spare->getRampColorType(), UT_RGB);

  // The spare data holds the keys as text. A parameter built from the template alone and read into
  // a UT_Ramp shows what that text really produces, without a node.
  PRM_Parm parm(&t);
  UT_Ramp ramp;
  PRM_RampUtils::updateRampFromMultiParm(0, parm, &ramp);
  ASSERT_EQ(ramp.getNodeCount(), static_cast<int>(keys.size()));
  // A colour key is written position:r,g,b and a scalar key position:value:basis. The expected
  // numbers are cast to float, because the ramp's nodes are compared in single precision here.
  for (size_t i = 0; i < keys.size(); ++i) {
    const auto f = split(keys[i], ':');
    const UT_ColorNode *node = ramp.getNode(static_cast<int>(i));
    EXPECT_EQ(node->t, static_cast<float>(number(f[0]))) << r.token << " key " << i;
    if (rgb) {
      const auto c = split(f[1], ',');
      EXPECT_EQ(node->rgba.r, static_cast<float>(number(c[0])));
      EXPECT_EQ(node->rgba.g, static_cast<float>(number(c[1])));
      EXPECT_EQ(node->rgba.b, static_cast<float>(number(c[2])));
      // Colour keys name no basis in the table; they must all be linear.
      EXPECT_EQ(node->basis, UT_SPLINE_LINEAR);
    } else {
      // A scalar ramp's value is read from the red channel of the node.
      EXPECT_EQ(node->rgba.r, static_cast<float>(number(f[1])));
      // Any basis word other than monotonecubic expects a linear key.
      EXPECT_EQ(node->basis, f[2] == "monotonecubic" ? UT_SPLINE_MONOTONECUBIC : UT_SPLINE_LINEAR);
    }
  }
  // The key values themselves are kept to double precision (0.6f stays 0.6000000238418579).
  const auto stored = hdk_test_host::rampKeys(*hdk_test_host::createNode(nodeType, "ramp_probe"), r.token.c_str());
  ASSERT_EQ(stored.size(), keys.size());
  // Positions are compared without a cast to float, so a key written 0.6 and one written f(0.6)
  // are different here although they pass the float comparison above alike.
  for (size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(stored[i].pos, number(split(keys[i], ':')[0]));
}

// Reads the defaults cell by its form: "-" for none, <about> for the generated text, otherwise one
// part per component, separated by semicolons. The row's type or the part's first character then
// tells a tab, a quoted string, an expression and a plain number apart.
void checkDefaults(const PRM_Template &t, const Row &r) {
  if (r.defaults == "-") {
    EXPECT_EQ(t.getFactoryDefaults(), nullptr);
    return;
  }
  if (r.defaults == "<about>") {
    ASSERT_NE(t.getDefault(0), nullptr);
    EXPECT_EQ(std::string(t.getDefault(0)->getString()), Maelo_Ondrix::defaultAboutInfoText());
    // rfind from position 0 gives 0 only when the text starts with these words. The comparison
    // above has the same function on both sides and would accept any text, so this fixes at least
    // its beginning.
    EXPECT_EQ(Maelo_Ondrix::defaultAboutInfoText().rfind("Plugin Version : Maelo Ondrix v", 0), 0u);
    return;
  }
  const auto parts = split(r.defaults, ';');
  // A vector of three needs three parts. For tabs and folders the vector size is the number of
  // tabs, so they have one part per tab.
  ASSERT_EQ(static_cast<int>(parts.size()), t.getVectorSize());
  for (size_t i = 0; i < parts.size(); ++i) {
    const PRM_Default *d = t.getDefault(static_cast<int>(i));
    ASSERT_NE(d, nullptr);
    const std::string &p = parts[i];
    if (r.type == "tabs" || r.type == "folder") {
      // A tab is written label:count and split at the last colon, so its label may contain colons.
      // The count is held in the float of the default.
      const auto colon = p.rfind(':');
      EXPECT_STREQ(d->getString(), p.substr(0, colon).c_str());
      EXPECT_EQ(d->getFloat(), number(p.substr(colon + 1)));
    } else if (p.front() == '"') {
      // Drops the first and last character, the quotes, so "" expects an empty string and not a
      // missing one.
      EXPECT_STREQ(d->getString(), p.substr(1, p.size() - 2).c_str());
      EXPECT_EQ(d->getStringMeaning(), CH_STRING_LITERAL);
    } else if (p.front() == '=') {
      // An expression is written =text|value. For "=$F|1" the bar is at index 3, so the expression
      // is the two characters "$F" and the float stored beside it must be 1.
      const auto bar = p.find('|');
      EXPECT_STREQ(d->getString(), p.substr(1, bar - 1).c_str());
      EXPECT_EQ(d->getStringMeaning(), CH_OLD_EXPRESSION);
      EXPECT_EQ(d->getFloat(), number(p.substr(bar + 1)));
    } else {
      EXPECT_EQ(d->getFloat(), number(p)) << "component " << i;
      // A plain number must not carry a string too, or it would be a default of another kind with
      // the same float.
      EXPECT_FALSE(d->gotString());
    }
  }
}

// Compares array and rows index by index, so the order of a data file is part of what is tested.
// An ASSERT inside one of the check functions leaves only that function; the remaining checks and
// rows still run.
void compareWithRows(const PRM_Template *templates, const std::vector<Row> &rows, const NodeKind &kind) {
  // Must come first and must stop the comparison: the loop indexes the templates by row number,
  // and the last line reads the entry after them.
  ASSERT_EQ(PRM_Template::countTemplates(templates), static_cast<int>(rows.size()));
  for (size_t i = 0; i < rows.size(); ++i) {
    const PRM_Template &t = templates[i];
    const Row &r = rows[i];
    SCOPED_TRACE(r.token);
    EXPECT_STREQ(t.getToken(), r.token.c_str());
    EXPECT_STREQ(t.getLabel(), r.label.c_str());
    EXPECT_EQ(t.getVectorSize(), std::atoi(r.size.c_str()));
    EXPECT_EQ(t.getHelpText(), nullptr);
    EXPECT_EQ(t.getParmGroup(), 1);
    if (r.type == "ramp" || r.type == "float_ramp") {
      // A ramp's type, default, range and spare data differ in kind from those of other entries,
      // so checkRamp looks at them itself and the general checks are passed over.
      checkRamp(t, r, kind.type);
      continue;
    }
    // The flags are added to the base type and the result is compared as a whole, so a flag the
    // notes do not mention fails just as a missing one does.
    PRM_Type expected = typeOf(r.type);
    if (has(r.notes, "joined")) expected |= PRM_TYPE_JOIN_NEXT;
    if (has(r.notes, "hidden")) expected |= PRM_TYPE_INVISIBLE;
    if (has(r.notes, "nocook")) expected |= PRM_TYPE_NOCOOK;
    EXPECT_TRUE(t.getType() == expected) << "type word " << r.type;
    EXPECT_FALSE(t.isMultiParm());
    checkDefaults(t, r);
    checkRange(t, r);
    checkMenu(t, r);
    checkConditionals(t, r);
    const auto cb = kind.callbacks.find(r.callback);
    EXPECT_EQ(t.getCallback().getCallback(), cb == kind.callbacks.end() ? nullptr : cb->second);
    const PRM_SpareData *spare = t.getSparePtr();
    // The collapsible mark is one shared object of the HDK, so it is recognised by its address and
    // not by its content.
    if (has(r.notes, "collapsible")) {
      EXPECT_EQ(spare, &PRM_SpareData::groupTypeCollapsible);
    } else if (r.notes.rfind("editorlines=", 0) == 0) {
      ASSERT_NE(spare, nullptr);
      EXPECT_STREQ(spare->getValue("editor"), "1");
      // The 12 is the length of "editorlines=". For the notes "editorlines=8 nocook" the first
      // word is taken and "8" is left. The note has to come first in its cell, because the branch
      // is chosen by how the notes begin.
      EXPECT_STREQ(spare->getValue("editorlines"), split(r.notes, ' ').front().substr(12).c_str());
    } else {
      // Spare data on an entry whose notes do not announce it is a failure.
      EXPECT_EQ(spare, nullptr);
    }
  }
  EXPECT_EQ(templates[rows.size()].getType(), PRM_LIST_TERMINATOR);
}

using HoudiniParms = HoudiniSession;

TEST_F(HoudiniParms, SolverTemplatesMatchTheTables) {
  PRM_Template *templates = SOP_OndrixSolver::buildTemplates();
  // The same pointer from a second call shows that the array is built once and shared.
  EXPECT_EQ(templates, SOP_OndrixSolver::buildTemplates());
  const auto rows = readRows("solver_parms.tsv");
  // The fixed count catches an entry dropped from the array and the table at once, which the
  // comparison between the two would accept.
  ASSERT_EQ(rows.size(), 178u);  // 178 parameters and the terminator: 179 entries
  compareWithRows(templates, rows, {"maelo::ondrix_solver", solverCallbacks()});
}

TEST_F(HoudiniParms, ForceTemplatesMatchTheTable) {
  PRM_Template *templates = SOP_OndrixForce::buildTemplates();
  EXPECT_EQ(templates, SOP_OndrixForce::buildTemplates());
  const auto rows = readRows("force_parms.tsv");
  ASSERT_EQ(rows.size(), 35u);
  // The empty map makes every callback be expected as null.
  compareWithRows(templates, rows, {"maelo::ondrix_force", Callbacks()});
  // An empty path means the top level, so this node must have no folders at all.
  for (const auto &[token, folder] : hdk_test_host::folderOf(templates)) EXPECT_EQ(folder, "") << token;
}

// Every token's folder as the host lays the array out: the nine tabs by their counts
// (168 entries), the collapsible folder's 7 entries after the 30th Whitewater entry.
TEST_F(HoudiniParms, SolverEntriesSitInTheirFolders) {
  // One run of neighbouring entries. The first and last tokens fix its borders, so an entry moved
  // from one tab to the next shows even when the counts still add up.
  struct Folder {
    std::string path;
    int count;
    const char *first;
    const char *last;
  };
  const std::vector<Folder> folders = {
      {"", 3, "enable", "solver_tabs"},
      {"Main", 22, "physics_preset", "info_telemetry"},
      {"Sourcing", 17, "use_input_source", "sink_kills_ww"},
      {"FLIP", 13, "min_substeps", "st_curvature_smooth"},
      {"Whitewater", 30, "enable_ww", "air_advect_folder"},
      {"Whitewater/Air Advect (Waterfall / Mist Billow)", 7, "enable_air_advect", "air_pressure_iters"},
      {"Forces", 12, "force_gravity_sep", "vdb_vel_blend"},
      {"Mesh", 24, "mesh_sep", "vel_smooth_visualize"},
      {"Visualization", 21, "vp_vis_sep", "ww_color_ramp"},
      {"Output", 25, "output_mode_sep", "cache_flush"},
      {"About", 4, "about_sep", "about_copy_sysinfo"},
  };
  const PRM_Template *templates = SOP_OndrixSolver::buildTemplates();
  const auto folderOf = hdk_test_host::folderOf(templates);
  // Start of the current run in the flat array. The three top-level entries take 0 to 2, Main with
  // 22 takes 3 to 24, and Sourcing begins at 25.
  int index = 0;
  int inTabs = 0;
  for (const Folder &f : folders) {
    SCOPED_TRACE(f.path);
    EXPECT_STREQ(templates[index].getToken(), f.first);
    EXPECT_STREQ(templates[index + f.count - 1].getToken(), f.last);
    for (int i = 0; i < f.count; ++i) EXPECT_EQ(folderOf.at(templates[index + i].getToken()), f.path);
    // Leaves out the top level and the nested folder, whose path contains a slash: 178 - 3 - 7 =
    // 168. The tab counts do not include what lies inside a nested folder.
    if (!f.path.empty() && f.path.find('/') == std::string::npos) inTabs += f.count;
    index += f.count;
  }
  EXPECT_EQ(inTabs, 168);
  EXPECT_EQ(index + 1, 179);
  EXPECT_EQ(templates[index].getType(), PRM_LIST_TERMINATOR);
}

// A fresh node of type nodeType evaluates every row of file to its default; paths with $HIP
// and $F4 expanded at time 0 (frame 1, four digits).
void expectFreshDefaults(const char *nodeType, const std::string &file) {
  // The node is created before HIP is set. That works because the paths are expanded when they are
  // evaluated and not when the node is made.
  OP_Node *node = hdk_test_host::createNode(nodeType, "fresh");
  const std::string hip = "/tmp/hdk_hip";
  hdk_test_host::setVariable("HIP", hip);
  for (const Row &r : readRows(file)) {
    SCOPED_TRACE(r.token);
    // Entries without a value, tabs and both kinds of ramp have no single value to evaluate;
    // searching for "ramp" finds both ramp words.
    if (r.defaults == "-" || r.type == "tabs" || r.type == "folder" || r.type.find("ramp") != std::string::npos)
      continue;
    UT_String text;
    node->evalString(text, r.token.c_str(), 0, 0);
    if (r.defaults == "<about>") {
      EXPECT_EQ(text.toStdString(), Maelo_Ondrix::defaultAboutInfoText());
    } else if (r.type == "directory" || r.type == "file") {
      std::string want = r.defaults.substr(1, r.defaults.size() - 2);
      // Every directory or file default has to contain $HIP: without it find returns npos and
      // replace throws, which fails the test.
      want.replace(want.find("$HIP"), 4, hip);
      const auto frame = want.find("$F4");
      if (frame != std::string::npos) want.replace(frame, 3, "0001");
      EXPECT_EQ(text.toStdString(), want);
    } else if (r.type == "string" || r.type == "text") {
      // The table keeps the quotes, so they are put around the evaluated text and not stripped
      // from the cell.
      EXPECT_EQ("\"" + text.toStdString() + "\"", r.defaults);
    } else {
      const auto parts = split(r.defaults, ';');
      for (size_t i = 0; i < parts.size(); ++i) {
        const std::string &p = parts[i];
        // For an expression the number after the bar is what it must evaluate to in a fresh scene.
        // checkDefaults compares the same number with the float stored in the template.
        const double expected = p.front() == '=' ? number(p.substr(p.find('|') + 1)) : number(p);
        EXPECT_EQ(node->evalFloat(r.token.c_str(), static_cast<int>(i), 0), expected);
      }
    }
  }
}

// The template tests compare what is stored. This one goes through a node's evaluation, so
// expressions and path variables are really resolved.
TEST_F(HoudiniParms, FreshNodesEvaluateToTheirDefaults) {
  expectFreshDefaults("maelo::ondrix_solver", "solver_parms.tsv");
  expectFreshDefaults("maelo::ondrix_mesher", "mesher_parms.tsv");
}

TEST_F(HoudiniParms, MesherTemplatesMatchTheTableAndSitInFiveFolders) {
  PRM_Template *templates = SOP_OndrixMesher::buildTemplates();
  EXPECT_EQ(templates, SOP_OndrixMesher::buildTemplates());
  const auto rows = readRows("mesher_parms.tsv");
  ASSERT_EQ(rows.size(), 55u);  // 55 parameters and the terminator: 56 entries
  compareWithRows(templates, rows, {"maelo::ondrix_mesher", mesherCallbacks()});

  const std::pair<const char *, int> folders[] = {
      {"", 2}, {"Main", 4}, {"Mesher", 19}, {"Smoothing", 14}, {"Visualization", 8}, {"Output", 8}};
  const auto folderOf = hdk_test_host::folderOf(templates);
  // Runs on across the folders: the top level has entries 0 and 1, Main 2 to 5, Mesher 6 to 24,
  // and so on until 55.
  int index = 0;
  for (const auto &[folder, count] : folders)
    for (int i = 0; i < count; ++i, ++index) EXPECT_EQ(folderOf.at(templates[index].getToken()), folder) << index;
  EXPECT_EQ(index, 55);
}

TEST_F(HoudiniParms, HardBoundsClampSoftBoundsDoNot) {
  OP_Node *node = create("maelo::ondrix_solver");
  node->setFloat("dx", 0, 0, 0.001);
  node->setInt("max_ww_particles", 0, 0, 50);
  node->setInt("start_frame", 0, 0, -5);
  node->setFloat("collider_offset", 0, 0, 3.5);
  // dx was set to 0.001 and comes back as its hard minimum 0.002; max_ww_particles rises from 50
  // to 100000. The other two values come back as they were set, since their bounds are soft.
  EXPECT_EQ(node->evalFloat("dx", 0, 0), 0.002);
  EXPECT_EQ(node->evalInt("max_ww_particles", 0, 0), 100000);
  EXPECT_EQ(node->evalInt("start_frame", 0, 0), -5);
  EXPECT_EQ(node->evalFloat("collider_offset", 0, 0), 3.5);
}

TEST_F(HoudiniParms, CacheDefaultsFollowTheSceneAndHip) {
  OP_Node *node = create("maelo::ondrix_solver");
  // Set after the node exists, so the values below can only be right if the defaults are evaluated
  // at the time of the query.
  hdk_test_host::setSceneRange(1001, 1100);
  EXPECT_EQ(node->evalInt("cache_range", 0, 0), 1001);
  EXPECT_EQ(node->evalInt("cache_range", 1, 0), 1100);
  // The third component is the step, which does not depend on the scene range.
  EXPECT_EQ(node->evalInt("cache_range", 2, 0), 1);

  // Written as UTF-8 bytes, so the string does not depend on how the compiler reads the source.
  // The expansion of $HIP must pass such bytes through unchanged.
  const std::string project = "/tmp/\xD0\x9F\xD1\x80\xD0\xBE\xD0\xB5\xD0\xBA\xD1\x82";  // "Проект"
  hdk_test_host::setVariable("HIP", project);
  UT_String dir;
  node->evalString(dir, "cache_dir", 0, 0);
  EXPECT_EQ(dir.toStdString(), project + "/cache/ondrix");
}

TEST_F(HoudiniParms, ColourEntriesShowForTheirModeAndWhitewaterScalesFollowTheSwitches) {
  OP_Node *node = create("maelo::ondrix_solver");
  using hdk_test_host::isParmEnabled;
  using hdk_test_host::isParmVisible;
  // A fresh node colours by speed, so the vorticity entries are hidden and the speed entries
  // shown.
  for (const char *t : {"color_vort_min", "color_vort_max", "vorticity_color_ramp"}) EXPECT_FALSE(isParmVisible(*node, t));
  for (const char *t : {"color_speed_min", "color_speed_max", "speed_color_ramp"}) EXPECT_TRUE(isParmVisible(*node, t));
  // Whitewater colours: the state colours for the default state mode, not the ramp.
  EXPECT_TRUE(isParmVisible(*node, "ww_spray_color"));
  EXPECT_FALSE(isParmVisible(*node, "ww_color_ramp"));
  EXPECT_FALSE(isParmVisible(*node, "physics_preset"));

  // Mode 3 swaps the two groups. Visibility and enabling are separate conditions, so both are
  // asked for the entries that appear.
  node->setInt("color_mode", 0, 0, 3);
  for (const char *t : {"color_vort_min", "color_vort_max", "vorticity_color_ramp"}) {
    EXPECT_TRUE(isParmVisible(*node, t));
    EXPECT_TRUE(isParmEnabled(*node, t));
  }
  for (const char *t : {"color_speed_min", "speed_color_ramp"}) EXPECT_FALSE(isParmVisible(*node, t));

  const char *scales[] = {"ww_emission_scale", "ww_bubbles_scale", "ww_foam_scale", "ww_spray_scale",
                          "ww_random_seed"};
  // Whitewater is off on a fresh node, which greys out all five entries.
  for (const char *t : scales) EXPECT_FALSE(isParmEnabled(*node, t)) << t;
  node->setInt("enable_ww", 0, 0, 1);
  // Switching whitewater on enables four of the five; ww_spray_scale stays disabled, so its
  // condition needs more than enable_ww.
  for (const char *t : scales) EXPECT_EQ(isParmEnabled(*node, t), std::string(t) != "ww_spray_scale") << t;
  // With enable_ww still on, switching the node itself off must disable all of them again.
  node->setInt("enable", 0, 0, 0);
  for (const char *t : scales) EXPECT_FALSE(isParmEnabled(*node, t)) << t;
}

TEST_F(HoudiniParms, WhitewaterTemplatesMatchTheTable) {
  PRM_Template *templates = SOP_OndrixWhitewater::buildTemplates();
  EXPECT_EQ(templates, SOP_OndrixWhitewater::buildTemplates());
  const auto rows = readRows("whitewater_parms.tsv");
  ASSERT_EQ(rows.size(), 82u);  // 82 parameters and the terminator: 83 entries
  compareWithRows(templates, rows, {"maelo::ondrix_whitewater", whitewaterCallbacks()});
}

// The seven tabs by their counts (74 entries), the collapsible folder's 5 entries after
// inherit_solver_time_scale, info_telemetry back in Main after them.
TEST_F(HoudiniParms, WhitewaterEntriesSitInTheirFolders) {
  // Runs in array order, not one entry per folder. Main appears twice, because the entries of its
  // nested folder lie between its own: Main has 3 to 10, the nested folder 11 to 15 and Main again
  // 16.
  const std::vector<std::pair<std::string, int>> runs = {
      {"", 3},           {"Main", 8},          {"Main/External Input Settings", 5}, {"Main", 1},
      {"Emission", 19},  {"Lookdev", 9},       {"Air Advect", 8},                   {"Collider", 5},
      {"Visualization", 8}, {"Output", 16},
  };
  const PRM_Template *templates = SOP_OndrixWhitewater::buildTemplates();
  const auto folderOf = hdk_test_host::folderOf(templates);
  int index = 0;
  for (const auto &[path, count] : runs)
    for (int i = 0; i < count; ++i, ++index) EXPECT_EQ(folderOf.at(templates[index].getToken()), path) << index;
  EXPECT_EQ(index, 82);
  EXPECT_STREQ(templates[10].getToken(), "ext_input_folder");
  EXPECT_STREQ(templates[9].getToken(), "inherit_solver_time_scale");
  EXPECT_STREQ(templates[16].getToken(), "info_telemetry");
  EXPECT_EQ(templates[index].getType(), PRM_LIST_TERMINATOR);
}

// Every attribute a template shows, one line per entry: what the tables above do not spell
// out as well (name expression flags, all spare data, multi-parameter offsets), so that a
// change to how the arrays are put together shows as a changed line.
std::string dumpTemplates(const PRM_Template *templates) {
  // 17 significant digits tell any two doubles apart, so 0.6 and a widened 0.6f give different
  // lines in the dump.
  auto num = [](double v) {
    char buf[32];
    std::snprintf(buf, sizeof(buf), "%.17g", v);
    return std::string(buf);
  };
  // Strings are quoted and a null pointer is not, so a missing text, an empty one and the word
  // null all look different.
  auto text = [](const char *s) { return s ? "\"" + std::string(s) + "\"" : std::string("null"); };
  std::ostringstream out;
  for (int i = 0; templates[i].getType() != PRM_LIST_TERMINATOR; ++i) {
    const PRM_Template &t = templates[i];
    const PRM_Type &y = t.getType();
    // std::hex stays in force on the stream until it is changed, so std::dec has to follow the
    // type fields; otherwise the sizes and all later counts would be printed in hexadecimal too.
    out << i << ' ' << t.getToken() << " label=" << text(t.getLabel())
        << " expr=" << (t.getNamePtr() ? t.getNamePtr()->getExpressionFlag() : -1) << " type=" << std::hex
        << y.getBasicType() << '.' << y.getFloatType() << '.' << y.getOrdinalType() << '.' << y.getStringType() << '.'
        << y.getDataType() << '.' << y.getPathType() << '.' << y.getChannelType() << '.' << y.getInterfaceType() << '.'
        << y.getBehaviorType() << std::dec << " size=" << t.getVectorSize() << " group=" << t.getParmGroup()
        << " help=" << text(t.getHelpText());
    if (t.isMultiParm())
      out << " multi=" << t.getMultiType() << '/' << num(t.getMultiStartOffset()) << '/'
          << (t.getMultiParmTemplate() ? "templates" : "none");
    out << " defaults=";
    if (!t.getFactoryDefaults()) out << '-';
    // The defaults have no stored length here; the first null getDefault ends the list.
    for (int d = 0; t.getFactoryDefaults() && t.getDefault(d); ++d) {
      const PRM_Default *v = t.getDefault(d);
      // The about text includes the plugin's version, so a marker is written in its place and the
      // stored dump need not change with it. gotString comes first because a null pointer must not
      // be compared with a std::string.
      const bool about = v->gotString() && v->getString() == Maelo_Ondrix::defaultAboutInfoText();
      out << (d ? "," : "") << num(v->getFloat()) << ':' << (about ? "<about>" : text(v->getString())) << ':'
          << v->getStringMeaning();
    }
    out << " range=";
    if (const PRM_Range *r = t.getRangePtr())
      out << r->hasParmMin() << ':' << num(r->getParmMin()) << ':' << num(r->getUIMin()) << ".." << r->hasParmMax()
          << ':' << num(r->getParmMax()) << ':' << num(r->getUIMax());
    else
      out << '-';
    out << " menu=";
    if (const PRM_ChoiceList *m = t.getChoiceListPtr()) {
      out << m->getType();
      for (const PRM_Name *n = m->choiceNamesPtr(); n->getToken(); ++n)
        out << '|' << n->getToken() << ':' << text(n->getLabel()) << ':' << n->getExpressionFlag();
    } else {
      out << '-';
    }
    out << " callback=" << (t.getCallback().getCallback() ? "set" : "-") << " spare=";
    const PRM_SpareData *spare = t.getSparePtr();
    if (!spare) {
      out << '-';
    } else if (spare == &PRM_SpareData::groupTypeCollapsible) {
      out << "collapsible";
    } else {
      // The number of entries is written as well as the known keys, so spare data under a key not
      // in this list still changes the line.
      out << spare->entries();
      for (const char *k : {"editor", "editorlines", "rampcolordefault", "rampfloatdefault", "rampbasisdefault",
                            "rampshowcontrolsdefault", "rampcolortype"})
        if (spare->getValue(k)) out << '|' << k << '=' << text(spare->getValue(k));
    }
    out << " conditions=";
    if (const PRM_ConditionalBase *c = t.getConditionalBasePtr()) {
      out << c->groupType();
      for (auto type : {PRM_CONDTYPE_HIDE, PRM_CONDTYPE_DISABLE}) {
        // Stays "-" when there is no conditional of this type, which keeps hide and disable at
        // fixed places in the line.
        UT_String s("-");
        if (const PRM_Conditional *one = t.getConditionalPtr(type)) one->getStringFromList(s);
        out << '|' << s.toStdString();
      }
    } else {
      out << '-';
    }
    out << '\n';
  }
  return out.str();
}

// The three nodes' arrays against their dumps in the data folder. On a difference the
// current dump is written beside the test as <file>.actual for review.
TEST_F(HoudiniParms, TemplateListsMatchTheirDumps) {
  const std::pair<const char *, PRM_Template *> nodes[] = {
      {"solver_templates.txt", SOP_OndrixSolver::buildTemplates()},
      {"whitewater_templates.txt", SOP_OndrixWhitewater::buildTemplates()},
      {"mesher_templates.txt", SOP_OndrixMesher::buildTemplates()},
  };
  for (const auto &[file, templates] : nodes) {
    SCOPED_TRACE(file);
    std::ifstream in(std::string(ONDRIX_HOUDINI_TEST_DATA) + "/" + file);
    std::stringstream expected;
    // A dump that cannot be opened leaves this empty. It then counts as a difference, and the
    // current dump is written for it too.
    expected << in.rdbuf();
    const std::string actual = dumpTemplates(templates);
    if (actual == expected.str()) continue;
    // Written before the lines are compared, since the ASSERT below leaves the test at the first
    // line that differs. The nodes after it are then not compared in that run.
    std::ofstream(std::string(file) + ".actual") << actual;
    const auto want = split(expected.str(), '\n');
    const auto got = split(actual, '\n');
    // Only the lines both dumps have are compared, so that the first difference is named by its
    // line. Lines added or missing at the end show in the sizes afterwards.
    for (size_t i = 0; i < std::min(want.size(), got.size()); ++i) ASSERT_EQ(got[i], want[i]) << "line " << i + 1;
    EXPECT_EQ(got.size(), want.size());
  }
}

TEST_F(HoudiniParms, WhitewaterInputLabels) {
  const OP_Node *node = create("maelo::ondrix_whitewater");
  EXPECT_STREQ(node->inputLabel(0), "Ondrix Solver / FLIP Points or VDBs");
  EXPECT_STREQ(node->inputLabel(1), "Collider Geometry (Polygons or VDB SDF, Optional)");
  // The node has labels for inputs 0 and 1; an index past them or below zero must give the general
  // label instead of reading outside the list.
  EXPECT_STREQ(node->inputLabel(2), "Input");
  EXPECT_STREQ(node->inputLabel(-1), "Input");
}

}  // namespace
