// The icons are read back with a reader of their own here: byte-level ICO and PNG parsing, a
// bitwise CRC-32, and zlib's inflate (which also checks the Adler-32) for the PNG's pixel data.
#include "web/icons.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qm::web {
namespace {

// The cast to an unsigned byte comes before widening because char may be signed: 0x86 would
// otherwise become 0xffffff86 and spoil the upper bits. There is no range check, so callers must
// know that both bytes exist.
std::uint32_t le16(const std::string& b, std::size_t at) {
  return static_cast<std::uint8_t>(b[at]) | (static_cast<std::uint32_t>(static_cast<std::uint8_t>(b[at + 1])) << 8);
}
std::uint32_t le32(const std::string& b, std::size_t at) { return le16(b, at) | (le16(b, at + 2) << 16); }
// PNG stores its numbers with the highest byte first, unlike ICO: 00 00 00 b4 reads as 180.
std::uint32_t be32(const std::string& b, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<std::uint8_t>(b[at + i]);
  return v;
}

// The reflected CRC-32 that PNG uses, one bit at a time and without a table, so it shares no code
// with the writer under test.
std::uint32_t bitwise_crc32(std::string_view bytes) {
  std::uint32_t crc = 0xffffffffu;
  for (unsigned char c : bytes) {
    crc ^= c;
    // `0u - (crc & 1u)` is all ones when the low bit is set and zero otherwise, so the polynomial
    // is mixed in only for a set bit, without a branch.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

struct Rgba {
  std::uint8_t r, g, b, a;
  bool operator==(const Rgba&) const = default;
};
// The same green as the `#238636` fill in the SVG, fully opaque.
constexpr Rgba kGreen{0x23, 0x86, 0x36, 0xff};
constexpr Rgba kWhite{0xff, 0xff, 0xff, 0xff};

TEST(Icons, SvgIsTheFixedDocument) {
  EXPECT_EQ(favicon_svg(),
            "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 32 32\">"
            "<rect width=\"32\" height=\"32\" rx=\"7\" fill=\"#238636\"/>"
            "<circle cx=\"16\" cy=\"13\" r=\"5\" fill=\"#ffffff\"/>"
            "<path d=\"M13.4 13h5.2l1 11h-7.2z\" fill=\"#ffffff\"/></svg>");
  // The length is pinned as well as the text, so an edit to the drawing has to change both checks.
  EXPECT_EQ(favicon_svg().size(), 214u);
}

// Reads the ICO's pixel (x, y), y counted from the top of the image.
Rgba ico_pixel(const std::string& ico, int x, int y) {
  std::size_t row = static_cast<std::size_t>(31 - y);  // rows are stored bottom-up
  // Pixels start after 22 bytes of ICO header and directory entry and a 40-byte bitmap header, at
  // 4 bytes each. Pixel (0, 0) lies in stored row 31, at 62 + 31 * 32 * 4 = 4030.
  std::size_t at = 22 + 40 + (row * 32 + static_cast<std::size_t>(x)) * 4;
  auto u = [&](std::size_t i) { return static_cast<std::uint8_t>(ico[at + i]); };
  // The stored order is blue, green, red, alpha, so the first and third bytes are swapped here.
  return {u(2), u(1), u(0), u(3)};
}

TEST(Icons, IcoHeadersAndPixels) {
  const std::string& ico = favicon_ico();
  // 22 + 40 + 4096 bytes of pixels + 128 bytes of mask = 4286. This has to hold before the
  // unchecked reads below.
  ASSERT_EQ(ico.size(), 4286u);
  EXPECT_EQ(&ico, &favicon_ico());  // built once, the same bytes afterwards

  // The file header: a reserved zero, type 1 for an icon, and one image. The directory entry
  // follows from byte 6.
  EXPECT_EQ(le16(ico, 0), 0u);
  EXPECT_EQ(le16(ico, 2), 1u);
  EXPECT_EQ(le16(ico, 4), 1u);
  EXPECT_EQ(static_cast<std::uint8_t>(ico[6]), 32);
  EXPECT_EQ(static_cast<std::uint8_t>(ico[7]), 32);
  EXPECT_EQ(ico[8], 0);
  EXPECT_EQ(ico[9], 0);
  EXPECT_EQ(le16(ico, 10), 1u);
  EXPECT_EQ(le16(ico, 12), 32u);
  // The image size counts bitmap header, pixels and mask, 40 + 4096 + 128, and the offset after it
  // points just past the directory entry. Together they must end exactly at the end of the file.
  EXPECT_EQ(le32(ico, 14), 4264u);
  EXPECT_EQ(le32(ico, 18), 22u);
  EXPECT_EQ(le32(ico, 18) + le32(ico, 14), ico.size());

  EXPECT_EQ(le32(ico, 22), 40u);
  EXPECT_EQ(le32(ico, 26), 32u);
  // An icon's bitmap header gives twice the real height, since it counts the 32 colour rows and
  // the 32 mask rows.
  EXPECT_EQ(le32(ico, 30), 64u);
  EXPECT_EQ(le16(ico, 34), 1u);
  EXPECT_EQ(le16(ico, 36), 32u);
  // The six remaining 32-bit fields of the bitmap header, bytes 38 to 61, are zero, which includes
  // the compression field: the pixels are uncompressed.
  for (std::size_t at = 38; at < 62; at += 4) EXPECT_EQ(le32(ico, at), 0u) << at;
  // The mask has one bit per pixel, 4 bytes for each of 32 rows. All zero, it masks nothing out.
  for (std::size_t at = 62 + 4096; at < ico.size(); ++at) ASSERT_EQ(ico[at], 0) << "mask byte " << at;

  struct Sample {
    int x, y;
    Rgba colour;
  };
  // Most samples come in pairs on either side of an edge: (16, 8) is 5 from the disc's centre (16,
  // 13) and white, (16, 7) is 6 away and green. The corners are green here, although the SVG
  // rounds them.
  const Sample samples[] = {
      {16, 13, kWhite}, {16, 24, kWhite}, {16, 25, kGreen}, {0, 0, kGreen},   {31, 31, kGreen},
      {0, 31, kGreen},  {31, 0, kGreen},  {16, 7, kGreen},  {16, 8, kWhite},  {10, 13, kGreen},
      {11, 13, kWhite}, {14, 24, kWhite}, {13, 24, kGreen}, {18, 20, kWhite}, {19, 20, kGreen},
  };
  for (const auto& s : samples) EXPECT_EQ(ico_pixel(ico, s.x, s.y), s.colour) << s.x << "," << s.y;

  int white = 0;
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 32; ++x) {
      Rgba p = ico_pixel(ico, x, y);
      ASSERT_TRUE(p == kWhite || p == kGreen) << x << "," << y;
      white += p == kWhite;
    }
  // The total fits a disc of radius 5, which covers 81 whole-number points, and a stem five pixels
  // wide that adds 4 in row 18 and 30 in rows 19 to 24: 81 + 4 + 30 = 115.
  EXPECT_EQ(white, 115);
}

// Length and CRC are not kept, because read_chunks checks them while reading.
struct Chunk {
  std::string type;
  std::string data;
};

// Starts after the 8-byte signature. A chunk costs 12 bytes beside its data: length, type and CRC.
// Each bound is both expected and tested, as a fatal assertion cannot be used in a function that
// returns a value, and the reads after it rely on the bound.
std::vector<Chunk> read_chunks(const std::string& png) {
  std::vector<Chunk> chunks;
  std::size_t at = 8;
  while (at < png.size()) {
    EXPECT_LE(at + 12, png.size());
    if (at + 12 > png.size()) break;
    std::uint32_t len = be32(png, at);
    EXPECT_LE(at + 12 + len, png.size());
    if (at + 12 + len > png.size()) break;
    Chunk c{png.substr(at + 4, 4), png.substr(at + 8, len)};
    // The CRC covers type and data but not the length field, hence 4 + len bytes from the type
    // onwards.
    EXPECT_EQ(be32(png, at + 8 + len), bitwise_crc32(png.substr(at + 4, 4 + len))) << c.type;
    chunks.push_back(std::move(c));
    at += 12 + len;
  }
  return chunks;
}

TEST(Icons, PngChunksStoredBlocksAndPixels) {
  const std::string& png = apple_touch_icon_png();
  // 8 for the signature, 25 for IHDR, 12 + 129796 for IDAT and 12 for IEND make 129853.
  ASSERT_EQ(png.size(), 129853u);
  EXPECT_EQ(&png, &apple_touch_icon_png());
  ASSERT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));

