// The solver node's input stage: its four inputs as the content of the source, collider and
// force objects and of the fluid. At a rebuild input 0 becomes the liquid the fluid starts
// with (a box filled from its bounding box, its points as particles, or a default block),
// and the domain is fitted around the inputs unless the node fixed it; before every step
// inputs 0 and 2 are sent again as the emitter and sink meshes, and the points of input 0
// with `ww_emit` as the whitewater emission mask. The forces input and its guides have
// sources of their own (SOP_OndrixSolverInputForces.cpp, SOP_OndrixSolverInputForceGuides.cpp).
// Input 1 is sent before every step too: its closed polygons as the collider mesh and its
// distance VDBs resampled onto the fluid's grid, the two united when both are there.
//
// Every member answers false after posting its error (the mask only warns). The arrays here
// grow with the input, so an allocation failure is caught and reported like a refused call.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

#include <GA/GA_Handle.h>
#include <GA/GA_Iterator.h>
#include <GU/GU_Detail.h>
#include <SOP/SOP_Error.h>

#include "common/OndrixColliderMeshRecord.h"
#include "common/OndrixGdpExtraction.h"
#include "common/OndrixParmValues.h"
#include "common/OndrixPointHelpers.h"
#include "solver/SOP_OndrixSolver.h"

namespace Maelo_Ondrix {

namespace {

// A box that is empty until extended.
struct Box {
  float lo[3] = {FLT_MAX, FLT_MAX, FLT_MAX};
  float hi[3] = {-FLT_MAX, -FLT_MAX, -FLT_MAX};
  bool valid() const { return hi[0] >= lo[0] && hi[1] >= lo[1] && hi[2] >= lo[2]; }
  void extend(const Box &b) {
    for (int i = 0; i < 3; ++i) {
      lo[i] = std::min(lo[i], b.lo[i]);
      hi[i] = std::max(hi[i], b.hi[i]);
    }
  }
};

// The host's bounding box of geo; left empty when the host gives none or it is inverted or
// not finite (a box reaching to infinity would become the domain or the liquid box).
Box inputBox(const GU_Detail &geo) {
  Box b;
  finiteInputBox(geo, b.lo, b.hi);
  return b;
}

// A point's id as the core takes it: positive ids as they are, anything else (0, negatives,
// and reals that are not a number, infinite or beyond 64 bits) the point's 1-based place.
uint64 pointId(double v, GA_Size n) {
  if (v >= 1.0 && v < 9223372036854775808.0) return static_cast<uint64>(static_cast<int64>(v));
  return static_cast<uint64>(n + 1);
}
uint64 pointId(int64 v, GA_Size n) { return v > 0 ? static_cast<uint64>(v) : static_cast<uint64>(n + 1); }

// The points of src as the three arrays of a point upload; velocities and ids stay empty
// when the attribute is not usable.
void readSourcePoints(const GU_Detail &src, float velScale, std::vector<float> &pos, std::vector<float> &vel,
                      std::vector<uint64> &ids) {
  const GA_Size count = src.getNumPoints();
  const GA_ROHandleV3 p(src.getP());
  const GA_ROHandleV3 v(src.findNumericTuple(GA_ATTRIB_POINT, "v", 3));
  const GA_Attribute *idAttrib = src.findNumericTuple(GA_ATTRIB_POINT, "id", 1);
  const bool realIds = idAttrib && idAttrib->getStorageClass() == GA_STORECLASS_REAL;
  const GA_ROHandleD idReal(realIds ? idAttrib : nullptr);
  const GA_ROHandleID idInt(realIds ? nullptr : idAttrib);

  pos.resize(static_cast<size_t>(3 * count));
  if (v.isValid()) vel.resize(static_cast<size_t>(3 * count));
  if (idAttrib) ids.resize(static_cast<size_t>(count));
  GA_Size n = 0;
  GA_Offset start, end;
  for (GA_Iterator it(src.getPointRange()); it.blockAdvance(start, end);) {
    const GA_Size block = end - start;
    p.getBlock(start, block, reinterpret_cast<UT_Vector3F *>(&pos[static_cast<size_t>(3 * n)]));
    if (v.isValid()) {
      float *dst = &vel[static_cast<size_t>(3 * n)];
      v.getBlock(start, block, reinterpret_cast<UT_Vector3F *>(dst));
      for (GA_Size i = 0; i < 3 * block; ++i) dst[i] *= velScale;
    }
    for (GA_Offset off = start; off < end; ++off, ++n) {
      if (idReal.isValid())
        ids[static_cast<size_t>(n)] = pointId(idReal.get(off), n);
      else if (idInt.isValid())
        ids[static_cast<size_t>(n)] = pointId(idInt.get(off), n);
    }
  }
}

// Cells along an extent as the core counts them for a fluid that has not stepped yet: the
// nearest whole number of cells, at least 8 (the quotient is bounded before it is converted).
int32 gridCellsForExtent(float extent, float cell) {
  const float q = extent / cell;
  if (!(q >= 8.0f)) return 8;
  if (q >= 2147483520.0f) return INT32_MAX;
  return static_cast<int32>(std::lround(q));
}

}  // namespace

bool SOP_OndrixSolver::ingestSopInputs(fpreal64 t, const GU_Detail *in0, const GU_Detail *in1,
                                       const GU_Detail *in2, bool fixedDomain, float *domainMin,
                                       float *domainMax) {
  const bool useSource = evalInt("use_input_source", 0, t) != 0;
  const bool useCollider = evalInt("use_input_collider", 0, t) != 0;
  const bool sinkOn = evalInt("enable_sink", 0, t) != 0;
  const exint sourceMode = evalInt("source_mode", 0, t);
  const exint emitMode = evalInt("emit_mode", 0, t);
  const float velScale = static_cast<float>(evalFloat("source_vel_scale", 0, t));
  const float dx = std::max(0.002f, static_cast<float>(evalFloat("dx", 0, t)));

  const bool sourcePresent = useSource && in0 && in0->getNumPoints() > 0;
  const bool colliderPresent = useCollider && in1 && (in1->getNumPoints() > 0 || in1->getNumPrimitives() > 0);
  const bool sinkPresent = sinkOn && in2 && in2->getNumPoints() > 0;

  Box all, source;
  if (sourcePresent) {
    source = inputBox(*in0);
    all.extend(source);
  }
  if (colliderPresent) all.extend(inputBox(*in1));
  if (sinkPresent) all.extend(inputBox(*in2));

  if (!fixedDomain && all.valid()) {
    // Down to the ground, four cells below the lowest input, a metre (or 16 cells) of
    // headroom, at least a metre tall; the same margin on both sides in x and z.
    const float pad = std::max(0.5f, 8.0f * dx);
    domainMin[0] = all.lo[0] - pad;
    domainMin[1] = std::min(all.lo[1] - 4.0f * dx, 0.0f);
    domainMin[2] = all.lo[2] - pad;
    domainMax[0] = all.hi[0] + pad;
    domainMax[1] = std::max(all.hi[1] + std::max(1.0f, 16.0f * dx), domainMin[1] + 1.0f);
    domainMax[2] = all.hi[2] + pad;
  }
  // Continuous emission: the liquid enters through the emitter mesh while the fluid steps.
  if (emitMode == 1) return true;

  OndrixEmitterDesc box;
  std::memset(&box, 0, sizeof(box));
  ondrix_default_emitter_desc(&box);
  box.shape = 0;
  box.continuous = 0;
  if (sourceMode == 0 && sourcePresent && source.valid()) {
    // A flat or point-like input still gives a box two cells thick.
    for (int i = 0; i < 3; ++i) {
      box.center[i] = 0.5f * (source.lo[i] + source.hi[i]);
      box.half_extents[i] = std::max(0.5f * (source.hi[i] - source.lo[i]), dx);
    }
  } else if (sourceMode == 1 && sourcePresent) {
    std::vector<float> pos, vel;
    std::vector<uint64> ids;
    try {
      readSourcePoints(*in0, velScale, pos, vel, ids);
    } catch (const std::bad_alloc &) {
      addError(SOP_MESSAGE, "Not enough memory to read the source points on Input 0.");
      return false;
    }
    OndrixPointSourceDesc points;
    std::memset(&points, 0, sizeof(points));
    points.struct_size = sizeof(points);
    points.replace = 1;
    points.count = static_cast<int64_t>(pos.size() / 3);
    points.positions = pos.data();
    points.velocities = vel.empty() ? nullptr : vel.data();
    points.ids = ids.empty() ? nullptr : reinterpret_cast<const uint64_t *>(ids.data());
    if (ondrix_source_upload_particles(mySource, &points) < 0) {
      addError(SOP_MESSAGE, ondrix_get_last_error());
      return false;
    }
    return true;
  } else {
    // The default block: the middle half of the domain in x and z, 20 % to 70 % of its height.
    for (int i = 0; i < 3; ++i) {
      const float size = domainMax[i] - domainMin[i];
      box.center[i] = i == 1 ? domainMin[1] + 0.45f * size : 0.5f * (domainMin[i] + domainMax[i]);
      box.half_extents[i] = 0.25f * size;
    }
  }
  if (ondrix_source_add_emitter(mySource, &box) < 0) {
    addError(SOP_MESSAGE, ondrix_get_last_error());
    return false;
  }
  return true;
}

bool SOP_OndrixSolver::fluidGrid(fpreal64 t, int32 *n, float &cell) const {
  OndrixTelemetryInfo info;
  std::memset(&info, 0, sizeof(info));
  info.struct_size = sizeof(info);
  if (ondrix_flip_get_telemetry(myFluid, &info) == ONDRIX_OK && info.grid_nx >= 1 && info.grid_ny >= 1 &&
      info.grid_nz >= 1 && info.voxel_size > 0.0f) {
    n[0] = info.grid_nx, n[1] = info.grid_ny, n[2] = info.grid_nz;
    cell = info.voxel_size;
    return true;
  }
  bool clamped = false;
  cell = guardedCellSize(static_cast<float>(evalFloat("dx", 0, t)), mySimDomainMin, mySimDomainMax, clamped);
  for (int a = 0; a < 3; ++a) n[a] = gridCellsForExtent(mySimDomainMax[a] - mySimDomainMin[a], cell);
  return false;
}

bool SOP_OndrixSolver::uploadInputCollider(fpreal64 t, const GU_Detail *in1) {
  if (!myFluid) return true;
  const bool on = evalInt("use_input_collider", 0, t) != 0;
  const float padding = clampOrLow(static_cast<float>(evalFloat("collider_padding", 0, t)), -2.0f, 4.0f);
  const float shell = clampOrLow(static_cast<float>(evalFloat("collider_shell_thickness", 0, t)), 0.0f, 4.0f);
  const float velScale = clampOrLow(static_cast<float>(evalFloat("collider_vel_scale", 0, t)), 0.0f, 3.0f);
  const bool invert = evalInt("collider_invert", 0, t) != 0;

  int32 n[3];
  float cell;
  fluidGrid(t, n, cell);

  // The same input geometry, settings and grid as the fluid's collider was sent from: the
  // fluid keeps it (a new fluid starts with the empty key).
  const ColliderChangeKey key(on ? in1 : nullptr,
                              {on ? 1.0 : 0.0, padding, shell, velScale, invert ? 1.0 : 0.0, double(n[0]),
                               double(n[1]), double(n[2]), cell, mySimDomainMin[0], mySimDomainMin[1],
                               mySimDomainMin[2]});
  if (key == myColliderSentKey) {
    warnSkippedPrimitives(*this, 1, myColliderSkipped);
    return true;
  }
  // Until this upload is through, the fluid may hold part of it.
  myColliderSentKey = ColliderChangeKey();

  std::vector<float> pos, vel;
  std::vector<uint32_t> tris;
  bool hasMeshVelocity = false, mesh = false, grid = false, hasGridVelocity = false;
  SkippedPrimitives skipped;
  try {
    if (on) {
      mesh = myInputStagePrints[1].extractTriangleMesh(in1, true, pos, vel, tris, hasMeshVelocity, &skipped,
                                                       myFingerprintMs);
      // The grid lies on the box the fluid was created with, wherever the display moved the
      // node's domain since.
      grid = extractVdbColliderFromGdp(in1, mySimDomainMin[0], mySimDomainMin[1], mySimDomainMin[2], cell, n[0],
                                       n[1], n[2], padding, velScale, invert, myColliderSdf, myColliderVelX,
                                       myColliderVelY, myColliderVelZ, hasGridVelocity);
    }
  } catch (const std::bad_alloc &) {
    addError(SOP_MESSAGE, "Not enough memory to read the collider on Input 1.");
    return false;
  }
  warnSkippedPrimitives(*this, 1, skipped);
  if (mesh && !positionsFinite(*this, 1, pos)) return false;

  const OndrixColliderMeshDesc desc =
      colliderMeshRecord(pos, vel, hasMeshVelocity, tris, invert, padding, shell, velScale);
  OndrixResult r = ondrix_set_collider_mesh(myFluid, mesh ? &desc : nullptr);
  if (r >= 0) {
    if (grid)
      r = ondrix_set_collider_sdf_grid(myFluid, myColliderSdf.data(), hasGridVelocity ? myColliderVelX.data() : nullptr,
                                       hasGridVelocity ? myColliderVelY.data() : nullptr,
                                       hasGridVelocity ? myColliderVelZ.data() : nullptr, n[0], n[1], n[2],
                                       mesh ? 1 : 0);
    else
      r = ondrix_set_collider_sdf_grid(myFluid, nullptr, nullptr, nullptr, nullptr, 0, 0, 0, 0);
  }
  if (r < 0) {
    addError(SOP_MESSAGE, ondrix_get_last_error());
    return false;
  }
  myVdbColliderActive = grid;
  for (int a = 0; a < 3; ++a) myVdbColliderDims[a] = grid ? n[a] : 0;
  myColliderSentKey = key;
  myColliderSkipped = skipped;
  return true;
}

bool SOP_OndrixSolver::uploadInputEmitter(fpreal64 t, const GU_Detail *in0) {
  if (!myFluid) return true;
  const bool useSource = evalInt("use_input_source", 0, t) != 0;
  const exint emitMode = evalInt("emit_mode", 0, t);
  const exint sourceMode = evalInt("source_mode", 0, t);
  const bool continuous = useSource && emitMode == 1;
  const bool initialShape = useSource && emitMode == 0 && sourceMode == 0;
  const bool wantVelocity = continuous && evalInt("use_point_vel", 0, t) != 0;

  std::vector<float> pos, vel;
  std::vector<uint32_t> tris;
  bool hasVelocity = false, send = false;
  SkippedPrimitives skipped;
  try {
    if (continuous || initialShape)
      send = myInputStagePrints[0].extractTriangleMesh(in0, wantVelocity, pos, vel, tris, hasVelocity, &skipped,
                                                       myFingerprintMs);
  } catch (const std::bad_alloc &) {
    addError(SOP_MESSAGE, "Not enough memory to read the emitter on Input 0.");
    return false;
  }
  warnSkippedPrimitives(*this, 0, skipped);
  if (send && !positionsFinite(*this, 0, pos)) return false;

  OndrixEmitterMeshDesc desc;
  std::memset(&desc, 0, sizeof(desc));
  ondrix_default_emitter_mesh_desc(&desc);
  if (send) {
    desc.positions = pos.data();
    desc.velocities = wantVelocity && hasVelocity ? vel.data() : nullptr;
    desc.indices = tris.data();
    desc.num_vertices = static_cast<uint32_t>(pos.size() / 3);
    desc.num_triangles = static_cast<uint32_t>(tris.size() / 3);
    desc.thin_shell = 0;
  }
  if (ondrix_set_emitter_mesh(myFluid, send ? &desc : nullptr) < 0) {
    addError(SOP_MESSAGE, ondrix_get_last_error());
    return false;
  }
  return true;
}

bool SOP_OndrixSolver::uploadInputSink(fpreal64 t, const GU_Detail *in2) {
  if (!myFluid) return true;
  std::vector<float> pos, vel;
  std::vector<uint32_t> tris;
  bool hasVelocity = false, send = false;
  SkippedPrimitives skipped;
  try {
    if (evalInt("enable_sink", 0, t) != 0)
      send = myInputStagePrints[2].extractTriangleMesh(in2, false, pos, vel, tris, hasVelocity, &skipped,
                                                       myFingerprintMs);
  } catch (const std::bad_alloc &) {
    addError(SOP_MESSAGE, "Not enough memory to read the sink on Input 2.");
    return false;
  }
  warnSkippedPrimitives(*this, 2, skipped);
  if (send && !positionsFinite(*this, 2, pos)) return false;

  OndrixSinkMeshDesc desc;
  std::memset(&desc, 0, sizeof(desc));
  ondrix_default_sink_mesh_desc(&desc);
  if (send) {
    desc.positions = pos.data();
    desc.indices = tris.data();
    desc.num_vertices = static_cast<uint32_t>(pos.size() / 3);
    desc.num_triangles = static_cast<uint32_t>(tris.size() / 3);
    desc.thin_shell = 0;
  }
  if (ondrix_set_sink_mesh(myFluid, send ? &desc : nullptr) < 0) {
    addError(SOP_MESSAGE, ondrix_get_last_error());
    return false;
  }
  return true;
}

void SOP_OndrixSolver::uploadWwEmitMask(const GU_Detail *in0) {
  if (!myWhitewater) return;
  const GA_Attribute *emit =
      in0 && in0->getNumPoints() > 0 ? in0->findNumericTuple(GA_ATTRIB_POINT, "ww_emit", 1) : nullptr;
  if (!emit) {
    // Emission unrestricted; a failed clear has nothing to report.
    ondrix_ww_set_emit_mask_points(myWhitewater, nullptr, nullptr, 0);
    return;
  }
  const GA_Size count = in0->getNumPoints();
  if (!pointCountFitsCore(count)) {
    // Cut short, the mask would hold back emission wherever the points left out lie.
    char message[192];
    std::snprintf(message, sizeof(message),
                  "Whitewater mask: Input 0 has %lld points; at most %d are taken. Emission is not restricted.",
                  static_cast<long long>(count), std::numeric_limits<int32>::max());
    addWarning(SOP_MESSAGE, message);
    ondrix_ww_set_emit_mask_points(myWhitewater, nullptr, nullptr, 0);
    return;
  }
  std::vector<float> pos, weights;
  try {
    pos.resize(static_cast<size_t>(3 * count));
    weights.resize(static_cast<size_t>(count));
  } catch (const std::bad_alloc &) {
    addWarning(SOP_MESSAGE, "Not enough memory to read the whitewater mask on Input 0.");
    return;
  }
  const GA_ROHandleV3 p(in0->getP());
  const GA_ROHandleF w(emit);
  GA_Size n = 0;
  GA_Offset start, end;
  for (GA_Iterator it(in0->getPointRange()); it.blockAdvance(start, end);) {
    const GA_Size block = end - start;
    p.getBlock(start, block, reinterpret_cast<UT_Vector3F *>(&pos[static_cast<size_t>(3 * n)]));
    float *dst = &weights[static_cast<size_t>(n)];
    w.getBlock(start, block, dst);
    // Not a number or infinite: no restriction there; otherwise within [0, 1].
    for (GA_Size i = 0; i < block; ++i) dst[i] = std::isfinite(dst[i]) ? std::min(std::max(dst[i], 0.0f), 1.0f) : 1.0f;
    n += block;
  }
  if (ondrix_ww_set_emit_mask_points(myWhitewater, pos.data(), weights.data(), static_cast<int>(n)) < 0)
    addWarning(SOP_MESSAGE, ondrix_get_last_error());
}

}  // namespace Maelo_Ondrix
