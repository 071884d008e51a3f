// Temporary trees for the scanner's unit tests.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/testing/temp_dir.h"

namespace korvane::testing {

// Writes size bytes of 'x', replacing any earlier contents.
inline void write_file(const std::string& path, std::size_t size) {
  std::ofstream out(path, std::ios::binary);
  out << std::string(size, 'x');
}

// Creates the directory and any missing parents; one that already exists is not an error.
inline void make_dirs(const std::string& path) {
  std::filesystem::create_directories(path);
}

}  // namespace korvane::testing
