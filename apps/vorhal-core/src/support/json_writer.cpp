/*
 * Writes JSON by appending to one string, and lays compact JSON text out in pretty form. Writer
 * keeps a stack of open containers that tells when a comma and indentation are due; a key writes
 * them for its member and sets after_key_, so the value after it adds none. Callers must give a
 * key before each value in an object and pair each begin with its end, as the stack relies on it.
 * In sorted mode begin_object sets earlier text aside and end_object joins the members by key,
 * while records and generic values arrive in order and skip that buffering.
 */
#include "support/json_writer.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vorhal::json {
namespace {

// Bytes from 0x80 up stay false, so UTF-8 sequences pass through unescaped. The table must mark
// the same bytes as the SSE2 test in find_escape, since either may examine a given byte.
constexpr std::array<bool, 256> kNeedsEscape = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[c] = true;
  table['"'] = true;
  table['\\'] = true;
  return table;
}();

// The first byte from p that needs an escape (or end): sixteen at a time with SSE2, then one by
// one.
const char* find_escape(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i last_control = _mm_set1_epi8(0x1F);
  const __m128i zero = _mm_setzero_si128();
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Unsigned v <= 0x1F exactly when the saturating v - 0x1F is zero.
    const __m128i control = _mm_cmpeq_epi8(_mm_subs_epu8(v, last_control), zero);
    const __m128i hits =
        _mm_or_si128(control, _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
    // Bit i of the mask stands for byte i, so the lowest set bit is the first hit: a mask of 40
    // (bits 3 and 5) returns p + 3.
    const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hits));
    if (mask != 0) return p + std::countr_zero(mask);
    p += 16;
  }
#endif
  while (p < end && !kNeedsEscape[static_cast<unsigned char>(*p)]) ++p;
  return p;
}

void append_double(std::string& out, double d) {
  // JSON has no spelling for these; a value built in memory may still hold one.
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  char buf[32];
  const auto result = std::to_chars(buf, buf + sizeof buf, d);
  const std::string_view digits(buf, static_cast<std::size_t>(result.ptr - buf));
  out += digits;
  // Keep the value a double when it is read back.
  if (digits.find_first_of(".eE") == std::string_view::npos) out += ".0";
}

}  // namespace

// s must not point into out, whose storage may move while it grows.
void append_quoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  const char* p = s.data();
  const char* const end = p + s.size();
  const char* const first_escape = find_escape(p, end);
  if (first_escape == end) {
    // Most texts need no escape: one growth and one copy.
    // (The size handed to the callback is not used: this library passes the new capacity.)
    const std::size_t before = out.size();
    const std::size_t after = before + s.size() + 2;
    out.resize_and_overwrite(after, [&](char* data, std::size_t) {
      data[before] = '"';
      if (!s.empty()) std::memcpy(data + before + 1, s.data(), s.size());
      data[after - 1] = '"';
      return after;
    });
    return;
  }
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  while (p < end) {
    const char* run = p;
    p = find_escape(p, end);
    out.append(run, p);
    if (p == end) break;
    const char c = *p++;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default: {
        const char escape[6] = {'\\', 'u', '0', '0', kHex[(c >> 4) & 0xF], kHex[c & 0xF]};
        out.append(escape, sizeof escape);
      }
    }
  }
  out += '"';
}

// The text has to be well formed, since depth simply follows the brackets. At depth 0, [1,2]
// becomes [ on the first line, then 1, and 2 on lines indented by two spaces, then ] unindented.
void append_pretty_from_compact(std::string& out, std::string_view text, std::size_t depth) {
  const auto newline = [&] {
    out += '\n';
    out.append(depth * 2, ' ');
  };
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p < end) {
    const char c = *p++;
    switch (c) {
      case '"': {
        // Copy the string through its closing quote; an escaped quote does not end it.
        const char* start = p - 1;
        for (;;) {
          // find_escape also stops at raw control characters; they neither end the string nor
          // start an escape, so the loop below steps over them.
          const char* hit = find_escape(p, end);
          while (hit < end && *hit != '"' && *hit != '\\') hit = find_escape(hit + 1, end);
          if (hit == end) {
            p = end;
            break;
          }
          if (*hit == '\\') {
            p = hit + 2;
            continue;
          }
          p = hit + 1;
          break;
        }
        out.append(start, p);
        break;
      }
      case '{':
      case '[':
        if (p < end && (*p == '}' || *p == ']')) {
          out += c;
          out += *p++;
        } else {
          out += c;
          ++depth;
          newline();
        }
        break;
      case '}':
      case ']':
        --depth;
        newline();
        out += c;
        break;
      case ',':
        out += ',';
        newline();
        break;
      case ':':
        out += ": ";
        break;
      default:
        out += c;
    }
  }
}

