// Checking a node's enabling rules against a data file typed from their table: for a list
// of switch states set on fresh nodes, the state each governed parameter gets through
// enableParm, no call for any other parameter, the ungoverned parameters enabled and nothing
// hidden; every rule that can change is seen both ways.
//
// Rule words: never | always | terms joined by " & ", a term being E (enable on), W, P or M
// (the solver's whitewater, particle and mesh outputs), a toggle token (on), !token (off),
// token=N or token=N,M,... (menu value), token!=N, or (term | term) for either.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "houdini_test_support.h"

namespace enable_rules {

inline std::string trim(const std::string &s) {
  const auto b = s.find_first_not_of(' ');
  const auto e = s.find_last_not_of(' ');
  return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

// A node's own atom words: 1 or 0 for a word it knows, -1 for any other.
using ExtraAtoms = std::function<int(const OP_Node &, const std::string &)>;

// One atom of a rule: E, W, P, M, token, !token, token=N[,M...], token!=N, or a word extra
// knows.
inline bool atom(const OP_Node &node, const std::string &a, const ExtraAtoms &extra = nullptr) {
  if (extra) {
    const int known = extra(node, a);
    if (known >= 0) return known != 0;
  }
  auto value = [&](const std::string &token) { return node.evalInt(token.c_str(), 0, 0.0); };
  const bool E = value("enable") != 0;
  if (a == "E") return E;
  if (a == "W") return E && value("enable_ww") != 0;
  if (a == "P") return E && (value("output_mode") == 0 || value("output_mode") == 2);
  if (a == "M") return E && (value("output_mode") == 1 || value("output_mode") == 2);
  if (a[0] == '!') return value(a.substr(1)) == 0;
  const auto ne = a.find("!=");
  if (ne != std::string::npos) return value(a.substr(0, ne)) != std::stoll(a.substr(ne + 2));
  const auto eq = a.find('=');
  if (eq != std::string::npos) {
    for (const auto &v : split(a.substr(eq + 1), ','))
      if (value(a.substr(0, eq)) == std::stoll(v)) return true;
    return false;
  }
  return value(a) != 0;
}

inline bool ruleHolds(const OP_Node &node, const std::string &rule, const ExtraAtoms &extra = nullptr) {
  if (rule == "never") return false;
  if (rule == "always") return true;
  for (const auto &term : split(rule, '&')) {
    std::string t = trim(term);
    if (t.front() == '(') t = t.substr(1, t.size() - 2);
    bool any = false;
    for (const auto &alt : split(t, '|')) any |= atom(node, trim(alt), extra);
    if (!any) return false;
  }
  return true;
}

// A switch state: parameter values set on a fresh node.
struct State {
  std::string name;
  std::vector<std::pair<const char *, int>> values;
};

inline void expectRulesHold(const char *nodeType, const std::string &file, const std::vector<State> &states,
                            const std::set<std::string> &ungoverned, const ExtraAtoms &extra = nullptr) {
  const auto rules = readDataRows(file, 2);
  ASSERT_FALSE(rules.empty());
  std::map<std::string, std::set<bool>> seen;  // the states each governed parameter got
  for (const State &state : states) {
    SCOPED_TRACE(state.name);
    OP_Node *node = hdk_test_host::createNode(nodeType, "rules1");
    for (const auto &[token, value] : state.values) node->setInt(token, 0, 0.0, value);
    hdk_test_host::clearFlagCalls();
    node->updateParmsAndSpareParmsFlags();

    std::map<std::string, int> calls;  // token -> state, -1 when set to both
    for (const auto &c : hdk_test_host::enableCalls(*node)) {
      auto it = calls.find(c.token);
      calls[c.token] = it == calls.end() || it->second == int(c.state) ? int(c.state) : -1;
    }
    for (const auto &rule : rules) {
      auto it = calls.find(rule[0]);
      ASSERT_NE(it, calls.end()) << rule[0] << " never set";
      EXPECT_EQ(it->second, int(ruleHolds(*node, rule[1], extra))) << rule[0] << " when " << rule[1];
      seen[rule[0]].insert(it->second == 1);
      calls.erase(it);
    }
    for (const auto &[token, unused] : calls) ADD_FAILURE() << token << " is set but governed by no rule";
    for (const auto &token : ungoverned) EXPECT_TRUE(hdk_test_host::isParmEnabled(*node, token.c_str())) << token;
    EXPECT_TRUE(hdk_test_host::visibilityCalls(*node).empty());
    hdk_test_host::destroyNode(node);
  }
  // The states reach both sides of every rule that can change.
  for (const auto &rule : rules)
    if (rule[1] != "never" && rule[1] != "always") EXPECT_EQ(seen[rule[0]].size(), 2u) << rule[0];
}

}  // namespace enable_rules
