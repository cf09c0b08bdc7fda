// PLY point files: the float and compact writers, the reader of binary little-endian files,
// and the target-2 whitewater groups and file names.
#include "core/cache/ondrix_ply.h"

#include <algorithm>
#include <charconv>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <system_error>

#include "core/device/ondrix_checked_product.h"
#include "core/cache/ondrix_path_utf8.h"
#include "ondrix_core.h"

#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "PLY files are written and read little-endian; this unit stores host values as they are"
#endif

namespace ply {
namespace detail {

// Deleter of FilePtr: an early return in a writer or in read_ply_file still closes the stream. The
// close result is lost here, so a writer's success path goes through close_written, which releases
// the pointer first and so never closes twice.
struct FileCloser {
  void operator()(FILE* f) const {
    if (f != nullptr) std::fclose(f);
  }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// Closes a stream that was written; false when the close (or its final flush) failed.
bool close_written(FilePtr& file) { return std::fclose(file.release()) == 0; }

// The shortest text that reads back as the same float.
std::string float_text(float v) {
  // to_chars without a precision picks the shortest round-trip form, at most about 15 characters
  // for a float (as in -1.17549435e-38), so 32 bytes hold it. It writes no terminating zero, hence
  // the string built from r.ptr, and it ignores the locale, so the header never gets a decimal
  // comma.
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof(buf), v);
  return std::string(buf, r.ptr);
}

// False for 0, negative numbers, infinities and NaN. It guards the steps passed in by callers as
// well as those parsed from a header, so a step that reaches a division or a product is positive
// and finite.
bool step_ok(float v) { return std::isfinite(v) && v > 0.0f; }

// Comment lines of the compact header that carry its steps.
constexpr const char* kVelocityComment = "velocity_quantum";
constexpr const char* kAgeComment = "age_quantum";
// Written by ply_header only: parse_header does not store it, because the reader decodes no pscale
// column.
constexpr const char* kPscaleComment = "pscale_quantum";

// ---------------------------------------------------------------------------------------------
// Header parsing

constexpr size_t kMaxHeaderBytes = 65536;
// Keeps the vertex count within 31 bits, so the later cast to size_t loses nothing.
constexpr uint64_t kMaxVertexCount = uint64_t(std::numeric_limits<int32_t>::max());

enum class Scalar : uint8_t { kI8, kU8, kI16, kU16, kI32, kU32, kF32, kF64 };

// Accepts both spellings of each PLY scalar type, such as "short" and "int16". For an unknown name
// it returns false and leaves `s` and `bytes` as they were, so callers must test the result before
// using them.
bool scalar_of(const std::string& name, Scalar& s, uint32_t& bytes) {
  struct Entry {
    const char* a;
    const char* b;
    Scalar s;
    uint32_t bytes;
  };
  static const Entry kTypes[] = {
      {"char", "int8", Scalar::kI8, 1},    {"uchar", "uint8", Scalar::kU8, 1},    {"short", "int16", Scalar::kI16, 2},
      {"ushort", "uint16", Scalar::kU16, 2}, {"int", "int32", Scalar::kI32, 4},   {"uint", "uint32", Scalar::kU32, 4},
      {"float", "float32", Scalar::kF32, 4}, {"double", "float64", Scalar::kF64, 8},
  };
  for (const Entry& e : kTypes) {
    if (name == e.a || name == e.b) {
      s = e.s;
      bytes = e.bytes;
      return true;
    }
  }
  return false;
}

// One declared vertex property. `offset` counts bytes from the start of a vertex record and equals
// the summed sizes of the properties declared before it: after three floats x, y, z, the next one
// starts at 12.
struct Property {
  std::string name;
  Scalar type;
  uint32_t offset;
};

// What the header says about the vertices.
struct Layout {
  uint64_t count = 0;
  uint64_t stride = 0;       // bytes per vertex, every declared property included
  uint64_t body_offset = 0;  // first vertex, from the start of the file
  std::vector<Property> properties;
  float velocity_step = 0.0f;  // from the header's comments; 0 when absent
  float age_step = 0.0f;

