#include "wstransport/close_error.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>

#include "textfmt/clip.hpp"
#include "textfmt/textfmt.hpp"

namespace wstransport {
namespace {

// The cause of every orderly close error, so that wrapping keeps it recognisable. Never
// destroyed, as io threads may still read connections while the process exits.
const errors::Error& OrderlyClose() {
  static const errors::Error* orderly = new errors::Error("orderly close");
  return *orderly;
}

// The cause of every other close error: the peer's own doing, whatever the caller was at.
const errors::Error& PeerClose() {
  static const errors::Error* peer = new errors::Error("peer close");
  return *peer;
}

std::string_view CodeName(int code) {
  switch (code) {
    case 1000: return "normal";
    case 1001: return "going away";
    case 1002: return "protocol error";
    case 1003: return "unsupported data";
    case 1005: return "no status";
    case 1006: return "abnormal closure";
    case 1007: return "invalid payload data";
    case 1008: return "policy violation";
    case 1009: return "message too big";
    case 1010: return "mandatory extension";
    case 1011: return "internal server error";
    case 1012: return "service restart";
    case 1013: return "try again later";
    case 1015: return "TLS handshake";
    default: return "";
  }
}

}  // namespace

errors::Error CloseError(int code, std::string_view reason) {
  std::string text = textfmt::Sprintf("websocket: close %d", code);
  if (auto name = CodeName(code); !name.empty()) text += textfmt::Sprintf(" (%s)", name);
  if (!reason.empty()) text += textfmt::Sprintf(": %s", textfmt::Clip(reason));
  bool orderly = code == 1000 || code == 1001 || code == 1006;
  return errors::Error(std::move(text), orderly ? OrderlyClose() : PeerClose());
}

bool IsOrderlyEnd(const errors::Error& err) { return err.Is(errors::Eof()) || err.Is(OrderlyClose()); }

bool IsPeerFailure(const errors::Error& err) { return err.Is(PeerClose()); }

errors::Error StreamError(const boost::system::error_code& ec) {
  if (ec == boost::asio::error::eof || ec == boost::asio::ssl::error::stream_truncated) {
    return CloseError(1006, "unexpected EOF");
  }
  if (ec == boost::asio::error::timed_out) return errors::New("i/o timeout");
  if (ec == boost::asio::error::operation_aborted) return errors::New("use of closed network connection");
  return errors::New(ec.message());
}

}  // namespace wstransport
