// UT_Ramp: keys of position, colour (or value) and basis, looked up at a position.
#pragma once

#include <vector>

#include <SYS/SYS_Types.h>
#include <UT/UT_Color.h>
#include <UT/UT_Pixel.h>
#include <UT/UT_Spline.h>

class UT_ColorNode {
 public:
  UT_ColorNode() = default;
  UT_ColorNode(fpreal offset, const UT_FRGBA &color, UT_SPLINE_BASIS basis_ = UT_SPLINE_LINEAR,
               bool enable_pos_ = true, bool enable_val_ = true, bool enable_interp_ = true)
      : t(static_cast<float>(offset)), rgba(color), basis(basis_), enable_pos(enable_pos_),
        enable_val(enable_val_), enable_interp(enable_interp_) {}

  float t = 0.0f;
  UT_FRGBA rgba;
  UT_SPLINE_BASIS basis = UT_SPLINE_LINEAR;
  bool enable_pos = true;
  bool enable_val = true;
  bool enable_interp = true;
};

class UT_Ramp {
 public:
  UT_Ramp() = default;
  UT_Ramp(const UT_Ramp &copy) = default;
  ~UT_Ramp() = default;
  UT_Ramp &operator=(const UT_Ramp &copy) = default;

  void setColorType(UT_ColorType color_space) { myColorType = color_space; }
  UT_ColorType getColorType() const { return myColorType; }

  void clearAndDestroy() { myNodes.clear(); }
  void ensureRampIsBuilt() {}

  int getNodeCount() const { return static_cast<int>(myNodes.size()); }
  const UT_ColorNode *getNode(int i) const;

  void addNode(fpreal pos, fpreal32 fvals[4], UT_SPLINE_BASIS basis = UT_SPLINE_LINEAR, bool current = true);
  void addNode(fpreal pos, fpreal64 fvals[4], UT_SPLINE_BASIS basis = UT_SPLINE_LINEAR, bool current = true);
  void addNode(fpreal pos, const UT_FRGBA &color, UT_SPLINE_BASIS basis = UT_SPLINE_LINEAR, bool current = true);

  // Interpolates the four channels at pos between the keys around it, with the basis of
  // the key on the left; outside the keys the end key holds. An empty ramp leaves values.
  void rampLookup(fpreal pos, float values[4]) const;

 private:
  std::vector<UT_ColorNode> myNodes;  // sorted by position
  UT_ColorType myColorType = UT_RGB;
};
