// Position push of the density correction, the narrow-band level-set shift and the particle
// separation.
#include <gtest/gtest.h>

#include "flip_density_support.h"

namespace {

using namespace flip_test;

}  // namespace
