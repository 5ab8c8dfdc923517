// HTTP/2 through libnghttp2's in-memory interface. All state of a connection lives on its executor
// (one thread): the reader feeds received bytes to the session, one writer coroutine sends what the
// session produces, and the request streams' handlers run in tasks that take the waiting streams
// in arrival order.
//
// What one connection may hold is bounded (ServerOptions::h2): the decoded header list of a
// request; the streams whose handler has not finished, reset ones included; the handlers running at
// once (the rest wait in arrival order, and a reset drops a waiting one before it does any work);
// the response bytes held for a peer that does not read. Request body bytes are acknowledged
// (WINDOW_UPDATE) only as a handler takes them, so the connection window bounds what a
// connection's uploads hold. A peer that lets held data make less than kSendProgress bytes of
// progress (or less than the rest) in a send timeout is disconnected; a request body that brings no
// byte for the body idle timeout while the windows let it, or is not complete within the body
// timeout, has its stream reset; a header block left unfinished for the head timeout gets GOAWAY
// and the connection closes; a connection whose handlers are all done and whose answers are all
// sent gets GOAWAY after the idle timeout.
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <charconv>
#include <chrono>
#include <cstring>
#include <list>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "platform/core/wipe.hpp"
#include "platform/http/detail/blocks.hpp"
#include "platform/http/detail/body_budget.hpp"
#include "platform/http/detail/connection.hpp"
#include "platform/http/detail/read_buffer.hpp"
#include "platform/http/detail/text.hpp"

namespace qm::http::detail {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

using Clock = std::chrono::steady_clock;
constexpr std::int32_t kStreamWindow = 1 << 20;       // per stream, before a handler reads its body
constexpr std::int32_t kConnectionWindow = 16 << 20;  // bounds the unread body bytes of a connection
constexpr std::size_t kDrainLimit = 2 * kBodyLimit;   // upload bytes taken after a complete answer
constexpr std::size_t kWriteBatch = 64 * 1024;
constexpr std::size_t kKeptOutput = 1024;  // output buffer capacity kept while the connection is idle
constexpr std::size_t kExpectedHeaders = 8;  // room reserved for a request's header fields

// Where a stream's handler is. Every phase but Done counts against Http2Limits::max_streams.
enum class Phase {
  Headers,  // the header block is arriving
  Waiting,  // complete, waiting for a running slot (or for held output to drain)
  Running,  // the handler runs
  Done,     // the handler finished, was never run (reset, 431), or the stream was dropped
};

struct H2Stream {
  explicit H2Stream(std::int32_t stream_id) : id(stream_id) {}

  std::int32_t id;
  Request req;
  std::optional<std::string> authority;
  bool head = false;
  Phase phase = Phase::Headers;
  std::size_t header_bytes = 0;  // decoded header list size so far
  bool headers_too_large = false;

  std::string body;            // received body bytes, up to kBodyLimit
  std::size_t received = 0;    // body bytes received in all
  std::size_t unconsumed = 0;  // bytes held back from the flow-control windows
  bool reading = false;        // read_body was called: received data is consumed at once
  bool remote_done = false;    // END_STREAM received
  bool too_large = false;
  bool closed = false;  // the stream is gone (reset, or both sides done)
  bool handler_done = false;
  std::optional<std::uint64_t> announced;  // content-length of the request, when valid
  std::size_t drained = 0;                 // body bytes dropped after the response was complete
  bool reset_sent = false;
  std::optional<asio::steady_timer> signal;  // wakes read_body; made when read_body first waits
  Clock::time_point body_by;    // the whole body by then (the head's end plus the body timeout)
  Clock::time_point body_seen;  // the last body byte, or the last time the windows opened for it
  BodyReservation reserved;     // what `body` holds, charged to the process's budget
  bool over_budget = false;     // the budget could not take the body; it is dropped
  // While the handler runs: the signal of the task running it, emitted when the stream is reset.
  asio::cancellation_signal* running_on = nullptr;

  // Response body being sent. It goes out without a copy in the session's buffers (send_body_data).
  std::string out_body;
  std::size_t out_offset = 0;
  bool out_sensitive = false;  // Response::sensitive: the body is overwritten when sent or dropped
  bool stand_in = false;  // the answer submitted is ServerOptions::internal_error (or the bare 500)

  ~H2Stream() { drop_out(); }

  void notify() {
    if (signal) signal->cancel();
  }

  // The response body is done with (sent, or its stream is gone).
  void drop_out() {
    if (out_sensitive) secure_zero(out_body.data(), out_body.size());
    std::string().swap(out_body);
    out_offset = 0;
  }
};

struct H2Conn {
  H2Conn(const asio::any_io_executor& executor, std::shared_ptr<const Handler> h, net::SocketAddress p,
         std::shared_ptr<const ServerOptions> o)
      : handler(std::move(h)), peer(p), options(std::move(o)), watchdog(executor) {}
  ~H2Conn() {
    wipe_bytes(out.data(), out.size());  // a writer ended unrun (its context shut down) left it
    if (session != nullptr) nghttp2_session_del(session);
  }

