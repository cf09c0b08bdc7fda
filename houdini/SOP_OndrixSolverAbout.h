// The solver node's About texts.
#pragma once

#include <string>

namespace Maelo_Ondrix {

// The About summary of this machine (the core's largest device), built once; the default
// of the About text parameter.
const std::string &defaultAboutInfoText();

}  // namespace Maelo_Ondrix
