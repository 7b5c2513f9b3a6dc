// The update conversation's boxes on Windows.
#include "platform/utf16_windows.h"
#include "update/update_windows.h"

namespace quillmere {
namespace {

constexpr const char* dialogCaption = "Quillmere · 软件更新";
// The second button is the default, so pressing Enter at once answers No.
constexpr UINT askFlags = MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2;  // 0x124
constexpr UINT infoFlags = MB_ICONINFORMATION;                          // 0x40
static_assert(askFlags == 0x124 && infoFlags == 0x40);

}  // namespace

// Only IDYES gives true: an OK box returns IDOK and a failed call returns 0, so both count as no.
bool updateDialog(HWND owner, std::string_view text, bool ask) {
  return MessageBoxW(owner, str(text), str(dialogCaption), ask ? askFlags : infoFlags) == IDYES;
}

}  // namespace quillmere
