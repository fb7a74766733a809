/*
 * Performs one status request and turns the answer into the answering instance's app ID and the
 * cookies it set. A transport error, any status other than 200, or an undecodable body each
 * becomes an error that is logged before being returned. The clipped body is logged only when
 * decoding fails.
 */
#include "haresolver/status_answer.hpp"

#include "haresolver/status_reply.hpp"
#include "logging/logging.hpp"
#include "textfmt/clip.hpp"
#include "textfmt/textfmt.hpp"

namespace haresolver {

boost::asio::awaitable<errors::Result<StatusAnswer>> getResponse(const net::HttpsClient& client,
                                                                 net::HttpsRequest request) {
  auto [response, err] = co_await client.Do(std::move(request));
  if (err) {
    logging::Errorf("%s", err);
    co_return errors::Result<StatusAnswer>{err};
  }
  // Only exactly 200 passes; other success codes such as 204 are errors too.
  if (response.StatusCode != 200) {
    auto failed = textfmt::Errorf("Request failed with status %s", textfmt::Clip(response.Status));
    logging::Errorf("%s", failed);
    co_return errors::Result<StatusAnswer>{failed};
  }
  auto [data, decodeErr] = decodeStatusReply(response.Body);
  if (decodeErr) {
    logging::Errorf("Content: %s", textfmt::Clip(response.Body));
    logging::Errorf("%s", decodeErr);
    co_return errors::Result<StatusAnswer>{decodeErr};
  }
  logging::Debugf("Service version: %s, appid: %s, status: %s", textfmt::Clip(data.Version), textfmt::Clip(data.AppID),
                  textfmt::Clip(data.Status));
  // The cookies are passed on unfiltered; callers pick the names they know.
  co_return errors::Result<StatusAnswer>{StatusAnswer{std::move(response.Cookies), std::move(data.AppID)}};
}

}  // namespace haresolver
