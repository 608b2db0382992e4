// User texts with "{}" placeholders filled in order.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace qm::account {

// Each "{}" takes the next value; once the values run out, the rest stay literal, so
// fill("a{}b{}", {"X"}) gives "aXb{}".
inline std::string fill(std::string_view tmpl, std::initializer_list<std::string_view> values) {
  std::string out;
  auto it = values.begin();
  std::size_t i = 0;
  while (i < tmpl.size()) {
    if (it != values.end() && tmpl.compare(i, 2, "{}") == 0) {
      out += *it++;
      i += 2;
    } else {
      out += tmpl[i++];
    }
  }
  return out;
}

}  // namespace qm::account
