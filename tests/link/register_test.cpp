// The registration events: labels, host summary, GPU inventory and the register payload.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "link/register.hpp"
#include "link/session_support.hpp"

namespace tarn::link {
namespace {

using session_test::ScopedEnv;

// Collects the keys in the object's iteration order, so comparing the result with a vector checks
// the order of the members as well as their presence.
std::vector<std::string> keys_of(const json::Object& o) {
  std::vector<std::string> keys;
  for (const auto& kv : o) keys.emplace_back(kv.key());
  return keys;
}

// A key of 63 characters is the longest kept. The 64-character key and the empty one are dropped
// without an error, while a value that is too long is cut instead: 300 characters become 253 and
// the label stays.
TEST(RegisterLabels, KeysOf64UnitsSkippedWithoutCountingAndValuesCut) {
  std::map<std::string, std::string> labels;
  labels[std::string(63, 'a')] = "kept";
  labels[std::string(64, 'b')] = "skipped";
  labels[""] = "empty key";
  labels["long"] = std::string(300, 'v');
  auto o = register_labels(labels);
  EXPECT_EQ(keys_of(o), (std::vector<std::string>{std::string(63, 'a'), "long"}));
  EXPECT_EQ(o.at("long").as_string(), std::string(253, 'v'));
}

TEST(RegisterLabels, FortyValidLabelsSendTheThirtyTwoSmallestKeys) {
  std::map<std::string, std::string> labels;
  // Two padded digits make the map's string order match the numeric order, so the 32 smallest keys
  // are k00 to k31.
  for (int i = 0; i < 40; ++i) labels[fmt::format("k{:02}", i)] = "v";
  // A skipped key among the smallest does not take a place.
  labels[std::string("k00") + std::string(61, 'x')] = "v";
  // The extra key is 3 + 61 = 64 characters long and sorts between k00 and k01. Had it been
  // counted towards the cap of 32, the last key sent would be k30.
  auto o = register_labels(labels);
  ASSERT_EQ(o.size(), 32u);
  EXPECT_EQ(keys_of(o).front(), "k00");
  EXPECT_EQ(keys_of(o).back(), "k31");
}

TEST(TruncateUtf16, CharacterAboveBmpCountsTwoUnits) {
  struct Case {
    std::string text;
    std::size_t limit;
    std::string want;
  };
  // Four bytes in UTF-8 but a surrogate pair, so two units, in UTF-16.
  const std::string astral = "\xF0\x9F\x98\x80";  // U+1F600
  // After 252 letters the pair would end at unit 254, past 253, so the whole character goes rather
  // than half of it. After 251 it ends exactly at 253 and stays. The two-byte "é" is one unit, so
  // a limit of 1 keeps both its bytes.
  for (const Case& c : std::initializer_list<Case>{
           {std::string(252, 'h') + astral, 253, std::string(252, 'h')},
           {std::string(251, 'h') + astral, 253, std::string(251, 'h') + astral},
           {"\xC3\xA9\xC3\xA9", 1, "\xC3\xA9"},
           {"short", 253, "short"}}) {
    // The byte sizes 256, 255, 4 and 5 differ, so the trace tells which case failed.
    SCOPED_TRACE(c.text.size());
    EXPECT_EQ(truncate_utf16(c.text, c.limit), c.want);
  }
}

// A temporary directory standing in for the proc root. A test writes just the files it needs, and
// the others are missing, which is how the fallbacks are reached.
struct FakeProc {
  test::TempDir dir;
  HostSources sources() const { return {dir.path()}; }
  void write(const std::string& rel, const std::string& text) const {
    test::write_text(dir.path() / rel, text);
  }
};

// 16384000 kB / 1048576 is 15.625, reported as 15.6, and 8192000 kB gives 7.8125, reported as 7.8.
// A MemAvailable of zero makes MemFree the free figure; taken literally it would give 0 free and
// 15.6 used. The line without a colon must not upset the parse.
TEST(ServerInfo, MemoryInGibWithOneDecimalAndFreeWhenNothingAvailable) {
  FakeProc proc;
  proc.write("meminfo",
             "MemTotal:       16384000 kB\nMemFree:         8192000 kB\n"
             "MemAvailable:          0 kB\nBogus line\n");
  auto info = collect_server_info(std::nullopt, std::nullopt, proc.sources());
  EXPECT_DOUBLE_EQ(info.ram_total_gb, 15.6);
  EXPECT_DOUBLE_EQ(info.ram_free_gb, 7.8);
  EXPECT_DOUBLE_EQ(info.ram_used_gb, 7.8);
}

// Physical cores are the distinct pairs of physical id and core id: (0,0), (0,1) and (1,0) make 3,
// since processors 2 and 3 share the last pair. Counting core ids alone would give 2.
TEST(ServerInfo, CpuModelAndPhysicalCores) {
  FakeProc proc;
  proc.write("cpuinfo",
             "processor\t: 0\nmodel name\t: First CPU \nphysical id\t: 0\ncore id\t\t: 0\n\n"
             "processor\t: 1\nmodel name\t: Second CPU\nphysical id\t: 0\ncore id\t\t: 1\n\n"
             "processor\t: 2\nphysical id\t: 1\ncore id\t\t: 0\n\n"
             "processor\t: 3\nphysical id\t: 1\ncore id\t\t: 0\n");
  auto info = collect_server_info(std::nullopt, std::nullopt, proc.sources());
  EXPECT_EQ(info.cpu_model, "First CPU");
  EXPECT_EQ(info.cpu_cores_physical, 3u);

  // The first "model name" line names the model, even when it is blank.
  FakeProc blank;
  blank.write("cpuinfo", "model name\t:  \nmodel name\t: Later CPU\n");
  EXPECT_EQ(collect_server_info(std::nullopt, std::nullopt, blank.sources()).cpu_model, "");

  FakeProc bare;
  bare.write("cpuinfo", "processor\t: 0\nflags\t: fpu\n");
  // Without any core ids there are no pairs to count, so the physical count falls back to the
  // logical one.
  auto b = collect_server_info(std::nullopt, std::nullopt, bare.sources());
  EXPECT_EQ(b.cpu_model, "");
  EXPECT_EQ(b.cpu_cores_physical, b.cpu_cores_logical);
}

TEST(ServerInfo, HostNameSourcesInOrderAndDefaultsWhenUnreadable) {
  FakeProc proc;
  proc.write("sys/kernel/hostname", "  kernel-host \n");
  proc.write("sys/kernel/osrelease", "6.1.0-test\n");
  {
    // A blank HOST_HOSTNAME counts as not given, and the kernel's file then wins over HOSTNAME.
    ScopedEnv host("HOST_HOSTNAME", std::string("   "));
    ScopedEnv env("HOSTNAME", std::string("env-host"));
    auto info = collect_server_info(std::string("nvidia"), std::nullopt, proc.sources());
    EXPECT_EQ(info.hostname, "kernel-host");
    EXPECT_EQ(info.os, "Linux 6.1.0-test");
    EXPECT_EQ(info.gpu_vendor, "nvidia");
  }
  {
    // A HOST_HOSTNAME with text in it comes before the kernel's file, and is trimmed.
    ScopedEnv host("HOST_HOSTNAME", std::string(" outer "));
    EXPECT_EQ(collect_server_info({}, {}, proc.sources()).hostname, "outer");
  }
  // With no files and neither variable to go by, collection still succeeds, with placeholder or
  // empty values.
  FakeProc empty;
  ScopedEnv host("HOST_HOSTNAME", std::nullopt);
  ScopedEnv env("HOSTNAME", std::nullopt);
  auto info = collect_server_info({}, {}, empty.sources());
  EXPECT_EQ(info.hostname, "unknown");
  EXPECT_EQ(info.os, "Linux");
  EXPECT_EQ(info.cpu_model, "");
  EXPECT_EQ(info.ram_total_gb, 0);
  // Empty and zero values keep their members in the JSON, but a GPU vendor that was not passed in
  // has none.
  auto keys = keys_of(server_info_json(info).as_object());
  EXPECT_EQ(keys, (std::vector<std::string>{"hostname", "os", "arch", "cpu_model",
                                            "cpu_cores_physical", "cpu_cores_logical",
                                            "ram_total_gb", "ram_used_gb", "ram_free_gb"}));
}

// The exact string fixes the member order, and shows that an unset parent UUID and compute
// capability are written as null, the kind defaults to "physical", and whole numbers of GB or
// watts keep their ".0".
TEST(GpuInventory, AbsentMembersLeftOutOrNull) {
  gpu::GpuInventoryEntry e;
  e.index = 0;
  e.name = "GPU";
  e.gpu_uuid = "GPU-1";
  e.vram_gb = 80;
  e.vendor = "nvidia";
  e.power_max_limit_w = 700;
  auto v = gpu_inventory_payload("node-1", {e});
  EXPECT_EQ(json::write(v),
            R"({"nodeId":"node-1","gpus":[{"index":0,"name":"GPU","gpu_uuid":"GPU-1",)"
            R"("gpu_uuid_kind":"physical","parent_gpu_uuid":null,"vram_gb":80.0,)"
            R"("nvlink_peers":[],"vendor":"nvidia","compute_capability":null,)"
            R"("power_max_limit_w":700.0}]})");
}

struct RegisterWorld {
  session_test::SessionWorld world;
  // Initialised from world, so it must stay declared after it.
  std::shared_ptr<SessionConfig> cfg = world.config();
  RegistrationInputs inputs() const {
    RegistrationInputs in;
    in.worker_id = "node-1";
    in.controller_url = "wss://controller.example:9443/ws";
    in.gpu = cfg->gpu;
    in.services = cfg->services;
    in.identity_dir = world.identity_dir;
    in.runtime_dir = cfg->runtime_dir;
    return in;
  }
};

// The switch is matched without regard to case. Turning the gateway off removes its flag and port
// from the capabilities as well as the CSR, and no key file is created.
TEST(RegisterPayload, GatewayOffLeavesOutItsMembersAndTouchesNoKey) {
  RegisterWorld w;
  ScopedEnv gateway("TARN_DATA_GATEWAY", std::string("OFF"));
  ScopedEnv data_host("TARN_DATA_HOST", std::string(" data.example "));
  auto r = build_register_payload(w.inputs());
  ASSERT_TRUE(r) << r.error().to_string();
  const auto& o = r->as_object();
  EXPECT_EQ(keys_of(o),
            (std::vector<std::string>{"nodeId", "installationId", "hostname", "displayName",
                                      "version", "buildInfo", "capabilities", "serverInfo",
                                      "labels", "controllerHost", "controllerPort", "dataHost"}));
  // The data host is passed on as given, blanks included, unlike the trimmed host name.
  EXPECT_EQ(o.at("dataHost").as_string(), " data.example ");
  EXPECT_EQ(o.at("controllerHost").as_string(), "controller.example");
  EXPECT_EQ(o.at("controllerPort"), 9443);
  // No display name was set in the inputs, so the host name takes its place.
  EXPECT_EQ(o.at("displayName"), o.at("hostname"));
  EXPECT_EQ(json::write(o.at("capabilities")),
            R"({"docker":false,"gpuCount":0,"modelTransferPort":8301})");
  EXPECT_FALSE(std::filesystem::exists(w.world.identity_dir / gateway::kDataGatewayKeyFile));
}

// A URL without a port yields 8443, and its path plays no part in either member.
TEST(RegisterPayload, ControllerAddressFromTheSessionUrl) {
  struct Case {
    std::string url;
    std::string host;
    int port;
  };
  RegisterWorld w;
  for (const Case& c : std::initializer_list<Case>{
           {"wss://controller.example:9443/ws", "controller.example", 9443},
           {"wss://controller.example/ws/worker", "controller.example", 8443}}) {
    SCOPED_TRACE(c.url);
    auto in = w.inputs();
    in.controller_url = c.url;
    auto r = build_register_payload(in);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->at("controllerHost").as_string(), c.host);
    EXPECT_EQ(r->at("controllerPort"), c.port);
  }
}

// With the switch unset the gateway is on. The first build creates the key, and the second must
// reuse it while still sending a CSR.
TEST(RegisterPayload, GatewayKeyKeptOnceAndCsrSentEachTime) {
  RegisterWorld w;
  ScopedEnv gateway("TARN_DATA_GATEWAY", std::nullopt);
  ScopedEnv port("TARN_DATA_PORT", std::string("9300"));
  auto in = w.inputs();
  in.docker = true;
  in.containerd_image_store = true;
  in.display_name = "shown";
  auto r = build_register_payload(in);
  ASSERT_TRUE(r) << r.error().to_string();
  const auto& o = r->as_object();
  EXPECT_EQ(o.at("displayName").as_string(), "shown");
  // Docker adds engineRuntime, and the port given as text in the environment is sent as a number.
  EXPECT_EQ(json::write(o.at("capabilities")),
            R"({"docker":true,"engineRuntime":"docker","gpuCount":0,"dataGateway":true,)"
            R"("dataGatewayPort":9300,"modelTransferPort":8301,"containerdImageStore":true})");
  ASSERT_TRUE(o.contains("dataGatewayCsr"));
  EXPECT_TRUE(std::string_view(o.at("dataGatewayCsr").as_string())
                  .starts_with("-----BEGIN CERTIFICATE REQUEST-----"));
  const auto key_path = w.world.identity_dir / gateway::kDataGatewayKeyFile;
  struct stat st {};
  ASSERT_EQ(::stat(key_path.c_str(), &st), 0);
  // The mask drops the file type bits; the private key must be readable and writable by its owner
  // alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string key = test::read_text(key_path);

  auto again = build_register_payload(in);
  ASSERT_TRUE(again);
  // Identical file contents show that the second build did not generate a new key.
  EXPECT_EQ(test::read_text(key_path), key);
  EXPECT_TRUE(again->as_object().contains("dataGatewayCsr"));
}

}  // namespace
}  // namespace tarn::link
