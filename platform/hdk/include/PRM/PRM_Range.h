// PRM_Range: a parameter's lower and upper bound; a restricted bound clamps values, a UI
// bound only ends the slider.
#pragma once

#include <SYS/SYS_Types.h>

enum PRM_RangeFlag {
  PRM_RANGE_FREE,
  PRM_RANGE_UI,
  PRM_RANGE_PRM,
  PRM_RANGE_RESTRICTED,
};

class PRM_Range {
 public:
  PRM_Range(PRM_RangeFlag theminflag = PRM_RANGE_UI, fpreal themin = 0, PRM_RangeFlag themaxflag = PRM_RANGE_UI,
            fpreal themax = 1)
      : myMinFlag(theminflag), myMin(themin), myMaxFlag(themaxflag), myMax(themax) {}

  bool hasParmMin() const { return myMinFlag == PRM_RANGE_PRM || myMinFlag == PRM_RANGE_RESTRICTED; }
  bool hasParmMax() const { return myMaxFlag == PRM_RANGE_PRM || myMaxFlag == PRM_RANGE_RESTRICTED; }
  fpreal getParmMin() const { return myMin; }
  fpreal getParmMax() const { return myMax; }
  fpreal getUIMin() const { return myMin; }
  fpreal getUIMax() const { return myMax; }

 private:
  PRM_RangeFlag myMinFlag;
  fpreal myMin;
  PRM_RangeFlag myMaxFlag;
  fpreal myMax;
};
