// The codes of keys and buttons that the engine keeps track of, and the sets
// it keeps them in: keys 0..255, buttons 512..516.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace quillmere {

// A button's code is its number past buttonBase.
constexpr int32_t buttonBase = 512, buttonCount = 5;

class codeSet {
 public:
  static bool inRange(int32_t code) {
    return (code >= 0 && code < 256) || (code >= buttonBase && code < buttonBase + buttonCount);
  }
  bool has(int32_t code) const { return inRange(code) && bits_[slot(code)]; }
  void add(int32_t code) { if (inRange(code)) { count_ += !bits_[slot(code)]; bits_[slot(code)] = true; } }
  void remove(int32_t code) { if (inRange(code)) { count_ -= bits_[slot(code)]; bits_[slot(code)] = false; } }
  bool empty() const { return count_ == 0; }
  void clear() { bits_ = {}; count_ = 0; }
  void add(const codeSet& other) {
    for (int32_t code : all) if (other.has(code)) add(code);
  }
  // Every code a set can hold, keys first, in ascending order: walked with
  // has(), so that callers stay plain code the lock analysis can follow.
  static constexpr std::array<int32_t, 256 + buttonCount> all = [] {
    std::array<int32_t, 256 + buttonCount> codes{};
    for (int32_t code = 0; code < 256; ++code) codes[size_t(code)] = code;
    for (int32_t code = buttonBase; code < buttonBase + buttonCount; ++code)
      codes[size_t(code - buttonBase + 256)] = code;
    return codes;
  }();

 private:
  static size_t slot(int32_t code) { return code < 256 ? size_t(code) : size_t(code - buttonBase + 256); }
  std::array<bool, 256 + buttonCount> bits_{};
  int count_ = 0;
};

// Keys whose press was withheld; `forwarded` says whether their further
// events still go to the peer.
class swallowedSet {
 public:
  bool has(int32_t code) const { return present_.has(code); }
  bool forwarded(int32_t code) const { return forwarded_.has(code); }
  void enter(int32_t code, bool forward) {
    present_.add(code);
    if (forward) forwarded_.add(code); else forwarded_.remove(code);
  }
  void erase(int32_t code) { present_.remove(code); forwarded_.remove(code); }
  void stopForwarding() { forwarded_.clear(); }
  bool empty() const { return present_.empty(); }
  void clear() { present_.clear(); forwarded_.clear(); }
  const codeSet& forwardedCodes() const { return forwarded_; }

 private:
  codeSet present_;
  codeSet forwarded_;
};

}  // namespace quillmere
