// NFSv3 procedure results as an origin server sends them: directory listings (READDIRPLUS
// pages), READ data, LOOKUP, GETATTR and READLINK answers, decoded by the origin client.
// The first input byte picks the procedure; the rest is its result body, which a scripted
// server sends inside a well-formed accepted RPC reply to every call of that procedure.
#include <mutex>
#include <string>

#include "cache/origin/nfs/rpc.hpp"
#include "cache/origin/nfs/session.hpp"
#include "core/rt.hpp"
#include "fuzz/harness.hpp"
#include "support/nfs/fake_rpc_server.hpp"

using namespace tarn;

namespace {

constexpr std::uint32_t kGetattr = 1, kLookup = 3, kReadlink = 5, kRead = 6, kReaddirplus = 17;
constexpr std::uint32_t kProcedures[] = {kReaddirplus, kRead, kLookup, kGetattr, kReadlink, kRead};

std::mutex replies_input_mutex;
std::uint32_t procedure = 0;
std::vector<char> body;

std::optional<test::FakeRpcReply> scripted(const test::FakeRpcCall& call) {
  std::lock_guard lock(replies_input_mutex);
  if (call.program != cache::nfs::kNfsProgram || call.procedure != procedure) return std::nullopt;
  test::FakeRpcReply r;
  r.body = body;
  return r;
}

struct Origin {
  test::FakeRpcServer server;
  rt::Runtime runtime{1, 1};
  std::optional<cache::NfsOriginSession> session;

  Origin() { server.set_hook(scripted); }

  cache::NfsOriginSession& open() {
    if (!session) {
      auto s = runtime.block_on(cache::open_nfs_origin(server.origin()));
      TARN_FUZZ_CHECK(s.has_value());
      session.emplace(std::move(*s));
    }
    return *session;
  }
};

rt::Awaitable<bool> call(cache::NfsOriginSession& s, std::size_t pick) {
  const cache::NfsHandle h = s.root;
  switch (pick) {
    case 0: {
      auto list = co_await cache::nfs_list_dir(s, h);
      if (list) {
        for (const auto& e : *list) TARN_FUZZ_CHECK(e.name != "." && e.name != "..");
      }
      co_return static_cast<bool>(list);
    }
    case 1: {
      auto r = co_await cache::nfs_read(s, h, 0, 64);
      if (r && *r)
        TARN_FUZZ_CHECK((**r).data.size <= 64 &&
                        (**r).data.offset + (**r).data.size <= (**r).data.record.size());
      co_return static_cast<bool>(r);
    }
    case 2:
      co_return static_cast<bool>(co_await cache::nfs_lookup(s, h, "model.safetensors"));
    case 3:
      co_return static_cast<bool>(co_await cache::nfs_getattr(s, h));
    case 4:
      co_return static_cast<bool>(co_await cache::nfs_readlink(s, h));
    default: {
      auto r = co_await cache::nfs_read_exact(s, h, 0, 100);
      if (r) TARN_FUZZ_CHECK(r->size() == 100);
      co_return static_cast<bool>(r);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static auto* origin = new Origin;
  if (size == 0) return 0;
  const std::size_t pick = data[0] % std::size(kProcedures);
  {
    std::lock_guard lock(replies_input_mutex);
    procedure = kProcedures[pick];
    body.assign(data + 1, data + size);
  }
  auto& s = origin->open();
  (void)origin->runtime.block_on(call(s, pick));
  return 0;
}
