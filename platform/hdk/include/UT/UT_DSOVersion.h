// Included by exactly one unit of a plug-in library built with MAKING_DSO defined: exports
// the host version the library was built for, which the host checks before it registers
// the library. Without MAKING_DSO it declares nothing.
#pragma once

#define UT_DSO_VERSION "22.0.508"

#if defined(MAKING_DSO)
extern "C" __attribute__((visibility("default"))) void HoudiniDSOVersion(const char **v) {
  *v = UT_DSO_VERSION;
}
#endif
