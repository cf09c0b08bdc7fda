// PLY point files of particle exports, and their reader.
//
// Two binary little-endian layouts are written. The float layout stores eight 32-bit floats per
// vertex (x, y, z, vx, vy, vz, age, pscale; 32 bytes). The compact layout stores the position
// as floats and the velocity, age and pscale as 16-bit integers in steps of a quantum
// (`CompactPlyVertex`, 22 bytes); its header records the three steps as comment lines, which
// other readers skip. Positions are world coordinates (metres), velocities m/s, ages seconds.
//
// The reader takes binary little-endian files of any tool: the vertex stride comes from every
// declared property's type and the fields are found by name (x, y, z required; vx, vy, vz and
// age, or their quantised forms vx_q, vy_q, vz_q and age_q, optional). Everything it relies on
// is checked before anything is allocated, a vertex count against the bytes the file really
// holds included, and a file holding a non-finite value is refused whole. A target-2 export
// sorts whitewater particles into three groups with sizes of their own; their formulas and the
// file names of the targets live here too. Every file-system call goes through
// ondrix_path_utf8. Pure host code: no device calls, no shared state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace ply {

// Vertex layouts (the request's `format`: 0 compact, 1 float).
enum class PlyLayout : uint32_t { kCompact = 0, kFloat = 1 };

#pragma pack(push, 1)
struct CompactPlyVertex {
  float x, y, z;
  int16_t vx_q, vy_q, vz_q;
  uint16_t age_q, pscale_q;
};
#pragma pack(pop)
static_assert(sizeof(CompactPlyVertex) == 22, "CompactPlyVertex is 22 packed bytes");

constexpr size_t kFloatVertexBytes = 32;
constexpr size_t kFloatChunkVertices = 262144;     // 8 MiB per write
constexpr size_t kCompactChunkVertices = 1048576;  // about 22 MiB per write

// The compact layout's steps, as a cache descriptor holds them (velocity m/s, age s and
// pscale m per unit). A quantum that is not finite and above 0 stands for its default.
struct PlyQuanta {
  float velocity = 0.002f;
  float age = 0.0002f;
  float pscale = 1e-6f;
};
constexpr float kDefaultVelocityStep = 0.002f;
constexpr float kDefaultAgeStep = 0.0002f;
constexpr float kDefaultPscaleStep = 1e-6f;
// The step a quantum stands for (its default when it is not finite and above 0).
float quantum_step(float quantum, float default_step);
// Units per metre (or second, or m/s) when writing: 1 / quantum, or `default_scale`.
float quantum_scale(float quantum, float default_scale);

// The compact layout's integer fields from a value already multiplied by its scale:
// signed fields round to -32767..32767 (never -32768), unsigned ones to 0..65535; a value that
// is not finite gives 0, and so does an unsigned value at or below 0.
int16_t quantize_signed(float scaled);
uint16_t quantize_unsigned(float scaled);

// The vertices of one file. Positions are required when `count` > 0; a null velocity array
// writes 0, a null age array `default_age`, a null pscale array `default_pscale`.
struct PlyVertexArrays {
  const float* x = nullptr;
  const float* y = nullptr;
  const float* z = nullptr;
  const float* vx = nullptr;
  const float* vy = nullptr;
  const float* vz = nullptr;
  const float* age = nullptr;
  const float* pscale = nullptr;
  float default_age = 0.0f;
  float default_pscale = 0.0f;
  size_t count = 0;
};

// The header of a layout for `count` vertices, each line ending in a line feed.
std::string ply_header(PlyLayout layout, size_t count, const PlyQuanta& quanta);

// Writes one file in the float layout (truncating it): the header, then the vertices in
// chunks of kFloatChunkVertices, one write call each. False when the open, a write or the
// close fails.
bool write_ply_float(const std::string& path, const PlyVertexArrays& v);