  auto chunks = read_chunks(png);
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0].type, "IHDR");
  EXPECT_EQ(chunks[1].type, "IDAT");
  EXPECT_EQ(chunks[2].type, "IEND");
  EXPECT_TRUE(chunks[2].data.empty());

  const std::string& ihdr = chunks[0].data;
  ASSERT_EQ(ihdr.size(), 13u);
  EXPECT_EQ(be32(ihdr, 0), 180u);
  EXPECT_EQ(be32(ihdr, 4), 180u);
  // Eight bits per channel, colour type 6 for RGBA, then zeros for compression, filter method and
  // no interlacing. The explicit length is needed because the literal contains zero bytes.
  EXPECT_EQ(ihdr.substr(8), std::string("\x08\x06\x00\x00\x00", 5));

  const std::string& idat = chunks[1].data;
  // 2 bytes of zlib header, two block headers of 5, 129780 bytes of image data and 4 of Adler-32.
  ASSERT_EQ(idat.size(), 129796u);
  EXPECT_EQ(static_cast<std::uint8_t>(idat[0]), 0x78);
  EXPECT_EQ(static_cast<std::uint8_t>(idat[1]), 0x01);
  // Two stored blocks: 65,535 bytes, then the final 64,245.
  EXPECT_EQ(idat[2], 0);
  EXPECT_EQ(le16(idat, 3), 65535u);
  // A stored block repeats its length as a complement; for 65535 that is 0.
  EXPECT_EQ(le16(idat, 5), 0u);
  std::size_t second = 2 + 5 + 65535;
  // The lowest bit marks the last block and the next two bits, both zero, mark it as stored.
  EXPECT_EQ(idat[second], 1);
  EXPECT_EQ(le16(idat, second + 1), 64245u);
  EXPECT_EQ(le16(idat, second + 3), 0xffffu ^ 64245u);

  // One filter byte and 180 pixels of 4 bytes per row. The fill value is neither the filter byte 0
  // nor a byte of either colour, so bytes left unwritten cannot pass for image data.
  std::string raw(180 * (1 + 180 * 4), '\x55');
  z_stream zs{};
  ASSERT_EQ(inflateInit(&zs), Z_OK);
  // The cast only satisfies zlib's pointer type; inflate does not write to its input.
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(idat.data()));
  zs.avail_in = static_cast<uInt>(idat.size());
  zs.next_out = reinterpret_cast<Bytef*>(raw.data());
  zs.avail_out = static_cast<uInt>(raw.size());
  EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);  // also verifies the Adler-32 trailer
  // Nothing left on either side means that the stream holds exactly 180 full rows and that no
  // bytes follow its trailer.
  EXPECT_EQ(zs.avail_out, 0u);
  EXPECT_EQ(zs.avail_in, 0u);
  inflateEnd(&zs);

  auto pixel = [&](int x, int y) {
    // Rows run from the top here, and the extra 1 skips the row's filter byte: pixel (1, 2) is at
    // 2 * 721 + 1 + 4 = 1447.
    std::size_t at = static_cast<std::size_t>(y) * (1 + 180 * 4) + 1 + static_cast<std::size_t>(x) * 4;
    auto u = [&](std::size_t i) { return static_cast<std::uint8_t>(raw[at + i]); };
    return Rgba{u(0), u(1), u(2), u(3)};
  };
  // Filter 0 leaves the bytes as they are; with another filter, reading pixels straight from raw
  // would give wrong colours.
  for (int y = 0; y < 180; ++y) ASSERT_EQ(raw[static_cast<std::size_t>(y) * (1 + 180 * 4)], 0) << "filter of row " << y;

  struct Sample {
    int x, y;
    Rgba colour;
  };
  // The edges fit a disc of radius 34 around (90, 78). On the diagonal, (114, 54) is 24 off both
  // ways, about 33.9 away and white, while (115, 54) is about 34.7 away and green.
  const Sample samples[] = {
      {90, 78, kWhite},  {90, 150, kWhite}, {90, 151, kGreen}, {0, 0, kGreen},    {179, 179, kGreen},
      {179, 0, kGreen},  {0, 179, kGreen},  {90, 44, kWhite},  {90, 43, kGreen},  {56, 78, kWhite},
      {55, 78, kGreen},  {72, 150, kWhite}, {71, 150, kGreen}, {108, 150, kWhite}, {109, 150, kGreen},
      {114, 54, kWhite}, {115, 54, kGreen},
  };
  for (const auto& s : samples) EXPECT_EQ(pixel(s.x, s.y), s.colour) << s.x << "," << s.y;
  for (int y = 0; y < 180; ++y)
    for (int x = 0; x < 180; ++x) {
      Rgba p = pixel(x, y);
      ASSERT_TRUE(p == kWhite || p == kGreen) << x << "," << y;
    }
}

