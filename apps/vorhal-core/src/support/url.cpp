// The basic URL parser's state machine for absolute URLs, and the URL serializer.
#include "support/url.h"

#include <algorithm>
#include <cstddef>

#include "support/url_detail.h"

namespace vorhal::url {

using detail::append_percent_encoded;
using detail::EncodeSet;

namespace {

// Turns text into a Url with a state machine, and writes a Url back as text. parse() cleans and
// decodes the input, then feeds one code point at a time to the current state; a state that has
// read one too far steps the pointer back, so the next state reads it again. Finished parts are
// stored already encoded, which is why path() and href() only join strings. Two buffers carry
// unfinished parts between passes and must be empty when a state starts a new part. The end of
// input runs through the states as kEnd, a value outside Unicode.
constexpr char32_t kEnd = 0xFFFFFFFF;

enum class State {
  kSchemeStart,
  kScheme,
  kSpecialAuthoritySlashes,
  kSpecialAuthorityIgnoreSlashes,
  kPathOrAuthority,
  kAuthority,
  kHost,
  kPort,
  kFile,
  kFileSlash,
  kFileHost,
  kPathStart,
  kPath,
  kOpaquePath,
  kQuery,
  kFragment,
};

bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

// Leading and trailing C0 controls and spaces go, and so does every tab and newline anywhere.
std::u32string preprocess(std::string_view input) {
  // The trim can work on bytes because no byte of a multi-byte UTF-8 character is below 0x80.
  // Input made only of spaces ends up empty, and parse() then fails in its first state.
  std::size_t begin = 0;
  std::size_t end = input.size();
  while (begin < end && static_cast<unsigned char>(input[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(input[end - 1]) <= 0x20) --end;
  input = input.substr(begin, end - begin);
  const bool ascii = std::all_of(input.begin(), input.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  std::u32string out;
  // In pure ASCII each byte is its own code point, so the decoder is skipped.
  if (ascii) {
    out.reserve(input.size());
    for (const char c : input) {
      if (c != '\t' && c != '\n' && c != '\r') out.push_back(static_cast<unsigned char>(c));
    }
    return out;
  }
  std::string cleaned;
  cleaned.reserve(input.size());
  for (const char c : input) {
    if (c != '\t' && c != '\n' && c != '\r') cleaned.push_back(c);
  }
  return detail::decode_utf8(cleaned);
}

// Only `text` is lowered, so `lower` must already be in lower case.
bool equals_ignoring_ascii_case(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (detail::ascii_lower(static_cast<unsigned char>(text[i])) !=
        static_cast<unsigned char>(lower[i])) {
      return false;
    }
  }
  return true;
}

// Segments arrive here already encoded, but the path set leaves "%" alone, so a written "%2E" is
// still recognisable. Such a segment counts as a dot although it is never decoded.
bool is_single_dot_segment(std::string_view segment) {
  return segment == "." || equals_ignoring_ascii_case(segment, "%2e");
}

bool is_double_dot_segment(std::string_view segment) {
  return segment == ".." || equals_ignoring_ascii_case(segment, ".%2e") ||
         equals_ignoring_ascii_case(segment, "%2e.") ||
         equals_ignoring_ascii_case(segment, "%2e%2e");
}

// The "|" form is accepted as well; the path state rewrites it to ":" when it stores the first
// segment of a file URL.
bool is_windows_drive_letter(std::string_view text) {
  return text.size() == 2 && detail::is_ascii_alpha(static_cast<unsigned char>(text[0])) &&
         (text[1] == ':' || text[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view text) {
  return is_windows_drive_letter(text) && text[1] == ':';
}

// Removes the last segment for "..". On an empty path it does nothing, so surplus ".." segments
// cannot climb above the root.
void shorten_path(Url& url) {
  auto& segments = url.path_segments;
  // A file URL keeps its drive letter: "file:///C:/.." stays on C:.
  if (url.scheme == "file" && segments.size() == 1 &&
      is_normalized_windows_drive_letter(segments[0])) {
    return;
  }
  if (!segments.empty()) segments.pop_back();
}

}  // namespace

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool Url::is_special() const {
  return is_special_scheme(scheme);
}

// Each segment brings its own leading "/", so one empty segment gives "/" and no segments give an
// empty string.
std::string Url::path() const {
  if (has_opaque_path) return opaque_path;
  std::string out;
  for (const auto& segment : path_segments) {
    out.push_back('/');
    out += segment;
  }
  return out;
}

std::string Url::href() const {
  std::string out = scheme;
  out.push_back(':');
  if (host.kind != HostKind::kNone) {
    out += "//";
    if (has_credentials()) {
      out += username;
      if (!password.empty()) {
        out.push_back(':');
        out += password;
      }
      out.push_back('@');
    }
    out += host.text;
    if (port) {
      out.push_back(':');
      out += std::to_string(*port);
    }
  } else if (!has_opaque_path && path_segments.size() > 1 && path_segments[0].empty()) {
    // Without this "/." the path "//x" would read back as a host.
    out += "/.";
  }
  out += path();
  if (query) {
    out.push_back('?');
    out += *query;
  }
  if (fragment) {
    out.push_back('#');
    out += *fragment;
  }
  return out;
}

std::optional<Url> parse(std::string_view text) {
  const std::u32string input = preprocess(text);
  const auto length = static_cast<std::ptrdiff_t>(input.size());
  // Reading outside the input yields kEnd, so states may look one code point ahead without a
  // bounds check.
  auto at = [&](std::ptrdiff_t i) { return i >= 0 && i < length ? input[i] : kEnd; };

  Url url;
  State state = State::kSchemeStart;
  std::string text_buffer;  // scheme, then the current path segment (already encoded)
  std::u32string buffer;    // authority, host and port code points
  bool special = false;
  bool at_sign_seen = false;
  bool inside_brackets = false;
  bool password_token_seen = false;
  std::uint32_t port_value = 0;
  bool port_digits = false;

  for (std::ptrdiff_t pointer = 0;; ++pointer) {
    const char32_t c = at(pointer);
    // A backslash ends a segment only in special URLs. The flag is computed before the switch, so
    // the scheme must be complete before a state relies on it.
    const bool ends_segment =
        c == kEnd || c == U'/' || c == U'?' || c == U'#' || (special && c == U'\\');
    switch (state) {
      case State::kSchemeStart:
        if (!detail::is_ascii_alpha(c)) return std::nullopt;
        text_buffer.push_back(static_cast<char>(detail::ascii_lower(c)));
        state = State::kScheme;
        break;

      case State::kScheme:
        if (detail::is_ascii_alphanumeric(c) || c == U'+' || c == U'-' || c == U'.') {
          text_buffer.push_back(static_cast<char>(detail::ascii_lower(c)));
        } else if (c == U':') {
          url.scheme = std::move(text_buffer);
          text_buffer.clear();
          special = is_special_scheme(url.scheme);
          if (url.scheme == "file") {
            state = State::kFile;
          } else if (special) {
            // "file" is special too, so it has to be tested first to reach its own states.
            state = State::kSpecialAuthoritySlashes;
          } else if (at(pointer + 1) == U'/') {
            state = State::kPathOrAuthority;
            // Skips the "/" just seen ahead. The next state therefore looks at what follows it: a
            // second "/" means an authority, anything else a path.
            ++pointer;
          } else {
            url.has_opaque_path = true;
            state = State::kOpaquePath;
          }
        } else {
          // Without a base URL there is nothing a scheme-less input could be relative to.
          return std::nullopt;
        }
        break;

      case State::kSpecialAuthoritySlashes:
        state = State::kSpecialAuthorityIgnoreSlashes;
        if (c == U'/' && at(pointer + 1) == U'/') {
          ++pointer;
        } else {
          --pointer;
        }
        break;

      case State::kSpecialAuthorityIgnoreSlashes:
        if (c != U'/' && c != U'\\') {
          state = State::kAuthority;
          --pointer;
        }
        break;

      case State::kPathOrAuthority:
        if (c == U'/') {
          state = State::kAuthority;
        } else {
          state = State::kPath;
          --pointer;
        }
        break;

      case State::kAuthority:
        if (c == U'@') {
          // An earlier "@" turned out to belong to the credentials, so it is put back in encoded
          // form. In "a@b@h" the first "@" stores "a", the second appends "%40b", and the username
          // becomes "a%40b" with host h.
          if (at_sign_seen) buffer.insert(0, U"%40");
          at_sign_seen = true;
          for (const char32_t code_point : buffer) {
            // Only the first colon separates name and password. Later ones are encoded: "u:p:q@h"
            // gives the password "p%3Aq". The flag outlives this loop, so text before a further
            // "@" still joins the password.
            if (code_point == U':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            append_percent_encoded(password_token_seen ? url.password : url.username, code_point,
                                   EncodeSet::kUserinfo);
          }
          buffer.clear();
        } else if (ends_segment) {
          if (at_sign_seen && buffer.empty()) return std::nullopt;
          // The host state reads the authority again from after the last "@".
          pointer -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::kHost;
        } else {
          buffer.push_back(c);
        }
        break;

      case State::kHost:
        // Colons inside brackets belong to an IPv6 address; in "[::1]:80" only the last one starts
        // the port.
        if (c == U':' && !inside_brackets) {
          if (buffer.empty()) return std::nullopt;
          auto host = detail::parse_host(buffer, !special);
          if (!host) return std::nullopt;
          url.host = std::move(*host);
          buffer.clear();
          state = State::kPort;
        } else if (ends_segment) {
          --pointer;
          if (special && buffer.empty()) return std::nullopt;
          auto host = detail::parse_host(buffer, !special);
          if (!host) return std::nullopt;
          url.host = std::move(*host);
          buffer.clear();
          state = State::kPathStart;
        } else {
          if (c == U'[') inside_brackets = true;
          if (c == U']') inside_brackets = false;
          buffer.push_back(c);
        }
        break;

      case State::kPort:
        if (detail::is_ascii_digit(c)) {
          port_digits = true;
          port_value = port_value * 10 + (c - U'0');
          // Saturate: every value above the limit fails the same way.
          if (port_value > 65535) port_value = 65536;
        } else if (ends_segment) {
          if (port_digits) {
            if (port_value > 65535) return std::nullopt;
            const auto port = static_cast<std::uint16_t>(port_value);
            if (default_port(url.scheme) != port) url.port = port;
          }
          state = State::kPathStart;
          --pointer;
        } else {
          return std::nullopt;
        }
        break;

      case State::kFile:
        url.host.kind = HostKind::kEmpty;
        if (c == U'/' || c == U'\\') {
          state = State::kFileSlash;
        } else {
          state = State::kPath;
          --pointer;
        }
        break;

      case State::kFileSlash:
        if (c == U'/' || c == U'\\') {
          state = State::kFileHost;
        } else {
          state = State::kPath;
          --pointer;
        }
        break;

      case State::kFileHost:
        if (c == kEnd || c == U'/' || c == U'\\' || c == U'?' || c == U'#') {
          --pointer;
          std::string ascii;
          // The drive letter test takes bytes, so only two ASCII code points are narrowed for it;
          // otherwise `ascii` stays empty and the test fails.
          if (buffer.size() == 2 && buffer[0] < 0x80 && buffer[1] < 0x80) {
            ascii = {static_cast<char>(buffer[0]), static_cast<char>(buffer[1])};
          }
          if (is_windows_drive_letter(ascii)) {
            // "file://C:/x" names a drive, not a host: the letter starts the path.
            text_buffer = ascii;
            state = State::kPath;
          } else if (buffer.empty()) {
            state = State::kPathStart;
          } else {
            auto host = detail::parse_host(buffer, false);
            if (!host) return std::nullopt;
            if (host->kind == HostKind::kDomain && host->text == "localhost") {
              host->kind = HostKind::kEmpty;
              host->text.clear();
            }
            url.host = std::move(*host);
            state = State::kPathStart;
          }
          buffer.clear();
        } else {
          buffer.push_back(c);
        }
        break;

      case State::kPathStart:
        if (special) {
          state = State::kPath;
          if (c != U'/' && c != U'\\') --pointer;
        } else if (c == U'?') {
          url.query.emplace();
          state = State::kQuery;
        } else if (c == U'#') {
          url.fragment.emplace();
          state = State::kFragment;
        } else if (c != kEnd) {
          state = State::kPath;
          if (c != U'/') --pointer;
        }
        break;

      case State::kPath:
        if (ends_segment) {
          const bool slash = c == U'/' || (special && c == U'\\');
          if (is_double_dot_segment(text_buffer)) {
            shorten_path(url);
            // A final dot segment leaves an empty one behind to keep the trailing slash: "/a/.."
            // removes "a", adds "" and gives "/". When a slash follows, the next segment supplies
            // it.
            if (!slash) url.path_segments.emplace_back();
          } else if (is_single_dot_segment(text_buffer)) {
            if (!slash) url.path_segments.emplace_back();
          } else {
            if (url.scheme == "file" && url.path_segments.empty() &&
                is_windows_drive_letter(text_buffer)) {
              text_buffer[1] = ':';
            }
            url.path_segments.push_back(text_buffer);
          }
          text_buffer.clear();
          if (c == U'?') {
            url.query.emplace();
            state = State::kQuery;
          } else if (c == U'#') {
            url.fragment.emplace();
            state = State::kFragment;
          }
        } else {
          append_percent_encoded(text_buffer, c, EncodeSet::kPath);
        }
        break;

      case State::kOpaquePath:
        if (c == U'?') {
          url.query.emplace();
          state = State::kQuery;
        } else if (c == U'#') {
          url.fragment.emplace();
          state = State::kFragment;
        } else if (c != kEnd) {
          append_percent_encoded(url.opaque_path, c, EncodeSet::kC0Control);
        }
        break;

      case State::kQuery:
        if (c == U'#') {
          url.fragment.emplace();
          state = State::kFragment;
        } else if (c != kEnd) {
          // The special set also encodes the apostrophe, which other schemes keep as written.
          append_percent_encoded(*url.query, c,
                                 special ? EncodeSet::kSpecialQuery : EncodeSet::kQuery);
        }
        break;

      case State::kFragment:
        if (c != kEnd) append_percent_encoded(*url.fragment, c, EncodeSet::kFragment);
        break;
    }
    // Tested after the switch, so that kEnd reaches a state and the last segment is stored. A
    // state that stepped back at the end is below `length` here, and the loop hands kEnd to its
    // successor.
    if (pointer >= length) break;
  }
  return url;
}

}  // namespace vorhal::url
