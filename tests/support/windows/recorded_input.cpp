#include "support/windows/recorded_input.h"

namespace quillmere::testing {

std::vector<INPUT> sent;

UINT WINAPI keepSent(UINT count, LPINPUT inputs, int) {
  sent.insert(sent.end(), inputs, inputs + count);
  return count;
}

int WINAPI screen1920x1080(int index) { return index == SM_CXSCREEN ? 1920 : index == SM_CYSCREEN ? 1080 : 0; }

}  // namespace quillmere::testing
