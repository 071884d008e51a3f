// A walker on its own thread: it lists and reads metadata ahead of the
// consumer, in walk order, into a fixed pool of reused batches. The items
// and their order are exactly those of Walker with the same skip decisions,
// which the thread takes itself through a pure `leave_out` predicate.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "engine/scan/walker.h"

namespace korvane {

class ReadAheadWalker {
 public:
  // True for an entry the walk must not enter (as if Walker::skip() were
  // called right after it). Called on the walker thread; must be pure.
  using LeaveOut = std::function<bool(const WalkItem&)>;

  // Starts the thread; nullptr when no thread can be started.
  static std::unique_ptr<ReadAheadWalker> start(std::string root,
                                                int max_open_dirs,
                                                LeaveOut leave_out);
  ReadAheadWalker(const ReadAheadWalker&) = delete;
  ReadAheadWalker& operator=(const ReadAheadWalker&) = delete;
  // Stops the thread (it finishes at most the item in hand) and joins it.
  ~ReadAheadWalker();

  // The next item, or nullptr at the end; valid until the next call. Waits
  // while the walker thread is busy (a stuck file system call stalls here,
  // so the caller's heartbeats stop).
  const WalkItem* next();

  // Whether `leave_out` held for the item next() returned last.
  bool left_out() const;

  struct State;

 private:
  explicit ReadAheadWalker(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace korvane
