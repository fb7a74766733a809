#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "extender_protocol/messages.hpp"
#include "secsh/unmarshal.hpp"
#include "support/server_frames.hpp"

// The server's side of kiosk passwords: requests are recorded, and those of sessions with a
// password are answered from a thread of its own, as a test thread would write.
namespace devserver {

class KioskAnswerer {
 public:
  using Send = std::function<bool(std::uint8_t number, const std::vector<std::uint8_t>& payload)>;

  explicit KioskAnswerer(Send send) : send_(std::move(send)), thread_([this] { Answer(); }) {}
  ~KioskAnswerer() { Stop(); }
  KioskAnswerer(const KioskAnswerer&) = delete;
  KioskAnswerer& operator=(const KioskAnswerer&) = delete;

  // Ends the answering thread; requests from now on are only recorded.
  void Stop() {
    {
      std::lock_guard lock(m_);
      stopping_ = true;
      cv_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
  }

  // The password of each session from now on; requests of other sessions stay unanswered.
  void SetPasswords(std::map<std::string, std::string> passwords) {
    std::lock_guard lock(m_);
    passwords_ = std::move(passwords);
  }

  // Takes a frame the agent sent; false when it is not a kiosk password request.
  bool Take(const Frame& frame) {
    extender_protocol::CarrierKioskPasswordRequest request;
    if (frame.number != extender_protocol::MSG_CARRIER_KIOSK_PASSWORD_REQUEST ||
        secsh::Unmarshal(frame.payload, request)) {
      return false;
    }
    std::lock_guard lock(m_);
    requests_.push_back(request);
    pending_.push_back(request.SessionID);
    cv_.notify_all();
    return true;
  }

  std::vector<extender_protocol::CarrierKioskPasswordRequest> Requests() const {
    std::lock_guard lock(m_);
    return requests_;
  }
  bool WaitRequests(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
  }

 private:
  void Answer() {
    std::unique_lock lock(m_);
    while (true) {
      cv_.wait(lock, [&] { return stopping_ || !pending_.empty(); });
      if (stopping_) return;
      std::string session = std::move(pending_.front());
      pending_.pop_front();
      auto it = passwords_.find(session);
      if (it == passwords_.end()) continue;
      extender_protocol::CarrierKioskPasswordResponse response{extender_protocol::CarrierVersion, session, it->second};
      lock.unlock();
      send_(extender_protocol::MSG_CARRIER_KIOSK_PASSWORD_RESPONSE, Encode(response));
      lock.lock();
    }
  }

  Send send_;
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  bool stopping_ = false;
  std::map<std::string, std::string> passwords_;
  std::vector<extender_protocol::CarrierKioskPasswordRequest> requests_;
  std::deque<std::string> pending_;
  std::thread thread_;  // last: it starts once the members above exist
};

// A web-application dial's answer: MSG_DIAL_REPLY on failure, MSG_CARRIER_DIAL_REPLY on success.
struct CarrierDialAnswer {
  std::uint8_t number = 0;
  std::string ID;
  std::string Status;
  bool FileTransferEnabled = false;
};

inline std::optional<CarrierDialAnswer> ParseDialAnswer(const Frame& frame) {
  if (frame.number == extender_protocol::MSG_DIAL_REPLY) {
    extender_protocol::DialReply reply;
    if (secsh::Unmarshal(frame.payload, reply)) return std::nullopt;
    return CarrierDialAnswer{frame.number, reply.ID, reply.Status, false};
  }
  if (frame.number == extender_protocol::MSG_CARRIER_DIAL_REPLY) {
    extender_protocol::CarrierDialReply reply;
    if (secsh::Unmarshal(frame.payload, reply)) return std::nullopt;
    return CarrierDialAnswer{frame.number, reply.ID, reply.Status, reply.CarrierFileTransferEnabled};
  }
  return std::nullopt;
}

}  // namespace devserver
