#include "support/windows/recorded_input.h"

namespace quillmere::test_support {

std::vector<INPUT> sent;

UINT WINAPI keepSent(UINT count, LPINPUT inputs, int) {
  // One element at a time: a range insert ends in the C runtime's memmove,
  // which under Wine costs more than the replay being measured.
  for (UINT i = 0; i < count; ++i) sent.push_back(inputs[i]);
  return count;
}

int WINAPI screen1920x1080(int index) { return index == SM_CXSCREEN ? 1920 : index == SM_CYSCREEN ? 1080 : 0; }

}  // namespace quillmere::test_support
