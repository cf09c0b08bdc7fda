// Vector-field extraction: the VDB and volume primitives of the forces input named after
// a field slot ("vel" or "force"), resampled onto one dense cell-centred grid and summed,
// ready for the core's vector-field upload.
//
// A vector VDB named N feeds the whole vector; a scalar VDB or a volume named N.x or Nx
// (y, z alike) feeds one component. The target grid covers the union of the fields' boxes
// clipped to the simulation domain grown by two cells, with the finest field voxel but
// never finer than a quarter cell, grown by one voxel for the velocity slot (whose mask
// records coverage), and coarsened until it holds at most 2^22 cells. Float and double
// VDBs are read through their trees (OndrixSparseVdbSampling.h); other VDBs and volumes
// through the host's sampling at the cell centres.
#pragma once

#include <SYS/SYS_Types.h>
#include <UT/UT_StringHolder.h>
#include <UT/UT_VDBUtils.h>

#include <vector>

class GEO_Primitive;
class GU_Detail;

namespace Maelo_Ondrix {

// The dense field of one slot: cell (i, j, k) at i + nx (j + ny k), centred at
// origin + ((i, j, k) + 0.5) voxel_size. The mask (velocity slot only) holds each cell's
// coverage in [0, 1]; it is empty for the force slot.
struct SampledVectorGrid {
  bool valid = false;
  int32 nx = 0, ny = 0, nz = 0;
  float origin[3] = {0.0f, 0.0f, 0.0f};
  float voxel_size = 0.0f;
  std::vector<float> vx, vy, vz, mask;
};

// One matching primitive of the input.
struct VectorFieldSource {
  const GEO_Primitive *primitive = nullptr;
  bool is_vdb = false;
  int32 component = -1;  // -1 the whole vector, else 0, 1, 2 for x, y, z
  float bbox_min[3] = {0.0f, 0.0f, 0.0f};
  float bbox_max[3] = {0.0f, 0.0f, 0.0f};
  float voxel_size = 0.0f;  // finest voxel edge; 0 when unknown
};

// The largest target grid the slot step builds.
constexpr double kVectorFieldCellCap = 4194304.0;

// Whether a primitive named `prim_name` feeds the slot named `slot_name`, and with which
// component. VDBs are matched by their value storage (vector or scalar); volumes are scalar.
// Names are compared exactly.
bool matchVectorFieldName(const UT_StringRef &prim_name, const char *slot_name, bool is_vdb, UT_VDBType storage,
                          int32 &component);

// Sizes the target grid for the sources (their boxes and voxel sizes) within the domain:
// counts, origin and voxel size, with zeroed arrays (and mask when want_mask). Leaves `out`
// invalid when no source has a finite box, the fields lie outside the grown domain or the
// voxel size is unusable.
void sizeVectorFieldGrid(const std::vector<VectorFieldSource> &sources, const float domain_min[3],
                         const float domain_max[3], float dx, bool want_mask, SampledVectorGrid &out);

// The grid of the slot named `name` from the detail (may be null): the matching fields
// summed, the mask set where they cover a cell. `out` stays invalid when nothing usable
// lies within the domain. Throws std::bad_alloc when the arrays cannot be allocated.
void extractVectorFieldSlotFromGdp(const GU_Detail *gdp, const char *name, const float domain_min[3],
                                   const float domain_max[3], float dx, bool want_mask, SampledVectorGrid &out);

}  // namespace Maelo_Ondrix
