// The one log line of both codecs for an answer whose head could not be encoded. Apart from
// server.cpp, so that a codec builds with the logger alone (the fuzz targets).
#include <string>

#include "platform/core/log.hpp"
#include "platform/http/detail/connection.hpp"

namespace qm::http::detail {

void report_unencodable_head(int status, std::string_view why, bool reset) {
  log::error("http::server",
             reset ? "response head cannot be encoded, stream reset"
                   : "response head cannot be encoded, answered 500 instead",
             {log::display("status", std::to_string(status)), log::display("error", std::string(why))});
}

}  // namespace qm::http::detail
