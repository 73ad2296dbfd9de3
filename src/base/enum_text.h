// Closed sets whose values travel as text: an `enum class` in the core, its text only where
// JSON is read or written or a row is stored. Each such enum lists its values with their
// texts once, in a `constexpr` function `enum_texts(E)` beside the enum (found by argument-
// dependent lookup); to_string and parse<E> convert through that table. Pure; any thread.
//
//   enum class Side { kLeft, kRight };
//   constexpr std::array<EnumText<Side>, 2> enum_texts(Side) {
//     return {{{Side::kLeft, "left"}, {Side::kRight, "right"}}};
//   }
//   to_string(Side::kLeft) == "left";  parse<Side>("right") == Side::kRight;
//   parse<Side>("Left") == std::nullopt
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace korvane {

template <class E>
struct EnumText {
  E value;
  std::string_view text;
};

template <class E>
concept TextEnum = std::is_enum_v<E> && requires(E e) {
  enum_texts(e);
};

// The text of `value`; "" for a value outside the table (a cast, never a listed value).
template <TextEnum E>
constexpr std::string_view to_string(E value) {
  for (const EnumText<E>& entry : enum_texts(value)) {
    if (entry.value == value) return entry.text;
  }
  return {};
}

// The value whose text is exactly `text` (case and spaces count); nullopt for any other
// text, which the caller refuses at its edge.
template <TextEnum E>
constexpr std::optional<E> parse(std::string_view text) {
  for (const EnumText<E>& entry : enum_texts(E{})) {
    if (entry.text == text) return entry.value;
  }
  return std::nullopt;
}

// Every text of E in table order, joined by ", " (for messages that list the choices).
template <TextEnum E>
std::string enum_choices() {
  std::string out;
  for (const EnumText<E>& entry : enum_texts(E{})) {
    if (!out.empty()) out += ", ";
    out += entry.text;
  }
  return out;
}

}  // namespace korvane
