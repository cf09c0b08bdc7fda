// Text a node shows in one of its own read-only parameters from a cook (the telemetry and
// version panels). Parameters written during a cook are set silently, with undos
// disallowed: no change event, so the write asks for no new cook, and no entry on the
// artist's undo stack.
#pragma once

#include <string>

#include <OP/OP_Parameters.h>
#include <UT/UT_StringHolder.h>
#include <UT/UT_UndoManager.h>

namespace Maelo_Ondrix {

// Shows text in the node's string parameter `token` unless it is what `shown` (the text
// the parameter last received) already holds; `shown` then holds text.
inline void showCookText(OP_Parameters &node, const char *token, std::string &shown, const std::string &text) {
  if (text == shown) return;
  shown = text;
  UT_AutoDisableUndos noUndos;
  node.setSilentString(UT_StringHolder(shown), CH_STRING_LITERAL, token, 0, 0.0);
}

}  // namespace Maelo_Ondrix
