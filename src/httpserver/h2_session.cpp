/*
 * Runs an nghttp2 server session in memory. The callbacks that Receive sets off make one H2Stream
 * per request, move it through its phases and hand it to dispatch_ when the request ends. Submit
 * queues the answer and Send drains the frames. Header fields, kept body bytes and answer bodies
 * are charged to held_ and to the shared ByteBudget until the stream closes or Finish runs. Window
 * updates are manual: received body bytes stay owed until Replenish finds room for one more full
 * window in both budgets. Expire resets overdue streams, while NextDeadline and MoveDeadline tell
 * the caller's wait loop when to wake.
 */
#include "httpserver/h2_session.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "httpserver/handler_call.hpp"

namespace httpserver {
namespace {

constexpr std::uint32_t kMaxStreams = 250;
// Both windows stay at the protocol's initial size: what a client may send unasked. The rest
// it gets as held bytes are let go.
constexpr std::size_t kWindow = 65535;
// How often a connection that owes window looks whether the server's budget has room again.
constexpr std::chrono::milliseconds kBudgetPoll{50};

// Gives a view of nghttp2's unsigned bytes as chars without copying, valid only while that data
// is.
std::string_view Text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The pair points into `name` and `value` without copying, so both strings must stay alive until
// nghttp2 has taken them. Submit keeps `fields` alive across the submit call for this reason.
nghttp2_nv Field(const std::string& name, const std::string& value) {
  return {reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
          NGHTTP2_NV_FLAG_NONE};
}

}  // namespace

H2Session::H2Session(Limits limits, std::string remote, std::shared_ptr<ByteBudget> budget, Dispatch dispatch,
                     Abandon abandon)
    : limits_(limits),
      remote_(std::move(remote)),
      budget_(std::move(budget)),
      dispatch_(std::move(dispatch)),
      abandon_(std::move(abandon)) {
  nghttp2_session_callbacks* callbacks = nullptr;
  // On any failure here session_ stays null and Valid() is false, so the owner must check Valid
  // before feeding bytes.
  if (nghttp2_session_callbacks_new(&callbacks) != 0) return;
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, OnBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, OnHeader);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, OnDataChunk);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, OnFrame);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, OnStreamClose);
  nghttp2_option* option = nullptr;
  if (nghttp2_option_new(&option) == 0) {
    // Window goes back only as the budgets allow.
    nghttp2_option_set_no_auto_window_update(option, 1);
    // `this` is nghttp2's user data, which the static callbacks turn back into the session through
    // Self. The object must therefore stay where it is, which is why copying is deleted.
    if (nghttp2_session_server_new2(&session_, callbacks, this, option) != 0) session_ = nullptr;
    nghttp2_option_del(option);
  }
  nghttp2_session_callbacks_del(callbacks);
  if (!session_) return;
  std::array<nghttp2_settings_entry, 3> settings{{
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxStreams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(kWindow)},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(limits_.headerBytes)},
  }};
  // The SETTINGS frame is only queued; it leaves with the first Send.
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings.data(), settings.size());
}

H2Session::~H2Session() {
  // Runs before nghttp2_session_del so that dispatched handlers are abandoned and every held byte
  // returns to the server's shared budget, which outlives this connection.
  Finish();
  if (session_) nghttp2_session_del(session_);
}

bool H2Session::Receive(const std::uint8_t* data, std::size_t size) {
  // nghttp2 runs the callbacks below synchronously inside this call; a negative result is a fatal
  // protocol error.
  if (nghttp2_session_mem_recv(session_, data, size) < 0) return false;
  Replenish();
  return true;
}

bool H2Session::Send(std::string& out, std::size_t most) {
  // Stops once `out` reaches `most` or nothing is queued. The last chunk may overshoot: with
  // `most` at 16384 and `out` at 16000, a 9000-byte chunk leaves 25000. The pointer nghttp2
  // returns is good only until the next call, so it is copied at once.
  while (out.size() < most) {
    const std::uint8_t* data = nullptr;
    auto n = nghttp2_session_mem_send(session_, &data);
    if (n < 0) return false;
    if (n == 0) break;
    out.append(Text(data, static_cast<std::size_t>(n)));
  }
  return true;
}

