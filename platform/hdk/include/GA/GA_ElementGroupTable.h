// GA_ElementGroupTable: the groups of one element kind of a detail, by name;
// GA_ElementGroupTableT gives them their typed face (GA_PrimitiveGroupTable, ...).
#pragma once

#include <memory>
#include <vector>

#include <GA/GA_ElementGroup.h>
#include <GA/GA_IndexMap.h>
#include <UT/UT_StringHolder.h>

class GA_ElementGroupTable {
 public:
  GA_ElementGroupTable(const GA_IndexMap &index_map) : myIndexMap(&index_map) {}
  virtual ~GA_ElementGroupTable();
  GA_ElementGroupTable(const GA_ElementGroupTable &) = delete;
  GA_ElementGroupTable &operator=(const GA_ElementGroupTable &) = delete;

  GA_Size entries() const { return static_cast<GA_Size>(myGroups.size()); }
  bool isEmpty() const { return myGroups.empty(); }
  GA_ElementGroup *find(const UT_StringRef &name) const;
  bool destroy(const UT_StringRef &name);
  void clear() { myGroups.clear(); }
  // The groups in creation order.
  std::vector<GA_ElementGroup *> groups() const;

 protected:
  // A new group, or null when the name is empty or taken.
  GA_ElementGroup *newElementGroup(const UT_StringHolder &name);

 private:
  friend class GA_Detail;
  const GA_IndexMap *myIndexMap;
  std::vector<std::unique_ptr<GA_ElementGroup>> myGroups;
};

template <GA_AttributeOwner OWNER> struct GA_ElementGroupClass;
template <> struct GA_ElementGroupClass<GA_ATTRIB_POINT> { typedef GA_PointGroup Class; };
template <> struct GA_ElementGroupClass<GA_ATTRIB_PRIMITIVE> { typedef GA_PrimitiveGroup Class; };
template <> struct GA_ElementGroupClass<GA_ATTRIB_VERTEX> { typedef GA_VertexGroup Class; };

template <GA_AttributeOwner OWNER>
class GA_ElementGroupTableT : public GA_ElementGroupTable {
 public:
  typedef typename GA_ElementGroupClass<OWNER>::Class GROUP_TYPE;
  using GA_ElementGroupTable::GA_ElementGroupTable;

  // A new group, or null when the name is taken.
  GROUP_TYPE *newGroup(const UT_StringHolder &name) { return static_cast<GROUP_TYPE *>(newElementGroup(name)); }
  GROUP_TYPE *find(const UT_StringRef &name) const {
    return static_cast<GROUP_TYPE *>(GA_ElementGroupTable::find(name));
  }
};

typedef GA_ElementGroupTableT<GA_ATTRIB_POINT> GA_PointGroupTable;
typedef GA_ElementGroupTableT<GA_ATTRIB_PRIMITIVE> GA_PrimitiveGroupTable;
typedef GA_ElementGroupTableT<GA_ATTRIB_VERTEX> GA_VertexGroupTable;
