/*
 * Drives an nghttp2 client session entirely through memory. Requests and resets are only queued;
 * take_output() makes the library serialise them, which calls read_cb for upload bytes and send_cb
 * to gather the frames in out_. feed() goes the other way: the library parses the bytes and the
 * header, data and close callbacks record the results in `streams`. run() alternates the two over
 * a socket, while a test that wants control of the bytes calls them itself.
 */
#include "unit/http/h2_client.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "unit/http/fixture.hpp"

namespace qm::http::test {

H2Client::H2Client(const std::vector<nghttp2_settings_entry>& settings) {
  nghttp2_session_callbacks* cbs;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_send_callback(cbs, send_cb);
  nghttp2_session_callbacks_set_on_header_callback(cbs, header_cb);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, data_cb);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, close_cb);
  // `this` becomes the user pointer that each callback casts back, so the object must stay at one
  // address. The session keeps its own copy of the callbacks, which is why cbs can be deleted
  // next.
  nghttp2_session_client_new(&session_, cbs, this);
  nghttp2_session_callbacks_del(cbs);
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings.data(), settings.size());
}

H2Client::~H2Client() { nghttp2_session_del(session_); }

std::int32_t H2Client::submit(const std::string& method, const std::string& path, const std::string* body,
                              std::vector<std::pair<std::string, std::string>> headers, bool keep_open) {
  std::vector<std::pair<std::string, std::string>> all = {
      {":method", method}, {":path", path}, {":scheme", "http"}, {":authority", "test"}};
  for (auto& h : headers) all.push_back(h);
  std::vector<nghttp2_nv> nva;
  // The nva entries point into the strings of `all`, so they are built only after the last
  // push_back, which could move those strings.
  for (auto& [n, v] : all)
    nva.push_back({reinterpret_cast<std::uint8_t*>(n.data()), reinterpret_cast<std::uint8_t*>(v.data()), n.size(),
                   v.size(), NGHTTP2_NV_FLAG_NONE});
  nghttp2_data_provider provider{};
  provider.read_callback = read_cb;
  std::int32_t id = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(),
                                           body != nullptr ? &provider : nullptr, nullptr);
  // The id exists only after the submit; read_cb first needs these entries when output is next
  // produced.
  if (body != nullptr) {
    uploads_[id] = {*body, 0};
    keep_open_[id] = keep_open;
  }
  streams[id];
  return id;
}

void H2Client::reset(std::int32_t id) { nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL); }

std::string H2Client::take_output() {
  nghttp2_session_send(session_);
  std::string out;
  out.swap(out_);
  return out;
}

bool H2Client::feed(const std::string& bytes) {
  return nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()) >= 0;
}

bool H2Client::run(int fd, const std::vector<std::int32_t>& wait_for) {
  char buf[65536];
  for (int rounds = 0; rounds < 10000; ++rounds) {
    if (!send_all(fd, take_output())) return false;
    // Checked after sending, so an empty list sends the pending output once and returns true
    // without reading.
    bool done = std::all_of(wait_for.begin(), wait_for.end(), [&](std::int32_t id) { return streams[id].closed; });
    if (done) return true;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    if (!feed(std::string(buf, static_cast<std::size_t>(n)))) return false;
  }
  return false;
}

ssize_t H2Client::send_cb(nghttp2_session*, const std::uint8_t* data, std::size_t len, int, void* user) {
  static_cast<H2Client*>(user)->out_.append(reinterpret_cast<const char*>(data), len);
  return static_cast<ssize_t>(len);
}

int H2Client::header_cb(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                        const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user) {
  std::string_view n(reinterpret_cast<const char*>(name), namelen);
  // A final status overwrites an interim 1xx one.
  if (n == ":status")
    static_cast<H2Client*>(user)->streams[frame->hd.stream_id].status =
        std::stoi(std::string(reinterpret_cast<const char*>(value), valuelen));
  return 0;
}

int H2Client::data_cb(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t len,
                      void* user) {
  static_cast<H2Client*>(user)->streams[id].body.append(reinterpret_cast<const char*>(data), len);
  return 0;
}

int H2Client::close_cb(nghttp2_session*, std::int32_t id, std::uint32_t error, void* user) {
  auto& s = static_cast<H2Client*>(user)->streams[id];
  s.closed = true;
  s.error = error;
  return 0;
}

ssize_t H2Client::read_cb(nghttp2_session*, std::int32_t id, std::uint8_t* buf, std::size_t length,
                          std::uint32_t* flags, nghttp2_data_source*, void* user) {
  auto* self = static_cast<H2Client*>(user);
  // Bound by reference, so advancing offset carries over to the next call.
  auto& [body, offset] = self->uploads_[id];
  std::size_t n = std::min(length, body.size() - offset);
  std::memcpy(buf, body.data() + offset, n);
  offset += n;
  // With 20000 body bytes and a length of 16384, the first call gives 16384 and the second 3616
  // with EOF. Under keep_open the second sets no EOF and a third, having nothing to copy, defers,
  // which leaves the request side open.
  if (offset == body.size()) {
    if (self->keep_open_[id]) {
      if (n == 0) return NGHTTP2_ERR_DEFERRED;
    } else {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
    }
  }
  return static_cast<ssize_t>(n);
}

}  // namespace qm::http::test