Writer::Writer(Style style, std::size_t reserve) : style_(style) {
  out_.reserve(reserve);
}

Writer::Writer(Style style, std::string&& text) : style_(style), out_(std::move(text)) {}

// The indentation comes from stack_, so a frame must be pushed before its members are laid out and
// popped before its closing bracket.
void Writer::newline_indent() {
  out_ += '\n';
  out_.append(stack_.size() * 2, ' ');
}

void Writer::set_sink(std::function<void(std::string_view)> sink, std::size_t threshold) {
  sink_ = std::move(sink);
  threshold_ = threshold;
}

// During sorting out_ holds the text of a member whose place is not yet known, so nothing may
// leave. A chunk can end between a key and its value, and the sink must finish with the view
// before returning, because the buffer is cleared next.
void Writer::maybe_hand_over() {
  if (sink_ && sorting_depth_ == 0 && out_.size() >= threshold_) {
    sink_(out_);
    out_.clear();
  }
}

void Writer::before_value() {
  maybe_hand_over();
  // key() or plain_key() already wrote the comma and the indentation for this member.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (stack_.empty()) return;
  Frame& frame = stack_.back();
  if (!frame.empty) out_ += ',';
  frame.empty = false;
  if (style_ == Style::kPretty) newline_indent();
}

void Writer::begin_object() {
  before_value();
  out_ += '{';
  stack_.push_back(Frame{});
  if (sorted_) {
    stack_.back().sorting = true;
    SortingObject& object = sorting_.emplace_back();
    object.before = std::move(out_);
    out_.clear();
    ++sorting_depth_;
  }
}

void Writer::reset() {
  out_.clear();
  stack_.clear();
  sorting_.clear();
  after_key_ = false;
  sorting_depth_ = 0;
}

// The frame stays unsorted even in sorted mode, so members go straight into out_ and spare the
// buffers; the caller answers for their order.
void Writer::begin_object_in_order() {
  before_value();
  out_ += '{';
  stack_.push_back(Frame{});
}

void Writer::compact_value(std::string_view text) {
  before_value();
  if (style_ == Style::kPretty) {
    append_pretty_from_compact(out_, text, stack_.size());
  } else {
    out_ += text;
  }
}

