// SOP_NodeFlags: switches of a surface operator.
#pragma once

class SOP_NodeFlags {
 public:
  SOP_NodeFlags() { setDefaults(); }

  void setDefaults() {
    instance = needGuide1 = needGuide2 = timeDepGuide1 = timeDepGuide2 = managesDataIDs = false;
    needOutputDetail = true;
  }
  void setInstance(bool onOff) { instance = onOff; }
  void setNeedGuide1(bool onOff) { needGuide1 = onOff; }
  void setNeedGuide2(bool onOff) { needGuide2 = onOff; }
  void setTimeDepGuide1(bool timedep) { timeDepGuide1 = timedep; }
  void setTimeDepGuide2(bool timedep) { timeDepGuide2 = timedep; }
  // The node bumps the data ids of its output itself.
  void setManagesDataIDs(bool onOff) { managesDataIDs = onOff; }
  void setNeedOutputDetail(bool onOff) { needOutputDetail = onOff; }

  bool getInstance() const { return instance; }
  bool getNeedGuide1() const { return needGuide1; }
  bool getNeedGuide2() const { return needGuide2; }
  bool getTimeDepGuide1() const { return timeDepGuide1; }
  bool getTimeDepGuide2() const { return timeDepGuide2; }
  bool getManagesDataIDs() const { return managesDataIDs; }
  bool getNeedOutputDetail() const { return needOutputDetail; }

 private:
  bool instance, needGuide1, needGuide2, timeDepGuide1, timeDepGuide2, managesDataIDs, needOutputDetail;
};
