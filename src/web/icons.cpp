/*
 * Draws the site icon in three formats and wraps each in an HTTP answer. The raster builders ask a
 * per-pixel test whether a point is white or green, then write the container bytes by hand through
 * the small put_ helpers. The accessors keep each built image in a static, and the responses copy
 * from it, so a request never alters the shared bytes. The SVG is a compile-time constant and
 * needs no building.
 */
#include "web/icons.hpp"

#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace qm::web {

namespace {

constexpr std::string_view kSvg =
    "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 32 32\">"
    "<rect width=\"32\" height=\"32\" rx=\"7\" fill=\"#238636\"/>"
    "<circle cx=\"16\" cy=\"13\" r=\"5\" fill=\"#ffffff\"/>"
    "<path d=\"M13.4 13h5.2l1 11h-7.2z\" fill=\"#ffffff\"/>"
    "</svg>";
// Fails the build when the drawing changes length, as a reminder that the header states this size.
static_assert(kSvg.size() == 214);

// The same green as the fill #238636 in the SVG; change both together.
constexpr std::uint8_t kGreenR = 0x23, kGreenG = 0x86, kGreenB = 0x36;
constexpr std::string_view kCacheControl = "public, max-age=86400";

constexpr int kIcoSize = 32;
constexpr int kPngSize = 180;

// The strict "< 26" on whole numbers means a squared distance of at most 25, a radius of 5 with
// its edge included: (21, 13) gives 25 and is white, (22, 13) gives 36 and is green. The rectangle
// below the centre is the stem.
bool ico_white(int x, int y) {
  int dx = x - 16, dy = y - 13;
  return dx * dx + dy * dy < 26 || (x >= 14 && x <= 18 && y >= 13 && y <= 24);
}

// The same shape at the larger size: 34 squared is 1156, so "< 1157" includes the edge of a circle
// of radius 34.
bool png_white(int x, int y) {
  int dx = x - 90, dy = y - 78;
  return dx * dx + dy * dy < 1157 || (x >= 72 && x <= 108 && y >= 78 && y <= 150);
}

// Keeps only the low byte, which lets the wider writers pass shifted values without masking them.
void put_u8(std::string& out, std::uint32_t v) { out.push_back(static_cast<char>(v & 0xff)); }

void put_le16(std::string& out, std::uint32_t v) {
  put_u8(out, v);
  put_u8(out, v >> 8);
}

// Low half first: 4264 (0x10A8) is written as A8 10 00 00.
void put_le32(std::string& out, std::uint32_t v) {
  put_le16(out, v);
  put_le16(out, v >> 16);
}

void put_be32(std::string& out, std::uint32_t v) {
  put_u8(out, v >> 24);
  put_u8(out, v >> 16);
  put_u8(out, v >> 8);
  put_u8(out, v);
}

const Bytef* bytes_of(std::string_view s) { return reinterpret_cast<const Bytef*>(s.data()); }

// Lays out a 6-byte directory, one 16-byte entry and the image of 40 + 4,096 + 128 = 4,264 bytes,
// 4,286 in all. The sizes written into the headers must agree with the bytes appended later.
std::string build_ico() {
  constexpr std::uint32_t kPixelBytes = kIcoSize * kIcoSize * 4;  // 4,096
  constexpr std::uint32_t kMaskBytes = kIcoSize * (kIcoSize / 8);  // 128: rows of 32 bits
  constexpr std::uint32_t kImageBytes = 40 + kPixelBytes + kMaskBytes;

  std::string out;
  out.reserve(6 + 16 + kImageBytes);
  // Icon directory.
  put_le16(out, 0);
  put_le16(out, 1);
  put_le16(out, 1);
  // Directory entry.
  put_u8(out, kIcoSize);
  put_u8(out, kIcoSize);
  put_u8(out, 0);
  put_u8(out, 0);
  put_le16(out, 1);
  put_le16(out, 32);
  put_le32(out, kImageBytes);
  // Offset of the image from the start of the file: 6 + 16.
  put_le32(out, 22);
  // Bitmap information header; the height counts the colour rows and the mask rows.
  put_le32(out, 40);
  put_le32(out, kIcoSize);
  put_le32(out, 2 * kIcoSize);
  put_le16(out, 1);
  put_le16(out, 32);
  // The six remaining 32-bit header fields, 24 bytes that complete the 40 announced above; zero
  // compression means plain pixels.
  for (int i = 0; i < 6; ++i) put_le32(out, 0);
  // Pixels, bottom row first, as a bitmap with a positive height is stored.
  for (int y = kIcoSize - 1; y >= 0; --y) {
    for (int x = 0; x < kIcoSize; ++x) {
      if (ico_white(x, y)) {
        out.append(4, static_cast<char>(0xff));
      } else {
        // Bitmaps store blue first, the reverse of the PNG rows; white needs no such care, as its
        // four bytes are equal.
        put_u8(out, kGreenB);
        put_u8(out, kGreenG);
        put_u8(out, kGreenR);
        put_u8(out, 0xff);
      }
    }
  }
  // AND mask: every pixel drawn; opacity comes from the alpha channel.
  out.append(kMaskBytes, '\0');
  return out;
}

// Builds the raw rows first, 721 bytes each and 129,780 in all, because the block lengths and the
// checksum depend on the complete data.
std::string build_png() {
  constexpr std::size_t kRowBytes = 1 + kPngSize * 4;
  std::string raw;
  raw.reserve(kRowBytes * kPngSize);
  for (int y = 0; y < kPngSize; ++y) {
    raw.push_back('\0');  // filter type None
    for (int x = 0; x < kPngSize; ++x) {
      if (png_white(x, y)) {
        raw.append(4, static_cast<char>(0xff));
      } else {
        put_u8(raw, kGreenR);
        put_u8(raw, kGreenG);
        put_u8(raw, kGreenB);
        put_u8(raw, 0xff);
      }
    }
  }

  // zlib stream of stored deflate blocks: the bytes are served exactly as laid out here.
  constexpr std::size_t kMaxStored = 65535;
  std::string idat;
  idat.reserve(2 + raw.size() + 5 * (raw.size() / kMaxStored + 1) + 4);
  // The two-byte zlib header: deflate with a 32 KiB window. Read as one big-endian number it must
  // be a multiple of 31, so neither byte can change alone.
  idat.push_back(static_cast<char>(0x78));
  idat.push_back(static_cast<char>(0x01));
  for (std::size_t pos = 0; pos < raw.size();) {
    std::size_t len = std::min(kMaxStored, raw.size() - pos);
    bool final_block = pos + len == raw.size();
    // A stored block has a 16-bit length, so the data needs two: 65,535 bytes with flag 0, then
    // 64,245 with flag 1. The flag fills a whole byte because stored data starts on a byte
    // boundary.
    put_u8(idat, final_block ? 1 : 0);
    put_le16(idat, static_cast<std::uint32_t>(len));
    // Decoders check the length against its complement: 64,245 is 0xFAF5, so 0x050A follows.
    put_le16(idat, static_cast<std::uint32_t>(~len & 0xffff));
    idat.append(raw, pos, len);
    pos += len;
  }
  // The checksum covers the raw rows, not the block headers, and is stored big-endian, unlike the
  // block lengths.
  uLong adler = adler32_z(adler32(0L, Z_NULL, 0), bytes_of(raw), raw.size());
  put_be32(idat, static_cast<std::uint32_t>(adler));

  std::string ihdr;
  put_be32(ihdr, kPngSize);
  put_be32(ihdr, kPngSize);
  put_u8(ihdr, 8);  // bit depth
  put_u8(ihdr, 6);  // colour type: truecolour with alpha
  put_u8(ihdr, 0);  // compression method
  put_u8(ihdr, 0);  // filter method
  put_u8(ihdr, 0);  // interlace method

  std::string out("\x89PNG\r\n\x1a\n", 8);
  write_png_chunk(out, "IHDR", ihdr);
  write_png_chunk(out, "IDAT", idat);
  write_png_chunk(out, "IEND", {});
  return out;
}

// Takes the body by value: the accessors return references to statics, so the move below empties a
// copy and not the shared image.
http::Response image_response(std::string_view content_type, std::string body) {
  http::Response r;
  r.status = 200;
  r.set_header("content-type", std::string(content_type));
  r.set_header("cache-control", std::string(kCacheControl));
  r.body = std::move(body);
  return r;
}

}  // namespace

