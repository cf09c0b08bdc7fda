// The mesher node's collider on input 1: its closed polygons (and polygon soups) as a
// triangle mesh (sent again only when the geometry changed), the primitives it cannot read
// named in warnings, else its VDB distance volumes sampled onto a dense grid
// over the solver's domain or the input's padded box, capped at 16e6 cells.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

#include <SOP/SOP_Error.h>
#include <UT/UT_BoundingBox.h>

#include "common/OndrixColliderMeshRecord.h"
#include "common/OndrixGdpExtraction.h"
#include "mesher/SOP_OndrixMesher.h"

namespace Maelo_Ondrix {

namespace {

// The largest sampled grid before coarsening, and the cells per axis any box is held to
// before counts are converted (a box of 1e30 m must not reach an integer conversion).
constexpr double kMaxColliderCells = 16000000.0;
constexpr double kMaxAxisCells = 1048576.0;

const char *const kOutOfMemory = "Not enough memory to read the collider on Input 1.";

int axisCells(double n) { return static_cast<int>(std::min(std::max(n, 4.0), kMaxAxisCells)); }

bool finite3(const float *v) { return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]); }

}  // namespace

bool SOP_OndrixMesher::unloadCollider() {
  if (myColliderMeshUploaded) {
    if (ondrix_mesher_set_collider_mesh(myMesher, nullptr) < 0) return false;
    myColliderMeshUploaded = false;
  }
  if (myColliderGridUploaded) {
    if (ondrix_mesher_set_collider_sdf_grid(myMesher, nullptr, 0, 0, 0, nullptr, 0.0f) < 0) return false;
    myColliderGridUploaded = false;
  }
  myColliderKey = ColliderChangeKey();
  return true;
}

bool SOP_OndrixMesher::uploadCollider(fpreal64 t, const GU_Detail *in1, const UpstreamSolverAttributes &up) {
  auto fail = [&] {
    addError(SOP_MESSAGE, ondrix_get_last_error());
    return false;
  };
  if (!in1 || in1->getNumPrimitives() <= 0) return unloadCollider() || fail();

  // The same triangles as last time need no upload.
  const ColliderChangeKey key(in1, {});
  if (myColliderMeshUploaded && key == myColliderKey) {
    warnSkippedPrimitives(*this, 1, myColliderSkipped);
    return true;
  }
  myColliderKey = ColliderChangeKey();  // until this upload is through

  std::vector<float> pos, vel;
  std::vector<uint32_t> tri;
  bool hasVelocity = false;
  bool triangles = false;
  try {
    triangles = extractTriangleMeshFromGdp(in1, false, pos, vel, tri, hasVelocity, &myColliderSkipped);
  } catch (const std::bad_alloc &) {
    addError(SOP_MESSAGE, kOutOfMemory);
    return false;
  }
  warnSkippedPrimitives(*this, 1, myColliderSkipped);
  if (triangles) {
    if (!positionsFinite(*this, 1, pos)) return false;
    const OndrixColliderMeshDesc desc = colliderMeshRecord(pos, vel, false, tri, false, 0.0f, 0.0f, 1.0f);
    if (ondrix_mesher_set_collider_mesh(myMesher, &desc) < 0) return fail();
    myColliderMeshUploaded = true;
    if (myColliderGridUploaded) {
      if (ondrix_mesher_set_collider_sdf_grid(myMesher, nullptr, 0, 0, 0, nullptr, 0.0f) < 0) return fail();
      myColliderGridUploaded = false;
    }
    myColliderKey = key;
    return true;
  }

  // No triangles: the VDB distance volumes, sampled at every cook.
  if (myColliderMeshUploaded) {
    if (ondrix_mesher_set_collider_mesh(myMesher, nullptr) < 0) return fail();
    myColliderMeshUploaded = false;
  }
  float dx = up.dx > 0.0f ? up.dx : std::max(static_cast<float>(evalFloat("point_dx", 0, t)), 0.005f);
  if (!std::isfinite(dx)) dx = 0.005f;
  float origin[3];
  double cells[3];
  bool haveGrid = false;
  if (up.hasDomain() && up.size[0] > 0.0f && up.size[1] > 0.0f && up.size[2] > 0.0f) {
    for (int k = 0; k < 3; ++k) {
      origin[k] = up.origin[k];
      cells[k] = std::round(static_cast<double>(up.size[k]) / dx);
    }
    haveGrid = true;
  } else {
    UT_BoundingBox box;
    if (in1->getBBox(&box)) {
      const UT_Vector3 lo = box.minvec(), hi = box.maxvec();
      const float loF[3] = {lo.x(), lo.y(), lo.z()}, hiF[3] = {hi.x(), hi.y(), hi.z()};
      // A box that is not finite (a point at infinity) counts as absent.
      if (finite3(loF) && finite3(hiF)) {
        for (int k = 0; k < 3; ++k) {
          origin[k] = loF[k] - 4.0f * dx;
          cells[k] = std::ceil((static_cast<double>(hiF[k]) - loF[k] + 8.0 * dx) / dx);
        }
        haveGrid = true;
      }
    }
  }
  bool found = false;
  std::vector<float> sdf, vx, vy, vz;
  int n[3] = {0, 0, 0};
  if (haveGrid) {
    for (int k = 0; k < 3; ++k) n[k] = axisCells(cells[k]);
    const double total = static_cast<double>(n[0]) * n[1] * n[2];
    if (total > kMaxColliderCells) {
      const double s = std::cbrt(total / kMaxColliderCells) * 1.02;
      dx = static_cast<float>(dx * s);
      for (int k = 0; k < 3; ++k) n[k] = axisCells(std::ceil(n[k] / s));
    }
    try {
      found = extractVdbColliderFromGdp(in1, origin[0], origin[1], origin[2], dx, n[0], n[1], n[2], 0.0f, 1.0f, false,
                                        sdf, vx, vy, vz, hasVelocity);
    } catch (const std::bad_alloc &) {
      addError(SOP_MESSAGE, kOutOfMemory);
      return false;
    }
  }
  if (found) {
    if (ondrix_mesher_set_collider_sdf_grid(myMesher, sdf.data(), n[0], n[1], n[2], origin, dx) < 0) return fail();
    myColliderGridUploaded = true;
  } else if (myColliderGridUploaded) {
    if (ondrix_mesher_set_collider_sdf_grid(myMesher, nullptr, 0, 0, 0, nullptr, 0.0f) < 0) return fail();
    myColliderGridUploaded = false;
  }
  myColliderKey = key;
  return true;
}

}  // namespace Maelo_Ondrix
