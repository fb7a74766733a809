#pragma once

#include <boost/system/error_code.hpp>
#include <string_view>

#include "errors/error.hpp"

namespace wstransport {

// The error of a connection that the peer ended with a close frame carrying `code` (or, for
// 1006, without one): "websocket: close 1001 (going away)", with ": reason" when the peer
// gave a reason.
errors::Error CloseError(int code, std::string_view reason);

// True for the ends that callers pass over in silence: EOF and close codes 1000, 1001, 1006.
bool IsOrderlyEnd(const errors::Error& err);

// True for a close frame with a code that is not orderly: the peer reports a failure of its own,
// worth logging even when this side was ending the connection too.
bool IsPeerFailure(const errors::Error& err);

// The error of a failed read or write on the connection, other than a close frame.
errors::Error StreamError(const boost::system::error_code& ec);

}  // namespace wstransport
