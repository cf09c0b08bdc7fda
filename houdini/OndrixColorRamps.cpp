// Colour ramps shared by the plug-in's nodes.
#include "OndrixColorRamps.h"

#include <PRM/PRM_RampUtils.h>
#include <UT/UT_Color.h>
#include <UT/UT_WorkBuffer.h>

namespace Maelo_Ondrix {

PRM_SpareData makeRgbRampSpare3(double p0, double r0, double g0, double b0, double p1, double r1, double g1,
                                double b1, double p2, double r2, double g2, double b2) {
  UT_DoubleArray positions;
  UT_DoubleArray values;
  UT_StringArray bases;
  for (double p : {p0, p1, p2}) positions.append(p);
  for (double v : {r0, g0, b0, r1, g1, b1, r2, g2, b2}) values.append(v);
  for (int i = 0; i < 3; ++i) bases.append("linear");
  UT_WorkBuffer text;
  PRM_RampUtils::getRampDefaultString(text, values, 3, &positions, &bases);
  PRM_SpareData spare;
  spare.addTokenValue("rampcolordefault", text.buffer());
  spare.addTokenValue("rampbasisdefault", "linear");
  spare.setRampColorType(static_cast<UT_ColorType>(2));
  spare.addTokenValue("rampshowcontrolsdefault", "0");
  return spare;
}

}  // namespace Maelo_Ondrix
