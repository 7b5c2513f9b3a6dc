// Owners of the shell's Win32 handles: each gives its handle back to the
// system when it is reset or destroyed, so no path out forgets one.
#pragma once

#include <windows.h>

namespace quillmere {

// One handle of type H, given back with `release`.
template <class H, auto release>
class ownedHandle {
 public:
  ownedHandle() = default;
  ~ownedHandle() { reset(); }
  ownedHandle(const ownedHandle&) = delete;
  ownedHandle& operator=(const ownedHandle&) = delete;

  // Gives the held handle back and holds `h` instead.
  void reset(H h = nullptr) {
    if (h_) release(h_);
    h_ = h;
  }
  H get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  H h_ = nullptr;
};

inline void deleteFont(HFONT font) { DeleteObject(font); }

inline void unhookEvent(HWINEVENTHOOK hook) { UnhookWinEvent(hook); }

using fontHandle = ownedHandle<HFONT, deleteFont>;
using eventHookHandle = ownedHandle<HWINEVENTHOOK, unhookEvent>;

}  // namespace quillmere