bool H2Session::WantRead() const { return nghttp2_session_want_read(session_) != 0; }
bool H2Session::WantWrite() const { return nghttp2_session_want_write(session_) != 0; }

void H2Session::GoAway() {
  nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_),
                        NGHTTP2_NO_ERROR, nullptr, 0);
}

H2Session::Clock::time_point H2Session::NextDeadline(Clock::time_point now) const {
  // The idle deadline counts only with no streams open. Handling streams have no deadline, and
  // reset ones need nothing more. While window is owed, other connections may free the shared
  // budget without notice, so the loop polls every kBudgetPoll.
  auto next = streams_.empty() ? idleSince_ + limits_.idleTimeout : Clock::time_point::max();
  for (const auto& [id, stream] : streams_) {
    if (stream->phase != H2Stream::Phase::Handling && !stream->reset) next = std::min(next, stream->deadline);
  }
  if (owed_ > 0) next = std::min(next, now + kBudgetPoll);
  return next;
}

bool H2Session::Idle(Clock::time_point now) const {
  return streams_.empty() && now >= idleSince_ + limits_.idleTimeout;
}

void H2Session::Expire(Clock::time_point now) {
  for (auto& [id, stream] : streams_) {
    // A reset stream stays in streams_ until nghttp2 reports its close after the RST leaves
    // through Send; the `reset` flag keeps it from being reset twice.
    if (stream->phase == H2Stream::Phase::Handling || stream->reset || stream->deadline > now) continue;
    stream->reset = true;
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
  }
}

bool H2Session::TakeDeadlineMoved() { return std::exchange(deadlineMoved_, false); }

void H2Session::MoveDeadline(Clock::time_point t) {
  // Only a deadline earlier than the one the write loop already sleeps to needs a wake-up. Because
  // waitingUntil_ starts at min, nothing is flagged before the first SetWaitingUntil.
  if (t < waitingUntil_) deadlineMoved_ = true;
}

void H2Session::SetPhase(H2Stream& stream, H2Stream::Phase phase, std::chrono::milliseconds limit) {
  stream.phase = phase;
  stream.deadline = Clock::now() + limit;
  // Handling is given no real limit and its deadline is ignored everywhere, so it never moves the
  // wait.
  if (phase != H2Stream::Phase::Handling) MoveDeadline(stream.deadline);
}

bool H2Session::TryHold(H2Stream& stream, std::size_t n) {
  // The connection limit is checked first, then the shared budget takes the bytes atomically. If
  // either refuses, nothing is charged. For example, with connectionBytes 1000 and held_ 990,
  // holding 20 fails.
  if (held_ + n > limits_.connectionBytes || !budget_->TryTake(n)) return false;
  held_ += n;
  stream.held += n;
  return true;
}

void H2Session::Hold(H2Stream& stream, std::size_t n) {
  // Unconditional, for bytes already in memory; it may push both counts past their limits.
  budget_->Take(n);
  held_ += n;
  stream.held += n;
}

void H2Session::Release(H2Stream& stream) {
  budget_->Give(stream.held);
  held_ -= stream.held;
  // Zeroing makes a later Release of the same stream give back nothing. Finish and the destructor
  // can therefore run over streams released at refusal or close without counting them twice.
  stream.held = 0;
}

void H2Session::Replenish() {
  if (owed_ == 0) return;
  // Window goes back while what the client may then send fits in both budgets.
  auto room = [this] {
    // Returning window does not change held_, so within one call the answer changes only if other
    // connections move the shared budget. For example, with connectionBytes 1048576 and held_
    // 1000000, 1000000 + 65535 is too much, so the client waits until bytes are released.
    return held_ + kWindow <= limits_.connectionBytes && budget_->Held() + kWindow <= limits_.serverBytes;
  };
  if (owedClosed_ > 0 && room()) {
    // Closed streams have no stream window left, so their bytes go back on the connection window
    // only.
    nghttp2_session_consume_connection(session_, owedClosed_);
    owed_ -= owedClosed_;
    owedClosed_ = 0;
  }
  for (auto& [id, stream] : streams_) {
    if (owed_ == 0 || !room()) break;
    if (stream->owed == 0) continue;
    // This returns window to both the stream and the connection.
    nghttp2_session_consume(session_, id, stream->owed);
    owed_ -= stream->owed;
    stream->owed = 0;
  }
}

