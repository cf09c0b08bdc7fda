// Reads a binary's functions and calls from `objdump -d -C` and names the kernels and the
// allocation sites recorded by the device layer after them (see library_coverage.h).
#include "library_coverage.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <vector>

namespace ondrix_test::coverage {
namespace {

// The grow helpers that make one allocation call for many callers: their callers are the sites.
const char* const kGrowHelpers[] = {
    "PinnedHostSlab::ensure",     "DeviceScratchSlab::ensure", "replace_device_arrays(",
    "mc_detail::grow_",           "::device_alloc<",           "flip_detail::allocate_missing_together(",
    "::ensure_grid_bytes<",
};

std::string hex(uint64_t v) {
  char b[32];
  std::snprintf(b, sizeof(b), "0x%llx", static_cast<unsigned long long>(v));
  return b;
}

bool is_allocation_call(const std::string& target) {
  static const std::regex allocation(R"(^cuda(Malloc[A-Za-z0-9]*|HostAlloc)\()");
  return std::regex_search(target, allocation);
}

bool is_named_helper(const std::string& function) {
  for (const char* h : kGrowHelpers)
    if (function.find(h) != std::string::npos) return true;
  return false;
}

// A function's name up to its parameter list (a clone's too), for a site's name.
std::string short_name(const std::string& demangled) {
  std::string s = demangled;
  const std::string anon = "(anonymous namespace)";
  for (size_t at; (at = s.find(anon)) != std::string::npos;) s.replace(at, anon.size(), "{anon}");
  int depth = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '<') ++depth;
    if (s[i] == '>') --depth;
    if (s[i] == '(' && depth == 0) return s.substr(0, i);
  }
  return s;
}

struct Call {
  std::string function;  // the calling function
  std::string target;    // the called function
  uint64_t at = 0;       // the call instruction's address
};

// A binary's functions by start address and its calls by return address.
struct CodeMap {
  std::map<uint64_t, std::string> functions;
  std::map<uint64_t, Call> calls;  // by the address after the call
  std::set<std::string> helpers;   // functions whose callers are allocation sites
  std::map<uint64_t, std::string> site_names;  // by return address, calls that are sites
  std::set<std::string> inlined_helpers;       // named helpers with no function of their own
};

// The text of a source line, its runs of blanks made one space; "" when the file cannot be read.
class SourceText {
 public:
  std::string line(const std::string& file, long number) {
    auto it = files_.find(file);
    if (it == files_.end()) {
      std::vector<std::string> lines;
      if (std::FILE* f = std::fopen(file.c_str(), "r")) {
        char l[4096];
        while (std::fgets(l, sizeof(l), f) != nullptr) lines.emplace_back(l);
        std::fclose(f);
      }
      it = files_.emplace(file, std::move(lines)).first;
    }
    if (number <= 0 || static_cast<size_t>(number) > it->second.size()) return "";
    std::string text;
    for (char ch : it->second[number - 1]) {
      const bool blank = ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r';
      if (!blank) text += ch;
      else if (!text.empty() && text.back() != ' ') text += ' ';
    }
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
  }

 private:
  std::map<std::string, std::vector<std::string>> files_;  // read once
};

// The name of each call instruction's site (library_coverage.h), or "" where the binary has no
// readable line for it; `functions` are the functions the calls are in. addr2line -i gives a
// call's chain of inlined locations: the call's own line first, then the line each enclosing
// inlined function was inlined at, out to the function the code is in. A chain with no line in
// src/ is named by its innermost line.
std::vector<std::string> site_names_of(const std::string& binary, const std::vector<uint64_t>& addresses,
                                       const std::vector<std::string>& functions) {
  std::vector<std::string> names(addresses.size());
  if (addresses.empty()) return names;
  char list[] = "/tmp/ondrix_coverage_XXXXXX";
  const int fd = mkstemp(list);
  if (fd < 0) return names;
  std::string text;
  for (uint64_t a : addresses) text += hex(a) + "\n";
  const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  // -a heads each address's chain with the address itself.
  FILE* pipe = written ? popen(("addr2line -a -i -e '" + binary + "' < " + list + " 2>/dev/null").c_str(), "r") : nullptr;
  // Per address, innermost first: "<path from src/>:<line>" and the line's text, a tab between,
  // and whether the line is in src/.
  std::vector<std::vector<std::string>> chains;
  std::vector<std::vector<bool>> in_src;
  SourceText sources;
  char buf[8192];
  while (pipe != nullptr && fgets(buf, sizeof(buf), pipe) != nullptr) {
    std::string loc = buf;
    while (!loc.empty() && (loc.back() == '\n' || loc.back() == '\r')) loc.pop_back();
    if (loc.compare(0, 2, "0x") == 0) {
      chains.emplace_back();
      in_src.emplace_back();
      continue;
    }
    if (chains.empty()) break;
    const size_t disc = loc.find(" (discriminator");
    if (disc != std::string::npos) loc.erase(disc);
    const size_t colon = loc.rfind(':');
    if (colon == std::string::npos || loc.compare(0, 2, "??") == 0) continue;
    const std::string file = loc.substr(0, colon);
    const long number = std::strtol(loc.c_str() + colon + 1, nullptr, 10);
    const std::string source = sources.line(file, number);
    if (number <= 0 || source.empty()) continue;
    const size_t src = file.rfind("/src/");
    const std::string shown = src == std::string::npos ? file : file.substr(src + 1);
    chains.back().push_back(shown + ":" + std::to_string(number) + "\t" + source);
    in_src.back().push_back(src != std::string::npos);
  }
  if (pipe != nullptr) pclose(pipe);
  unlink(list);
  for (size_t i = 0; i < chains.size() && i < names.size(); ++i) {
    const std::vector<std::string>& chain = chains[i];
    const auto line = [&](size_t k, bool outermost) {
      const size_t tab = chain[k].find('\t');
      const std::string in = outermost ? " in " + short_name(functions[i]) : "";
      return chain[k].substr(0, tab) + in + ": " + chain[k].substr(tab + 1);
    };
    for (size_t k = chain.size(); k-- > 0;)
      if (in_src[i][k]) names[i] += names[i].empty() ? line(k, true) : kInlinedCall + line(k, false);
    if (names[i].empty() && !chain.empty()) names[i] = line(0, chain.size() == 1);
  }
  return names;
}

