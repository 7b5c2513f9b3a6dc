// The bounded queue under every hand-over between threads.
#pragma once

#include <array>
#include <cstddef>

namespace quillmere {

// A fixed-room FIFO without heap use after construction; callers lock.
template <class T, size_t Room>
class ring {
 public:
  bool put(const T& v) {
    if (count_ == Room) return false;
    items_[(head_ + count_) % Room] = v;
    ++count_;
    return true;
  }
  bool take(T& v) {
    if (count_ == 0) return false;
    v = items_[head_];
    head_ = (head_ + 1) % Room;
    --count_;
    return true;
  }
  size_t size() const { return count_; }
  void clear() { head_ = count_ = 0; }

 private:
  std::array<T, Room> items_{};
  size_t head_ = 0;
  size_t count_ = 0;
};

}  // namespace quillmere
