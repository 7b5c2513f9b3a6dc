#include "platform/files.h"

#include <windows.h>

#include <algorithm>

#include "platform/system_error.h"

namespace quillmere {
namespace {

// The largest piece one ReadFile or WriteFile call moves here.
constexpr size_t pieceBytes = size_t(1) << 30;

HANDLE handleOf(intptr_t h) { return reinterpret_cast<HANDLE>(h); }

// Shared for reading and writing, as the C runtime's files were; never
// inherited (no security attributes).
std::expected<intptr_t, std::error_code> create(const std::filesystem::path& p, DWORD access, DWORD disposition) {
  HANDLE file = CreateFileW(p.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, disposition,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::unexpected(lastSystemError());
  return reinterpret_cast<intptr_t>(file);
}

}  // namespace

// Owner-only by the profile's inherited access rules: the settings live under
// the user's own AppData.
std::error_code makeOwnerDirectory(const std::filesystem::path& dir) {
  if (CreateDirectoryW(dir.c_str(), nullptr)) return {};
  if (GetLastError() == ERROR_ALREADY_EXISTS) return std::error_code(ERROR_DIRECTORY, std::system_category());
  return lastSystemError();
}

std::error_code writeOwnerFile(const std::filesystem::path& p, std::string_view bytes) {
  HANDLE file = CreateFileW(p.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return lastSystemError();
  std::error_code ec;
  for (size_t done = 0; !ec && done < bytes.size();) {
    DWORD n = 0;
    const DWORD want = DWORD(std::min(bytes.size() - done, pieceBytes));
    if (!WriteFile(file, bytes.data() + done, want, &n, nullptr)) ec = lastSystemError();
    done += n;
  }
  if (!CloseHandle(file) && !ec) ec = lastSystemError();
  return ec;
}

std::error_code moveFile(const std::filesystem::path& from, const std::filesystem::path& to) {
  // The C++ library's rename reports every failure but a denied access as an
  // I/O error, which hides a file held open by another program. The staging
  // directory sits beside the executable, so a rename never needs a copy.
  if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) return {};
  return lastSystemError();
}

std::error_code removeFile(const std::filesystem::path& p) {
  if (DeleteFileW(p.c_str())) return {};
  return lastSystemError();
}

std::expected<openFile, std::error_code> openFile::createNew(const std::filesystem::path& p) {
  const auto handle = create(p, GENERIC_WRITE, CREATE_NEW);
  if (!handle) return std::unexpected(handle.error());
  return openFile(*handle);
}

std::expected<openFile, std::error_code> openFile::openExisting(const std::filesystem::path& p) {
  const auto handle = create(p, GENERIC_READ, OPEN_EXISTING);
  if (!handle) return std::unexpected(handle.error());
  return openFile(*handle);
}

std::error_code openFile::writeAll(const char* data, size_t n) {
  while (n > 0) {
    DWORD done = 0;
    if (!WriteFile(handleOf(handle_), data, DWORD(std::min(n, pieceBytes)), &done, nullptr)) return lastSystemError();
    data += done;
    n -= done;
  }
  return {};
}

std::expected<size_t, std::error_code> openFile::readAt(uint64_t offset, void* into, size_t n) {
  LARGE_INTEGER at;
  at.QuadPart = LONGLONG(offset);
  if (!SetFilePointerEx(handleOf(handle_), at, nullptr, FILE_BEGIN)) return std::unexpected(lastSystemError());
  auto* p = static_cast<char*>(into);
  size_t got = 0;
  while (got < n) {
    DWORD done = 0;
    if (!ReadFile(handleOf(handle_), p + got, DWORD(std::min(n - got, pieceBytes)), &done, nullptr))
      return std::unexpected(lastSystemError());
    if (done == 0) break;  // the end of the file
    got += done;
  }
  return got;
}

std::error_code openFile::close() {
  if (CloseHandle(handleOf(std::exchange(handle_, closed)))) return {};
  return lastSystemError();
}

}  // namespace quillmere
