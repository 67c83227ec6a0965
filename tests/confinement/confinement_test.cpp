// A hostile project against the real frim binary, front door by front door, for the commands
// that need neither a browser nor FFmpeg: links planted at every name init, subtitle export,
// the MCP init tool and the studio's save write; a directory swapped for a link while init
// runs in a loop; FIFOs, sockets and directories named as the storyboard.
#include <stdio.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <cstring>
#include <functional>

#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

#include "../server/client.h"
#include "base/strings.h"
#include "helpers.h"

namespace {

namespace fs = std::filesystem;
using confinement::Hostile;
using confinement::RunFrimBounded;
using ::testing::HasSubstr;
using nlohmann::json;

const char* kBoard = R"(version: 1
project:
    name: Hostile
subtitles:
    enabled: true
    locales: [en]
scenes:
    - id: one
      actions:
        - {type: goto, url: 'http://127.0.0.1:4173/'}
        - type: caption
          duration_ms: 800
          text: {en: Hello}
)";

// `frim studio` in the background on a free port, killed when the object goes.
class Studio {
 public:
  Studio(const std::string& ws, const std::string& project = "frim.yaml") : port_(studiotest::FreePort()) {
    std::string bin = frimtest::FrimBin();
    std::vector<std::string> args = {bin, "studio", "--workspace", ws, "--port", std::to_string(port_), "--project",
                                     project};
    pid_ = ::fork();
    if (pid_ == 0) {
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(bin.c_str(), argv.data());
      _exit(127);
    }
    for (int i = 0; i < 200 && !studiotest::Accepting(port_); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~Studio() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  studiotest::Reply Do(const std::string& method, const std::string& target, const std::string& body = "") {
    return studiotest::Do(port_, method, target, studiotest::SameOrigin(port_), body,
                          std::chrono::seconds(confinement::kLimitSeconds));
  }

 private:
  int port_;
  pid_t pid_ = -1;
};

// One MCP tool call line.
std::string Call(int id, const std::string& tool, const json& args) {
  return json{{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"}, {"params", {{"name", tool}, {"arguments", args}}}}
             .dump() +
         "\n";
}

// What a command made of a write: ok, or its error text.
struct Outcome {
  bool ok = false;
  std::string message;
};

Outcome RunInit(const std::string& ws, const std::string& out) {
  auto r = RunFrimBounded({"init", "--workspace", ws, "--out", out});
  return {r.status == 0, r.err};
}

Outcome RunExport(const std::string& ws, const std::string&) {
  auto r = RunFrimBounded({"subtitles", "export", "frim.yaml", "--workspace", ws});
  return {r.status == 0, r.err};
}

Outcome RunMCPInit(const std::string& ws, const std::string& out) {
  auto r = RunFrimBounded({"mcp", "--workspace", ws}, Call(1, "frim_init_storyboard", {{"output_path", out}}));
  if (r.status != 0) return {false, "status " + std::to_string(r.status) + ": " + r.err};
  auto reply = json::parse(r.out);
  auto text = reply["result"]["content"][0]["text"].get<std::string>();
  return {!reply["result"]["isError"].get<bool>(), text};
}

Outcome RunStudioSave(const std::string& ws, const std::string&) {
  Studio s(ws);
  auto r = s.Do("PUT", "/api/local/v1/project", json{{"yaml", kBoard}}.dump());
  return {r.status == 200, std::to_string(r.status) + " " + r.body};
}

// For every name a command writes: a link planted there that leads outside is refused (or
// replaced, never written through) and the outside keeps its bytes; one that stays inside
// still leads to its file.
TEST_F(Hostile, PlantedLinksAtEveryNameWritten) {
  struct Row {
    std::string label;
    std::function<Outcome(const std::string&, const std::string&)> run;
    std::string out;      // the name handed to the command, where it takes one
    std::string planted;  // where the link goes, relative to ws
    std::string target;   // "FILE": the outside file; "DIR": the outside directory; else inside, relative
    std::string landsAt;  // inside links: where the written bytes must end up
  } rows[] = {
      {"init: link to a file outside", RunInit, "frim.yaml", "frim.yaml", "FILE", ""},
      {"init: parent directory is a link outside", RunInit, "sub/x.yaml", "sub", "DIR", ""},
      {"init: link inside", RunInit, "frim.yaml", "frim.yaml", "boards/real.yaml", "boards/real.yaml"},
      {"init: parent directory is a link inside", RunInit, "sub/x.yaml", "sub", "boards", "boards/x.yaml"},
      {"export: link to a file outside", RunExport, "", "out/subs/sub_en.ass", "FILE", ""},
      {"export: directory is a link outside", RunExport, "", "out/subs", "DIR", ""},
      {"export: parent directory is a link outside", RunExport, "", "out", "DIR", ""},
      {"export: directory is a link inside", RunExport, "", "out", "boards", "boards/subs/sub_en.ass"},
      {"mcp init: link to a file outside", RunMCPInit, "frim.yaml", "frim.yaml", "FILE", ""},
      {"mcp init: parent directory is a link outside", RunMCPInit, "sub/x.yaml", "sub", "DIR", ""},
      {"mcp init: link inside", RunMCPInit, "agent.yaml", "agent.yaml", "boards/real.yaml", "boards/real.yaml"},
      {"studio save: link to a file outside", RunStudioSave, "", "frim.yaml", "FILE", ""},
      {"studio save: the old temporary name is a link outside", RunStudioSave, "", "frim.yaml.tmp", "FILE", ""},
      {"studio save: link inside", RunStudioSave, "", "frim.yaml", "boards/real.yaml", "boards/real.yaml"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    ResetOutside();
    std::error_code ec;
    fs::remove_all(ws, ec);
    tmp.Write("ws/frim.yaml", kBoard);
    tmp.Write("ws/boards/real.yaml", "seed");
    std::string target = row.target == "FILE" ? outside + "/victim.txt" : row.target == "DIR" ? outside : row.target;
    Plant(row.planted, target);

    Outcome o = row.run(ws, row.out);

    EXPECT_THAT(o.message, ::testing::Not(HasSubstr("status 137"))) << "the command hung";
    if (!row.landsAt.empty()) {
      EXPECT_TRUE(o.ok) << o.message;
      EXPECT_NE(Read(row.landsAt), "seed") << "nothing was written through the inside link";
      EXPECT_TRUE(fs::is_symlink(ws + "/" + row.planted)) << "the inside link is gone";
      continue;
    }
    if (!o.ok) {
      EXPECT_THAT(o.message, HasSubstr("path escapes workspace"));
    }
    // The planted name is still the link (refused) or a file of ours (replaced).
    auto st = fs::symlink_status(ws + "/" + row.planted);
    EXPECT_TRUE(fs::is_symlink(st) || fs::is_regular_file(st)) << row.planted;
    EXPECT_EQ(confinement::Snapshot(outside), before);
  }
}

// The race from the field: a second process flips "sub" between a real directory and a link
// to the outside while `frim init --out sub/xN.yaml` runs again and again. Each init either
// writes inside or is refused; none writes outside.
TEST_F(Hostile, DirectorySwappedDuringInitLoop) {
  fs::create_directories(ws + "/sub");
  Plant("sub-alt", outside);
  std::atomic<bool> stop{false};
  std::atomic<int> flips{0};
  std::thread swapper([&] {
    while (!stop) {
      if (::renameat2(AT_FDCWD, (ws + "/sub").c_str(), AT_FDCWD, (ws + "/sub-alt").c_str(), RENAME_EXCHANGE) == 0) {
        ++flips;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  });
  int wrote = 0;
  for (int i = 0; i < 300; ++i) {
    auto o = RunInit(ws, "sub/x" + std::to_string(i) + ".yaml");
    if (o.ok) {
      ++wrote;
    } else {
      EXPECT_THAT(o.message, ::testing::AnyOf(HasSubstr("path escapes workspace"), HasSubstr("no such file")))
          << o.message;
    }
  }
  stop = true;
  swapper.join();
  EXPECT_GT(flips.load(), 0);
  EXPECT_GT(wrote, 0);
  // Whatever was written is in the one real directory, wherever the swap left it.
  std::string real = fs::is_symlink(ws + "/sub") ? ws + "/sub-alt" : ws + "/sub";
  int found = 0;
  for (const auto& e : fs::directory_iterator(real)) found += e.path().extension() == ".yaml";
  EXPECT_EQ(found, wrote);
}

// A FIFO, a socket and a directory named as the storyboard: every front door answers at once
// with "<path> is not a regular file", and the MCP server and the studio go on answering.
TEST_F(Hostile, StoryboardThatIsNotARegularFile) {
  const char* kinds[] = {"fifo", "socket", "directory"};
  for (const char* kind : kinds) {
    SCOPED_TRACE(kind);
    ResetOutside();
    std::error_code ec;
    fs::remove_all(ws, ec);
    fs::create_directories(ws);
    std::string board = ws + "/board.yaml";
    int sock = -1;
    if (std::string(kind) == "fifo") {
      ASSERT_EQ(::mkfifo(board.c_str(), 0644), 0);
    } else if (std::string(kind) == "socket") {
      sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      ASSERT_LT(board.size(), sizeof addr.sun_path);
      std::memcpy(addr.sun_path, board.c_str(), board.size());
      ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    } else {
      fs::create_directories(board);
    }
    const std::string want = board + " is not a regular file";

    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"validate", "board.yaml", "--workspace", ws},
          std::vector<std::string>{"render", "board.yaml", "--workspace", ws},
          std::vector<std::string>{"subtitles", "export", "board.yaml", "--workspace", ws}}) {
      auto r = RunFrimBounded(args);
      EXPECT_EQ(r.status, 1) << args[0] << ": " << r.err;
      EXPECT_EQ(r.err, want + "\n") << args[0];
    }

    std::string input = Call(1, "frim_validate_storyboard", {{"storyboard_path", "board.yaml"}}) +
                        Call(2, "frim_render", {{"storyboard_path", "board.yaml"}}) +
                        Call(3, "frim_export_subtitles", {{"source_path", "board.yaml"}}) +
                        R"({"jsonrpc":"2.0","id":4,"method":"ping"})" "\n";
    auto m = RunFrimBounded({"mcp", "--workspace", ws}, input);
    EXPECT_EQ(m.status, 0) << m.err;
    auto lines = base::Split(base::TrimSpace(m.out), "\n");
    ASSERT_EQ(lines.size(), 4u) << m.out;
    for (int i = 0; i < 3; ++i) {
      auto reply = json::parse(lines[i]);
      EXPECT_TRUE(reply["result"]["isError"].get<bool>()) << lines[i];
      EXPECT_EQ(reply["result"]["content"][0]["text"], (json{{"error", want}}.dump())) << lines[i];
    }
    EXPECT_EQ(lines[3], R"({"id":4,"jsonrpc":"2.0","result":{}})");

    Studio s(ws, "board.yaml");
    auto get = s.Do("GET", "/api/local/v1/project");
    EXPECT_EQ(get.status, 404) << get.body;
    EXPECT_EQ(get.body, (json{{"error", want}}.dump()) + "\n");
    auto val = s.Do("POST", "/api/local/v1/project/validate", "{}");
    EXPECT_EQ(val.status, 400) << val.body;
    EXPECT_EQ(val.body, (json{{"error", want}}.dump()) + "\n");
    auto exp = s.Do("POST", "/api/local/v1/subtitles/export", R"({"source_path":"board.yaml"})");
    EXPECT_EQ(exp.status, 400) << exp.body;
    EXPECT_EQ(exp.body, (json{{"error", want}}.dump()) + "\n");
    EXPECT_EQ(s.Do("GET", "/healthz").status, 200);
    if (sock >= 0) ::close(sock);
  }
}

// Links that stay inside the workspace, relative or absolute, still name their storyboard.
TEST_F(Hostile, StoryboardLinksInsideStillWork) {
  tmp.Write("ws/boards/real.yaml", kBoard);
  Plant("rel.yaml", "boards/real.yaml");
  Plant("abs.yaml", ws + "/boards/real.yaml");
  Plant("dir", ws + "/boards");
  for (const char* name : {"rel.yaml", "abs.yaml", "dir/real.yaml"}) {
    auto r = RunFrimBounded({"validate", name, "--workspace", ws});
    EXPECT_EQ(r.status, 0) << name << ": " << r.err;
    EXPECT_EQ(r.out.rfind("valid ", 0), 0u) << name << ": " << r.out;
  }
  Plant("out", "boards");
  auto e = RunFrimBounded({"subtitles", "export", "abs.yaml", "--workspace", ws});
  EXPECT_EQ(e.status, 0) << e.err;
  EXPECT_THAT(Read("boards/subs/sub_en.ass"), HasSubstr("Dialogue:"));
}

}  // namespace
