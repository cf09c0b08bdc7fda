// GA_ATIString: a string attribute: a tuple of shared strings per element, empty when not
// written.
#pragma once

#include <vector>

#include <GA/GA_Attribute.h>
#include <UT/UT_StringHolder.h>

class GA_ATIString : public GA_Attribute {
 public:
  GA_ATIString(const GA_IndexMap &index_map, GA_AttributeScope scope, const UT_StringHolder &name, int tuple_size);
  ~GA_ATIString() override;

  static bool isType(const GA_Attribute *attrib) { return attrib && attrib->isStringKind(); }
  static GA_ATIString *cast(GA_Attribute *attrib) { return isType(attrib) ? static_cast<GA_ATIString *>(attrib) : nullptr; }
  static const GA_ATIString *cast(const GA_Attribute *attrib) {
    return isType(attrib) ? static_cast<const GA_ATIString *>(attrib) : nullptr;
  }

  int getTupleSize() const { return myTupleSize; }
  GA_StorageClass getStorageClass() const override { return GA_STORECLASS_STRING; }

  const UT_StringHolder &getString(GA_Offset offset, int tuple_index = 0) const;
  void setString(GA_Offset offset, const UT_StringHolder &str, int tuple_index = 0);

  void reconstructElementBlock(GA_Offset offset, GA_Offset nelements) override;

 private:
  friend class GA_Detail;
  void setTupleSize(int tuple_size);

  int myTupleSize;
  std::vector<UT_StringHolder> myValues;
};
