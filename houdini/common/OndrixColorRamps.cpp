// Colour ramps shared by the plug-in's nodes (see OndrixColorRamps.h). The colouring
// loops split the points over the host's parallel loop; each worker writes only the
// entries of its own points and reads the inputs, the table and the point tree.
#include "common/OndrixColorRamps.h"

#include "common/OndrixPointHelpers.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include <OP/OP_Parameters.h>
#include <PRM/PRM_ParmList.h>
#include <PRM/PRM_RampUtils.h>
#include <SOP/SOP_Node.h>
#include <UT/UT_Color.h>
#include <UT/UT_ParallelUtil.h>
#include <UT/UT_Ramp.h>
#include <UT/UT_Vector3Array.h>
#include <UT/UT_WorkBuffer.h>

namespace Maelo_Ondrix {

namespace {

typedef UT_Vector3T<float> Color;

const Color kWhite(1.0f, 1.0f, 1.0f);

// Smallest ranges of the speed and vorticity ramps.
constexpr float kSpeedMinRange = 1e-4f;
constexpr float kVorticityMinRange = 1e-6f;

float validChannel(float c) {
  // Positive infinity also becomes 0, not 1, because the finite test comes first.
  if (!std::isfinite(c) || c < 0.0f) return 0.0f;
  return c > 1.0f ? 1.0f : c;
}

Color entry(const ColorLut256 &lut, int i) { return Color(lut.rgb[i][0], lut.rgb[i][1], lut.rgb[i][2]); }

// |v| when the sum of squares is finite and positive, else 0 (also for a null array).
float magnitude(const float *v, int64 i) {
  if (!v) return 0.0f;
  const float x = v[3 * i], y = v[3 * i + 1], z = v[3 * i + 2];
  // The squares can overflow although the components are finite: a component of 2e19 squares past
  // the float maximum, and the point then counts as 0.
  const float s = x * x + y * y + z * z;
  return std::isfinite(s) && s > 0.0f ? std::sqrt(s) : 0.0f;
}

// Maps a value to t: the bottom when finite (else 0), the top when finite (else one above
// the bottom), divided by the range but never by less than min_range.
struct RangeNorm {
  float bottom;
  float scale;
  // A range of 1 to 5 gives bottom 1 and scale 0.25, so the value 2 maps to 0.25. A reversed or
  // flat range falls back to min_range, which turns the ramp into a steep step just above the
  // bottom. The result is not clamped here; the lookups below do that.
  RangeNorm(float b, float e, float min_range) {
    bottom = std::isfinite(b) ? b : 0.0f;
    const float top = std::isfinite(e) ? e : bottom + 1.0f;
    scale = 1.0f / std::max(min_range, top - bottom);
  }
  float operator()(float value) const { return (value - bottom) * scale; }
};

// Speed ramps: entry 0 below the ramp or for a t that is not finite, entry 255 above it.
Color speedLookup(const ColorLut256 &lut, float t) {
  // Values outside [0, 1] must be caught before the table lookup, which turns t into an array
  // index without checking it.
  if (!std::isfinite(t) || t < 0.0f) return entry(lut, 0);
  if (t > 1.0f) return entry(lut, 255);
  return detail::lookupColorLut256(lut, t);
}

// Other ramps: t clamped to [0, 1] (infinities to the ends); NaN gives entry 0.
Color clampedLookup(const ColorLut256 &lut, float t) {
  // NaN needs its own test, since it passes through this max and min unchanged and would reach the
  // conversion to an index.
  if (std::isnan(t)) return entry(lut, 0);
  return detail::lookupColorLut256(lut, std::min(std::max(t, 0.0f), 1.0f));
}

// Sizes colors to count and fills it with colorOf(i) over the host's parallel loop.
template <typename ColorOf>
void colorPoints(int64 count, UT_Array<Color> &colors, const ColorOf &colorOf) {
  if (count <= 0) {
    colors.setSize(0);
    return;
  }
  // The array is sized before its data pointer is taken, because resizing may move the storage.
  // The workers then write through that pointer and never resize. colorOf runs on several threads
  // at once, so it must only read shared data.
  colors.setSize(count);
  Color *out = colors.data();
  UTparallelFor(
      UT_BlockedRange<int64>(0, count, 1),
      [&](const UT_BlockedRange<int64> &r) {
        for (int64 i = r.begin(); i != r.end(); ++i) out[i] = colorOf(i);
      },
      2, 1, true);
}

}  // namespace

namespace detail {

// The hash passed in is the running state, so feeding blocks one after another gives the same
// result as hashing them joined. A size of 0 returns it unchanged.
uint64 fnv1a64(const void *data, size_t size, uint64 hash) {
  const unsigned char *bytes = static_cast<const unsigned char *>(data);
  for (size_t i = 0; i < size; ++i) {
    hash ^= bytes[i];
    hash *= kFnv1aPrime;
  }
  return hash;
}

uint64 hashColorLut256(const ColorLut256 &lut) {
  uint64 hash = kFnv1aOffsetBasis;
  const float *values = &lut.rgb[0][0];
  for (int i = 0; i < 256 * 3; ++i) {
    uint32 bits = 0;
    // bits stays 0 for both 0 and -0, so tables that compare equal also hash equal.
    if (values[i] != 0.0f) std::memcpy(&bits, &values[i], sizeof(bits));
    // The bytes are taken by shifts, lowest first, so the hash does not depend on the machine's
    // byte order: 1.0f has the bits 0x3f800000 and feeds 00, 00, 80, 3f.
    const unsigned char le[4] = {static_cast<unsigned char>(bits), static_cast<unsigned char>(bits >> 8),
                                 static_cast<unsigned char>(bits >> 16), static_cast<unsigned char>(bits >> 24)};
    hash = fnv1a64(le, sizeof(le), hash);
  }
  return hash;
}

// Blends linearly between two neighbouring entries; t must already lie in [0, 1]. For t = 0.5, f
// is 127.5, which gives the midpoint of entries 127 and 128.
UT_Vector3T<float> lookupColorLut256(const ColorLut256 &lut, float t) {
  const float f = t * 255.0f;
  const int i0 = static_cast<int>(f);
  // At t = 1, i0 is already 255, and without this limit i1 would read past the table.
  const int i1 = std::min(i0 + 1, 255);
  const float w = f - static_cast<float>(i0);
  Color c;
  for (int k = 0; k < 3; ++k) c[k] = lut.rgb[i0][k] + (lut.rgb[i1][k] - lut.rgb[i0][k]) * w;
  return c;
}

}  // namespace detail

UT_Vector3T<float> sanitizeRgbColor(const UT_Vector3T<float> &color) {
  return Color(validChannel(color[0]), validChannel(color[1]), validChannel(color[2]));
}

PRM_SpareData makeRgbRampSpare3(double p0, double r0, double g0, double b0, double p1, double r1, double g1,
                                double b1, double p2, double r2, double g2, double b2) {
  UT_DoubleArray positions;
  UT_DoubleArray values;
  UT_StringArray bases;
  for (double p : {p0, p1, p2}) positions.append(p);
  // The values lie key by key as r, g, b, matching the tuple size of 3 passed to
  // getRampDefaultString; regrouping them by channel would mix up the colours.
  for (double v : {r0, g0, b0, r1, g1, b1, r2, g2, b2}) values.append(v);
  for (int i = 0; i < 3; ++i) bases.append("linear");
  UT_WorkBuffer text;
  PRM_RampUtils::getRampDefaultString(text, values, 3, &positions, &bases);
  PRM_SpareData spare;
  spare.addTokenValue("rampcolordefault", text.buffer());
  spare.addTokenValue("rampbasisdefault", "linear");
  spare.setRampColorType(UT_RGB);
  spare.addTokenValue("rampshowcontrolsdefault", "0");
  return spare;
}

// Both arrays must hold at least count entries. Every key gets the same basis, and the tuple size
// is 1 because each key carries a single value.
PRM_SpareData makeFloatRampSpare(const float *positions, const float *values, int count, const char *basis) {
  UT_DoubleArray keyValues;
  UT_DoubleArray keyPositions;
  UT_StringArray keyBases;
  for (int i = 0; i < count; ++i) {
    keyValues.append(values[i]);
    keyPositions.append(positions[i]);
    keyBases.append(basis);
  }
  UT_WorkBuffer text;
  PRM_RampUtils::getRampDefaultString(text, keyValues, 1, &keyPositions, &keyBases);
  PRM_SpareData spare;
  spare.addTokenValue("rampfloatdefault", text.buffer());
  spare.addTokenValue("rampbasisdefault", basis);
  spare.addTokenValue("rampshowcontrolsdefault", "0");
  return spare;
}

void bakeColorRampLut256(const SOP_Node *node, const char *token, double time, ColorLut256 &lut, uint64 *hash) {
  // A null node or token, or a parameter the node does not have, leads to the all-white table
  // rather than an error.
  const PRM_Parm *parm = node && token && node->getParmList() ? node->getParmList()->getParmPtr(token) : nullptr;
  if (parm) {
    UT_Ramp ramp;
    node->updateRampFromMultiParm(time, *parm, ramp);
    for (int i = 0; i < 256; ++i) {
      // Reset for each entry, so a channel the lookup leaves unwritten reads as 1 and not as the
      // previous entry's value. Only the first three of the four go into the table.
      float values[4] = {1.0f, 1.0f, 1.0f, 1.0f};
      // Dividing by 255 puts entry 0 at position 0 and entry 255 at position 1, the same spacing
      // lookupColorLut256 assumes.
      ramp.rampLookup(static_cast<double>(i) / 255.0, values);
      for (int c = 0; c < 3; ++c) lut.rgb[i][c] = validChannel(values[c]);
    }
  } else {
    for (auto &rgb : lut.rgb) rgb[0] = rgb[1] = rgb[2] = 1.0f;
  }
  // The hash covers the baked table, not the ramp's keys: edits that leave all 256 entries alike
  // keep the hash, and the white fallback hashes like a plain white ramp.
  if (hash) *hash = detail::hashColorLut256(lut);
}

void computeFlipSpeedColors(int64 count, const float *velocities, float speed_min, float speed_max,
                            const ColorLut256 &lut, UT_Array<UT_Vector3T<float>> &colors) {
  const RangeNorm norm(speed_min, speed_max, kSpeedMinRange);
  // With a range of 0 to 10, the velocity (3, 4, 0) has length 5 and t = 0.5, the middle of the
  // table. Null velocities count as speed 0.
  colorPoints(count, colors, [&](int64 i) { return speedLookup(lut, norm(magnitude(velocities, i))); });
}

void computeFlipVorticityColors(int64 count, const float *vorticity, float vort_min, float vort_max,
                                const ColorLut256 &lut, UT_Array<UT_Vector3T<float>> &colors) {
  const RangeNorm norm(vort_min, vort_max, kVorticityMinRange);
  // A null array counts as magnitude 0, which still goes through the range: with -1 to 1 it lands
  // mid-table, not on entry 0.
  colorPoints(count, colors, [&](int64 i) { return clampedLookup(lut, norm(magnitude(vorticity, i))); });
}

void computeScalarRampColors(int64 count, const float *values, float value_min, float value_max, float min_range,
                             const ColorLut256 &lut, UT_Array<UT_Vector3T<float>> &colors) {
  const RangeNorm norm(value_min, value_max, min_range);
  colorPoints(count, colors, [&](int64 i) {
    // A missing or non-finite value is replaced before the range is applied, so it gets the colour
    // of 0: with -10 to 10 that is the middle of the ramp. min_range should be positive, as it is
    // what keeps a flat range from dividing by zero.
    const float v = values && std::isfinite(values[i]) ? values[i] : 0.0f;
    return clampedLookup(lut, norm(v));
  });
}

void computeWhitewaterColors(int64 count, int32 mode, const UT_Vector3T<float> &bubble_color,
                             const UT_Vector3T<float> &foam_color, const UT_Vector3T<float> &spray_color,
                             float speed_min, float speed_max, const ColorLut256 &lut, const uint8 *states,
                             const float *velocities, const float *ages, const float *lifes, const float *densities,
                             UT_Array<UT_Vector3T<float>> &colors) {
  switch (mode) {
    case 0:  // state
      colorPoints(count, colors, [&](int64 i) {
        if (!states) return spray_color;
        // Every state other than 0 and 1 takes the spray colour, as do all points when there is no
        // state array.
        return states[i] == 0 ? bubble_color : states[i] == 1 ? foam_color : spray_color;
      });
      break;
    case 1:
      computeFlipSpeedColors(count, velocities, speed_min, speed_max, lut, colors);
      break;
    case 2:  // age over life
      colorPoints(count, colors, [&](int64 i) {
        const float age = ages && std::isfinite(ages[i]) ? std::max(ages[i], 0.0f) : 0.0f;
        // An age of 3 with a life of 4 gives 0.75. The floor of 1e-4 keeps a zero or negative life
        // from dividing by zero or turning t negative. Without a usable life the age itself serves
        // as t, reaching the end of the ramp at 1.
        const float t = lifes && std::isfinite(lifes[i]) ? std::min(age / std::max(1e-4f, lifes[i]), 1.0f)
                                                         : std::min(age, 1.0f);
        return clampedLookup(lut, t);
      });
      break;
    case 3:  // density
      colorPoints(count, colors, [&](int64 i) {
        // The density is used as t directly, with no range. Infinity is caught here and gives
        // entry 0, whereas clampedLookup would send it to the top end.
        if (!densities || !std::isfinite(densities[i])) return entry(lut, 0);
        return clampedLookup(lut, densities[i]);
      });
      break;
    default:
      colorPoints(count, colors, [&](int64) { return kWhite; });
  }
}

UT_Vector3T<float> evalEmissionHeatmapColor(float weight) {
  static const float k0[3] = {0.04f, 0.12f, 0.55f};
  static const float kHalf[3] = {1.0f, 0.92f, 0.10f};
  static const float k1[3] = {0.98f, 0.10f, 0.05f};
  if (!std::isfinite(weight)) return Color(k0[0], k0[1], k0[2]);
  const float x = std::min(std::max(weight, 0.0f), 1.0f);
  const float *a = x <= 0.5f ? k0 : kHalf;
  const float *b = x <= 0.5f ? kHalf : k1;
  // Each half is stretched to [0, 1]: weight 0.25 gives s = 0.5 and the colour (0.52, 0.52,
  // 0.325), midway between k0 and kHalf. At exactly 0.5 the first half ends on kHalf, where the
  // second begins, so there is no jump.
  const float s = x <= 0.5f ? 2.0f * x : 2.0f * (x - 0.5f);
  Color c;
  for (int k = 0; k < 3; ++k) {
    const float slope = b[k] - a[k];
    c[k] = a[k] + slope * s;
  }
  return c;
}

void transferNearestVec3MagnitudeFromArrays(int64 query_count, const float *query_positions, int64 source_count,
                                            const float *source_positions, const float *source_vectors,
                                            UT_Array<float> &magnitudes) {
  if (query_count <= 0) {
    magnitudes.setSize(0);
    return;
  }
  magnitudes.setSize(query_count);
  // Zeros go in first, so each early return below and each query point without a usable neighbour
  // leaves a defined value.
  magnitudes.constant(0.0f);
  if (!query_positions || !source_positions || !source_vectors || source_count <= 0) return;

  UT_Vector3Array points;
  UT_Array<int64> indices;
  points.setCapacity(source_count);
  indices.setCapacity(source_count);
  for (int64 i = 0; i < source_count; ++i) {
    const float *p = source_positions + 3 * i;
    if (!std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(p[2])) continue;
    points.append(UT_Vector3(p[0], p[1], p[2]));
    // Skipped points make the list shorter than the source, so each kept point carries its
    // original index. If source 1 of 3 is dropped, the second kept point still carries 2, and its
    // vector is read from the right place.
    indices.append(i);
  }
  if (points.isEmpty()) return;

  GEO_PointTreeT<int64> tree;
  tree.build(points, indices);
  float *out = magnitudes.data();
  detail::forEachNearestPoint(tree, query_count, query_positions, [&](int64 i, int64 nearest) {
    // The magnitude is computed only for the neighbour found, and each call writes just its own
    // query's entry.
    if (nearest < source_count) out[i] = magnitude(source_vectors, nearest);
  });
}

// Writes 64 floats to out, which the caller must provide. Unlike the colour table, the values are
// not limited to [0, 1], so a ramp may return negatives or numbers above 1.
void evalRampToLut64(const SOP_Node *node, const char *parm, double time, float *out) {
  const PRM_Parm *rampParm = node && parm && node->getParmList() ? node->getParmList()->getParmPtr(parm) : nullptr;
  if (!rampParm) {
    for (int i = 0; i < 64; ++i) out[i] = 1.0f;
    return;
  }
  UT_Ramp ramp;
  node->updateRampFromMultiParm(time, *rampParm, ramp);
  for (int i = 0; i < 64; ++i) {
    float values[4] = {1.0f, 1.0f, 1.0f, 1.0f};
    ramp.rampLookup(static_cast<double>(i) / 63.0, values);
    const float v = values[0];
    // The comparison is false for NaN and for both infinities, so these become 1, the same value a
    // missing ramp gives.
    out[i] = std::fabs(v) <= std::numeric_limits<float>::max() ? v : 1.0f;
  }
}

}  // namespace Maelo_Ondrix
