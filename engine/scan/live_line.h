// The one-line progress display a scan shows on a terminal's standard
// error: counts, elapsed time and the current path, erased at the end.
#pragma once

#include <string>

#include "engine/scan/walk.h"

namespace korvane {

class LiveLine {
 public:
  // Writes to `fd` when `enabled`; otherwise does nothing at all.
  LiveLine(int fd, bool enabled);
  LiveLine(const LiveLine&) = delete;
  LiveLine& operator=(const LiveLine&) = delete;
  ~LiveLine() { clear(); }

  bool enabled() const { return enabled_; }
  void show(const WalkProgress& p);
  // Erases the line, if one is shown.
  void clear();

 private:
  int fd_;
  bool enabled_;
  bool shown_ = false;
  std::string line_;
};

// The text of the line for a terminal `columns` wide: counts first, then as
// much of the path's end as fits. Control characters become "?".
std::string live_text(const WalkProgress& p, std::size_t columns);

}  // namespace korvane
