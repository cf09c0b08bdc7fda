// GA_Attribute: a named value per element of one kind (point, vertex, primitive or the
// detail) of a detail, with its scope and a data id that a write the host should see
// renews.
#pragma once

#include <GA/GA_IndexMap.h>
#include <GA/GA_Types.h>
#include <UT/UT_StringHolder.h>

class GA_AIFTuple;
class GA_Detail;

class GA_Attribute {
 public:
  GA_Attribute(const GA_IndexMap &index_map, GA_AttributeScope scope, const UT_StringHolder &name);
  virtual ~GA_Attribute();
  GA_Attribute(const GA_Attribute &) = delete;
  GA_Attribute &operator=(const GA_Attribute &) = delete;

  const GA_IndexMap &getIndexMap() const { return *myIndexMap; }
  const GA_Detail &getDetail() const { return myIndexMap->getDetail(); }
  GA_Detail &getDetail() { return myIndexMap->getDetail(); }
  GA_AttributeOwner getOwner() const { return myIndexMap->getOwner(); }
  GA_AttributeScope getScope() const { return myScope; }
  const UT_StringHolder &getName() const { return myName; }
  bool isGroup() const { return myScope == GA_SCOPE_GROUP; }

  // The approximate kind of the values (integer, real, string, other).
  virtual GA_StorageClass getStorageClass() const { return GA_STORECLASS_OTHER; }
  // Components of the tuple interface; 1 without one.
  int getTupleSize() const;

  GA_TypeInfo getTypeInfo() const { return myTypeInfo; }
  void setTypeInfo(GA_TypeInfo type) { myTypeInfo = type; }

  GA_DataId getDataId() const { return myDataId; }
  void bumpDataId() { assignNewDataId(); }
  void assignNewDataId();

  // The tuple interface of numeric attributes; null for others.
  virtual const GA_AIFTuple *getAIFTuple() const { return nullptr; }

  // Makes room for elements up to offset size (new elements hold the default).
  virtual void reconstructElementBlock(GA_Offset offset, GA_Offset nelements) = 0;

 private:
  friend class GA_Detail;  // copies data ids with the detail
  friend class GA_ATINumeric;
  friend class GA_ATIString;

  // Which of the stand-in's attribute classes this is, so that their casts need no
  // run-time type lookup.
  enum class Kind : unsigned char { OTHER, NUMERIC, STRING };
  bool isNumericKind() const { return myKind == Kind::NUMERIC; }
  bool isStringKind() const { return myKind == Kind::STRING; }

  const GA_IndexMap *myIndexMap;
  GA_AttributeScope myScope;
  UT_StringHolder myName;
  GA_DataId myDataId;
  GA_TypeInfo myTypeInfo = GA_TYPE_VOID;
  Kind myKind = Kind::OTHER;
};
