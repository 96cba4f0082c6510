// What `nevik` writes for a person: text made safe to print, colour only where it is wanted,
// and a progress line that is redrawn in place on a terminal.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace vorhal::nevik {

// Text from a connector or a project made printable: control characters (C0, DEL, C1),
// which could move the cursor or rewrite the terminal's title, and bytes that are not UTF-8
// become visible escapes ("\x1b"); a line feed is kept only when `keep_newlines`.
std::string printable(std::string_view text, bool keep_newlines = false);

enum class Colour { kNone, kGreen, kRed, kYellow, kBold, kDim };

class Terminal {
 public:
  // Colour and the progress line only when `out` is a terminal; colour never with NO_COLOR set
  // (to anything but the empty text).
  explicit Terminal(std::FILE* out);
  static Terminal plain(std::FILE* out);  // never colour, never a progress line

  bool interactive() const { return interactive_; }
  bool colour() const { return colour_; }
  std::string paint(Colour colour, std::string_view text) const;

  // A finished line: clears any progress line first.
  void line(std::string_view text);
  // Redraws the one progress line (only on a terminal).
  void progress(std::string_view text);
  // Redraws the progress lines, one per running fixture (only on a terminal); each is cut to the
  // terminal's width so that the block can be cleared again.
  void progress(const std::vector<std::string>& lines);
  void clear_progress();

 private:
  Terminal(std::FILE* out, bool interactive, bool colour)
      : out_(out), interactive_(interactive), colour_(colour) {}
  void clear_locked();

  std::FILE* out_;
  bool interactive_;
  bool colour_;
  std::size_t progress_shown_ = 0;  // lines of progress on the screen
  std::mutex mutex_;
};

}  // namespace vorhal::nevik