// Writes one file in the compact layout through an unbuffered stream: the header in one write,
// then the vertices in chunks of kCompactChunkVertices built in `scratch` (grown, never shrunk),
// one write call each. Failures print their message with the path to standard error.
bool write_ply_attrs_compact_impl_scaled(const std::string& path, const PlyVertexArrays& v, const PlyQuanta& quanta,
                                         std::vector<CompactPlyVertex>& scratch);

// Writes one file in `layout`, creating its missing parent folders first (a failure there
// shows as the open's failure). On success the file's size is added to `bytes` (nothing when
// the size cannot be read) and the result is true.
bool write_ply_file(const std::string& path, PlyLayout layout, const PlyVertexArrays& v, const PlyQuanta& quanta,
                    std::vector<CompactPlyVertex>& scratch, uint64_t& bytes);

// ---------------------------------------------------------------------------------------------
// Reading

// The particles of a file, world space; ages 0 when the file has none.
struct PlyParticles {
  std::vector<float> x, y, z, vx, vy, vz, age;
  size_t size() const { return x.size(); }
};

// Reads a binary little-endian PLY file's vertices. `fallback` gives the velocity and age
// steps of quantised fields when the header records none. Returns 0, or
// ONDRIX_ERR_IO_FAILURE with `error` = "Failed reading PLY cache: <path> (<reason>)". On
// failure `out` may hold partial data.
int read_ply_file(const std::string& path, const PlyQuanta& fallback, PlyParticles& out, std::string& error);

// The part of read_ply_file after the file is open: `f` positioned at the start of the file,
// `real_size` its size in bytes, `path` used only in messages.
int read_ply_stream(FILE* f, uint64_t real_size, const std::string& path, const PlyQuanta& fallback, PlyParticles& out,
                    std::string& error);

// ---------------------------------------------------------------------------------------------
// Targets and whitewater groups

// The folder of a target-2 export: the path itself, or its parent when its extension is
// exactly ".ply"; "." when that leaves nothing.
std::string export_folder(const std::string& output_path);
// "<name>_<frame in at least four digits>.ply" (frame -1 gives "<name>_-001.ply").
std::string export_file_name(const char* name, int32_t frame_idx);

// Whitewater particle states.
constexpr uint8_t kWwBubble = 0;
constexpr uint8_t kWwFoam = 1;
constexpr uint8_t kWwSpray = 2;

// The particles of one whitewater group: eight arrays of one length.
struct Grp {
  std::vector<float> x, y, z, vx, vy, vz, age, pscale;
  size_t size() const { return x.size(); }
  void clear();
  PlyVertexArrays arrays(float default_pscale) const;
};

// Whitewater particles as captured for an export (positions in world space).
struct WhitewaterParticles {
  const float* x = nullptr;
  const float* y = nullptr;
  const float* z = nullptr;
  const float* vx = nullptr;
  const float* vy = nullptr;
  const float* vz = nullptr;
  const float* life_left = nullptr;
  const float* life = nullptr;
  const uint8_t* state = nullptr;
  const uint32_t* seed = nullptr;
  size_t count = 0;
  float radius = 0.009f;                 // base radius R of the group sizes
  float large_pscale_fraction = 0.78f;   // share of spray particles given the large size
};

// Age of every particle, max(life - life_left, 0); all 0 when either array is missing.
void whitewater_ages(const WhitewaterParticles& ww, std::vector<float>& age);

// Size factors of the group formulas.
float life_fade(float ratio);        // smoothstep of ratio / 0.35, 0 at or below 0, 1 from 0.35
float seed_fraction(uint32_t seed);  // ((seed ^ (seed >> 13)) & 255) / 255
float seed_unit(uint32_t seed);      // lowbias32 hash of the seed, top 24 bits in [0, 1)

// Sorts the particles whose remaining life is above 0 into foam ("ww"), bubbles and spray
// ("spray_mist") in capture order, with their ages and sizes; other states are skipped. The
// three groups are cleared first.
void sort_whitewater_groups(const WhitewaterParticles& ww, Grp& foam, Grp& bubbles, Grp& spray);

}  // namespace ply
