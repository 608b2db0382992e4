#include "base/console.h"

#include <cstdio>
#include <string>

namespace qm::base {

void print_line(std::string_view line) {
  std::string out(line);
  out += '\n';
  std::fwrite(out.data(), 1, out.size(), stderr);
  // A no-op while stderr is unbuffered, as it starts; kept for when it is not.
  std::fflush(stderr);
}

}  // namespace qm::base
