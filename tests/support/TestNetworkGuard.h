// The skip of a network test in a process that could not isolate itself:
// its main enters the isolated namespace first and keeps the reason here when
// it could not; each test then skips and tells why.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "TestNetwork.h"

namespace testnet {
// Empty while the process is isolated.
inline std::string& IsolationFailure() {
  static std::string failure;
  return failure;
}

// Enters the isolated namespace, and with AResolver its own resolver too;
// keeps the reason when it could not. Called first in main, before any
// thread starts.
inline void IsolateThisProcess(bool AResolver = false) {
  std::string reason;
  if (!EnterIsolatedNamespace(reason) || (AResolver && !EnterIsolatedResolver(reason)))
    IsolationFailure() = reason.empty() ? "not isolated" : reason;
}
}  // namespace testnet

#define REQUIRE_ISOLATION(AWhat)                                                                  \
  do {                                                                                            \
    if (!testnet::IsolationFailure().empty())                                                     \
      GTEST_SKIP() << "no isolated " << AWhat << ": " << testnet::IsolationFailure();             \
  } while (0)

#define REQUIRE_TEST_NETWORK() REQUIRE_ISOLATION("test network")
