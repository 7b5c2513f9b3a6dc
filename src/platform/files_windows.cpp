#include "platform/files.h"

#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <algorithm>

namespace quillmere {
namespace {

std::error_code lastError() { return std::error_code(int(GetLastError()), std::system_category()); }

}  // namespace

// Owner-only by the profile's inherited access rules: the settings live under
// the user's own AppData.
std::error_code makeOwnerDirectory(const std::filesystem::path& dir) {
  if (CreateDirectoryW(dir.c_str(), nullptr)) return {};
  if (GetLastError() == ERROR_ALREADY_EXISTS) return std::error_code(ERROR_DIRECTORY, std::system_category());
  return lastError();
}

std::error_code writeOwnerFile(const std::filesystem::path& p, std::string_view bytes) {
  HANDLE file = CreateFileW(p.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return lastError();
  std::error_code ec;
  for (size_t done = 0; !ec && done < bytes.size();) {
    DWORD n = 0;
    const DWORD want = DWORD(std::min<size_t>(bytes.size() - done, 1u << 30));
    if (!WriteFile(file, bytes.data() + done, want, &n, nullptr)) ec = lastError();
    done += n;
  }
  if (!CloseHandle(file) && !ec) ec = lastError();
  return ec;
}

std::error_code moveFile(const std::filesystem::path& from, const std::filesystem::path& to) {
  // The C++ library's rename reports every failure but a denied access as an
  // I/O error, which hides a file held open by another program. The staging
  // directory sits beside the executable, so a rename never needs a copy.
  if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) return {};
  return lastError();
}

int openNewFile(const std::filesystem::path& path) {
  return _wopen(path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
}

int openExistingFile(const std::filesystem::path& path) {
  return _wopen(path.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
}

bool closeFile(int fd) { return _close(fd) == 0; }

bool writeAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    const int done = _write(fd, data, unsigned(std::min<size_t>(n, 1u << 30)));
    if (done <= 0) return false;
    data += done;
    n -= size_t(done);
  }
  return true;
}

bool readAt(int fd, uint64_t offset, void* into, size_t n) {
  if (_lseeki64(fd, int64_t(offset), SEEK_SET) < 0) return false;
  auto* p = static_cast<char*>(into);
  while (n > 0) {
    const int done = _read(fd, p, unsigned(std::min<size_t>(n, 1u << 30)));
    if (done <= 0) return false;
    p += done;
    n -= size_t(done);
  }
  return true;
}

}  // namespace quillmere