  std::shared_ptr<const Handler> handler;  // shared with the listener, not copied
  net::SocketAddress peer;
  nghttp2_session* session = nullptr;
  // Shared with the listener, not copied. Of it: the HTTP/2 limits (h2); idle_timeout (every
  // handler done and every answer sent: GOAWAY); head_timeout (an unfinished header block: GOAWAY);
  // the body limits; internal_error.
  std::shared_ptr<const ServerOptions> options;
  std::unordered_map<std::int32_t, std::shared_ptr<H2Stream>> streams;
  // The streams in Phase::Waiting, in arrival order; a list, so that a connection with none holds
  // no block for them.
  std::list<std::shared_ptr<H2Stream>> waiting;
  std::size_t active = 0;                         // streams not Done
  std::size_t running = 0;                        // streams Running
  std::size_t pending_out = 0;      // response body bytes submitted and not yet taken by the session
  bool sent_data = false;           // the session took body bytes since the writer last looked
  Clock::time_point last_progress;  // when the current send window began
  std::size_t window_need = 0;      // bytes the session must take in this send window
  std::size_t window_taken = 0;     // bytes it took so far in it
  std::optional<Clock::time_point> block_since;  // a header block has begun and not ended
  Clock::time_point write_started;  // of the write in progress
  bool writing = false;
  Clock::time_point idle_since;  // when the last stream ended (or the connection began)
  bool idle_goaway = false;      // GOAWAY for idleness (or an unfinished header block) is queued
  // Made once serve_h2 waits for the writer to end; the writer's end cancels it.
  std::unique_ptr<asio::steady_timer> writer_done_timer;
  asio::steady_timer watchdog;
  // The connection's executor (the watchdog's: the connection holds no copy of its own).
  asio::any_io_executor executor() { return watchdog.get_executor(); }
  bool writer_running = false;
  bool closing = false;  // no more input; send what is queued, then stop
  bool dead = false;     // the transport is gone
  std::weak_ptr<H2Conn> self;
  H2Stream* found = nullptr;  // in `streams`, or null
  std::string out;  // the writer's output (its batch), while writer_running

  // The writer between batches, with nothing to send, holds no wait: wake() starts it again,
  // posted to the connection's executor, on the stream it writes (write_more for its type).
  bool writer_paused = false;
  void (*resume_writer)(std::shared_ptr<H2Conn>, void* stream) = nullptr;
  void* writer_stream = nullptr;

  void wake() {
    if (!writer_paused) return;
    auto c = self.lock();
    if (!c) return;
    writer_paused = false;
    asio::post(executor(), [c = std::move(c)]() mutable {
      auto resume = c->resume_writer;
      void* stream = c->writer_stream;
      resume(std::move(c), stream);
    });
  }

  // The header callbacks of one block come in a row for one stream: the last stream found is
  // remembered.
  H2Stream* find(std::int32_t id) {
    if (found != nullptr && found->id == id) return found;
    auto it = streams.find(id);
    if (it == streams.end()) return nullptr;
    found = it->second.get();
    return found;
  }

  void erase(std::unordered_map<std::int32_t, std::shared_ptr<H2Stream>>::iterator it) {
    if (found == it->second.get()) found = nullptr;
    streams.erase(it);
  }

  // No handler to wait for and no answer to send: a stream whose upload still drains does not count.
  bool idle() const { return active == 0 && pending_out == 0; }

  // A stream leaves the count of unfinished ones.
  void finish(H2Stream& s) {
    if (s.phase == Phase::Done) return;
    s.phase = Phase::Done;
    --active;
    if (idle()) idle_since = Clock::now();
  }

  // Response bytes that will not be sent any more (taken by the session, or their stream is gone).
  void release_out(std::size_t n) {
    pending_out -= n;
    window_taken += n;
    sent_data = true;
    if (idle()) idle_since = Clock::now();
  }

  // A new send window begins, which must see kSendProgress bytes, or the rest, taken.
  void new_send_window() {
    last_progress = Clock::now();
    window_taken = 0;
    window_need = std::min(kSendProgress, pending_out);
  }

