#include "engine/scan/read_ahead.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace korvane {
namespace {

// Memory is bounded by kBatches x kBatchBytes (a record longer than a batch
// grows that one batch). 16 x 64 KiB holds about 10,000 items.
constexpr std::size_t kBatchBytes = 64 * 1024;
constexpr std::size_t kBatches = 16;
// When the consumer waits, a batch goes out at this size or this age.
constexpr std::size_t kEagerBytes = 4 * 1024;
constexpr auto kEagerDelay = std::chrono::milliseconds(20);
using Clock = std::chrono::steady_clock;

// One item as stored in a batch, followed by its path and error bytes.
struct Record {
  WalkItem::Kind kind;
  bool left_out;
  int depth;
  int stat_error;
  std::size_t name_start;
  Metadata meta;
  std::size_t path_len;
  std::size_t error_len;
};

struct Batch {
  std::vector<char> bytes;
};

}  // namespace

struct ReadAheadWalker::State {
  Walker walker;
  LeaveOut leave_out;

  std::mutex mu;
  std::condition_variable filled;   // a batch is full, or the walk ended
  std::condition_variable emptied;  // a batch is free, or stop
  std::vector<Batch> pool;
  std::vector<std::size_t> free_batches;
  std::deque<std::size_t> full_batches;
  bool done = false;
  bool stop = false;
  // Set while the consumer waits: the walker then hands over what it has
  // instead of filling the batch, so a slow walk still reaches the
  // consumer (and its heartbeats) item by item.
  std::atomic<bool> consumer_waiting{false};

  // Consumer side.
  std::size_t current = SIZE_MAX;
  std::size_t pos = 0;
  WalkItem item;
  bool item_left_out = false;

  std::thread thread;
  Clock::time_point batch_started;  // walker side

  State(std::string root, int max_open, LeaveOut leave)
      : walker(std::move(root), max_open), leave_out(std::move(leave)) {
    pool.resize(kBatches);
    for (std::size_t i = 0; i < kBatches; ++i) {
      pool[i].bytes.reserve(kBatchBytes);
      free_batches.push_back(i);
    }
  }

  // Waits for a free batch; SIZE_MAX when told to stop.
  std::size_t take_free() {
    std::unique_lock lock(mu);
    emptied.wait(lock, [&] { return stop || !free_batches.empty(); });
    if (stop) return SIZE_MAX;
    const std::size_t b = free_batches.back();
    free_batches.pop_back();
    return b;
  }

  void hand_over(std::size_t b) {
    {
      std::lock_guard lock(mu);
      full_batches.push_back(b);
    }
    filled.notify_one();
  }

  static void append(std::vector<char>& out, const WalkItem& it,
                     bool left_out) {
    const Record r{it.kind,     left_out,       it.depth,
                   it.stat_error, it.name_start, it.meta,
                   it.path.size(), it.error.size()};
    const std::size_t at = out.size();
    out.resize(at + sizeof r + r.path_len + r.error_len);
    char* p = out.data() + at;
    std::memcpy(p, &r, sizeof r);
    std::memcpy(p + sizeof r, it.path.data(), r.path_len);
    std::memcpy(p + sizeof r + r.path_len, it.error.data(), r.error_len);
  }

  void produce() {
    ::pthread_setname_np(::pthread_self(), "tessary-walk");
    std::size_t b = take_free();
    while (b != SIZE_MAX) {
      const WalkItem* it = walker.next();
      if (!it) break;
      const bool left_out =
          it->kind == WalkItem::Kind::entry && leave_out(*it);
      if (left_out) walker.skip();
      const std::size_t need =
          sizeof(Record) + it->path.size() + it->error.size();
      if (const auto& full = pool[b].bytes;
          !full.empty() && full.size() + need > kBatchBytes) {
        hand_over(b);
        b = take_free();
        if (b == SIZE_MAX) return;
      }
      auto& bytes = pool[b].bytes;
      if (bytes.empty()) batch_started = Clock::now();
      append(bytes, *it, left_out);
      // A waiting consumer gets the batch once it holds a few items or
      // has been filling for a moment: waking it per item costs more than
      // the item on a cold cache.
      if (consumer_waiting.load(std::memory_order_relaxed) &&
          (bytes.size() >= kEagerBytes ||
           Clock::now() - batch_started >= kEagerDelay)) {
        hand_over(b);
        b = take_free();
      }
    }
    std::lock_guard lock(mu);
    if (b != SIZE_MAX && !pool[b].bytes.empty()) full_batches.push_back(b);
    done = true;
    filled.notify_one();
  }

  const WalkItem* next() {
    if (current != SIZE_MAX && pos >= pool[current].bytes.size()) {
      pool[current].bytes.clear();  // keeps its capacity
      {
        std::lock_guard lock(mu);
        free_batches.push_back(current);
      }
      emptied.notify_one();
      current = SIZE_MAX;
    }
    if (current == SIZE_MAX) {
      std::unique_lock lock(mu);
      if (full_batches.empty() && !done) {
        consumer_waiting.store(true, std::memory_order_relaxed);
        filled.wait(lock, [&] { return done || !full_batches.empty(); });
        consumer_waiting.store(false, std::memory_order_relaxed);
      }
      if (full_batches.empty()) return nullptr;
      current = full_batches.front();
      full_batches.pop_front();
      pos = 0;
    }
    const char* p = pool[current].bytes.data() + pos;
    Record r;
    std::memcpy(&r, p, sizeof r);
    item = WalkItem{};
    item.kind = r.kind;
    item.depth = r.depth;
    item.stat_error = r.stat_error;
    item.name_start = r.name_start;
    item.meta = r.meta;
    item.path = std::string_view(p + sizeof r, r.path_len);
    item.error = std::string_view(p + sizeof r + r.path_len, r.error_len);
    item_left_out = r.left_out;
    pos += sizeof r + r.path_len + r.error_len;
    return &item;
  }
};

std::unique_ptr<ReadAheadWalker> ReadAheadWalker::start(std::string root,
                                                        int max_open_dirs,
                                                        LeaveOut leave_out) {
  auto state = std::make_unique<State>(std::move(root), max_open_dirs,
                                       std::move(leave_out));
  try {
    state->thread = std::thread([s = state.get()] { s->produce(); });
  } catch (const std::system_error&) {
    return nullptr;
  }
  return std::unique_ptr<ReadAheadWalker>(new ReadAheadWalker(std::move(state)));
}

ReadAheadWalker::ReadAheadWalker(std::unique_ptr<State> state)
    : state_(std::move(state)) {}

ReadAheadWalker::~ReadAheadWalker() {
  {
    std::lock_guard lock(state_->mu);
    state_->stop = true;
  }
  state_->emptied.notify_one();
  state_->thread.join();
}

const WalkItem* ReadAheadWalker::next() { return state_->next(); }

bool ReadAheadWalker::left_out() const { return state_->item_left_out; }

}  // namespace korvane
