#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <vector>

#include "errors/error.hpp"

// The images of the running containers, through the runtime's HTTP API, for status reports.
namespace containers {

// How to reach the runtime's API.
struct DockerApiSettings {
  std::string host;        // unix://<path> or tcp://<host>:<port>
  std::string apiVersion;  // empty: asked of the API
  std::string certPath;    // ca.pem, cert.pem and key.pem for TLS over TCP; empty: plain
  bool tlsVerify = false;  // check the server's certificate and name
};

// DOCKER_HOST ("unix:///var/run/docker.sock" when unset), DOCKER_API_VERSION, DOCKER_CERT_PATH,
// DOCKER_TLS_VERIFY.
DockerApiSettings DockerApiSettingsFromEnvironment();

// Each distinct image of the running containers once, in no particular order.
boost::asio::awaitable<errors::Result<std::vector<std::string>>> ListImagesInUse(DockerApiSettings settings);

// The same through the API that the environment names, for status reports: the API's client is
// made on first use and kept; a failure gives an empty list and is only logged at DEBUG.
boost::asio::awaitable<std::vector<std::string>> getDockerImagesInUse();

}  // namespace containers
