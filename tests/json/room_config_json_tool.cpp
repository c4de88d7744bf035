// Reads lines "MessageName<TAB>json" and answers each with "ok<TAB>json"
// (the message read, then written again) or "err<TAB>message". Used by
// room_config_differential.py.
#include <iostream>
#include <map>
#include <string>

#include "room_config_messages.h"

int main() {
  const auto& by_name = zv::test::room_config_messages();
  std::string line;
  while (std::getline(std::cin, line)) {
    size_t tab = line.find('\t');
    auto it = tab == std::string::npos ? by_name.end() : by_name.find(line.substr(0, tab));
    if (it == by_name.end()) {
      std::cout << "err\tunknown message\n";
      continue;
    }
    auto r = it->second(std::string_view(line).substr(tab + 1));
    std::string answer = r ? "ok\t" + *r : "err\t" + r.error();
    for (char& c : answer)
      if (c == '\n') c = ' ';  // keep one answer per line (only error texts could hold one)
    std::cout << answer << '\n';
  }
  return 0;
}
