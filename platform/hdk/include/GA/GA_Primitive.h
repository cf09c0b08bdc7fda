// GA_Primitive: the base of every primitive of a detail.
#pragma once

#include <GA/GA_PrimitiveTypeId.h>
#include <GA/GA_Types.h>

class GA_Detail;

class GA_Primitive {
 public:
  virtual ~GA_Primitive() = default;
  GA_Primitive(const GA_Primitive &) = delete;
  GA_Primitive &operator=(const GA_Primitive &) = delete;

  virtual GA_PrimitiveTypeId getTypeId() const = 0;
  GA_Detail &getDetail() const { return *myDetail; }
  GA_Offset getMapOffset() const { return myOffset; }
  GA_Index getMapIndex() const { return myOffset; }

 protected:
  GA_Primitive(GA_Detail &detail, GA_Offset offset) : myDetail(&detail), myOffset(offset) {}

 private:
  GA_Detail *myDetail;
  GA_Offset myOffset;
};