  // Body bytes of `s` handed to its handler (or dropped): the windows open for that many more.
  void consume(H2Stream& s, std::size_t n) {
    nghttp2_session_consume(session, s.id, n);
    s.body_seen = Clock::now();
  }
};

H2Conn& conn_of(void* user_data) {
  return *static_cast<H2Conn*>(user_data);
}

asio::awaitable<std::expected<std::string, BodyError>> read_stream_body(H2Conn* c, H2Stream* s) {
  if (s->too_large) co_return std::unexpected(BodyError::TooLarge);
  if (s->over_budget) co_return std::unexpected(BodyError::Incomplete);
  if (const std::string* cl = s->req.header("content-length")) {
    std::uint64_t len = 0;
    auto [p, ec] = std::from_chars(cl->data(), cl->data() + cl->size(), len);
    if (ec == std::errc::result_out_of_range || (ec == std::errc{} && len > kBodyLimit)) {
      s->too_large = true;
      co_return std::unexpected(BodyError::TooLarge);
    }
  }
  if (!s->reading) {
    s->reading = true;
    if (s->unconsumed > 0 && !s->closed && !c->dead) {
      c->consume(*s, s->unconsumed);
      c->wake();
    }
    s->unconsumed = 0;
  }
  // The body time limits are the watchdog's: it resets the stream, which ends this wait.
  while (!s->remote_done && !s->too_large && !s->over_budget && !s->closed && !c->dead) {
    if (!s->signal) s->signal.emplace(c->executor());
    s->signal->expires_at(asio::steady_timer::time_point::max());
    co_await s->signal->async_wait(tuple_awaitable);
  }
  if (s->too_large) co_return std::unexpected(BodyError::TooLarge);
  if (!s->remote_done || s->over_budget) co_return std::unexpected(BodyError::Incomplete);
  co_return std::move(s->body);
}

ssize_t read_response_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                           std::uint32_t* flags, nghttp2_data_source* source, void* user_data) {
  auto* s = static_cast<H2Stream*>(source->ptr);
  std::size_t n = std::min(length, s->out_body.size() - s->out_offset);
  // The bytes are written by send_body_data, which follows at once, rather than copied into the
  // session's frame buffer, which keeps the last frame it held for the connection's life.
  (void)buf;
  *flags |= NGHTTP2_DATA_FLAG_NO_COPY;
  s->out_offset += n;
  conn_of(user_data).release_out(n);
  if (s->out_offset == s->out_body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

// The DATA frame of the `length` body bytes that read_response_body last took, written straight
// into the writer's batch, which the writer overwrites once it is sent.
int send_body_data(nghttp2_session*, nghttp2_frame* frame, const std::uint8_t* framehd, std::size_t length,
                   nghttp2_data_source* source, void* user_data) {
  auto& c = conn_of(user_data);
  auto* s = static_cast<H2Stream*>(source->ptr);
  if (!c.writer_running || length > s->out_offset) return NGHTTP2_ERR_CALLBACK_FAILURE;
  std::string& out = c.out;
  const std::size_t pad = frame->data.padlen;
  // The room comes first: growing the batch once the bytes are in would leave a copy behind.
  out.reserve(out.size() + 9 + pad + length);
  out.append(reinterpret_cast<const char*>(framehd), 9);
  if (pad > 0) out.push_back(static_cast<char>(pad - 1));
  out.append(s->out_body, s->out_offset - length, length);
  if (pad > 1) out.append(pad - 1, '\0');
  if (s->out_offset == s->out_body.size()) s->drop_out();
  // A full batch is sent before the session serialises more.
  return out.size() >= kWriteBatch ? NGHTTP2_ERR_PAUSE : 0;
}

bool has_upper(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char ch) { return ch >= 'A' && ch <= 'Z'; });
}

bool is_connection_header(std::string_view n) {
  return n == "connection" || n == "keep-alive" || n == "proxy-connection" || n == "transfer-encoding" ||
         n == "upgrade" || n == "content-length";
}

void submit_response(H2Conn& c, H2Stream& s, Response& r);

// The head submitted for `s` (with `status`) cannot be sent for `why`: the stream is answered with
// the stand-in 500, or, when that was the head refused, reset with INTERNAL_ERROR. Nothing of the
// refused head has gone out.
void answer_unencodable(H2Conn& c, H2Stream& s, int status, std::string_view why) {
  if (s.stand_in) {
    report_unencodable_head(status, why, true);
    nghttp2_submit_rst_stream(c.session, NGHTTP2_FLAG_NONE, s.id, NGHTTP2_INTERNAL_ERROR);
    return;
  }
  report_unencodable_head(status, why, false);
  s.stand_in = true;
  Response stand_in;
  if (c.options->internal_error)
    stand_in = *c.options->internal_error;
  else
    stand_in.status = 500;
  submit_response(c, s, stand_in);
}

void submit_response(H2Conn& c, H2Stream& s, Response& r) {
  // The name/value pairs point into r (names lower-cased into `lowered` when given otherwise), and
  // live on the stack for the usual handful of fields.
  constexpr std::size_t kInline = 16;
  std::array<nghttp2_nv, kInline> inline_nva;
  std::vector<nghttp2_nv> heap_nva;
  std::size_t count = 0;
  const std::size_t most = r.headers.size() + 2;
  if (most > kInline) heap_nva.resize(most);
  nghttp2_nv* nva = most > kInline ? heap_nva.data() : inline_nva.data();
  auto push = [&](std::string_view name, std::string_view value) {
    nva[count++] = {reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                    NGHTTP2_NV_FLAG_NONE};
  };
  char status[16];
  auto status_end = std::to_chars(status, status + sizeof status, r.status).ptr;
  push(":status", std::string_view(status, static_cast<std::size_t>(status_end - status)));
  std::vector<std::string> lowered;  // stays empty (no allocation) for names given in lower case
  for (auto& h : r.headers) {
    if (has_upper(h.name)) {
      if (lowered.empty()) lowered.reserve(r.headers.size());  // no reallocation once pointed into
      lowered.push_back(to_lower(h.name));
      if (!is_connection_header(lowered.back())) push(lowered.back(), h.value);
    } else if (!is_connection_header(h.name)) {
      push(h.name, h.value);
    }
  }
  const bool no_content = is_bodyless_status(r.status);
  char length[24];
  auto length_end = std::to_chars(length, length + sizeof length, r.body.size()).ptr;
  if (!no_content) push("content-length", std::string_view(length, static_cast<std::size_t>(length_end - length)));

  // The peer's limit on the header list it takes (RFC 9113: name + value + 32 per field). The
  // encoder's own limit on the block is met in on_frame_not_send.
  std::size_t list_size = 0;
  for (std::size_t i = 0; i < count; ++i) list_size += nva[i].namelen + nva[i].valuelen + 32;
  if (list_size > nghttp2_session_get_remote_settings(c.session, NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE))
    return answer_unencodable(c, s, r.status, "header list larger than the peer's limit");

  bool send_body = !no_content && !r.omit_body && !s.head && !r.body.empty();
  bool provide = send_body;
  nghttp2_data_provider provider{};
  if (provide) {
    s.out_body = std::move(r.body);
    s.out_offset = 0;
    s.out_sensitive = r.sensitive;
    provider.source.ptr = &s;
    provider.read_callback = read_response_body;
  }
  int rv = nghttp2_submit_response(c.session, s.id, nva, count, provide ? &provider : nullptr);
  if (rv != 0) {
    s.drop_out();
    answer_unencodable(c, s, r.status, nghttp2_strerror(rv));
  } else if (provide) {
    bool was_idle = c.pending_out == 0;
    c.pending_out += s.out_body.size();
    if (was_idle) c.new_send_window();
  }
}

