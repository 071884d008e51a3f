// Error values with a chain of causes, and Result<T> built on std::expected.
#pragma once

#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace korvane {

// A fixed message of ours, then the causes beneath it, outermost first.
// Printed as "message: cause: cause".
struct Error {
  std::string message;
  std::vector<std::string> causes;

  std::string text() const;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// An error with only a message.
inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error{std::move(message), {}});
}

// The old message becomes the first cause. Wrap once per layer.
Error wrap(std::string outer, Error inner);

// The system's description of errno value `err` ("No such file or directory").
std::string errno_text(int err);

// An error whose message is the system's description of `err`.
Error system_error(int err);

// "context: <system description>", for failures that name what they touched.
Error system_error(std::string context, int err);

}  // namespace korvane
