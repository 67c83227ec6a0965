// The wire: framing, decoding, the four methods and the replies, byte for byte, through
// Serve running in this process over real file descriptors.
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "mcp/mcp.h"

namespace {

using base::json::Ordered;

// A memory file holding `data`, positioned at its start.
int MemFile(const std::string& data) {
  // The name is only a label for a file with no path, so every call may use the same one without
  // clashing. The caller owns the descriptor and has to close it.
  int fd = ::memfd_create("mcp-test", MFD_CLOEXEC);
  EXPECT_GE(fd, 0);
  // A write may take fewer bytes than asked, so the loop resumes at `done` until all of `data` is
  // in. Empty data skips the loop and gives an empty file.
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    // Without this stop a failing write would loop forever, or its negative count would corrupt
    // `done` in the cast below.
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::lseek(fd, 0, SEEK_SET);
  return fd;
}

// Rewinds first, so each call returns the whole file and not just what was added since the last
// one. Reading to the end leaves the shared offset there, so a later write through the same
// descriptor appends.
std::string ReadAll(int fd) {
  ::lseek(fd, 0, SEEK_SET);
  std::string out;
  char buf[65536];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

// What one finished run leaves behind: how the loop ended, and the bytes it wrote to its output.
struct Served {
  base::Result<void> result;
  std::string out;
};

// Runs the server to completion on the calling thread. The input is a finite file, so the loop
// meets end of input by itself and needs no second thread or cancellation.
Served Serve(const std::string& input, const mcp::Settings& settings = {},
             const base::Context& ctx = base::Context::Background()) {
  int in = MemFile(input);
  int out = MemFile("");
  Served s{mcp::Serve(ctx, in, out, settings), ""};
  // Filled in only now, because the replies exist once Serve has returned.
  s.out = ReadAll(out);
  ::close(in);
  ::close(out);
  return s;
}

// The id is null even when the line carried a usable one: `{"id":1,"method":5}` gets this same
// reply, since a field of the wrong type fails the decoding of the whole line. The line feed is
// part of the framing.
const char* kParseErrorReply = R"({"error":{"code":-32700,"message":"parse error"},"id":null,"jsonrpc":"2.0"})"
                               "\n";

// Whole outputs are compared, so key order, escaping and the closing line feed are all pinned. An
// id is echoed from its source text rather than from a parsed number, which is why 1.50 keeps its
// zero and a 30-digit integer keeps its digits. A missing or null id makes the line a
// notification, which gets no output even when its method is unknown. An unknown tool is a normal
// result with isError true, while params of the wrong shape are a protocol error.
TEST(Transport, RepliesByteForByte) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  } cases[] = {
      {"ping", R"({"jsonrpc":"2.0","id":1,"method":"ping"})" "\n", R"({"id":1,"jsonrpc":"2.0","result":{}})" "\n"},
      {"string id stays a string", R"({"jsonrpc":"2.0","id":"1","method":"ping"})",
       R"({"id":"1","jsonrpc":"2.0","result":{}})" "\n"},
      {"object id comes back compact, keys as sent", R"({"id": { "z" : [1, 2], "a" : "x y" }, "method":"ping"})",
       R"({"id":{"z":[1,2],"a":"x y"},"jsonrpc":"2.0","result":{}})" "\n"},
      {"big integer id keeps its digits", R"({"id":123456789012345678901234567890,"method":"ping"})",
       R"({"id":123456789012345678901234567890,"jsonrpc":"2.0","result":{}})" "\n"},
      {"decimal id as written", R"({"id":1.50,"method":"ping"})", R"({"id":1.50,"jsonrpc":"2.0","result":{}})" "\n"},
      {"id with html characters is escaped", R"({"id":"<a&b>","method":"ping"})",
       R"({"id":"\u003ca\u0026b\u003e","jsonrpc":"2.0","result":{}})" "\n"},
      {"invalid UTF-8 in a string reads as U+FFFD", "{\"id\":\"a\xff\",\"method\":\"ping\"}",
       "{\"id\":\"a\xEF\xBF\xBD\",\"jsonrpc\":\"2.0\",\"result\":{}}\n"},
      {"repeated id: the last wins", R"({"id":1,"id":2,"method":"ping"})", R"({"id":2,"jsonrpc":"2.0","result":{}})" "\n"},
      {"jsonrpc is not checked", R"({"jsonrpc":"1.0","id":3,"method":"ping"})",
       R"({"id":3,"jsonrpc":"2.0","result":{}})" "\n"},
      {"unknown keys ignored", R"({"id":3,"method":"ping","extra":[1,{"a":2}]})",
       R"({"id":3,"jsonrpc":"2.0","result":{}})" "\n"},
      {"initialize", R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"anything":[1]}})",
       R"({"id":0,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":"2024-11-05",)"
       R"("serverInfo":{"name":"frim","version":"0.1.0"}}})" "\n"},
      {"unknown method", R"({"id":7,"method":"resources/list"})",
       R"({"error":{"code":-32601,"message":"method not found"},"id":7,"jsonrpc":"2.0"})" "\n"},
      {"method compared case-sensitively", R"({"id":7,"method":"Ping"})",
       R"({"error":{"code":-32601,"message":"method not found"},"id":7,"jsonrpc":"2.0"})" "\n"},
      {"missing method", R"({"id":7})",
       R"({"error":{"code":-32601,"message":"method not found"},"id":7,"jsonrpc":"2.0"})" "\n"},
      {"null method", R"({"id":7,"method":null})",
       R"({"error":{"code":-32601,"message":"method not found"},"id":7,"jsonrpc":"2.0"})" "\n"},
      {"not json", "hello\n", kParseErrorReply},
      {"batch array: one parse error, nothing runs", R"([{"id":1,"method":"ping"},{"id":2,"method":"ping"}])",
       kParseErrorReply},
      {"numeric method", R"({"id":1,"method":5})", kParseErrorReply},
      {"numeric jsonrpc", R"({"id":1,"jsonrpc":2,"method":"ping"})", kParseErrorReply},
      {"a json string", R"("ping")", kParseErrorReply},
      {"a json null", "null", kParseErrorReply},
      {"two values on a line", R"({"id":1,"method":"ping"} {"id":2,"method":"ping"})", kParseErrorReply},
      {"truncated object", R"({"id":1,"method":"ping")", kParseErrorReply},
      {"notification without id", R"({"jsonrpc":"2.0","method":"notifications/initialized"})", ""},
      {"notification with null id", R"({"jsonrpc":"2.0","id":null,"method":"ping"})", ""},
      {"unknown notification", R"({"method":"no/such/thing"})", ""},
      {"cancellation notification", R"({"method":"notifications/cancelled","params":{"requestId":1}})", ""},
      {"blank lines and spaces ignored", "\n   \n\t\n" R"({"id":1,"method":"ping"})" "\n  \n",
       R"({"id":1,"jsonrpc":"2.0","result":{}})" "\n"},
      {"crlf accepted", "{\"id\":1,\"method\":\"ping\"}\r\n{\"id\":2,\"method\":\"ping\"}\r\n",
       R"({"id":1,"jsonrpc":"2.0","result":{}})" "\n" R"({"id":2,"jsonrpc":"2.0","result":{}})" "\n"},
      {"last line without line feed", "{\"id\":1,\"method\":\"ping\"}\n{\"id\":2,\"method\":\"ping\"}",
       R"({"id":1,"jsonrpc":"2.0","result":{}})" "\n" R"({"id":2,"jsonrpc":"2.0","result":{}})" "\n"},
      {"loop goes on after a parse error", "hello\n{\"id\":1,\"method\":\"ping\"}\n",
       std::string(kParseErrorReply) + R"({"id":1,"jsonrpc":"2.0","result":{}})" "\n"},
      {"tools/call params a string", R"({"id":1,"method":"tools/call","params":"frim_doctor"})",
       R"({"error":{"code":-32602,"message":"invalid params"},"id":1,"jsonrpc":"2.0"})" "\n"},
      {"tools/call params an array", R"({"id":1,"method":"tools/call","params":["frim_doctor"]})",
       R"({"error":{"code":-32602,"message":"invalid params"},"id":1,"jsonrpc":"2.0"})" "\n"},
      {"tools/call numeric name", R"({"id":1,"method":"tools/call","params":{"name":3}})",
       R"({"error":{"code":-32602,"message":"invalid params"},"id":1,"jsonrpc":"2.0"})" "\n"},
      {"tools/call without params", R"({"id":1,"method":"tools/call"})",
       R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"{\"error\":\"unknown tool \"}","type":"text"}],)"
       R"("isError":true}})" "\n"},
      {"tools/call with null params", R"({"id":1,"method":"tools/call","params":null})",
       R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"{\"error\":\"unknown tool \"}","type":"text"}],)"
       R"("isError":true}})" "\n"},
      {"upper-case tool name", R"({"id":1,"method":"tools/call","params":{"name":"FRIM_DOCTOR"}})",
       R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"{\"error\":\"unknown tool FRIM_DOCTOR\"}",)"
       R"("type":"text"}],"isError":true}})" "\n"},
  };
  // Each case gets its own server run and files, so nothing carries over from one to the next.
  for (const auto& c : cases) {
    Served s = Serve(c.in);
    // Bad requests are answered on the wire and do not make Serve fail, so every case must end in
    // success. The streamed text is evaluated only when the check fails, so error() is not touched
    // on a good result.
    EXPECT_TRUE(s.result.has_value()) << c.name << ": " << s.result.error().message();
    EXPECT_EQ(s.out, c.want) << c.name;
  }
}

