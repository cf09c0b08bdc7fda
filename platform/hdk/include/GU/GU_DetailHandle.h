// GU_DetailHandle: a shared reference to a GU_Detail that keeps it alive while any handle to
// it lives. A surface operator cooks into the same detail from cook to cook, whoever else
// holds a handle to it, unless a handle to it carries a preserve request: then its next cook
// starts on a new detail and the held one stays as it was.
#pragma once

#include <memory>

class GU_Detail;

namespace hdk_detail {
struct DetailRef;
}

class GU_DetailHandle {
 public:
  GU_DetailHandle();
  GU_DetailHandle(const GU_DetailHandle &handle);
  GU_DetailHandle(GU_DetailHandle &&handle);
  ~GU_DetailHandle();
  GU_DetailHandle &operator=(const GU_DetailHandle &handle);
  GU_DetailHandle &operator=(GU_DetailHandle &&handle);

  // Lets go of the detail (deleted with the last handle that owns it).
  void clear();
  // The detail for writing, and for reading; null for an empty handle.
  GU_Detail *gdpNC();
  const GU_Detail *gdp() const;
  // Makes the handle refer to gdp alone (owned: deleted with the last handle).
  void allocateAndSet(GU_Detail *gdp, bool own = true);
  bool isNull() const;
  bool isValid() const { return !isNull(); }
  // Handles sharing the detail.
  int getRefCount() const;
  // Requests, shared by every handle to the detail, that its owner cook into a new detail.
  void addPreserveRequest();
  void removePreserveRequest();
  int getPreserveRequest() const;

 private:
  std::shared_ptr<hdk_detail::DetailRef> myRef;
};
