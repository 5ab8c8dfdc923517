#pragma once
// A minimal HTTP/2 client session on libnghttp2 that produces and consumes bytes, so that tests
// control exactly what goes on the wire.
#include <nghttp2/nghttp2.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace qm::http::test {

class H2Client {
 public:
  struct Stream {
    int status = 0;
    std::string body;
    bool closed = false;
    std::uint32_t error = 0;
  };

  // `settings`: the client's SETTINGS frame (none: the defaults).
  explicit H2Client(const std::vector<nghttp2_settings_entry>& settings = {});
  ~H2Client();
  H2Client(const H2Client&) = delete;
  H2Client& operator=(const H2Client&) = delete;

  // Queues a request; with `body` the stream carries it (END_STREAM after it unless `keep_open`).
  std::int32_t submit(const std::string& method, const std::string& path, const std::string* body = nullptr,
                      std::vector<std::pair<std::string, std::string>> headers = {}, bool keep_open = false);
  void reset(std::int32_t stream_id);
  // Bytes to send (the library puts the client preface first).
  std::string take_output();
  // Feeds received bytes; false on a protocol error.
  bool feed(const std::string& bytes);
  // Sends pending output on `fd` and reads until every listed stream closed (bounded).
  bool run(int fd, const std::vector<std::int32_t>& wait_for);

  std::map<std::int32_t, Stream> streams;

 private:
  nghttp2_session* session_ = nullptr;
  std::string out_;
  std::map<std::int32_t, std::pair<std::string, std::size_t>> uploads_;
  std::map<std::int32_t, bool> keep_open_;
  static ssize_t send_cb(nghttp2_session*, const std::uint8_t*, std::size_t, int, void*);
  static int header_cb(nghttp2_session*, const nghttp2_frame*, const std::uint8_t*, std::size_t,
                       const std::uint8_t*, std::size_t, std::uint8_t, void*);
  static int data_cb(nghttp2_session*, std::uint8_t, std::int32_t, const std::uint8_t*, std::size_t, void*);
  static int close_cb(nghttp2_session*, std::int32_t, std::uint32_t, void*);
  static ssize_t read_cb(nghttp2_session*, std::int32_t, std::uint8_t*, std::size_t, std::uint32_t*,
                         nghttp2_data_source*, void*);
};

}  // namespace qm::http::test
