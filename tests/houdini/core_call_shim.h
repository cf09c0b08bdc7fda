// Watches the core calls the solver node makes. The test program defines the watched ondrix_
// functions itself; each records its handles, its record or scalar arguments and its result,
// and passes the call on to the core library that follows the program in the lookup order.
// A test can make the next call of a function fail inside the core (the core then answers
// with its own code and last-error text) or let a function answer 0 without the core.
#pragma once

#include <cstring>
#include <string>
#include <vector>

namespace core_shim {

// A copy of an array a call was given, made during the call (the caller may free it after).
struct Array {
  bool given = false;  // false for a null pointer
  std::vector<unsigned char> bytes;
};

struct Call {
  std::string name;
  std::vector<const void *> handles;  // handle arguments, in order
  const void *created = nullptr;      // the handle a creator returned
  std::vector<unsigned char> record;  // bytes of the record passed, when the call takes one
  std::vector<double> args;           // scalar arguments, in order
  std::vector<Array> arrays;          // arrays passed, in the order each call's comment gives
  std::string text;                   // a path or name the call took, when it takes one
  int result = 0;
};

// Calls since the last clear(), oldest first.
std::vector<Call> calls();
std::vector<Call> callsOf(const std::string &name);
// The last call of `name`; false when there was none.
bool lastCall(const std::string &name, Call &out);
// Forgets the calls, the pending failures and the skips.
void clear();

// The next call of `name` reaches the core with a null first handle, so that the core refuses
// it with its own result code and last-error text.
void failNext(const std::string &name);
// As failNext, for the call of `name` that follows `passes` calls which still reach the core.
void failNextAfter(const std::string &name, int passes);
// While on, calls of `name` answer 0 and do not reach the core.
void skip(const std::string &name, bool on = true);

// Handles that creators returned since clear() and no destroy call has taken.
std::vector<const void *> liveHandles();

// The record of a call as the C type it was.
template <typename T>
T recordAs(const Call &c) {
  T value{};
  if (c.record.size() == sizeof(T)) std::memcpy(&value, c.record.data(), sizeof(T));
  return value;
}

// Array i of a call as elements of T (empty for a null or missing array).
template <typename T>
std::vector<T> arrayAs(const Call &c, size_t i) {
  std::vector<T> out;
  if (i >= c.arrays.size()) return out;
  out.resize(c.arrays[i].bytes.size() / sizeof(T));
  if (!out.empty()) std::memcpy(out.data(), c.arrays[i].bytes.data(), out.size() * sizeof(T));
  return out;
}
inline bool arrayGiven(const Call &c, size_t i) { return i < c.arrays.size() && c.arrays[i].given; }

}  // namespace core_shim
