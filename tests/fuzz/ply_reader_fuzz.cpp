// libFuzzer target for the PLY reader. Each input is read from memory (read_ply_stream); an
// accepted input must yield exactly the vertex count that its header declares (found here by
// a scan of our own), every value finite, and no more vertices than its bytes can hold; a
// refused one a message. Accepted inputs and a sample of refused ones are also read through a
// file (read_ply_file), which must give the same verdict, message and particles. Built with
// clang (-fsanitize=fuzzer,address,undefined) and run with ply.dict; see CMakeLists.txt.
//
// The custom mutator keeps inputs PLY-shaped: it mutates the header text or the body apart,
// sets the vertex count to a value chosen for it, or sizes the body to the count times the
// stride of the declared properties, so that mutations get past the size check to the
// decoders and the finite check.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>
#include <algorithm>
#include <string>

#include "core/cache/ondrix_ply.h"
#include "fuzz_scratch_file.h"

extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t max_size);

namespace {

void require(bool condition) {
  if (!condition) __builtin_trap();
}

const char kEnd[] = "end_header\n";

// Bytes of the header (through "end_header\n"), or 0 when there is none.
size_t header_size(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const size_t at = text.find(kEnd);
  return at == std::string::npos ? 0 : at + sizeof(kEnd) - 1;
}

// The vertex count that the header declares, read line by line up to the "end_header" line:
// the count of the "element vertex" line when it is digits only, else -1.
long long declared_vertices(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  long long count = -1;
  for (size_t line = 0; line < text.size();) {
    size_t end = text.find('\n', line);
    if (end == std::string::npos) return -1;  // no end_header line
    const size_t next = end + 1;
    if (end > line && text[end - 1] == '\r') --end;  // CRLF
    std::vector<std::string> words;
    for (size_t i = line; i < end;) {
      while (i < end && (text[i] == ' ' || text[i] == '\t')) ++i;
      const size_t start = i;
      while (i < end && text[i] != ' ' && text[i] != '\t') ++i;
      if (i > start) words.push_back(text.substr(start, i - start));
    }
    line = next;
    if (!words.empty() && words[0] == "end_header") return count;
    if (words.size() == 3 && words[0] == "element" && words[1] == "vertex") {
      std::string digits = words[2];
      if (digits.find_first_not_of("0123456789") != std::string::npos) return -1;
      digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size()));
      count = digits.empty() ? 0 : digits.size() > 10 ? -1 : std::stoll(digits);
    }
  }
  return -1;
}

// Bytes per vertex from the scalar properties after "element vertex" (until the next element).
size_t declared_stride(const std::string& header) {
  size_t at = header.find("\nelement vertex ");
  if (at == std::string::npos) return 0;
  size_t stride = 0;
  for (size_t line = header.find('\n', at + 1); line != std::string::npos; line = header.find('\n', line + 1)) {
    const std::string rest = header.substr(line + 1, 40);
    if (rest.rfind("element", 0) == 0 || rest.rfind("end_header", 0) == 0) break;
    if (rest.rfind("property ", 0) != 0) continue;
    static const struct {
      const char* type;
      size_t bytes;
    } kTypes[] = {{"char ", 1}, {"uchar ", 1}, {"int8 ", 1}, {"uint8 ", 1}, {"short ", 2}, {"ushort ", 2},
                  {"int16 ", 2}, {"uint16 ", 2}, {"int ", 4}, {"uint ", 4}, {"int32 ", 4}, {"uint32 ", 4},
                  {"float ", 4}, {"float32 ", 4}, {"double ", 8}, {"float64 ", 8}};
    for (const auto& t : kTypes) {
      if (rest.compare(9, std::strlen(t.type), t.type) == 0) stride += t.bytes;
    }
  }
  return stride;
}

std::string interesting_count(std::minstd_rand& rng) {
  switch (rng() % 6) {
    case 0: return std::to_string(rng() % 9);
    case 1: return "2147483647";
    case 2: return "2147483648";
    case 3: return "-" + std::to_string(rng() % 3);
    case 4: return std::to_string(uint64_t(1) << (rng() % 64));
    default: return "1x";
  }
}

float interesting_float(std::minstd_rand& rng) {
  static const float values[] = {NAN, INFINITY, -INFINITY, 0.0f, -0.0f, 1e-45f, 3.4e38f, -1.0f, 0.1f, 1.0f};
  return values[rng() % (sizeof(values) / sizeof(values[0]))];
}

