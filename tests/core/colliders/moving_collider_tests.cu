// Tests of the analytic moving collider: hull and deckhouse distances, normals, the straight
// run and the scripted manoeuvre, and agreement of device and host evaluation.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "core/device/ondrix_gpu.cuh"
#include "core/colliders/moving_collider.cuh"

namespace {

MovingCollider default_hull(bool scripted) {
  MovingCollider c = default_moving_collider();
  c.enabled = 1;
  c.scripted_motion = scripted ? 1u : 0u;
  return c;
}

RigidPose at_origin() { return RigidPose{}; }

struct DistanceCase {
  float x, y, z, expected;
};
const DistanceCase kDistances[] = {
    {0.0f, 0.0f, 0.0f, -0.36f},   // keel nearest
    {0.0f, 0.7f, 0.0f, -0.25f},   // inside the deckhouse, below its roof
    {0.0f, 1.2f, 0.0f, 0.25f},    // above the deckhouse roof
    {3.2f, 0.0f, 0.0f, 1.0f},     // ahead of the bow plane
};

TEST(MovingCollider, HullAndDeckhouseDistances) {
  const MovingCollider c = default_hull(false);
  const RigidPose pose = at_origin();
  for (const DistanceCase& d : kDistances) {
    SCOPED_TRACE(::testing::Message() << d.x << "," << d.y << "," << d.z);
    EXPECT_NEAR(c.sdf_world_pose(d.x, d.y, d.z, pose), d.expected, 1e-4f);
  }
  EXPECT_NEAR(c.hull_sdf_local(0.0f, 0.0f, 0.0f), -0.36f, 1e-4f);
  // Outside the hull sideways: positive, and symmetric in z.
  EXPECT_GT(c.hull_sdf_local(0.0f, 0.2f, 1.5f), 0.4f);
  EXPECT_EQ(c.hull_sdf_local(0.3f, 0.1f, 0.7f), c.hull_sdf_local(0.3f, 0.1f, -0.7f));

  // The deckhouse does not follow the hull's dimensions.
  MovingCollider big = c;
  big.length = 7.0f;
  big.beam = 1.6f;
  big.deck_height_stern = 0.2f;
  big.deck_height_bow = 0.3f;
  EXPECT_NEAR(big.sdf_world_pose(0.0f, 0.7f, 0.0f, pose), -0.25f, 1e-4f);
  EXPECT_NEAR(big.sdf_world_pose(0.0f, 1.2f, 0.0f, pose), 0.25f, 1e-4f);
}

TEST(MovingCollider, NormalsPointOutward) {
  const MovingCollider c = default_hull(false);
  RigidPose pose = at_origin();
  pose.position[0] = 1.0f;
  float nx, ny, nz;
  c.normal_world_pose(1.0f, 1.3f, 0.0f, pose, nx, ny, nz);  // above the deckhouse roof
  EXPECT_NEAR(ny, 1.0f, 1e-3f);
  c.normal_world_pose(1.0f, 0.1f, 2.0f, pose, nx, ny, nz);  // beside the hull
  EXPECT_GT(nz, 0.7f);
  EXPECT_NEAR(nx * nx + ny * ny + nz * nz, 1.0f, 1e-5f);
  // Far away the probes cannot tell the distances apart: the fallback normal.
  c.normal_world_pose(0.0f, -1e9f, 0.0f, pose, nx, ny, nz);
  EXPECT_EQ(nx, 1.0f);
  EXPECT_EQ(ny, 0.0f);
  EXPECT_EQ(nz, 0.0f);

  // A rotated pose turns distances and normals with the hull.
  const MovingCollider s = default_hull(true);
  const RigidPose turned = s.eval_pose(3.0f);
  ASSERT_EQ(turned.rotated, 1u);
  const float* R = turned.rotation;
  const float q[3] = {0.3f, 1.3f, 0.1f};  // hull-local point above the deckhouse
  float w[3];
  for (int r = 0; r < 3; ++r) w[r] = turned.position[r] + R[3 * r] * q[0] + R[3 * r + 1] * q[1] + R[3 * r + 2] * q[2];
  EXPECT_NEAR(s.sdf_world_pose(w[0], w[1], w[2], turned), s.sdf_world_pose(q[0], q[1], q[2], at_origin()), 1e-5f);
  s.normal_world_pose(w[0], w[1], w[2], turned, nx, ny, nz);
  float lx, ly, lz;
  s.normal_world_pose(q[0], q[1], q[2], at_origin(), lx, ly, lz);
  EXPECT_NEAR(nx, R[0] * lx + R[1] * ly + R[2] * lz, 1e-4f);
  EXPECT_NEAR(ny, R[3] * lx + R[4] * ly + R[5] * lz, 1e-4f);
  EXPECT_NEAR(nz, R[6] * lx + R[7] * ly + R[8] * lz, 1e-4f);
}

TEST(MovingCollider, DisabledAndStraightRun) {
  MovingCollider off = default_hull(true);
  off.enabled = 0;
  for (float t : {-1.0f, 0.0f, 2.0f, 9.0f}) {
    const RigidPose p = off.eval_pose(t);
    EXPECT_EQ(p.position[0], 4.2f);
    EXPECT_EQ(p.position[1], 1.0f);
    EXPECT_EQ(p.position[2], 8.0f);
    EXPECT_EQ(p.velocity[0], 0.0f);
    EXPECT_EQ(p.rotated, 0u);
    EXPECT_EQ(p.rotation[0], 1.0f);
    EXPECT_EQ(p.rotation[4], 1.0f);
    EXPECT_EQ(p.rotation[1], 0.0f);
  }

  const MovingCollider c = default_hull(false);
  RigidPose p = c.eval_pose(-0.5f);
  EXPECT_EQ(p.position[0], 4.2f);
  EXPECT_EQ(p.velocity[0], 0.0f);
  p = c.eval_pose(0.75f);  // half the ramp
  EXPECT_NEAR(p.velocity[0], 1.9f, 1e-5f);
  EXPECT_NEAR(p.position[0], 4.2f + 1.9f * (0.75f - 1.5f / 3.1415927f), 1e-5f);
  p = c.eval_pose(1.5f);
  EXPECT_NEAR(p.velocity[0], 3.8f, 1e-6f);
  EXPECT_NEAR(p.position[0], 4.2f + 1.9f * 1.5f, 1e-5f);
  p = c.eval_pose(3.5f);
  EXPECT_NEAR(p.velocity[0], 3.8f, 1e-6f);
  EXPECT_NEAR(p.position[0], 4.2f + 1.9f * 1.5f + 3.8f * 2.0f, 1e-5f);
  EXPECT_EQ(p.position[1], 1.0f);
  EXPECT_EQ(p.velocity[2], 0.0f);
  EXPECT_EQ(p.rotated, 0u);

  MovingCollider instant = c;
  instant.ramp_time = 1e-7f;
  p = instant.eval_pose(0.01f);
  EXPECT_NEAR(p.velocity[0], 3.8f, 1e-6f);
  EXPECT_NEAR(p.position[0], 4.2f + 1.9f * 1e-7f + 3.8f * (0.01f - 1e-7f), 1e-5f);
}

TEST(MovingCollider, ScriptedManoeuvre) {
  const MovingCollider c = default_hull(true);
  for (float t : {0.0f, -2.0f}) {
    SCOPED_TRACE(t);
    const RigidPose p = c.eval_pose(t);
    EXPECT_NEAR(p.position[0], 4.2f, 1e-6f);
    EXPECT_NEAR(p.position[1], 1.0f - 0.0068830f, 1e-6f);
    EXPECT_NEAR(p.position[2], 8.0f, 1e-6f);
    EXPECT_EQ(p.yaw, 0.0f);
    EXPECT_EQ(p.roll, 0.0f);
    EXPECT_NEAR(p.pitch, 0.0205817f, 1e-6f);
    for (int a = 0; a < 3; ++a) {
      EXPECT_EQ(p.velocity[a], 0.0f);
      EXPECT_EQ(p.angular_velocity[a], 0.0f);
    }
    EXPECT_EQ(p.rotated, 1u);
  }

  // After the last turn: heading 18 degrees, faster by the speed step, level roll, lasting
  // trim and rise.
  const double pi = 3.14159265358979323846;
  for (double t : {6.8, 8.0}) {
    SCOPED_TRACE(t);
    double h, yaw, pitch, roll;
    c.action007_angles_d(t, h, yaw, pitch, roll);
    EXPECT_NEAR(yaw, pi / 10.0, 1e-9);
    EXPECT_NEAR(roll, 0.0, 1e-9);
    EXPECT_NEAR(pitch, 3.4 * pi / 180.0, 1e-9);
    EXPECT_NEAR(h, 1.0f + 0.025, 1e-9);
    const RigidPose p = c.eval_pose((float)t);
    const float speed = 3.8f + 0.45f;
    EXPECT_NEAR(p.velocity[0], speed * std::cos(pi / 10.0), 1e-5);
    EXPECT_NEAR(p.velocity[2], -speed * std::sin(pi / 10.0), 1e-5);
    EXPECT_NEAR(p.velocity[1], 0.0f, 1e-5f);
    for (int a = 0; a < 3; ++a) EXPECT_NEAR(p.angular_velocity[a], 0.0f, 1e-5f);
    // Bow direction R (1, 0, 0) follows the heading.
    EXPECT_NEAR(p.rotation[0], std::cos(pi / 10.0) * std::cos(3.4 * pi / 180.0), 1e-6);
    EXPECT_NEAR(p.rotation[6], -std::sin(pi / 10.0) * std::cos(3.4 * pi / 180.0), 1e-6);
  }
  // Mid-turn the hull banks into the turn: first turn is to the left (yaw grows), roll < 0.
  const RigidPose mid = c.eval_pose(1.7f);
  EXPECT_GT(mid.yaw, 0.1f);
  EXPECT_LT(mid.roll, -0.05f);
  EXPECT_GT(mid.angular_velocity[1], 0.1f);
}

// Device evaluation agrees with the host.
struct DeviceResult {
  float sdf[4];
  float normal[3];
  RigidPose pose;
};

__global__ void k_eval_collider(MovingCollider c, float t, DeviceResult* out) {
  const RigidPose origin{};
  const float pts[4][3] = {{0.0f, 0.0f, 0.0f}, {0.0f, 0.7f, 0.0f}, {0.0f, 1.2f, 0.0f}, {3.2f, 0.0f, 0.0f}};
  for (int i = 0; i < 4; ++i) out->sdf[i] = c.sdf_world_pose(pts[i][0], pts[i][1], pts[i][2], origin);
  out->pose = c.eval_pose(t);
  c.normal_world_pose(out->pose.position[0], out->pose.position[1] + 1.3f, out->pose.position[2], out->pose,
                      out->normal[0], out->normal[1], out->normal[2]);
}

TEST(MovingCollider, DeviceMatchesHost) {
  const MovingCollider c = default_hull(true);
  DeviceResult* d = nullptr;
  ASSERT_EQ(cudaMalloc(reinterpret_cast<void**>(&d), sizeof(DeviceResult)), cudaSuccess);
  ONDRIX_LAUNCH(k_eval_collider, dim3(1), dim3(1), 0, 0)(c, 2.3f, d);
  DeviceResult h;
  ASSERT_EQ(cudaMemcpy(&h, d, sizeof h, cudaMemcpyDeviceToHost), cudaSuccess);
  cudaFree(d);
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(h.sdf[i], kDistances[i].expected, 1e-4f);
  const RigidPose p = c.eval_pose(2.3f);
  for (int a = 0; a < 3; ++a) {
    EXPECT_NEAR(h.pose.position[a], p.position[a], 1e-5f);
    EXPECT_NEAR(h.pose.velocity[a], p.velocity[a], 1e-5f);
    EXPECT_NEAR(h.pose.angular_velocity[a], p.angular_velocity[a], 1e-4f);
  }
  for (int e = 0; e < 9; ++e) EXPECT_NEAR(h.pose.rotation[e], p.rotation[e], 1e-6f);
  float nx, ny, nz;
  c.normal_world_pose(p.position[0], p.position[1] + 1.3f, p.position[2], p, nx, ny, nz);
  EXPECT_NEAR(h.normal[0], nx, 1e-4f);
  EXPECT_NEAR(h.normal[1], ny, 1e-4f);
  EXPECT_NEAR(h.normal[2], nz, 1e-4f);
}

}  // namespace
