// ASCII-only case folding and comparison, for protocol tokens (header names,
// schemes, directives) whose case rules ignore every other character.
#pragma once

#include <string_view>

namespace zv {

template <class C>
constexpr C ascii_lower(C c) {
  return c >= C('A') && c <= C('Z') ? C(c - C('A') + C('a')) : c;
}

// Equal after folding ASCII letters of both sides to lower case.
template <class C>
constexpr bool equals_ignore_ascii_case(std::basic_string_view<C> a, std::basic_string_view<C> b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}
constexpr bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
  return equals_ignore_ascii_case<char>(a, b);
}

}  // namespace zv
