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
// Components of a handle's value type: their type, count and the first of them.
template <typename T, typename = void>
struct Traits {
  typedef T Scalar;
  static constexpr int size = 1;
  static T *data(T &v) { return &v; }
  static const T *data(const T &v) { return &v; }
};
template <typename T>
struct Traits<T, std::void_t<typename T::value_type>> {
  typedef typename T::value_type Scalar;
  static constexpr int size = sizeof(T) / sizeof(Scalar);
  static Scalar *data(T &v) { return v.data(); }
  static const Scalar *data(const T &v) { return v.data(); }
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
  // Components that do not exist read as zeros.
  T get(GA_Offset off, int comp = 0) const {
    T v{};
    myAttrib->read(off, Access::first(comp), Access::size, Access::data(v));
    return v;
  }
  void getBlock(GA_Offset startoff, GA_Size nelements, T *dest, int deststride = 1, int component = 0) const {
    if (nelements > 0)
      myAttrib->readBlock(startoff, nelements, Access::data(*dest), ptrdiff_t(deststride) * Access::size,
                          Access::first(component), Access::size);
  }

 protected:
  // The components a value of T reads or writes: all of a vector's from the first, or a
  // scalar's one, comp.
  struct Access : GA_HandleDetail::Traits<T> {
    static int first(int comp) { return GA_HandleDetail::Traits<T>::size == 1 ? comp : 0; }
  };

  GA_ATINumeric *myAttrib = nullptr;
};

template <typename T>
class GA_RWHandleT : public GA_ROHandleT<T> {
  using Base = GA_ROHandleT<T>;
  using Base::myAttrib;
  using Access = typename Base::Access;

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

  // Components that do not exist are not written.
  void set(GA_Offset off, const T &val) const { myAttrib->write(off, 0, Access::size, Access::data(val)); }
  // For a scalar type: component comp of element off.
  void set(GA_Offset off, int comp, const T &val) const {
    myAttrib->write(off, Access::first(comp), Access::size, Access::data(val));
  }
  void setBlock(GA_Offset startoff, GA_Size nelements, const T *source, int sourcestride = 1,
                int component = 0) const {
    if (nelements > 0)
      myAttrib->writeBlock(startoff, nelements, Access::data(*source), ptrdiff_t(sourcestride) * Access::size,
                           Access::first(component), Access::size);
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
