#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/system_error.h"

namespace quillmere {

std::error_code makeOwnerDirectory(const std::filesystem::path& dir) {
  if (::mkdir(dir.c_str(), 0700) == 0) return {};
  if (errno == EEXIST) return std::make_error_code(std::errc::not_a_directory);
  return lastSystemError();
}

std::error_code writeOwnerFile(const std::filesystem::path& p, std::string_view bytes) {
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return lastSystemError();
  // An older file of the same name keeps its mode through O_CREAT.
  bool ok = ::fchmod(fd, 0600) == 0;
  for (size_t done = 0; ok && done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += size_t(n);
  }
  const auto ec = ok ? std::error_code() : lastSystemError();
  if (::close(fd) != 0 && ok) return lastSystemError();
  return ec;
}

std::error_code moveFile(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::error_code ec;
  std::filesystem::rename(from, to, ec);
  return ec;
}

std::error_code removeFile(const std::filesystem::path& p) {
  if (::unlink(p.c_str()) == 0) return {};
  return lastSystemError();
}

std::expected<openFile, std::error_code> openFile::createNew(const std::filesystem::path& p) {
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0700);
  if (fd < 0) return std::unexpected(lastSystemError());
  return openFile(fd);
}

std::expected<openFile, std::error_code> openFile::openExisting(const std::filesystem::path& p) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(lastSystemError());
  return openFile(fd);
}

std::error_code openFile::writeAll(const char* data, size_t n) {
  while (n > 0) {
    const ssize_t done = ::write(int(handle_), data, n);
    if (done < 0 && errno == EINTR) continue;
    if (done < 0) return lastSystemError();
    // A write of nothing for a non-empty buffer would repeat for ever.
    if (done == 0) return std::make_error_code(std::errc::io_error);
    data += done;
    n -= size_t(done);
  }
  return {};
}

std::expected<size_t, std::error_code> openFile::readAt(uint64_t offset, void* into, size_t n) {
  if (::lseek(int(handle_), off_t(offset), SEEK_SET) < 0) return std::unexpected(lastSystemError());
  auto* p = static_cast<char*>(into);
  size_t got = 0;
  while (got < n) {
    const ssize_t done = ::read(int(handle_), p + got, n - got);
    if (done < 0 && errno == EINTR) continue;
    if (done < 0) return std::unexpected(lastSystemError());
    if (done == 0) break;
    got += size_t(done);
  }
  return got;
}

std::error_code openFile::close() {
  const int fd = int(std::exchange(handle_, closed));
  if (::close(fd) == 0) return {};
  return lastSystemError();
}

}  // namespace quillmere
