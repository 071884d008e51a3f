// The system-call floor of a metadata walk: N threads list directories and
// read every entry's metadata (openat, getdents64, statx), keeping nothing.
// No order, no catalog, no classification: whatever a scan does costs at
// least this. Used by bench.py's floor mode.
//
//   walk_floor ROOT THREADS   ->  "entries seconds"
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

std::mutex mu;
std::condition_variable more;
std::vector<std::string> pending;  // directories to list, last in first out
int unfinished = 1;                // listed or waiting
unsigned long entries = 0;

void work() {
  std::vector<char> buf(64 * 1024);
  std::vector<std::string> found;
  unsigned long counted = 0;
  for (;;) {
    std::string dir;
    {
      std::unique_lock lock(mu);
      more.wait(lock, [] { return unfinished == 0 || !pending.empty(); });
      if (pending.empty()) break;
      dir = std::move(pending.back());
      pending.pop_back();
    }
    found.clear();
    const int fd = ::open(dir.c_str(),
                          O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      for (;;) {
        const ssize_t n = ::getdents64(fd, buf.data(), buf.size());
        if (n <= 0) break;
        for (ssize_t pos = 0; pos < n;) {
          const auto* d = reinterpret_cast<const dirent64*>(buf.data() + pos);
          pos += d->d_reclen;
          if (!std::strcmp(d->d_name, ".") || !std::strcmp(d->d_name, ".."))
            continue;
          struct statx sx;
          if (::statx(fd, d->d_name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT,
                      STATX_BASIC_STATS, &sx) != 0)
            continue;
          ++counted;
          if (S_ISDIR(sx.stx_mode)) found.push_back(dir + '/' + d->d_name);
        }
      }
      ::close(fd);
    }
    {
      std::lock_guard lock(mu);
      unfinished += static_cast<int>(found.size()) - 1;
      for (auto& f : found) pending.push_back(std::move(f));
    }
    more.notify_all();
  }
  std::lock_guard lock(mu);
  entries += counted;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || std::atoi(argv[2]) < 1) {
    std::fprintf(stderr, "usage: walk_floor ROOT THREADS\n");
    return 2;
  }
  pending.emplace_back(argv[1]);
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int i = 0; i < std::atoi(argv[2]); ++i) threads.emplace_back(work);
  for (auto& t : threads) t.join();
  const std::chrono::duration<double> took =
      std::chrono::steady_clock::now() - start;
  std::printf("%lu %.3f\n", entries, took.count());
  return 0;
}
