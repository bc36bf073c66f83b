// A text frame from the controller: the envelope, then the payload through the link's raw
// payload path (the parsed value and its own text, so repeated members and strict types
// are what the readers see), read by the link's own readers and by every module's payload
// reader. Which reader a command reaches is the dispatcher's choice by type; here every
// reader reads every payload, so none needs its type spelled by the fuzzer.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "cache/seed.hpp"
#include "engine/recipe.hpp"
#include "fuzz/harness.hpp"
#include "led/request.hpp"
#include "link/envelope.hpp"
#include "link/module.hpp"
#include "modules/discovery_relay/discovery_relay_module.hpp"
#include "modules/docker/docker_module.hpp"
#include "modules/gpu_reintegration/reintegration_module.hpp"
#include "modules/monitor/monitor_module.hpp"

using namespace tarn;

namespace {

void read_payload(const link::RawPayload& p) {
  const auto& v = p.value;
  (void)link::read_register_ack(v);
  (void)link::read_register_rejected(v);
  if (auto e = link::read_eviction_advice_response(v)) {
    for (const auto& m : e->allowed) (void)link::to_json(m);
  }
  if (auto g = link::read_transfer_grant_refresh_response(v)) TARN_FUZZ_CHECK(true);

  if (auto launch = modules::docker::read_launch_payload(p)) {
    (void)modules::docker::launch_create_body(*launch);
    if (launch->command) (void)modules::docker::split_command_words(*launch->command);
  }
  (void)engine::read_checked_recipe(p.text);
  (void)cache::read_seed_request(p.text);
  if (v.is_object()) {
    (void)led::parse_effect_request(v.get_object());
    (void)led::read_gpu_indices(v.get_object());
  }
  (void)modules::monitor::parse_xid_journal_query(v);
  (void)modules::monitor::parse_gpu_ids(v);
  (void)modules::gpu_reintegration::parse_torture_start(v);
  (void)modules::gpu_reintegration::parse_torture_cancel(v);
  (void)modules::gpu_reintegration::parse_burn_in(v);
  if (auto c = modules::discovery_relay::read_lan_discovery_config(v)) {
    (void)modules::discovery_relay::check_lan_discovery_config(*c);
  }
}

// The dispatcher's single pass over a frame's top level: every value text reads on its own,
// the first repeated name is the one the streaming duplicate scan reports, and the distinct
// names are the parsed object's.
void check_members(std::string_view text) {
  auto v = json::parse(text, {.max_depth = link::kMaxFrameDepth});
  if (!v || !v->is_object()) return;
  std::vector<std::string> names;
  std::optional<std::string> first_repeat;
  json::MemberReader members(text);
  while (auto m = members.next()) {
    TARN_FUZZ_CHECK(json::parse(m->text, {.max_depth = link::kMaxFrameDepth}).has_value());
    std::string name(m->name);
    if (std::find(names.begin(), names.end(), name) == names.end()) {
      names.push_back(std::move(name));
    } else if (!first_repeat) {
      first_repeat = std::move(name);
    }
  }
  TARN_FUZZ_CHECK(first_repeat == json::find_duplicate_member(text));
  TARN_FUZZ_CHECK(names.size() == v->get_object().size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz::as_text(data, size);
  check_members(text);
  auto m = link::read_ws_message(text);
  if (!m) {
    TARN_FUZZ_CHECK(!m.error().empty());
    return 0;
  }
  // What the worker would write for this envelope reads back as the same envelope.
  auto again = link::read_ws_message(link::write_ws_message(*m));
  TARN_FUZZ_CHECK(again.has_value());
  TARN_FUZZ_CHECK(again->type == m->type && again->request_id == m->request_id);
  TARN_FUZZ_CHECK(again->correlation_id == m->correlation_id);
  TARN_FUZZ_CHECK(again->timestamp == m->timestamp && again->payload == m->payload);

  std::string payload_text(json::member_text(text, "payload").value_or("null"));
  read_payload(link::RawPayload(std::move(m->payload), std::move(payload_text)));
  return 0;
}
