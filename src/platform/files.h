// The file steps whose calls differ between the systems: owner-only
// directories and files, the replacing rename, removal, and plain files
// (binary, never inherited). Every step gives the error code of the system
// call that failed (none on success), so that systemMessage gives the
// system's own text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <utility>

namespace quillmere {

// Creates one directory that only its owner may use. A name already taken
// fails as "not a directory" (the caller tells a lost race from a clash).
std::error_code makeOwnerDirectory(const std::filesystem::path& dir);
// Creates or truncates the file, owner read and write only, and writes
// `bytes` whole.
std::error_code writeOwnerFile(const std::filesystem::path& p, std::string_view bytes);
// Renames `from` to `to`, replacing a file there.
std::error_code moveFile(const std::filesystem::path& from, const std::filesystem::path& to);
// Deletes one file.
std::error_code removeFile(const std::filesystem::path& p);

// A plain file, open for writing or for reading; closed when destroyed if
// not closed before.
class openFile {
 public:
  // A new file for writing; an existing name fails.
  static std::expected<openFile, std::error_code> createNew(const std::filesystem::path& p);
  // An existing file for reading.
  static std::expected<openFile, std::error_code> openExisting(const std::filesystem::path& p);

  openFile(openFile&& other) noexcept : handle_(std::exchange(other.handle_, closed)) {}
  openFile& operator=(openFile&&) = delete;
  ~openFile() {
    if (handle_ != closed) close();
  }

  std::error_code writeAll(const char* data, size_t n);
  // Up to n bytes from `offset`: fewer only where the file ends.
  std::expected<size_t, std::error_code> readAt(uint64_t offset, void* into, size_t n);
  std::error_code close();

 private:
  // A descriptor or a HANDLE, both -1 when there is none.
  static constexpr intptr_t closed = -1;
  explicit openFile(intptr_t handle) : handle_(handle) {}
  intptr_t handle_;
};

}  // namespace quillmere
