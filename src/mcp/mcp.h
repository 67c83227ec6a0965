// The agent tool server: the Model Context Protocol over JSON-RPC 2.0, one message per line
// on standard input and output. One thread reads a message, handles it completely (a render
// may take minutes), writes the reply and only then reads the next one.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "engine/engine.h"
#include "polish/polish.h"

namespace mcp {

inline constexpr const char* kProtocolVersion = "2024-11-05";
// A message line, without its line feed, must be shorter than this.
inline constexpr size_t kMaxLine = 4 * 1024 * 1024;

using RenderFunc = std::function<base::Result<engine::Result>(const base::Context&, const engine::Request&)>;
using PolishFunc = std::function<base::Result<polish::Result>(const base::Context&, const polish::Request&)>;

// Handed down unchanged to every tool call. The two functions are the real services unless
// a caller (a test) puts its own in; an empty function also means the real service.
struct Settings {
  std::string Workspace;  // empty means "."
  std::string ChromePath;
  std::string FFmpegPath;
  bool AllowFileURL = false;
  RenderFunc Render = engine::Render;
  PolishFunc Polish = polish::Run;
};

// Reads messages from in_fd and writes replies to out_fd until the input ends (no error), a
// read fails, a line is too long ("token too long"), or the context ends: at the next line, or
// at once while waiting for input.
base::Result<void> Serve(const base::Context& ctx, int in_fd, int out_fd, const Settings& settings);

// ---- The pieces of Serve, exposed for tests. ----

struct RPCError {
  int code = 0;
  std::string message;
};
inline constexpr int kParseError = -32700;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;

// One incoming message. The id and params stay raw JSON text; the id is kept compacted and
// escaped exactly as it will be echoed.
struct rpc {
  std::string JSONRPC;
  std::optional<std::string> ID;  // absent when the message had no id
  std::string Method;
  std::optional<std::string> Params;
  bool notification() const { return !ID || *ID == "null"; }
};
// Fails when the line is not a JSON object that fits rpc.
base::Result<rpc> decodeRPC(std::string_view line);

// A method's outcome: a result value or a JSON-RPC error object.
struct Answer {
  base::json::Ordered result;
  std::optional<RPCError> error;
};
Answer dispatch(const base::Context& ctx, const Settings& settings, const rpc& msg);
Answer callTool(const base::Context& ctx, std::optional<std::string_view> params, const Settings& settings);
// {"content":[{"text":<value as compact JSON>,"type":"text"}],"isError":flag}
base::json::Ordered toolResult(const base::json::Ordered& value, bool is_error);
// The reply line for a request: keys error/id/jsonrpc or id/jsonrpc/result, no line feed.
std::string encodeReply(std::string_view id, const Answer& a);
// Writes one value as compact escaped JSON plus a line feed in one write. Errors are ignored.
void write(int fd, std::string_view encoded);

// The six tools: the tools/list table, and running one by name.
base::json::Ordered toolDefs();
base::Result<base::json::Ordered> runTool(const base::Context& ctx, const std::string& name,
                                          std::string_view arguments, const Settings& settings);

// Tool arguments, decoded from their JSON object into typed fields. A value of the wrong JSON
// type fails with the decoder's message; unknown keys are ignored; missing keys and null
// values leave the zero value.
struct ArgField {
  std::string_view key;
  std::variant<std::string*, int*, double*, bool*, std::vector<std::string>*> target;
};
base::Result<void> decodeArgs(std::string_view arguments, std::initializer_list<ArgField> fields);

// Raw JSON helpers (rawjson.cpp).
namespace rawjson {
struct Member {
  std::string key;
  std::string_view raw;  // the value's text as sent, inside the caller's buffer
};
// The members of a JSON object in the order sent (repeated keys included). Fails with the
// kind of value found when text is valid JSON but not an object ("array", "string", ...);
// the caller must have checked that text is valid JSON.
base::Result<std::vector<Member>> Members(std::string_view text);
// The value's text without white space outside strings, with <, >, &, U+2028 and U+2029
// escaped inside strings. text must be valid JSON.
std::string Compact(std::string_view text);
// "object", "array", "string", "number", "bool" or "null", from the value's first byte.
const char* KindOf(std::string_view text);
}  // namespace rawjson

}  // namespace mcp
