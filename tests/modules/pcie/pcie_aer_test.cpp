// "cmd:pcie_aer" on a fake sysfs tree, the bus-id normaliser and the counter-file reader.
#include <gtest/gtest.h>

#include <filesystem>

#include <fmt/format.h>

#include "gpu/aer.hpp"
#include "link/command.hpp"
#include "modules/pcie/pcie_module.hpp"
#include "modules/pcie/scripted_gpu.hpp"
#include "support/queued_events.hpp"
#include "support/runtime_fixture.hpp"
#include "support/temp_dir.hpp"
#include "support/thread_starts_left.hpp"

namespace tarn::modules::pcie {
namespace {

namespace fs = std::filesystem;

// Checks the AER read from its parts up to the command. A bus id is normalised to its sysfs
// spelling, a counter file is parsed into name and number pairs, and both are then combined over a
// fake sysfs tree into one reply entry for each GPU of the inventory. The later tests cover a
// missing inventory, the module's command list and refusals, and a runtime that cannot start a
// thread for the read. The inventory comes from a ScriptedGpu, so no real GPU is involved.
TEST(PcieBusId, NormalisesToTheSysfsFormOrNothing) {
  struct Case {
    std::optional<std::string_view> in;
    std::optional<std::string_view> out;
  };
  // Only the part before the first colon is resized, to four digits: "0" is padded to "0000",
  // "123456789" keeps its last four as "6789", and an empty one becomes "0000". The rest is
  // lowercased but not checked for field widths, which is why "1:2:3:4" passes. Fewer than two
  // colons, a non-hex letter such as g, or a slash gives nothing; refusing the slash matters
  // because the result is used as a directory name.
  for (const Case& c : std::initializer_list<Case>{{"00000000:3B:00.0", "0000:3b:00.0"},
                                                   {"  0:3b:00.0\t", "0000:3b:00.0"},
                                                   {"0000:3b:00.0", "0000:3b:00.0"},
                                                   {"123456789:AF:00.1", "6789:af:00.1"},
                                                   {"1:2:3:4", "0001:2:3:4"},
                                                   {"0000:3b", std::nullopt},
                                                   {"3b00.0", std::nullopt},
                                                   {"0000:3g:00.0", std::nullopt},
                                                   {"0000:3b:00.0/x", std::nullopt},
                                                   {"::", "0000::"},
                                                   {std::nullopt, std::nullopt}}) {
    SCOPED_TRACE(c.in.value_or("<none>"));
    auto got = gpu::normalize_pci_bus_id(c.in);
    EXPECT_EQ(got ? std::optional<std::string_view>(*got) : std::nullopt, c.out);
  }
}

TEST(PcieAerCounters, ParsesNameAndNumberLinesAndSkipsTheRest) {
  tarn::test::TempDir dir;
  // A usable line needs a name followed by a number. Further fields and leading blanks are
  // ignored, while the empty line, the lone name and the non-numeric value are skipped without
  // failing the file.
  tarn::test::write_text(
      dir / "aer", "RxErr 0\nBadTLP 2 extra fields\n\nlonely\nName abc\n  TOTAL_ERR_COR\t2\n");
  auto got = gpu::read_aer_counter_file(dir / "aer");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (std::vector<std::pair<std::string, std::uint64_t>>{
                      {"RxErr", 0}, {"BadTLP", 2}, {"TOTAL_ERR_COR", 2}}));
  EXPECT_EQ(gpu::read_aer_counter_file(dir / "missing"), std::nullopt);
  // The byte 0xff cannot occur in UTF-8. It makes the whole file unreadable, although the line
  // otherwise has the shape of a name and a number.
  tarn::test::write_text(dir / "binary", "Bad\xff 1\n");
  EXPECT_EQ(gpu::read_aer_counter_file(dir / "binary"), std::nullopt);
}

gpu::GpuInventoryEntry entry(std::uint32_t index, std::optional<std::string> bus) {
  gpu::GpuInventoryEntry e;
  e.index = index;
  e.pci_bus_id = std::move(bus);
  return e;
}

// The four shapes are: a device that exists, with its three counter groups; no usable bus id, with
// only the index and available false; an id that normalises but is no PCI address, with an error;
// and a valid address with no sysfs entry, with exists false.
TEST(PcieAer, ReportsEveryInventoryEntryInOneOfFourShapes) {
  tarn::test::TempDir tmp;
  const fs::path root = tmp / "devices";
  // sysfs device entries are symbolic links into the device tree.
  fs::create_directories(tmp / "pci0000:3a/0000:3b:00.0");
  fs::create_directories(root);
  fs::create_directory_symlink(tmp / "pci0000:3a/0000:3b:00.0", root / "0000:3b:00.0");
  // The expected correctable total is 4 because all the lines are added, 0 + 2 + 2, with
  // TOTAL_ERR_COR counted like the others. Details keeps only the nonzero counters, so RxErr is
  // left out. No fatal file is written, so that group reports itself unavailable while the other
  // two still carry numbers.
  tarn::test::write_text(tmp / "pci0000:3a/0000:3b:00.0/aer_dev_correctable",
                         "RxErr 0\nBadTLP 2\nTOTAL_ERR_COR 2\n");
  tarn::test::write_text(tmp / "pci0000:3a/0000:3b:00.0/aer_dev_nonfatal",
                         "Undefined 0\nTOTAL_ERR_NONFATAL 0\n");
  // A device directory without counter files still counts as existing; each of its three groups is
  // then unavailable.
  fs::create_directories(root / "0000:5e:00.0");

  auto gpu = std::make_shared<tarn::test::ScriptedGpu>();
  // Entry 3 has only hex digits in its overlong bus field, so it gets through the normaliser and
  // is refused later as an address. Entry 4 is spelled AF here and comes back as af.
  gpu->inventory_result = std::vector<gpu::GpuInventoryEntry>{
      entry(0, "00000000:3B:00.0"),       entry(1, std::nullopt),   entry(2, "0000:3b"),
      entry(3, "0000:000000000000:00.0"), entry(4, "0000:AF:00.0"), entry(5, "0000:5e:00.0")};
  link::CommandContext ctx;
  ctx.gpu = gpu;
  PcieModule module(root);
  // The payload is a bare string rather than an object, which shows that this command does not
  // depend on its payload.
  auto reply = tarn::test::run(module.handle(kPcieAer, json::Value("ignored"), ctx));
  ASSERT_TRUE(reply);
  EXPECT_EQ(
      json::write(*reply),
      R"({"available":true,"gpus":[)"
      R"({"bdf":"0000:3b:00.0","exists":true,)"
      R"("correctable":{"available":true,"total":4,"details":{"BadTLP":2,"TOTAL_ERR_COR":2}},)"
      R"("nonfatal":{"available":true,"total":0,"details":{}},)"
      R"("fatal":{"available":false},"index":0,"available":true},)"
      R"({"index":1,"available":false},)"
      R"({"index":2,"available":false},)"
      R"({"bdf":"0000:000000000000:00.0","exists":false,"error":"invalid PCI address",)"
      R"("index":3,"available":true},)"
      R"({"bdf":"0000:af:00.0","exists":false,"index":4,"available":true},)"
      R"({"bdf":"0000:5e:00.0","exists":true,"correctable":{"available":false},)"
      R"("nonfatal":{"available":false},"fatal":{"available":false},"index":5,"available":true}]})");
}

TEST(PcieAer, AnInventoryFailureGivesNoGpusAndStaysAvailable) {
  auto gpu = std::make_shared<tarn::test::ScriptedGpu>();
  // A failed inventory and a null backend give the same reply, so the caller cannot tell them
  // apart and the NVML text is not passed on.
  gpu->inventory_result = std::unexpected(std::string("NVML init failed: gone"));
  EXPECT_EQ(json::write(gpu::read_pcie_aer(gpu.get(), "/nonexistent")),
            R"({"available":true,"gpus":[]})");
  EXPECT_EQ(json::write(gpu::read_pcie_aer(nullptr, "/nonexistent")),
            R"({"available":true,"gpus":[]})");
}

TEST(PcieModule, NamesItsCommandsAndRefusesOthersAsUnavailable) {
  PcieModule module;
  link::CommandContext ctx;
  EXPECT_EQ(module.name(), "pcie");
  EXPECT_EQ(module.commands(),
            (std::vector<std::string_view>{"cmd:pcie_aer", "cmd:pcie_bandwidth"}));
  const auto status = module.status(ctx);
  EXPECT_EQ(status.name, "pcie");
  EXPECT_TRUE(status.available);
  EXPECT_EQ(status.detail, "aer read; bandwidth in-process (libcuda)");
  auto refused = tarn::test::run(module.handle("cmd:gpu_details", json::Value(nullptr), ctx));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), link::ModuleError::Kind::Unavailable);
  EXPECT_EQ(refused.error().to_string(),
            "capability unavailable: pcie owns no command cmd:gpu_details");
}

