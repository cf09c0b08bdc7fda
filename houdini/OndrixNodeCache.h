// The disk cache of the mesher and whitewater nodes, the parts both nodes share: the rule
// that recognises a node's cache files by name, and the file test of the cooks.
#pragma once

#include <string>

namespace Maelo_Ondrix {

// True for the files a node's cache of `prefix` holds: "<prefix>.oxc_sig", and
// "<prefix>_<digits>.oxc" or "<prefix>_<digits>.oxc.tmp" with at least four decimal digits.
// Case-sensitive.
bool ondrixMatchesVersionedCacheArtifact(const std::string &name, const std::string &prefix);

// True when path names a regular file (a symbolic link counts by its target); false for an
// empty path and on any error. The path's bytes are used as they are (UTF-8).
bool fileExistsUtf8(const std::string &path);

}  // namespace Maelo_Ondrix
