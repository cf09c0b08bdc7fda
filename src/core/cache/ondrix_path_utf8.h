// File-system calls of frame files on UTF-8 paths. Every path that enters the core is a UTF-8
// byte string. On Linux these calls hand the bytes to the system unchanged. On Windows they
// convert the path to UTF-16 and use the wide-character calls, so that a path with characters
// outside ASCII names the same file on both systems; bytes that are not UTF-8 raise
// std::system_error instead of naming some other file. Every other failure is a null or false
// result for the caller to report, with the system's reason where the call takes a `why`. No
// shared state: safe on any thread.
//
// A writer's temporary file is held while its writer has it open: on Linux by an exclusive
// lock on the file, on Windows by opening it without sharing. A temporary file is abandoned,
// and may be removed, when no one holds it and its writer's process is gone.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <system_error>
#include <vector>

namespace ondrix_path {

#if defined(_WIN32)
constexpr char kNativeSeparator = '\\';
#else
constexpr char kNativeSeparator = '/';
#endif

// Opens a file with a C runtime mode (L"rb", L"wb"); null when the open failed (missing file
// or folder, access denied, empty path). Close it with fclose.
FILE* open_file_utf8(const std::string& path_utf8, const wchar_t* mode);

// `folder` joined with `name` by the native separator (`name` alone for an empty folder).
std::string join_utf8(const std::string& folder_utf8, const std::string& name_utf8);
// The folder part of a path: "" when it has none.
std::string parent_folder_utf8(const std::string& path_utf8);
// Creates a folder and every missing folder above it; true when it is a folder afterwards.
bool create_folders_utf8(const std::string& folder_utf8, std::error_code* why = nullptr);

// True for an existing regular file (links followed on Linux).
bool is_regular_file_utf8(const std::string& path_utf8);
// The size of an existing file; false when it cannot be read.
bool file_size_utf8(const std::string& path_utf8, uint64_t& size);

// Moves `from` over `to`, replacing an existing file in one step; true on success. On Windows
// the move is written through to the disk before it returns.
bool replace_file_utf8(const std::string& from_utf8, const std::string& to_utf8, std::error_code* why = nullptr);
// Removes a file; true when it was removed.
bool remove_file_utf8(const std::string& path_utf8);
// Names (UTF-8) of the entries of a folder, without "." and ".."; empty when it cannot be read.
std::vector<std::string> list_folder_utf8(const std::string& folder_utf8);

// Forces what was written to an open, flushed stream onto the disk.
bool sync_file(FILE* file, std::error_code* why = nullptr);
// Forces the folder entry of `path_utf8` (for example its name after a move) onto the disk.
// Windows has no such call for folders; its moves are written through instead.
bool sync_parent_folder_utf8(const std::string& path_utf8, std::error_code* why = nullptr);

// The reason of the stdio call that failed last on this thread (errno; EIO when it holds none).
std::error_code stdio_error();

// The id of the calling process.
uint32_t current_process_id();
// Creates a file that must not exist yet, open for binary writing and held by the caller until
// it closes it. Null with `why` set when it cannot (std::errc::file_exists when the name is
// taken). Close it with fclose.
FILE* create_held_file_utf8(const std::string& path_utf8, std::error_code& why);
// Removes an abandoned file: no process of id `writer_pid` runs (a negative id is unknown and
// counts as gone) and no one holds the file: on Linux its lock can be taken (a file system
// without locks keeps every file), on Windows no one has it open. True when it was removed.
bool remove_abandoned_file_utf8(const std::string& path_utf8, int64_t writer_pid);

// Positions an open stream at a 64-bit offset from its start.
bool seek_file(FILE* file, uint64_t offset);

#if defined(_WIN32)
// The UTF-16 form of a UTF-8 path: empty for an empty path; std::system_error with the
// Windows error code for bytes that are not UTF-8, EINVAL for a path over 2^31 - 1 bytes.
std::wstring utf8_to_wide(const std::string& path_utf8);
#endif

}  // namespace ondrix_path
