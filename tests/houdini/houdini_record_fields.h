// Fields of the core's records as the plug-in tests read them: where a named field sits in
// the bytes that crossed the C boundary, the default filler's bytes of a record, and the
// check of a field against the text of a data file (components joined by ',').
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "houdini_test_support.h"
#include "ondrix_core.h"

enum class Kind { F32, I32, U32, I64, Bytes };

struct Field {
  std::string record;
  std::string name;
  size_t offset;  // within the record that crosses the boundary
  Kind kind;
  size_t count;   // components, or bytes for Kind::Bytes
};

// Fields of the three whitewater records.
#define WW(name, kind) {"OndrixWhitewaterDesc", #name, offsetof(OndrixWhitewaterDesc, name), Kind::kind, 1}
#define EMIT(name) {"OndrixWWEmitControlDesc", #name, offsetof(OndrixWWEmitControlDesc, name), Kind::F32, 1}
#define AIR(name, kind) {"OndrixAirAdvectDesc", #name, offsetof(OndrixAirAdvectDesc, name), Kind::kind, 1}

inline size_t fieldBytes(const Field &f) {
  return f.kind == Kind::Bytes ? f.count : f.count * (f.kind == Kind::I64 ? 8 : 4);
}

// The record the core's filler writes over a record full of other bytes.
template <typename T>
std::vector<unsigned char> defaultBytes(void (*filler)(T *)) {
  T value;
  std::memset(&value, 0x5A, sizeof(value));
  filler(&value);
  const auto *p = reinterpret_cast<const unsigned char *>(&value);
  return std::vector<unsigned char>(p, p + sizeof(value));
}

template <typename T>
std::vector<unsigned char> bytesOf(const T &value) {
  const auto *p = reinterpret_cast<const unsigned char *>(&value);
  return std::vector<unsigned char>(p, p + sizeof(value));
}

inline std::vector<double> numbers(const std::string &text) {
  std::vector<double> out;
  for (const std::string &item : split(text, ',')) out.push_back(std::strtod(item.c_str(), nullptr));
  return out;
}

inline void expectField(const std::vector<unsigned char> &bytes, const Field &f, const std::string &expected,
                        const std::string &where) {
  ASSERT_LE(f.offset + fieldBytes(f), bytes.size()) << where;
  const unsigned char *p = bytes.data() + f.offset;
  const std::vector<std::string> want = split(expected, ',');
  ASSERT_EQ(want.size(), f.count) << where;
  for (size_t i = 0; i < f.count; ++i) {
    switch (f.kind) {
      case Kind::F32: {
        float got;
        std::memcpy(&got, p + 4 * i, 4);
        EXPECT_EQ(got, std::strtof(want[i].c_str(), nullptr)) << where << " [" << i << "]";
        break;
      }
      case Kind::I32:
      case Kind::U32: {
        int32_t got;
        std::memcpy(&got, p + 4 * i, 4);
        EXPECT_EQ(got, static_cast<int32_t>(std::strtoll(want[i].c_str(), nullptr, 10))) << where << " [" << i << "]";
        break;
      }
      case Kind::I64: {
        int64_t got;
        std::memcpy(&got, p + 8 * i, 8);
        EXPECT_EQ(got, std::strtoll(want[i].c_str(), nullptr, 10)) << where << " [" << i << "]";
        break;
      }
      case Kind::Bytes: break;
    }
  }
}
