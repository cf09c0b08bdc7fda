// GA_PrimitiveList: a detail's primitives as a list, with a data id that changes when
// primitives are added, removed or changed (a writer bumps it, as for attributes).
#pragma once

#include <GA/GA_Types.h>

class GA_PrimitiveList {
 public:
  GA_PrimitiveList(const GA_PrimitiveList &) = delete;
  GA_PrimitiveList &operator=(const GA_PrimitiveList &) = delete;

  GA_DataId getDataId() const { return myDataId; }
  void bumpDataId();

 private:
  // Only a detail makes its own (the host's constructor takes the detail).
  friend class GA_Detail;
  GA_PrimitiveList();
  GA_DataId myDataId;
};
