// Frame files under folder and prefix names outside ASCII. The same table runs on Linux,
// where paths are byte strings, and in the Windows build under wine, where every name must
// reach the wide-character calls. There the test also checks the names independently: it lists
// the folders with the wide find calls, reads a file that it created under the wide name, and
// shows that a narrow (ANSI code page) call would have missed the file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <system_error>
#include <vector>

#include "core/cache/ondrix_cache_format.h"
#include "core/cache/ondrix_path_utf8.h"
#include "oxc_test_util.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dirent.h>
#endif

using namespace oxc_test;

namespace {

std::string join(const std::string& folder, const std::string& name) { return oxc::join_path(folder, name); }

struct ReadBack {
  int rc = 0;
  std::string error;
  oxc::OxcReadBuffers buffers;
  oxc::OxcReadInfo info;
};

ReadBack read_back(const std::string& path) {
  ReadBack r;
  r.rc = oxc::read_file(path, r.buffers, r.info, r.error);
  return r;
}

#if defined(_WIN32)
// Entry names of a folder through the wide find calls, without "." and "..".
std::vector<std::wstring> list_wide(const std::wstring& folder) {
  std::vector<std::wstring> names;
  WIN32_FIND_DATAW entry;
  const HANDLE find = FindFirstFileW((folder + L"\\*").c_str(), &entry);
  if (find == INVALID_HANDLE_VALUE) return names;
  do {
    const std::wstring name = entry.cFileName;
    if (name != L"." && name != L"..") names.push_back(name);
  } while (FindNextFileW(find, &entry));
  FindClose(find);
  return names;
}

std::vector<uint8_t> read_wide(const std::wstring& path) {
  std::vector<uint8_t> bytes;
  FILE* f = _wfopen(path.c_str(), L"rb");
  if (f == nullptr) return bytes;
  uint8_t chunk[4096];
  for (size_t n; (n = std::fread(chunk, 1, sizeof(chunk), f)) > 0;) bytes.insert(bytes.end(), chunk, chunk + n);
  std::fclose(f);
  return bytes;
}

bool write_wide(const std::wstring& path, const std::vector<uint8_t>& bytes) {
  FILE* f = _wfopen(path.c_str(), L"wb");
  if (f == nullptr) return false;
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && ok;
}
#endif

// Folder components below the scratch folder (missing beforehand) and a file prefix, in UTF-8
// and as the wide names Windows must show.
struct NameCase {
  const char* label;
  std::vector<std::string> folders;
  std::string prefix;
  std::vector<std::wstring> folders_w;
  std::wstring prefix_w;
};

const std::vector<NameCase>& name_cases() {
  static const std::vector<NameCase> cases = {
      {"Cyrillic", {u8"Кэш"}, u8"кадр", {L"Кэш"}, L"кадр"},
      {"CJK, two folders deep", {u8"缓存", u8"帧序列"}, u8"缓存", {L"缓存", L"帧序列"}, L"缓存"},
      {"emoji (a surrogate pair in UTF-16)", {u8"🌊"}, u8"海🌊", {L"🌊"}, L"海🌊"},
      {"accented Latin, two folders deep", {u8"Café", u8"Ýr Ægir"}, u8"été", {L"Café", L"Ýr Ægir"}, L"été"},
      {"spaces", {u8"my cache folder"}, u8"shot 01", {L"my cache folder"}, L"shot 01"},
  };
  return cases;
}

}  // namespace

// Write, read back, overwrite and find a frame under each name; on Windows also check the
// names on disk through the wide calls.
TEST(OndrixPathUtf8, FramesUnderNamesOutsideAscii) {
  TempDir scratch;
  for (const NameCase& c : name_cases()) {
    SCOPED_TRACE(c.label);
    std::string folder = scratch.str();
    for (const std::string& part : c.folders) folder = join(folder, part);
    const std::string path = join(folder, oxc::frame_file_name(c.prefix, 7));
    ASSERT_FALSE(oxc::frame_file_present(path));

    SampleFrame first(5, 2, 4, 2, true);
    write_sample(path, first);  // creates the missing folders
    ReadBack r = read_back(path);
    ASSERT_EQ(r.rc, 0) << r.error;
    EXPECT_EQ(r.info.flip_count, 5u);
    EXPECT_EQ(r.info.ww_count, 2u);
    EXPECT_EQ(r.info.mesh_triangle_count, 2u);
    EXPECT_EQ(r.buffers.flip_p[0][1], first.fp[0][1]);  // shifted to world space in place
    EXPECT_EQ(r.buffers.phi.size(), 8u);

    // The same frame name again: the move replaces the existing file.
    SampleFrame second(3, 0, 0, 0, false);
    const oxc::OxcHeader h = write_sample(path, second);
    r = read_back(path);
    ASSERT_EQ(r.rc, 0) << r.error;
    EXPECT_EQ(r.info.flip_count, 3u);
    EXPECT_EQ(r.info.header.file_size, h.file_size);
    EXPECT_FALSE(ondrix_path::is_regular_file_utf8(path + ".tmp"));
    EXPECT_TRUE(oxc::frame_file_present(path));

#if defined(_WIN32)
    std::wstring folder_w = ondrix_path::utf8_to_wide(scratch.str());
    for (const std::wstring& part : c.folders_w) {
      const std::vector<std::wstring> entries = list_wide(folder_w);
      EXPECT_NE(std::find(entries.begin(), entries.end(), part), entries.end()) << "no folder of the wide name";
      folder_w += L"\\" + part;
    }
    const std::wstring name_w = c.prefix_w + L"_0007.oxc";
    EXPECT_EQ(list_wide(folder_w), std::vector<std::wstring>{name_w});

    // A file created under the wide name reads through the UTF-8 path.
    const std::vector<uint8_t> bytes = read_wide(folder_w + L"\\" + name_w);
    ASSERT_EQ(bytes.size(), h.file_size);
    ASSERT_TRUE(write_wide(folder_w + L"\\" + c.prefix_w + L"_0008.oxc", bytes));
    const std::string copy = join(folder, oxc::frame_file_name(c.prefix, 8));
    r = read_back(copy);
    EXPECT_EQ(r.rc, 0) << r.error;
    EXPECT_EQ(r.info.flip_count, 3u);

    // The narrow call reads the bytes in the ANSI code page and names another file, except
    // for a plain ASCII name.
    bool ascii = true;
    for (const unsigned char ch : path) ascii = ascii && ch < 0x80;
    if (!ascii) {
      FILE* narrow = std::fopen(path.c_str(), "rb");
      EXPECT_EQ(narrow, nullptr) << "a narrow open found the file: the conversion is not exercised";
      if (narrow != nullptr) std::fclose(narrow);
    }
#endif
  }
}

