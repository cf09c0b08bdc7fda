// GA_Topology: which point each vertex refers to and which primitive holds it, with a data
// id that changes when that changes (the detail renews it when vertices come or go).
#pragma once

#include <GA/GA_Types.h>

class GA_Topology {
 public:
  GA_Topology(const GA_Topology &) = delete;
  GA_Topology &operator=(const GA_Topology &) = delete;

  GA_DataId getDataId() const { return myDataId; }

 private:
  // Only a detail makes its own (the host's constructor takes the detail) and renews its
  // data id.
  friend class GA_Detail;
  GA_Topology();
  void bumpDataId();
  GA_DataId myDataId;
};
