// UT_WorkBuffer: the host's growable text buffer.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>

#include <SYS/SYS_Types.h>
#include <UT/UT_StringHolder.h>

class UT_WorkBuffer {
 public:
  UT_WorkBuffer() = default;

  const char *buffer() const { return myText.c_str(); }
  exint length() const { return static_cast<exint>(myText.size()); }
  bool isEmpty() const { return myText.empty(); }
  void clear() { myText.clear(); }
  void strcpy(const char *src) { myText = src ? src : ""; }
  void append(const char *src) { myText += src ? src : ""; }
  void append(char c) { myText += c; }
  int sprintf(const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    const int n = vformat(fmt, args, false);
    va_end(args);
    return n;
  }
  int appendSprintf(const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    const int n = vformat(fmt, args, true);
    va_end(args);
    return n;
  }
  std::string toStdString() const { return myText; }
  void stealIntoStringHolder(UT_StringHolder &holder) {
    holder = UT_StringHolder(myText);
    myText.clear();
  }

 private:
  int vformat(const char *fmt, va_list args, bool append_to) {
    va_list copy;
    va_copy(copy, args);
    const int n = std::vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    if (n < 0) return n;
    std::string out(static_cast<size_t>(n) + 1, '\0');
    std::vsnprintf(&out[0], out.size(), fmt, args);
    out.resize(static_cast<size_t>(n));
    if (append_to) myText += out; else myText = out;
    return n;
  }

  std::string myText;
};
