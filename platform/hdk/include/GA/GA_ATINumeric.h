// GA_ATINumeric: a numeric attribute: a tuple of integers or reals per element, with its
// storage (8 to 64 bits), tuple size and defaults. Values are kept at their storage's
// precision: a 32-bit real holds what a float holds, an integer what the integer holds.
#pragma once

#include <vector>

#include <GA/GA_Attribute.h>
#include <GA/GA_Defaults.h>

template <typename T> class GA_ROHandleT;
template <typename T> class GA_RWHandleT;
class GA_Detail;

class GA_ATINumeric : public GA_Attribute {
 public:
  GA_ATINumeric(const GA_IndexMap &index_map, GA_AttributeScope scope, const UT_StringHolder &name,
                GA_Storage store, int tuple_size, const GA_Defaults &defaults);
  ~GA_ATINumeric() override;

  static bool isType(const GA_Attribute *attrib) { return dynamic_cast<const GA_ATINumeric *>(attrib) != nullptr; }
  static GA_ATINumeric *cast(GA_Attribute *attrib) { return dynamic_cast<GA_ATINumeric *>(attrib); }
  static const GA_ATINumeric *cast(const GA_Attribute *attrib) { return dynamic_cast<const GA_ATINumeric *>(attrib); }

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

  // Component comp of element off, and its store (rounded to the storage).
  double value(GA_Offset off, int comp) const {
    return myValues[static_cast<size_t>(off) * myTupleSize + comp];
  }
  void setValue(GA_Offset off, int comp, double v);
  bool inRange(GA_Offset off, int comp) const {
    return off >= 0 && comp >= 0 && comp < myTupleSize &&
           static_cast<size_t>(off) * myTupleSize + comp < myValues.size();
  }
  // Changes the storage or tuple size, keeping the values that fit.
  void reshape(GA_Storage store, int tuple_size, const GA_Defaults &defaults);

  GA_Storage myStorage;
  int myTupleSize;
  GA_Defaults myDefaults;
  std::vector<double> myValues;
};
