// The resources built into the program: the icon group 2 with its five PNG
// images and what they show, the manifest and the common controls it
// selects, and no version block.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <cwctype>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "version/version.h"

namespace {

constexpr WORD english = MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US);

// The built program, with the backslashes Windows file names want.
std::wstring programPath() {
  std::wstring path;
  for (const char* c = QUILLMERE_EXE; *c; ++c) path += *c == '/' ? L'\\' : wchar_t(*c);
  return path;
}

// The program opened as data: its resources without running it.
class ProgramResources : public testing::Test {
 protected:
  void SetUp() override {
    module_ = LoadLibraryExW(programPath().c_str(), nullptr,
                             LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    ASSERT_NE(module_, nullptr) << "cannot open " << QUILLMERE_EXE;
  }
  void TearDown() override {
    if (module_) FreeLibrary(module_);
  }
  // The bytes of one resource, empty when it is missing.
  std::string resource(const wchar_t* type, int id, WORD lang) const {
    HRSRC r = FindResourceExW(module_, type, MAKEINTRESOURCEW(id), lang);
    if (!r) return {};
    const void* p = LockResource(LoadResource(module_, r));
    return std::string(static_cast<const char*>(p), SizeofResource(module_, r));
  }
  HMODULE module_ = nullptr;
};

#pragma pack(push, 2)
struct groupEntry {  // GRPICONDIRENTRY
  BYTE width, height, colours, reserved;
  WORD planes, bits;
  DWORD bytes;
  WORD id;
};
#pragma pack(pop)

std::vector<groupEntry> entries(const std::string& group) {
  std::vector<groupEntry> out;
  if (group.size() < 6) return out;
  WORD count;
  std::memcpy(&count, group.data() + 4, 2);
  for (size_t i = 0; i < count && 6 + (i + 1) * sizeof(groupEntry) <= group.size(); ++i) {
    groupEntry e;
    std::memcpy(&e, group.data() + 6 + i * sizeof e, sizeof e);
    out.push_back(e);
  }
  return out;
}

TEST_F(ProgramResources, IconGroupTwoHoldsFivePngImagesInEnglish) {
  const std::string group = resource(RT_GROUP_ICON, 2, english);
  ASSERT_FALSE(group.empty()) << "no icon group 2 in language 1033";
  const auto list = entries(group);
  ASSERT_EQ(list.size(), 5u);
  const int sizes[] = {16, 32, 64, 128, 256};
  for (size_t i = 0; i < list.size(); ++i) {
    SCOPED_TRACE(sizes[i]);
    EXPECT_EQ(list[i].width, BYTE(sizes[i] & 0xFF));  // 0 stands for 256
    EXPECT_EQ(list[i].height, BYTE(sizes[i] & 0xFF));
    EXPECT_EQ(list[i].bits, 32);
    const std::string image = resource(RT_ICON, list[i].id, english);
    ASSERT_EQ(image.size(), list[i].bytes);
    ASSERT_GE(image.size(), 26u);
    EXPECT_EQ(image.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    // IHDR: width, height, bit depth 8, colour type 6 (RGBA).
    auto be32 = [&](size_t at) {
      return uint32_t(uint8_t(image[at])) << 24 | uint32_t(uint8_t(image[at + 1])) << 16 |
             uint32_t(uint8_t(image[at + 2])) << 8 | uint8_t(image[at + 3]);
    };
    EXPECT_EQ(be32(16), uint32_t(sizes[i]));
    EXPECT_EQ(be32(20), uint32_t(sizes[i]));
    EXPECT_EQ(image[24], 8);
    EXPECT_EQ(image[25], 6);
  }
}

TEST_F(ProgramResources, ManifestIsTheGeneratedOneWithTheProgramsVersion) {
  std::ifstream f(QUILLMERE_MANIFEST, std::ios::binary);
  ASSERT_TRUE(f) << "cannot read the generated manifest";
  const std::string generated{std::istreambuf_iterator<char>(f), {}};
  const std::string built = resource(RT_MANIFEST, 1, english);
  EXPECT_EQ(built, generated);
  const std::string identity = "<assemblyIdentity version=\"" + std::string(quillmere::version) +
                               ".0\" processorArchitecture=\"*\" name=\"Quillmere.Desktop\" type=\"win32\"/>";
  EXPECT_NE(built.find(identity), std::string::npos) << built;
}

// Whether LoadLibrary gives the side-by-side common controls of version 6 in
// the active context (its file sits in that assembly's directory; Wine's
// copy reports version 5 through DllGetVersion all the same).
bool commonControlsSix() {
  HMODULE m = LoadLibraryW(L"comctl32.dll");
  if (!m) return false;
  wchar_t file[MAX_PATH] = {};
  GetModuleFileNameW(m, file, MAX_PATH);
  FreeLibrary(m);
  std::wstring lower(file);
  for (wchar_t& c : lower) c = towlower(c);
  return lower.find(L"microsoft.windows.common-controls_6595b64144ccf1df_6.") != std::wstring::npos;
}

TEST_F(ProgramResources, ManifestSelectsCommonControlsSix) {
  const std::wstring path = programPath();
  ACTCTXW ctx{};
  ctx.cbSize = sizeof ctx;
  ctx.dwFlags = ACTCTX_FLAG_RESOURCE_NAME_VALID;
  ctx.lpSource = path.c_str();
  ctx.lpResourceName = MAKEINTRESOURCEW(1);
  HANDLE h = CreateActCtxW(&ctx);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << "the system rejects the manifest: " << GetLastError();
  EXPECT_FALSE(commonControlsSix()) << "this test program itself should not select version 6";
  ULONG_PTR cookie = 0;
  ASSERT_TRUE(ActivateActCtx(h, &cookie));
  EXPECT_TRUE(commonControlsSix());
  DeactivateActCtx(0, cookie);
  ReleaseActCtx(h);
}

BOOL CALLBACK countName(HMODULE, LPCWSTR, LPWSTR, LONG_PTR n) {
  ++*reinterpret_cast<int*>(n);
  return TRUE;
}

TEST_F(ProgramResources, CarriesNoVersionBlock) {
  int versions = 0;
  EnumResourceNamesW(module_, RT_VERSION, countName, reinterpret_cast<LONG_PTR>(&versions));
  EXPECT_EQ(versions, 0);
}

// ---- The picture, as Windows decodes it ---------------------------------------------

struct bgra {
  BYTE b, g, r, a;
};

// The image of the given size, decoded by the system, rows top-down.
std::vector<bgra> pixels(HMODULE module, int size) {
  HICON icon = static_cast<HICON>(LoadImageW(module, MAKEINTRESOURCEW(2), IMAGE_ICON, size, size, 0));
  if (!icon) return {};
  ICONINFO info{};
  GetIconInfo(icon, &info);
  std::vector<bgra> out(size_t(size) * size);
  BITMAPINFO bi{};
  bi.bmiHeader = {sizeof(BITMAPINFOHEADER), size, -size, 1, 32, BI_RGB, 0, 0, 0, 0, 0};
  HDC dc = GetDC(nullptr);
  const int rows = GetDIBits(dc, info.hbmColor, 0, UINT(size), out.data(), &bi, DIB_RGB_COLORS);
  ReleaseDC(nullptr, dc);
  DeleteObject(info.hbmColor);
  DeleteObject(info.hbmMask);
  DestroyIcon(icon);
  if (rows != size) return {};
  return out;
}

enum class looks { clear, darkBlue, mint, white };

looks classify(bgra p) {
  if (p.a < 64) return looks::clear;
  if (p.r > 200 && p.g > 200 && p.b > 200) return looks::white;
  if (p.g > 160 && p.g > p.r + 60 && p.g > p.b + 20) return looks::mint;
  if (p.b > p.r + 40 && p.b > p.g && p.b < 200 && p.r < 80) return looks::darkBlue;
  return looks::clear;  // anything else counts as wrong below
}

struct spot {
  double x, y;  // fractions of the side
  looks want;
};

// The upper arrow's head lies on the right, the lower one's on the left;
// the shafts cross the middle.
const spot picture[] = {
    {0.02, 0.02, looks::clear},    {0.98, 0.98, looks::clear},
    {0.50, 0.50, looks::darkBlue}, {0.10, 0.34, looks::darkBlue},
    {0.50, 0.34, looks::mint},     {0.60, 0.23, looks::mint},   {0.28, 0.23, looks::darkBlue},
    {0.50, 0.66, looks::white},    {0.40, 0.77, looks::white},  {0.72, 0.77, looks::darkBlue},
};

class IconPicture : public ProgramResources, public testing::WithParamInterface<int> {};

TEST_P(IconPicture, ShowsMintRightArrowAboveWhiteLeftArrowOnDarkBlue) {
  const int size = GetParam();
  const auto px = pixels(module_, size);
  ASSERT_EQ(px.size(), size_t(size) * size) << "the system could not decode the image";
  for (const spot& s : picture) {
    const int x = int(s.x * size), y = int(s.y * size);
    const bgra p = px[size_t(y) * size + x];
    EXPECT_EQ(int(classify(p)), int(s.want))
        << "at (" << x << ", " << y << "): rgba " << int(p.r) << ',' << int(p.g) << ','
        << int(p.b) << ',' << int(p.a);
  }
}

INSTANTIATE_TEST_SUITE_P(sizes, IconPicture, testing::Values(16, 32, 64, 128, 256));

}  // namespace
