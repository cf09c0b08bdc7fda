// GA_PrimitiveTypeId: the kind of a primitive.
#pragma once

class GA_PrimitiveTypeId {
 public:
  GA_PrimitiveTypeId() = default;
  GA_PrimitiveTypeId(int id) : myId(id) {}

  int get() const { return myId; }
  bool operator==(const GA_PrimitiveTypeId &b) const { return myId == b.myId; }
  bool operator!=(const GA_PrimitiveTypeId &b) const { return myId != b.myId; }

 private:
  int myId = 0;
};
