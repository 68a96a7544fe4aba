/*
 * Tests the swarm types: the built-in specialist list, the canonical brief encoding and its round
 * trip, and the refusal of text that is not UTF-8. It also covers pulse and progress decoding and
 * the naming of brief and progress files. The brief cases pin exact bytes, because the brief
 * file's hash check depends on them.
 */
#include "PlexmoorCore/studio_swarm.h"

#include <gtest/gtest.h>

#include "PlexmoorCore/json_coding.h"

namespace PlexmoorCore {
namespace {

// QA is the last of the built-in specialists.
const SwarmMember& qa() { return SwarmMember::specialists().back(); }

TEST(SwarmMemberTest, BuiltInSpecialists) {
  const std::vector<SwarmMember>& all = SwarmMember::specialists();
  ASSERT_EQ(all.size(), 5u);
  std::vector<std::string> enabled;
  for (const SwarmMember& m : all) {
    EXPECT_EQ(m.model, "");
    if (m.enabled) enabled.push_back(m.id);
  }
  // Only Product, Backend and QA are enabled, collected here in list order.
  EXPECT_EQ(enabled, (std::vector<std::string>{"Product", "Backend", "QA"}));
  EXPECT_EQ(all[1].instruction, "Describe the interaction, layout and accessibility requirements.");
  // A member's encode() writes its keys as id, instruction, model, enabled, unlike the sorted keys
  // of the canonical brief.
  EXPECT_EQ(
      json::serialize(qa().encode()),
      R"({"id":"QA","instruction":"Design tests for the main path and likely failure cases.",)"
      R"("model":"","enabled":true})");
  EXPECT_EQ(SwarmMember::decode(qa().encode()), qa());
  EXPECT_THROW(SwarmMember::decode(json::parse(R"({"id":"QA","instruction":"i","model":""})")),
               DecodingError);
  // A default-made member is enabled and has an empty model.
  SwarmMember made;
  EXPECT_EQ(made.model, "");
  EXPECT_TRUE(made.enabled);
}

TEST(SwarmBriefTest, EncodesCanonically) {
  struct Case {
    const char* name;
    SwarmBrief brief;
    std::string want;
  } cases[] = {
      {"one member",
       {"o", {qa()}, "b"},
       R"({"builder":"b","members":[{"enabled":true,"id":"QA","instruction":"Design tests for )"
       R"(the main path and likely failure cases.","model":""}],"objective":"o"})"},
      {"slash and line break",
       {"a/b\nc", {}, "b"},
       R"({"builder":"b","members":[],"objective":"a\/b\nc"})"},
      {"quotes, backslash and controls",
       {"\"q\"\\\t\x01\x1f\x7f", {}, ""},
       R"({"builder":"","members":[],"objective":"\"q\"\\\t\u0001\u001f)"
       "\x7f\"}"},
      {"other characters as UTF-8",
       {"caf\xC3\xA9 <&> \xF0\x9F\x98\x80", {}, "b"},
       "{\"builder\":\"b\",\"members\":[],\"objective\":\"caf\xC3\xA9 <&> \xF0\x9F\x98\x80\"}"},
      {"disabled member",
       {"o", {{"Design", "d", "m", false}}, "b"},
       R"({"builder":"b","members":[{"enabled":false,"id":"Design","instruction":"d",)"
       R"("model":"m"}],"objective":"o"})"},
  };
  // Each case checks the exact bytes and then that decoding those bytes gives the brief back. That
  // shows the escapes read back as the same text.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.brief.encoded(), c.want);
    EXPECT_EQ(SwarmBrief::decodeText(c.brief.encoded()), c.brief);
  }
}

TEST(SwarmBriefTest, RefusesTextThatIsNotUTF8) {
  // Each brief puts invalid UTF-8 in a different field: the objective, the builder, and a member
  // id.
  for (const SwarmBrief& brief : {SwarmBrief{"bad \xFF", {}, "b"}, SwarmBrief{"o", {}, "\xC3"},
                                  SwarmBrief{"o", {{"Q\xED\xA0\x80", "i", "", true}}, "b"}}) {
    EXPECT_THROW(brief.encoded(), SwarmBriefEncodingError);
  }
}

