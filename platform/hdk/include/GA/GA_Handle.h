// GA_ROHandleT / GA_RWHandleT: typed access to a numeric attribute for T an integer, a
// real or a vector of three or four reals; GA_ROHandleS / GA_RWHandleS: access to a string
// attribute. A handle binds only to an attribute of its kind whose tuple holds at least
// the type's components (and minsize); otherwise it is invalid.
#pragma once

#include <algorithm>
#include <type_traits>

#include <GA/GA_ATINumeric.h>
#include <GA/GA_ATIString.h>
#include <GA/GA_Detail.h>
#include <UT/UT_Vector3.h>
#include <UT/UT_Vector4.h>

namespace GA_HandleDetail {
// Components of a handle's value type and their access.
template <typename T, typename = void>
struct Traits {
  static constexpr int size = 1;
  static double get(const T &v, int) { return static_cast<double>(v); }
  static void set(T &v, int, double x) { v = static_cast<T>(x); }
};
template <typename T>
struct Traits<T, std::void_t<typename T::value_type>> {
  static constexpr int size = sizeof(T) / sizeof(typename T::value_type);
  static double get(const T &v, int i) { return static_cast<double>(v[i]); }
  static void set(T &v, int i, double x) { v[i] = static_cast<typename T::value_type>(x); }
};
}  // namespace GA_HandleDetail

template <typename T>
class GA_ROHandleT {
 public:
  typedef T BASETYPE;

  GA_ROHandleT() = default;
  GA_ROHandleT(const GA_Attribute *attrib) { bind(attrib); }
  GA_ROHandleT(const GA_Detail *gdp, GA_AttributeOwner owner, const UT_StringRef &name, int minsize = 1) {
    bind(gdp, owner, name, minsize);
  }
  void operator=(const GA_Attribute *attrib) { bind(attrib); }

  void bind(const GA_Detail *gdp, GA_AttributeOwner owner, const UT_StringRef &name, int minsize = 1) {
    bind(gdp ? gdp->findAttribute(owner, name) : nullptr, minsize);
  }
  void bind(const GA_Attribute *attrib, int minsize = 1) { bind(GA_ATINumeric::cast(attrib), minsize); }
  void bind(const GA_ATINumeric *attrib, int minsize = 1) {
    const int need = std::max(minsize, GA_HandleDetail::Traits<T>::size);
    myAttrib = attrib && attrib->getTupleSize() >= need ? const_cast<GA_ATINumeric *>(attrib) : nullptr;
  }

  const GA_ATINumeric *getAttribute() const { return myAttrib; }
  const GA_ATINumeric *operator->() const { return myAttrib; }
  GA_DataId getDataId() const { return myAttrib ? myAttrib->getDataId() : GA_INVALID_DATAID; }
  int getTupleSize() const { return myAttrib ? myAttrib->getTupleSize() : 0; }
  void clear() { myAttrib = nullptr; }
  bool isValid() const { return myAttrib != nullptr; }
  bool isInvalid() const { return myAttrib == nullptr; }

  // The value of element off; for a scalar type, component comp.
  T get(GA_Offset off, int comp = 0) const {
    T v{};
    const int n = GA_HandleDetail::Traits<T>::size;
    const int first = n == 1 ? comp : 0;
    for (int i = 0; i < n; ++i)
      if (myAttrib->inRange(off, first + i)) GA_HandleDetail::Traits<T>::set(v, i, myAttrib->value(off, first + i));
    return v;
  }
  void getBlock(GA_Offset startoff, GA_Size nelements, T *dest, int deststride = 1, int component = 0) const {
    for (GA_Size i = 0; i < nelements; ++i) dest[i * deststride] = get(startoff + i, component);
  }

 protected:
  GA_ATINumeric *myAttrib = nullptr;
};

template <typename T>
class GA_RWHandleT : public GA_ROHandleT<T> {
  using Base = GA_ROHandleT<T>;
  using Base::myAttrib;

 public:
  GA_RWHandleT() = default;
  GA_RWHandleT(GA_Attribute *attrib) { bind(attrib); }
  GA_RWHandleT(GA_Detail *gdp, GA_AttributeOwner owner, const UT_StringRef &name, int minsize = 1) {
    bind(gdp, owner, name, minsize);
  }
  void operator=(GA_Attribute *attrib) { bind(attrib); }

  void bind(GA_Detail *gdp, GA_AttributeOwner owner, const UT_StringRef &name, int minsize = 1) {
    bind(gdp ? gdp->findAttribute(owner, name) : nullptr, minsize);
  }
  void bind(GA_Attribute *attrib, int minsize = 1) { Base::bind(GA_ATINumeric::cast(attrib), minsize); }
  void bind(GA_ATINumeric *attrib, int minsize = 1) { Base::bind(attrib, minsize); }

