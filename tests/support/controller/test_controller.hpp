// A controller for tests: one loopback TLS listener that serves the HTTPS enrollment API
// (/enroll, /renew, scripted answers per path) and the WebSocket endpoint /ws/worker over
// mutual TLS, with a CA made per test. It runs on a thread of its own, so tests drive it
// with plain calls whether or not they run on the worker's runtime.
//
//   TestController ctl;
//   auto token = ctl.token();                     // a valid enrollment token for ctl's CA
//   ctl.script("/renew", {.status = 429});        // the next /renew answers 429
//   ctl.wait_for_sessions(1, 5s);                 // a worker connected to /ws/worker
//   ctl.send_text("{\"type\":\"cmd:...\"}");      // a command to the last session
//   ctl.close_session(4401, "client certificate refused");
//   ctl.set_discovery_approval({.pending_polls = 2});  // claims: pending, pending, approved
//   auto udp = ctl.start_discovery_responder({.enrollment_mode = "approval"});
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/controller/test_pki.hpp"

namespace tarn::test {

// An answer the controller gives instead of its default behaviour.
struct ScriptedResponse {
  unsigned status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::size_t header_padding = 0;  // bytes of an extra "X-Pad" header
  // Run on the controller's thread after the request arrived, before this answer goes out
  // (what a client does while it waits for the answer).
  std::function<void()> before_answer;
};

struct HttpRecord {
  std::string method;
  std::string path;
  std::string body;
  bool client_certificate = false;  // a verified client certificate was presented
};

enum class FrameKind { Text, Binary, Ping, Pong, Close };
struct Frame {
  FrameKind kind;
  std::string data;              // text/binary payload, ping/pong payload, close reason
  std::uint16_t close_code = 0;  // Close only
};

// How POST /enroll/discovery and the claims of its requests answer.
struct DiscoveryApproval {
  enum class Outcome { Approve, Reject, Expire };
  // 200 with the certificate at once ("automatic" controllers); no claim follows.
  bool automatic = false;
  // Claims answered 202 "pending", then 202 "approved" (certificate not issued yet), before
  // the outcome.
  std::size_t pending_polls = 0;
  std::size_t approved_polls = 0;
  Outcome outcome = Outcome::Approve;
  // The `reason` of a rejection or expiry; null when unset.
  std::optional<std::string> reason;
};

// What the loopback discovery responder announces.
struct AnnounceOptions {
  std::string cluster = "default";
  std::string enrollment_mode = "approval";
  std::optional<std::string> spki_pin;  // the controller's own CA pin when unset
  std::optional<std::string> host;      // "127.0.0.1" when unset
  bool silent = false;                  // receive queries, answer none
};

class TestController {
 public:
  struct Options {
    // The server chain presents the CA certificate after the leaf (the worker needs it to
    // find its pin).
    bool chain_includes_ca = true;
    // Serve with a chain from this CA instead of the controller's own (a controller whose
    // CA is not the pinned one). Enrollment and client checks still use the own CA.
    std::optional<TestCa> foreign_server_ca;
    // Lifetime of certificates issued by /enroll and /renew, and their notBefore, both from
    // the moment they are issued.
    std::chrono::seconds client_cert_validity = std::chrono::hours(24);
    std::chrono::seconds client_cert_not_before = std::chrono::seconds(-60);
    // When set, /enroll and /renew sign under a fresh intermediate of the CA, valid from 30
    // days ago until this far from now (before now when negative), and answer the leaf,
    // then that intermediate.
    std::optional<std::chrono::seconds> issuing_intermediate_validity;
    // Answer WebSocket upgrades with this status instead of accepting them.
    std::optional<unsigned> upgrade_status;
  };

  static constexpr std::size_t kLast = static_cast<std::size_t>(-1);

  TestController();
  explicit TestController(Options options);
  ~TestController();
  TestController(const TestController&) = delete;
  TestController& operator=(const TestController&) = delete;