TEST(SwarmBriefTest, DecodingRequiresEveryMember) {
  // A missing builder, missing members, and text that is not JSON each throw DecodingError.
  EXPECT_THROW(SwarmBrief::decodeText(R"({"objective":"o","members":[]})"), DecodingError);
  EXPECT_THROW(SwarmBrief::decodeText(R"({"objective":"o","builder":"b"})"), DecodingError);
  EXPECT_THROW(SwarmBrief::decodeText("not json"), DecodingError);
  EXPECT_EQ(SwarmBrief::decodeText(R"({"objective":"o","members":[],"builder":"b"})"),
            (SwarmBrief{"o", {}, "b"}));
}

TEST(SwarmPulseTest, DecodesStateAndOptionalOutput) {
  EXPECT_EQ(SwarmPulse::decode(json::parse(R"({"state":"running"})")),
            (SwarmPulse{"running", std::nullopt}));
  EXPECT_THROW(SwarmPulse::decode(json::parse(R"({"output":"x"})")), DecodingError);
  EXPECT_EQ(json::serialize(SwarmPulse{"done", std::nullopt}.encode()), R"({"state":"done"})");
  EXPECT_EQ(json::serialize(SwarmPulse{"done", "ok"}.encode()),
            R"({"state":"done","output":"ok"})");

  // A null output reads as absent; a progress value that is not an object, or an entry that is not
  // an object, fails.
  const auto progress = SwarmPulse::decodeProgress(
      json::parse(R"({"QA":{"state":"done","output":null},"Backend":{"state":"queued"}})"));
  ASSERT_EQ(progress.size(), 2u);
  EXPECT_EQ(progress.at("QA"), (SwarmPulse{"done", std::nullopt}));
  EXPECT_THROW(SwarmPulse::decodeProgress(json::parse(R"([{"state":"x"}])")), DecodingError);
  EXPECT_THROW(SwarmPulse::decodeProgress(json::parse(R"({"QA":"done"})")), DecodingError);
}

TEST(SwarmFilesTest, NamesBriefAndProgressFiles) {
  // A fixed SHA-256 result pins the lower-case hex formatting.
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  const SwarmBrief brief{"o", {qa()}, "b"};
  // A swarm goal is the prefix followed by the encoded brief.
  const std::string goal = "swarm: " + brief.encoded();
  const std::string name = SwarmFiles::briefFileName(goal);
  EXPECT_EQ(name, sha256Hex(goal));
  EXPECT_EQ(name.size(), 64u);
  EXPECT_TRUE(SwarmFiles::isSwarmBrief(brief.encoded(), name));
  // Any change to the contents, even an added newline, fails the check, and so does the same hash
  // in upper case.
  EXPECT_FALSE(SwarmFiles::isSwarmBrief(brief.encoded() + "\n", name));
  std::string upper = name;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_FALSE(SwarmFiles::isSwarmBrief(brief.encoded(), upper));

  EXPECT_EQ(SwarmFiles::progressFilePath("/home/u/Plexmoor/briefs", "run_1-a"),
            "/home/u/Plexmoor/runs/run_1-a/swarm-progress.json");
  // A trailing slash on the briefs folder gives the same parent folder.
  EXPECT_EQ(SwarmFiles::progressFilePath("/home/u/Plexmoor/briefs/", "r"),
            "/home/u/Plexmoor/runs/r/swarm-progress.json");
  // Empty ids and ids with a dot, colon, slash or non-ASCII byte get no path.
  for (const char* id : {"", "run.1", "run:1", "../x", "r/x", "r\xC3\xA9"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(SwarmFiles::progressFilePath("/b/briefs", id), std::nullopt);
  }
}

}  // namespace
}  // namespace PlexmoorCore
