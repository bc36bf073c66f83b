// The texts a handover preparation reads besides the record: the node lock file's holder
// pid (a file any earlier worker left) and TARN_HANDOVER_DATA_PORT as it was set.
#include <fmt/format.h>

#include "fuzz/harness.hpp"
#include "selfupdate/handover/prepare.hpp"

using namespace tarn;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  if (auto pid = selfupdate::parse_node_lock_holder(text)) {
    // A holder read back from what a worker writes is the same holder.
    TARN_FUZZ_CHECK(selfupdate::parse_node_lock_holder(fmt::format("{}\n", *pid)) == pid);
  }
  const std::uint16_t port = selfupdate::handover_data_port_from_text(text);
  TARN_FUZZ_CHECK(port != 0);
  if (port != selfupdate::kDefaultHandoverDataPort) {
    TARN_FUZZ_CHECK(selfupdate::handover_data_port_from_text(fmt::format("{}", port)) == port);
  }
  return 0;
}
