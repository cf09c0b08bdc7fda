// GA_AIFTuple: the generic interface that reads and writes a numeric attribute's tuple of
// an element as arrays.
#pragma once

#include <GA/GA_Types.h>
#include <SYS/SYS_Types.h>

class GA_Attribute;
class GA_Defaults;

class GA_AIFTuple {
 public:
  GA_AIFTuple() = default;
  virtual ~GA_AIFTuple() = default;

  virtual int getTupleSize(const GA_Attribute *attrib) const = 0;
  virtual GA_Storage getStorage(const GA_Attribute *attrib) const = 0;
  virtual const GA_Defaults getDefaults(const GA_Attribute *attrib) const = 0;

  // Components start .. start + count - 1 of element ai; false when they do not exist.
  virtual bool get(const GA_Attribute *attrib, GA_Offset ai, int32 *data, int count, int start = 0) const = 0;
  virtual bool get(const GA_Attribute *attrib, GA_Offset ai, int64 *data, int count, int start = 0) const = 0;
  virtual bool get(const GA_Attribute *attrib, GA_Offset ai, fpreal32 *data, int count, int start = 0) const = 0;
  virtual bool get(const GA_Attribute *attrib, GA_Offset ai, fpreal64 *data, int count, int start = 0) const = 0;
  virtual bool set(GA_Attribute *attrib, GA_Offset ai, const int32 *data, int count, int start = 0) const = 0;
  virtual bool set(GA_Attribute *attrib, GA_Offset ai, const int64 *data, int count, int start = 0) const = 0;
  virtual bool set(GA_Attribute *attrib, GA_Offset ai, const fpreal32 *data, int count, int start = 0) const = 0;
  virtual bool set(GA_Attribute *attrib, GA_Offset ai, const fpreal64 *data, int count, int start = 0) const = 0;
};
