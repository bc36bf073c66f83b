/*
 * Checks the envelope in both directions and the readers that turn a controller payload into a
 * typed value. A frame becomes a WsMessage whose payload is still plain JSON, and a payload reader
 * then extracts the members it knows. Unknown members are ignored and a null optional counts as
 * absent, but a known member of the wrong type makes the reader refuse the whole value. The tests
 * share no state and need no runtime. The last one covers the helper that finds repeated member
 * names.
 */
#include <gtest/gtest.h>

#include <boost/json/monotonic_resource.hpp>

#include <array>
#include <string>

#include "core/json_arena.hpp"
#include "link/envelope.hpp"

namespace tarn::link {
namespace {

TEST(Envelope, WritesOnlyPresentIdsInMemberOrder) {
  WsMessage m;
  m.type = "worker:heartbeat";
  m.timestamp = 7;
  // A payload that was never set is written as null, while absent ids leave no trace in the text.
  EXPECT_EQ(write_ws_message(m), R"({"type":"worker:heartbeat","payload":null,"timestamp":7})");
  m.request_id = "r";
  m.correlation_id = "c";
  m.payload = json::Object{{"a", 1}};
  const std::string_view full =
      R"({"type":"worker:heartbeat","requestId":"r","correlationId":"c","payload":{"a":1},"timestamp":7})";
  EXPECT_EQ(write_ws_message(m), full);
  // The writer gives its envelopes up: the same text without copying the payload.
  EXPECT_EQ(write_ws_message(WsMessage(m)), full);
}

TEST(Envelope, MakeEventStampsNow) {
  auto m = make_event("worker:x", nullptr);
  // The bound only fits a count of milliseconds: seconds since the epoch are a thousand times
  // smaller and would fail.
  EXPECT_GT(m.timestamp, 1'600'000'000'000);
  EXPECT_FALSE(m.request_id);
}

struct ReadCase {
  std::string_view text;
  bool ok;
};

TEST(Envelope, ReadsOnlyWellFormedEnvelopes) {
  // The timestamp must be written as an integer that fits a signed 64-bit value:
  // 9223372036854775807 passes, one more does not, and 1e3 is refused although its value is whole.
  // The payload may be null but not missing. Repeats are refused for the envelope's own members
  // only, not for unknown ones or inside the payload.
  for (const ReadCase& c : std::initializer_list<ReadCase>{
           {R"({"type":"cmd:x","payload":null,"timestamp":1})", true},
           {R"({"type":"cmd:x","payload":null,"timestamp":-5})", true},
           {R"({"type":"cmd:x","payload":null,"timestamp":9223372036854775807})", true},
           {R"({"type":"cmd:x","payload":null,"timestamp":1,"extra":[1,{"y":2}]})", true},
           {R"({"type":"cmd:x","requestId":null,"payload":1,"timestamp":1})", true},
           {R"({"type":"cmd:x","timestamp":1})", false},
           {R"({"type":"cmd:x","payload":null})", false},
           {R"({"type":"cmd:x","payload":null,"timestamp":1.5})", false},
           {R"({"type":"cmd:x","payload":null,"timestamp":1e3})", false},
           {R"({"type":"cmd:x","payload":null,"timestamp":"12"})", false},
           {R"({"type":"cmd:x","payload":null,"timestamp":18446744073709551615})", false},
           {R"({"type":"cmd:x","payload":null,"timestamp":9223372036854775808})", false},
           {R"({"type":"cmd:x","requestId":5,"payload":null,"timestamp":1})", false},
           {R"({"type":1,"payload":null,"timestamp":1})", false},
           {R"({"type":"cmd:x","type":"cmd:y","payload":null,"timestamp":1})", false},
           {R"({"type":"cmd:x","payload":null,"timestamp":1,"timestamp":2})", false},
           {R"({"type":"cmd:x","payload":{"a":1,"a":2},"timestamp":1,"other":1,"other":2})", true},
           {R"([1,2])", false},
           {R"({"type":"cmd:x","payload":null,"timestamp":1} x)", false},
       }) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(read_ws_message(c.text).has_value(), c.ok);
  }
}

TEST(Envelope, ReadKeepsIdsAndPayload) {
  // The members stand in reverse order here: reading must not depend on the order the writer uses.
  auto m = read_ws_message(
      R"({"timestamp":-5,"payload":{"k":[1]},"correlationId":"c","requestId":"r","type":"cmd:x"})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->type, "cmd:x");
  EXPECT_EQ(m->request_id, "r");
  EXPECT_EQ(m->correlation_id, "c");
  EXPECT_EQ(json::write(m->payload), R"({"k":[1]})");
  EXPECT_EQ(m->timestamp, -5);
}

// A document the reader is given keeps null where its payload was: the payload is taken out,
// moved from the heap or copied onto the heap from a buffer of the caller's, and not copied a
// second time by the reading of the rest.
TEST(Envelope, ReadingAGivenDocumentTakesItsPayloadOut) {
  const std::string_view text =
      R"({"type":"cmd:x","payload":{"model":"org/name","gpus":[0,1]},"timestamp":1})";
  std::array<unsigned char, 1024> room;
  // The resource only borrows the array, and the documents only borrow the resource, so both are
  // declared ahead of them and outlive them.
  json::bj::monotonic_resource arena(room.data(), room.size());
  struct Case {
    const char* name;
    json::bj::storage_ptr storage;
  };
  // An empty storage pointer means the default heap resource; the other one refers to the arena
  // without owning it.
  const Case cases[] = {{"on the heap", {}}, {"in the caller's buffer", &arena}};
  for (const auto& c : cases) {
    auto doc = json::parse_in(c.storage, text);
    ASSERT_TRUE(doc) << c.name;
    auto m = ws_message_from_json(std::move(*doc));
    ASSERT_TRUE(m) << c.name;
    EXPECT_EQ(json::write(m->payload), R"({"model":"org/name","gpus":[0,1]})") << c.name;
    // Whichever storage the document used, the payload must end up on the default one, or it would
    // dangle once the caller's buffer is gone.
    EXPECT_EQ(m->payload.storage().get(), json::bj::storage_ptr().get()) << c.name;
    // Looking at the document after the move is intended: the reader takes the payload out of this
    // very object and leaves null in its place.
    EXPECT_TRUE(doc->at("payload").is_null()) << c.name;
  }
}

// Gives depth arrays inside one another: 2 yields "[[]]". A depth of 0 yields an empty text, which
// is no JSON value.
std::string nested(int depth) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += '[';
  for (int i = 0; i < depth; ++i) s += ']';
  return s;
}

TEST(Envelope, NestingDeeperThan128LevelsDoesNotParse) {
  // The envelope object itself is the first level.
  const auto frame = [](int payload_depth) {
    return R"({"type":"cmd:x","timestamp":1,"payload":)" + nested(payload_depth) + "}";
  };
  // The envelope adds one level: 127 + 1 = 128 is still read, 128 + 1 = 129 is not.
  EXPECT_TRUE(read_ws_message(frame(127)));
  EXPECT_FALSE(read_ws_message(frame(128)));
}

TEST(ControllerPayloads, RejectionMatchesTheSnakeCaseLeaderKeyOnly) {
  auto camel = read_register_rejected(json::parse(R"({"leaderAddr":"h:1"})").value());
  ASSERT_TRUE(camel);
  // The camel-case key is skipped like any unknown member: reading succeeds, but there is no
  // leader to redirect to.
  EXPECT_FALSE(camel->leader_addr);
  auto snake = read_register_rejected(
      json::parse(R"({"leader_addr":"h:1","type":"protocol_mismatch","reason":null})").value());
  ASSERT_TRUE(snake);
  EXPECT_EQ(snake->leader_addr, "h:1");
  EXPECT_EQ(snake->type, "protocol_mismatch");
  EXPECT_FALSE(snake->reason);
  // A payload that is no object is refused as a whole, and so is one whose reason is a number.
  EXPECT_FALSE(read_register_rejected(json::Value(nullptr)));
  EXPECT_FALSE(read_register_rejected(json::parse(R"({"reason":3})").value()));
}

TEST(ControllerPayloads, AckReadsItsFiveOptionalTexts) {
  auto ack = read_register_ack(
      json::parse(
          R"({"dataGatewayCert":"C","dataToken":"T","modelTransferToken":"M","metricsScrapeToken":"S","releaseBase":"R","x":1})")
          .value());
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->data_gateway_cert, "C");
  EXPECT_EQ(ack->data_token, "T");
  EXPECT_EQ(ack->model_transfer_token, "M");
  EXPECT_EQ(ack->metrics_scrape_token, "S");
  EXPECT_EQ(ack->release_base, "R");
  // One wrongly typed token refuses the whole acknowledgement, so its other texts are not used
  // either.
  EXPECT_FALSE(read_register_ack(json::parse(R"({"dataToken":1})").value()));
}