// A task that runs the handlers of waiting streams, one after another in arrival order, for as
// long as one may start. A handler that finishes without waiting (most do) lets its task go on with
// the next stream at once, so a burst of requests needs one task rather than one per stream; one
// that waits (for the database, say) leaves the next stream to another task.
struct H2Runner {
  // Bound to the task's cancellation slot. The task's completion, which outlives the task's frame
  // and clears the slot, owns the runner until then.
  asio::cancellation_signal cancel;
};

bool may_start(const H2Conn& c) {
  return !c.waiting.empty() && c.running < c.options->h2.max_running &&
         c.pending_out < c.options->h2.pending_budget && !c.dead;
}

asio::awaitable<void> run_streams(std::shared_ptr<H2Conn> c, std::shared_ptr<H2Runner> runner) {
  // A reset only records itself: no wait of the handler is cut short, and rt::begin_blocking_work
  // (run_blocking and every entry of the database pool) ends the handler (rt::Cancelled) only if it
  // has not begun its blocking work, i.e. its database work, yet.
  co_await asio::this_coro::throw_if_cancelled(false);
  while (may_start(*c)) {
    auto s = std::move(c->waiting.front());
    c->waiting.pop_front();
    s->phase = Phase::Running;
    ++c->running;
    // Each handler starts with a fresh state: what the previous one received, or filtered out once
    // its blocking work began, does not carry over.
    co_await asio::this_coro::reset_cancellation_state(
        asio::enable_terminal_cancellation(),
        [](asio::cancellation_type) { return asio::cancellation_type::none; });
    s->running_on = &runner->cancel;
    Response response;
    try {
      if (!s->closed) response = co_await (*c->handler)(s->req);  // not reset before it began
    } catch (...) {
      response = Response{};
      response.status = 500;
    }
    if (s->over_budget) {
      // The body was dropped unread: the handler's answer is not sent.
      response.wipe_sensitive_body();
      response = Response{};
      response.status = 503;
    }
    s->running_on = nullptr;
    s->handler_done = true;
    --c->running;
    // The request is answered: its fields and body go now, whatever the rest of its upload does.
    // (submit_response counts the answer as held before the stream can count as done.)
    s->req = Request{};
    s->authority.reset();
    std::string().swap(s->body);
    s->reserved.release();
    // The stream may have been reset while the handler ran: look it up again.
    if (!c->dead && c->find(s->id) == s.get()) {
      if (s->unconsumed > 0) {
        c->consume(*s, s->unconsumed);
        s->unconsumed = 0;
      }
      submit_response(*c, *s, response);
      c->wake();
    }
    response.wipe_sensitive_body();  // what the stream did not take: it is gone, or answers a HEAD
    c->finish(*s);
    scrub_stack_soon(c->executor());  // what the handler's calls left on this thread's stack
  }
}

// Starts tasks for waiting streams while a running slot is free and held output is within the
// budget. Each task runs at once, up to its first wait.
void start_waiting(H2Conn& c) {
  while (may_start(c)) {
    auto runner = std::allocate_shared<H2Runner>(blocks::Allocator<H2Runner>());
    auto slot = runner->cancel.slot();
    asio::co_spawn(c.executor(), run_streams(c.self.lock(), runner),
                   asio::bind_cancellation_slot(slot, [runner](std::exception_ptr) {}));
  }
}

int on_begin_headers(nghttp2_session* session, const nghttp2_frame* frame, void* user_data) {
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  auto& c = conn_of(user_data);
  if (c.active >= c.options->h2.max_streams || c.pending_out >= c.options->h2.pending_budget) {
    // Nothing of this stream is kept: its header fields and data are ignored.
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_REFUSED_STREAM);
    return 0;
  }
  auto s = std::allocate_shared<H2Stream>(blocks::Allocator<H2Stream>(), frame->hd.stream_id);
  s->req.headers.reserve(kExpectedHeaders);
  s->req.peer = c.peer;
  s->req.http_version = 20;
  ++c.active;
  auto& slot = c.streams[frame->hd.stream_id];
  if (c.found == slot.get()) c.found = nullptr;
  slot = std::move(s);
  return 0;
}

int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
              const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user_data) {
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  auto& c = conn_of(user_data);
  H2Stream* s = c.find(frame->hd.stream_id);
  if (s == nullptr || s->headers_too_large) return 0;
  s->header_bytes += namelen + valuelen + 32;
  if (s->header_bytes > c.options->h2.max_header_list) {
    // The rest of the block is still decoded by the session (its table must stay in step), but
    // nothing more of it is kept.
    s->headers_too_large = true;
    std::vector<Header>().swap(s->req.headers);
    return 0;
  }
  std::string_view n(reinterpret_cast<const char*>(name), namelen);
  std::string_view v(reinterpret_cast<const char*>(value), valuelen);
  if (!n.empty() && n.front() == ':') {
    if (n == ":method") {
      s->req.method.assign(v);
      s->head = v == "HEAD";
    } else if (n == ":path") {
      split_target(v, s->req.path, s->req.query);
    } else if (n == ":authority") {
      s->authority.emplace(v);
    }
    return 0;
  }
  // HTTP/2 lets a client split the cookie header into several fields; join them with "; " so the
  // request carries one cookie header, as it would over HTTP/1.1.
  if (n.size() == 6 && to_lower(n) == "cookie") {
    for (auto& h : s->req.headers) {
      if (h.name == "cookie") {
        h.value.append("; ").append(v);
        return 0;
      }
    }
  }
  auto& h = s->req.headers.emplace_back(Header{std::string(n), std::string(v)});
  lower_in_place(h.name);
  return 0;
}

