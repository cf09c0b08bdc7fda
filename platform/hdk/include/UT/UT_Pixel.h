// UT_FRGBA: a colour of four floats.
#pragma once

class UT_FRGBA {
 public:
  UT_FRGBA() = default;
  UT_FRGBA(float red, float green, float blue, float alpha = 1.0f) : r(red), g(green), b(blue), a(alpha) {}

  float r = 0.0f;
  float g = 0.0f;
  float b = 0.0f;
  float a = 1.0f;
};