TEST(ControllerPayloads, EvictionAdviceNeedsAllowedAndEachRepo) {
  struct Case {
    std::string_view text;
    bool ok;
    std::size_t allowed;
  };
  for (const Case& c : std::initializer_list<Case>{
           {R"({"requestId":"r","allowed":[]})", true, 0},
           {R"({"requestId":"r","allowed":[{"hfRepo":"a/b"},{"hfRepo":"c","revision":"main"}]})",
            true, 2},
           {R"({"requestId":"r"})", false, 0},
           {R"({"allowed":[]})", false, 0},
           {R"({"requestId":"r","allowed":[{"revision":"main"}]})", false, 0},
           {R"({"requestId":"r","allowed":{}})", false, 0},
           {R"({"requestId":"r","allowed":[{"hfRepo":"a/b\u0000c"}]})", false, 0},
           {R"({"requestId":"r","allowed":[{"hfRepo":"a/b\u007f"}]})", false, 0},
       }) {
    SCOPED_TRACE(c.text);
    auto p = read_eviction_advice_response(json::parse(c.text).value());
    EXPECT_EQ(p.has_value(), c.ok);
    // The count is compared only for replies that were read; the zeros in the refused rows have no
    // meaning.
    if (p) {
      EXPECT_EQ(p->allowed.size(), c.allowed);
    }
  }
}

