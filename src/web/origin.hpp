#pragma once
// Where a GUI form post comes from: every POST under /gui/ must have been sent by the GUI's own
// pages, so another site (or another port of this host) cannot post a form with the signed-in
// user's cookie, nor sign a visitor in under its own account.
#include <span>

#include "platform/http/message.hpp"

namespace qm::web {

// Whether a GUI post with these headers (names lower case) may go on:
//  - every Origin header must name this request's own authority: its host (compared without regard
//    to case) and port must be those of the first Host header; a port left out stands for its
//    scheme's default (80 for http, 443 for https) on either side. The scheme itself is not
//    compared, so a proxy that terminates TLS in front of the server keeps working. "null", text
//    that is not an origin, or any Origin without a Host header refuses;
//  - without Origin, a Sec-Fetch-Site of "cross-site" or "same-site" (any case) refuses;
//  - with neither header (scripts, command-line clients) the post goes on.
bool gui_post_origin_allowed(std::span<const http::Header> headers);

// The answer to a refused post: status 403 and the message page "Request refused" / "This form was
// sent from another site and has been refused. Open the page on this server and try again.".
http::Response cross_origin_refusal();

}  // namespace qm::web
