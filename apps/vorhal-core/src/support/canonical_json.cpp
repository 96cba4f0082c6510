#include "support/canonical_json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

#include "support/json_writer.h"

namespace vorhal::json {
namespace {

void append_ecmascript_number(std::string& out, double value) {
  if (value == 0) {  // both zeros
    out += '0';
    return;
  }
  if (std::isnan(value)) {
    out += "NaN";
    return;
  }
  if (std::isinf(value)) {
    out += value < 0 ? "-Infinity" : "Infinity";
    return;
  }
  // Shortest round-trip digits in the form d[.ddd]e±x, reshaped into ECMAScript's layout.
  char buf[40];
  const auto result = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const char* p = buf;
  if (*p == '-') {
    out += '-';
    ++p;
  }
  char digits[20];
  int k = 0;
  for (; *p != 'e'; ++p) {
    if (*p != '.') digits[k++] = *p;
  }
  ++p;  // 'e'
  int exponent = 0;
  std::from_chars(*p == '+' ? p + 1 : p, result.ptr, exponent);
  const int n = exponent + 1;  // value = 0.d1d2...dk * 10^n

  if (k <= n && n <= 21) {
    out.append(digits, static_cast<std::size_t>(k));
    out.append(static_cast<std::size_t>(n - k), '0');
  } else if (0 < n && n <= 21) {
    out.append(digits, static_cast<std::size_t>(n));
    out += '.';
    out.append(digits + n, static_cast<std::size_t>(k - n));
  } else if (-6 < n && n <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-n), '0');
    out.append(digits, static_cast<std::size_t>(k));
  } else {
    out += digits[0];
    if (k > 1) {
      out += '.';
      out.append(digits + 1, static_cast<std::size_t>(k - 1));
    }
    out += 'e';
    out += n - 1 > 0 ? '+' : '-';
    char exp_buf[8];
    out.append(exp_buf, std::to_chars(exp_buf, exp_buf + sizeof exp_buf, std::abs(n - 1)).ptr);
  }
}

// Orders keys by their UTF-16 code units. UTF-8 byte order equals code point order, which differs
// from UTF-16 order only where a supplementary character (a surrogate pair, lead byte F0-F4) meets
// one of U+E000..U+FFFF (lead byte EE or EF): the pair sorts first. Such a difference can only
// show at the first byte of a character, because a shared lead byte means a shared length.
bool utf16_less(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  std::size_t i = 0;
  while (i < n && a[i] == b[i]) ++i;
  if (i == n) return a.size() < b.size();
  const auto ca = static_cast<unsigned char>(a[i]);
  const auto cb = static_cast<unsigned char>(b[i]);
  const bool a_high = ca >= 0xEE && ca <= 0xEF;
  const bool b_high = cb >= 0xEE && cb <= 0xEF;
  if (ca >= 0xF0 && b_high) return true;
  if (cb >= 0xF0 && a_high) return false;
  return ca < cb;
}

bool append_canonical(std::string& out, const Value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      out += "null";
      return true;
    case boost::json::kind::bool_:
      out += v.get_bool() ? "true" : "false";
      return true;
    case boost::json::kind::int64:
      append_ecmascript_number(out, static_cast<double>(v.get_int64()));
      return true;
    case boost::json::kind::uint64:
      append_ecmascript_number(out, static_cast<double>(v.get_uint64()));
      return true;
    case boost::json::kind::double_:
      if (!std::isfinite(v.get_double())) return false;
      append_ecmascript_number(out, v.get_double());
      return true;
    case boost::json::kind::string:
      append_quoted(out, v.get_string());
      return true;
    case boost::json::kind::array: {
      out += '[';
      bool first = true;
      for (const Value& element : v.get_array()) {
        if (!first) out += ',';
        first = false;
        if (!append_canonical(out, element)) return false;
      }
      out += ']';
      return true;
    }
    case boost::json::kind::object: {
      const Object& object = v.get_object();
      std::vector<const boost::json::key_value_pair*> members;
      members.reserve(object.size());
      for (const auto& member : object) members.push_back(&member);
      std::sort(members.begin(), members.end(),
                [](const auto* x, const auto* y) { return utf16_less(x->key(), y->key()); });
      out += '{';
      bool first = true;
      for (const auto* member : members) {
        if (!first) out += ',';
        first = false;
        append_quoted(out, member->key());
        out += ':';
        if (!append_canonical(out, member->value())) return false;
      }
      out += '}';
      return true;
    }
  }
  return false;
}

}  // namespace

std::string ecmascript_number(double value) {
  std::string out;
  append_ecmascript_number(out, value);
  return out;
}

expected<std::string, std::string> canonicalize(const Value& v) {
  std::string out;
  if (!append_canonical(out, v)) return unexpected(std::string("number is not finite"));
  return out;
}

}  // namespace vorhal::json
