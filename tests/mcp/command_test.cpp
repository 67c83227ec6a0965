// `frim mcp` as an agent host runs it: raw JSON lines on standard input, replies on standard
// output and nothing else there.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "storyboard/storyboard.h"
#include "storyboard/template.h"
#include "support/support.h"

namespace {

// Splitting on the line feed leaves an empty piece after the last one. Just that piece is dropped,
// so a stray blank line in the middle of the output still shows up in the comparison.
std::vector<std::string> Lines(const std::string& out) {
  std::vector<std::string> lines = base::Split(out, "\n");
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

// The id is inserted as raw JSON, so a string id would need its own quotes. The tool's result is
// itself JSON carried as a string, which is why it goes through dump() once to be quoted and
// escaped. Keys stand in alphabetical order, as the comparison is made on the exact text.
std::string ToolReply(const std::string& id, bool is_error, const std::string& text_json) {
  return R"({"id":)" + id + R"(,"jsonrpc":"2.0","result":{"content":[{"text":)" + nlohmann::json(text_json).dump() +
         R"(,"type":"text"}],"isError":)" + (is_error ? "true" : "false") + "}}";
}

TEST(Command, RawLines) {
  frimtest::Scratch ws;
  storyboard::Storyboard bad = storyboard::Template("", "", "", "", {});
  // The wrong version shows which check comes first: with "fps":"60" the call fails on the
  // argument's type before the board is judged, with "fps":60 it gets as far as the version.
  bad.Version = 2;
  ws.Write("bad.yaml", storyboard::ToYAML(bad).value());

  struct Step {
    std::string in;      // one input line
    std::string reply;   // the expected reply line; empty: no reply at all
  } steps[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"})", R"({"id":1,"jsonrpc":"2.0","result":{}})"},
      {"hello", R"({"error":{"code":-32700,"message":"parse error"},"id":null,"jsonrpc":"2.0"})"},
      {R"([{"jsonrpc":"2.0","id":2,"method":"ping"},{"jsonrpc":"2.0","id":3,"method":"ping"}])",
       R"({"error":{"code":-32700,"message":"parse error"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", ""},
      {R"({"jsonrpc":"2.0","id":null,"method":"tools/list"})", ""},
      {R"({"jsonrpc":"2.0","method":"bogus"})", ""},
      {R"({"jsonrpc":"2.0","id":"s","method":"ping"})", R"({"id":"s","jsonrpc":"2.0","result":{}})"},
      {R"({"jsonrpc":"2.0","id":{"k":[1, 2]},"method":"ping"})", R"({"id":{"k":[1,2]},"jsonrpc":"2.0","result":{}})"},
      {R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"FRIM_DOCTOR","arguments":{}}})",
       ToolReply("4", true, R"({"error":"unknown tool FRIM_DOCTOR"})")},
      {R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"frim_render",)"
       R"("arguments":{"storyboard_path":"bad.yaml","fps":"60"}}})",
       ToolReply("5", true, R"({"error":"json: cannot unmarshal string into field fps of type int"})")},
      {R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":"frim_render",)"
       R"("arguments":{"storyboard_path":"bad.yaml","fps":60}}})",
       ToolReply("6", true, R"({"error":"version must be 1"})")},
      {R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":"frim_render"})",
       R"({"error":{"code":-32602,"message":"invalid params"},"id":7,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":8,"method":"prompts/list"})",
       R"({"error":{"code":-32601,"message":"method not found"},"id":8,"jsonrpc":"2.0"})"},
  };
  // The steps go to one process in one run, so a parse error must leave the server able to answer
  // what follows. Silent steps add nothing to the wanted list, and an unwanted reply would
  // therefore break the comparison.
  std::string input;
  std::vector<std::string> want;
  for (const auto& s : steps) {
    // Lines end in CR LF here, so the carriage return must not count as part of the message.
    input += s.in + "\r\n";
    if (!s.reply.empty()) want.push_back(s.reply);
  }
  auto r = frimtest::RunFrim({"mcp", "--workspace", ws.path()}, "", input);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Lines(r.out), want);
  // Lines() accepts output with or without a final line feed, so it is checked separately.
  EXPECT_EQ(r.out.back(), '\n');
}