// The AER read blocks, so it asks for a thread of its own. A runtime that has none and can
// start none refuses it: the command still gets its response, a failure naming the refusal,
// and once threads can start again the same command is answered with the counters.
TEST(PcieAer, ACommandWhoseReadGetsNoThreadIsAnsweredWithTheRefusal) {
  auto gpu = std::make_shared<tarn::test::ScriptedGpu>();
  gpu->inventory_result = std::vector<gpu::GpuInventoryEntry>{};
  auto registry = std::make_shared<link::ModuleRegistry>();
  registry->push_back(std::make_shared<PcieModule>("/nonexistent"));
  rt::Runtime runtime(1);  // no detached thread of its own yet
  auto ctx = std::make_shared<link::CommandContext>();
  ctx->gpu = gpu;
  ctx->events = link::EventSender::make_queue(runtime.executor());
  // The response queued, or what escaped the command task instead.
  auto answer = [&](std::string request) -> std::string {
    auto command = [&]() -> rt::Awaitable<std::string> {
      try {
        co_await link::execute_command(std::string(kPcieAer), request, json::Value(nullptr),
                                       registry, ctx, nullptr);
      } catch (const std::exception& e) {
        co_return std::string("escaped the command task: ") + e.what();
      }
      co_return std::string();
    };
    // The coroutine reads the lambda's captures and the request by reference; blocking here keeps
    // both alive until it has finished.
    const std::string escaped = runtime.block_on(command());
    if (!escaped.empty()) return escaped;
    auto responses = tarn::test::take_queued_payloads(ctx->events, "worker:command_response");
    if (responses.size() != 1) return fmt::format("{} responses", responses.size());
    return json::write(responses.front());
  };
  {
    // The limit of no thread starts lasts only for this block. The second request below uses the
    // same runtime, registry and context, so its success shows that the refusal left nothing
    // behind.
    const tarn::test::ThreadStartsLeft none(0);
    const std::string refused = answer("r1");
    EXPECT_TRUE(refused.starts_with(
        R"({"requestId":"r1","success":false,"error":"cannot start a thread: )"))
        << refused;
  }
  EXPECT_EQ(answer("r2"),
            R"({"requestId":"r2","success":true,"data":{"available":true,"gpus":[]}})");
}

}  // namespace
}  // namespace tarn::modules::pcie
