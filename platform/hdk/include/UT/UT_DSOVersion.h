// Included by exactly one unit of a plug-in library: exports the host version the
// library was built for, which the host checks before it registers the library.
#pragma once

#define UT_DSO_VERSION "22.0.508"

extern "C" __attribute__((visibility("default"))) void HoudiniDSOVersion(const char **v) {
  *v = UT_DSO_VERSION;
}