std::unique_ptr<CodeMap> read_code(const std::string& path) {
  const std::string command = "objdump -d -C --no-show-raw-insn '" + path + "' 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("cannot run objdump on " + path);
  auto map = std::make_unique<CodeMap>();
  std::string function, line;
  std::vector<Call> pending;  // a call waiting for the next instruction's address
  std::vector<Call> tails;    // tail calls
  char buf[8192];
  while (fgets(buf, sizeof(buf), pipe) != nullptr) {
    line = buf;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    // A function: "<hex address> <name>:".
    if (!line.empty() && line[0] != ' ' && line.size() > 3 && line.compare(line.size() - 2, 2, ">:") == 0) {
      const size_t open = line.find(" <");
      if (open == std::string::npos) continue;
      function = line.substr(open + 2, line.size() - 2 - (open + 2));
      map->functions[std::stoull(line.substr(0, open), nullptr, 16)] = function;
      continue;
    }
    // An instruction: "  <hex address>:\t<mnemonic> <operands>".
    const size_t colon = line.find(":\t");
    if (line.empty() || line[0] != ' ' || colon == std::string::npos) continue;
    const uint64_t at = std::stoull(line.substr(0, colon), nullptr, 16);
    for (Call& c : pending) map->calls[at] = std::move(c);
    pending.clear();
    const std::string text = line.substr(colon + 2);
    const uint64_t instruction = at;
    const bool call = text.rfind("call", 0) == 0;
    const bool jump = text.rfind("jmp", 0) == 0;
    if (!call && !jump) continue;
    // A direct target: "<hex address> <name>" at the end.
    const size_t open = text.find(" <");
    const size_t operand = text.find_first_not_of(' ', text.find(' '));
    if (open == std::string::npos || text.back() != '>' || operand == std::string::npos || text[operand] == '*') continue;
    std::string callee = text.substr(open + 2, text.size() - 1 - (open + 2));
    if (callee.find("+0x") != std::string::npos) continue;  // into a function, not a call of it
    const size_t plt = callee.rfind("@plt");
    if (plt != std::string::npos) callee.erase(plt);
    if (callee == function || callee.find("[clone .cold]") != std::string::npos) continue;
    (call ? pending : tails).push_back({function, callee, instruction});
  }
  if (pclose(pipe) != 0 || map->functions.empty()) throw std::runtime_error("objdump could not read " + path);

  for (const auto& [addr, name] : map->functions)
    if (is_named_helper(name)) map->helpers.insert(name);
  for (const char* h : kGrowHelpers) {
    bool present = false;
    for (const std::string& name : map->helpers) present |= name.find(h) != std::string::npos;
    if (!present) map->inlined_helpers.insert(h);
  }
  for (bool grew = true; grew;) {
    grew = false;
    for (const Call& c : tails)
      if ((is_allocation_call(c.target) || map->helpers.count(c.target) != 0) &&
          map->helpers.insert(c.function).second)
        grew = true;
  }
  std::vector<std::pair<uint64_t, const Call*>> sites;  // by return address
  for (const auto& [addr, c] : map->calls)
    if (map->helpers.count(c.function) == 0 && (is_allocation_call(c.target) || map->helpers.count(c.target) != 0))
      sites.emplace_back(addr, &c);
  std::vector<uint64_t> instructions;
  std::vector<std::string> functions;
  for (const auto& [addr, c] : sites) instructions.push_back(c->at), functions.push_back(c->function);
  const std::vector<std::string> where = site_names_of(path, instructions, functions);
  std::map<std::pair<std::string, std::string>, int> ordinal;
  for (size_t i = 0; i < sites.size(); ++i) {
    const Call& c = *sites[i].second;
    if (!where[i].empty()) {
      map->site_names[sites[i].first] = where[i];
      continue;
    }
    const int n = ++ordinal[{c.function, c.target}];
    map->site_names[sites[i].first] = c.function + " -> " + short_name(c.target) + " #" + std::to_string(n);
  }
  return map;
}

