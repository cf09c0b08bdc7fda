// Shared pieces of the scene-input tests: a fixture with one live context, byte views of
// records, and a check that a call failed with a given code and text.
#pragma once

#include <cstring>
#include <string>

#include "core/api/ondrix_scene_objects.h"
#include "test_support.h"

namespace ondrix_test {

class SceneTest : public DeviceLayerTest {
 protected:
  void SetUp() override {
    DeviceLayerTest::SetUp();
    ASSERT_EQ(ondrix_create_context(nullptr, &ctx), ONDRIX_OK) << last_error();
  }
  void TearDown() override {
    ondrix_destroy_context(ctx);
    DeviceLayerTest::TearDown();
  }
  OndrixContextHandle ctx = nullptr;
};

// A context handle that was live once and is destroyed now.
inline OndrixContextHandle destroyed_context() {
  OndrixContextHandle c = nullptr;
  EXPECT_EQ(ondrix_create_context(nullptr, &c), ONDRIX_OK);
  ondrix_destroy_context(c);
  return c;
}

// Result and last-error text of a failed call, compared as one value so a mismatch shows both.
inline std::string outcome(OndrixResult r) { return std::to_string(static_cast<int>(r)) + " " + last_error(); }
inline std::string failure(OndrixResult r, const std::string& text) {
  return std::to_string(static_cast<int>(r)) + " " + text;
}

// Runs `fill` on a record pre-filled with 0xAB and on a zeroed record; both must come out
// equal to `expected` byte for byte (the filler writes every byte).
template <class T, class Fill>
void expect_filled(Fill fill, const T& expected) {
  T a;
  T b;
  std::memset(&a, 0xAB, sizeof(a));
  std::memset(&b, 0, sizeof(b));
  fill(&a);
  fill(&b);
  EXPECT_EQ(std::memcmp(&a, &expected, sizeof(T)), 0);
  EXPECT_EQ(std::memcmp(&b, &expected, sizeof(T)), 0);
  fill(nullptr);  // ignored
}

template <class T>
T zeroed() {
  T t;
  std::memset(&t, 0, sizeof(t));
  return t;
}

}  // namespace ondrix_test
