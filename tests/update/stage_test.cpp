// Staging and replacement: the PE check, the staging directory next to the
// executable, and the swap of executables with its way back.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "support/https_server.h"
#include "support/update_fixture.h"
#include "update/package.h"

namespace quillmere {
namespace {

namespace fs = std::filesystem;
using test_support::peImage;
using test_support::readFile;
using test_support::scratchDir;
using test_support::writeFile;

// For bytes whose headers do not form a complete PE image.
const char* const errNotImage = "安装包不是有效的 Windows 程序";
// For an image that is well formed but meant for another processor, or is a DLL instead of a
// program.
const char* const errNotX64 = "安装包不是 Windows x64 程序";
const std::string directPath = "/norvak/Quillmere/releases/download/v1.4.0/Quillmere-1.4.0.exe";

// The iterator's order is unspecified, so names are sorted to compare with fixed lists. Expected
// lists must follow byte order, in which ".Quillmere-update-..." precedes "Quillmere.exe".
std::vector<std::string> names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(dir)) out.push_back(entry.path().filename().string());
  std::ranges::sort(out);
  return out;
}

// ---- stagePackage ----

TEST(StagePackage, AcceptsAnX64ProgramAsNextExe) {
  scratchDir dir;
  const std::string image = peImage(test_support::machineAmd64, test_support::imageExecutable);
  writeFile(dir / "Quillmere-1.4.0.exe", image);
  ASSERT_TRUE(stagePackage(dir.path(), dir / "Quillmere-1.4.0.exe").has_value());
  // The package's own name is gone, so staging renames the download and leaves no second copy
  // beside it.
  EXPECT_EQ(names(dir.path()), std::vector<std::string>{"next.exe"});
  EXPECT_TRUE(readFile(dir / "next.exe") == image);
}

// Takes the image by value, so `good` stays intact for the other rows. As many bytes are replaced
// as are put in, which keeps the length and every later offset unchanged.
std::string patched(std::string image, size_t at, std::string_view bytes) {
  image.replace(at, bytes.size(), bytes);
  return image;
}

TEST(StagePackage, RefusesWhatIsNotAnX64Program) {
  const std::string good = peImage(test_support::machineAmd64, test_support::imageExecutable);
  // The PE signature sits at 0x80. Its 4 bytes and the 20 of the COFF header put the optional
  // header at 152; 240 bytes of that and one section entry of 40 make the table end at 432. These
  // offsets describe what peImage builds, so a change of its layout has to be followed here.
  constexpr size_t ntAt = 0x80, optionalAt = ntAt + 24, sectionsEnd = optionalAt + 0xF0 + 40;
  struct row {
    const char* name;
    std::string bytes;
    const char* err;
  };
  // Rows with zero bytes give their length explicitly, because a string built from a plain literal
  // would stop at the first zero. The first three rows are sound images with the wrong machine or
  // kind, so they test the second error text; the rest break the structure at successive depths.
  const row rows[] = {
      {"i386", peImage(test_support::machineI386, test_support::imageExecutable), errNotX64},
      {"arm64", peImage(test_support::machineArm64, test_support::imageExecutable), errNotX64},
      {"x64 DLL", peImage(test_support::machineAmd64, test_support::imageExecutable | test_support::imageDll), errNotX64},
      {"empty", "", errNotImage},
      {"text", "#!/bin/sh\necho hello\n", errNotImage},
      {"only MZ", "MZ", errNotImage},
      {"ZM", patched(good, 0, "ZM"), errNotImage},
      {"header offset past the end", patched(good, 0x3C, std::string("\xff\xff\x00\x00", 4)), errNotImage},
      {"wrong signature", patched(good, ntAt, std::string("PE\0\1", 4)), errNotImage},
      {"cut in the COFF header", good.substr(0, ntAt + 10), errNotImage},
      {"unknown optional header magic", patched(good, optionalAt, std::string("\x0b\x03", 2)), errNotImage},
      {"cut in the optional header", good.substr(0, optionalAt + 100), errNotImage},
      {"cut in the section table", good.substr(0, sectionsEnd - 1), errNotImage},
  };
  for (const row& r : rows) {
    // A new directory for each row, so a next.exe found below could only come from this row.
    scratchDir dir;
    writeFile(dir / "Quillmere-1.4.0.exe", r.bytes);
    result<> got = stagePackage(dir.path(), dir / "Quillmere-1.4.0.exe");
    ASSERT_FALSE(got.has_value()) << r.name;
    EXPECT_EQ(got.error().text, r.err) << r.name;
    // A refused package must not get the name that installStaged later puts in the executable's
    // place.
    EXPECT_FALSE(fs::exists(dir / "next.exe")) << r.name;
  }
  // The smallest accepted image ends with its section table.
  scratchDir dir;
  // Pairs with the row cut in the section table: 431 bytes are refused, these 432 are accepted, so
  // the bound is exact.
  writeFile(dir / "p.exe", good.substr(0, sectionsEnd));
  EXPECT_TRUE(stagePackage(dir.path(), dir / "p.exe").has_value());
}