int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
  auto& c = conn_of(user_data);
  if (frame->hd.type == NGHTTP2_HEADERS) c.block_since.reset();
  if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
  auto it = c.streams.find(frame->hd.stream_id);
  if (it == c.streams.end()) return 0;
  auto& s = it->second;
  if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) {
    s->remote_done = true;
    s->notify();
  }
  if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
    if (!s->remote_done) {
      s->body_seen = Clock::now();
      s->body_by = s->body_seen + c.options->body_timeout;
    }
    auto refuse = [&](int status) {
      s->handler_done = true;
      Response refused;
      refused.status = status;
      submit_response(c, *s, refused);
      c.finish(*s);
      return 0;
    };
    if (s->headers_too_large) return refuse(431);
    if (s->authority && s->req.header("host") == nullptr)
      s->req.headers.insert(s->req.headers.begin(), Header{"host", *s->authority});
    if (const std::string* cl = s->req.header("content-length")) {
      std::uint64_t len = 0;
      auto [p, ec] = std::from_chars(cl->data(), cl->data() + cl->size(), len);
      if (ec == std::errc{} && p == cl->data() + cl->size()) s->announced = len;
    }
    if (!s->remote_done && BodyReservation::exhausted(c.options->body_budget)) {
      // A new body while the process's bodies fill their budget.
      std::vector<Header>().swap(s->req.headers);
      return refuse(503);
    }
    H2Conn* cp = &c;
    H2Stream* sp = s.get();
    s->req.read_body = [cp, sp]() { return read_stream_body(cp, sp); };
    // Started once the received bytes are all processed (see serve_h2), so that the streams of one
    // read can share a task.
    s->phase = Phase::Waiting;
    c.waiting.push_back(s);
  }
  return 0;
}

int on_data_chunk(nghttp2_session* session, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data,
                  std::size_t len, void* user_data) {
  auto& c = conn_of(user_data);
  H2Stream* s = c.find(stream_id);
  if (s != nullptr && s->handler_done) {
    // The answer is out: drop the rest of the upload, but stop a long one.
    c.consume(*s, len);
    s->drained += len;
    if (s->drained > kDrainLimit && !s->reset_sent) {
      s->reset_sent = true;
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_NO_ERROR);
    }
    return 0;
  }
  if (s == nullptr || s->too_large || s->over_budget) {
    nghttp2_session_consume(session, stream_id, len);
    if (s != nullptr) s->received += len;
    return 0;
  }
  s->received += len;
  s->body_seen = Clock::now();
  // Past the limit, or when the process's bodies fill the budget (its stream is then answered 503),
  // the body is dropped and what it held given back to the windows and the budget.
  bool too_large = s->received > kBodyLimit;
  if (too_large || !s->reserved.grow(len, c.options->body_budget)) {
    (too_large ? s->too_large : s->over_budget) = true;
    c.consume(*s, s->unconsumed + len);
    s->unconsumed = 0;
    std::string().swap(s->body);
    s->reserved.release();
    s->notify();
    return 0;
  }
  s->body.append(reinterpret_cast<const char*>(data), len);
  // Only a handler that reads takes its upload at once. The bytes of a stream still waiting for a
  // handler are held back from the windows, so that the connection window bounds what its uploads
  // hold; the body time limits end the streams that keep it closed.
  if (s->reading)
    c.consume(*s, len);
  else
    s->unconsumed += len;
  return 0;
}

int on_begin_frame(nghttp2_session*, const nghttp2_frame_hd* hd, void* user_data) {
  // A header block runs from its HEADERS frame to the frame that ends it (on_frame_recv); any
  // other frame than CONTINUATION can only begin once it is complete.
  auto& c = conn_of(user_data);
  if (hd->type == NGHTTP2_HEADERS) {
    if (!c.block_since) c.block_since = Clock::now();
  } else if (hd->type != NGHTTP2_CONTINUATION) {
    c.block_since.reset();
  }
  return 0;
}

int on_frame_send(nghttp2_session* session, const nghttp2_frame* frame, void* user_data) {
  // The answer is complete while the client is still uploading. A long or unbounded remainder is
  // stopped with RST_STREAM(NO_ERROR); a short announced one is taken and dropped, because some
  // clients count a reset during their upload as a failure even after a complete answer. The
  // stream then stays half-closed until the upload ends (or exceeds kDrainLimit, see on_data_chunk).
  if ((frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) ||
      !(frame->hd.flags & NGHTTP2_FLAG_END_STREAM) ||
      nghttp2_session_get_stream_remote_close(session, frame->hd.stream_id) != 0)
    return 0;
  H2Stream* s = conn_of(user_data).find(frame->hd.stream_id);
  bool short_rest = s != nullptr && s->announced && *s->announced >= s->received &&
                    *s->announced - s->received <= kDrainLimit;
  if (!short_rest && (s == nullptr || !s->reset_sent)) {
    if (s != nullptr) s->reset_sent = true;
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_NO_ERROR);
  }
  return 0;
}

