// core/field.hpp — field lists: one constexpr tuple of Field entries per record names each member
// once, by member pointer (so records stay copy-safe). Defaults stay in the record's initialisers;
// record texts, attribute tables, conversions and tests iterate the list instead of repeating keys.
#pragma once

#include <tuple>

namespace quorix {

struct PlainField {};     // a value shown and set as itself
struct TextOnlyField {};  // shown in record texts only: no attribute reads or writes it
inline constexpr TextOnlyField kTextOnly{};

// `Kind` is a tag type that tells the layers above how to show the value (PlainField, kTextOnly,
// or a tag defined next to the record, such as a status code shown by name).
template <class Rec, class T, class Kind = PlainField>
struct Field {
  const char* name;
  T Rec::*member;
  const char* doc = nullptr;  // one-line description of the attribute; null for none
  Kind kind{};
};

// Calls `f(field)` for every entry of `fields`, in list order.
template <class Fields, class F>
constexpr void for_each_field(const Fields& fields, F&& f) {
  std::apply([&](const auto&... field) { (f(field), ...); }, fields);
}

// Copies every listed member of `from` into `to`.
template <class Fields, class To, class From>
void copy_fields(const Fields& fields, To& to, const From& from) {
  for_each_field(fields, [&](const auto& field) { to.*field.member = from.*field.member; });
}

}  // namespace quorix
