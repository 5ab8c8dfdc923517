#pragma once
// For a test program whose tests start the runtime: it is stopped once every test has run, before
// main returns, so that no worker thread still runs, or reaches an object that the exit destroys,
// once the program ends. Including this header registers it (once per program).
#include <gtest/gtest.h>

#include "platform/core/runtime.hpp"

namespace qm::test {

class RuntimeStop : public ::testing::Environment {
 public:
  void TearDown() override { rt::stop(); }
};

inline ::testing::Environment* const kRuntimeStop = ::testing::AddGlobalTestEnvironment(new RuntimeStop);

}  // namespace qm::test
