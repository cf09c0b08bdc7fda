// The whitewater node's records and core handles: each row of whitewater_core_fields.tsv sets
// its probe on a node with default parameters and reads the field from the filler's record,
// every byte no row names being the core default filler's; the records are accepted by the
// node's own whitewater object; the context and the whitewater object are created on first
// need, kept, retried after a failure and released with the node (seen at the C boundary).
#include <map>

#include <SOP/SOP_Error.h>

#include "common/OndrixParmValues.h"
#include "houdini_record_fields.h"
#include "houdini_solver_sim_support.h"
#include "houdini_whitewater_access.h"

namespace {

using Maelo_Ondrix::SOP_OndrixWhitewater;
using Access = Maelo_Ondrix::SOP_OndrixWhitewaterTestAccess;

const Field kFields[] = {
    WW(enable, I32), WW(manual_stepping, I32), WW(download_channels, U32), WW(states_mask, U32),
    WW(enable_bubbles, I32), WW(enable_foam, I32), WW(enable_spray, I32), WW(emission_scale, F32),
    WW(bubbles_scale, F32), WW(foam_scale, F32), WW(spray_scale, F32), WW(max_particles, I64),
    WW(random_seed, I32), WW(cellular_strength, F32), WW(repellent_radius_dx, F32), WW(foam_relaxation, F32),
    WW(erosion_rate, F32), WW(mist_drag, F32), WW(curl_turbulence, F32), WW(surface_lock_strength, F32),
    WW(fractal_noise_scale, F32), WW(boundary_mode, I32),
    EMIT(curvature_min), EMIT(curvature_max), EMIT(curvature_weight), EMIT(speed_gate_min), EMIT(speed_gate_max),
    EMIT(noise_size), EMIT(noise_contrast),
    AIR(enabled, I32), AIR(grid_scale, I32), AIR(entrainment, F32), AIR(advect_strength, F32),
    AIR(dissipation, F32), AIR(vorticity, F32), AIR(pressure_iters, I32),
};

const Field *findField(const std::string &record, const std::string &name) {
  for (const Field &f : kFields)
    if (f.record == record && f.name == name) return &f;
  return nullptr;
}

// The record a filler writes, from a zeroed record, and its default filler's bytes.
std::vector<unsigned char> filled(const SOP_OndrixWhitewater &node, const std::string &record) {
  if (record == "OndrixWhitewaterDesc") {
    OndrixWhitewaterDesc d;
    std::memset(&d, 0, sizeof(d));
    node.fillWhitewaterDesc(0, d);
    return bytesOf(d);
  }
  if (record == "OndrixWWEmitControlDesc") {
    OndrixWWEmitControlDesc d;
    std::memset(&d, 0, sizeof(d));
    node.fillWwEmitControlDesc(0, d);
    return bytesOf(d);
  }
  OndrixAirAdvectDesc d;
  std::memset(&d, 0, sizeof(d));
  node.fillAirAdvectDesc(0, d);
  return bytesOf(d);
}

const std::vector<unsigned char> &defaults(const std::string &record) {
  static const std::map<std::string, std::vector<unsigned char>> all = {
      {"OndrixWhitewaterDesc", defaultBytes(ondrix_default_whitewater_desc)},
      {"OndrixWWEmitControlDesc", defaultBytes(ondrix_default_ww_emit_control_desc)},
      {"OndrixAirAdvectDesc", defaultBytes(ondrix_default_air_advect_desc)},
  };
  return all.at(record);
}

// token=value sets a value as typed; token:=expr an expression for the host to evaluate.
void applyProbe(OP_Node &node, const std::string &probe) {
  if (probe == "-" || probe.empty()) return;
  for (const std::string &item : split(probe, ' ')) {
    if (item.empty()) continue;
    const size_t eq = item.find('=');
    ASSERT_NE(eq, std::string::npos) << item;
    if (eq > 0 && item[eq - 1] == ':') {
      node.setString(item.substr(eq + 1).c_str(), CH_OLD_EXPRESSION, item.substr(0, eq - 1).c_str(), 0, 0);
      continue;
    }
    const std::vector<double> values = numbers(item.substr(eq + 1));
    for (size_t i = 0; i < values.size(); ++i) node.setFloat(item.substr(0, eq).c_str(), static_cast<int>(i), 0, values[i]);
  }
}

class HoudiniWhitewaterNode : public SolverSimSession {
 protected:
  SOP_OndrixWhitewater *whitewater(const char *name = "whitewater") {
    return dynamic_cast<SOP_OndrixWhitewater *>(hdk_test_host::createNode("maelo::ondrix_whitewater", name));
  }
};

std::vector<std::string> callNames() {
  std::vector<std::string> names;
  for (const core_shim::Call &c : core_shim::calls()) names.push_back(c.name);
  return names;
}

TEST_F(HoudiniWhitewaterNode, EveryParameterReachesItsField) {
  const auto rows = readDataRows("whitewater_core_fields.tsv", 6);
  ASSERT_FALSE(rows.empty());
  // Bytes of each record that some row names; the rest must be the default filler's.
  std::map<std::string, std::vector<bool>> named;
  for (const auto &row : rows) {
    const Field *f = findField(row[1], row[2]);
    ASSERT_NE(f, nullptr) << "unknown field: " << row[1] << "." << row[2];
    std::vector<bool> &mask = named[row[1]];
    mask.resize(defaults(row[1]).size(), false);
    std::fill(mask.begin() + f->offset, mask.begin() + f->offset + fieldBytes(*f), true);
  }
  for (const auto &row : rows) {
    const std::string where = row[1] + "." + row[2] + " <- " + row[4];
    SCOPED_TRACE(where);
    SOP_OndrixWhitewater *node = whitewater("probe");
    ASSERT_NE(node, nullptr);
    applyProbe(*node, row[4]);
    const std::vector<unsigned char> bytes = filled(*node, row[1]);
    expectField(bytes, *findField(row[1], row[2]), row[5], where);
    const std::vector<unsigned char> &def = defaults(row[1]);
    const std::vector<bool> &mask = named[row[1]];
    ASSERT_EQ(bytes.size(), def.size());
    for (size_t b = 0; b < bytes.size(); ++b)
      if (!mask[b]) ASSERT_EQ(bytes[b], def[b]) << "unnamed byte " << b;
    hdk_test_host::destroyNode(node);
  }
  // The fillers make no core call.
  EXPECT_TRUE(core_shim::calls().empty());
}

// A record filler writes every byte it owns, whatever the record held; the three records,
// at the defaults and with every bounded value past its bounds, are what the node's own
// whitewater object accepts.
TEST_F(HoudiniWhitewaterNode, RecordsAreAcceptedByTheNodesWhitewater) {
  const char *const extremes[] = {
      "-",
      "ww_emission_scale:=1e9 ww_bubbles_scale:=-5 ww_foam_scale:=0/0 ww_spray_scale:=51 max_ww_particles:=1e12 "
      "ww_random_seed:=-1e12 ww_cellular_strength:=9 ww_repellent_radius_dx:=0 ww_foam_relaxation:=0/0 "
      "ww_erosion_rate:=-3 ww_mist_drag:=1e30 ww_curl_turbulence:=0/0 ww_surface_lock_strength:=7 "
      "ww_fractal_noise_scale:=0 boundary_mode:=99 ww_emit_curv_min:=-1 ww_emit_curv_max:=0/0 "
      "ww_emit_noise_size:=-4 ww_emit_noise_contrast:=5 ww_emit_speed_max:=-1 enable_air_advect=1 "
      "air_grid_scale:=99 air_entrainment:=0/0 air_dissipation:=-2 air_pressure_iters:=1000 enable=0",
  };
  for (const char *probe : extremes) {
    SCOPED_TRACE(probe);
    SOP_OndrixWhitewater *node = whitewater("records");
    applyProbe(*node, probe);
    for (const char *record : {"OndrixWhitewaterDesc", "OndrixWWEmitControlDesc", "OndrixAirAdvectDesc"}) {
      const std::vector<unsigned char> clean = filled(*node, record);
      // The same record filled over other bytes.
      std::vector<unsigned char> dirty(clean.size(), 0xA5);
      if (std::string(record) == "OndrixWhitewaterDesc")
        node->fillWhitewaterDesc(0, *reinterpret_cast<OndrixWhitewaterDesc *>(dirty.data()));
      else if (std::string(record) == "OndrixWWEmitControlDesc")
        node->fillWwEmitControlDesc(0, *reinterpret_cast<OndrixWWEmitControlDesc *>(dirty.data()));
      else
        node->fillAirAdvectDesc(0, *reinterpret_cast<OndrixAirAdvectDesc *>(dirty.data()));
      EXPECT_EQ(dirty, clean) << record;
    }
    ASSERT_TRUE(node->ensureWhitewater()) << ondrix_get_last_error();
    OndrixWhitewaterHandle ww = Access::whitewater(*node);
    OndrixWhitewaterDesc desc;
    std::memset(&desc, 0, sizeof(desc));
    node->fillWhitewaterDesc(0, desc);
    OndrixAirAdvectDesc air;
    std::memset(&air, 0, sizeof(air));
    node->fillAirAdvectDesc(0, air);
    OndrixWWEmitControlDesc emit;
    std::memset(&emit, 0, sizeof(emit));
    node->fillWwEmitControlDesc(0, emit);
    EXPECT_EQ(ondrix_ww_reset(ww, &desc), ONDRIX_OK) << ondrix_get_last_error();
    EXPECT_EQ(ondrix_ww_set_air_advect_config(ww, &air), ONDRIX_OK) << ondrix_get_last_error();
    EXPECT_EQ(ondrix_ww_set_emit_control(ww, &emit), ONDRIX_OK) << ondrix_get_last_error();
    hdk_test_host::destroyNode(node);
  }
}

// The first need creates the context from the default record, then the whitewater object
// from the default record with manual stepping; later calls create nothing; deleting the
// node destroys the whitewater object, then the context.
TEST_F(HoudiniWhitewaterNode, HandlesAreCreatedOnceAndReleasedWithTheNode) {
  SOP_OndrixWhitewater *node = whitewater();
  EXPECT_EQ(Access::context(*node), nullptr);
  ASSERT_TRUE(node->ensureWhitewater());
  EXPECT_EQ(callNames(), (std::vector<std::string>{"ondrix_create_context", "ondrix_ww_create"}));
  core_shim::Call context, created;
  ASSERT_TRUE(core_shim::lastCall("ondrix_create_context", context));
  ASSERT_TRUE(core_shim::lastCall("ondrix_ww_create", created));
  OndrixContextDesc contextDesc;
  std::memset(&contextDesc, 0, sizeof(contextDesc));
  ondrix_default_context_desc(&contextDesc);
  EXPECT_EQ(context.record, bytesOf(contextDesc));
  OndrixWhitewaterDesc wwDesc;
  std::memset(&wwDesc, 0, sizeof(wwDesc));
  ondrix_default_whitewater_desc(&wwDesc);
  wwDesc.manual_stepping = 1;
  EXPECT_EQ(created.record, bytesOf(wwDesc));
  EXPECT_EQ(created.handles, std::vector<const void *>{Access::context(*node)});
  EXPECT_EQ(core_shim::liveHandles(),
            (std::vector<const void *>{Access::context(*node), Access::whitewater(*node)}));

  EXPECT_TRUE(node->ensureContext());
  EXPECT_TRUE(node->ensureWhitewater());
  EXPECT_EQ(core_shim::calls().size(), 2u);
  EXPECT_TRUE(hdk_test_host::errors(*node).empty());

  const std::vector<const void *> handles = {Access::whitewater(*node), Access::context(*node)};
  core_shim::clear();
  hdk_test_host::destroyNode(node);
  EXPECT_EQ(callNames(), (std::vector<std::string>{"ondrix_ww_destroy", "ondrix_destroy_context"}));
  const std::vector<core_shim::Call> calls = core_shim::calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].handles[0], handles[0]);
  EXPECT_EQ(calls[1].handles[0], handles[1]);
}

