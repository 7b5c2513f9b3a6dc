// A fuzz target's input read as a script: a byte at a time, zeros once it has
// run out, so that every input is a whole script.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

class script {
 public:
  script(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool more() const { return at_ < size_; }
  uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
  // Eight bytes, most significant first.
  int64_t number() {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = v << 8 | byte();
    return int64_t(v);
  }
  // The bytes not yet read, for a harness that hands them on as they are.
  std::span<const uint8_t> rest() const { return {data_ + at_, size_ - at_}; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};
