// Colour spaces of the host's colour values and ramps.
#pragma once

enum UT_ColorType {
  UT_HSV,
  UT_HSL,
  UT_RGB,
  UT_XYZ,
  UT_LAB,
  UT_TMI,
};