  // The returned pointer aims into `properties`, so it holds only while the layout lives and no
  // property is added. The reader looks its columns up after parsing has finished.
  const Property* find(const char* name) const {
    for (const Property& p : properties) {
      if (p.name == name) return &p;
    }
    return nullptr;
  }
};

// Runs of blanks and tabs count as one separator, so a blank line gives an empty list, and leading
// blanks give no empty first word.
std::vector<std::string> split_words(const std::string& line) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    const size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return words;
}

// A decimal count of digits only, at most `limit`.
bool parse_count(const std::string& text, uint64_t limit, uint64_t& out) {
  // The digit test refuses signs and forms like "1e6" or "12x". A number past 64 bits fails in
  // from_chars, and one above `limit` fails in the last comparison, after `out` was already set;
  // `out` has a meaning only when the result is true.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), out);
  return r.ec == std::errc() && r.ptr == text.data() + text.size() && out <= limit;
}

// Reads one header line (without its line feed and a carriage return before it). False at the
// end of the file or when the header grows past kMaxHeaderBytes.
bool read_line(FILE* f, uint64_t& consumed, std::string& line) {
  line.clear();
  for (;;) {
    const int c = std::getc(f);
    if (c == EOF) return false;
    // On overflow `consumed` ends one past the limit, and parse_header uses that to tell an
    // overlong header from a file that ended early.
    if (++consumed > kMaxHeaderBytes) return false;
    if (c == '\n') break;
    line.push_back(static_cast<char>(c));
  }
  // The carriage return was already counted in `consumed`, so dropping it from the text does not
  // shift the body offset.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return true;
}

// Parses the header; on failure returns false with `reason`.
bool parse_header(FILE* f, Layout& layout, std::string& reason) {
  // Counts every header byte read, line ends included. After end_header it is the offset of the
  // first body byte, provided the stream stood at the start of the file.
  uint64_t consumed = 0;
  std::string line;
  if (!read_line(f, consumed, line) || line != "ply") {
    reason = "not a PLY file: the first line is not \"ply\"";
    return false;
  }
  bool format_seen = false;
  bool vertex_seen = false;
  // Which element the property lines now belong to. Only kVertex lines build the layout; kBefore
  // lines add to the size that must be skipped, and kAfter lines are ignored.
  enum class Section { kNone, kBefore, kVertex, kAfter } section = Section::kNone;
  uint64_t element_count = 0;   // of an element before the vertices
  uint64_t element_stride = 0;
  uint64_t skipped = 0;         // bytes of the elements before the vertices
  // Adds the finished element's count times its stride to `skipped`. It must run at each new
  // element line, before `section` and the two element values change, and once more after
  // end_header. An element of 3 entries with two float properties adds 3 * 8 = 24 bytes.
  auto close_before_element = [&]() {
    if (section != Section::kBefore) return true;
    uint64_t bytes = 0;
    if (!checked_product(bytes, element_count, element_stride) || __builtin_add_overflow(skipped, bytes, &skipped)) {
      reason = "the elements before the vertices do not fit 64 bits";
      return false;
    }
    return true;
  };
  for (;;) {
    if (!read_line(f, consumed, line)) {
      reason = consumed > kMaxHeaderBytes ? "header longer than 65536 bytes" : "no end_header line";
      return false;
    }
    const std::vector<std::string> w = split_words(line);
    if (w.empty()) continue;
    const std::string& key = w[0];
    if (key == "end_header") break;
    if (key == "format") {
      if (w.size() != 3 || w[1] != "binary_little_endian" || w[2] != "1.0") {
        // Cuts the leading "format " (7 characters) from the message. The min keeps substr in
        // range when the line is the bare word "format", where a start of 7 would throw.
        reason = "format \"" + line.substr(std::min<size_t>(line.size(), 7)) +
                 "\" is not binary_little_endian 1.0";
        return false;
      }
      format_seen = true;
    } else if (key == "comment") {
      // A comment with a missing, malformed or non-positive step is ignored rather than refused:
      // the layout keeps 0 and the reader uses its fallback. If a step is given twice, the last
      // valid one counts.
      if (w.size() >= 3 && (w[1] == kVelocityComment || w[1] == kAgeComment)) {
        float v = 0.0f;
        const auto r = std::from_chars(w[2].data(), w[2].data() + w[2].size(), v);
        if (r.ec == std::errc() && r.ptr == w[2].data() + w[2].size() && step_ok(v)) {
          (w[1] == kVelocityComment ? layout.velocity_step : layout.age_step) = v;
        }
      }
    } else if (key == "element") {
      if (!close_before_element()) return false;
      if (w.size() != 3) {
        reason = "malformed element line \"" + line + "\"";
        return false;
      }
      if (w[1] == "vertex") {
        if (vertex_seen) {
          reason = "two vertex elements";
          return false;
        }
        vertex_seen = true;
        section = Section::kVertex;
        if (!parse_count(w[2], kMaxVertexCount, layout.count)) {
          reason = "vertex count \"" + w[2] + "\" is not a number from 0 to 2147483647";
          return false;
        }
      } else if (vertex_seen) {
        section = Section::kAfter;  // elements after the vertices are never read
      } else {
        section = Section::kBefore;
        element_stride = 0;
        // The count may take all 64 bits here, since close_before_element checks the product and
        // the sum for overflow.
        if (!parse_count(w[2], std::numeric_limits<uint64_t>::max(), element_count)) {
          reason = "count of element " + w[1] + " \"" + w[2] + "\" is not a number";
          return false;
        }
      }
    } else if (key == "property") {
      if (section == Section::kNone) {
        reason = "property before any element";
        return false;
      }
      if (section == Section::kAfter) continue;
      const bool vertex = section == Section::kVertex;
      // A list has a different length in each entry, so neither a fixed vertex stride nor the size
      // of a skipped element could be computed from the header. Lists after the vertices do no
      // harm and were passed over above.
      if (w.size() >= 2 && w[1] == "list") {
        reason = vertex ? "list property in the vertex element" : "list property in an element before the vertices";
        return false;
      }
      Scalar type;
      uint32_t bytes = 0;
      if (w.size() != 3 || !scalar_of(w[1], type, bytes)) {
        reason = "malformed property line \"" + line + "\"";
        return false;
      }
      if (!vertex) {
        element_stride += bytes;
        continue;
      }
      // Lookup goes by name and returns the first match, so a second property of the same name
      // would be silently unreachable.
      if (layout.find(w[2].c_str()) != nullptr) {
        reason = "vertex property " + w[2] + " declared twice";
        return false;
      }
      // The stride so far is this property's offset, so the push must come before the addition.
      // The 32-bit cast cannot truncate: a property line takes over ten bytes and adds at most 8
      // to the stride, and the whole header is limited to 65536 bytes.
      layout.properties.push_back(Property{w[2], type, static_cast<uint32_t>(layout.stride)});
      layout.stride += bytes;
    }
    // Other keywords (obj_info, ...) carry nothing the reader needs.
  }
  if (!close_before_element()) return false;
  if (!format_seen) {
    reason = "no format line";
    return false;
  }
  if (!vertex_seen) {
    reason = "no vertex element";
    return false;
  }
  // Besides giving every vertex a position, this makes the stride at least 3 bytes, which the
  // reader relies on when it divides by it.
  for (const char* name : {"x", "y", "z"}) {
    if (layout.find(name) == nullptr) {
      reason = std::string("the vertex element has no property ") + name;
      return false;
    }
  }
  if (__builtin_add_overflow(consumed, skipped, &layout.body_offset)) {
    reason = "the elements before the vertices do not fit 64 bits";
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Body decoding

template <class T>
float load_scaled(const uint8_t* p, float step) {
  // Properties are packed without padding, so a value may sit at an unaligned address; memcpy
  // reads it there where a pointer cast could not.
  T v;
  std::memcpy(&v, p, sizeof(T));
  if constexpr (std::is_same_v<T, double>) {
    // Beyond the float range is infinite (and refused with the non-finite values).
    if (!(std::fabs(v) <= double(FLT_MAX))) return std::isnan(v) ? NAN : (v > 0 ? INFINITY : -INFINITY);
  }
  // Integers above 2^24 may round in the conversion: 16777217 becomes 16777216. Plain fields come
  // with step 1 and keep their value.
  return static_cast<float>(v) * step;
}

template <class T>
void decode_column_as(const uint8_t* base, size_t stride, size_t n, float step, float* out) {
  for (size_t i = 0; i < n; ++i) out[i] = load_scaled<T>(base + i * stride, step);
}

// Chooses the type once per column, so the loop over the vertices has no switch in it. `chunk`
// must start at a vertex boundary and hold `n` whole records of `stride` bytes.
void decode_column(const Property& p, const uint8_t* chunk, size_t stride, size_t n, float step, float* out) {
  const uint8_t* base = chunk + p.offset;
  switch (p.type) {
    case Scalar::kI8: decode_column_as<int8_t>(base, stride, n, step, out); break;
    case Scalar::kU8: decode_column_as<uint8_t>(base, stride, n, step, out); break;
    case Scalar::kI16: decode_column_as<int16_t>(base, stride, n, step, out); break;
    case Scalar::kU16: decode_column_as<uint16_t>(base, stride, n, step, out); break;
    case Scalar::kI32: decode_column_as<int32_t>(base, stride, n, step, out); break;
    case Scalar::kU32: decode_column_as<uint32_t>(base, stride, n, step, out); break;
    case Scalar::kF32: decode_column_as<float>(base, stride, n, step, out); break;
    case Scalar::kF64: decode_column_as<double>(base, stride, n, step, out); break;
  }
}

// One output channel: the property it comes from (null: all 0) and its step.
struct Column {
  const Property* property = nullptr;
  float step = 1.0f;
};

// The plain field when the file has it, else its quantised form times `quantised_step`.
Column column_of(const Layout& layout, const char* name, const char* quantised_name, float quantised_step) {
  // The plain name wins even when both forms are present, and its step of 1 leaves the values
  // unscaled. With neither form the property stays null and the reader leaves that channel at 0.
  if (const Property* p = layout.find(name)) return Column{p, 1.0f};
  if (quantised_name != nullptr) {
    if (const Property* p = layout.find(quantised_name)) return Column{p, quantised_step};
  }
  return Column{};
}

}  // namespace detail

using namespace detail;

// ---------------------------------------------------------------------------------------------
// Quantisation

float quantum_step(float quantum, float default_step) { return step_ok(quantum) ? quantum : default_step; }

// The factor from a value to its stored number, the reciprocal of quantum_step. Both apply the
// same test to `quantum`, so the step named in the header and the scale used on the data fall back
// together. With a step of 0.5 the scale is 2: a velocity of 3 is stored as 6 and read back as 6 *
// 0.5 = 3.
float quantum_scale(float quantum, float default_scale) { return step_ok(quantum) ? 1.0f / quantum : default_scale; }

// Both round half away from zero, as lroundf does: the clamped value plus a signed half is
// exact in double, so truncation rounds it. Written without branches so that the compact
// writer's loop vectorises (about twice as fast as the library call).
int16_t quantize_signed(float scaled) {
  // NaN and infinities become 0, while large finite values saturate: 40000 gives 32767 and -40000
  // gives -32767, so -32768 is never produced. The comparison is false for NaN, which keeps it out
  // of the integer cast.
  const float v = std::fabs(scaled) <= FLT_MAX ? std::clamp(scaled, -32767.0f, 32767.0f) : 0.0f;
  // 2.5 becomes 3.0 and is stored as 3; -2.5 becomes -3.0 and is stored as -3. In float, the sum
  // of 0.49999997 and 0.5 would round up to 1; in double it stays below 1 and truncates to 0.
  return static_cast<int16_t>(static_cast<int32_t>(double(v) + std::copysign(0.5, double(v))));
}

// Negative values, NaN and infinities become 0, and finite values above the range saturate: 70000
// gives 65535.
uint16_t quantize_unsigned(float scaled) {
  const float v = std::fabs(scaled) <= FLT_MAX && scaled > 0.0f ? std::min(scaled, 65535.0f) : 0.0f;
  return static_cast<uint16_t>(static_cast<int32_t>(double(v) + 0.5));
}

// ---------------------------------------------------------------------------------------------
// Writers

std::string ply_header(PlyLayout layout, size_t count, const PlyQuanta& quanta) {
  // The property lines must keep the order and types in which the writers lay out a vertex, since
  // the body carries no names. The float layout is eight floats, 32 bytes; the compact one is
  // three floats and five 16-bit values, 22 bytes.
  std::string h = "ply\nformat binary_little_endian 1.0\n";
  if (layout == PlyLayout::kCompact) {
    // The steps are written after the same fallback that the writer's scales use, so a reader
    // recovers the values without knowing the caller's quanta.
    h += std::string("comment ") + kVelocityComment + " " +
         float_text(quantum_step(quanta.velocity, kDefaultVelocityStep)) + "\n";
    h += std::string("comment ") + kAgeComment + " " + float_text(quantum_step(quanta.age, kDefaultAgeStep)) + "\n";
    h += std::string("comment ") + kPscaleComment + " " +
         float_text(quantum_step(quanta.pscale, kDefaultPscaleStep)) + "\n";
  }
  h += "element vertex " + std::to_string(count) + "\n";
  h += "property float x\nproperty float y\nproperty float z\n";
  if (layout == PlyLayout::kCompact) {
    h += "property short vx_q\nproperty short vy_q\nproperty short vz_q\nproperty ushort age_q\n"
         "property ushort pscale_q\n";
  } else {
    h += "property float vx\nproperty float vy\nproperty float vz\nproperty float age\nproperty float pscale\n";
  }
  h += "end_header\n";
  return h;
}

// x, y and z must be set when count is above 0. A null velocity array is written as zeros, and a
// null age or pscale array as its default. A count of 0 gives a file with a header only.
bool write_ply_float(const std::string& path, const PlyVertexArrays& v) {
  FilePtr file(ondrix_path::open_file_utf8(path, L"wb"));
  if (!file) return false;
  const std::string header = ply_header(PlyLayout::kFloat, v.count, PlyQuanta{});
  if (std::fwrite(header.data(), 1, header.size(), file.get()) != header.size()) return false;
  if (v.count > 0) {
    // Sized for the largest chunk this file needs and reused for each; the last chunk writes only
    // its first `n` vertices.
    std::vector<float> buffer(std::min(v.count, kFloatChunkVertices) * 8);
    for (size_t start = 0; start < v.count; start += kFloatChunkVertices) {
      const size_t n = std::min(v.count - start, kFloatChunkVertices);
      float* out = buffer.data();
      for (size_t i = start; i < start + n; ++i, out += 8) {
        out[0] = v.x[i];
        out[1] = v.y[i];
        out[2] = v.z[i];
        out[3] = v.vx ? v.vx[i] : 0.0f;
        out[4] = v.vy ? v.vy[i] : 0.0f;
        out[5] = v.vz ? v.vz[i] : 0.0f;
        out[6] = v.age ? v.age[i] : v.default_age;
        out[7] = v.pscale ? v.pscale[i] : v.default_pscale;
      }
      if (std::fwrite(buffer.data(), kFloatVertexBytes, n, file.get()) != n) return false;
    }
  }
  // Bytes may still wait in the stream's buffer, so a full disk can show up only at the close; its
  // result decides success.
  return close_written(file);
}

// `scratch` belongs to the caller and may be passed again for the next file to spare the
// allocation. Its old contents do not matter, but two calls running at the same time must not
// share it.
bool write_ply_attrs_compact_impl_scaled(const std::string& path, const PlyVertexArrays& v, const PlyQuanta& quanta,
                                         std::vector<CompactPlyVertex>& scratch) {
  FilePtr file(ondrix_path::open_file_utf8(path, L"wb"));
  if (!file) {
    std::fprintf(stderr, "Failed to open compact PLY for write: %s\n", path.c_str());
    return false;
  }
  // Must come before the first write on the stream. The body goes out in whole chunks already, so
  // a stdio buffer would only add a copy.
  std::setvbuf(file.get(), nullptr, _IONBF, 0);
  const std::string header = ply_header(PlyLayout::kCompact, v.count, quanta);
  if (std::fwrite(header.data(), 1, header.size(), file.get()) != header.size()) {
    std::fprintf(stderr, "Failed writing compact PLY header: %s\n", path.c_str());
    return false;
  }
  if (v.count > 0) {
    const float vs = quantum_scale(quanta.velocity, 1.0f / kDefaultVelocityStep);
    const float as = quantum_scale(quanta.age, 1.0f / kDefaultAgeStep);
    const float ps = quantum_scale(quanta.pscale, 1.0f / kDefaultPscaleStep);
    // Without a per-particle array the same number goes into each vertex, so it is quantised once,
    // outside the loop.
    const uint16_t age_const = quantize_unsigned(v.default_age * as);
    const uint16_t pscale_const = quantize_unsigned(v.default_pscale * ps);
    const size_t chunk = std::min(v.count, kCompactChunkVertices);
    // Grows only, so a larger file's buffer stays available for smaller ones.
    if (scratch.size() < chunk) scratch.resize(chunk);
    for (size_t start = 0; start < v.count; start += kCompactChunkVertices) {
      const size_t n = std::min(v.count - start, kCompactChunkVertices);
      for (size_t k = 0; k < n; ++k) {
        const size_t i = start + k;
        CompactPlyVertex& o = scratch[k];
        o.x = v.x[i];
        o.y = v.y[i];
        o.z = v.z[i];
        o.vx_q = v.vx ? quantize_signed(v.vx[i] * vs) : 0;
        o.vy_q = v.vy ? quantize_signed(v.vy[i] * vs) : 0;
        o.vz_q = v.vz ? quantize_signed(v.vz[i] * vs) : 0;
        o.age_q = v.age ? quantize_unsigned(v.age[i] * as) : age_const;
        o.pscale_q = v.pscale ? quantize_unsigned(v.pscale[i] * ps) : pscale_const;
      }
      // The records go to disk as they lie in memory, so CompactPlyVertex must match the header's
      // property lines in order and size, with no padding.
      const size_t written = std::fwrite(scratch.data(), sizeof(CompactPlyVertex), n, file.get());
      if (written != n) {
        std::fprintf(stderr, "Failed writing compact PLY body (%zu/%zu verts): %s\n", written, n, path.c_str());
        return false;
      }
    }
  }
  if (!close_written(file)) {
    std::fprintf(stderr, "Failed closing compact PLY: %s\n", path.c_str());
    return false;
  }
  return true;
}

// `bytes` is a running total: the size of the finished file is added to it, and on failure it
// keeps its value. `scratch` is used by the compact layout only.
bool write_ply_file(const std::string& path, PlyLayout layout, const PlyVertexArrays& v, const PlyQuanta& quanta,
                    std::vector<CompactPlyVertex>& scratch, uint64_t& bytes) {
  try {
    const std::string folder = ondrix_path::parent_folder_utf8(path);
    // The result is not checked here, because a missing folder makes the open in the writer fail,
    // and that is reported as the failure.
    if (!folder.empty()) ondrix_path::create_folders_utf8(folder);
    const bool ok = layout == PlyLayout::kCompact ? write_ply_attrs_compact_impl_scaled(path, v, quanta, scratch)
                                                  : write_ply_float(path, v);
    if (!ok) return false;
    uint64_t size = 0;
    if (ondrix_path::file_size_utf8(path, size)) bytes += size;
    return true;
  } catch (const std::system_error& e) {  // a path that is not UTF-8 (Windows)
    std::fprintf(stderr, "Failed writing PLY file: %s: %s\n", e.what(), path.c_str());
    return false;
  }
}

// ---------------------------------------------------------------------------------------------
// Reader

int read_ply_file(const std::string& path, const PlyQuanta& fallback, PlyParticles& out, std::string& error) {
  error.clear();
  auto fail = [&](const std::string& reason) {
    error = "Failed reading PLY cache: " + path + " (" + reason + ")";
    return static_cast<int>(ONDRIX_ERR_IO_FAILURE);
  };
  try {
    // On Linux a folder can be opened for reading too, so the open alone would not refuse one.
    if (!ondrix_path::is_regular_file_utf8(path)) return fail("no such file");
    uint64_t real_size = 0;
    if (!ondrix_path::file_size_utf8(path, real_size)) return fail("its size cannot be read");
    FilePtr file(ondrix_path::open_file_utf8(path, L"rb"));
    if (!file) return fail("cannot be opened");
    return read_ply_stream(file.get(), real_size, path, fallback, out, error);
  } catch (const std::system_error& e) {  // a path that is not UTF-8 (Windows)
    return fail(e.what());
  }
}

// The stream must stand at offset 0, because the parser counts header bytes from there and the
// later seek is absolute. The caller keeps ownership of `f`. A header failure leaves `out`
// untouched; a failure in the body leaves it partly filled, so use `out` only after a return of 0.
int read_ply_stream(FILE* f, uint64_t real_size, const std::string& path, const PlyQuanta& fallback, PlyParticles& out,
                    std::string& error) {
  error.clear();
  auto fail = [&](const std::string& reason) {
    error = "Failed reading PLY cache: " + path + " (" + reason + ")";
    return static_cast<int>(ONDRIX_ERR_IO_FAILURE);
  };
  Layout layout;
  std::string reason;
  if (!parse_header(f, layout, reason)) return fail(reason);

  // The vertices must lie inside the file before anything is allocated.
  uint64_t body = 0;
  // The subtraction is unsigned, so a body offset past the end must give 0 instead of wrapping to
  // a huge number.
  const uint64_t available = real_size > layout.body_offset ? real_size - layout.body_offset : 0;
  // A tiny file that claims two billion vertices is refused here, before the arrays are sized from
  // its count. Extra bytes after the vertices are allowed, as later elements may follow.
  if (!checked_product(body, layout.count, layout.stride) || body > available) {
    return fail("the header's " + std::to_string(layout.count) + " vertices of " + std::to_string(layout.stride) +
                " bytes need more than the " + std::to_string(available) + " bytes after the header");
  }

  // Order of trust for a step: the file's own comment, then the caller's fallback, then the
  // built-in default. The steps apply to the _q properties only.
  const float velocity_step =
      layout.velocity_step > 0.0f ? layout.velocity_step : quantum_step(fallback.velocity, kDefaultVelocityStep);
  const float age_step = layout.age_step > 0.0f ? layout.age_step : quantum_step(fallback.age, kDefaultAgeStep);
  const Column columns[7] = {
      column_of(layout, "x", nullptr, 0.0f),           column_of(layout, "y", nullptr, 0.0f),
      column_of(layout, "z", nullptr, 0.0f),           column_of(layout, "vx", "vx_q", velocity_step),
      column_of(layout, "vy", "vy_q", velocity_step),  column_of(layout, "vz", "vz_q", velocity_step),
      column_of(layout, "age", "age_q", age_step),
  };
  // Runs parallel to `columns`: entry c of one belongs to entry c of the other, so a new channel
  // needs both lists and the loop bound changed.
  std::vector<float>* targets[7] = {&out.x, &out.y, &out.z, &out.vx, &out.vy, &out.vz, &out.age};
  const size_t count = static_cast<size_t>(layout.count);
  // Replaces what an earlier read left in `out`, also for a file of 0 vertices, and supplies the
  // zeros of channels the file lacks.
  for (std::vector<float>* t : targets) t->assign(count, 0.0f);
  if (count == 0) return 0;

  // Jumps over the elements declared before the vertices, whose bytes are never read.
  if (!ondrix_path::seek_file(f, layout.body_offset)) return fail("cannot seek to the vertices");
  const size_t stride = static_cast<size_t>(layout.stride);
  // Chunks of about 1 MiB: a stride of 32 bytes gives 32768 vertices per read. The max keeps the
  // chunk at one vertex or more, as a chunk of 0 would never advance the loop.
  const size_t chunk_vertices = std::max<size_t>(1, (size_t(1) << 20) / stride);
  std::vector<uint8_t> chunk(std::min(count, chunk_vertices) * stride);
  for (size_t start = 0; start < count; start += chunk_vertices) {
    const size_t n = std::min(count - start, chunk_vertices);
    if (std::fread(chunk.data(), stride, n, f) != n) return fail("the body is shorter than the header says");
    for (int c = 0; c < 7; ++c) {
      if (columns[c].property == nullptr) continue;
      float* dst = targets[c]->data() + start;
      decode_column(*columns[c].property, chunk.data(), stride, n, columns[c].step, dst);
      // Tested after scaling, so an overflow in the product is caught along with NaN and
      // infinities stored in the file. Properties that feed no channel are not checked.
      for (size_t i = 0; i < n; ++i) {
        if (!std::isfinite(dst[i])) return fail("vertex " + std::to_string(start + i) + " holds a non-finite value");
      }
    }
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Targets and whitewater groups

std::string export_folder(const std::string& output_path) {
#if defined(_WIN32)
  const size_t sep = output_path.find_last_of("\\/");
#else
  const size_t sep = output_path.find_last_of('/');
#endif
  const std::string name = sep == std::string::npos ? output_path : output_path.substr(sep + 1);
  const size_t dot = name.find_last_of('.');
  // The extension is matched in lower case only, and the dot must not come first, so a path named
  // ".ply" or "out.PLY" counts as a folder. The npos test must precede compare, which throws for a
  // start past the end.
  const bool ply_extension = name != "." && name != ".." && dot != std::string::npos && dot > 0 &&
                             name.compare(dot, std::string::npos, ".ply") == 0;
  // "out/frame.ply" gives "out", "out/v1.0" stays as it is, and a bare "frame.ply" has no parent
  // and gives ".".
  std::string folder = ply_extension ? ondrix_path::parent_folder_utf8(output_path) : output_path;
  return folder.empty() ? std::string(".") : folder;
}

std::string export_file_name(const char* name, int32_t frame_idx) {
  char buf[64];
  // Four digits are a minimum width: frame 12 of "foam" gives foam_0012.ply and frame 12345 gives
  // foam_12345.ply. The buffer holds 63 characters, so a name of up to 47 fits with every 32-bit
  // frame number.
  std::snprintf(buf, sizeof(buf), "%s_%04d.ply", name, frame_idx);
  return buf;
}

void Grp::clear() {
  // The vectors keep their capacity, so a group reused for the next frame seldom allocates again.
  for (std::vector<float>* v : {&x, &y, &z, &vx, &vy, &vz, &age, &pscale}) v->clear();
}

// A view, not a copy: the pointers hold until a vector of this group grows or is destroyed. The
// eight vectors must have equal lengths, since one count covers them all.
PlyVertexArrays Grp::arrays(float default_pscale) const {
  PlyVertexArrays a;
  a.x = x.data();
  a.y = y.data();
  a.z = z.data();
  a.vx = vx.data();
  a.vy = vy.data();
  a.vz = vz.data();
  a.age = age.data();
  a.pscale = pscale.data();
  a.default_age = 0.0f;
  a.default_pscale = default_pscale;
  a.count = size();
  return a;
}

void whitewater_ages(const WhitewaterParticles& ww, std::vector<float>& age) {
  // One entry per input particle, expired ones included, so the indices match those of `ww`.
  // Without both life arrays every age stays 0.
  age.assign(ww.count, 0.0f);
  if (ww.life == nullptr || ww.life_left == nullptr) return;
  for (size_t i = 0; i < ww.count; ++i) age[i] = std::max(ww.life[i] - ww.life_left[i], 0.0f);
}

float life_fade(float ratio) {
  // Written as a negated test so that NaN also gives 0.
  if (!(ratio > 0.0f)) return 0.0f;
  if (ratio >= 1.0f) return 1.0f;
  // A smooth rise over the first 35 percent of `ratio`, flat at 1 above it. For 0.175, t is 0.5
  // and the result 0.25 * 2 = 0.5.
  const float t = ratio / 0.35f;
  return t < 1.0f ? t * t * (3.0f - 2.0f * t) : 1.0f;
}

// One of 256 evenly spaced values from 0 to 1, both included. Seed 8192 gives 8192 ^ 1 = 8193,
// whose low byte is 1, so the result is 1/255.
float seed_fraction(uint32_t seed) { return static_cast<float>((seed ^ (seed >> 13)) & 255u) / 255.0f; }

// Mixes the seed with steps that can each be undone (xor with a shift, multiplication by an odd
// number modulo 2^32), so different seeds keep different values of h.
float seed_unit(uint32_t seed) {
  uint32_t h = seed;
  h ^= h >> 16;
  h *= 0x7FEB352Du;
  h ^= h >> 15;
  h *= 0x846CA68Bu;
  h ^= h >> 16;
  // The top 24 bits fit a float exactly, so the result is at least 0 and at most
  // 16777215/16777216, never 1. The spray choice below depends on that.
  return static_cast<float>(h >> 8) * (1.0f / 16777216.0f);
}

// The groups are emptied first, so missing input gives three empty groups instead of the last
// frame's. Velocities may be null and then become 0; the other arrays are required.
void sort_whitewater_groups(const WhitewaterParticles& ww, Grp& foam, Grp& bubbles, Grp& spray) {
  foam.clear();
  bubbles.clear();
  spray.clear();
  if (ww.count == 0 || ww.x == nullptr || ww.y == nullptr || ww.z == nullptr || ww.life_left == nullptr ||
      ww.life == nullptr || ww.state == nullptr || ww.seed == nullptr) {
    return;
  }
  const float r = ww.radius;
  for (size_t i = 0; i < ww.count; ++i) {
    const float left = ww.life_left[i];
    // Skips expired particles, and NaN as well.
    if (!(left > 0.0f)) continue;
    // The floor keeps the division below finite when a particle's life is 0.
    const float life = std::max(ww.life[i], 0.001f);
    const float fade = life_fade(left / life);
    const float f = seed_fraction(ww.seed[i]);
    Grp* g = nullptr;
    float pscale = 0.0f;
    switch (ww.state[i]) {
      case kWwFoam:
        g = &foam;
        // In units of r, the seed sets a base size from 0.75 to 1.4 and the fade scales it by 0.45
        // to 1. A particle shrinks towards its end but does not vanish: with f = 0 and fade near 0
        // it is still about 0.34 r.
        pscale = (0.65f * f + 0.75f) * r * (0.55f * fade + 0.45f);
        break;
      case kWwBubble:
        g = &bubbles;
        pscale = (0.55f * f + 0.65f) * r * (0.5f * fade + 0.5f);
        break;
      case kWwSpray:
        g = &spray;
        // Picks the large sizes for about that fraction of the seeds: 0.1 puts the threshold at
        // 0.9. A fraction of 0 picks none, as seed_unit stays below 1, and a fraction of 1 picks
        // all. The choice rests on the seed, so a particle does not switch class between frames
        // while its seed and the fraction stay the same.
        pscale = seed_unit(ww.seed[i]) >= 1.0f - ww.large_pscale_fraction
                     ? (0.7f * f + 1.1f) * r * (0.55f * fade + 0.45f)
                     : (0.45f * f + 0.55f) * r * (0.5f * fade + 0.5f);
        break;
      // Leaves the particle out of all groups; this continues the outer loop, so `g` is never null
      // below.
      default: continue;
    }
    // Each particle adds one entry to all eight vectors, which keeps them equally long for
    // Grp::arrays.
    g->x.push_back(ww.x[i]);
    g->y.push_back(ww.y[i]);
    g->z.push_back(ww.z[i]);
    g->vx.push_back(ww.vx ? ww.vx[i] : 0.0f);
    g->vy.push_back(ww.vy ? ww.vy[i] : 0.0f);
    g->vz.push_back(ww.vz ? ww.vz[i] : 0.0f);
    g->age.push_back(std::max(life - left, 0.0f));
    g->pscale.push_back(pscale);
  }
}

}  // namespace ply
