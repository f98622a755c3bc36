#pragma once
// Request records sent to the log server.

#include <nlohmann/json.hpp>
#include <string>

namespace zettlox {

struct LogRequest {
  std::string product;
  std::string content;

  // The map form sent as the request body: product, then content.
  nlohmann::ordered_json to_map() const;
};

}  // namespace zettlox