void Writer::close_sorted_object(bool empty) {
  SortingObject object = std::move(sorting_.back());
  sorting_.pop_back();
  // key() stores a member only when the next one starts, so the last is still in out_.
  if (!empty) object.members.emplace_back(std::move(object.key), std::move(out_));
  // Stable, so members with equal keys stay in the order they were given.
  std::stable_sort(object.members.begin(), object.members.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  --sorting_depth_;
  out_ = std::move(object.before);
  // The outermost sorted object hands its members to the sink one by one instead of joining
  // them first.
  const bool hand_over = sink_ && sorting_depth_ == 0;
  for (std::size_t i = 0; i < object.members.size(); ++i) {
    if (i > 0) out_ += ',';
    std::string& text = object.members[i].second;
    if (hand_over) {
      // With two members the sink receives the text before them, the first member, a lone comma,
      // then the second member.
      sink_(out_);
      out_.clear();
      sink_(text);
      // Swapping with an empty string frees the member's memory at once, which clear() would not
      // do.
      std::string().swap(text);
    } else {
      out_ += text;
    }
  }
}

void Writer::end_object() {
  const Frame frame = stack_.back();
  stack_.pop_back();
  if (frame.sorting) close_sorted_object(frame.empty);
  if (!frame.empty && style_ == Style::kPretty) newline_indent();
  out_ += '}';
}

void Writer::begin_array() {
  before_value();
  out_ += '[';
  stack_.push_back(Frame{});
}

void Writer::end_array() {
  const bool empty = stack_.back().empty;
  stack_.pop_back();
  if (!empty && style_ == Style::kPretty) newline_indent();
  out_ += ']';
}

void Writer::key(std::string_view k) {
  maybe_hand_over();
  Frame& frame = stack_.back();
  if (frame.sorting) {
    // Each member is written into a buffer of its own; commas go in when the object closes.
    SortingObject& object = sorting_.back();
    // The buffer holds the previous member, so it is filed under the previous key; at the first
    // key there is none.
    if (!frame.empty) object.members.emplace_back(std::move(object.key), std::move(out_));
    out_.clear();
    // Kept unescaped, so sorting compares the names themselves and not their quoted spelling.
    object.key = std::string(k);
  } else if (!frame.empty) {
    out_ += ',';
  }
  frame.empty = false;
  if (style_ == Style::kPretty) newline_indent();
  append_quoted(out_, k);
  out_ += style_ == Style::kPretty ? ": " : ":";
  after_key_ = true;
}

void Writer::plain_key(std::string_view k) {
  maybe_hand_over();
  Frame& frame = stack_.back();
  const bool pretty = style_ == Style::kPretty;
  const std::size_t indent = pretty ? stack_.size() * 2 : 0;
  // The 6 spare bytes cover a comma, a line break, two quotes, a colon and a space. A first member
  // in compact style uses three of them, and the callback returns the length really used.
  const std::size_t before = out_.size();
  // One growth and plain stores for the separator, the layout and the quoted name: a long
  // report writes millions of these.
  out_.resize_and_overwrite(before + k.size() + indent + 6, [&](char* p, std::size_t) {
    char* q = p + before;
    if (!frame.empty) *q++ = ',';
    if (pretty) {
      *q++ = '\n';
      std::memset(q, ' ', indent);
      q += indent;
    }
    *q++ = '"';
    std::memcpy(q, k.data(), k.size());
    q += k.size();
    *q++ = '"';
    *q++ = ':';
    if (pretty) *q++ = ' ';
    return static_cast<std::size_t>(q - p);
  });
  frame.empty = false;
  after_key_ = true;
}

void Writer::string(std::string_view s) {
  before_value();
  append_quoted(out_, s);
}

void Writer::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
}

void Writer::null() {
  before_value();
  out_ += "null";
}

void Writer::u64(std::uint64_t n) {
  before_value();
  // A 64-bit integer takes at most 20 characters, sign included, so the result needs no error
  // check.
  char buf[24];
  out_.append(buf, std::to_chars(buf, buf + sizeof buf, n).ptr);
}

void Writer::i64(std::int64_t n) {
  before_value();
  char buf[24];
  out_.append(buf, std::to_chars(buf, buf + sizeof buf, n).ptr);
}

void Writer::f64(double d) {
  before_value();
  append_double(out_, d);
}

void Writer::value(const Value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      null();
      break;
    case boost::json::kind::bool_:
      boolean(v.get_bool());
      break;
    case boost::json::kind::int64:
      i64(v.get_int64());
      break;
    case boost::json::kind::uint64:
      u64(v.get_uint64());
      break;
    case boost::json::kind::double_:
      f64(v.get_double());
      break;
    case boost::json::kind::string:
      string(v.get_string());
      break;
    case boost::json::kind::array:
      begin_array();
      for (const Value& element : v.get_array()) value(element);
      end_array();
      break;
    case boost::json::kind::object:
      object_value(v.get_object());
      break;
  }
}

void Writer::object_value(const Object& object) {
  // Small objects (most payloads) sort their members on the stack.
  constexpr std::size_t kInline = 16;
  const boost::json::key_value_pair* inline_members[kInline];
  std::vector<const boost::json::key_value_pair*> spilled;
  const boost::json::key_value_pair** members = inline_members;
  if (object.size() > kInline) {
    spilled.resize(object.size());
    members = spilled.data();
  }
  std::size_t n = 0;
  for (const auto& member : object) members[n++] = &member;
  // Keys within one object are unique, so no stable sort is needed.
  std::sort(members, members + n, [](const auto* a, const auto* b) { return a->key() < b->key(); });
  // Members are in order already, so even a writer in sorted mode need not hold them.
  begin_object_in_order();
  for (std::size_t i = 0; i < n; ++i) {
    key(members[i]->key());
    value(members[i]->value());
  }
  end_object();
}

std::string to_compact(const Value& v) {
  Writer writer(Style::kCompact);
  writer.value(v);
  return std::move(writer).text();
}

std::string to_pretty(const Value& v) {
  Writer writer(Style::kPretty);
  writer.value(v);
  return std::move(writer).text();
}

}  // namespace vorhal::json
