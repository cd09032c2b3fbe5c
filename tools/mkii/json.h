// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The one object mkii --json prints per run, built on nlohmann-json: objects keep the order
// in which their members were set, invalid UTF-8 in strings becomes U+FFFD.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace mkii::cli {

class Json {
 public:
  Json() = default;  // null
  template <typename Value>
  requires std::is_constructible_v<nlohmann::ordered_json, Value> Json(Value&& value)
      : value_(std::forward<Value>(value)) {}

  static Json Object() { return Json(nlohmann::ordered_json::object()); }
  static Json Array() { return Json(nlohmann::ordered_json::array()); }

  // Objects: sets key (replacing an earlier value of the same key, keeping its place).
  Json& Set(std::string_view key, Json value) {
    value_[std::string(key)] = std::move(value.value_);
    return *this;
  }
  // Arrays: appends value.
  Json& Push(Json value) {
    value_.push_back(std::move(value.value_));
    return *this;
  }
  bool IsNull() const { return value_.is_null(); }

  // Compact, on one line.
  std::string Dump() const { return value_.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace); }

 private:
  nlohmann::ordered_json value_;
};

}  // namespace mkii::cli