// The package that cannot be opened names the failure that happened, so that
// the update dialog gives the right cause. (The tests run as root, so a
// denied access proves nothing here.)
TEST(StagePackage, APackageThatCannotBeOpenedGivesTheSystemsError) {
  scratchDir dir;
  writeFile(dir / "file", "x");
  // A symbolic link may be made before its target exists, so the two can point at each other and
  // opening either one loops.
  fs::create_symlink(dir / "loop-b", dir / "loop-a");
  fs::create_symlink(dir / "loop-a", dir / "loop-b");
  // The three causes are a missing file, a regular file used as a directory, and a loop of links.
  // The words are the C library's own messages, so they depend on its language and wording.
  const struct {
    fs::path package;
    const char* words;
  } rows[] = {
      {dir / "gone.exe", "No such file or directory"},
      {dir / "file" / "p.exe", "Not a directory"},
      {dir / "loop-a", "Too many levels of symbolic links"},
  };
  for (const auto& r : rows) {
    result<> got = stagePackage(dir.path(), r.package);
    ASSERT_FALSE(got.has_value()) << r.package;
    EXPECT_EQ(got.error().text, "open " + r.package.string() + ": " + r.words);
  }
}

// ---- installStaged ----

struct startCall {
  fs::path exe;
  std::string argument;
  std::string exeBytes;  // what the path held when it was started
};

class InstallStaged : public testing::Test {
 protected:
  // Sets up the state that staging leaves behind: the verified package as next.exe in its
  // directory, and the old program still in its place.
  void SetUp() override {
    fs::create_directory(staging);
    writeFile(exe, "old program");
    writeFile(staging / "next.exe", "new program");
  }

  // `also` runs after the call is recorded and before the outcome is returned. That is the moment
  // between the swap and a possible restore, so a test can change the disk exactly there.
  startFn recorder(bool ok, std::function<void()> also = {}) {
    return [this, ok, also](const fs::path& path, std::string_view argument) -> result<> {
      // Reads the file during the call. Read afterwards, it could not show that the new version
      // was already in place when the start was asked for.
      calls.push_back({path, std::string(argument), readFile(path)});
      if (also) also();
      if (!ok) return fail("CreateProcess failed");
      return {};
    };
  }

  scratchDir dir;
  fs::path exe = dir / "Quillmere.exe";
  fs::path staging = dir / ".Quillmere-update-test";
  std::vector<startCall> calls;
};

TEST_F(InstallStaged, SwapsAndStartsTheNewVersion) {
  ASSERT_TRUE(installStaged(staging, exe, recorder(true)).has_value());
  // Has to hold before calls[0] is used.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].exe, exe);
  EXPECT_EQ(calls[0].argument, "--after-update");
  EXPECT_EQ(calls[0].exeBytes, "new program");
  // Together with the listing below this shows two renames: the old program to previous.exe, then
  // next.exe to the executable's path, which leaves no next.exe behind.
  EXPECT_EQ(readFile(exe), "new program");
  // The old version stays in the staging directory.
  EXPECT_EQ(names(staging), std::vector<std::string>{"previous.exe"});
  EXPECT_EQ(readFile(staging / "previous.exe"), "old program");
}

TEST_F(InstallStaged, StartFailureRestoresTheOldVersion) {
  result<> got = installStaged(staging, exe, recorder(false));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text, "无法启动新版，原版已恢复");
  // A failed start is not tried again.
  EXPECT_EQ(calls.size(), 1u);
  EXPECT_EQ(readFile(exe), "old program");
  // The old program is moved back rather than copied, so its name in the staging directory is
  // gone.
  EXPECT_FALSE(fs::exists(staging / "previous.exe"));
}

TEST_F(InstallStaged, MissingNextExeRestoresWithoutStarting) {
  // The old program moves out first, so the missing next.exe is met when the executable's place is
  // already empty. That step has to be undone as well, and it reports the same text as a failed
  // start.
  fs::remove(staging / "next.exe");
  result<> got = installStaged(staging, exe, recorder(true));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text, "无法启动新版，原版已恢复");
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(readFile(exe), "old program");
}

