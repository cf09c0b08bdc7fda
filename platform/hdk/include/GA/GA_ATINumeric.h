// GA_ATINumeric: a numeric attribute: a tuple of integers or reals per element, with its
// storage (8 to 64 bits), tuple size and defaults. Values are kept in their storage's own
// type: a 64-bit integer holds any 64-bit value, a 32-bit real what a float holds.
#pragma once

#include <algorithm>
#include <cstddef>
#include <limits>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include <GA/GA_Attribute.h>
#include <GA/GA_Defaults.h>

template <typename T> class GA_ROHandleT;
template <typename T> class GA_RWHandleT;
class GA_Detail;

namespace GA_HandleDetail {
// A value converted from one numeric type to another as the host converts between a handle
// and its storage: a real to a signed integer rounds half away from zero (the half added in
// the real's own precision), every other pair is C++'s own conversion (integers wrap, a
// real to uint8 truncates). Where C++ leaves the result undefined (not a number, or outside
// the integer's range) this answers 0 or the nearest bound.
template <typename TO, typename FROM>
inline TO convert(FROM from) {
  if constexpr (std::is_same_v<TO, FROM>) {
    return from;
  } else if constexpr (std::is_integral_v<TO> && std::is_floating_point_v<FROM>) {
    if (from != from) return TO(0);
    const FROM r = std::is_signed_v<TO> ? from + (from > 0 ? FROM(0.5) : FROM(-0.5)) : from;
    if (r <= FROM(std::numeric_limits<TO>::min())) return std::numeric_limits<TO>::min();
    if (r >= FROM(std::numeric_limits<TO>::max())) return std::numeric_limits<TO>::max();
    return static_cast<TO>(r);
  } else {
    return static_cast<TO>(from);
  }
}

// An allocator whose resize leaves new values unset, for arrays that are filled right
// after they grow.
template <typename T>
struct UninitAllocator : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = UninitAllocator<U>;
  };
  UninitAllocator() = default;
  template <typename U>
  UninitAllocator(const UninitAllocator<U> &) noexcept {}
  template <typename U>
  void construct(U *p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void *>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U *p, Args &&...args) {
    ::new (static_cast<void *>(p)) U(std::forward<Args>(args)...);
  }
};
}  // namespace GA_HandleDetail

class GA_ATINumeric : public GA_Attribute {
 public:
  GA_ATINumeric(const GA_IndexMap &index_map, GA_AttributeScope scope, const UT_StringHolder &name,
                GA_Storage store, int tuple_size, const GA_Defaults &defaults);
  ~GA_ATINumeric() override;

  static bool isType(const GA_Attribute *attrib) { return attrib && attrib->isNumericKind(); }
  static GA_ATINumeric *cast(GA_Attribute *attrib) {
    return isType(attrib) ? static_cast<GA_ATINumeric *>(attrib) : nullptr;
  }
  static const GA_ATINumeric *cast(const GA_Attribute *attrib) {
    return isType(attrib) ? static_cast<const GA_ATINumeric *>(attrib) : nullptr;
  }

  GA_Storage getStorage() const { return myStorage; }
  int getTupleSize() const { return myTupleSize; }
  const GA_Defaults &getDefaults() const { return myDefaults; }
  GA_StorageClass getStorageClass() const override;
  const GA_AIFTuple *getAIFTuple() const override;
  void reconstructElementBlock(GA_Offset offset, GA_Offset nelements) override;

 private:
  template <typename T> friend class GA_ROHandleT;
  template <typename T> friend class GA_RWHandleT;
  friend class GA_Detail;
  friend class GA_NumericTuple;

  // The C++ type the values are kept in (a bool as 0 or 1 in a byte; a 16-bit real as a
  // float).
  enum class Rep : unsigned char { BOOL, U8, I8, I16, I32, I64, F32, F64 };
  static Rep repOf(GA_Storage store);

  // Calls f with the values as a pointer of their own type.
  template <typename F>
  decltype(auto) visit(F &&f) const {
    switch (myRep) {
      case Rep::I8: return f(static_cast<const int8 *>(myData));
      case Rep::I16: return f(static_cast<const int16 *>(myData));
      case Rep::I32: return f(static_cast<const int32 *>(myData));
      case Rep::I64: return f(static_cast<const int64 *>(myData));
      case Rep::F32: return f(static_cast<const fpreal32 *>(myData));
      case Rep::F64: return f(static_cast<const fpreal64 *>(myData));
      default: return f(static_cast<const uint8 *>(myData));
    }
  }

  // Index of component first of element off when components first .. first + n - 1 exist.
  bool locate(GA_Offset off, int first, int n, size_t &index) const {
    if (off < 0 || first < 0 || n < 0 || first + n > myTupleSize) return false;
    index = static_cast<size_t>(off) * myTupleSize + first;
    return index + n <= myCount;
  }

