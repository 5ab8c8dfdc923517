#pragma once
// The head of an HTTP/1.x response, written directly into a string: the bytes are the ones Beast's
// serializer writes for the same message (status line with its reason phrase, the handler's fields
// in Beast's order, Content-Length, Connection). Internal to qm_http.
#include <string>

#include "platform/http/message.hpp"

namespace qm::http::detail {

// Appends the head of `r` for a request of `version` (10 * major + minor) to `out`: the status
// line, r's headers except Content-Length, Transfer-Encoding and Connection (names as given,
// values without surrounding blanks, fields of one name together at the place of the first),
// Content-Length of r.body unless the status is bodyless (is_bodyless_status), and the Connection field that
// `keep_alive` needs at that version. Throws std::invalid_argument for a status above 999 and
// std::length_error for a name or value too long for one field, as Beast does.
void append_response_head(std::string& out, const Response& r, unsigned version, bool keep_alive);

}  // namespace qm::http::detail
