// File-system calls of frame files on UTF-8 paths: the byte path on Linux, the UTF-16 path
// and the wide-character calls on Windows.
#include "core/ondrix_path_utf8.h"

#include <cerrno>
#include <climits>
#include <system_error>

#if defined(_WIN32)
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#endif

namespace ondrix_path {

std::string join_utf8(const std::string& folder_utf8, const std::string& name_utf8) {
  if (folder_utf8.empty()) return name_utf8;
  const char last = folder_utf8.back();
  if (last == '/' || last == kNativeSeparator) return folder_utf8 + name_utf8;
  return folder_utf8 + kNativeSeparator + name_utf8;
}

#if defined(_WIN32)

namespace {

bool is_separator(wchar_t c) { return c == L'\\' || c == L'/'; }

std::string wide_to_utf8(const std::wstring& w) {
  if (w.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string s(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), &s[0], n, nullptr, nullptr);
  return s;
}

bool is_folder(const std::wstring& w) {
  const DWORD attr = GetFileAttributesW(w.c_str());
  return attr != INVALID_FILE_ATTRIBUTES && (attr & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// Parents first; a root ("C:\", "\\server\share\") exists or the creation below it fails.
bool create_folders_wide(const std::wstring& w) {
  if (is_folder(w)) return true;
  if (GetFileAttributesW(w.c_str()) != INVALID_FILE_ATTRIBUTES) return false;  // a file
  size_t end = w.size();
  while (end > 0 && is_separator(w[end - 1])) --end;
  if (end == 0) return false;
  const std::wstring trimmed = w.substr(0, end);
  const size_t sep = trimmed.find_last_of(L"\\/");
  if (sep != std::wstring::npos && !create_folders_wide(trimmed.substr(0, sep + 1))) return false;
  if (CreateDirectoryW(trimmed.c_str(), nullptr)) return true;
  return GetLastError() == ERROR_ALREADY_EXISTS && is_folder(trimmed);
}

}  // namespace

std::wstring utf8_to_wide(const std::string& path_utf8) {
  if (path_utf8.empty()) return {};
  if (path_utf8.size() > static_cast<size_t>(INT_MAX)) {
    throw std::system_error(EINVAL, std::generic_category(), "Path longer than 2147483647 bytes");
  }
  const int bytes = static_cast<int>(path_utf8.size());
  const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path_utf8.data(), bytes, nullptr, 0);
  if (n <= 0) {
    throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), "Path is not valid UTF-8");
  }
  std::wstring wide(static_cast<size_t>(n), L'\0');
  if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path_utf8.data(), bytes, &wide[0], n) != n) {
    throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), "Path is not valid UTF-8");
  }
  return wide;
}

FILE* open_file_utf8(const std::string& path_utf8, const wchar_t* mode) {
  const std::wstring wide = utf8_to_wide(path_utf8);
  FILE* file = nullptr;
  if (_wfopen_s(&file, wide.c_str(), mode) != 0) return nullptr;
  return file;
}

std::string parent_folder_utf8(const std::string& path_utf8) {
  const size_t sep = path_utf8.find_last_of("\\/");
  if (sep == std::string::npos) return {};
  // Keep the separator of a root: "\x" -> "\", "C:\x" -> "C:\".
  if (sep == 0 || (sep == 2 && path_utf8[1] == ':')) return path_utf8.substr(0, sep + 1);
  return path_utf8.substr(0, sep);
}

bool create_folders_utf8(const std::string& folder_utf8) { return create_folders_wide(utf8_to_wide(folder_utf8)); }

bool is_regular_file_utf8(const std::string& path_utf8) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(utf8_to_wide(path_utf8).c_str(), GetFileExInfoStandard, &data)) return false;
  return (data.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) == 0;
}