TEST(Transport, ToolsListHasSixStringSchemas) {
  Served s = Serve(R"({"id":1,"method":"tools/list"})");
  ASSERT_FALSE(s.out.empty());
  // This parser sorts object keys, so the checks on `reply` say nothing about the order sent. That
  // is why the raw text is searched further down.
  auto reply = nlohmann::json::parse(s.out);
  const auto& tools = reply["result"]["tools"];
  // A fatal check, since the names and schemas below mean little with a different number of tools.
  ASSERT_EQ(tools.size(), 6u);
  std::vector<std::string> names;
  for (const auto& t : tools) {
    names.push_back(t["name"]);
    // The three keys are description, inputSchema and name.
    EXPECT_EQ(t.size(), 3u) << t.dump();
    EXPECT_EQ(t["inputSchema"].size(), 2u) << t.dump();  // properties and type, no "required"
    EXPECT_EQ(t["inputSchema"]["type"], "object");
    for (const auto& [k, v] : t["inputSchema"]["properties"].items()) {
      // Every argument is declared as a plain string, even numeric ones such as fps. A tool
      // without arguments has an empty properties object, and this loop then runs zero times.
      EXPECT_EQ(v, nlohmann::json({{"type", "string"}})) << t["name"] << "." << k;
    }
  }
  EXPECT_EQ(names, (std::vector<std::string>{"frim_doctor", "frim_init_storyboard", "frim_validate_storyboard",
                                             "frim_render", "frim_polish_recording", "frim_export_subtitles"}));
  // Keys on the wire in alphabetical order, property names included.
  EXPECT_NE(s.out.find(R"({"description":"Render a storyboard to mp4 and gif.","inputSchema":{"properties":)"
                       R"({"fps":{"type":"string"},"resolution":{"type":"string"},"storyboard_path":)"
                       R"({"type":"string"}},"type":"object"},"name":"frim_render"})"),
            std::string::npos)
      << s.out;
  // A tool without arguments still sends properties as `{}` rather than leaving it out or sending
  // null.
  EXPECT_NE(s.out.find(R"({"description":"Check the local browser, ffmpeg, and fonts.","inputSchema":)"
                       R"({"properties":{},"type":"object"},"name":"frim_doctor"})"),
            std::string::npos)
      << s.out;
}