// The code map of `path`, read once per process.
const CodeMap& code_of(const std::string& path) {
  static std::mutex mu;
  static std::map<std::string, std::unique_ptr<CodeMap>> maps;
  std::lock_guard<std::mutex> lock(mu);
  std::unique_ptr<CodeMap>& m = maps[path];
  if (!m) m = read_code(path);
  return *m;
}

// The binary holding `addr` and the address's offset in it. The program itself is read from
// its path in /proc/self/exe (this file is linked into it).
bool locate(const void* addr, std::string* path, uint64_t* offset) {
  Dl_info info{}, self{};
  if (dladdr(addr, &info) == 0 || info.dli_fbase == nullptr) return false;
  dladdr(reinterpret_cast<const void*>(&locate), &self);
  static const std::string program = [] {
    char buf[4096];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    return n > 0 ? std::string(buf, size_t(n)) : std::string();
  }();
  *path = info.dli_fbase == self.dli_fbase ? program : std::string(info.dli_fname);
  *offset = reinterpret_cast<uintptr_t>(addr) - reinterpret_cast<uintptr_t>(info.dli_fbase);
  return true;
}

}  // namespace

bool is_kernel_name(const std::string& demangled) {
  if (demangled.find("[clone") != std::string::npos) return false;
  std::string s = short_name(demangled);
  // A function local to another (a lambda in a kernel) has a scope after the parameter list.
  std::string full = demangled;
  const std::string anon = "(anonymous namespace)";
  for (size_t at; (at = full.find(anon)) != std::string::npos;) full.replace(at, anon.size(), "{anon}");
  int depth = 0;
  size_t end = s.size();
  for (; end < full.size(); ++end) {
    if (full[end] == '(') ++depth;
    if (full[end] == ')' && --depth == 0) break;
  }
  if (end + 3 <= full.size() && full.compare(end + 1, 2, "::") == 0) return false;
  if (!s.empty() && s.back() == '>') {  // template arguments
    int depth = 0;
    for (size_t i = s.size(); i-- > 0;) {
      if (s[i] == '>') ++depth;
      if (s[i] == '<' && --depth == 0) {
        s.erase(i);
        break;
      }
    }
  }
  size_t from = s.rfind("::");
  from = from == std::string::npos ? 0 : from + 2;
  const size_t space = s.rfind(' ');
  if (space != std::string::npos && space + 1 > from) from = space + 1;
  return s.compare(from, 2, "k_") == 0;
}

Inventory inventory_of(const std::string& path) {
  const CodeMap& code = code_of(path);
  Inventory inv;
  for (const auto& [addr, name] : code.functions)
    if (is_kernel_name(name)) inv.kernels.insert(name);
  for (const auto& [addr, name] : code.site_names) inv.allocation_sites.insert(name);
  inv.inlined_helpers = code.inlined_helpers;
  return inv;
}

Inventory names_of(const cuda_host::testing::Coverage& seen) {
  Inventory names;
  std::string path;
  uint64_t offset = 0;
  for (const void* k : seen.kernels) {
    if (!locate(k, &path, &offset)) {
      names.kernels.insert("unresolved kernel at " + hex(reinterpret_cast<uintptr_t>(k)));
      continue;
    }
    const CodeMap& code = code_of(path);
    const auto it = code.functions.find(offset);
    names.kernels.insert(it != code.functions.end() ? it->second : "unresolved kernel " + path + "+" + hex(offset));
  }
  for (const std::vector<const void*>& chain : seen.allocation_chains) {
    std::string name = "unresolved allocation chain:";
    for (const void* frame : chain) {
      if (!locate(frame, &path, &offset)) break;
      const CodeMap& code = code_of(path);
      const auto site = code.site_names.find(offset);
      if (site != code.site_names.end()) {
        name = site->second;
        break;
      }
      const auto call = code.calls.find(offset);
      name += " " + path + "+" + hex(offset);
      if (call != code.calls.end()) name += " (" + call->second.function + " calls " + call->second.target + ")";
      // Through a helper (or an unnamed call that forwards to one), on to its caller.
      if (call == code.calls.end() || code.helpers.count(call->second.function) == 0) break;
    }
    names.allocation_sites.insert(name);
  }
  return names;
}

}  // namespace ondrix_test::coverage
