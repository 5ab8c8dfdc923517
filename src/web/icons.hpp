#pragma once
// The site icons, drawn by the program: a white keyhole on a green square, as an SVG text, a
// 32 x 32 ICO and a 180 x 180 PNG. The raster images are built on first use and then served from
// memory for the life of the process.
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "platform/http/message.hpp"

namespace qm::web {

// The fixed 214-byte SVG document (rounded green square, white circle and trapezoid).
std::string_view favicon_svg();

// The 4,286-byte ICO: one 32 x 32 image of 32-bit BGRA pixels, rows bottom-up, all-zero AND mask.
// Built once on the first call (concurrent first callers wait for it); later calls return the same
// bytes without locking. Never fails.
const std::string& favicon_ico();

// The 129,853-byte PNG: 180 x 180 RGBA, 8 bits per channel, its IDAT a zlib stream of stored
// (uncompressed) deflate blocks. Built once like favicon_ico.
const std::string& apple_touch_icon_png();

// Appends one PNG chunk to `out`: the data length (32-bit big-endian), the four letters of `type`,
// `data`, and the CRC-32 of type and data (32-bit big-endian). `type` must be four ASCII letters
// and `data` shorter than 2^31 bytes.
void write_png_chunk(std::string& out, std::string_view type, std::string_view data);

// The answers of the icon routes. Each is 200 with exactly the headers Content-Type and
// Cache-Control "public, max-age=86400", and a copy of the image as body. Never fail.
http::Response favicon_ico_response();        // Content-Type "image/x-icon"
http::Response favicon_svg_response();        // Content-Type "image/svg+xml"
http::Response apple_touch_icon_response();   // Content-Type "image/png"

// Route handlers, registered without extractors (bind<>(&get_favicon_ico)):
//   GET /favicon.ico                       -> get_favicon_ico
//   GET /favicon.svg                       -> get_favicon_svg
//   GET /apple-touch-icon.png              -> get_apple_touch_icon
//   GET /apple-touch-icon-precomposed.png  -> get_apple_touch_icon
// They need no session or state and work while sealed; the first ICO or PNG request builds that
// image (on the calling thread, about a millisecond) and later ones copy it.
boost::asio::awaitable<http::Response> get_favicon_ico();
boost::asio::awaitable<http::Response> get_favicon_svg();
boost::asio::awaitable<http::Response> get_apple_touch_icon();

}  // namespace qm::web
