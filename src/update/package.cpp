// The package: its download with the size and digest check in one pass,
// the PE header check, the staging directory and the swap of executables.
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <system_error>

#include "base/hex.h"
#include "base/text.h"
#include "platform/files.h"
#include "platform/system_error.h"
#include "update/package.h"
#include "version/version.h"

namespace quillmere {
namespace {

namespace fs = std::filesystem;

constexpr const char* errMismatch = "下载不完整或 SHA-256 不匹配，已取消更新";
constexpr const char* errNotImage = "安装包不是有效的 Windows 程序";
constexpr const char* errNotX64 = "安装包不是 Windows x64 程序";
constexpr const char* errNotWritable = "当前目录不可写，请将 Quillmere 放到自己可写的应用目录再试";
constexpr const char* errRestored = "无法启动新版，原版已恢复";
constexpr const char* errStranded = "无法回退，原版位于 ";

constexpr auto attemptLimit = std::chrono::seconds(900);
constexpr size_t copyChunk = 256 << 10;

constexpr std::string_view stagingPrefix = ".Quillmere-update-";
constexpr size_t stagingRandom = 6;  // bytes, written as twice as many hex digits
constexpr int stagingTries = 32;
constexpr const char* nextName = "next.exe";
constexpr const char* previousName = "previous.exe";

constexpr uint16_t machineAmd64 = 0x8664;
constexpr uint16_t characteristicDll = 0x2000;

// ---- PE headers ----

uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

struct imageHeader {
  uint16_t machine = 0;
  uint16_t characteristics = 0;
};

// Reads the DOS header, the PE signature, the COFF file header, the optional
// header and the section table; any of them missing or malformed fails.
result<imageHeader> readImage(const fs::path& path) {
  auto file = openFile::openExisting(path);
  if (!file) return systemFailure(file.error(), {"open", pathText(path)});
  // Exactly n bytes from `at`; an error or an early end of the file fails.
  const auto readAt = [&file](uint64_t at, void* into, size_t n) {
    const auto got = file->readAt(at, into, n);
    return got && *got == n;
  };
  constexpr size_t dosSize = 64, lfanewAt = 0x3C, ntSize = 24, sectionSize = 40;
  uint8_t dos[dosSize], nt[ntSize], magic[2];
  bool ok = readAt(0, dos, dosSize) && dos[0] == 'M' && dos[1] == 'Z';
  const uint64_t ntAt = ok ? le32(dos + lfanewAt) : 0;
  ok = ok && readAt(ntAt, nt, ntSize) && std::memcmp(nt, "PE\0\0", 4) == 0;
  const uint16_t sections = ok ? le16(nt + 6) : 0, optionalSize = ok ? le16(nt + 20) : 0;
  const uint64_t optionalAt = ntAt + ntSize;
  if (ok && optionalSize > 0) {
    const uint16_t m = optionalSize >= 2 && readAt(optionalAt, magic, 2) ? le16(magic) : 0;
    // PE32 or PE32+, and the whole optional header present.
    ok = (m == 0x10B || m == 0x20B) && readAt(optionalAt + optionalSize - 1, magic, 1);
  }
  if (ok && sections > 0) ok = readAt(optionalAt + optionalSize + uint64_t(sections) * sectionSize - 1, magic, 1);
  file->close();
  if (!ok) return fail(errNotImage);
  return imageHeader{le16(nt + 4), le16(nt + 22)};
}

// ---- Staging directory ----

result<fs::path> makeStaging(const fs::path& parent) {
  for (int attempt = 0; attempt < stagingTries; ++attempt) {
    unsigned char random[stagingRandom];
    if (RAND_bytes(random, sizeof random) != 1) break;
    const fs::path dir = parent / (std::string(stagingPrefix) + hexText(random, sizeof random));
    std::error_code ec;
    if (fs::create_directory(dir, ec)) {
      fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
      return dir;
    }
    if (ec) break;  // anything but a name already taken
  }
  return fail(errNotWritable);
}

// A name makeStaging gives: the prefix and the random suffix in lower-case hex.
bool isStagingName(std::string_view name) {
  if (!name.starts_with(stagingPrefix)) return false;
  const std::string_view suffix = name.substr(stagingPrefix.size());
  return suffix.size() == 2 * stagingRandom &&
         std::ranges::all_of(suffix, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Staging directories that earlier attempts left beside the executable: a
// process that ended during its download leaves up to a whole package there.
// Only one copy of the program runs, so none of them is in use. One that
// holds previous.exe is an earlier update's way back (or, after a failed
// restore, the original the user was pointed to) and stays. Whatever cannot
// be removed stays, as before.
void removeLeftovers(const fs::path& parent) {
  std::vector<fs::path> leftovers;
  std::error_code ec;
  for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code typeError;
    // A link of that name is not one this program made.
    if (it->symlink_status(typeError).type() == fs::file_type::directory &&
        isStagingName(pathText(it->path().filename())) && !fs::exists(it->path() / previousName, typeError))
      leftovers.push_back(it->path());
  }
  for (const fs::path& dir : leftovers) fs::remove_all(dir, ec);
}

}  // namespace

result<> verifyPackage(const releaseAsset& asset, bodyStream& source, openFile& destination) {
  using ctxPtr = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;
  ctxPtr sha(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!sha || EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr) != 1) return fail(errMismatch);
  std::vector<char> chunk(copyChunk);
  // One byte past the size tells a body that is too long.
  const int64_t wanted = std::max<int64_t>(asset.Size, 0);
  int64_t moved = 0;
  for (int64_t room = wanted + 1; room > 0;) {
    result<size_t> n = source.read(chunk.data(), size_t(std::min<int64_t>(room, int64_t(chunk.size()))));
    if (!n) return fail(errMismatch);
    if (*n == 0) break;
    if (destination.writeAll(chunk.data(), *n) || EVP_DigestUpdate(sha.get(), chunk.data(), *n) != 1)
      return fail(errMismatch);
    moved += int64_t(*n);
    room -= int64_t(*n);
  }
  unsigned char digest[32];
  unsigned int digestSize = 0;
  if (moved != asset.Size || EVP_DigestFinal_ex(sha.get(), digest, &digestSize) != 1 || digestSize != sizeof digest)
    return fail(errMismatch);
  if ("sha256:" + hexText(digest, sizeof digest) != asset.Digest) return fail(errMismatch);
  return {};
}

result<fs::path> savePackage(const upgrade& offer, const fs::path& directory, body source) {
  const fs::path path = directory / offer.file.Name;
  auto file = openFile::createNew(path);
  if (!file) return systemFailure(file.error(), {"open", pathText(path)});
  result<> verified = verifyPackage(offer.file, *source, *file);
  const std::error_code closeError = file->close();
  if (!verified || closeError) {
    removeFile(path);
    if (!verified) return std::unexpected(verified.error());
    return systemFailure(closeError, {"close", pathText(path)});
  }
  return path;
}

result<fs::path> downloadWith(const upgrade& offer, const fs::path& directory, const fetchFn& fetch,
                              const releaseHosts& hosts) {
  std::vector<std::string> candidates;
  if (offer.file.ID > 0) candidates.push_back(assetPrefix(hosts) + std::to_string(offer.file.ID));
  candidates.push_back(directAddress(hosts, offer));
  error last;
  for (const std::string& address : candidates) {
    result<body> response = fetch(address, attemptLimit);
    if (!response) {
      last = response.error();
      continue;
    }
    result<fs::path> saved = savePackage(offer, directory, std::move(*response));
    if (saved) return saved;
    last = saved.error();
  }
  return std::unexpected(last);
}

result<fs::path> download(const upgrade& offer, const fs::path& directory, const releaseHosts& hosts) {
  return downloadWith(
      offer, directory,
      [&hosts](const std::string& url, std::chrono::milliseconds limit) { return getRelease(url, limit, hosts); },
      hosts);
}

result<> checkImage(const fs::path& package) {
  result<imageHeader> image = readImage(package);
  if (!image) return std::unexpected(image.error());
  if (image->machine != machineAmd64 || (image->characteristics & characteristicDll) != 0) return fail(errNotX64);
  return {};
}

result<> stagePackage(const fs::path& directory, const fs::path& package) {
  if (result<> image = checkImage(package); !image) return image;
  const fs::path next = directory / nextName;
  if (const std::error_code ec = moveFile(package, next))
    return systemFailure(ec, {"rename", pathText(package), pathText(next)});
  return {};
}

result<> installStaged(const fs::path& directory, const fs::path& exe, const startFn& start) {
  const fs::path previous = directory / previousName;
  if (const std::error_code ec = moveFile(exe, previous))
    return systemFailure(ec, {"rename", pathText(exe), pathText(previous)});
  // The new version in place and started: done. Otherwise the old one goes back.
  if (const std::error_code ec = moveFile(directory / nextName, exe); !ec && start(exe, afterUpdateArg)) return {};
  if (const std::error_code ec = moveFile(previous, exe)) return fail(errStranded + pathText(previous));
  return fail(errRestored);
}

result<replacement> prepareUpdate(const upgrade& offer, const updateDeps& deps) {
  result<fs::path> exe = deps.exePath();
  if (!exe) return std::unexpected(exe.error());
  removeLeftovers(exe->parent_path());
  result<fs::path> staging = makeStaging(exe->parent_path());
  if (!staging) return std::unexpected(staging.error());
  result<fs::path> package = download(offer, *staging, deps.hosts);
  result<> staged = package ? stagePackage(*staging, *package) : result<>(std::unexpected(package.error()));
  if (!staged) {
    std::error_code ignored;
    fs::remove_all(*staging, ignored);
    return std::unexpected(staged.error());
  }
  return replacement{*staging, [directory = *staging, exe = *exe, start = deps.start] {
                       return installStaged(directory, exe, start);
                     }};
}

}  // namespace quillmere
