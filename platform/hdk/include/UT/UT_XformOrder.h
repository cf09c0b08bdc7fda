// UT_XformOrder: the order in which scale, rotation and translation, and the three
// rotations about X, Y and Z, make up a transform.
#pragma once

class UT_XformOrder {
 public:
  enum rstOrder { TRS, TSR, RTS, RST, STR, SRT };
  enum xyzOrder { XYZ, XZY, YXZ, YZX, ZXY, ZYX };

  UT_XformOrder(rstOrder rst = SRT, xyzOrder rot = XYZ) : myRst(rst), myRot(rot) {}

  void reorder(rstOrder rst, xyzOrder rot) {
    myRst = rst;
    myRot = rot;
  }
  rstOrder mainOrder() const { return myRst; }
  xyzOrder rotOrder() const { return myRot; }

 private:
  rstOrder myRst;
  xyzOrder myRot;
};
