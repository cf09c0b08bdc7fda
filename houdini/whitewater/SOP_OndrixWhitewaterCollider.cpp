// The whitewater node's collider on input 1: its polygons and polygon soups as the whitewater's
// triangle-mesh collider (the primitives it cannot read named in warnings) and, for the
// external sources, its VDB distance volumes sampled on the external
// domain as a dense distance grid. A still collider costs a comparison per cook; what was
// loaded stays loaded until replaced or cleared, and the bookkeeping changes only after a
// complete upload, so a refused call is tried again at the next cook.
#include <cmath>
#include <new>

#include <GU/GU_Detail.h>
#include <SOP/SOP_Error.h>

#include "common/OndrixColliderMeshRecord.h"
#include "common/OndrixColorRamps.h"
#include "common/OndrixGdpExtraction.h"
#include "common/OndrixParmValues.h"
#include "whitewater/SOP_OndrixWhitewater.h"

namespace Maelo_Ondrix {

namespace {

const char *const kOutOfMemory = "Not enough memory to read the collider on Input 1.";

// Clears the loaded mesh or distance grid (nothing when none is loaded); false when the core
// refused, the flag then kept.
bool unloadMesh(OndrixWhitewaterHandle ww, bool &active) {
  if (active && ondrix_ww_set_collider_mesh(ww, nullptr) < 0) return false;
  active = false;
  return true;
}
bool unloadGrid(OndrixWhitewaterHandle ww, bool &active) {
  if (active && ondrix_ww_set_collider_sdf_grid(ww, nullptr, nullptr, nullptr, nullptr, 0, 0, 0) < 0) return false;
  active = false;
  return true;
}

}  // namespace

bool SOP_OndrixWhitewater::clearColliderInput() {
  if (!unloadMesh(whitewaterHandle, meshColliderActive) || !unloadGrid(whitewaterHandle, sdfColliderActive)) {
    addError(SOP_MESSAGE, ondrix_get_last_error());
    return false;
  }
  colliderKey = ColliderChangeKey();
  return true;
}

SOP_OndrixWhitewater::ColliderSettings SOP_OndrixWhitewater::colliderSettings(fpreal64 t) const {
  ColliderSettings c;
  c.use = evalInt("use_input_collider", 0, t) != 0;
  c.padding = clampOrLow(static_cast<float>(evalFloat("collider_padding", 0, t)), -2.0f, 4.0f);
  c.shell = clampOrLow(static_cast<float>(evalFloat("collider_shell_thickness", 0, t)), 0.0f, 4.0f);
  c.velScale = clampOrLow(static_cast<float>(evalFloat("collider_vel_scale", 0, t)), 0.0f, 3.0f);
  c.invert = evalInt("collider_invert", 0, t) != 0;
  return c;
}

namespace {
bool loadsCollider(const GU_Detail *in1, bool use) {
  return in1 && use && (in1->getNumPrimitives() > 0 || in1->getNumPoints() > 0);
}
}  // namespace

uint64 SOP_OndrixWhitewater::colliderSettingsHash(fpreal64 t) const {
  const ColliderSettings c = colliderSettings(t);
  const float values[5] = {c.use ? 1.0f : 0.0f, c.padding, c.shell, c.velScale, c.invert ? 1.0f : 0.0f};
  return detail::fnv1a64(values, sizeof(values));
}

uint64 SOP_OndrixWhitewater::colliderSignature(fpreal64 t, const GU_Detail *in1) {
  const ColliderSettings c = colliderSettings(t);
  if (!loadsCollider(in1, c.use)) return 0;
  const uint64 print = myColliderPrints.fingerprint(in1, colliderInputReads());
  const float values[3] = {c.padding, c.shell, c.velScale};
  uint64 h = detail::fnv1a64(&print, sizeof(print));
  h = detail::fnv1a64(values, sizeof(values), h);
  const uint8 invert = c.invert ? 1 : 0;
  h = detail::fnv1a64(&invert, sizeof(invert), h);
  return h != 0 ? h : 1;
}

bool SOP_OndrixWhitewater::uploadColliderInput(fpreal64 t, const GU_Detail *in1, bool external) {
  if (!whitewaterHandle) return false;
  auto fail = [&] {
    addError(SOP_MESSAGE, ondrix_get_last_error());
    return false;
  };
  const ColliderSettings settings = colliderSettings(t);
  if (!loadsCollider(in1, settings.use)) return clearColliderInput();

  const float padding = settings.padding, shell = settings.shell, velScale = settings.velScale;
  const bool invert = settings.invert;

  // The grid counts as changed when the kind of source did: a distance grid sampled for an
  // external source must not outlive a switch to the live or .oxc source.
  const ColliderChangeKey key =
      external ? ColliderChangeKey(in1, {padding, shell, velScale, invert ? 1.0 : 0.0, 1.0, double(extNx),
                                         double(extNy), double(extNz), extDx, extOrigin[0], extOrigin[1],
                                         extOrigin[2]})
               : ColliderChangeKey(in1, {padding, shell, velScale, invert ? 1.0 : 0.0, 0.0});
  if (key == colliderKey) {
    warnSkippedPrimitives(*this, 1, colliderSkipped);
    return true;
  }

  try {
    // Polygons: a triangle-mesh collider with the points' velocities.
    std::vector<float> positions, velocities;
    std::vector<uint32_t> triangles;
    bool hasVelocity = false;
    const bool mesh = extractTriangleMeshFromGdp(in1, true, positions, velocities, triangles, hasVelocity,
                                                 &colliderSkipped);
    warnSkippedPrimitives(*this, 1, colliderSkipped);
    if (mesh) {
      if (!positionsFinite(*this, 1, positions)) return false;
      const OndrixColliderMeshDesc desc =
          colliderMeshRecord(positions, velocities, hasVelocity, triangles, invert, padding, shell, velScale);
      if (ondrix_ww_set_collider_mesh(whitewaterHandle, &desc) < 0) return fail();
      meshColliderActive = true;
    } else if (!unloadMesh(whitewaterHandle, meshColliderActive)) {
      return fail();
    }

    // Distance volumes, on the external domain only.
    bool sdfSent = false;
    if (external && extNx > 1 && extNy > 1 && extNz > 1 && extDx > 0.0f) {
      bool gridVelocity = false;
      if (extractVdbColliderFromGdp(in1, extOrigin[0], extOrigin[1], extOrigin[2], extDx, extNx, extNy, extNz,
                                    padding, velScale, invert, colliderSdf, colliderVelX, colliderVelY, colliderVelZ,
                                    gridVelocity)) {
        if (ondrix_ww_set_collider_sdf_grid(whitewaterHandle, colliderSdf.data(),
                                            gridVelocity ? colliderVelX.data() : nullptr,
                                            gridVelocity ? colliderVelY.data() : nullptr,
                                            gridVelocity ? colliderVelZ.data() : nullptr, extNx, extNy, extNz) < 0)
          return fail();
        sdfColliderActive = true;
        sdfSent = true;
      }
    }
    if (!sdfSent && !unloadGrid(whitewaterHandle, sdfColliderActive)) return fail();
  } catch (const std::bad_alloc &) {
    addError(SOP_MESSAGE, kOutOfMemory);
    return false;
  }

  colliderKey = key;
  return true;
}

}  // namespace Maelo_Ondrix