// A response head the session could not send (its block over the encoder's limit, for one): unless
// the stream or the session is already ending, the stream is answered in its place.
int on_frame_not_send(nghttp2_session*, const nghttp2_frame* frame, int error, void* user_data) {
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_RESPONSE) return 0;
  switch (error) {
    case NGHTTP2_ERR_STREAM_CLOSED:
    case NGHTTP2_ERR_STREAM_CLOSING:
    case NGHTTP2_ERR_STREAM_SHUT_WR:
    case NGHTTP2_ERR_SESSION_CLOSING:
    case NGHTTP2_ERR_INVALID_STREAM_ID:
    case NGHTTP2_ERR_INVALID_STREAM_STATE:
      return 0;
    default:
      break;
  }
  auto& c = conn_of(user_data);
  H2Stream* s = c.find(frame->hd.stream_id);
  if (s == nullptr || s->closed) return 0;
  int status = 0;
  if (frame->headers.nvlen > 0) {
    const nghttp2_nv& first = frame->headers.nva[0];  // :status, as submit_response puts it
    std::from_chars(reinterpret_cast<const char*>(first.value),
                    reinterpret_cast<const char*>(first.value) + first.valuelen, status);
  }
  // The body submitted behind the head will not be sent.
  if (s->out_offset < s->out_body.size()) c.release_out(s->out_body.size() - s->out_offset);
  s->drop_out();
  answer_unencodable(c, *s, status, nghttp2_strerror(error));
  return 0;
}

int on_stream_close(nghttp2_session* session, std::int32_t stream_id, std::uint32_t, void* user_data) {
  auto& c = conn_of(user_data);
  auto it = c.streams.find(stream_id);
  if (it == c.streams.end()) return 0;
  auto s = it->second;
  if (s->unconsumed > 0) nghttp2_session_consume_connection(session, s->unconsumed);
  s->unconsumed = 0;
  s->closed = true;
  s->notify();
  if (s->out_offset < s->out_body.size()) c.release_out(s->out_body.size() - s->out_offset);
  s->drop_out();
  // A handler that has not started never will; a running one is ended at its first database step
  // if it has not reached one yet, or else finishes, and counts until then.
  if (s->phase == Phase::Waiting) std::erase(c.waiting, s);
  if (s->phase == Phase::Running && s->running_on != nullptr)
    s->running_on->emit(asio::cancellation_type::terminal);
  if (s->phase != Phase::Running) c.finish(*s);
  c.erase(it);
  if (c.idle()) c.idle_since = Clock::now();
  start_waiting(c);
  return 0;
}

struct Callbacks {
  nghttp2_session_callbacks* cbs = nullptr;
  nghttp2_option* opt = nullptr;
  Callbacks() {
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_begin_frame_callback(cbs, on_begin_frame);
    nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(cbs, on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, on_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, on_data_chunk);
    nghttp2_session_callbacks_set_on_frame_send_callback(cbs, on_frame_send);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, on_stream_close);
    nghttp2_session_callbacks_set_send_data_callback(cbs, send_body_data);
    nghttp2_session_callbacks_set_on_frame_not_send_callback(cbs, on_frame_not_send);
    nghttp2_option_new(&opt);
    nghttp2_option_set_no_auto_window_update(opt, 1);
  }
  ~Callbacks() {
    nghttp2_session_callbacks_del(cbs);
    nghttp2_option_del(opt);
  }
};

const Callbacks& callbacks() {
  static const Callbacks c;
  return c;
}

// The session's own allocations (stream state, header fields, frames) come from the per-thread
// blocks, as the stream objects do.
void* session_malloc(std::size_t size, void*) {
  return blocks::take(size);
}
void session_free(void* p, void*) {
  blocks::give(p);
}
void* session_calloc(std::size_t count, std::size_t size, void*) {
  if (size != 0 && count > static_cast<std::size_t>(-1) / size) return nullptr;
  void* p = blocks::take(count * size);
  if (p != nullptr) std::memset(p, 0, count * size);
  return p;
}
void* session_realloc(void* p, std::size_t size, void*) {
  return blocks::resize(p, size);
}
nghttp2_mem g_session_memory{nullptr, session_malloc, session_free, session_calloc, session_realloc};

template <class Stream>
void cancel_transport(Stream& stream) {
  boost::system::error_code ignored;
  boost::beast::get_lowest_layer(stream).cancel(ignored);
}

// The connection's writer: sends what the session has to send, batch by batch, and once there is
// nothing more, pauses until woken (H2Conn::wake). It is a chain of completion handlers, each
// holding the connection, rather than a task of its own, so that a paused writer holds no memory
// at all. The batch (headers and bodies of answers) is overwritten once it is written, or however
// the writer ends.
template <class Stream>
void write_more(std::shared_ptr<H2Conn> c, Stream& stream);

template <class Stream>
void writer_ended(H2Conn& c, Stream& stream) {
  wipe_bytes(c.out.data(), c.out.size());
  // The session is over or the transport failed: a read still pending would wait for the peer.
  if (!c.closing) cancel_transport(stream);
  c.writer_running = false;
  if (c.writer_done_timer) c.writer_done_timer->cancel();
}