// The chunk is appended to text already in the string, so its fields begin at offset 3: length at
// 3, type at 7, data at 11, CRC at 14. The zero byte inside the data shows that its length is
// taken from the string and not from a terminator.
TEST(Icons, WritePngChunkLayout) {
  std::string out = "pre";
  write_png_chunk(out, "tEXt", std::string("k\0v", 3));
  ASSERT_EQ(out.size(), 3u + 4 + 4 + 3 + 4);
  EXPECT_EQ(be32(out, 3), 3u);
  EXPECT_EQ(out.substr(7, 4), "tEXt");
  EXPECT_EQ(be32(out, 14), bitwise_crc32(std::string("tEXtk\0v", 7)));

  std::string iend;
  // Without data the chunk is still complete, and its CRC covers the type alone.
  write_png_chunk(iend, "IEND", {});
  EXPECT_EQ(iend, std::string("\0\0\0\0IEND\xae\x42\x60\x82", 12));
}

TEST(Icons, HandlersAnswerImagesWithTheirTwoHeaders) {
  struct Case {
    http::Response response;
    std::string type;
    std::string body;
  };
  const Case cases[] = {
      {favicon_ico_response(), "image/x-icon", favicon_ico()},
      {favicon_svg_response(), "image/svg+xml", std::string(favicon_svg())},
      {apple_touch_icon_response(), "image/png", apple_touch_icon_png()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.response.status, 200) << c.type;
    // The count is asserted first because the headers are then read by index, which also fixes
    // their order.
    ASSERT_EQ(c.response.headers.size(), 2u) << c.type;
    EXPECT_EQ(c.response.headers[0].name, "content-type");
    EXPECT_EQ(c.response.headers[0].value, c.type);
    EXPECT_EQ(c.response.headers[1].name, "cache-control");
    EXPECT_EQ(c.response.headers[1].value, "public, max-age=86400");
    EXPECT_EQ(c.response.body, c.body) << c.type;
    EXPECT_FALSE(c.response.omit_body);
  }
}

// The handlers are coroutines, so they need an io_context to run on. run() returns once the
// spawned coroutine has finished, and only then is `got` complete.
TEST(Icons, RouteHandlersAnswerTheSameResponses) {
  boost::asio::io_context io;
  std::vector<http::Response> got;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        got.push_back(co_await get_favicon_ico());
        got.push_back(co_await get_favicon_svg());
        got.push_back(co_await get_apple_touch_icon());
      },
      boost::asio::detached);
  io.run();
  // A detached coroutine drops its exception, so a handler that throws shows up here as a missing
  // response.
  ASSERT_EQ(got.size(), 3u);
  const http::Response expected[] = {favicon_ico_response(), favicon_svg_response(), apple_touch_icon_response()};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(got[i].status, expected[i].status);
    ASSERT_EQ(got[i].headers.size(), expected[i].headers.size());
    for (std::size_t h = 0; h < got[i].headers.size(); ++h) {
      EXPECT_EQ(got[i].headers[h].name, expected[i].headers[h].name);
      EXPECT_EQ(got[i].headers[h].value, expected[i].headers[h].value);
    }
    EXPECT_EQ(got[i].body, expected[i].body);
  }
}

}  // namespace
}  // namespace qm::web
