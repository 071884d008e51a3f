// The broker's single error type and the small helpers that make one.
#pragma once

#include <cerrno>
#include <expected>
#include <string>
#include <utility>

#include "common/error.h"

namespace korvane {

// A refusal or failure of the broker. Its description is the whole text shown
// to the person or the agent, with no prefix.
struct BrokerFailure {
  std::string description;
};

template <class T>
using BrokerResult = std::expected<T, BrokerFailure>;
using BrokerStatus = std::expected<void, BrokerFailure>;

inline std::unexpected<BrokerFailure> brokerFail(std::string description) {
  return std::unexpected(BrokerFailure{std::move(description)});
}

// Fails with `message` unless `condition` holds.
inline BrokerStatus require(bool condition, std::string message) {
  if (condition) return {};
  return brokerFail(std::move(message));
}

// The platform's text for error number `err` (the current errno by default).
inline BrokerFailure errnoFailure(int err = errno) {
  return BrokerFailure{errno_text(err)};
}

inline std::unexpected<BrokerFailure> errnoFail(int err = errno) {
  return std::unexpected(errnoFailure(err));
}

}  // namespace korvane