template <class Stream>
void write_more(std::shared_ptr<H2Conn> c, Stream& stream) {
  std::string& out = c->out;
  while (!c->dead) {
    out.clear();
    for (;;) {
      const std::uint8_t* data = nullptr;
      ssize_t n = nghttp2_session_mem_send(c->session, &data);
      if (n < 0) {
        c->dead = true;
        break;
      }
      if (n == 0) break;
      out.append(reinterpret_cast<const char*>(data),
                 static_cast<std::size_t>(n));  // valid until the next call
      if (out.size() >= kWriteBatch) break;
    }
    if (c->dead) break;
    if (c->sent_data) {
      c->sent_data = false;
      if (c->window_taken >= c->window_need) c->new_send_window();
      start_waiting(*c);
    }
    if (!out.empty()) {
      c->writing = true;
      c->write_started = Clock::now();
      asio::async_write(stream, asio::buffer(out),
                        [c, &stream](boost::system::error_code ec, std::size_t) mutable {
                          wipe_bytes(c->out.data(), c->out.size());
                          c->writing = false;
                          if (ec) c->dead = true;
                          write_more(std::move(c), stream);
                        });
      return;
    }
    if (c->closing || (!nghttp2_session_want_read(c->session) && !nghttp2_session_want_write(c->session)))
      break;
    // A writer that waits on an idle connection holds little; while streams are in flight the
    // buffer is kept for their answers.
    if (c->idle()) {
      if (out.capacity() > kKeptOutput) std::string().swap(out);
      release_idle(stream);
    }
    c->writer_paused = true;  // until wake()
    return;
  }
  writer_ended(*c, stream);
}

// Whether the peer may send more of the body of `s` now: neither its stream window nor the
// connection's is held closed by bytes not yet taken.
bool body_may_flow(const H2Conn& c, const H2Stream& s) {
  return nghttp2_session_get_stream_local_window_size(c.session, s.id) > 0 &&
         nghttp2_session_get_local_window_size(c.session) > 0;
}

// Resets the streams whose body has passed a time limit; returns the next moment one may.
Clock::time_point check_bodies(H2Conn& c, Clock::time_point now) {
  auto next = Clock::time_point::max();
  for (auto& [id, s] : c.streams) {
    if (s->remote_done || s->closed || s->reset_sent || s->phase == Phase::Headers) continue;
    if (!body_may_flow(c, *s)) s->body_seen = now;  // the wait is the server's, not the peer's
    auto by = std::min(s->body_seen + c.options->body_idle_timeout, s->body_by);
    if (now >= by) {
      s->reset_sent = true;
      nghttp2_submit_rst_stream(c.session, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_CANCEL);
      c.wake();
      continue;
    }
    next = std::min(next, by);
  }
  return next;
}

// Checks the send, idle, header-block and body time limits at the next moment one of them could
// expire.
template <class Stream>
void arm_watchdog(const std::shared_ptr<H2Conn>& c, Stream& stream, Clock::time_point bodies_next) {
  const auto now = Clock::now();
  // A limit that begins after this wait was set cannot pass before it ends.
  auto next = now + std::min({c->options->h2.send_timeout, c->options->idle_timeout, c->options->head_timeout,
                              c->options->body_idle_timeout, c->options->body_timeout});
  if (c->pending_out > 0) next = std::min(next, c->last_progress + c->options->h2.send_timeout);
  if (c->writing) next = std::min(next, c->write_started + c->options->h2.send_timeout);
  if (c->idle() && !c->idle_goaway) next = std::min(next, c->idle_since + c->options->idle_timeout);
  if (c->block_since && !c->idle_goaway) next = std::min(next, *c->block_since + c->options->head_timeout);
  next = std::min(next, bodies_next);
  c->watchdog.expires_at(next);
  // The stream outlives the connection's tasks only until serve_h2 returns, which sets `dead` first.
  c->watchdog.async_wait([c, &stream](boost::system::error_code ec) {
    if (ec || c->dead) return;
    const auto now = Clock::now();
    bool stalled = (c->pending_out > 0 && now - c->last_progress >= c->options->h2.send_timeout) ||
                   (c->writing && now - c->write_started >= c->options->h2.send_timeout);
    if (stalled) {
      c->dead = true;
      cancel_transport(stream);
      c->wake();
      return;
    }
    if (!c->closing && !c->idle_goaway && c->block_since &&
        now - *c->block_since >= c->options->head_timeout) {
      // The unfinished block keeps the header decoder's state: the connection cannot go on.
      c->idle_goaway = true;
      nghttp2_session_terminate_session(c->session, NGHTTP2_PROTOCOL_ERROR);
      c->wake();
    }
    if (!c->closing && !c->idle_goaway && c->idle() && now - c->idle_since >= c->options->idle_timeout) {
      // GOAWAY, then the writer ends the session once it is sent; the send timeout still holds.
      c->idle_goaway = true;
      nghttp2_session_terminate_session(c->session, NGHTTP2_NO_ERROR);
      c->wake();
    }
    arm_watchdog(c, stream, check_bodies(*c, now));
  });
}

