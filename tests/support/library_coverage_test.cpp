// The coverage reader on a small library whose allocation calls take each shape the
// compiler gives the core library's (coverage_fixture/src/sites.cpp): every call in src/ is a
// site of its own, named from the outermost line of its inlined chain, and what the device
// layer records when the calls run resolves to the same names.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "library_coverage.h"

extern "C" void coverage_fixture_run(size_t n);

namespace ondrix_test::coverage {
namespace {

namespace cht = cuda_host::testing;

// A site's name as its lines' texts (after "<path>:<line>[ in <function>]: "), outermost first.
std::vector<std::string> line_texts(const std::string& name) {
  std::vector<std::string> texts;
  for (size_t from = 0; from <= name.size();) {
    size_t to = name.find(kInlinedCall, from);
    if (to == std::string::npos) to = name.size();
    const std::string line = name.substr(from, to - from);
    const size_t colon = line.find(": ");
    texts.push_back(colon == std::string::npos ? line : line.substr(colon + 2));
    from = to + std::strlen(kInlinedCall);
  }
  return texts;
}

TEST(LibraryCoverageTest, EachAllocationCallInSrcIsASiteNamedFromItsOutermostLine) {
  // Each site's lines, outermost first, by a part of each line's text.
  const std::vector<std::vector<std::string>> expected = {
      {"grown<float>(s[0], n);", "slab.ensure("},  // a forwarder from a header: its callers apart
      {"grown<int>(s[1], n);", "slab.ensure("},
      {"two_buffers(s[2], s[3], n);", "grown<float>(a, n);", "slab.ensure("},  // one caller, two calls
      {"two_buffers(s[2], s[3], n);", "grown<int>(b, n);", "slab.ensure("},
      {"typed_alloc(&f, n);"},  // a wrapper outside src/: its callers apart
      {"typed_alloc(&i, n);"},
      {"grown<double>(s[k], n + k);", "slab.ensure("},  // an unrolled loop's copies: one site
  };
  const Inventory library = inventory_of(ONDRIX_COVERAGE_FIXTURE);
  std::string listed;
  for (const std::string& name : library.allocation_sites) listed += "\n  " + name;
  ASSERT_EQ(library.allocation_sites.size(), expected.size()) << listed;
  std::vector<int> named(expected.size(), 0);
  for (const std::string& name : library.allocation_sites) {
    EXPECT_EQ(name.rfind("src/sites.cpp:", 0), 0u) << name;
    EXPECT_NE(name.find(" in coverage_fixture_run: "), std::string::npos) << name;
    const std::vector<std::string> texts = line_texts(name);
    for (size_t e = 0; e < expected.size(); ++e) {
      bool same = texts.size() == expected[e].size();
      for (size_t k = 0; same && k < texts.size(); ++k) same = texts[k].find(expected[e][k]) != std::string::npos;
      named[e] += same;
    }
  }
  for (size_t e = 0; e < expected.size(); ++e) EXPECT_EQ(named[e], 1) << expected[e].front() << listed;

  // Run, every call's request resolves to its site's name.
  cht::record_coverage(true);
  coverage_fixture_run(64);
  cht::record_coverage(false);
  const Inventory seen = names_of(cht::recorded_coverage());
  EXPECT_EQ(seen.allocation_sites, library.allocation_sites);
}

}  // namespace
}  // namespace ondrix_test::coverage
