/*
 * Checks that decodeStatusReply turns a JSON status reply into its string fields and a list of
 * string maps, returning the data together with an error value that tests false on success. Absent
 * keys, nulls and unknown keys leave fields empty or are skipped. Text that is not JSON, a top
 * level that is not an object, or a field of the wrong JSON kind is refused with a message that
 * names the field and the kind found.
 */
#include "haresolver/status_reply.hpp"

#include <gtest/gtest.h>

namespace {

TEST(StatusReply, AWellFormedReplyIsReadWhole) {
  // The unknown key "extra" is skipped, a null inside a details object reads as an empty string,
  // and a null element of the array reads as an empty map.
  auto [data, err] = haresolver::decodeStatusReply(
      R"({"version":"7.1","status":"ok","status_message":"fine","app_id":"node-2",)"
      R"("status_details":[{"db":"up","cache":null},null],"extra":{"ignored":[1,2]}})");
  // ASSERT ends the test here on an error, so the fields below are only read after a successful
  // decode.
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(data.Version, "7.1");
  EXPECT_EQ(data.Status, "ok");
  EXPECT_EQ(data.StatusMessage, "fine");
  EXPECT_EQ(data.AppID, "node-2");
  using Details = std::vector<std::map<std::string, std::string>>;
  EXPECT_EQ(data.StatusDetails, (Details{{{"db", "up"}, {"cache", ""}}, {}}));
}

TEST(StatusReply, AbsentOrNullFieldsStayEmpty) {
  struct Case {
    const char* body;
    std::string appID, version;
  };
  // A null or empty app_id gives the same empty name as a missing one, and a null version stays
  // empty while the other fields are still read.
  const std::vector<Case> cases = {
      {R"({"app_id":"a"})", "a", ""},
      {R"({"app_id":"a","version":null,"status_details":null})", "a", ""},
      // An instance that does not name itself is the instance with the empty name.
      {"{}", "", ""},
      {R"({"app_id":""})", "", ""},
      {R"({"app_id":null,"version":"1"})", "", "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto [data, err] = haresolver::decodeStatusReply(c.body);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(data.AppID, c.appID);
    EXPECT_EQ(data.Version, c.version);
  }
}

TEST(StatusReply, MalformedRepliesAreRefusedWithTheirFault) {
  struct Case {
    std::string body;
    std::string error;  // the whole text, or its start when it ends in "..."
  };
  // Every input the JSON parser rejects shares one prefix, including bytes that are not UTF-8 and
  // nesting 100000 levels deep. A number too large for a double or for 64 bits is still reported
  // by its JSON kind.
  const std::vector<Case> cases = {
      {"", "status reply is not JSON: ..."},
      {"<html>Bad gateway</html>", "status reply is not JSON: ..."},
      {R"({"app_id":"a")", "status reply is not JSON: ..."},
      {R"({"app_id":"a"} trailing)", "status reply is not JSON: ..."},
      {"{\"app_id\":\"\xff\xfe\"}", "status reply is not JSON: ..."},
      {std::string(100000, '[') + std::string(100000, ']'), "status reply is not JSON: ..."},
      {R"({"app_id":"a","status_details":[{"n":1e99999}]})",
       R"(status reply field "status_details" is a number, not a string in an object)"},
      {"null", "status reply is null, not an object"},
      {R"(["a"])", "status reply is an array, not an object"},
      {R"("a")", "status reply is a string, not an object"},
      {R"({"app_id":7})", R"(status reply field "app_id" is a number, not a string)"},
      {R"({"app_id":["a"]})", R"(status reply field "app_id" is an array, not a string)"},
      {R"({"app_id":"a","version":true})", R"(status reply field "version" is a boolean, not a string)"},
      {R"({"app_id":"a","status":{}})", R"(status reply field "status" is an object, not a string)"},
      {R"({"app_id":"a","status_message":18446744073709551616})",
       R"(status reply field "status_message" is a number, not a string)"},
      {R"({"app_id":"a","status_details":{"db":"up"}})",
       R"(status reply field "status_details" is an object, not an array of objects)"},
      {R"({"app_id":"a","status_details":["up"]})",
       R"(status reply field "status_details" is a string, not an object in the array)"},
      {R"({"app_id":"a","status_details":[{"db":{"state":"up"}}]})",
       R"(status reply field "status_details" is an object, not a string in an object)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 80));
    auto [data, err] = haresolver::decodeStatusReply(c.body);
    // For an expected text ending in "...", only the part before the dots is compared, and the
    // real message must be longer so that the parser's own detail follows the prefix.
    if (c.error.ends_with("...")) {
      EXPECT_EQ(err.Message().substr(0, c.error.size() - 3), c.error.substr(0, c.error.size() - 3)) << err.Message();
      EXPECT_GT(err.Message().size(), c.error.size() - 3);
    } else {
      EXPECT_EQ(err.Message(), c.error);
    }
  }
}

}  // namespace