void H2Session::Finish() {
  for (auto& [id, stream] : streams_) {
    // Finish also runs from the destructor without emptying streams_; `closed` keeps abandon_ from
    // running twice for one stream.
    if (stream->phase == H2Stream::Phase::Handling && !stream->closed) abandon_(stream);
    stream->closed = true;
    Release(*stream);
  }
}

void H2Session::Submit(std::int32_t id, H2Stream& stream, Response answer) {
  // ReadBody reads the answer body from the stream during later Sends; the stream's own copy keeps
  // it alive and charged until it closes.
  stream.body = std::move(answer.Body);
  Hold(stream, stream.body.size());
  std::vector<std::pair<std::string, std::string>> fields;
  fields.reserve(answer.Headers.size() + 2);
  fields.emplace_back(":status", std::to_string(answer.Status));
  for (auto& h : answer.Headers) {
    if (!IsEndToEndField(h.Name)) continue;
    std::string name = h.Name;
    // Lowercased because HTTP/2 forbids uppercase field names.
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    fields.emplace_back(std::move(name), std::move(h.Value));
  }
  // Always the real body size, including for HEAD, which sends no data.
  fields.emplace_back("content-length", std::to_string(stream.body.size()));
  std::vector<nghttp2_nv> nva;
  nva.reserve(fields.size());
  for (const auto& [name, value] : fields) nva.push_back(Field(name, value));
  nghttp2_data_provider provider{};
  provider.source.ptr = &stream;
  provider.read_callback = ReadBody;
  // Set before submitting, so the write is bounded by the body timeout.
  SetPhase(stream, H2Stream::Phase::Writing, limits_.bodyTimeout);
  // With no data provider, the HEADERS frame ends the stream, which is how HEAD answers go out
  // bodiless.
  nghttp2_submit_response(session_, id, nva.data(), nva.size(), stream.head ? nullptr : &provider);
  if (answer.Close) GoAway();
}

int H2Session::OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  // Only a request's opening HEADERS makes a stream; trailers reuse the one already there.
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  auto& self = Self(user);
  auto stream = std::make_shared<H2Stream>();
  stream->request.Proto = "HTTP/2.0";
  stream->request.RemoteAddr = self.remote_;
  self.SetPhase(*stream, H2Stream::Phase::Head, self.limits_.headerTimeout);
  self.streams_[frame->hd.stream_id] = std::move(stream);
  return 0;
}

int H2Session::OnHeader(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                        std::size_t nameLength, const std::uint8_t* value, std::size_t valueLength, std::uint8_t,
                        void* user) {
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  auto& self = Self(user);
  auto it = self.streams_.find(frame->hd.stream_id);
  if (it == self.streams_.end()) return 0;
  auto& stream = *it->second;
  // Once refused, the stream's later fields are neither counted nor kept.
  if (stream.refusal) return 0;
  std::size_t size = nameLength + valueLength + 32;
  stream.headerBytes += size;
  if (stream.headerBytes > self.limits_.headerBytes || nameLength > kFieldBytes || valueLength > kFieldBytes) {
    stream.refusal = 431;
  } else if (!self.TryHold(stream, size)) {
    stream.refusal = 503;
  }
  if (stream.refusal) {
    // A refused request keeps nothing.
    self.Release(stream);
    stream.request = Request();
    return 0;
  }
  auto key = Text(name, nameLength);
  auto text = std::string(Text(value, valueLength));
  auto& request = stream.request;
  if (key == ":method") {
    request.Method = std::move(text);
  } else if (key == ":path") {
    request.Target = std::move(text);
  } else if (key == ":authority") {
    request.Host = std::move(text);
  } else if (key == "host") {
    // HTTP/2 sends pseudo-headers first, so :authority wins and `host` only fills in when it is
    // absent.
    if (request.Host.empty()) request.Host = std::move(text);
  } else if (!key.starts_with(":")) {
    request.Headers.push_back({std::string(key), std::move(text)});
  }
  return 0;
}

