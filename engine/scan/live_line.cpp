/*
 * Builds and writes the progress line: show() reads the terminal width from fd with TIOCGWINSZ (80
 * when that fails or reports zero) and prefixes the erase sequence so each write overwrites the
 * previous line; clear() writes only the erase sequence, and only once a line was shown.
 */
#include "engine/scan/live_line.h"

#include <sys/ioctl.h>
#include <unistd.h>

namespace korvane {
namespace {

// Carriage return, then erase to the end of the line.
constexpr std::string_view kErase = "\r\x1b[K";

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n <= 0) return;  // a display failure never disturbs the scan
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// UTF-8 continuation bytes (10xxxxxx) begin no code point.
bool is_continuation(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

}  // namespace

std::string live_text(const WalkProgress& p, std::size_t columns) {
  std::string text = std::to_string(p.counts.rows) + " entries, " +
                     std::to_string(p.counts.files) + " files, " +
                     std::to_string(p.counts.errors) + " errors, " +
                     std::to_string(static_cast<long long>(p.elapsed_seconds)) +
                     "s ";
  // Columns are counted as code points: close enough for a status line.
  std::size_t used = text.size();
  // The last column is always left free. With 80 columns and 40 bytes of counts, room is 39 code
  // points; a 50-point path then becomes "..." plus its last 36 points.
  if (used + 4 >= columns) return text.substr(0, columns > 1 ? columns - 1 : 0);
  const std::size_t room = columns - 1 - used;
  std::string_view path = p.path;
  std::size_t points = 0;
  for (char c : path) points += is_continuation(c) ? 0 : 1;
  if (points > room) {
    text += "...";
    std::size_t keep = room - 3;
    std::size_t i = path.size();
    while (i > 0 && keep > 0) {
      --i;
      if (!is_continuation(path[i])) --keep;
    }
    path.remove_prefix(i);
  }
  for (char c : path)
    text += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? '?' : c;
  return text;
}

LiveLine::LiveLine(int fd, bool enabled) : fd_(fd), enabled_(enabled) {}

void LiveLine::show(const WalkProgress& p) {
  if (!enabled_) return;
  struct winsize ws {};
  std::size_t columns = 80;
  if (::ioctl(fd_, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) columns = ws.ws_col;
  line_.assign(kErase);
  line_ += live_text(p, columns);
  write_all(fd_, line_);
  shown_ = true;
}

void LiveLine::clear() {
  if (!shown_) return;
  write_all(fd_, kErase);
  shown_ = false;
}

}  // namespace korvane