bool file_size_utf8(const std::string& path_utf8, uint64_t& size) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(utf8_to_wide(path_utf8).c_str(), GetFileExInfoStandard, &data)) return false;
  size = (uint64_t(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  return true;
}

bool replace_file_utf8(const std::string& from_utf8, const std::string& to_utf8) {
  const std::wstring from = utf8_to_wide(from_utf8);
  const std::wstring to = utf8_to_wide(to_utf8);
  return MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

bool remove_file_utf8(const std::string& path_utf8) { return DeleteFileW(utf8_to_wide(path_utf8).c_str()) != 0; }

std::vector<std::string> list_folder_utf8(const std::string& folder_utf8) {
  std::vector<std::string> names;
  std::wstring pattern = utf8_to_wide(folder_utf8);
  if (!pattern.empty() && !is_separator(pattern.back())) pattern += L'\\';
  pattern += L'*';
  WIN32_FIND_DATAW entry;
  const HANDLE find = FindFirstFileW(pattern.c_str(), &entry);
  if (find == INVALID_HANDLE_VALUE) return names;
  do {
    const std::wstring name = entry.cFileName;
    if (name != L"." && name != L"..") names.push_back(wide_to_utf8(name));
  } while (FindNextFileW(find, &entry));
  FindClose(find);
  return names;
}

bool sync_file(FILE* file) {
  const intptr_t handle = _get_osfhandle(_fileno(file));
  return handle != -1 && FlushFileBuffers(reinterpret_cast<HANDLE>(handle)) != 0;
}

bool sync_parent_folder_utf8(const std::string&) { return true; }

bool seek_file(FILE* file, uint64_t offset) {
  if (offset > static_cast<uint64_t>(INT64_MAX)) return false;
  return _fseeki64(file, static_cast<__int64>(offset), SEEK_SET) == 0;
}

#else  // Linux: the byte path as it is.

namespace fs = std::filesystem;

FILE* open_file_utf8(const std::string& path_utf8, const wchar_t* mode) {
  char narrow[8] = {};  // C runtime modes are short ASCII strings
  for (size_t i = 0; i + 1 < sizeof(narrow) && mode[i] != L'\0'; ++i) narrow[i] = static_cast<char>(mode[i]);
  return std::fopen(path_utf8.c_str(), narrow);
}

std::string parent_folder_utf8(const std::string& path_utf8) { return fs::path(path_utf8).parent_path().string(); }

bool create_folders_utf8(const std::string& folder_utf8) {
  std::error_code ec;
  fs::create_directories(fs::path(folder_utf8), ec);
  return !ec && fs::is_directory(fs::path(folder_utf8), ec);
}

bool is_regular_file_utf8(const std::string& path_utf8) {
  std::error_code ec;
  const fs::file_status st = fs::status(fs::path(path_utf8), ec);
  return !ec && fs::is_regular_file(st);
}

bool file_size_utf8(const std::string& path_utf8, uint64_t& size) {
  std::error_code ec;
  const uintmax_t n = fs::file_size(fs::path(path_utf8), ec);
  if (ec) return false;
  size = n;
  return true;
}

bool replace_file_utf8(const std::string& from_utf8, const std::string& to_utf8) {
  return std::rename(from_utf8.c_str(), to_utf8.c_str()) == 0;
}

bool remove_file_utf8(const std::string& path_utf8) { return std::remove(path_utf8.c_str()) == 0; }

std::vector<std::string> list_folder_utf8(const std::string& folder_utf8) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(fs::path(folder_utf8), ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  return names;
}

bool sync_file(FILE* file) { return fsync(fileno(file)) == 0; }

bool sync_parent_folder_utf8(const std::string& path_utf8) {
  std::string folder = parent_folder_utf8(path_utf8);
  if (folder.empty()) folder = ".";
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = fsync(fd) == 0;
  close(fd);
  return ok;
}

bool seek_file(FILE* file, uint64_t offset) {
  if (offset > static_cast<uint64_t>(INT64_MAX)) return false;
  return fseeko(file, static_cast<off_t>(offset), SEEK_SET) == 0;
}

#endif

}  // namespace ondrix_path