TEST_F(InstallStaged, FailedRestoreNamesWhereTheOldVersionIs) {
  // A non-empty directory now stands where the executable was.
  auto block = [this] {
    // Runs inside the start call, when `exe` already holds the new program. A file cannot be
    // renamed onto a directory, so moving the old version back fails.
    fs::remove(exe);
    fs::create_directory(exe);
    writeFile(exe / "blocker", "x");
  };
  result<> got = installStaged(staging, exe, recorder(false, block));
  ASSERT_FALSE(got.has_value());
  // The message gives the full path because the old program now exists only there, and the user
  // has to fetch it by hand.
  EXPECT_EQ(got.error().text, "无法回退，原版位于 " + (staging / "previous.exe").string());
  EXPECT_EQ(readFile(staging / "previous.exe"), "old program");
}

TEST_F(InstallStaged, OldExecutableThatCannotMoveChangesNothing) {
  // With no executable the first rename fails, before anything has been changed.
  fs::remove(exe);
  result<> got = installStaged(staging, exe, recorder(true));
  ASSERT_FALSE(got.has_value());
  // Only the beginning is compared; the system's own reason follows the colon.
  EXPECT_TRUE(got.error().text.starts_with("rename " + exe.string() + " " + (staging / "previous.exe").string() + ": "))
      << got.error().text;
  EXPECT_TRUE(calls.empty());
  // The staged package stays where it was, and no previous.exe has appeared.
  EXPECT_EQ(names(staging), std::vector<std::string>{"next.exe"});
}

// ---- prepareUpdate ----

class PrepareUpdate : public testing::Test {
 protected:
  void SetUp() override { writeFile(exe, "old program"); }

  // The path is a parameter so that a test can place the executable where no staging directory can
  // be made.
  updateDeps deps(fs::path exePath) {
    updateDeps d;
    d.hosts = server.hosts();
    d.exePath = [exePath] { return result<fs::path>(exePath); };
    // Starts nothing and reports success, so the test can read from `started` which path and
    // argument the installer used.
    d.start = [this](const fs::path& path, std::string_view argument) -> result<> {
      started.push_back(path.string() + " " + std::string(argument));
      return {};
    };
    return d;
  }

  test_support::httpsServer server;
  scratchDir dir;
  fs::path exe = dir / "Quillmere.exe";
  std::vector<std::string> started;
};

TEST_F(PrepareUpdate, StagesNextToTheExecutableAndInstalls) {
  const std::string image = peImage(test_support::machineAmd64, test_support::imageExecutable, 200000);
  server.on(directPath, test_support::reply(200, image));
  result<replacement> prepared = prepareUpdate(test_support::offerFor(image, 0), deps(exe));
  ASSERT_TRUE(prepared.has_value()) << prepared.error().text;
  // The staging directory is a sibling of the executable, so the swap stays within one directory
  // tree and can be done by renaming.
  EXPECT_EQ(prepared->staging.parent_path(), dir.path());
  const std::string stagingName = prepared->staging.filename().string();
  EXPECT_TRUE(stagingName.starts_with(".Quillmere-update-")) << stagingName;
  // Something must follow the prefix, or two attempts would share one name.
  EXPECT_GT(stagingName.size(), std::string_view(".Quillmere-update-").size());
  // Exactly the owner's read, write and search rights, and none for the group or others, since
  // what lies here becomes the executable.
  EXPECT_EQ(fs::status(prepared->staging).permissions(), fs::perms::owner_all);
  EXPECT_EQ(names(prepared->staging), std::vector<std::string>{"next.exe"});
  // Preparing leaves the installed program as it is; only install() below replaces it.
  EXPECT_EQ(readFile(exe), "old program");

  ASSERT_TRUE(prepared->install().has_value());
  EXPECT_TRUE(readFile(exe) == image);
  EXPECT_EQ(readFile(prepared->staging / "previous.exe"), "old program");
  EXPECT_EQ(started, std::vector<std::string>{exe.string() + " --after-update"});
}

TEST_F(PrepareUpdate, EachStagingDirectoryIsNew) {
  const std::string image = peImage(test_support::machineAmd64, test_support::imageExecutable);
  server.on(directPath, test_support::reply(200, image));
  result<replacement> first = prepareUpdate(test_support::offerFor(image, 0), deps(exe));
  result<replacement> second = prepareUpdate(test_support::offerFor(image, 0), deps(exe));
  ASSERT_TRUE(first.has_value() && second.has_value());
  // Only the names are compared, because the second call may already have cleared the first
  // directory away as a leftover.
  EXPECT_NE(first->staging, second->staging);
}

