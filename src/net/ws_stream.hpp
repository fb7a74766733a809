#pragma once

#include <boost/beast/websocket/stream.hpp>

#include "net/tls_stream.hpp"

namespace net {

// A WebSocket connection over TLS, as opened by DialWebSocket and wrapped by wstransport.
using WsStream = boost::beast::websocket::stream<TlsStream>;

}  // namespace net
