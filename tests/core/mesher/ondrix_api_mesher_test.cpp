// Mesher objects and their settings calls: the descriptor filler byte for byte, both
// creators and both destroy calls (and teardown with the context), every result code and
// message of the family as one table, the sanitising of stored settings, the merge of per-call
// and stored settings, and the calls that re-expose the last mesh.
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/api/ondrix_fluid.h"
#include "mesher/mesher_object_test_support.h"

namespace ondrix_test {
namespace {

// Compared as a whole string in three rows of the result table: build_from_fluid with valid
// handles, and get_info and download_mesh on an object without a mesh. Changing one character of
// the library's text fails all three.
constexpr const char* kNoMeshYet = "OndrixMesher GPU Marching Cubes is scheduled for Milestone v1.0b.";

// Copies the value's bytes in the machine's own order instead of casting the pointer, so no
// aliasing rule is broken. There is no bounds check: offset + sizeof(T) must not exceed the
// vector's size.
template <class T>
void put(std::vector<uint8_t>& bytes, size_t offset, T value) {
  std::memcpy(bytes.data() + offset, &value, sizeof(T));
}

TEST(MesherDesc, DefaultFillerWritesEveryByte) {
  // Offsets 20, 40 and 52 get no put below, so the filler must write zeros there. Bytes rather
  // than fields are compared, which also catches a field that has moved.
  std::vector<uint8_t> expected(60, 0);
  put<uint32_t>(expected, 0, 60);
  put<uint32_t>(expected, 4, 0x01000000u);
  put<uint32_t>(expected, 8, 1);
  put<float>(expected, 12, 0.75f);
  put<float>(expected, 16, 1.2f);
  put<uint32_t>(expected, 24, 1);
  put<uint32_t>(expected, 28, 1);
  put<int32_t>(expected, 32, 2);
  put<float>(expected, 36, 0.25f);
  put<uint32_t>(expected, 44, 1);
  put<uint32_t>(expected, 48, 2);
  put<float>(expected, 56, 1.0f);
  // The starting pattern is neither zero nor any byte of the expected image, so a byte the filler
  // skips stays 0xAB and fails the comparison.
  std::vector<uint8_t> got(60, 0xAB);
  ondrix_default_mesher_desc(reinterpret_cast<OndrixMesherDesc*>(got.data()));
  EXPECT_EQ(got, expected);
  ondrix_default_mesher_desc(nullptr);  // ignored
}

TEST_F(MesherObjectTest, CreatorsFillTheObjectAndDestroyCallsWithdrawIt) {
  OndrixContextDesc cd;
  ondrix_default_context_desc(&cd);
  // Pinned memory is switched off so that the two creators can be told apart: the reader of a must
  // follow the context and report false, while the reader of b keeps its constructed value, true.
  cd.use_pinned_host_memory = 0;
  OndrixContextHandle unpinned = nullptr;
  ASSERT_EQ(ondrix_create_context(&cd, &unpinned), ONDRIX_OK);

  // The plug-in's creator: default settings and a reader on the context's device and memory.
  OndrixMesherHandle a = create(unpinned);
  OndrixMesherDesc defaults;
  ondrix_default_mesher_desc(&defaults);
  OndrixMesherVelMaskDesc mask;
  ondrix_default_mesher_vel_mask_desc(&mask);
  // A memcmp is usable here because the default filler writes all 60 bytes of the descriptor, so
  // no indeterminate byte enters the comparison.
  EXPECT_EQ(std::memcmp(&record(a)->desc, &defaults, sizeof(defaults)), 0);
  EXPECT_EQ(std::memcmp(&record(a)->vel_mask, &mask, sizeof(mask)), 0);
  EXPECT_FALSE(record(a)->cache_engine.use_pinned());
  // 55 is binary 110111: of the six bits that the trim setter keeps, all but bit 3 start set.
  EXPECT_EQ(record(a)->csg.trim_face_mask, 55u);
  EXPECT_EQ(record(a)->vel_smooth.max_speed, 3.0f);
  EXPECT_EQ(record(a)->collider_view.box_max_x, -1);
  EXPECT_EQ(record(a)->collider_view.far_value, 1e6f);

  // The other creator copies its descriptor and leaves the reader as constructed.
  OndrixMesherDesc d = defaults;
  // 0.5 occurs nowhere among the filler's default floats, so reading it back from the record shows
  // that the caller's descriptor was used and not the defaults.
  d.voxel_scale = 0.5f;
  OndrixMesherHandle b = nullptr;
  ASSERT_EQ(ondrix_create_mesher(unpinned, &d, &b), ONDRIX_OK) << last_error();
  EXPECT_EQ(record(b)->desc.voxel_scale, 0.5f);
  EXPECT_TRUE(record(b)->cache_engine.use_pinned());
  OndrixMesherHandle c = nullptr;
  // A null descriptor is accepted and stands for the defaults. This object is left alive on
  // purpose until the context is destroyed at the end of the test.
  ASSERT_EQ(ondrix_create_mesher(unpinned, nullptr, &c), ONDRIX_OK);
  EXPECT_EQ(std::memcmp(&record(c)->desc, &defaults, sizeof(defaults)), 0);

  // Kind 6 in the registry: its token resolves as a mesher.
  OndrixVramToken token{};
  // The token is taken while b is alive and is kept. After b is destroyed the same token must stop
  // resolving, so a token does not keep its object alive.
  ASSERT_EQ(ondrix_export_vram_token(unpinned, ONDRIX_KIND_MESH, b, &token), ONDRIX_OK);
  OndrixMesherHandle resolved = nullptr;
  ASSERT_EQ(ondrix_resolve_mesh_token(unpinned, &token, &resolved), ONDRIX_OK);
  EXPECT_EQ(resolved, b);

  // Either destroy call withdraws the object; later calls and destroys find nothing.
  ondrix_mesher_destroy(a);
  // The two destroy calls are each given one live object here. The loop below then passes both
  // stale handles to ondrix_destroy_mesher, so a second destroy must do nothing, even for the
  // object that went through the other call.
  ondrix_destroy_mesher(b);
  OndrixMeshHostView v = run_view();
  for (OndrixMesherHandle gone : {a, b}) {
    EXPECT_EQ(ondrix_mesher_get_mesh_view(gone, &v), ONDRIX_ERR_INVALID_HANDLE);
    ondrix_destroy_mesher(gone);
  }
  EXPECT_EQ(ondrix_resolve_mesh_token(unpinned, &token, &resolved), ONDRIX_ERR_INVALID_HANDLE);

  // The context tears down an object that holds device memory.
  size_t free_before = 0, free_after = 0, total = 0;
  // This reads the free memory of the whole device, so another process allocating meanwhile would
  // disturb the result. The baseline is taken while the context and c exist but before c has built
  // a mesh; equality at the end therefore also needs both to hold no device memory at this point.
  ASSERT_EQ(cudaMemGetInfo(&free_before, &total), cudaSuccess);
  const Particles ball = ball_particles(0.1f, {0.0f, 0.0f, 0.0f}, 0.4f);
  const std::vector<float> xyz = world_xyz(ball, {0.0f, 0.0f, 0.0f});
  ASSERT_EQ(ondrix_mesher_run_from_host_points(c, xyz.data(), ball.size(), nullptr, nullptr, 0.1f, nullptr, &v),
            ONDRIX_OK)
      << last_error();
  // Without triangles the memory comparison below would prove little, because c might hold no mesh
  // buffers to release.
  ASSERT_GT(v.triangle_count, 0u);
  // c is not destroyed first, so whatever the run allocated can only be released by the context's
  // own teardown.
  ondrix_destroy_context(unpinned);
  ASSERT_EQ(cudaMemGetInfo(&free_after, &total), cudaSuccess);
  EXPECT_EQ(free_after, free_before);
}

// One row of the family's result table: a call, its code and its message ("" when none).
struct Row {
  // Shown by SCOPED_TRACE when a row fails; all rows share the same two EXPECT lines, so this text
  // is what identifies the failing call.
  const char* what;
  // The call is stored and only made inside the loop, after the last error was cleared. The
  // lambdas capture the test's locals by reference, so these must outlive the table, and a row
  // sees what earlier rows wrote into view, info and host.
  std::function<OndrixResult()> call;
  OndrixResult code;
  std::string message;
};

TEST_F(MesherObjectTest, ResultsAndMessagesOfTheFamily) {
  OndrixMesherHandle m = create();
  // A second live context supplies a fluid handle that is valid but belongs elsewhere.
  // build_from_fluid on m must refuse it with the same code and message as a null fluid, so being
  // registered is not enough: the fluid must share the mesher's context.
  OndrixContextHandle other = nullptr;
  ASSERT_EQ(ondrix_create_context(nullptr, &other), ONDRIX_OK);
  OndrixFluidHandle own_fluid = nullptr, foreign_fluid = nullptr;
  ASSERT_EQ(ondrix_create_flip_solver(ctx, nullptr, &own_fluid), ONDRIX_OK);
  ASSERT_EQ(ondrix_create_flip_solver(other, nullptr, &foreign_fluid), ONDRIX_OK);
  // Created and destroyed at once, which leaves a handle that was once registered. Both creators
  // must reject it by lookup.
  OndrixContextHandle dead = nullptr;
  ASSERT_EQ(ondrix_create_context(nullptr, &dead), ONDRIX_OK);
  ondrix_destroy_context(dead);

  // The address of a live local is non-null and points to readable memory, so the rows using it
  // exercise the registry lookup and not a plain null check.
  auto* bad = reinterpret_cast<OndrixMesherHandle>(&other);  // never registered
  OndrixMesherHandle out = nullptr;
  OndrixMesherDesc desc;
  ondrix_default_mesher_desc(&desc);
  OndrixMesherDesc short_desc = desc;
  // One byte short of the 60 the library expects. The same descriptor serves the creator,
  // update_params and the external points call, which must all report the same text.
  short_desc.struct_size = 59;
  OndrixMeshHostView view = run_view();
  OndrixMeshHostView wrong_view = run_view();
  // 80 is the size of OndrixHostMeshView, and wrong_host below carries 96, the size of
  // OndrixMeshHostView. The two rows thus also cover a caller who mixes up these similarly named
  // types.
  wrong_view.struct_size = 80;
  OndrixMeshInfo info{};
  info.struct_size = sizeof(OndrixMeshInfo);
  OndrixMeshInfo wrong_info = info;
  // One byte above the expected 40: the size must match exactly, so a larger record is refused
  // just like a smaller one.
  wrong_info.struct_size = 41;
  OndrixHostMeshView host{};
  host.struct_size = sizeof(OndrixHostMeshView);
  OndrixHostMeshView wrong_host = host;
  wrong_host.struct_size = 96;
  OndrixMesherVelMaskDesc mask;
  ondrix_default_mesher_vel_mask_desc(&mask);
  mask.struct_size = 100;
  const float tri_pos[9] = {0, 0, 0, 1, 0, 0, 0, 1, 0};
  // With three vertices the valid indices are 0 to 2. The 7 stands in the last slot, so the check
  // must reach the end of the array, and the message names that position: tri_indices[2]=7.
  const uint32_t tri_bad[3] = {0, 1, 7};
  OndrixColliderMeshDesc mesh;
  ondrix_default_collider_mesh_desc(&mesh);
  mesh.num_vertices = 3;
  mesh.num_triangles = 1;
  mesh.pos_xyz = tri_pos;
  mesh.tri_indices = tri_bad;
  OndrixColliderMeshDesc short_mesh = mesh;
  short_mesh.struct_size = 55;
  const float* mask_out = nullptr;
  uint32_t mask_count = 0;
  // A single usable position for the host and external point calls that must fail on something
  // else. With it in place, a dx of 0, NaN or -1 is what gets refused; NaN fails every comparison,
  // so the library's test has to reject whatever is not greater than zero.
  const float point[3] = {0, 0, 0};
  // A failed handle lookup has two wordings. update_params, build_from_fluid, get_info and
  // download_mesh say OndrixMeshHandle, while the other calls tried with the bad handle say
  // OndrixMesherHandle. Callers may match on the text, so the table fixes which call uses which.
  const std::string invalid_mesher = "Invalid OndrixMesherHandle.";
  const std::string invalid_mesh = "Invalid OndrixMeshHandle.";

  // Rows run from top to bottom on the same object m, and none may give it a mesh, since the
  // checks after the loop rely on that. Null pointers do not share one code: a null input
  // descriptor, info record or host view is an ABI mismatch, whereas a null out_mesh_view or out
  // handle is an invalid argument. On a new object get_mesh_view succeeds with an empty view, but
  // get_info and download_mesh report that there is no mesh.
  const std::vector<Row> rows = {
      {"mesher_create null out", [&] { return ondrix_mesher_create(ctx, nullptr); }, ONDRIX_ERR_INVALID_ARG,
       "out_mesher is NULL."},
      {"create_mesher null out", [&] { return ondrix_create_mesher(ctx, nullptr, nullptr); }, ONDRIX_ERR_INVALID_ARG,
       "out_mesh is NULL."},
      {"mesher_create dead context", [&] { return ondrix_mesher_create(dead, &out); }, ONDRIX_ERR_INVALID_HANDLE,
       "Invalid OndrixContextHandle."},
      {"create_mesher dead context", [&] { return ondrix_create_mesher(dead, nullptr, &out); },
       ONDRIX_ERR_INVALID_HANDLE, "Invalid OndrixContextHandle."},
      {"create_mesher descriptor size", [&] { return ondrix_create_mesher(ctx, &short_desc, &out); },
       ONDRIX_ERR_ABI_MISMATCH, "OndrixMesherDesc: struct_size mismatch (got 59, expected 60)."},
      {"update_params null", [&] { return ondrix_mesher_update_params(m, nullptr); }, ONDRIX_ERR_ABI_MISMATCH,
       "OndrixMesherDesc: descriptor pointer is NULL."},
      {"update_params size", [&] { return ondrix_mesher_update_params(m, &short_desc); }, ONDRIX_ERR_ABI_MISMATCH,
       "OndrixMesherDesc: struct_size mismatch (got 59, expected 60)."},
      {"update_params handle", [&] { return ondrix_mesher_update_params(bad, &desc); }, ONDRIX_ERR_INVALID_HANDLE,
       invalid_mesh},
      {"update_params", [&] { return ondrix_mesher_update_params(m, &desc); }, ONDRIX_OK, ""},
      {"build_from_fluid", [&] { return ondrix_mesher_build_from_fluid(m, own_fluid); }, ONDRIX_ERR_NOT_IMPLEMENTED,
       kNoMeshYet},
      {"build_from_fluid handle", [&] { return ondrix_mesher_build_from_fluid(bad, own_fluid); },
       ONDRIX_ERR_INVALID_HANDLE, invalid_mesh},
      {"build_from_fluid foreign fluid", [&] { return ondrix_mesher_build_from_fluid(m, foreign_fluid); },
       ONDRIX_ERR_INVALID_HANDLE, "Invalid OndrixFluidHandle."},
      {"build_from_fluid no fluid", [&] { return ondrix_mesher_build_from_fluid(m, nullptr); },
       ONDRIX_ERR_INVALID_HANDLE, "Invalid OndrixFluidHandle."},
      {"get_mesh_view new object", [&] { return ondrix_mesher_get_mesh_view(m, &view); }, ONDRIX_OK, ""},
      {"get_mesh_view null", [&] { return ondrix_mesher_get_mesh_view(m, nullptr); }, ONDRIX_ERR_INVALID_ARG,
       "out_mesh_view is NULL."},
      {"get_mesh_view size", [&] { return ondrix_mesher_get_mesh_view(m, &wrong_view); }, ONDRIX_ERR_ABI_MISMATCH,
       "OndrixMeshHostView: struct_size mismatch (got 80, expected 96)."},
      {"get_mesh_view handle", [&] { return ondrix_mesher_get_mesh_view(bad, &view); }, ONDRIX_ERR_INVALID_HANDLE,
       invalid_mesher},
      {"get_info before a build", [&] { return ondrix_mesher_get_info(m, &info); }, ONDRIX_ERR_NOT_IMPLEMENTED,
       kNoMeshYet},
      {"get_info null", [&] { return ondrix_mesher_get_info(m, nullptr); }, ONDRIX_ERR_ABI_MISMATCH,
       "OndrixMeshInfo: descriptor pointer is NULL."},
      {"get_info size", [&] { return ondrix_mesher_get_info(m, &wrong_info); }, ONDRIX_ERR_ABI_MISMATCH,
       "OndrixMeshInfo: struct_size mismatch (got 41, expected 40)."},
      {"get_info handle", [&] { return ondrix_mesher_get_info(bad, &info); }, ONDRIX_ERR_INVALID_HANDLE, invalid_mesh},
      {"download_mesh before a build", [&] { return ondrix_mesher_download_mesh(m, &host); },
       ONDRIX_ERR_NOT_IMPLEMENTED, kNoMeshYet},
      {"download_mesh null", [&] { return ondrix_mesher_download_mesh(m, nullptr); }, ONDRIX_ERR_ABI_MISMATCH,
       "OndrixHostMeshView: descriptor pointer is NULL."},
      {"download_mesh size", [&] { return ondrix_mesher_download_mesh(m, &wrong_host); }, ONDRIX_ERR_ABI_MISMATCH,
       "OndrixHostMeshView: struct_size mismatch (got 96, expected 80)."},
      {"download_mesh handle", [&] { return ondrix_mesher_download_mesh(bad, &host); }, ONDRIX_ERR_INVALID_HANDLE,
       invalid_mesh},
      {"smooth mask null output", [&] { return ondrix_mesher_get_smooth_mask_view(m, nullptr, &mask_count); },
       ONDRIX_ERR_INVALID_ARG, "ondrix_mesher_get_smooth_mask_view: NULL output pointer."},
      {"smooth mask handle", [&] { return ondrix_mesher_get_smooth_mask_view(bad, &mask_out, &mask_count); },
       ONDRIX_ERR_INVALID_HANDLE, invalid_mesher},
      {"velocity mask size", [&] { return ondrix_mesher_set_velocity_mask(m, &mask); }, ONDRIX_ERR_ABI_MISMATCH,
       "OndrixMesherVelMaskDesc: struct_size mismatch (got 100, expected 280)."},
      {"velocity mask handle", [&] { return ondrix_mesher_set_velocity_mask(bad, nullptr); },
       ONDRIX_ERR_INVALID_HANDLE, invalid_mesher},
      {"vel smooth handle", [&] { return ondrix_mesher_set_vel_smooth_params(bad, 1, 0, 0, 0.5f, 3.0f, 1.0f); },
       ONDRIX_ERR_INVALID_HANDLE, invalid_mesher},
      {"csg handle", [&] { return ondrix_mesher_set_csg_and_trim(bad, 1, 0, 0, 0.0f); }, ONDRIX_ERR_INVALID_HANDLE,
       invalid_mesher},
      {"collider mesh size", [&] { return ondrix_mesher_set_collider_mesh(m, &short_mesh); },
       ONDRIX_ERR_ABI_MISMATCH, "OndrixColliderMeshDesc: struct_size mismatch (got 55, expected 56)."},
      {"collider mesh refused", [&] { return ondrix_mesher_set_collider_mesh(m, &mesh); }, ONDRIX_ERR_INVALID_ARG,
       "OndrixColliderMeshDesc tri_indices[2]=7 exceeds num_vertices=3."},
      {"collider mesh handle", [&] { return ondrix_mesher_set_collider_mesh(bad, nullptr); },
       ONDRIX_ERR_INVALID_HANDLE, invalid_mesher},
      {"sdf grid handle", [&] { return ondrix_mesher_set_collider_sdf_grid(bad, nullptr, 0, 0, 0, nullptr, 0.0f); },
       ONDRIX_ERR_INVALID_HANDLE, invalid_mesher},
      {"oxc without path", [&] { return ondrix_mesher_run_from_oxc(m, nullptr, nullptr, &view); },
       ONDRIX_ERR_INVALID_ARG, "oxc_path_utf8 is NULL or empty."},
      {"oxc empty path", [&] { return ondrix_mesher_run_from_oxc(m, "", nullptr, &view); }, ONDRIX_ERR_INVALID_ARG,
       "oxc_path_utf8 is NULL or empty."},
      {"oxc null view", [&] { return ondrix_mesher_run_from_oxc(m, "f.oxc", nullptr, nullptr); },
       ONDRIX_ERR_INVALID_ARG, "out_mesh_view is NULL."},
      {"oxc view size", [&] { return ondrix_mesher_run_from_oxc(m, "f.oxc", nullptr, &wrong_view); },
       ONDRIX_ERR_ABI_MISMATCH, "OndrixMeshHostView: struct_size mismatch (got 80, expected 96)."},
      {"oxc handle", [&] { return ondrix_mesher_run_from_oxc(bad, "f.oxc", nullptr, &view); },
       ONDRIX_ERR_INVALID_HANDLE, invalid_mesher},
      {"host points without positions",
       [&] { return ondrix_mesher_run_from_host_points(m, nullptr, 1, nullptr, nullptr, 0.1f, nullptr, &view); },
       ONDRIX_ERR_INVALID_ARG, "positions_xyz is NULL while count > 0."},
      {"host points dx", [&] { return ondrix_mesher_run_from_host_points(m, point, 1, nullptr, nullptr, 0.0f, nullptr, &view); },
       ONDRIX_ERR_INVALID_ARG, "dx must be > 0."},
      {"host points NaN dx",
       [&] { return ondrix_mesher_run_from_host_points(m, point, 1, nullptr, nullptr, NAN, nullptr, &view); },
       ONDRIX_ERR_INVALID_ARG, "dx must be > 0."},
      {"host points null view",
       [&] { return ondrix_mesher_run_from_host_points_vel(m, point, nullptr, 1, nullptr, nullptr, 0.1f, nullptr, nullptr); },
       ONDRIX_ERR_INVALID_ARG, "out_mesh_view is NULL."},
      {"host points view size",
       [&] { return ondrix_mesher_run_from_host_points(m, point, 1, nullptr, nullptr, 0.1f, nullptr, &wrong_view); },
       ONDRIX_ERR_ABI_MISMATCH, "OndrixMeshHostView: struct_size mismatch (got 80, expected 96)."},
      {"host points handle",
       [&] { return ondrix_mesher_run_from_host_points(bad, point, 1, nullptr, nullptr, 0.1f, nullptr, &view); },
       ONDRIX_ERR_INVALID_HANDLE, invalid_mesher},
      {"external points count", [&] { return ondrix_mesher_mesh_external_points(m, point, nullptr, nullptr, -1, nullptr, 0.1f); },
       ONDRIX_ERR_INVALID_ARG, "ondrix_mesher_mesh_external_points: invalid count or pos_xyz."},
      {"external points positions",
       [&] { return ondrix_mesher_mesh_external_points(m, nullptr, nullptr, nullptr, 1, nullptr, 0.1f); },
       ONDRIX_ERR_INVALID_ARG, "ondrix_mesher_mesh_external_points: invalid count or pos_xyz."},
      {"external points dx", [&] { return ondrix_mesher_mesh_external_points(m, point, nullptr, nullptr, 1, nullptr, -1.0f); },
       ONDRIX_ERR_INVALID_ARG, "ondrix_mesher_mesh_external_points: dx must be > 0."},
      {"external points descriptor size",
       [&] { return ondrix_mesher_mesh_external_points(m, point, nullptr, nullptr, 1, &short_desc, 0.1f); },
       ONDRIX_ERR_ABI_MISMATCH, "OndrixMesherDesc: struct_size mismatch (got 59, expected 60)."},
      {"external points handle",
       [&] { return ondrix_mesher_mesh_external_points(bad, point, nullptr, nullptr, 1, nullptr, 0.1f); },
       ONDRIX_ERR_INVALID_HANDLE, invalid_mesher},
      {"live token null view", [&] { return ondrix_mesher_run_from_live_token(m, 1, nullptr, nullptr); },
       ONDRIX_ERR_INVALID_ARG, "out_mesh_view is NULL."},
      {"live token view size", [&] { return ondrix_mesher_run_from_live_token(m, 1, nullptr, &wrong_view); },
       ONDRIX_ERR_ABI_MISMATCH, "OndrixMeshHostView: struct_size mismatch (got 80, expected 96)."},
      {"live token handle", [&] { return ondrix_mesher_run_from_live_token(bad, 1, nullptr, &view); },
       ONDRIX_ERR_INVALID_HANDLE, invalid_mesher},
      {"live token zero", [&] { return ondrix_mesher_run_from_live_token(m, 0, nullptr, &view); },
       ONDRIX_ERR_STALE_TOKEN, "Stale, destroyed, or invalid Ondrix live_token."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Clearing first keeps one row's message out of the next. Rows that expect ONDRIX_OK compare
    // with an empty string and would otherwise see the previous failure, and a failing call that
    // forgot to set its message could pass on an old one.
    ondrix_clear_last_error();
    EXPECT_EQ(row.call(), row.code);
    EXPECT_EQ(last_error(), row.message);
  }

  // The new object's view is empty; the failed reads left their records zeroed and sized.
  EXPECT_EQ(view.struct_size, 96u);
  EXPECT_EQ(view.vertex_count, 0u);
  EXPECT_EQ(view.triangle_count, 0u);
  EXPECT_EQ(view.positions_xyz, nullptr);
  EXPECT_EQ(view.tri_indices, nullptr);
  // Not zero like the counts and pointers: an empty view still reports the neutral factor 1.
  EXPECT_EQ(view.oversampling_used, 1.0f);
  EXPECT_EQ(info.struct_size, 40u);
  EXPECT_EQ(info.vertex_count, 0u);
  EXPECT_EQ(host.struct_size, 80u);
  EXPECT_EQ(host.positions_xyz, nullptr);
  // Checked after the whole table, so no refused call may have marked the object as holding a
  // mesh.
  EXPECT_EQ(record(m)->has_mesh, 0);
  ondrix_destroy_context(other);
}

TEST_F(MesherObjectTest, SettingsAreStoredSanitised) {
  OndrixMesherHandle m = create();
  const float nan = std::nanf("");

  OndrixMesherVelMaskDesc mask;
  ondrix_default_mesher_vel_mask_desc(&mask);
  // Flags are stored as 0 or 1: the 7 here and the 2 below both come back as 1.
  mask.enable = 7;
  mask.invert = 2;
  mask.speed_min = 1.0f;
  // A NaN maximum is replaced by the stored minimum plus 2.3, here 1.0 + 2.3 = 3.3.
  mask.speed_max = nan;
  // Above the limit, so 4 is stored.
  mask.smooth_iters = 9;
  // Ramp entries are clamped to 0..1, so 1.5 becomes 1 and -0.5 becomes 0. The NaN in the third
  // entry becomes 1, not 0.
  mask.ramp_lut[0] = 1.5f;
  mask.ramp_lut[1] = -0.5f;
  mask.ramp_lut[2] = nan;
  ASSERT_EQ(ondrix_mesher_set_velocity_mask(m, &mask), ONDRIX_OK);
  // A reference into the live record, not a copy: the checks after each later set call read the
  // new values through it.
  const OndrixMesherVelMaskDesc& stored = record(m)->vel_mask;
  EXPECT_EQ(stored.enable, 1u);
  EXPECT_EQ(stored.invert, 1u);
  EXPECT_FLOAT_EQ(stored.speed_max, 1.0f + 2.3f);
  EXPECT_EQ(stored.smooth_iters, 4);
  EXPECT_EQ(stored.ramp_lut[0], 1.0f);
  EXPECT_EQ(stored.ramp_lut[1], 0.0f);
  EXPECT_EQ(stored.ramp_lut[2], 1.0f);
  mask.speed_min = -1.0f;
  // The minimum of -1 is clamped to 0. The maximum is a number this time, so it is not replaced by
  // minimum + 2.3 but lifted to 1e-5, which keeps the range from being empty or reversed.
  mask.speed_max = -2.0f;
  ASSERT_EQ(ondrix_mesher_set_velocity_mask(m, &mask), ONDRIX_OK);
  EXPECT_EQ(stored.speed_min, 0.0f);
  EXPECT_EQ(stored.speed_max, 1e-5f);
  // A NaN minimum falls back to 0.2, unlike a negative one, which is clamped to 0.
  mask.speed_min = nan;
  ASSERT_EQ(ondrix_mesher_set_velocity_mask(m, &mask), ONDRIX_OK);
  EXPECT_EQ(stored.speed_min, 0.2f);
  // Null is a valid argument meaning reset. The record was changed in several fields above, so the
  // full comparison shows that nothing of the earlier mask survives.
  ASSERT_EQ(ondrix_mesher_set_velocity_mask(m, nullptr), ONDRIX_OK);
  OndrixMesherVelMaskDesc defaults;
  ondrix_default_mesher_vel_mask_desc(&defaults);
  EXPECT_EQ(std::memcmp(&stored, &defaults, sizeof(defaults)), 0);

  const MesherVelSmoothSettings& smooth = record(m)->vel_smooth;
  // The NaN minimum becomes 0.5, the maximum of 0.2 is not above that and becomes 0.5 + 2.5 = 3.0,
  // and the strength of 40 is cut to 32. The velocity mask treats a low maximum differently: it
  // only lifts it slightly.
  ASSERT_EQ(ondrix_mesher_set_vel_smooth_params(m, 3, 4, 0, nan, 0.2f, 40.0f), ONDRIX_OK);
  EXPECT_EQ(smooth.active, 1);
  EXPECT_EQ(smooth.enable, 1u);
  EXPECT_EQ(smooth.invert, 1u);
  EXPECT_EQ(smooth.min_speed, 0.5f);
  EXPECT_EQ(smooth.max_speed, 3.0f);  // not above the minimum: min + 2.5
  EXPECT_EQ(smooth.strength, 32.0f);
  // Enable is 0 and only the third flag, the visualisation, is set; that alone makes the settings
  // active. The NaN maximum becomes 1.0 + 2.5 = 3.5 and the NaN strength becomes 1.
  ASSERT_EQ(ondrix_mesher_set_vel_smooth_params(m, 0, 0, 1, 1.0f, nan, nan), ONDRIX_OK);
  EXPECT_EQ(smooth.active, 1);
  EXPECT_EQ(smooth.max_speed, 3.5f);
  EXPECT_EQ(smooth.strength, 1.0f);
  // With all three flags at zero the settings are inactive, even though the speeds and the
  // strength are usable.
  ASSERT_EQ(ondrix_mesher_set_vel_smooth_params(m, 0, 0, 0, 1.0f, 2.0f, 1.0f), ONDRIX_OK);
  EXPECT_EQ(smooth.active, 0);

  const MesherCsgSettings& csg = record(m)->csg;
  // Neither subtraction nor trimming is requested, so the settings are inactive, yet the numbers
  // are still cleaned and stored: the mask keeps its low six bits (0xFF becomes 0x3F) and the
  // offset of 2 is limited to 1.
  ASSERT_EQ(ondrix_mesher_set_csg_and_trim(m, 0, 0, 0xFFu, 2.0f), ONDRIX_OK);
  EXPECT_EQ(csg.active, 0);
  EXPECT_EQ(csg.trim_face_mask, 0x3Fu);
  EXPECT_EQ(csg.collider_offset, 1.0f);
  // Subtraction alone is enough to activate the settings. 0x41 & 0x3F leaves 1, because bit 6 is
  // outside the mask, and a NaN offset becomes 0.
  ASSERT_EQ(ondrix_mesher_set_csg_and_trim(m, 5, 0, 0x41u, nan), ONDRIX_OK);
  EXPECT_EQ(csg.active, 1);
  EXPECT_EQ(csg.subtract_colliders, 1u);
  EXPECT_EQ(csg.trim_face_mask, 1u);
  EXPECT_EQ(csg.collider_offset, 0.0f);
}

// Per-call params against the object's stored subtraction, trim and smoothing settings.
TEST(MesherSettings, PerCallAndStoredSettingsMerge) {
  OndrixMesherParams base;
  ondrix_default_mesher_params(&base);
  struct Case {
    const char* what;
    bool stored_active;       // object: subtract 1 at 0.3 m, trim 1 with mask 5
    // When false, a null pointer is passed to the merge and the four caller columns of the row are
    // ignored.
    bool with_params;
    int32_t subtract;         // caller's params
    float offset;
    int32_t trim;
    uint32_t mask;
    // expected
    int32_t subtract_out;
    float offset_out;
    int32_t trim_out;
    uint32_t mask_out;
  };
  // Each flag comes out set if either side sets it, and each number follows its own flag. In the
  // third row the call subtracts at 0.1 without trimming: it keeps 0.1, but trimming comes from
  // the object, so the stored mask 5 replaces its 9. The fourth row mirrors this: the stored 0.3
  // is taken while the call's mask 9 stays.
  const Case cases[] = {
      {"inactive object keeps the call's", false, true, 0, 0.1f, 0, 9, 0, 0.1f, 0, 9},
      {"null params take all four", true, false, 0, 0.0f, 0, 0, 1, 0.3f, 1, 5},
      {"subtracting call keeps its own offset", true, true, 1, 0.1f, 0, 9, 1, 0.1f, 1, 5},
      {"trimming call keeps its own mask", true, true, 0, 0.1f, 1, 9, 1, 0.3f, 1, 9},
      {"call without either takes both", true, true, 0, 0.1f, 0, 9, 1, 0.3f, 1, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh object for each case, so no stored settings carry over. The first row relies on a
    // new object's settings being inactive: its default mask of 55 must not replace the call's 9.
    OndrixMesh_t object;
    // Positional initialisation: active, subtract, offset, trim, mask. Reordering the struct's
    // fields would change what this line means.
    if (c.stored_active) object.csg = MesherCsgSettings{1, 1, 0.3f, 1, 5};
    OndrixMesherParams p = base;
    p.subtract_colliders = c.subtract;
    p.collider_offset = c.offset;
    p.trim_domain_bounds = c.trim;
    p.trim_face_mask = c.mask;
    const OndrixMesherParams r = resolve_mesher_params(&object, c.with_params ? &p : nullptr);
    EXPECT_EQ(r.subtract_colliders, c.subtract_out);
    EXPECT_EQ(r.collider_offset, c.offset_out);
    EXPECT_EQ(r.trim_domain_bounds, c.trim_out);
    EXPECT_EQ(r.trim_face_mask, c.mask_out);
  }

  // Output mode 0 becomes 1; strength and oversampling are clamped; stored smoothing fills in
  // only when the call has neither smoothing nor its visualisation.
  OndrixMesh_t object;
  // Positional again: active, enable, minimum, maximum, strength, invert, visualise.
  object.vel_smooth = MesherVelSmoothSettings{1, 1, 0.7f, 2.0f, 5.0f, 1, 0};
  OndrixMesherParams p = base;
  p.output_mode = 0;
  // The first merge cannot show what happens to this NaN, because the stored strength of 5
  // replaces it. The second merge takes no stored smoothing, and there it comes out as 1.
  p.vel_smooth_strength = std::nanf("");
  p.oversampling = 40.0f;
  OndrixMesherParams r = resolve_mesher_params(&object, &p);
  EXPECT_EQ(r.output_mode, 1);
  EXPECT_EQ(r.oversampling, 16.0f);
  EXPECT_EQ(r.vel_smooth_enable, 1);
  EXPECT_EQ(r.vel_smooth_min, 0.7f);
  EXPECT_EQ(r.vel_smooth_invert, 1);
  EXPECT_EQ(r.vel_smooth_strength, 5.0f);
  // Asking for the visualisation counts as the call having its own smoothing settings, so the
  // stored ones are left out entirely and enable stays at the call's 0.
  p.vel_smooth_visualize = 1;
  // Below the lower limit, so it is raised to 1; together with the 40 above, which became 16, this
  // fixes the range at 1 to 16.
  p.oversampling = 0.5f;
  r = resolve_mesher_params(&object, &p);
  EXPECT_EQ(r.vel_smooth_enable, 0);
  EXPECT_EQ(r.vel_smooth_strength, 1.0f);
  EXPECT_EQ(r.oversampling, 1.0f);
}

TEST_F(MesherObjectTest, ClearingTheMeshColliderKeepsTheDistanceGrid) {
  OndrixMesherHandle m = create();
  // One sample per grid point, 4 * 5 * 6 = 120. The setter gets only a pointer and the three
  // sizes, so it cannot check the length itself.
  const std::vector<float> sdf(4 * 5 * 6, 1.0f);
  const float origin[3] = {1.0f, 2.0f, 3.0f};
  ASSERT_EQ(ondrix_mesher_set_collider_sdf_grid(m, sdf.data(), 4, 5, 6, origin, 0.1f), ONDRIX_OK);
  const MesherSdfGridCollider& g = record(m)->sdf_grid;
  EXPECT_EQ(g.active, 1);
  EXPECT_EQ(g.origin[2], 3.0f);
  // Null clears the mesh collider only. The grid is a separate collider, and both its flag and its
  // buffer must survive this call.
  ASSERT_EQ(ondrix_mesher_set_collider_mesh(m, nullptr), ONDRIX_OK);
  EXPECT_EQ(g.active, 1);
  EXPECT_NE(g.buffer.ptr, nullptr);
  // A grid without a usable cell size or size clears it.
  for (float dx : {0.0f, std::nanf("")}) {
    // The grid is set again in every pass, so the clearing call starts from an active grid.
    // Without this the NaN pass would find it already cleared by the pass with 0 and prove
    // nothing.
    ASSERT_EQ(ondrix_mesher_set_collider_sdf_grid(m, sdf.data(), 4, 5, 6, origin, 0.1f), ONDRIX_OK);
    // Clearing is a normal request and returns ONDRIX_OK, even with a null origin and although the
    // sample pointer and sizes are valid: the unusable dx alone decides.
    ASSERT_EQ(ondrix_mesher_set_collider_sdf_grid(m, sdf.data(), 4, 5, 6, nullptr, dx), ONDRIX_OK);
    EXPECT_EQ(g.active, 0);
    // The buffer is released and the size reset along with the flag, so a cleared grid leaves no
    // stale pointer or dimensions behind.
    EXPECT_EQ(g.buffer.ptr, nullptr);
    EXPECT_EQ(g.nx, 0);
  }
}

}  // namespace
}  // namespace ondrix_test
