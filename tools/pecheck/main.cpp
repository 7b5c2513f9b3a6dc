// quillmere-pecheck FILE: the header check the updater applies to a
// downloaded package, run on FILE. Exit status 0 when the updater would
// accept it; otherwise 1, with the updater's own text on stderr.
#include <cstdio>

#include "update/package.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: quillmere-pecheck FILE\n", stderr);
    return 2;
  }
  const quillmere::result<> checked = quillmere::checkImage(argv[1]);
  if (!checked) {
    std::fprintf(stderr, "%s: %s\n", argv[1], checked.error().text.c_str());
    return 1;
  }
  return 0;
}
