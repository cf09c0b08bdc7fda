// Colour ramps shared by the plug-in's nodes.
#pragma once

#include <PRM/PRM_SpareData.h>

namespace Maelo_Ondrix {

// Spare data of an RGB ramp parameter with three linear default keys, each given as
// position, red, green, blue; new keys are linear, the colour type RGB and the key
// controls start collapsed.
PRM_SpareData makeRgbRampSpare3(double p0, double r0, double g0, double b0, double p1, double r1, double g1,
                                double b1, double p2, double r2, double g2, double b2);

}  // namespace Maelo_Ondrix
