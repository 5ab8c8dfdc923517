#pragma once
// An error with a message and an ordered chain of causes (outermost first), as the layers below the
// start-up sequence report them. Start-up prints it as "Error: <message>" and a "Caused by:" list.
#include <string>
#include <vector>

namespace qm {

struct Failure {
  std::string message;
  std::vector<std::string> causes;

  Failure() = default;
  explicit Failure(std::string msg, std::vector<std::string> chain = {})
      : message(std::move(msg)), causes(std::move(chain)) {}
};

}  // namespace qm
