/*
 * Builds the log request body as ordered JSON, keeping product before content.
 */
#include "app/schemas.h"

namespace zettlox {

nlohmann::ordered_json LogRequest::to_map() const {
  nlohmann::ordered_json map;
  map["product"] = product;
  map["content"] = content;
  return map;
}

}  // namespace zettlox
