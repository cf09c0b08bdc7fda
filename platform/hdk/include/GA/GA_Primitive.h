// GA_Primitive: the base of every primitive of a detail: its type, its offset and its
// vertices, each of which refers to a point.
#pragma once

#include <vector>

#include <GA/GA_PrimitiveTypeId.h>
#include <GA/GA_Types.h>
#include <UT/UT_Vector3.h>
#include <UT/UT_Vector4.h>

class GA_Detail;

class GA_Primitive {
 public:
  virtual ~GA_Primitive() = default;
  GA_Primitive(const GA_Primitive &) = delete;
  GA_Primitive &operator=(const GA_Primitive &) = delete;

  virtual GA_PrimitiveTypeId getTypeId() const = 0;
  GA_Detail &getDetail() const { return *myDetail; }
  GA_Offset getMapOffset() const { return myOffset; }
  GA_Index getMapIndex() const;

  GA_Size getVertexCount() const { return static_cast<GA_Size>(myVertexList.size()); }
  GA_Offset getVertexOffset(GA_Size i) const { return myVertexList[static_cast<size_t>(i)]; }
  GA_Offset getPointOffset(GA_Size i) const;
  GA_Index getPointIndex(GA_Size i) const;
  void setPointOffset(GA_Size i, GA_Offset ptoff);
  UT_Vector3 getPos3(GA_Size i) const;
  void setPos3(GA_Size i, const UT_Vector3 &pos) const;

  // Copies what the primitive holds besides its vertices (closed flag, order, grid).
  virtual void copySubclassData(const GA_Primitive *source) { (void)source; }

 protected:
  GA_Primitive(GA_Detail &detail, GA_Offset offset) : myDetail(&detail), myOffset(offset) {}
  // Appends a new vertex on point ptoff; returns its place in the vertex list.
  GA_Size appendVertexToList(GA_Offset ptoff);

 private:
  friend class GA_Detail;
  GA_Detail *myDetail;
  GA_Offset myOffset;
  std::vector<GA_Offset> myVertexList;
};