TEST(ControllerPayloads, GrantRefreshReadsGrantAndError) {
  auto p = read_transfer_grant_refresh_response(
      json::parse(R"({"requestId":"r","grant":"g","error":null})").value());
  ASSERT_TRUE(p);
  EXPECT_EQ(p->grant, "g");
  EXPECT_FALSE(p->error);
  // The request id is required, since without it a reply could not be matched to its waiting
  // request.
  EXPECT_FALSE(read_transfer_grant_refresh_response(json::parse(R"({"grant":"g"})").value()));
}

TEST(JsonDuplicates, FindsTopLevelDuplicatesOnly) {
  // The name inside b belongs to another object and does not count; the third top-level member is
  // what repeats a.
  EXPECT_EQ(json::find_duplicate_member(R"({"a":1,"b":{"a":2},"a":3})"), "a");
  EXPECT_FALSE(json::find_duplicate_member(R"({"a":{"x":1,"x":2}})"));
  // With a list of names only those are checked, so a repeated a goes unreported when the list
  // holds b alone.
  EXPECT_FALSE(json::find_duplicate_member(R"({"a":1,"a":2})", {"b"}));
  // An array at the top has no members of its own, and the objects inside it are not searched.
  EXPECT_FALSE(json::find_duplicate_member(R"([{"a":1,"a":2}])"));
}

}  // namespace
}  // namespace tarn::link
