// The file steps whose calls differ between the systems: owner-only
// directories and files, the replacing rename, and plain files by
// descriptor through the C runtime (binary, never inherited).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace quillmere {

// Creates one directory that only its owner may use. A name already taken
// fails as "not a directory" (the caller tells a lost race from a clash).
std::error_code makeOwnerDirectory(const std::filesystem::path& dir);
// Creates or truncates the file, owner read and write only, and writes
// `bytes` whole.
std::error_code writeOwnerFile(const std::filesystem::path& p, std::string_view bytes);
// Renames `from` to `to`, replacing a file there; the error carries the
// system's own code, so that systemMessage gives the system's own text.
std::error_code moveFile(const std::filesystem::path& from, const std::filesystem::path& to);

// Descriptors: -1 (or false) on failure, with the reason in errno.
// A new file for writing; an existing name fails.
int openNewFile(const std::filesystem::path& path);
int openExistingFile(const std::filesystem::path& path);
bool closeFile(int fd);
bool writeAll(int fd, const char* data, size_t n);
// Exactly n bytes from `offset`.
bool readAt(int fd, uint64_t offset, void* into, size_t n);

}  // namespace quillmere
