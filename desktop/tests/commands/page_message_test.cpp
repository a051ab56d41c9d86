// The page's calls as the window reads them, and the listener table the
// page's event calls keep.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/reader.hpp"
#include "desktop/src/page_message.hpp"

namespace quillmarsh::desktop {
namespace {

json::Value parse(std::string_view text) { return json::parse(text).value(); }

TEST(PageMessage, ReadsTheCommandAndItsArgumentsOrNothing) {
  struct Case {
    std::string text;
    std::optional<std::string> command;  // nothing: the call is not read
    std::string arguments;
  };
  const std::vector<Case> cases = {
      {R"({"cmd":"get_status","args":{"a":1}})", "get_status", R"({"a":1})"},
      {R"({"args":[true],"cmd":"plugin:event|listen"})", "plugin:event|listen", "[true]"},
      {R"({"cmd":"get_status"})", "get_status", "{}"},
      {R"({"cmd":""})", "", "{}"},
      {R"({"cmd":7,"args":{}})", std::nullopt, ""},
      {R"({"args":{}})", std::nullopt, ""},
      {R"([{"cmd":"get_status"}])", std::nullopt, ""},
      {R"("get_status")", std::nullopt, ""},
      {R"({"cmd":"get_status")", std::nullopt, ""},
      {"", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto call = read_page_message(c.text);
    ASSERT_EQ(call.has_value(), c.command.has_value());
    if (!call) continue;
    EXPECT_EQ(call->command, *c.command);
    EXPECT_EQ(call->arguments, parse(c.arguments));
  }
}

TEST(PageMessage, ReadsTheCallsIdWhenItIsAString) {
  EXPECT_EQ(read_page_message(R"({"id":"p1:7","cmd":"get_status"})")->id, "p1:7");
  EXPECT_EQ(read_page_message(R"({"id":7,"cmd":"get_status"})")->id, "");
  EXPECT_EQ(read_page_message(R"({"cmd":"get_status"})")->id, "");
}

// The answer reaches the page as text, quoted so that nothing in the id or
// the answer ends the string literal it stands in.
TEST(PageMessage, AnswersACallWithAScriptCarryingItsIdAndTheAnswerAsText) {
  EXPECT_EQ(answer_script("p1:7", true, R"({"a":"</script>\"x"})"),
            R"(window.__quillmarshAnswer && window.__quillmarshAnswer("p1:7", "{\"ok\":true,\"value\":{\"a\":\"</script>\\\"x\"}}");)");
  EXPECT_EQ(answer_script("p\"1", false, R"("Command x not found")"),
            R"(window.__quillmarshAnswer && window.__quillmarshAnswer("p\"1", "{\"ok\":false,\"error\":\"Command x not found\"}");)");
}

TEST(PageEvents, HandsOutIdsAndDeliversToEachListenerOfTheEventInOrder) {
  PageEvents events;
  EXPECT_EQ(events.listen(parse(R"({"event":"a","handler":0})"))->text, "1");
  // A refused listen uses no id.
  auto refused = events.listen(parse(R"({"event":5})"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "event name is invalid");
  EXPECT_FALSE(events.listen(parse("[]")));
  EXPECT_EQ(events.listen(parse(R"({"event":"b"})"))->text, "2");
  EXPECT_EQ(events.listen(parse(R"({"event":"a"})"))->text, "3");

  auto scripts = events.emit(parse(R"({"event":"a","payload":{"text":"</script>\"x"}})"));
  ASSERT_TRUE(scripts);
  EXPECT_EQ(*scripts, (std::vector<std::string>{
                          R"(window.__quillmarshDeliver && window.__quillmarshDeliver(1, "{\"text\":\"</script>\\\"x\"}");)",
                          R"(window.__quillmarshDeliver && window.__quillmarshDeliver(3, "{\"text\":\"</script>\\\"x\"}");)"}));
  // No payload is null; an event nobody listens to reaches no one.
  EXPECT_EQ(*events.emit(parse(R"({"event":"b"})")),
            std::vector<std::string>{R"(window.__quillmarshDeliver && window.__quillmarshDeliver(2, "null");)"});
  EXPECT_TRUE(events.emit(parse(R"({"event":"c","payload":1})"))->empty());
  EXPECT_FALSE(events.emit(parse(R"({"payload":1})")));

  // Unlisten drops only an id it handed out; anything else is no error.
  EXPECT_EQ(events.unlisten(parse(R"({"event":"a","eventId":1})")).text, "null");
  EXPECT_EQ(events.unlisten(parse(R"({"eventId":-3})")).text, "null");
  EXPECT_EQ(events.unlisten(parse("null")).text, "null");
  EXPECT_EQ(events.deliveries("a", json::Value(true)),
            std::vector<std::string>{R"(window.__quillmarshDeliver && window.__quillmarshDeliver(3, "true");)"});

  // A new page load forgets the listeners; their ids are not handed out again.
  events.clear();
  EXPECT_TRUE(events.deliveries("a", json::Value(true)).empty());
  EXPECT_EQ(events.listen(parse(R"({"event":"a"})"))->text, "4");
}

}  // namespace
}  // namespace quillmarsh::desktop
