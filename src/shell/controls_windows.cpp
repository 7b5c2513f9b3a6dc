// The main window's control table, in creation and Tab order, and the
// control button's two captions.
#include "shell/window_windows.h"

#include <string>

#include "pointer/pointer.h"

namespace quillmere {

namespace {

constexpr std::string_view controlLocal = "控制 Mac   F8";
constexpr std::string_view controlBack = "切回 Windows   F8";
constexpr size_t codeLength = 6;

// How a row of the control table is made: with label, with btn, or with
// child and the row's own class and style.
enum class madeBy : uint8_t { label, button, child };

std::string hostText(const Config& cfg) { return cfg.Host; }
std::string codeText(const Config& cfg) { return cfg.Secret; }
std::string speedText(const Config& cfg) { return std::to_string(speedValue(cfg.PointerSpeed)) + "%"; }

constexpr WORD id(windowCommand c) { return WORD(c); }

}  // namespace

// One child control of the main window, at 96 dpi.
struct shellWindow::controlRow {
  madeBy how;
  std::string_view text;
  int id;
  int x, y, w, h;
  const wchar_t* cls = nullptr;  // madeBy::child only
  DWORD style = 0;               // madeBy::child only
  HWND shellWindow::*kept = nullptr;  // where the window keeps the control, if it does
  bool bold = false;
  // The text from the settings, in place of `text`.
  std::string (*fromSettings)(const Config& cfg) = nullptr;
};

// In creation order, which is also the Tab order.
const shellWindow::controlRow shellWindow::controlTable[] = {
    {madeBy::label, "正在启动…", 0, 24, 20, 458, 36, nullptr, 0, &shellWindow::statusLabel_, true},
    {madeBy::label, "跨屏方向在 Mac 上设置。按 F8 也可手动切换。", 0, 24, 64, 465, 26},
    {madeBy::label, "Mac 局域网地址", 0, 24, 113, 152, 26},
    {madeBy::child, "", 201, 179, 108, 300, 30, L"EDIT", WS_BORDER | WS_TABSTOP | ES_AUTOHSCROLL,
     &shellWindow::hostField_, false, hostText},
    {madeBy::label, "6 位数字配对码", 0, 24, 159, 150, 26},
    {madeBy::child, "", 202, 179, 154, 300, 30, L"EDIT",
     WS_BORDER | WS_TABSTOP | ES_NUMBER | ES_PASSWORD | ES_AUTOHSCROLL, &shellWindow::codeField_, false, codeText},
    {madeBy::child, "显示配对码", id(windowCommand::cmdShowCode), 179, 192, 140, 30, L"BUTTON",
     WS_TABSTOP | BS_AUTOCHECKBOX, &shellWindow::showCodeBox_},
    {madeBy::button, "保存并连接", id(windowCommand::cmdConnect), 345, 190, 134, 34},
    {madeBy::button, controlLocal, id(windowCommand::cmdToggle), 24, 252, 174, 34, nullptr, 0,
     &shellWindow::controlButton_},
    {madeBy::button, "返回本机", id(windowCommand::cmdRestore), 211, 252, 123, 34},
    {madeBy::button, "退出", id(windowCommand::cmdExit), 347, 252, 132, 34},
    {madeBy::label, "Mac 指针速度", 0, 24, 310, 146, 25},
    {madeBy::button, "−", id(windowCommand::cmdSlower), 179, 303, 48, 34},
    {madeBy::child, "", 0, 233, 310, 72, 25, L"STATIC", SS_CENTER, &shellWindow::speedLabel_, false, speedText},
    {madeBy::button, "＋", id(windowCommand::cmdFaster), 311, 303, 48, 34},
    {madeBy::label, "", 0, 380, 310, 106, 25, nullptr, 0, &shellWindow::routeLabel_},
    {madeBy::label, "紧急返回本机    Ctrl + Alt + Esc", 0, 24, 357, 310, 24},
    {madeBy::button, "检查更新", id(windowCommand::cmdCheckUpdate), 347, 350, 132, 34, nullptr, 0,
     &shellWindow::updateButton_},
    {madeBy::label, "关闭窗口后继续运行，点击系统托盘图标重新打开。", 0, 24, 393, 470, 27},
};

void shellWindow::makeControls(const Config& cfg) {
  for (const controlRow& row : controlTable) {
    const std::string text = row.fromSettings ? row.fromSettings(cfg) : std::string(row.text);
    HFONT font = row.bold ? boldFont_.get() : normalFont_.get();
    HWND made = row.how == madeBy::label    ? label(text, row.x, row.y, row.w, row.h, font)
                : row.how == madeBy::button ? btn(text, row.id, row.x, row.y, row.w, row.h)
                                            : child(row.cls, text, row.id, row.x, row.y, row.w, row.h, row.style, font);
    if (row.kept) this->*row.kept = made;
  }
  SendMessageW(codeField_, EM_LIMITTEXT, codeLength, 0);
}

void shellWindow::showMode(controlMode mode) const {
  set(controlButton_, mode == modeSending ? controlBack : controlLocal);
  EnableWindow(controlButton_, mode != modeIdle);
}

}  // namespace quillmere
