// GA_GroupTable: the groups of one kind of a detail, by name, in creation order.
#pragma once

#include <memory>
#include <vector>

#include <GA/GA_Group.h>
#include <GA/GA_Types.h>
#include <UT/UT_StringHolder.h>

class GA_GroupTable {
 public:
  virtual ~GA_GroupTable();
  GA_GroupTable(const GA_GroupTable &) = delete;
  GA_GroupTable &operator=(const GA_GroupTable &) = delete;

  GA_Size entries() const { return static_cast<GA_Size>(myGroups.size()); }
  bool isEmpty() const { return myGroups.empty(); }
  // A new group of the table's kind, or null when the name is empty or taken.
  GA_Group *newGroup(const UT_StringHolder &name);
  GA_Group *find(const UT_StringRef &name) const;
  bool destroy(const UT_StringRef &name);
  void clear() { myGroups.clear(); }

 protected:
  GA_GroupTable() = default;
  virtual std::unique_ptr<GA_Group> makeGroup(const UT_StringHolder &name) const = 0;
  const std::vector<std::unique_ptr<GA_Group>> &groupList() const { return myGroups; }

 private:
  std::vector<std::unique_ptr<GA_Group>> myGroups;
};
