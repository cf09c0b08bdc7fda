// GA_ElementGroupTable: the groups of one element kind of a detail, by name;
// GA_ElementGroupTableT gives them their typed face (GA_PrimitiveGroupTable, ...). A new
// group is a GA_Group (GA_Detail::newPointGroup and newPrimitiveGroup give it typed).
#pragma once

#include <memory>
#include <vector>

#include <GA/GA_ElementGroup.h>
#include <GA/GA_GroupTable.h>
#include <GA/GA_IndexMap.h>
#include <UT/UT_StringHolder.h>

class GA_ElementGroupTable : public GA_GroupTable {
 public:
  ~GA_ElementGroupTable() override;

  GA_ElementGroup *find(const UT_StringRef &name) const {
    return static_cast<GA_ElementGroup *>(GA_GroupTable::find(name));
  }
  // The groups in creation order.
  std::vector<GA_ElementGroup *> groups() const;

 protected:
  explicit GA_ElementGroupTable(const GA_IndexMap &index_map) : myIndexMap(&index_map) {}
  std::unique_ptr<GA_Group> makeGroup(const UT_StringHolder &name) const override;

 private:
  const GA_IndexMap *myIndexMap;
};

template <GA_AttributeOwner OWNER> struct GA_ElementGroupClass;
template <> struct GA_ElementGroupClass<GA_ATTRIB_POINT> { typedef GA_PointGroup Class; };
template <> struct GA_ElementGroupClass<GA_ATTRIB_PRIMITIVE> { typedef GA_PrimitiveGroup Class; };
template <> struct GA_ElementGroupClass<GA_ATTRIB_VERTEX> { typedef GA_VertexGroup Class; };

template <GA_AttributeOwner OWNER>
class GA_ElementGroupTableT : public GA_ElementGroupTable {
 public:
  typedef typename GA_ElementGroupClass<OWNER>::Class GROUP_TYPE;

  explicit GA_ElementGroupTableT(const GA_IndexMap &index_map) : GA_ElementGroupTable(index_map) {}
  ~GA_ElementGroupTableT() override = default;

  static GROUP_TYPE *castGroup(GA_ElementGroup *group) { return static_cast<GROUP_TYPE *>(group); }
  static const GROUP_TYPE *castGroup(const GA_ElementGroup *group) { return static_cast<const GROUP_TYPE *>(group); }
};

typedef GA_ElementGroupTableT<GA_ATTRIB_POINT> GA_PointGroupTable;
typedef GA_ElementGroupTableT<GA_ATTRIB_PRIMITIVE> GA_PrimitiveGroupTable;
typedef GA_ElementGroupTableT<GA_ATTRIB_VERTEX> GA_VertexGroupTable;
