// The mesher node's records at the C boundary: each row of mesher_core_fields.tsv sets its
// probe on a fresh node and cooks it, and the field of the record (or the argument) the core
// received must hold the row's value; bytes no row names keep the default filler's. The
// velocity-mask table is the sampled ramp in the adaptive way and with the mask on, else the
// core's default falloff.
#include <map>

#include "common/OndrixParmValues.h"
#include "houdini_mesher_support.h"
#include "houdini_record_fields.h"

namespace {

#define PARAMS(name, kind) {"OndrixMesherParams", #name, offsetof(OndrixMesherParams, name), Kind::kind, 1}
#define DESC(name, kind) {"OndrixMesherDesc", #name, offsetof(OndrixMesherDesc, name), Kind::kind, 1}
#define MASK(name, kind) {"OndrixMesherVelMaskDesc", #name, offsetof(OndrixMesherVelMaskDesc, name), Kind::kind, 1}

const Field kFields[] = {
    PARAMS(output_mode, I32), PARAMS(voxel_scale, F32), PARAMS(influence_scale, F32), PARAMS(droplet_scale, F32),
    PARAMS(smoothing_iters, I32), PARAMS(collider_offset_cells, F32), PARAMS(compute_normals, I32),
    PARAMS(transfer_velocity, I32), PARAMS(vel_smooth_enable, I32), PARAMS(vel_smooth_min, F32),
    PARAMS(vel_smooth_max, F32), PARAMS(vel_smooth_strength, F32), PARAMS(vel_smooth_invert, I32),
    PARAMS(vel_smooth_visualize, I32), PARAMS(subtract_colliders, I32), PARAMS(collider_offset, F32),
    PARAMS(trim_domain_bounds, I32), PARAMS(trim_face_mask, U32), PARAMS(oversampling, F32),
    DESC(struct_size, U32), DESC(enabled, U32), DESC(voxel_scale, F32), DESC(influence_scale, F32),
    DESC(smoothing_iters, I32), DESC(compute_normals, U32), DESC(attribute_flags, U32), DESC(oversampling, F32),
    MASK(enable, U32), MASK(speed_min, F32), MASK(speed_max, F32), MASK(smooth_iters, I32), MASK(invert, U32),
};

// The scalar arguments of the two settings calls, by name.
const std::map<std::string, std::pair<const char *, size_t>> kArguments = {
    {"csg.subtract", {"ondrix_mesher_set_csg_and_trim", 0}},      {"csg.trim", {"ondrix_mesher_set_csg_and_trim", 1}},
    {"csg.mask", {"ondrix_mesher_set_csg_and_trim", 2}},          {"csg.offset", {"ondrix_mesher_set_csg_and_trim", 3}},
    {"smooth.enable", {"ondrix_mesher_set_vel_smooth_params", 0}}, {"smooth.invert", {"ondrix_mesher_set_vel_smooth_params", 1}},
    {"smooth.visualize", {"ondrix_mesher_set_vel_smooth_params", 2}}, {"smooth.min", {"ondrix_mesher_set_vel_smooth_params", 3}},
    {"smooth.max", {"ondrix_mesher_set_vel_smooth_params", 4}},   {"smooth.strength", {"ondrix_mesher_set_vel_smooth_params", 5}},
};

const char *callOf(const std::string &record) {
  if (record == "OndrixMesherParams") return "ondrix_mesher_run_from_oxc";
  if (record == "OndrixMesherDesc") return "ondrix_mesher_mesh_external_points";
  return "ondrix_mesher_set_velocity_mask";
}

const Field *findField(const std::string &record, const std::string &name) {
  for (const Field &f : kFields)
    if (f.record == record && f.name == name) return &f;
  return nullptr;
}

class HoudiniMesherRecords : public MesherNodeSession {
 protected:
  // Applies a probe to the node (and to input 0's detail for input_mask), then cooks it on a
  // missing .oxc file (the settings and the run's record cross the boundary; the run fails)
  // or, for the input points' record, on eight input points.
  void cookWithProbe(const std::string &probe, bool points) {
    GU_Detail &in = input(0);
    renewNode();
    in.clearAndDestroy();
    if (points) {
      const GA_Offset first = in.appendPointBlock(8);
      for (int i = 0; i < 8; ++i) in.setPos3(first + i, UT_Vector3(0.02f * (i & 1), 0.02f * (i >> 1 & 1), 0.02f * (i >> 2)));
    }
    for (const std::string &item : split(probe, ' ')) {
      if (item.empty() || item == "-") continue;
      const size_t eq = item.find('=');
      ASSERT_NE(eq, std::string::npos) << item;
      const std::string token = item.substr(0, eq), value = item.substr(eq + 1);
      if (token == "input_mask")
        setDetailInt(in, "ondrix_closed_boundaries_mask", std::stoi(value));
      else if (token.back() == ':')
        node->setString(UT_StringHolder(value), CH_OLD_EXPRESSION, token.substr(0, token.size() - 1).c_str(), 0, 0);
      else
        node->setFloat(token.c_str(), 0, 0, std::stod(value));
    }
    node->setInt("source_mode", 0, 0, points ? 3 : 2);
    setString("oxc_file", file("missing.oxc"));
    core_shim::clear();
    cook();
  }
};

TEST_F(HoudiniMesherRecords, EveryParameterReachesItsField) {
  const auto rows = readDataRows("mesher_core_fields.tsv", 4);
  ASSERT_FALSE(rows.empty());
  std::map<std::string, std::vector<bool>> named;  // bytes of each record some row names
  for (const auto &row : rows) {
    if (kArguments.count(row[0] + "." + row[1])) continue;
    const Field *f = findField(row[0], row[1]);
    ASSERT_NE(f, nullptr) << "unknown field: " << row[0] << "." << row[1];
    std::vector<bool> &mask = named[row[0]];
    mask.resize(row[0] == "OndrixMesherParams" ? sizeof(OndrixMesherParams)
                : row[0] == "OndrixMesherDesc" ? sizeof(OndrixMesherDesc)
                                               : offsetof(OndrixMesherVelMaskDesc, ramp_lut),
                false);
    std::fill(mask.begin() + f->offset, mask.begin() + f->offset + fieldBytes(*f), true);
  }
  const std::map<std::string, std::vector<unsigned char>> defaults = {
      {"OndrixMesherParams", defaultBytes(ondrix_default_mesher_params)},
      {"OndrixMesherDesc", defaultBytes(ondrix_default_mesher_desc)},
      {"OndrixMesherVelMaskDesc", defaultBytes(ondrix_default_mesher_vel_mask_desc)},
  };
  for (const auto &row : rows) {
    const std::string where = row[0] + "." + row[1] + " <- " + row[2];
    SCOPED_TRACE(where);
    const bool points = row[0] == "OndrixMesherDesc";
    cookWithProbe(row[2], points);
    const auto arg = kArguments.find(row[0] + "." + row[1]);
    core_shim::Call call;
    if (arg != kArguments.end()) {
      ASSERT_TRUE(core_shim::lastCall(arg->second.first, call));
      EXPECT_EQ(static_cast<float>(call.args.at(arg->second.second)), std::strtof(row[3].c_str(), nullptr));
      continue;
    }
    ASSERT_TRUE(core_shim::lastCall(callOf(row[0]), call));
    expectField(call.record, *findField(row[0], row[1]), row[3], where);
    // The bytes no row names are the default filler's (the mask's table is checked below).
    const std::vector<bool> &mask = named[row[0]];
    const std::vector<unsigned char> &def = defaults.at(row[0]);
    for (size_t b = 0; b < mask.size(); ++b)
      if (!mask[b]) ASSERT_EQ(call.record.at(b), def[b]) << "unnamed byte " << b;
  }
}

TEST_F(HoudiniMesherRecords, MaskTableIsTheRampWhenUsedElseTheDefaultFalloff) {
  // The default profile sampled (a monotone cubic, not the core's falloff).
  float ramp[64];
  Maelo_Ondrix::evalMesherRampToLut64(node, "vel_mask_ramp", 0.0, ramp);
  OndrixMesherVelMaskDesc fallback;
  ondrix_default_mesher_vel_mask_desc(&fallback);
  const std::vector<float> sampled(ramp, ramp + 64), falloff(fallback.ramp_lut, fallback.ramp_lut + 64);
  ASSERT_NE(sampled, falloff);
  const std::pair<const char *, const std::vector<float> *> cases[] = {
      {"-", &falloff},
      {"enable_vel_mask=1", &sampled},
      {"vel_smooth_enable=1", &sampled},
      {"vel_smooth_visualize=1", &sampled},
  };
  for (const auto &[probe, want] : cases) {
    SCOPED_TRACE(probe);
    cookWithProbe(probe, false);
    core_shim::Call call;
    ASSERT_TRUE(core_shim::lastCall("ondrix_mesher_set_velocity_mask", call));
    const auto record = core_shim::recordAs<OndrixMesherVelMaskDesc>(call);
    EXPECT_EQ(std::vector<float>(record.ramp_lut, record.ramp_lut + 64), *want);
  }
}

}  // namespace