// Replaces the count of the "element vertex" line.
size_t set_count(uint8_t* data, size_t size, size_t max_size, const std::string& count) {
  std::string text(reinterpret_cast<const char*>(data), size);
  size_t at = text.find("\nelement vertex ");
  if (at == std::string::npos) return size;
  at += 16;
  const size_t end = text.find('\n', at);
  if (end == std::string::npos) return size;
  text.replace(at, end - at, count);
  if (text.size() > max_size) return size;
  std::memcpy(data, text.data(), text.size());
  return text.size();
}

const fuzz::ScratchFile& scratch() {
  static const fuzz::ScratchFile file("ondrix_ply_fuzz", ".ply");
  return file;
}
const std::string& scratch_path() { return scratch().path; }

bool same_floats(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
}

}  // namespace

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t max_size, unsigned int seed) {
  std::minstd_rand rng(seed);
  const size_t head = header_size(data, size);
  if (head == 0 || rng() % 8 == 0) return LLVMFuzzerMutate(data, size, max_size);
  switch (rng() % 5) {
    case 0: {  // the header text alone, the body kept behind it
      std::string body(reinterpret_cast<const char*>(data) + head, size - head);
      const size_t new_head = LLVMFuzzerMutate(data, head, max_size > body.size() ? max_size - body.size() : head);
      if (new_head + body.size() > max_size) return new_head;
      std::memcpy(data + new_head, body.data(), body.size());
      size = new_head + body.size();
      break;
    }
    case 1:  // the body alone
      if (size > head) size = head + LLVMFuzzerMutate(data + head, size - head, max_size - head);
      break;
    case 2: size = set_count(data, size, max_size, interesting_count(rng)); break;
    case 3:  // a special value somewhere in the body
      if (size >= head + 8) {
        if (rng() % 2) {
          const float f = interesting_float(rng);
          std::memcpy(data + head + rng() % (size - head - 3), &f, 4);
        } else {
          const double d = rng() % 2 ? 1e300 : NAN;
          if (size >= head + 8) std::memcpy(data + head + rng() % (size - head - 7), &d, 8);
        }
      }
      break;
    default: break;
  }
  // Size the body to the declared vertices, most of the time.
  const size_t h2 = header_size(data, size);
  if (h2 > 0 && rng() % 4 != 0) {
    const std::string header(reinterpret_cast<const char*>(data), h2);
    const long long count = declared_vertices(data, h2);
    const size_t stride = declared_stride(header);
    if (count >= 0 && stride > 0 && uint64_t(count) <= (max_size - h2) / stride) {
      const size_t want = h2 + size_t(count) * stride + (rng() % 4 == 0 ? rng() % 16 : 0);
      if (want <= max_size) {
        if (want > size) std::memset(data + size, 0x3F, want - size);  // 0x3F3F3F3F: a finite float
        size = want;
      }
    }
  }
  return size;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static ply::PlyParticles memory, file;  // reused across inputs, as a cache reuses its arrays
  static std::string memory_error, file_error;
  static unsigned char empty = 0;
  const ply::PlyQuanta fallback{0.002f, 0.0002f, 1e-6f};
  FILE* f = fmemopen(size > 0 ? const_cast<uint8_t*>(data) : &empty, size > 0 ? size : 1, "rb");
  if (f == nullptr) return 0;
  const int rc = ply::read_ply_stream(f, size, scratch_path(), fallback, memory, memory_error);
  std::fclose(f);

  if (rc != 0) {
    require(rc == -10);
    require(memory_error.rfind("Failed reading PLY cache: " + scratch_path() + " (", 0) == 0);
  } else {
    const long long declared = declared_vertices(data, size);
    require(declared >= 0 && memory.size() == size_t(declared));
    require(memory.size() * 3 <= size);  // at least three bytes per vertex were in the file
    for (const std::vector<float>* a : {&memory.x, &memory.y, &memory.z, &memory.vx, &memory.vy, &memory.vz,
                                        &memory.age}) {
      require(a->size() == memory.size());
      for (const float v : *a) require(std::isfinite(v));
    }
  }

  // The same bytes through a file: the same verdict, message and particles.
  if (rc == 0 || fuzz::bytes_hash(data, size) % 16 == 0) {
    require(scratch().write(data, size));
    const int file_rc = ply::read_ply_file(scratch_path(), fallback, file, file_error);
    require(file_rc == rc && file_error == memory_error);
    if (rc == 0) {
      require(same_floats(file.x, memory.x) && same_floats(file.y, memory.y) && same_floats(file.z, memory.z));
      require(same_floats(file.vx, memory.vx) && same_floats(file.vz, memory.vz) && same_floats(file.age, memory.age));
    }
  }
  return 0;
}
