// The solver node's About texts and the helpers of its About buttons.
#pragma once

#include <cstddef>
#include <string>

namespace Maelo_Ondrix {

// The default of the About text parameter, built once while the operators register. It makes
// no device query: the GPU lines say the device is shown after the first cook.
const std::string &defaultAboutInfoText();

// Writes all size bytes to fd with SIGPIPE blocked on the calling thread; a SIGPIPE the write
// raised is taken before the thread's mask is restored (the process's handlers are not
// touched). False on any failure or short write.
bool writeAllWithoutSigpipe(int fd, const char *data, size_t size);

}  // namespace Maelo_Ondrix
