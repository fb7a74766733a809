#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "errors/error.hpp"
#include "httpserver/request.hpp"

namespace https {

// Serves `handler` over HTTPS (HTTP/1.1 and HTTP/2) on `address`, "host:port" with an empty
// host for every interface, with the certificate and key files and the tls.* and restapi.*
// settings, until the server stops: at the certificate's end of validity at the latest. Every
// start check fails before anything listens. Runs its tasks on the caller's executor.
boost::asio::awaitable<errors::Error> ListenAndServeTLS(std::string address, std::string certFile,
                                                        std::string keyFile, httpserver::Handler handler,
                                                        httpserver::Limits limits = {});

}  // namespace https
