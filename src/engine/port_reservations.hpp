// Host ports held for engine starts. An engine binds its port only once it has loaded, and a
// stopped host-process engine keeps its port for its next start, so a bind test alone would
// hand one port to two engines: a search skips every port that a start holds here.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

namespace tarn::engine {

inline constexpr std::uint16_t kPortSearchSpan = 1000;
inline constexpr std::string_view kHostPortConflict = "host port conflict";

// A port held for one engine start until the reservation is dropped, when that start has
// ended (either way).
class HostPortReservation {
 public:
  HostPortReservation(HostPortReservation&& o) noexcept : port_(std::exchange(o.port_, 0)) {}
  HostPortReservation& operator=(HostPortReservation&&) = delete;
  ~HostPortReservation();
  std::uint16_t port() const { return port_; }

 private:
  friend std::optional<HostPortReservation> reserve_free_host_port(std::uint16_t,
                                                                   const std::set<std::uint16_t>&);
  friend std::optional<HostPortReservation> reserve_host_port(std::uint16_t, std::string_view);
  explicit HostPortReservation(std::uint16_t port) : port_(port) {}
  std::uint16_t port_;
};

// The first port from `candidate` up to (not including) min(candidate + 1000, 65535) that no
// engine start holds, that is not in `taken` and that a TCP listener can bind on 0.0.0.0 (the
// listener is closed again at once).
std::optional<std::uint16_t> find_free_host_port(std::uint16_t candidate,
                                                 const std::set<std::uint16_t>& taken = {});
// The same search, the port found reserved in the same step.
std::optional<HostPortReservation> reserve_free_host_port(
    std::uint16_t candidate, const std::set<std::uint16_t>& taken = {});
// Holds exactly `port` for a start of the workload `owner` (a restart on its recorded port);
// none when a launch or a start of another workload holds it. Starts of one workload at
// once share the port: which of them keeps its engine is settled by the workload's record.
std::optional<HostPortReservation> reserve_host_port(std::uint16_t port, std::string_view owner);

}  // namespace tarn::engine
