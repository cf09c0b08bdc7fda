// Colour ramps shared by the plug-in's nodes: an RGB ramp parameter is baked once per
// cook into a 256-entry table (ColorLut256), then per-point values (speed, vorticity, a
// scalar, whitewater age over life or density) are normalised to [0, 1] and looked up
// with linear interpolation, in parallel over the points. Beside the table: the spare
// data of an RGB ramp parameter, a clamp that makes any colour valid, a fixed heat map,
// and a nearest-particle transfer of vector magnitudes onto mesh vertices.
//
// None of these functions reports an error: missing parameters give a white table,
// missing arrays give zeros or the colour of value 0, non-finite values follow the rules
// of each function, and a count of 0 or less empties the output.
#pragma once

#include <PRM/PRM_SpareData.h>
#include <SYS/SYS_Types.h>
#include <UT/UT_Array.h>
#include <UT/UT_Vector3.h>

class SOP_Node;

namespace Maelo_Ondrix {

// 256 colours, red, green, blue; entry i is the ramp's colour at i / 255, every channel
// in [0, 1]. Read-only while colouring, from any number of threads.
struct ColorLut256 {
  float rgb[256][3];
};
static_assert(sizeof(ColorLut256) == 3072, "a colour table is 256 RGB float triples and nothing else");

// Each channel made valid: not finite or negative gives 0, above 1 gives 1.
UT_Vector3T<float> sanitizeRgbColor(const UT_Vector3T<float> &color);

// Spare data of an RGB ramp parameter with three linear default keys, each given as
// position, red, green, blue; new keys are linear, the colour type RGB and the key
// controls start collapsed.
PRM_SpareData makeRgbRampSpare3(double p0, double r0, double g0, double b0, double p1, double r1, double g1,
                                double b1, double p2, double r2, double g2, double b2);

// Spare data of a float ramp parameter whose default keys are (positions[i], values[i]),
// count of them, all with one basis ("linear", "monotonecubic", ...); new keys take that
// basis and the key controls start collapsed.
PRM_SpareData makeFloatRampSpare(const float *positions, const float *values, int count, const char *basis);

// Bakes the ramp parameter token of node at time into lut; all white when the node, the
// token or the parameter is missing. When hash is given it receives the table's 64-bit
// FNV-1a hash, equal for equal colours (negative zero hashes as zero).
void bakeColorRampLut256(const SOP_Node *node, const char *token, double time, ColorLut256 &lut, uint64 *hash);

// Samples the float ramp parameter parm of node at time into 64 entries, entry i at
// position i / 63. A missing parameter gives 64 ones; a sample that is not finite gives 1.
void evalRampToLut64(const SOP_Node *node, const char *parm, double time, float *out);

// Speed |v| from bottom to top: below (or not finite) entry 0, above entry 255.
void computeFlipSpeedColors(int64 count, const float *velocities, float speed_min, float speed_max,
                            const ColorLut256 &lut, UT_Array<UT_Vector3T<float>> &colors);
// Vorticity magnitude from bottom to top, clamped to the ramp.
void computeFlipVorticityColors(int64 count, const float *vorticity, float vort_min, float vort_max,
                                const ColorLut256 &lut, UT_Array<UT_Vector3T<float>> &colors);
// One float per point (not finite: 0) from bottom to top, the range at least min_range.
void computeScalarRampColors(int64 count, const float *values, float value_min, float value_max, float min_range,
                             const ColorLut256 &lut, UT_Array<UT_Vector3T<float>> &colors);
// Whitewater colours by mode: 0 state (bubble, foam, spray colours as given), 1 speed
// ramp, 2 age over life, 3 density; any other mode white.
void computeWhitewaterColors(int64 count, int32 mode, const UT_Vector3T<float> &bubble_color,
                             const UT_Vector3T<float> &foam_color, const UT_Vector3T<float> &spray_color,
                             float speed_min, float speed_max, const ColorLut256 &lut, const uint8 *states,
                             const float *velocities, const float *ages, const float *lifes, const float *densities,
                             UT_Array<UT_Vector3T<float>> &colors);

// Blue at 0, yellow at 0.5, red at 1, linear between; not finite gives blue.
UT_Vector3T<float> evalEmissionHeatmapColor(float weight);

// For each query point, the length of the vector of the closest source point (sources
// with a non-finite position are skipped); 0 for a non-finite query point, a zero or
// non-finite vector, or when there is no source.
void transferNearestVec3MagnitudeFromArrays(int64 query_count, const float *query_positions, int64 source_count,
                                            const float *source_positions, const float *source_vectors,
                                            UT_Array<float> &magnitudes);

namespace detail {

constexpr uint64 kFnv1aOffsetBasis = 0xcbf29ce484222325ull;
constexpr uint64 kFnv1aPrime = 0x100000001b3ull;

// 64-bit FNV-1a over size bytes, continuing from hash.
uint64 fnv1a64(const void *data, size_t size, uint64 hash = kFnv1aOffsetBasis);
// The table's hash: its 768 floats in memory order, each as four little-endian bytes, a
// value equal to zero as four zero bytes.
uint64 hashColorLut256(const ColorLut256 &lut);
// The colour at t in [0, 1], between entries floor(t * 255) and the next.
UT_Vector3T<float> lookupColorLut256(const ColorLut256 &lut, float t);

}  // namespace detail

}  // namespace Maelo_Ondrix