  std::uint16_t port() const;
  // "wss://127.0.0.1:{port}"
  std::string url() const;
  const TestCa& ca() const;
  std::string pin() const;
  // The enrollment token /enroll accepts (its pin is the CA's).
  std::string token() const;

  // HTTP: scripted answers are used first, in order, per path.
  void script(const std::string& path, ScriptedResponse response);
  // Overrides of the /enroll answer's "ca" and "spki_pin" members.
  void set_enroll_ca_pem(std::string pem);
  void set_enroll_spki_pin(std::string pin);
  void set_enroll_not_after(std::string not_after);
  // The status of an answer that carries the issued certificate (200 unless set).
  void set_enroll_status(unsigned status);
  void set_renew_not_after(std::string not_after);
  std::vector<HttpRecord> requests() const;
  std::size_t request_count(const std::string& path) const;
  // Waits until `count` requests for the path have arrived.
  bool wait_for_requests(const std::string& path, std::size_t count,
                         std::chrono::milliseconds limit) const;

  // Discovery enrollment (default: approval after no pending claim).
  void set_discovery_approval(DiscoveryApproval approval);
  // A UDP responder on 127.0.0.1 (port 0: an ephemeral one) answering every version-2
  // query for its cluster with an announce of this controller; returns its port.
  std::uint16_t start_discovery_responder(AnnounceOptions options = {}, std::uint16_t port = 0);
  void set_announce(AnnounceOptions options);
  // The datagrams the responder received, as text.
  std::vector<std::string> discovery_queries() const;

  // WebSocket sessions, numbered from 0 in the order they were accepted.
  std::size_t session_count() const;
  bool wait_for_sessions(std::size_t count, std::chrono::milliseconds limit) const;
  // The frames received from the worker on a session.
  std::vector<Frame> frames(std::size_t session = kLast) const;
  bool wait_for_frames(std::size_t count, std::chrono::milliseconds limit,
                       std::size_t session = kLast) const;
  // The subject CN of the session's client certificate.
  std::string client_common_name(std::size_t session = kLast) const;
  void send_text(std::string text, std::size_t session = kLast);
  void send_ping(std::size_t session = kLast);
  // How the controller's Close frame ends the connection.
  enum class CloseMode {
    // The standard closing handshake, then TLS close_notify.
    Handshake,
    // The Close frame, then the TCP connection dropped without TLS close_notify (a crash,
    // a load balancer, a proxy).
    DropTcp,
    // The Close frame, then nothing: the worker's close reply and TLS shutdown go unread
    // and the connection stays open.
    NoReply,
    // The Close frame, then the TCP connection reset: the worker's next write (its close
    // reply) fails.
    Reset,
    // A Ping, the Close frame, then the TCP connection reset: the worker's pong fails to
    // write before it reaches the Close frame.
    PingReset,
  };
  void close_session(std::uint16_t code, std::string reason, std::size_t session = kLast,
                     CloseMode mode = CloseMode::Handshake);
  // Sends the envelope {type, requestId (when given), payload (JSON text), timestamp}.
  void send_message(std::string_view type, std::string_view payload_json,
                    std::optional<std::string> request_id = std::nullopt,
                    std::size_t session = kLast);
  // The session stops reading and writing (no pongs, no frames) but keeps its connection
  // open, like a controller that hangs. A Close frame of any mode but Handshake still goes
  // out.
  void stall_session(std::size_t session = kLast);
  // The session stops reading after the next text or binary frame it receives (no more
  // pongs; its receive window fills) but still sends; true once it has stopped within the
  // limit.
  bool pause_reading(std::chrono::milliseconds limit, std::size_t session = kLast);
  // Sessions accepted from now on stall at once after the upgrade.
  void set_stall_new_sessions(bool stall);
  // Like a crashed controller: stops listening and drops every connection at once.
  void kill();
  // Listens again on the same port (with the same CA) after kill().
  void revive();
  // Whether the session's connection has ended.
  bool session_ended(std::size_t session = kLast) const;
  bool wait_for_session_end(std::chrono::milliseconds limit, std::size_t session = kLast) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarn::test
