// UT_ValArray: the host's array of plain values.
#pragma once

#include <UT/UT_Array.h>

template <typename T>
class UT_ValArray : public UT_Array<T> {
 public:
  using UT_Array<T>::UT_Array;
};