int H2Session::OnDataChunk(nghttp2_session* session, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                           std::size_t length, void* user) {
  auto& self = Self(user);
  auto it = self.streams_.find(id);
  bool keep = it != self.streams_.end() && it->second->phase == H2Stream::Phase::Body && !it->second->refusal &&
              !it->second->request.BodyErr;
  // With bodyBytes 1000, a body of 900 and a chunk of 200, the error is set and every later chunk
  // is dropped.
  if (keep && it->second->request.Body.size() + length > self.limits_.bodyBytes) {
    it->second->request.BodyErr = ErrBodyTooLarge();
    keep = false;
  }
  // What is not kept costs nothing, and the client gets its window back at once: the rest of a
  // body over the limit is read and dropped, so that the client can be told.
  if (!keep) {
    // Kept bytes instead wait as owed for Replenish.
    nghttp2_session_consume(session, id, length);
    return 0;
  }
  auto& stream = *it->second;
  stream.request.Body.append(Text(data, length));
  // Hold and not TryHold: the client sent these within the window it was given. If they overrun a
  // budget, Replenish holds back the window.
  self.Hold(stream, length);
  stream.owed += length;
  self.owed_ += length;
  return 0;
}

int H2Session::OnFrame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  if (frame->hd.type != NGHTTP2_DATA && frame->hd.type != NGHTTP2_HEADERS) return 0;
  auto& self = Self(user);
  auto it = self.streams_.find(frame->hd.stream_id);
  if (it == self.streams_.end()) return 0;
  auto stream = it->second;
  if (stream->phase == H2Stream::Phase::Head && frame->hd.type == NGHTTP2_HEADERS) {
    if (stream->refusal) {
      // Answered at once; what the client still sends is dropped.
      self.Submit(frame->hd.stream_id, *stream,
                  stream->refusal == 431 ? PlainAnswer(431, "request header too large\n")
                                         : PlainAnswer(503, "server busy: too many requests held\n"));
      return 0;
    }
    self.SetPhase(*stream, H2Stream::Phase::Body, self.limits_.bodyTimeout);
  }
  // The end of a request may come with its head, its body or its trailers.
  if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) && stream->phase == H2Stream::Phase::Body) {
    self.SetPhase(*stream, H2Stream::Phase::Handling, {});
    stream->head = stream->request.Method == "HEAD";
    // Runs inside Receive; the answer comes later through Submit on the same strand.
    self.dispatch_(frame->hd.stream_id, stream);
  }
  return 0;
}

int H2Session::OnStreamClose(nghttp2_session*, std::int32_t id, std::uint32_t, void* user) {
  auto& self = Self(user);
  auto it = self.streams_.find(id);
  if (it == self.streams_.end()) return 0;
  // The copy keeps the stream alive past the erase, for abandon_ and for whatever handler still
  // shares it.
  auto stream = it->second;
  self.streams_.erase(it);
  // The client gave up the stream before its answer: the handler stops, and any forwarding with it.
  if (stream->phase == H2Stream::Phase::Handling && !stream->closed) self.abandon_(stream);
  stream->closed = true;
  self.Release(*stream);
  // The window of what it still owes goes back on the connection alone.
  self.owedClosed_ += stream->owed;
  stream->owed = 0;
  if (self.streams_.empty()) {
    self.idleSince_ = Clock::now();
    // The idle deadline may come before the one the write loop sleeps to.
    self.MoveDeadline(self.idleSince_ + self.limits_.idleTimeout);
  }
  return 0;
}

ssize_t H2Session::ReadBody(nghttp2_session*, std::int32_t, std::uint8_t* buffer, std::size_t length,
                            std::uint32_t* flags, nghttp2_data_source* source, void*) {
  auto& stream = *static_cast<H2Stream*>(source->ptr);
  // For example, a 100000-byte body read in 16384-byte calls goes out as six full chunks and then
  // 1696 bytes with EOF. An empty body gives 0 bytes and EOF at once.
  std::size_t n = std::min(length, stream.body.size() - stream.sent);
  std::memcpy(buffer, stream.body.data() + stream.sent, n);
  stream.sent += n;
  if (stream.sent == stream.body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

}  // namespace httpserver