  GA_ATINumeric *getAttribute() const { return myAttrib; }
  GA_ATINumeric *operator->() const { return myAttrib; }
  void bumpDataId() const { myAttrib->bumpDataId(); }

  void set(GA_Offset off, const T &val) const { setComponents(off, 0, val); }
  // For a scalar type: component comp of element off.
  void set(GA_Offset off, int comp, const T &val) const { setComponents(off, comp, val); }
  void setBlock(GA_Offset startoff, GA_Size nelements, const T *source, int sourcestride = 1,
                int component = 0) const {
    for (GA_Size i = 0; i < nelements; ++i) setComponents(startoff + i, component, source[i * sourcestride]);
  }

 private:
  void setComponents(GA_Offset off, int comp, const T &val) const {
    const int n = GA_HandleDetail::Traits<T>::size;
    const int first = n == 1 ? comp : 0;
    for (int i = 0; i < n; ++i)
      if (myAttrib->inRange(off, first + i)) myAttrib->setValue(off, first + i, GA_HandleDetail::Traits<T>::get(val, i));
  }
};

typedef GA_ROHandleT<int32> GA_ROHandleI;
typedef GA_ROHandleT<int64> GA_ROHandleID;
typedef GA_ROHandleT<fpreal32> GA_ROHandleF;
typedef GA_ROHandleT<fpreal64> GA_ROHandleD;
typedef GA_ROHandleT<fpreal> GA_ROHandleR;
typedef GA_ROHandleT<UT_Vector3F> GA_ROHandleV3;
typedef GA_ROHandleT<UT_Vector3D> GA_ROHandleV3D;
typedef GA_ROHandleT<UT_Vector4F> GA_ROHandleV4;
typedef GA_RWHandleT<int32> GA_RWHandleI;
typedef GA_RWHandleT<int64> GA_RWHandleID;
typedef GA_RWHandleT<fpreal32> GA_RWHandleF;
typedef GA_RWHandleT<fpreal64> GA_RWHandleD;
typedef GA_RWHandleT<fpreal> GA_RWHandleR;
typedef GA_RWHandleT<UT_Vector3F> GA_RWHandleV3;
typedef GA_RWHandleT<UT_Vector3D> GA_RWHandleV3D;
typedef GA_RWHandleT<UT_Vector4F> GA_RWHandleV4;

// String attributes.
class GA_ROHandleS {
 public:
  GA_ROHandleS() = default;
  GA_ROHandleS(const GA_Attribute *attrib) { bind(attrib); }
  GA_ROHandleS(const GA_Detail *gdp, GA_AttributeOwner owner, const UT_StringRef &name, int minsize = 1) {
    bind(gdp ? gdp->findAttribute(owner, name) : nullptr, minsize);
  }
  void bind(const GA_Attribute *attrib, int minsize = 1) {
    const GA_ATIString *s = GA_ATIString::cast(attrib);
    myAttrib = s && s->getTupleSize() >= minsize ? const_cast<GA_ATIString *>(s) : nullptr;
  }
  const GA_ATIString *getAttribute() const { return myAttrib; }
  GA_DataId getDataId() const { return myAttrib ? myAttrib->getDataId() : GA_INVALID_DATAID; }
  int getTupleSize() const { return myAttrib ? myAttrib->getTupleSize() : 0; }
  bool isValid() const { return myAttrib != nullptr; }
  bool isInvalid() const { return myAttrib == nullptr; }
  void clear() { myAttrib = nullptr; }
  const UT_StringHolder &get(GA_Offset off, int comp = 0) const { return myAttrib->getString(off, comp); }

 protected:
  GA_ATIString *myAttrib = nullptr;
};

class GA_RWHandleS : public GA_ROHandleS {
 public:
  GA_RWHandleS() = default;
  GA_RWHandleS(GA_Attribute *attrib) { bind(attrib); }
  GA_RWHandleS(GA_Detail *gdp, GA_AttributeOwner owner, const UT_StringRef &name, int minsize = 1) {
    bind(gdp ? gdp->findAttribute(owner, name) : nullptr, minsize);
  }
  GA_ATIString *getAttribute() const { return myAttrib; }
  void bumpDataId() const { myAttrib->bumpDataId(); }
  void set(GA_Offset off, const UT_StringHolder &str) const { myAttrib->setString(off, str, 0); }
  void set(GA_Offset off, int comp, const UT_StringHolder &str) const { myAttrib->setString(off, str, comp); }
};
