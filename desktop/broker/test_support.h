// Fixtures shared by the broker's unit tests: a temporary folder tree and a
// snapshot of everything under a folder, to prove nothing outside a grant
// was created, changed or moved.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "common/testing/temp_dir.h"

namespace korvane::testing {

namespace fs = std::filesystem;

inline void writeFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every name under `root` (links not followed) with its type, inode, size,
// modification time and, for files, content.
inline std::map<std::string, std::string> snapshot(const std::string& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    struct stat st {};
    const std::string p = it->path().string();
    if (::lstat(p.c_str(), &st) != 0) continue;
    std::ostringstream row;
    row << st.st_mode << ' ' << st.st_ino << ' ' << st.st_size << ' ' << st.st_mtim.tv_sec
        << '.' << st.st_mtim.tv_nsec;
    if (S_ISREG(st.st_mode)) row << ' ' << readFile(p);
    out[p] = row.str();
  }
  return out;
}

}  // namespace korvane::testing