  // Components first .. first + n - 1 of element off into dst (converted); false, dst
  // untouched, when they do not exist.
  template <typename S>
  bool read(GA_Offset off, int first, int n, S *dst) const {
    size_t i;
    if (!locate(off, first, n, i)) return false;
    visit([&](const auto *v) {
      for (int c = 0; c < n; ++c) dst[c] = GA_HandleDetail::convert<S>(v[i + c]);
    });
    return true;
  }
  // The same components from src, stored as the storage keeps them; false when they do
  // not exist.
  template <typename S>
  bool write(GA_Offset off, int first, int n, const S *src) {
    size_t i;
    if (!locate(off, first, n, i)) return false;
    writeRun(i, 1, src, 0, n);
    return true;
  }

  // Elements start .. start + count - 1, n components from first each, to or from arrays
  // of n components every stride values; elements that do not exist read as zeros and
  // are not written.
  template <typename S>
  void readBlock(GA_Offset start, GA_Size count, S *dst, ptrdiff_t stride, int first, int n) const {
    GA_Size lo, hi;
    if (!blockSpan(start, count, first, n, lo, hi)) lo = hi = count;
    for (GA_Size e = 0; e < count; ++e)
      if (e < lo || e >= hi)
        for (int c = 0; c < n; ++c) dst[e * stride + c] = S(0);
    if (lo >= hi) return;
    const size_t i0 = static_cast<size_t>(start + lo) * myTupleSize + first;
    S *out = dst + lo * stride;
    visit([&](const auto *v) {
      const auto *in = v + i0;
      for (GA_Size e = 0; e < hi - lo; ++e, in += myTupleSize, out += stride)
        for (int c = 0; c < n; ++c) out[c] = GA_HandleDetail::convert<S>(in[c]);
    });
  }
  template <typename S>
  void writeBlock(GA_Offset start, GA_Size count, const S *src, ptrdiff_t stride, int first, int n) {
    GA_Size lo, hi;
    if (!blockSpan(start, count, first, n, lo, hi)) return;
    writeRun(static_cast<size_t>(start + lo) * myTupleSize + first, hi - lo, src + lo * stride, stride, n);
  }
  // Of elements start .. start + count - 1, those lo .. hi - 1 (relative to start) exist.
  bool blockSpan(GA_Offset start, GA_Size count, int first, int n, GA_Size &lo, GA_Size &hi) const {
    if (count <= 0 || first < 0 || n < 0 || first + n > myTupleSize) return false;
    const GA_Offset elements = static_cast<GA_Offset>(myCount / myTupleSize);
    lo = start < 0 ? -start : 0;
    hi = start + count > elements ? elements - start : count;
    return lo < hi;
  }
  // count elements of n components from value index i on, from src (stride values apart).
  template <typename S>
  void writeRun(size_t i, GA_Size count, const S *src, ptrdiff_t stride, int n) {
    auto run = [&](auto *v) {
      using U = std::remove_pointer_t<decltype(v)>;
      U *out = v + i;
      if constexpr (std::is_same_v<U, S>) {
        if (n == myTupleSize && stride == n) {  // whole tuples of the storage's own type
          std::copy(src, src + count * n, out);
          return;
        }
      }
      for (GA_Size e = 0; e < count; ++e, out += myTupleSize, src += stride)
        for (int c = 0; c < n; ++c) out[c] = GA_HandleDetail::convert<U>(src[c]);
    };
    switch (myRep) {
      case Rep::BOOL: {
        uint8 *out = static_cast<uint8 *>(myData) + i;
        for (GA_Size e = 0; e < count; ++e, out += myTupleSize, src += stride)
          for (int c = 0; c < n; ++c) out[c] = src[c] != S(0) ? 1 : 0;
        break;
      }
      case Rep::U8: run(static_cast<uint8 *>(myData)); break;
      case Rep::I8: run(static_cast<int8 *>(myData)); break;
      case Rep::I16: run(static_cast<int16 *>(myData)); break;
      case Rep::I32: run(static_cast<int32 *>(myData)); break;
      case Rep::I64: run(static_cast<int64 *>(myData)); break;
      case Rep::F32: run(static_cast<fpreal32 *>(myData)); break;
      case Rep::F64: run(static_cast<fpreal64 *>(myData)); break;
    }
  }

  // Grows or shrinks the values to elements elements, new ones holding the defaults.
  void resizeElements(size_t elements);
  template <typename U>
  using Values = std::vector<U, GA_HandleDetail::UninitAllocator<U>>;
  template <typename U>
  void resizeValues(Values<U> &values, size_t count) const;
  // Drops every value.
  void clearValues() { resizeElements(0); }
  // Changes the storage or tuple size, keeping the values that fit (converted as a
  // handle of the old storage's type writing into the new one would).
  void reshape(GA_Storage store, int tuple_size, const GA_Defaults &defaults);
  // Copies every value of src, which has the same storage and tuple size.
  void copyValues(const GA_ATINumeric &src);
  // Points myData and myCount at the values kept.
  void refresh();

  GA_Storage myStorage;
  Rep myRep;
  int myTupleSize;
  GA_Defaults myDefaults;
  // The values, element after element, in the one array of the storage's type.
  Values<uint8> myU8;
  Values<int8> myI8;
  Values<int16> myI16;
  Values<int32> myI32;
  Values<int64> myI64;
  Values<fpreal32> myF32;
  Values<fpreal64> myF64;
  void *myData = nullptr;
  size_t myCount = 0;
};
