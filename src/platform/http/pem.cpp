#include "platform/http/detail/pem.hpp"

#include <array>
#include <variant>

namespace qm::http::detail {
namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";

std::string_view trim_line(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  return line;
}

int b64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard alphabet with padding; white space is skipped. False on any other character, on data
// after padding, or on a length that is not a whole number of quads.
bool decode_base64(std::string_view text, std::vector<std::uint8_t>& out) {
  std::array<int, 4> quad{};
  int n = 0;
  int pad = 0;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    if (c == '=') {
      if (n < 2) return false;
      ++pad;
      quad[n++] = 0;
    } else {
      if (pad > 0) return false;
      int v = b64_value(c);
      if (v < 0) return false;
      quad[n++] = v;
    }
    if (n == 4) {
      std::uint32_t w = (quad[0] << 18) | (quad[1] << 12) | (quad[2] << 6) | quad[3];
      out.push_back(static_cast<std::uint8_t>(w >> 16));
      if (pad < 2) out.push_back(static_cast<std::uint8_t>(w >> 8));
      if (pad < 1) out.push_back(static_cast<std::uint8_t>(w));
      n = 0;
      if (pad > 0) pad = 3;  // anything further is refused
    }
  }
  return n == 0;
}

bool is_key_label(std::string_view label) {
  return label == "PRIVATE KEY" || label == "RSA PRIVATE KEY" || label == "EC PRIVATE KEY";
}

}  // namespace

PemScan scan_pem(std::string_view text) {
  PemScan scan;
  std::size_t pos = 0;
  auto next_line = [&](std::string_view& line) {
    if (pos >= text.size()) return false;
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    line = trim_line(text.substr(pos, end - pos));
    pos = end + 1;
    return true;
  };
  std::string_view line;
  while (next_line(line)) {
    if (!line.starts_with(kBegin) || !line.ends_with(kDashes) || line.size() < kBegin.size() + kDashes.size())
      continue;
    std::string label(line.substr(kBegin.size(), line.size() - kBegin.size() - kDashes.size()));
    std::string end_line = std::string(kEnd) + label + std::string(kDashes);
    std::string body;
    bool closed = false;
    while (next_line(line)) {
      if (line == end_line) {
        closed = true;
        break;
      }
      if (line.starts_with(kBegin) || line.starts_with(kEnd)) break;  // a block that never ends
      body.append(line);
    }
    PemBlock block{std::move(label), {}};
    if (!closed || !decode_base64(body, block.der)) {
      scan.malformed = true;
      return scan;
    }
    scan.blocks.push_back(std::move(block));
  }
  return scan;
}

std::expected<PemBlock, KeyPemError> find_single_key(std::string_view text) {
  PemScan scan = scan_pem(text);
  std::optional<PemBlock> key;
  for (auto& b : scan.blocks) {
    if (!is_key_label(b.label)) continue;
    if (key) return std::unexpected(KeyPemError::MultipleKeys);
    key = std::move(b);
  }
  if (scan.malformed && !key) return std::unexpected(KeyPemError::Malformed);
  if (scan.malformed) return std::unexpected(KeyPemError::Malformed);
  if (!key) return std::unexpected(KeyPemError::NoKeys);
  return std::move(*key);
}

std::expected<std::vector<PemBlock>, std::monostate> find_certificates(std::string_view text) {
  PemScan scan = scan_pem(text);
  if (scan.malformed) return std::unexpected(std::monostate{});
  std::vector<PemBlock> certs;
  for (auto& b : scan.blocks)
    if (b.label == "CERTIFICATE") certs.push_back(std::move(b));
  if (certs.empty()) return std::unexpected(std::monostate{});
  return certs;
}

}  // namespace qm::http::detail
