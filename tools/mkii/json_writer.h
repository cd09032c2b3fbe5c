// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// A small JSON value for the one object mkii --json prints per run: objects keep the order
// in which their members were set, strings are escaped (invalid UTF-8 becomes U+FFFD).

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace mkii::cli {

class Json {
 public:
  Json() = default;  // null
  Json(bool value) : kind_(Kind::Bool), bool_(value) {}
  template <typename Integer>
  requires(std::is_integral_v<Integer> && !std::is_same_v<Integer, bool>) Json(Integer value)
      : kind_(std::is_signed_v<Integer> ? Kind::Signed : Kind::Unsigned) {
    if constexpr (std::is_signed_v<Integer>) {
      signed_ = value;
    } else {
      unsigned_ = value;
    }
  }
  Json(double value) : kind_(Kind::Real), real_(value) {}
  Json(std::string value) : kind_(Kind::String), string_(std::move(value)) {}
  Json(std::string_view value) : Json(std::string(value)) {}
  Json(const char* value) : Json(std::string(value)) {}

  static Json Object();
  static Json Array();

  // Objects: sets key (replacing an earlier value of the same key, keeping its place).
  Json& Set(std::string_view key, Json value);
  // Arrays: appends value.
  Json& Push(Json value);
  bool IsNull() const { return kind_ == Kind::Null; }

  // Compact, on one line.
  std::string Dump() const;

 private:
  enum class Kind { Null, Bool, Signed, Unsigned, Real, String, Array, Object };
  void DumpTo(std::string& out) const;

  Kind kind_ = Kind::Null;
  bool bool_ = false;
  int64_t signed_ = 0;
  uint64_t unsigned_ = 0;
  double real_ = 0;
  std::string string_;
  std::vector<std::string> keys_;  // objects: one per item
  std::vector<Json> items_;
};

// The text as a JSON string literal, quotes included.
std::string JsonQuote(std::string_view text);

}  // namespace mkii::cli
