// GEO_Face: a primitive whose vertices run along one curve, open or closed: polygons and
// polylines, NURBS and Bezier curves.
#pragma once

#include <GEO/GEO_Primitive.h>

class GEO_Face : public GEO_Primitive {
 public:
  bool isClosed() const { return myClosed; }
  virtual void close(int rounded = 1, int preserveShape = 0);
  virtual void open(int preserveShape = 0, int safe = 0);
  // Appends a vertex on point ppt; returns its place in the vertex list.
  virtual GA_Size appendVertex(GA_Offset ppt);

  void copySubclassData(const GA_Primitive *source) override;

 protected:
  using GEO_Primitive::GEO_Primitive;

 private:
  bool myClosed = false;
};