#if defined(_WIN32)
// The negative control's premise: the process runs in a code page other than UTF-8.
TEST(OndrixPathUtf8, AnsiCodePageIsNotUtf8) { EXPECT_NE(GetACP(), 65001u); }
#endif

TEST(OndrixPathUtf8, EmptyPathOpensNothing) {
  EXPECT_EQ(ondrix_path::open_file_utf8("", L"rb"), nullptr);
  EXPECT_EQ(ondrix_path::open_file_utf8("", L"wb"), nullptr);
  ReadBack r = read_back("");
  EXPECT_EQ(r.rc, ONDRIX_ERR_INVALID_ARG);
  EXPECT_EQ(r.error, "Cache file path is empty.");
  EXPECT_FALSE(oxc::frame_file_present(""));
}

// Bytes that are not UTF-8, in a folder name and in a prefix. Windows refuses them with
// std::system_error, and the writer fails the frame with that message; no file of another
// name appears. Linux keeps the bytes as the file name.
TEST(OndrixPathUtf8, BytesThatAreNotUtf8) {
  TempDir scratch;
  struct BadCase {
    std::string folder, prefix;
    std::wstring valid_folder_w;  // the folder's wide name when only the prefix is bad
  };
  const BadCase cases[] = {{"\xC3\x28", "ondrix", L""}, {"plain", "\xFF", L"plain"}};
  for (const BadCase& c : cases) {
    const std::string folder = join(scratch.str(), c.folder);
    const std::string path = join(folder, oxc::frame_file_name(c.prefix, 1));
    SampleFrame frame(2, 0, 0, 0, false);
    oxc::OxcFrameData d = frame.data();
    oxc::OxcWriteScratch ws;
    std::string error;
    const int rc = oxc::write_frame(path, d, ws, nullptr, error);
#if defined(_WIN32)
    std::string what;
    try {
      ondrix_path::open_file_utf8(path, L"wb");
    } catch (const std::system_error& e) {
      what = e.what();
    }
    EXPECT_FALSE(what.empty()) << "no exception for bytes that are not UTF-8";
    EXPECT_EQ(rc, ONDRIX_ERR_IO_FAILURE);
    EXPECT_EQ(error, what);
    oxc::OxcReadBuffers buffers;
    oxc::OxcReadInfo info;
    EXPECT_THROW(oxc::read_file(path, buffers, info, error), std::system_error);
    EXPECT_FALSE(oxc::frame_file_present(path));
    // Nothing but the folder of a valid name, and nothing in it.
    const std::wstring scratch_w = ondrix_path::utf8_to_wide(scratch.str());
    if (c.valid_folder_w.empty()) {
      EXPECT_TRUE(list_wide(scratch_w).empty()) << "a folder of another name";
    } else {
      EXPECT_EQ(list_wide(scratch_w), std::vector<std::wstring>{c.valid_folder_w});
      EXPECT_TRUE(list_wide(scratch_w + L"\\" + c.valid_folder_w).empty()) << "a file of another name";
    }
#else
    ASSERT_EQ(rc, 0) << error;
    EXPECT_EQ(read_back(path).rc, 0);
    // The folder entry carries exactly the bytes given.
    bool found = false;
    if (DIR* dir = opendir(folder.c_str())) {
      while (const dirent* entry = readdir(dir)) found = found || entry->d_name == oxc::frame_file_name(c.prefix, 1);
      closedir(dir);
    }
    EXPECT_TRUE(found);
#endif
  }
}
