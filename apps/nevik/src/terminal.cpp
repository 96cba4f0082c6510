/*
 * Escapes control characters and broken UTF-8, adds colour codes, and keeps a block of progress
 * lines below the finished ones. `progress_shown_` ties the writers together: progress() sets it
 * to the number of lines drawn, and clear_locked() uses it to go back and erase them before
 * anything else is written. `mutex_` guards that count and the writes. paint() and line() pass
 * their text on unescaped, so foreign text has to go through printable() first.
 */
#include "terminal.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>

#include "support/utf8.h"

namespace vorhal::nevik {
namespace {

void append_escape(std::string& out, unsigned char byte) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\x";
  out += kHex[byte >> 4];
  out += kHex[byte & 0xF];
}

// Length of the UTF-8 sequence starting at `text[i]`, or 0 when it is not a valid one.
std::size_t sequence_length(std::string_view text, std::size_t i) {
  const auto lead = static_cast<unsigned char>(text[i]);
  std::size_t n = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    n = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    n = 3;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    n = 4;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text counts as invalid. The lead byte only gives a
  // length; is_valid_utf8 judges the bytes after it.
  if (i + n > text.size()) return 0;
  return is_valid_utf8(text.substr(i, n)) ? n : 0;
}

}  // namespace

std::string printable(std::string_view text, bool keep_newlines) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      if ((byte < 0x20 && !(keep_newlines && byte == '\n') && byte != '\t') || byte == 0x7F) {
        append_escape(out, byte);
      } else {
        out += static_cast<char>(byte);
      }
      ++i;
      continue;
    }
    const std::size_t n = sequence_length(text, i);
    // U+0080..U+009F (C1 controls) are two-byte sequences starting with C2 80..9F.
    const bool c1 = n == 2 && byte == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0;
    if (n == 0 || c1) {
      // Only one byte is used up, so a bad lead byte never swallows the text after it. C2 9B
      // becomes "\xc2\x9b": the 9B comes round again as a lead byte and is refused there.
      append_escape(out, byte);
      ++i;
      continue;
    }
    out.append(text.substr(i, n));
    i += n;
  }
  return out;
}

Terminal::Terminal(std::FILE* out) : out_(out) {
  interactive_ = ::isatty(::fileno(out)) == 1;
  const char* no_colour = std::getenv("NO_COLOR");
  colour_ = interactive_ && (no_colour == nullptr || *no_colour == '\0');
}

// Built in the return statement itself, since the mutex makes a Terminal impossible to copy or
// move.
Terminal Terminal::plain(std::FILE* out) {
  return Terminal(out, false, false);
}

std::string Terminal::paint(Colour colour, std::string_view text) const {
  if (!colour_ || colour == Colour::kNone) return std::string(text);
  const char* code = "";
  switch (colour) {
    case Colour::kGreen:
      code = "\x1b[32m";
      break;
    case Colour::kRed:
      code = "\x1b[31m";
      break;
    case Colour::kYellow:
      code = "\x1b[33m";
      break;
    case Colour::kBold:
      code = "\x1b[1m";
      break;
    case Colour::kDim:
      code = "\x1b[2m";
      break;
    case Colour::kNone:
      break;
  }
  return code + std::string(text) + "\x1b[0m";
}

// The caller holds `mutex_`. After three lines the cursor stands on the third, so it goes up two;
// a single line skips the move, because terminals take a count of 0 as 1.
void Terminal::clear_locked() {
  if (progress_shown_ == 0) return;
  std::fputs("\r", out_);
  if (progress_shown_ > 1) std::fprintf(out_, "\x1b[%zuA", progress_shown_ - 1);
  std::fputs("\x1b[J", out_);
  progress_shown_ = 0;
}

void Terminal::line(std::string_view text) {
  std::lock_guard lock(mutex_);
  clear_locked();
  std::fwrite(text.data(), 1, text.size(), out_);
  std::fputc('\n', out_);
  std::fflush(out_);
}

void Terminal::progress(std::string_view text) {
  progress(std::vector<std::string>{std::string(text)});
}

void Terminal::progress(const std::vector<std::string>& lines) {
  if (!interactive_) return;
  winsize size{};
  // One column is left free so that a full line does not wrap, which would make the count of lines
  // to go back over wrong.
  const std::size_t width =
      ::ioctl(::fileno(out_), TIOCGWINSZ, &size) == 0 && size.ws_col > 1 ? size.ws_col - 1 : 79;
  std::lock_guard lock(mutex_);
  clear_locked();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) std::fputc('\n', out_);
    // Progress text is nevik's own and printable: ASCII apart from fixture ids, which are cut
    // by bytes only at a character's start.
    std::string_view text = lines[i];
    if (text.size() > width) {
      std::size_t cut = width;
      while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
      text = text.substr(0, cut);
    }
    std::fwrite(text.data(), 1, text.size(), out_);
  }
  progress_shown_ = lines.size();
  std::fflush(out_);
}

void Terminal::clear_progress() {
  std::lock_guard lock(mutex_);
  clear_locked();
  std::fflush(out_);
}

}  // namespace vorhal::nevik
