#include "version/version.h"

namespace quillmere {

instanceOutcome selectWindow(uintptr_t found, std::string_view title, const std::function<bool()>& stopOlder) {
  if (found == 0) return instanceStart;
  if (title == windowTitle) return instanceActivate;
  if (title == olderTitle) return stopOlder() ? instanceStart : instanceRefuse;
  return instanceRefuse;
}

}  // namespace quillmere