std::string_view favicon_svg() { return kSvg; }

const std::string& favicon_ico() {
  // Function-local statics are initialised exactly once; concurrent first callers block until done.
  static const std::string bytes = build_ico();
  return bytes;
}

const std::string& apple_touch_icon_png() {
  static const std::string bytes = build_png();
  return bytes;
}

// The length counts the data alone while the CRC also covers the type, so an empty chunk such as
// IEND still has a CRC to compute.
void write_png_chunk(std::string& out, std::string_view type, std::string_view data) {
  put_be32(out, static_cast<std::uint32_t>(data.size()));
  out.append(type);
  out.append(data);
  // zlib answers 0 for a null buffer whatever the running value, so empty data is not passed in.
  uLong crc = crc32_z(crc32(0L, Z_NULL, 0), bytes_of(type), type.size());
  if (!data.empty()) crc = crc32_z(crc, bytes_of(data), data.size());
  put_be32(out, static_cast<std::uint32_t>(crc));
}

http::Response favicon_ico_response() { return image_response("image/x-icon", favicon_ico()); }

http::Response favicon_svg_response() { return image_response("image/svg+xml", std::string(kSvg)); }

http::Response apple_touch_icon_response() { return image_response("image/png", apple_touch_icon_png()); }

boost::asio::awaitable<http::Response> get_favicon_ico() { co_return favicon_ico_response(); }

boost::asio::awaitable<http::Response> get_favicon_svg() { co_return favicon_svg_response(); }

boost::asio::awaitable<http::Response> get_apple_touch_icon() { co_return apple_touch_icon_response(); }

}  // namespace qm::web