TEST(Transport, LineLimit) {
  const std::string ping = R"({"id":1,"method":"ping"})";
  const std::string pong = R"({"id":1,"jsonrpc":"2.0","result":{}})" "\n";
  // The longest line allowed: padding spaces inside the object up to one byte under the limit.
  std::string longest = ping.substr(0, ping.size() - 1) + std::string(mcp::kMaxLine - 1 - ping.size(), ' ') + "}";
  // The ping is 24 bytes: 23 without its brace, plus kMaxLine - 25 spaces, plus the brace again,
  // makes kMaxLine - 1.
  ASSERT_EQ(longest.size(), mcp::kMaxLine - 1);
  // One more space brings the line to exactly kMaxLine bytes, the shortest length that is refused.
  // The line feed does not count towards it.
  std::string too_long = longest.substr(0, longest.size() - 1) + " }";

  // `want` holds the replies written before the loop ended. A line at the limit ends the session
  // instead of being skipped, so the ping after it gets no answer, while the reply to the one
  // before it stays.
  struct Case {
    const char* name;
    std::string in;
    bool ok;
    std::string want;
  } cases[] = {
      {"one byte under the limit", longest + "\n" + ping + "\n", true, pong + pong},
      {"limit reached with a line feed", ping + "\n" + too_long + "\n" + ping + "\n", false, pong},
      {"limit reached on the last line", ping + "\n" + too_long, false, pong},
      {"limit reached without any line feed", std::string(mcp::kMaxLine + 10, 'x'), false, ""},
  };
  for (const auto& c : cases) {
    Served s = Serve(c.in);
    EXPECT_EQ(s.result.has_value(), c.ok) << c.name;
    // Both conditions are needed: error() may be read only on a failed result, and an unexpected
    // success has already been reported above.
    if (!c.ok && !s.result) {
      EXPECT_EQ(s.result.error().message(), "token too long") << c.name;
    }
    EXPECT_EQ(s.out, c.want) << c.name;
  }
}

