// What a node's collider upload was made from, so that an unchanged collider is not read and
// sent again: the input detail by its identity and data ids, and the node's numbers that shape
// the upload (its settings, the grid a distance volume is sampled onto).
#pragma once

#include <array>
#include <cstring>
#include <initializer_list>

#include <GA/GA_Attribute.h>
#include <GU/GU_Detail.h>

namespace Maelo_Ondrix {

class ColliderChangeKey {
 public:
  static constexpr size_t kMaxSettings = 16;

  // The key of nothing sent: equal to no key.
  ColliderChangeKey() = default;

  // The key of an upload from gdp (null: no geometry) with the node's settings, at most
  // kMaxSettings of them. Moved points change P's data id; deleted faces or a reversed
  // winding over unmoved points change only the primitive list's or the topology's; new
  // point velocities change v's; another detail has another identity.
  ColliderChangeKey(const GU_Detail *gdp, std::initializer_list<double> settings) {
    myKnown = true;
    myIds.fill(-1);
    if (gdp) {
      const GA_Attribute *p = gdp->getP();
      const GA_Attribute *v = gdp->findPointAttribute("v");
      myIds = {static_cast<int64>(gdp->getUniqueId()),
               p ? static_cast<int64>(p->getDataId()) : -1,
               static_cast<int64>(gdp->getPrimitiveList().getDataId()),
               static_cast<int64>(gdp->getTopology().getDataId()),
               v ? static_cast<int64>(v->getDataId()) : -1,
               static_cast<int64>(gdp->getNumPoints())};
      // Without a data id for its points, the detail's content cannot be told apart.
      if (!p || p->getDataId() < 0) myKnown = false;
    }
    mySettings.fill(0.0);
    myCount = 0;
    for (double s : settings) {
      if (myCount == kMaxSettings) {
        myKnown = false;
        break;
      }
      mySettings[myCount++] = s;
    }
  }

  // The same upload: both keys known, the same geometry and bitwise the same settings (a NaN
  // setting equals itself, -0 differs from 0: either way the upload is made again or was the
  // same).
  bool operator==(const ColliderChangeKey &o) const {
    return myKnown && o.myKnown && myIds == o.myIds && myCount == o.myCount &&
           std::memcmp(mySettings.data(), o.mySettings.data(), myCount * sizeof(double)) == 0;
  }
  bool operator!=(const ColliderChangeKey &o) const { return !(*this == o); }
  // P's data id in the key; -1 for the empty key or no geometry.
  int64 positionsDataId() const { return myKnown ? myIds[1] : -1; }

 private:
  bool myKnown = false;
  std::array<int64, 6> myIds{};  // detail, P, primitive list, topology, v, point count
  std::array<double, kMaxSettings> mySettings{};
  size_t myCount = 0;
};

}  // namespace Maelo_Ondrix