TEST(Command, ToolsListAndInitialize) {
  frimtest::Scratch ws;
  // No --workspace flag is given here, the scratch path is RunFrim's second argument instead.
  auto r = frimtest::RunFrim({"mcp"}, ws.path(),
                             R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"x"}})" "\n"
                             R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})" "\n");
  ASSERT_EQ(r.status, 0) << r.err;
  auto lines = Lines(r.out);
  ASSERT_EQ(lines.size(), 2u) << r.out;
  auto init = nlohmann::json::parse(lines[0]);
  // The client asked for version "x" and is told the version the server speaks.
  EXPECT_EQ(init["result"]["protocolVersion"], "2024-11-05");
  EXPECT_EQ(init["result"]["capabilities"], nlohmann::json::parse(R"({"tools":{}})"));
  EXPECT_EQ(init["result"]["serverInfo"]["name"], "frim");
  // The server reports the program's own version.
  auto version = frimtest::RunFrim({"version"});
  EXPECT_EQ(version.out, "frim " + init["result"]["serverInfo"]["version"].get<std::string>() + "\n");

  auto tools = nlohmann::json::parse(lines[1])["result"]["tools"];
  ASSERT_EQ(tools.size(), 6u);
  for (const auto& t : tools) {
    // No schema marks an argument as required, so a missing one is left for the tool itself to
    // deal with.
    EXPECT_FALSE(t["inputSchema"].contains("required")) << t["name"];
    for (const auto& [k, v] : t["inputSchema"]["properties"].items()) EXPECT_EQ(v["type"], "string") << k;
  }
}

TEST(Command, EndsAndFails) {
  frimtest::Scratch ws;
  // 4 MiB is 4194304 bytes, and one more makes the line too long. In its case below a ping comes
  // first, and its reply must still be written before the failure ends the program.
  std::string long_line = std::string(4 * 1024 * 1024 + 1, ' ');
  struct Case {
    const char* name;
    std::vector<std::string> args;
    // The pings here have no line feed after them, so a last line cut off by the end of input is
    // still answered.
    std::string input;
    // 0 is a normal end, 1 a failure while running, 2 a wrong command line.
    int status;
    std::string out;
    // A prefix suffices as the rest of the message can vary. An empty prefix matches whatever was
    // written, so those cases don't check standard error.
    std::string err_prefix;
  } cases[] = {
      {"closed input ends normally", {"mcp", "--workspace", ws.path()}, "", 0, "", ""},
      {"positional arguments are ignored", {"mcp", "extra", "--workspace", ws.path()},
       R"({"id":1,"method":"ping"})", 0, R"({"id":1,"jsonrpc":"2.0","result":{}})" "\n", ""},
      {"missing workspace", {"mcp", "--workspace", ws.path() + "/missing"}, R"({"id":1,"method":"ping"})", 1, "",
       "workspace: "},
      {"line too long", {"mcp", "--workspace", ws.path()}, R"({"id":1,"method":"ping"})" "\n" + long_line, 1,
       R"({"id":1,"jsonrpc":"2.0","result":{}})" "\n", "token too long\n"},
      {"unknown flag", {"mcp", "--bogus"}, "", 2, "", "flag provided but not defined: -bogus"},
      {"help", {"mcp", "-h"}, "", 0, "usage: frim mcp [--workspace .] [--allow-file-url]\n", ""},
      {"file-url flag spellings", {"mcp", "--allow-file-urls", "--allow-file-url=false", "--workspace", ws.path()},
       R"({"id":1,"method":"ping"})", 0, R"({"id":1,"jsonrpc":"2.0","result":{}})" "\n", ""},
  };
  for (const auto& c : cases) {
    auto r = frimtest::RunFrim(c.args, "", c.input);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.err;
    EXPECT_EQ(r.out, c.out) << c.name;
    EXPECT_TRUE(r.err.starts_with(c.err_prefix)) << c.name << ": " << r.err;
  }
}

}  // namespace