// What earlier attempts left goes at the start of the next one: a download
// cut short by the end of the process, and an earlier update's old version.
// Nothing else beside the executable is touched, however close its name.
TEST_F(PrepareUpdate, RemovesLeftoverStagingDirectoriesOnly) {
  const std::string image = peImage(test_support::machineAmd64, test_support::imageExecutable);
  server.on(directPath, test_support::reply(200, image));
  // The suffix is 12 lower-case hexadecimal digits, the form a directory must have to count as a
  // leftover.
  const fs::path interrupted = dir / ".Quillmere-update-0123456789ab";
  fs::create_directory(interrupted);
  writeFile(interrupted / "Quillmere-1.4.0.exe", "half a package");
  const fs::path unfinished = dir / ".Quillmere-update-a1b2c3d4e5f6";
  // A subdirectory with a file in it, so the clean-up has to remove whole trees. A staged next.exe
  // does not protect its directory either.
  fs::create_directories(unfinished / "inside");
  writeFile(unfinished / "next.exe", "a staged package");
  writeFile(unfinished / "inside" / "file", "x");
  // An earlier update's way back, or the original after a failed restore.
  const fs::path wayBack = dir / ".Quillmere-update-0a0b0c0d0e0f";
  fs::create_directory(wayBack);
  // This file is what keeps the directory: its name fits as well as the two above, but it may hold
  // the only copy of an earlier program, so it appears in `kept` and is read again at the end.
  writeFile(wayBack / "previous.exe", "older program");
  // Each name breaks the form in one way: 11 digits, 13 digits, capitals, a letter beyond f, a
  // word, no suffix at all, a small q, no leading dot, and a character in front.
  const std::vector<std::string> nearMisses = {".Quillmere-update-0123456789a",
                                               ".Quillmere-update-0123456789abc",
                                               ".Quillmere-update-0123456789AB",
                                               ".Quillmere-update-0123456789ag",
                                               ".Quillmere-update-test",
                                               ".Quillmere-update-",
                                               ".quillmere-update-0123456789ab",
                                               "Quillmere-update-0123456789ab",
                                               "x.Quillmere-update-0123456789ab"};
  for (const std::string& name : nearMisses) {
    fs::create_directory(dir / name);
    // A file in each, so the check below can tell an untouched directory from one that was emptied
    // or made again.
    writeFile(dir / name / "mine", "user's");
  }
  // A file and a link that carry the exact naming are not directories this
  // program made; the link's target stays too.
  writeFile(dir / ".Quillmere-update-fedcba987654", "a file");
  scratchDir elsewhere;
  writeFile(elsewhere / "keep", "user's");
  // Points out of the scratch directory. A clean-up that followed the link would empty the other
  // directory, which the check on "keep" would show.
  fs::create_directory_symlink(elsewhere.path(), dir / ".Quillmere-update-00000000abcd");
  std::vector<std::string> kept = nearMisses;
  kept.insert(kept.end(), {"Quillmere.exe", ".Quillmere-update-fedcba987654", ".Quillmere-update-00000000abcd",
                           ".Quillmere-update-0a0b0c0d0e0f"});

  result<replacement> prepared = prepareUpdate(test_support::offerFor(image, 0), deps(exe));
  ASSERT_TRUE(prepared.has_value()) << prepared.error().text;
  // The new directory's name is known only now, so it is added after the call and the list is then
  // sorted to match names().
  kept.push_back(prepared->staging.filename().string());
  std::ranges::sort(kept);
  // Comparing the whole listing covers both directions: the two leftovers are gone, and everything
  // else beside the executable is still there.
  EXPECT_EQ(names(dir.path()), kept);
  for (const std::string& name : nearMisses) EXPECT_EQ(names(dir / name), std::vector<std::string>{"mine"}) << name;
  EXPECT_EQ(readFile(elsewhere / "keep"), "user's");
  EXPECT_EQ(readFile(wayBack / "previous.exe"), "older program");
  EXPECT_EQ(names(prepared->staging), std::vector<std::string>{"next.exe"});
}

