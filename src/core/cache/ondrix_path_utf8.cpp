// File-system calls of frame files on UTF-8 paths: the byte path on Linux, the UTF-16 path
// and the wide-character calls on Windows; and the held temporary files of writers.
#include "core/cache/ondrix_path_utf8.h"

#include <cerrno>
#include <climits>
#include <system_error>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#endif

namespace ondrix_path {

namespace {

// Callers that do not want the reason pass null. It is called only on failure, so a successful
// call leaves *why as it was.
void set_why(std::error_code* why, const std::error_code& reason) {
  if (why != nullptr) *why = reason;
}

// An errno of 0 becomes EIO, because an error_code of value 0 tests as no error.
std::error_code errno_reason(int err) { return std::error_code(err != 0 ? err : EIO, std::generic_category()); }

}  // namespace

// Call it straight after the failing C call, before another call can overwrite errno.
std::error_code stdio_error() { return errno_reason(errno); }

// An empty folder gives the bare name, so a relative name does not become one at the root.
// "cache/" and "f.oxc" give "cache/f.oxc" without a second separator.
std::string join_utf8(const std::string& folder_utf8, const std::string& name_utf8) {
  if (folder_utf8.empty()) return name_utf8;
  const char last = folder_utf8.back();
  if (last == '/' || last == kNativeSeparator) return folder_utf8 + name_utf8;
  return folder_utf8 + kNativeSeparator + name_utf8;
}

#if defined(_WIN32)

namespace {

bool is_separator(wchar_t c) { return c == L'\\' || c == L'/'; }

// The first call measures, the second fills. The length is passed explicitly, so n counts no
// terminator.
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
  // INVALID_FILE_ATTRIBUTES has every bit set, the directory bit included, so it has to be ruled
  // out before that bit means anything.
  return attr != INVALID_FILE_ATTRIBUTES && (attr & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// Win32 codes and errno values overlap (5 is access denied in one, EIO in the other), so each kind
// keeps its own category.
std::error_code system_reason(DWORD err) { return std::error_code(static_cast<int>(err), std::system_category()); }

// Parents first; a root ("C:\", "\\server\share\") exists or the creation below it fails. A
// file in the way is reported as "not a directory".
bool create_folders_wide(const std::wstring& w, std::error_code* why) {
  if (is_folder(w)) return true;
  if (GetFileAttributesW(w.c_str()) != INVALID_FILE_ATTRIBUTES) {  // a file
    set_why(why, errno_reason(ENOTDIR));
    return false;
  }
  // Trailing separators must go: with "C:\a\" the search below would find the last one and recurse
  // on the same string forever.
  size_t end = w.size();
  while (end > 0 && is_separator(w[end - 1])) --end;
  if (end == 0) {
    set_why(why, system_reason(ERROR_PATH_NOT_FOUND));
    return false;
  }
  const std::wstring trimmed = w.substr(0, end);
  const size_t sep = trimmed.find_last_of(L"\\/");
  // The parent keeps its separator, so "C:\a\b" recurses to "C:\a\" and then to "C:\", the root,
  // and not to "C:", which means the current folder of that drive.
  if (sep != std::wstring::npos && !create_folders_wide(trimmed.substr(0, sep + 1), why)) return false;
  if (CreateDirectoryW(trimmed.c_str(), nullptr)) return true;
  // Read before is_folder makes further system calls that can replace it. Another process may have
  // created the folder since the check at the top, so "already exists" is a success when a folder
  // is there.
  const DWORD err = GetLastError();
  if (err == ERROR_ALREADY_EXISTS && is_folder(trimmed)) return true;
  set_why(why, err == ERROR_ALREADY_EXISTS ? errno_reason(ENOTDIR) : system_reason(err));
  return false;
}

// A process of that id runs (this process included).
bool process_running(DWORD pid) {
  if (pid == GetCurrentProcessId()) return true;
  const HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr) return GetLastError() == ERROR_ACCESS_DENIED;  // there, but not ours to ask
  DWORD code = 0;
  // A process that has ended can still be opened while someone holds a handle to it, so opening it
  // is not enough and the exit code decides.
  const bool running = GetExitCodeProcess(process, &code) && code == STILL_ACTIVE;
  CloseHandle(process);
  return running;
}

}  // namespace

// Malformed UTF-8 throws instead of being replaced by substitute characters, which could name a
// different file. The functions below do not catch this, so even those that return bool or null
// can throw std::system_error.
std::wstring utf8_to_wide(const std::string& path_utf8) {
  if (path_utf8.empty()) return {};
  // The conversion takes its length as an int, so a longer path is refused before the cast below.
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

// "D:\out\f.oxc" gives "D:\out"; a bare file name gives an empty string. Searching bytes works
// because neither separator can occur inside a multi-byte UTF-8 character.
std::string parent_folder_utf8(const std::string& path_utf8) {
  const size_t sep = path_utf8.find_last_of("\\/");
  if (sep == std::string::npos) return {};
  // Keep the separator of a root: "\x" -> "\", "C:\x" -> "C:\".
  if (sep == 0 || (sep == 2 && path_utf8[1] == ':')) return path_utf8.substr(0, sep + 1);
  return path_utf8.substr(0, sep);
}

bool create_folders_utf8(const std::string& folder_utf8, std::error_code* why) {
  return create_folders_wide(utf8_to_wide(folder_utf8), why);
}

bool is_regular_file_utf8(const std::string& path_utf8) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(utf8_to_wide(path_utf8).c_str(), GetFileExInfoStandard, &data)) return false;
  return (data.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) == 0;
}