// A complete request is waiting in the input, yet no reply appears, so cancellation is honoured
// before a ready line is handled.
TEST(Transport, CancelledContextStopsAtTheNextLine) {
  base::Context ctx = base::Context::WithCancel(base::Context::Background());
  ctx.Cancel();
  Served s = Serve(R"({"id":1,"method":"ping"})" "\n", {}, ctx);
  ASSERT_FALSE(s.result.has_value());
  EXPECT_TRUE(s.result.error().Is(base::Kind::Canceled));
  EXPECT_EQ(s.out, "");
}

TEST(Transport, CancelEndsAWaitingRead) {
  // A pipe, because a memory file would reach its end and finish the loop before the cancellation
  // could. While the write end stays open, a read on the empty pipe waits.
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  int out = MemFile("");
  base::Context ctx = base::Context::WithCancel(base::Context::Background());
  std::string ping = R"({"id":1,"method":"ping"})" "\n";
  // Written before the server thread exists. The 25 bytes fit in the pipe's buffer, so this does
  // not block.
  ASSERT_EQ(::write(p[1], ping.data(), ping.size()), static_cast<ssize_t>(ping.size()));
  std::atomic<bool> returned{false};
  base::Result<void> result;
  // No fatal check may stand between here and the join: it would return from the test with the
  // thread still joinable, and destroying such a thread terminates the program.
  std::thread server([&] {
    result = mcp::Serve(ctx, p[0], out, {});
    returned = true;
  });
  // The reply shows the server has read the line and is waiting for the next one; the
  // input stays open, so only the cancellation can end it.
  while (ReadAll(out).empty()) std::this_thread::yield();
  ctx.Cancel();
  // If cancellation failed to wake the read, the test would hang here. The join also makes the
  // plain `result` safe to read from this thread afterwards.
  server.join();
  EXPECT_TRUE(returned);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().Is(base::Kind::Canceled));
  EXPECT_EQ(ReadAll(out), R"({"id":1,"jsonrpc":"2.0","result":{}})" "\n");
  ::close(p[0]);
  ::close(p[1]);
  ::close(out);
}

