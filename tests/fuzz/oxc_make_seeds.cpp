// Writes a seed corpus of valid .oxc files for the reader's fuzz target: every channel and
// optional array at least once, in small frames.
#include <cstdio>
#include <filesystem>
#include <string>

#include "core/cache/ondrix_cache_format.h"
#include "oxc_test_util.h"

using namespace oxc;
using namespace oxc_test;

namespace {

bool write(const std::string& path, OxcFrameData& d) {
  OxcWriteScratch scratch;
  std::string error;
  if (write_frame(path, d, scratch, nullptr, error) != 0) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <seed folder> [<empty corpus folder>]\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  std::filesystem::create_directories(dir);
  if (argc > 2) std::filesystem::create_directories(argv[2]);
  bool ok = true;

  SampleFrame full(10, 3, 4, 2, true);  // every channel, phi
  OxcFrameData d = full.data();
  ok = ok && write(dir + "/full.oxc", d);

  SampleFrame empty(0, 0, 0, 0, false);  // header only
  d = empty.data();
  ok = ok && write(dir + "/empty.oxc", d);

  SampleFrame ww(0, 5, 0, 0, false);  // whitewater without extras and ids, one dead
  ww.life_left[1] = 0.0f;
  d = ww.data();
  d.flags &= ~uint32_t(OXC_WW_EXTRA);
  d.ww_id_lo = d.ww_id_hi = nullptr;
  ok = ok && write(dir + "/ww.oxc", d);

  SampleFrame mesh(0, 0, 5, 3, false);  // mesh with velocities, speeds and smooth mask
  std::vector<float> vel(15, 0.5f), speed(5, 0.866f), mask(5, 1.0f);
  d = mesh.data();
  d.mesh_velocities = vel.data();
  d.mesh_speeds = speed.data();
  d.mesh_smooth_mask = mask.data();
  d.flags |= OXC_MESH_VELOCITY | OXC_MESH_SMOOTH_MASK;
  ok = ok && write(dir + "/mesh.oxc", d);

  SampleFrame phi(3, 0, 0, 0, true);  // FLIP without ages, phi
  phi.age.clear();
  d = phi.data();
  ok = ok && write(dir + "/phi.oxc", d);

  // The solver's grids of the 2 x 2 x 2 grid: a flagged face, a stash, the level set in the
  // block; and the same with the level set in the phi block.
  std::vector<float> faces(12, 0.0f), cells(8, 0.5f);
  std::vector<uint8_t> flags(12, 0);
  faces[1] = 0.25f;
  flags[1] = 3;
  cells[0] = -0.05f;
  OxcLiquidGridsView grids;
  for (int a = 0; a < 3; ++a) grids.vel[a] = grids.vel_old[a] = faces.data(), grids.flags[a] = flags.data();
  grids.phi = cells.data();
  SampleFrame liquid(3, 0, 0, 0, false);
  d = liquid.data();
  d.flags |= OXC_HAS_LIQUID_GRIDS;
  d.liquid = &grids;
  ok = ok && write(dir + "/liquid.oxc", d);
  SampleFrame liquid_phi(3, 0, 0, 0, true);
  grids.phi = nullptr;
  d = liquid_phi.data();
  d.flags |= OXC_HAS_LIQUID_GRIDS;
  d.liquid = &grids;
  ok = ok && write(dir + "/liquid_phi.oxc", d);

  // FLIP with the pscale array, which this system's writer never produces.
  std::vector<uint8_t> bytes(168 + 2 * 40, 0);
  put<uint32_t>(bytes, 0x00, kMagic);
  put<uint32_t>(bytes, 0x04, kVersion);
  put<uint32_t>(bytes, 0x08, kHeaderSize);
  put<uint32_t>(bytes, 0x0C, OXC_HAS_FLIP | OXC_FLIP_AGE | OXC_FLIP_PSCALE);
  put<float>(bytes, 0x18, 0.1f);
  put<uint64_t>(bytes, 0x40, 2);
  put<uint64_t>(bytes, 0x58, 168);
  put<uint64_t>(bytes, 0x60, 80);
  put<uint64_t>(bytes, 0x90, bytes.size());
  put<uint32_t>(bytes, 0x98, kNbTag << 16);
  write_bytes(dir + "/pscale.oxc", bytes);

  return ok ? 0 : 1;
}
