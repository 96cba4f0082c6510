// Text made safe inside HTML or XML markup, in element content and in quoted attribute values:
// the five characters markup gives meaning to become entities. HTML pages write the apostrophe
// as "&#39;" (older HTML has no "&apos;"); XML files may use "&apos;".
#pragma once

#include <string>
#include <string_view>

namespace vorhal::markup {

inline std::string escape(std::string_view text, std::string_view apostrophe = "&#39;") {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += apostrophe;
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace vorhal::markup
