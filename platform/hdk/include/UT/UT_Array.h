// UT_Array: the host's growable array.
#pragma once

#include <utility>
#include <vector>

#include <SYS/SYS_Types.h>

template <typename T>
class UT_Array {
 public:
  typedef T value_type;
  typedef typename std::vector<T>::iterator iterator;
  typedef typename std::vector<T>::const_iterator const_iterator;

  UT_Array() = default;
  explicit UT_Array(exint capacity, exint size = 0) {
    myData.reserve(static_cast<size_t>(capacity));
    myData.resize(static_cast<size_t>(size));
  }
  UT_Array(std::initializer_list<T> init) : myData(init) {}

  exint entries() const { return static_cast<exint>(myData.size()); }
  exint size() const { return entries(); }
  bool isEmpty() const { return myData.empty(); }
  exint append(const T &t) {
    myData.push_back(t);
    return entries() - 1;
  }
  exint append(T &&t) {
    myData.push_back(std::move(t));
    return entries() - 1;
  }
  void setSize(exint n) { myData.resize(static_cast<size_t>(n)); }
  void setSizeNoInit(exint n) { myData.resize(static_cast<size_t>(n)); }
  void entries(exint n) { setSize(n); }
  void setCapacity(exint n) { myData.reserve(static_cast<size_t>(n)); }
  void clear() { myData.clear(); }
  void constant(const T &t) { std::fill(myData.begin(), myData.end(), t); }

  T &operator()(exint i) { return myData[static_cast<size_t>(i)]; }
  const T &operator()(exint i) const { return myData[static_cast<size_t>(i)]; }
  T &operator[](exint i) { return myData[static_cast<size_t>(i)]; }
  const T &operator[](exint i) const { return myData[static_cast<size_t>(i)]; }
  T &last() { return myData.back(); }
  const T &last() const { return myData.back(); }

  T *data() { return myData.data(); }
  const T *data() const { return myData.data(); }
  T *array() { return myData.data(); }
  const T *array() const { return myData.data(); }
  const T *getArray() const { return myData.data(); }

  iterator begin() { return myData.begin(); }
  iterator end() { return myData.end(); }
  const_iterator begin() const { return myData.begin(); }
  const_iterator end() const { return myData.end(); }

  bool operator==(const UT_Array &other) const { return myData == other.myData; }

 private:
  std::vector<T> myData;
};