// The connection's session, with the server's SETTINGS queued, `initial` taken in (and wiped and
// given back), and the writer and the watchdog started; none when the session cannot be made.
// `ok` is false when `initial` broke the protocol. Not part of serve_h2's frame, which an idle
// connection holds.
template <class Stream>
std::shared_ptr<H2Conn> open_session(Stream& stream, std::string& initial, const net::SocketAddress& peer,
                                     std::shared_ptr<const Handler> handler,
                                     std::shared_ptr<const ServerOptions> options, bool& ok) {
  auto c = std::make_shared<H2Conn>(stream.get_executor(), std::move(handler), peer, std::move(options));
  c->self = c;
  if (nghttp2_session_server_new3(&c->session, callbacks().cbs, c.get(), callbacks().opt, &g_session_memory) !=
      0) {
    c->session = nullptr;
    return nullptr;
  }
  nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, c->options->h2.max_streams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kStreamWindow},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(c->options->h2.max_header_list)}};
  nghttp2_submit_settings(c->session, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  nghttp2_session_set_local_window_size(c->session, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
  c->idle_since = c->last_progress = Clock::now();

  ok = true;
  if (!initial.empty()) {
    auto rv = nghttp2_session_mem_recv(c->session, reinterpret_cast<const std::uint8_t*>(initial.data()),
                                       initial.size());
    wipe_bytes(initial.data(), initial.size());
    std::string().swap(initial);  // not held for the connection's life
    if (rv < 0) ok = false;
    start_waiting(*c);
  }
  c->writer_running = true;
  c->writer_stream = &stream;
  c->resume_writer = [](std::shared_ptr<H2Conn> conn, void* on) {
    write_more(std::move(conn), *static_cast<Stream*>(on));
  };
  asio::post(c->executor(), [c, &stream] { write_more(c, stream); });
  arm_watchdog(c, stream, Clock::time_point::max());
  return c;
}

// What serve_h2's read loop does next.
enum class Reading { On, Stop, TransportFailed };

// Gives the session what one read brought (`ec` and `bytes`, read_ready's), unless the read failed;
// would_block: a wait that found nothing to read after all.
Reading take_in(H2Conn& c, const boost::system::error_code& ec, std::string_view bytes) {
  if (ec == asio::error::would_block) return Reading::On;
  if (ec) return Reading::TransportFailed;
  auto rv =
      nghttp2_session_mem_recv(c.session, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  // The session has taken what it keeps (header fields, body bytes): the received frames' bytes
  // are gone from the thread's read buffer before another read overwrites only a part of them.
  wipe_read(bytes);
  start_waiting(c);
  c.wake();
  if (rv < 0) return Reading::Stop;  // protocol error: GOAWAY is queued; let the writer send it
  if (!nghttp2_session_want_read(c.session) && !nghttp2_session_want_write(c.session)) return Reading::Stop;
  return Reading::On;
}

// The read on a plain socket once it is readable (`ec`: the wait's error).
Reading take_in(H2Conn& c, tcp::socket& socket, const boost::system::error_code& ec) {
  if (ec) return Reading::TransportFailed;
  auto [rec, bytes] = read_now(socket);
  return take_in(c, rec, bytes);
}

// The end of the reading: no more input; a transport that failed ends the writer's work too.
template <class Stream>
void stop_reading(H2Conn& c, Stream& stream, Reading how) {
  c.closing = true;
  if (how == Reading::TransportFailed) {
    c.dead = true;
    cancel_transport(stream);
  }
  c.wake();
  if (c.writer_running) c.writer_done_timer = std::make_unique<asio::steady_timer>(c.executor());
}

// The end of the session, once the writer has ended.
void end_session(H2Conn& c) {
  c.dead = true;
  c.watchdog.cancel();
  // Waiting handlers never start; running ones finish on their own, their body readers woken.
  c.waiting.clear();
  for (auto& [id, s] : c.streams) s->notify();
}

}  // namespace

// The work between the waits is done in functions of their own, so that this frame, which an
// idle connection holds, stays small.
template <class Stream>
asio::awaitable<void> serve_h2(Stream& stream, std::string& initial, const net::SocketAddress& peer,
                               std::shared_ptr<const Handler> handler,
                               std::shared_ptr<const ServerOptions> options) {
  bool ok = true;
  auto c = open_session(stream, initial, peer, std::move(handler), std::move(options), ok);
  if (!c) co_return;
  Reading reading = ok ? Reading::On : Reading::Stop;
  while (reading == Reading::On && !c->dead) {
    // The session takes in every byte it is given (a partial frame included): nothing read is
    // kept here, and an idle connection holds no read buffer.
    if (c->idle()) release_idle(stream);
    if constexpr (std::is_same_v<Stream, tcp::socket>) {
      // read_ready's wait, awaited here rather than in frames of its own.
      auto [ec] = co_await stream.async_wait(asio::socket_base::wait_read, tuple_awaitable);
      reading = take_in(*c, stream, ec);
    } else {
      auto [ec, bytes] = co_await read_ready(stream);
      reading = take_in(*c, ec, bytes);
    }
  }
  stop_reading(*c, stream, reading);
  while (c->writer_running) {
    c->writer_done_timer->expires_at(asio::steady_timer::time_point::max());
    co_await c->writer_done_timer->async_wait(tuple_awaitable);
  }
  end_session(*c);
}

template asio::awaitable<void> serve_h2<tcp::socket>(tcp::socket&, std::string&, const net::SocketAddress&,
                                                     std::shared_ptr<const Handler>,
                                                     std::shared_ptr<const ServerOptions>);
template asio::awaitable<void> serve_h2<TlsStream>(TlsStream&, std::string&, const net::SocketAddress&,
                                                   std::shared_ptr<const Handler>,
                                                   std::shared_ptr<const ServerOptions>);

}  // namespace qm::http::detail