TEST_F(PrepareUpdate, FailuresLeaveNoStagingDirectory) {
  const std::string x64 = peImage(test_support::machineAmd64, test_support::imageExecutable);
  const std::string i386 = peImage(test_support::machineI386, test_support::imageExecutable);
  const std::string arm64 = peImage(test_support::machineArm64, test_support::imageExecutable);
  const std::string dll = peImage(test_support::machineAmd64, test_support::imageExecutable | test_support::imageDll);
  // `published` sets the digest that the offer promises and `answer` what the server sends. Where
  // they agree, the download is verified and the refusal comes from the PE check. The digest row
  // offers the x64 image and sends the i386 one, and expects the digest text, so verification must
  // come before the look at the machine type.
  struct row {
    const char* name;
    std::string published;  // what the offer describes
    test_support::route answer;
    const char* err;
  };
  const row rows[] = {
      {"i386", i386, test_support::reply(200, i386), errNotX64},
      {"arm64", arm64, test_support::reply(200, arm64), errNotX64},
      {"x64 DLL", dll, test_support::reply(200, dll), errNotX64},
      {"garbage", "garbage", test_support::reply(200, "garbage"), errNotImage},
      {"digest mismatch", x64, test_support::reply(200, i386), "下载不完整或 SHA-256 不匹配，已取消更新"},
      {"not found", x64, test_support::reply(404), "GitHub 返回 404，请稍后再试"},
  };
  for (const row& r : rows) {
    server.on(directPath, r.answer);
    result<replacement> prepared = prepareUpdate(test_support::offerFor(r.published, 0), deps(exe));
    ASSERT_FALSE(prepared.has_value()) << r.name;
    EXPECT_EQ(prepared.error().text, r.err) << r.name;
    // The staging directory made for the attempt is removed whether the download, the digest or
    // the image check failed.
    EXPECT_EQ(names(dir.path()), std::vector<std::string>{"Quillmere.exe"}) << r.name;
  }
  EXPECT_TRUE(started.empty());
}

TEST_F(PrepareUpdate, NoExecutablePathOrNoWritableDirectory) {
  const std::string image = peImage(test_support::machineAmd64, test_support::imageExecutable);
  server.on(directPath, test_support::reply(200, image));
  updateDeps unknown = deps(exe);
  // The reason for the missing path must reach the caller word for word.
  unknown.exePath = [] { return result<fs::path>(fail("readlink /proc/self/exe: No such file or directory")); };
  result<replacement> got = prepareUpdate(test_support::offerFor(image, 0), unknown);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text, "readlink /proc/self/exe: No such file or directory");

  // The parent directory does not exist, so no staging directory can be made; this gets the same
  // text as a directory without write access.
  got = prepareUpdate(test_support::offerFor(image, 0), deps(dir / "missing" / "Quillmere.exe"));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text, "当前目录不可写，请将 Quillmere 放到自己可写的应用目录再试");

  EXPECT_EQ(names(dir.path()), std::vector<std::string>{"Quillmere.exe"});
  // Covers both attempts: path and directory are settled before the network is used, so a hopeless
  // update costs no download.
  EXPECT_TRUE(server.requests().empty());
}

// Root writes into read-only directories, so the read-only row runs only
// without it; no one can make a directory inside a regular file.
TEST_F(PrepareUpdate, ADirectoryThatTakesNoStagingIsNotWritable) {
  const std::string image = peImage(test_support::machineAmd64, test_support::imageExecutable);
  server.on(directPath, test_support::reply(200, image));
  const fs::path file = dir / "Quillmere";
  // An empty regular file stands where the second row's path needs a directory.
  writeFile(file, "");
  const struct {
    const char* name;
    fs::path exePath;
    bool readOnly;
  } rows[] = {
      {"a read-only directory", exe, true},
      {"a regular file as the directory", file / "Quillmere.exe", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    if (r.readOnly && ::geteuid() == 0) continue;
    // Reading and searching stay allowed, so only the creation of new entries is refused.
    if (r.readOnly) fs::permissions(dir.path(), fs::perms::owner_read | fs::perms::owner_exec);
    result<replacement> got = prepareUpdate(test_support::offerFor(image, 0), deps(r.exePath));
    // Comes before the assertions, because one that fails leaves the test at once and the scratch
    // directory would stay read-only. For the second row it changes nothing that matters.
    fs::permissions(dir.path(), fs::perms::owner_all);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text, "当前目录不可写，请将 Quillmere 放到自己可写的应用目录再试");
    // Neither row may leave a staging directory behind; the shorter name sorts first.
    EXPECT_EQ(names(dir.path()), (std::vector<std::string>{"Quillmere", "Quillmere.exe"}));
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST(InstalledPath, IsThisTestProgram) {
  result<fs::path> exe = installedPath();
  ASSERT_TRUE(exe.has_value()) << exe.error().text;
  EXPECT_TRUE(exe->is_absolute());
  // Ties the test to the name of the built program, so renaming the test binary means changing
  // this text.
  EXPECT_EQ(exe->filename(), "stage_test");
}

}  // namespace
}  // namespace quillmere