TEST_F(HoudiniWhitewaterNode, NoDeviceIsANodeErrorWithTheCoresText) {
  cuda_host::testing::configure_devices({});
  SOP_OndrixWhitewater *node = whitewater();
  EXPECT_FALSE(node->ensureContext());
  const std::vector<std::string> errors = hdk_test_host::errors(*node);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], ondrix_get_last_error());
  EXPECT_FALSE(errors[0].empty());
  EXPECT_EQ(hdk_test_host::messages(*node).back().code, SOP_MESSAGE);
  EXPECT_FALSE(node->ensureWhitewater());
  EXPECT_EQ(Access::context(*node), nullptr);
  EXPECT_EQ(Access::whitewater(*node), nullptr);
  EXPECT_TRUE(core_shim::callsOf("ondrix_ww_create").empty());
  EXPECT_TRUE(core_shim::liveHandles().empty());
}

// A refused whitewater creation keeps the context; the next call creates the object in it.
TEST_F(HoudiniWhitewaterNode, FailedWhitewaterCreationIsTriedAgainInTheSameContext) {
  SOP_OndrixWhitewater *node = whitewater();
  core_shim::failNext("ondrix_ww_create");
  EXPECT_FALSE(node->ensureWhitewater());
  const std::vector<std::string> errors = hdk_test_host::errors(*node);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], ondrix_get_last_error());
  EXPECT_FALSE(errors[0].empty());
  const OndrixContextHandle context = Access::context(*node);
  ASSERT_NE(context, nullptr);
  EXPECT_EQ(Access::whitewater(*node), nullptr);
  EXPECT_EQ(core_shim::liveHandles(), std::vector<const void *>{context});

  EXPECT_TRUE(node->ensureWhitewater()) << ondrix_get_last_error();
  EXPECT_EQ(Access::context(*node), context);
  EXPECT_NE(Access::whitewater(*node), nullptr);
  EXPECT_EQ(core_shim::callsOf("ondrix_create_context").size(), 1u);
  EXPECT_EQ(core_shim::callsOf("ondrix_ww_create").size(), 2u);
}

// The reset button asks the next cook to reset and forgets the frame and the cached display.
TEST_F(HoudiniWhitewaterNode, ResetButtonRequestsAResetAndARecook) {
  SOP_OndrixWhitewater *node = whitewater();
  Access::showingCachedFrame(*node) = true;
  EXPECT_EQ(SOP_OndrixWhitewater::onResetWhitewater(nullptr, 0, 0, nullptr), 0);
  OP_Context context(0);
  node->cook(context);
  core_shim::clear();
  EXPECT_FALSE(hdk_test_host::recookRequested(*node));
  EXPECT_EQ(hdk_test_host::pressButton(*node, "reset_ww"), 1);
  EXPECT_TRUE(Access::resetRequested(*node));
  EXPECT_FALSE(Access::showingCachedFrame(*node));
  EXPECT_EQ(Access::lastSimFrame(*node), INT32_MIN);
  EXPECT_TRUE(hdk_test_host::recookRequested(*node));
  EXPECT_TRUE(core_shim::calls().empty());
}

}  // namespace