TEST(Transport, DeeplyNestedIdIsEchoed) {
  // Nesting is walked without recursion, so a hostile line cannot exhaust the stack.
  std::string id = std::string(100000, '[') + std::string(100000, ']');
  // The id is already compact, so its 200000 brackets must come back unchanged.
  Served s = Serve("{\"id\":" + id + ",\"method\":\"ping\"}\n");
  ASSERT_TRUE(s.result.has_value());
  EXPECT_EQ(s.out, "{\"id\":" + id + ",\"jsonrpc\":\"2.0\",\"result\":{}}\n");
}

TEST(Transport, ToolResultShape) {
  Ordered v;
  v["b"] = "<x>";
  v["a"] = 1;
  EXPECT_EQ(base::json::Dump(mcp::toolResult(v, false), base::json::Mode::Stream),
            R"({"content":[{"text":"{\"b\":\"\\u003cx\\u003e\",\"a\":1}","type":"text"}],"isError":false})");
  EXPECT_EQ(base::json::Dump(mcp::toolResult(Ordered::object(), true), base::json::Mode::Stream),
            R"({"content":[{"text":"{}","type":"text"}],"isError":true})");
}

TEST(RawJSON, Compact) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {" 1 ", "1"},
      {"-0.50e+3", "-0.50e+3"},
      {"{ \"a\" : [ 1 , 2 ] }", "{\"a\":[1,2]}"},
      {"\" keep  spaces \"", "\" keep  spaces \""},
      {R"("quote \" and \\ stay")", R"("quote \" and \\ stay")"},
      {"\"<&>\"", R"("\u003c\u0026\u003e")"},
      {"\"a\u2028b\u2029c\"", R"("a\u2028b\u2029c")"},
      {"[ \"x\\\" ]\" , { } ]", "[\"x\\\" ]\",{}]"},
  };
  for (const auto& c : cases) EXPECT_EQ(mcp::rawjson::Compact(c.in), c.want) << c.in;
}

TEST(RawJSON, Members) {
  auto m = mcp::rawjson::Members(R"( {"a" : {"x":"}"} , "b":[1,"]"], "\u0063":"v", "a":null } )");
  ASSERT_TRUE(m.has_value());
  // Both "a" members are kept, in source order; choosing between duplicates is left to the caller.
  ASSERT_EQ(m->size(), 4u);
  EXPECT_EQ((*m)[0].key, "a");
  // The brace inside the string must not end the value early. The same goes for the bracket in the
  // next member.
  EXPECT_EQ((*m)[0].raw, R"({"x":"}"})");
  EXPECT_EQ((*m)[1].raw, R"([1,"]"])");
  EXPECT_EQ((*m)[2].key, "c");
  EXPECT_EQ((*m)[2].raw, R"("v")");
  EXPECT_EQ((*m)[3].raw, "null");
  for (const char* not_object : {"[]", "\"s\"", "1", "true", "null"}) {
    EXPECT_FALSE(mcp::rawjson::Members(not_object).has_value()) << not_object;
  }
  // Deep nesting is walked without recursion.
  std::string deep = "{\"a\":" + std::string(200000, '[') + std::string(200000, ']') + ",\"b\":1}";
  auto d = mcp::rawjson::Members(deep);
  ASSERT_TRUE(d.has_value());
  ASSERT_EQ(d->size(), 2u);
  // Finding b after 200000 brackets shows that the scan came back to the outer level at the right
  // place.
  EXPECT_EQ((*d)[1].raw, "1");
}

}  // namespace