bool file_size_utf8(const std::string& path_utf8, uint64_t& size) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(utf8_to_wide(path_utf8).c_str(), GetFileExInfoStandard, &data)) return false;
  // The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
  // High 1 and low 5 give 4294967301.
  size = (uint64_t(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  return true;
}

bool replace_file_utf8(const std::string& from_utf8, const std::string& to_utf8, std::error_code* why) {
  const std::wstring from = utf8_to_wide(from_utf8);
  const std::wstring to = utf8_to_wide(to_utf8);
  // Write-through makes the call return only once the move is on the disk. Copying is not allowed
  // by the flags, so a move to another volume fails instead of becoming a copy that readers could
  // see half done.
  if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return true;
  set_why(why, system_reason(GetLastError()));
  return false;
}

bool remove_file_utf8(const std::string& path_utf8) { return DeleteFileW(utf8_to_wide(path_utf8).c_str()) != 0; }

std::vector<std::string> list_folder_utf8(const std::string& folder_utf8) {
  std::vector<std::string> names;
  std::wstring pattern = utf8_to_wide(folder_utf8);
  // "D:\out" becomes "D:\out\*", while an empty folder becomes "*", the current folder. A folder
  // that cannot be listed gives an empty list, the same as one without entries.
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

// Only what has reached the system is forced out; bytes still in the C runtime's buffer are not,
// so the caller flushes the stream first. The same holds for the Linux version.
bool sync_file(FILE* file, std::error_code* why) {
  const intptr_t handle = _get_osfhandle(_fileno(file));
  if (handle == -1) {
    set_why(why, stdio_error());
    return false;
  }
  if (FlushFileBuffers(reinterpret_cast<HANDLE>(handle))) return true;
  set_why(why, system_reason(GetLastError()));
  return false;
}

// Nothing is left to do here, as replace_file_utf8 already moves with write-through.
bool sync_parent_folder_utf8(const std::string&, std::error_code*) { return true; }

uint32_t current_process_id() { return static_cast<uint32_t>(GetCurrentProcessId()); }

// Opened without sharing: no one else can open, move or delete the file until it is closed.
FILE* create_held_file_utf8(const std::string& path_utf8, std::error_code& why) {
  const std::wstring wide = utf8_to_wide(path_utf8);
  const HANDLE handle = CreateFileW(wide.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD err = GetLastError();
    // Mapped to the generic file_exists, so a caller can test for a name already taken in the same
    // way on both platforms.
    why = err == ERROR_FILE_EXISTS || err == ERROR_ALREADY_EXISTS ? std::make_error_code(std::errc::file_exists)
                                                                   : system_reason(err);
    return nullptr;
  }
  // From here on the descriptor owns the handle, and later the stream owns the descriptor. Each
  // failure below therefore closes just the outermost owner, and does so before deleting, because
  // the unshared open would make the delete fail.
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_WRONLY | _O_BINARY);
  if (fd == -1) {
    why = stdio_error();
    CloseHandle(handle);
    DeleteFileW(wide.c_str());
    return nullptr;
  }
  FILE* file = _fdopen(fd, "wb");
  if (file == nullptr) {
    why = stdio_error();
    _close(fd);
    DeleteFileW(wide.c_str());
  }
  return file;
}

bool remove_abandoned_file_utf8(const std::string& path_utf8, int64_t writer_pid) {
  // An id outside the 32-bit range skips the process check and leaves the decision to the delete
  // below.
  if (writer_pid >= 0 && writer_pid <= int64_t(UINT32_MAX) && process_running(static_cast<DWORD>(writer_pid))) {
    return false;
  }
  // Refused while a writer has the file open.
  return DeleteFileW(utf8_to_wide(path_utf8).c_str()) != 0;
}

bool seek_file(FILE* file, uint64_t offset) {
  // The C call takes a signed offset, so a larger value would turn negative.
  if (offset > static_cast<uint64_t>(INT64_MAX)) return false;
  return _fseeki64(file, static_cast<__int64>(offset), SEEK_SET) == 0;
}

#else  // Linux: the byte path as it is.

namespace fs = std::filesystem;

FILE* open_file_utf8(const std::string& path_utf8, const wchar_t* mode) {
  char narrow[8] = {};  // C runtime modes are short ASCII strings
  // At most 7 characters are copied, so the zero-filled array stays terminated.
  for (size_t i = 0; i + 1 < sizeof(narrow) && mode[i] != L'\0'; ++i) narrow[i] = static_cast<char>(mode[i]);
  return std::fopen(path_utf8.c_str(), narrow);
}

std::string parent_folder_utf8(const std::string& path_utf8) { return fs::path(path_utf8).parent_path().string(); }

bool create_folders_utf8(const std::string& folder_utf8, std::error_code* why) {
  std::error_code ec;
  fs::create_directories(fs::path(folder_utf8), ec);
  // create_directories also returns false for a folder that already exists, so its result is
  // ignored and the folder itself is checked.
  if (!ec && fs::is_directory(fs::path(folder_utf8), ec)) return true;
  set_why(why, ec ? ec : errno_reason(ENOTDIR));
  return false;
}

bool is_regular_file_utf8(const std::string& path_utf8) {
  std::error_code ec;
  // status follows symbolic links, so a link to a regular file counts as one.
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

bool replace_file_utf8(const std::string& from_utf8, const std::string& to_utf8, std::error_code* why) {
  // rename swaps the name in one step: a reader opens either the old file or the new one. Both
  // paths must be on the same file system, or it fails.
  if (std::rename(from_utf8.c_str(), to_utf8.c_str()) == 0) return true;
  set_why(why, errno_reason(errno));
  return false;
}

bool remove_file_utf8(const std::string& path_utf8) { return std::remove(path_utf8.c_str()) == 0; }

std::vector<std::string> list_folder_utf8(const std::string& folder_utf8) {
  std::vector<std::string> names;
  std::error_code ec;
  // The iterator leaves out "." and ".." by itself. An error ends the loop, and the names gathered
  // so far are returned.
  for (fs::directory_iterator it(fs::path(folder_utf8), ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  return names;
}

bool sync_file(FILE* file, std::error_code* why) {
  if (fsync(fileno(file)) == 0) return true;
  set_why(why, errno_reason(errno));
  return false;
}

// Takes the path of the file, not of the folder. A rename changes the folder's entries, which
// syncing the file alone does not force out. For "f.oxc" the parent is empty and "." is synced.
bool sync_parent_folder_utf8(const std::string& path_utf8, std::error_code* why) {
  std::string folder = parent_folder_utf8(path_utf8);
  if (folder.empty()) folder = ".";
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    set_why(why, errno_reason(errno));
    return false;
  }
  const bool ok = fsync(fd) == 0;
  // errno is read before close can change it.
  if (!ok) set_why(why, errno_reason(errno));
  close(fd);
  return ok;
}

namespace {

// The open file is the one the name leads to now.
bool is_named_file(int fd, const std::string& path_utf8) {
  // Device and inode together identify a file, whatever its name leads to by now.
  struct stat held, named;
  return fstat(fd, &held) == 0 && stat(path_utf8.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
         held.st_ino == named.st_ino;
}

}  // namespace

uint32_t current_process_id() { return static_cast<uint32_t>(getpid()); }

// Held by an exclusive lock on the open file (on a file system without locks the file stays
// unlocked, and a sweep then never takes it).
FILE* create_held_file_utf8(const std::string& path_utf8, std::error_code& why) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    // O_EXCL makes an existing name an error, so a file another writer is using is never opened or
    // truncated.
    const int fd = open(path_utf8.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
      why = errno_reason(errno);
      return nullptr;
    }
    // Waits for a sweep that holds the lock and retries only when a signal interrupts. The system
    // drops the lock when the file is closed or the process dies, so a dead writer's file can be
    // locked again.
    while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
    // A sweep that locked the new file before this writer did may have removed its name; then
    // the file is made again, since only a named file can be moved into place.
    if (is_named_file(fd, path_utf8)) {
      if (FILE* file = fdopen(fd, "wb")) return file;
      why = errno_reason(errno);
      unlink(path_utf8.c_str());
      close(fd);
      return nullptr;
    }
    // This file has lost its name, so closing it discards it and the next attempt creates a new
    // one.
    close(fd);
  }
  why = std::make_error_code(std::errc::resource_unavailable_try_again);
  return nullptr;
}

bool remove_abandoned_file_utf8(const std::string& path_utf8, int64_t writer_pid) {
  if (writer_pid >= 0 && writer_pid <= int64_t(INT_MAX)) {
    const pid_t pid = static_cast<pid_t>(writer_pid);
    // Signal 0 delivers nothing and only tests whether the process exists; EPERM means it exists
    // but belongs to someone else.
    if (pid == getpid() || kill(pid, 0) == 0 || errno == EPERM) return false;  // it runs
  }
  // O_NOFOLLOW refuses a symbolic link, and O_NONBLOCK keeps the open from hanging on a named
  // pipe. Read access is enough to take the lock.
  const int fd = open(path_utf8.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st;
  bool removed = false;
  // The lock is kept until the name is gone, so no writer takes the file meanwhile.
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && flock(fd, LOCK_EX | LOCK_NB) == 0 && is_named_file(fd, path_utf8)) {
    // Reached only for a regular file whose lock was free, so no writer holds it, and whose name
    // still leads to the file that was locked.
    removed = unlink(path_utf8.c_str()) == 0;
  }
  close(fd);
  return removed;
}

bool seek_file(FILE* file, uint64_t offset) {
  if (offset > static_cast<uint64_t>(INT64_MAX)) return false;
  return fseeko(file, static_cast<off_t>(offset), SEEK_SET) == 0;
}

#endif

}  // namespace ondrix_path
