// Takes: the key, the manifest, the files beneath the workspace, and frames composed from a
// take against the frames of the filming that made it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/hash.h"
#include "engine/filming.h"
#include "engine/take.h"
#include "pictures.h"
#include "support/support.h"
#include "workspace/root.h"

namespace engine {
namespace {

namespace fs = std::filesystem;
using frimtest::Scratch;

using enginetest::SolidPNG;

// A page of fixed boxes whose screenshots change with every action that changes the page.
class FakePage : public Page {
 public:
  // The changes counter is the fake page's whole visible state: CapturePNG derives its colours
  // from it, so two captures with no counted action between them ask for the same picture.
  int shots = 0, changes = 0;
  base::Result<void> Navigate(const base::Context&, const std::string&, const std::string&, base::Duration) override {
    ++changes;
    return {};
  }
  // The box's centre or corner shifts with the length of the selector, so "#go" gives x = 23 and
  // "#name" gives x = 25. Selectors of equal length land on the same box.
  base::Result<std::pair<point, point>> Query(const base::Context&, const std::string& sel) override {
    return std::pair<point, point>{{20.0 + static_cast<double>(sel.size()), 30}, {40, 20}};
  }
  // Moving the mouse leaves the counter alone, so a capture after a move looks like the one before
  // it.
  base::Result<void> Mouse(const base::Context&, const std::string&, double, double) override { return {}; }
  base::Result<void> Click(const base::Context&, double, double) override {
    ++changes;
    return {};
  }
  base::Result<void> Type(const base::Context&, const std::string&, const std::string&, base::Duration,
                          bool) override {
    ++changes;
    return {};
  }
  base::Result<void> Scroll(const base::Context&, int) override {
    ++changes;
    return {};
  }
  base::Result<std::string> CapturePNG(const base::Context&) override {
    ++shots;
    // The casts wrap modulo 256: two changes give 80 and 20, while seven give 280, stored as 24,
    // and 70. The size must match the viewport that Board sets, 144 by 90.
    return SolidPNG(144, 90, static_cast<uint8_t>(40 * changes), static_cast<uint8_t>(10 * changes), 90);
  }
};

storyboard::Action Act(std::string type) {
  storyboard::Action a;
  a.Type = std::move(type);
  return a;
}

// The tests reach into this scene by position (0 goto, 1 click, 2 caption, 5 wait), so inserting
// or reordering actions here silently changes what they edit. The YAML in ListAndPrune must also
// describe the same footage, because the two keys are compared.
storyboard::Storyboard Board() {
  storyboard::Storyboard sb;
  sb.Version = 1;
  sb.Browser.Viewport = {144, 90};
  storyboard::Scene sc;
  sc.ID = "s";
  auto go = Act("goto");
  go.URL = "http://127.0.0.1:1/";
  auto click = Act("click");
  click.Selector = "#go";
  auto cap = Act("caption");
  cap.Text = storyboard::Text::Of("Hello");
  cap.Blocking = storyboard::Flag(true);
  cap.DurationMs = 500;
  auto hl = Act("highlight");
  hl.Selector = "#name";
  auto zoom = Act("zoom");
  zoom.Scale = 2;
  auto wait = Act("wait");
  wait.Ms = 400;
  sc.Actions = {go, click, cap, hl, zoom, wait};
  sb.Scenes.push_back(sc);
  // Defaults go in last, over the finished scene, so that the key and the plan are both computed
  // from a completed board.
  storyboard::ApplyDefaults(sb);
  return sb;
}

// Each case makes one edit to a new board and compares its key with the unedited one. Captions,
// stage, output, locales and scene ids must leave the key alone, so a take survives edits to them;
// whatever alters the filmed page or its timing must give another key.
TEST(Take, KeyFollowsTheFootageOnly) {
  const std::string base = takeKey(Board());
  ASSERT_TRUE(isTakeKey(base)) << base;
  struct Case {
    const char* name;
    std::function<void(storyboard::Storyboard&)> change;
    // True when the edited board must still find the old take, false when it has to be filmed
    // again.
    bool same;
  } cases[] = {
      {"caption text", [](auto& sb) { sb.Scenes[0].Actions[2].Text = storyboard::Text::Of("Bonjour"); }, true},
      {"stage preset", [](auto& sb) { sb.Stage.Preset = "sunset-ember"; }, true},
      {"output", [](auto& sb) { sb.Output.Resolution = "4k"; sb.Output.FPS = 60; }, true},
      {"locales", [](auto& sb) { sb.Subtitles.Locales = {"en", "ja"}; }, true},
      {"scene id", [](auto& sb) { sb.Scenes[0].ID = "other"; }, true},
      {"click selector", [](auto& sb) { sb.Scenes[0].Actions[1].Selector = "#other"; }, false},
      {"wait length", [](auto& sb) { sb.Scenes[0].Actions[5].Ms = 401; }, false},
      {"caption duration", [](auto& sb) { sb.Scenes[0].Actions[2].DurationMs = 900; }, false},
      {"page url", [](auto& sb) { sb.Scenes[0].Actions[0].URL = "http://127.0.0.1:2/"; }, false},
      {"viewport", [](auto& sb) { sb.Browser.Viewport.Width = 145; }, false},
      {"scale", [](auto& sb) { sb.Browser.DeviceScaleFactor = 2; }, false},
      {"colour scheme", [](auto& sb) { sb.Browser.ColorScheme = sb.Browser.ColorScheme == "dark" ? "light" : "dark"; }, false},
      {"extra action", [](auto& sb) { sb.Scenes[0].Actions.push_back(Act("wait")); }, false},
      {"type text", [](auto& sb) {
         auto t = Act("type");
         t.Selector = "#name";
         t.Text = storyboard::Text::Of("a");
         sb.Scenes[0].Actions.push_back(t);
       }, false},
  };
  for (const auto& c : cases) {
    // A new board per case keeps one edit from hiding or causing the result of the next.
    auto sb = Board();
    c.change(sb);
    EXPECT_EQ(takeKey(sb) == base, c.same) << c.name;
  }
}

// The refusal test edits the manifest of this take by searching for literal text such as "shot":1,
// "action":3 or "width":1440, so changing these values means changing its patterns too.
Take SampleTake() {
  Take t;
  // The key is 32 characters and the shot names are 64, each a run of a different letter, so the
  // refusal test can find and replace one of them without touching the others.
  t.key = std::string(32, 'a');
  t.createdMs = 1765000000123;
  t.frim = "0.1.0";
  t.board = "boards/demo.yaml";
  // The accented letter and the quotes make the manifest writer escape and the parser restore
  // them.
  t.project = "Démo \"quoted\"";
  t.chrome = "/usr/bin/chromium";
  t.filmMs = 4321;
  t.shots = {{std::string(64, 'b'), 1234, 1440, 900}, {std::string(64, 'c'), 99, 1440, 900}};
  TakeVisual v;
  v.action = 0;
  v.shot = 0;
  v.from = {80, 80};
  // 0.1 + 0.2 is 0.30000000000000004 as a double, so a writer that rounded it to 0.3 would fail
  // the equality check in the round trip.
  v.to = {0.1 + 0.2, 1e-300};  // doubles read back bit for bit
  v.fromZoom = 1;
  v.toZoom = 1.0 / 3;
  v.fromFocus = {720, 450};
  v.toFocus = {-5.5, 7.25};
  v.highlight = hl{1, 2, 3, 4, "spotlight", "#ff0000", 12.5};
  v.ripple = true;
  v.rippleAt = {310.5, 190.25};
  v.filmMs = 17;
  TakeVisual w = v;
  // Action numbers may skip, here from 0 to 3, but must rise: the refusal test sets this one to 0
  // and expects "out of order".
  w.action = 3;
  w.shot = 1;
  // The second visual has no highlight, so the round trip covers an absent optional as well as a
  // filled one.
  w.highlight.reset();
  w.ripple = false;
  t.visuals = {v, w};
  return t;
}

TEST(Take, ManifestRoundTrips) {
  const Take t = SampleTake();
  auto back = parseTake(takeManifest(t));
  ASSERT_TRUE(back) << back.error().message();
  // Writing the parsed take again compares all that the manifest holds in one step. A value lost
  // by the writer itself would be missing from both texts, which is why some fields are also
  // compared directly below.
  EXPECT_EQ(takeManifest(*back), takeManifest(t));
  EXPECT_EQ(back->project, t.project);
  EXPECT_EQ(back->visuals[0].to, t.visuals[0].to);
  EXPECT_EQ(back->visuals[0].toZoom, t.visuals[0].toZoom);
  ASSERT_TRUE(back->visuals[0].highlight);
  EXPECT_EQ(back->visuals[0].highlight->pad, 12.5);
  EXPECT_FALSE(back->visuals[1].highlight);
}

// A body under a header with the right hash: what a crafted take can say.
std::string Signed(const std::string& body, int version = kTakeVersion) {
  // The header is one line with the format's name, the version and the SHA-256 of the body. The
  // hash covers the body alone, so a body can be put under another version and still match.
  return "frim-take " + std::to_string(version) + " " + base::Sha256Hex(body) + "\n" + body;
}

// Two kinds of bad input are tried: bytes changed without a new hash, which must fail the
// integrity check, and bodies edited and signed again, which pass it and must be stopped by the
// checks on individual fields.
TEST(Take, ForeignAndDamagedManifestsAreRefused) {
  const std::string good = takeManifest(SampleTake());
  const std::string body = good.substr(good.find('\n') + 1);
  // Replaces the first occurrence and signs the result, so the parser gets past the hash and
  // reaches the field under test. The check on the position names a pattern that SampleTake no
  // longer produces.
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string b = body;
    auto at = b.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return Signed(b.replace(at, from.size(), to));
  };
  std::string flipped = good;
  // The two shot names and the key alone make the body longer than the header, so the middle byte
  // lies in the body and flipping one bit there breaks the hash.
  flipped[flipped.size() / 2] ^= 1;
  struct Case {
    std::string name, manifest, want;
  } cases[] = {
      {"another version", Signed(body, 2), "made by another version of frim"},
      {"a future version", "frim-take 99999999999999999999 x\n{}", "made by another version of frim"},
      {"truncated", good.substr(0, good.size() - 10), "does not match its hash"},
      {"truncated to the header", good.substr(0, good.find('\n')), "no header"},
      {"empty", "", "no header"},
      {"flipped byte", flipped, "damaged"},
      {"not a take", "GIF89a\n", "not a take"},
      {"not json", Signed("{nope"), "not JSON"},
      {"deep json", Signed(std::string(100000, '[')), "not JSON"},
      {"missing shots", replaced("\"shots\"", "\"shotz\""), "missing shots"},
      {"shot out of range", replaced("\"shot\":1", "\"shot\":2"), "shot is out of range"},
      {"negative shot", replaced("\"shot\":1", "\"shot\":-1"), "shot is out of range"},
      {"huge size", replaced("\"bytes\":1234", "\"bytes\":18446744073709551615"), "bytes is out of range"},
      {"huge width", replaced("\"width\":1440", "\"width\":100000"), "width is out of range"},
      {"fractional width", replaced("\"width\":1440", "\"width\":1440.5"), "width is not a whole number"},
      {"zoom not a number", replaced("\"from_zoom\":1.0", "\"from_zoom\":\"x\""), "from_zoom is not a number"},
      {"point not a pair", replaced("\"from\":[80.0,80.0]", "\"from\":[80.0]"), "from is not a point"},
      {"shot name with a slash", replaced(std::string(64, 'c'), std::string(62, 'c') + "/."), "bad name"},
      {"shot named twice", replaced(std::string(64, 'c'), std::string(64, 'b')), "bad name"},
      {"actions out of order", replaced("\"action\":3", "\"action\":0"), "out of order"},
      {"key not a key", replaced(std::string(32, 'a'), "../../etc"), "key is not a take key"},
  };
  for (const auto& c : cases) {
    auto t = parseTake(c.manifest);
    ASSERT_FALSE(t) << c.name;
    // Matching a part of the message shows that the manifest was refused for the intended reason
    // and not by an earlier check.
    EXPECT_NE(t.error().message().find(c.want), std::string::npos) << c.name << ": " << t.error().message();
  }
}

// Films the board on the fake page into footage, keeping a take through the writer.
struct Filmed {
  std::vector<visual> visuals;
  std::string key;
};
// Returns the visuals as they left the filming, together with the key, so that a test can compare
// them with what is later read back from disk. The take is stored under the key of the board
// passed in, which is how findTake gets to it afterwards.
Filmed FilmAndKeep(const workspace::Root& ws, const storyboard::Storyboard& sb, const PlanResult& plan) {
  FakePage page;
  Filmed f;
  f.key = takeKey(sb);
  Take meta;
  meta.key = f.key;
  TakeWriter writer(ws, meta);
  auto r = film(base::Context::Background(), page, sb, plan, [&](visual&& v) {
    // The writer must see the visual first, because the next line moves its contents away.
    writer.add(v);
    f.visuals.push_back(std::move(v));
  });
  // EXPECT is used since gtest's ASSERT macros return without a value and so cannot stand in a
  // function that returns one.
  EXPECT_TRUE(r) << r.error().message();
  // Commit comes after the last visual has been added; the tests look the take up only after it.
  auto c = writer.commit();
  EXPECT_TRUE(c) << c.error().message();
  return f;
}

// Every frame of an encode as the frame loop composes it.
std::vector<std::string> Frames(const storyboard::Storyboard& sb, const PlanResult& plan,
                                const std::vector<visual>& visuals) {
  // The stage, size and frame rate are fixed here, so two calls with the same board and plan can
  // differ only through their visuals.
  compositor::Options opt;
  opt.Preset = "midnight-aurora";
  opt.Shadow = true;
  opt.PageWidth = 144;
  opt.PageHeight = 90;
  auto stage = compositor::New(320, 180, opt);
  PipeInputs in;
  // The inputs hold pointers to the stage, visuals, board and plan, all of which must stay alive
  // until streamFrames returns.
  in.stage = &stage;
  in.visuals = &visuals;
  in.board = &sb;
  in.plan = &plan;
  in.width = 320;
  in.height = 180;
  in.fps = 30;
  in.frames = frameCount(30, static_cast<int>(plan.TotalMs));
  std::vector<std::string> out;
  auto r = streamFrames(base::Context::Background(), in, [&](const image::RGBA& f, std::span<const uint8_t>) -> base::Result<void> {
    // The frame arrives by reference, so its pixels are copied into a string that outlives the
    // callback and can be compared byte for byte.
    out.emplace_back(reinterpret_cast<const char*>(f.pix.data()), f.pix.size());
    return {};
  });
  EXPECT_TRUE(r);
  return out;
}

// The visuals a render reusing the take gets, screenshots read as the replay reads them.
base::Result<std::vector<visual>> FromTake(const workspace::Root& ws, const storyboard::Storyboard& sb,
                                           const PlanResult& plan) {
  // Failure has two levels: TRY passes on an error from the lookup, and an empty result, meaning
  // no take for this key, is turned into an error on the next line.
  auto t = TRY(findTake(ws, takeKey(sb)));
  if (!t) return base::Fail("no take");
  // Entry i holds the index, among the take's shots, of the picture for visual i. Several visuals
  // may point at one shot, so the two lists need not be equally long.
  std::vector<int> shotOf;
  auto vis = TRY(takeVisuals(*t, sb, plan, &shotOf));
  for (size_t i = 0; i < vis.size(); ++i) vis[i].img.png = TRY(readShot(ws, *t, shotOf[i]));
  return vis;
}

TEST(Take, FramesFromATakeEqualTheFilmingsFrames) {
  Scratch tmp;
  auto ws = *workspace::Root::Open(tmp.path());
  auto sb = Board();
  auto plan = storyboard::Plan(sb);
  Filmed f = FilmAndKeep(ws, sb, plan);
  ASSERT_FALSE(f.visuals.empty());
  auto vis = FromTake(ws, sb, plan);
  ASSERT_TRUE(vis) << vis.error().message();
  auto want = Frames(sb, plan, f.visuals);
  auto got = Frames(sb, plan, *vis);
  ASSERT_EQ(got.size(), want.size());
  // The comparison is done inside EXPECT_TRUE so that a mismatch reports the frame number and not
  // the raw pixels of two frames.
  for (size_t i = 0; i < want.size(); ++i) EXPECT_TRUE(got[i] == want[i]) << "frame " << i;
  // Identical screenshots are kept once.
  auto t = findTake(ws, f.key);
  ASSERT_TRUE(t && *t);
  // The fake page's picture changes only on navigate, click, type or scroll, so visuals filmed
  // between such actions carry equal screenshots and the take needs fewer files than visuals.
  EXPECT_LT((*t)->shots.size(), f.visuals.size());

  // A new caption text keeps the key; its new timing comes from the plan, the footage from the take.
  auto sb2 = sb;
  sb2.Scenes[0].Actions[2].Text = storyboard::Text::Of("A much longer caption than before");
  // The caption's duration is part of the key, so it stays at the 500 that Board gives it while
  // the text grows.
  sb2.Scenes[0].Actions[2].DurationMs = 500;
  EXPECT_EQ(takeKey(sb2), f.key);
  auto plan2 = storyboard::Plan(sb2);
  EXPECT_TRUE(FromTake(ws, sb2, plan2));
}

// Each case films a sound take, damages one thing on disk and then reads it back the way a replay
// does. The expected message tells the kinds of damage apart.
TEST(Take, DamagedFilesOnDiskAreRefused) {
  auto sb = Board();
  auto plan = storyboard::Plan(sb);
  const std::string key = takeKey(sb);
  const std::string dir = std::string(kTakesDir) + "/" + key;
  struct Case {
    const char* name;
    // Gets the workspace root and the path of one shot; cases that damage the manifest or the
    // take's directory derive those paths from the shot's parent.
    std::function<void(const std::string& root, const std::string& shot)> damage;
    const char* want;
  } cases[] = {
      {"truncated shot", [](auto&, auto& shot) { fs::resize_file(shot, fs::file_size(shot) - 3); }, "truncated"},
      {"altered shot", [](auto&, auto& shot) {
         std::fstream f(shot, std::ios::in | std::ios::out | std::ios::binary);
         // Overwriting one byte in place keeps the file's size, so the hash is what has to catch
         // it. Opening for both reading and writing avoids truncating the file.
         f.seekp(40);
         f.put('\x7f');
       }, "does not match its hash"},
      {"grown shot", [](auto&, auto& shot) { std::ofstream(shot, std::ios::app) << "more"; }, "larger"},
      {"shot swapped for a link", [](auto& root, auto& shot) {
         // The picture behind the link is still the right one, so the refusal has to come from the
         // link itself and not from its contents.
         fs::rename(shot, root + "/elsewhere.png");
         fs::create_symlink(root + "/elsewhere.png", shot);
       }, "is a link"},
      {"shot swapped for a FIFO", [](auto&, auto& shot) {
         fs::remove(shot);
         // An ordinary blocking open of a FIFO for reading waits for a writer, so a reader that
         // did this would hang the test instead of returning an error.
         ASSERT_EQ(::mkfifo(shot.c_str(), 0644), 0);
       }, "not a regular file"},
      {"missing shot", [](auto&, auto& shot) { fs::remove(shot); }, "no such file"},
      {"manifest swapped for a link", [](auto& root, auto& shot) {
         std::string m = fs::path(shot).parent_path() / kTakeManifest;
         fs::rename(m, root + "/m");
         fs::create_symlink(root + "/m", m);
       }, "is a link"},
      {"manifest swapped for a FIFO", [](auto&, auto& shot) {
         std::string m = fs::path(shot).parent_path() / kTakeManifest;
         fs::remove(m);
         ASSERT_EQ(::mkfifo(m.c_str(), 0644), 0);
       }, "not a regular file"},
      {"take directory a link", [](auto& root, auto& shot) {
         std::string d = fs::path(shot).parent_path();
         fs::rename(d, root + "/moved");
         fs::create_symlink(root + "/moved", d);
       }, "is a link"},
      {"manifest truncated", [](auto&, auto& shot) {
         std::string m = fs::path(shot).parent_path() / kTakeManifest;
         fs::resize_file(m, fs::file_size(m) / 2);
       }, "damaged"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch tmp;
    auto ws = *workspace::Root::Open(tmp.path());
    FilmAndKeep(ws, sb, plan);
    // The take is looked up before the damage is done, because its manifest gives the hash that
    // names the shot's file.
    auto t = findTake(ws, key);
    ASSERT_TRUE(t && *t);
    std::string shot = tmp.path() + "/" + dir + "/" + (*t)->shots[0].sha256 + ".png";
    c.damage(tmp.path(), shot);
    // FromTake covers the manifest lookup as well as the reading of screenshots, so damage to
    // either comes back as its error.
    auto vis = FromTake(ws, sb, plan);
    ASSERT_FALSE(vis);
    EXPECT_NE(vis.error().message().find(c.want), std::string::npos) << vis.error().message();
  }
}

TEST(Take, ListAndPrune) {
  Scratch tmp;
  auto sb = Board();
  auto plan = storyboard::Plan(sb);
  auto ws = *workspace::Root::Open(tmp.path());
  FilmAndKeep(ws, sb, plan);
  auto other = sb;
  // A wait of 900 ms instead of 400 changes the key, so the second filming makes a take of its own
  // beside the first.
  other.Scenes[0].Actions[5].Ms = 900;
  FilmAndKeep(ws, other, storyboard::Plan(other));
  // A board in the workspace films the first; nothing films the second any more.
  tmp.Write("boards/demo.yaml", "version: 1\nbrowser:\n    viewport: {width: 144, height: 90}\nscenes:\n"
                                "    - id: s\n      actions:\n"
                                "        - {type: goto, url: 'http://127.0.0.1:1/'}\n"
                                "        - {type: click, selector: '#go'}\n"
                                "        - {type: caption, text: Changed text, blocking: true, duration_ms: 500}\n"
                                "        - {type: highlight, selector: '#name'}\n"
                                "        - {type: zoom, scale: 2}\n"
                                "        - {type: wait, ms: 400}\n");
  auto parsed = storyboard::Parse(tmp.Read("boards/demo.yaml"));
  ASSERT_TRUE(parsed);
  // The board on disk has another caption text but must share the first take's key. Without this
  // the prune below would have no reason to keep that take.
  ASSERT_EQ(takeKey(*parsed), takeKey(sb));
  // Something of someone else's in the takes directory is listed as such and left alone.
  tmp.Write(std::string(kTakesDir) + "/notes.txt", "mine");
  auto list = Takes(tmp.path());
  ASSERT_TRUE(list) << list.error().message();
  // Two takes and the stray notes.txt make three entries; the stray one carries a Problem and is
  // therefore not counted as usable.
  ASSERT_EQ(list->size(), 3u);
  int usable = 0;
  for (const auto& t : *list) {
    if (t.Problem.empty()) {
      ++usable;
      EXPECT_GT(t.Bytes, 0);
      EXPECT_LT(t.AgeSec, 60);
    }
  }
  EXPECT_EQ(usable, 2);
  auto removed = PruneTakes(tmp.path());
  ASSERT_TRUE(removed) << removed.error().message();
  // Pruning reports the keys it removed: just the take whose 900 ms wait matches no board in the
  // workspace.
  EXPECT_EQ(*removed, std::vector<std::string>{takeKey(other)});
  EXPECT_TRUE(tmp.Exists(std::string(kTakesDir) + "/" + takeKey(sb) + "/" + kTakeManifest));
  EXPECT_FALSE(tmp.Exists(std::string(kTakesDir) + "/" + takeKey(other)));
  EXPECT_TRUE(tmp.Exists(std::string(kTakesDir) + "/notes.txt"));
}

// A cloned project may ship a link where a take's directory goes: the take replaces the link
// and neither writes into nor cleans up what it names.
TEST(Take, AFilmingNeverWritesThroughAPlantedLink) {
  Scratch tmp;
  auto sb = Board();
  auto plan = storyboard::Plan(sb);
  const std::string key = takeKey(sb);
  // The file is named like a kept screenshot, 64 hex digits and .png, so a cleanup that went
  // through the link and judged files by name would delete it.
  const std::string victim = std::string(64, 'e') + ".png";
  tmp.Write("src/" + victim, "the user's file");
  fs::create_directories(tmp.path() + "/" + kTakesDir);
  fs::create_directory_symlink(tmp.path() + "/src", tmp.path() + "/" + kTakesDir + "/" + key);
  auto ws = *workspace::Root::Open(tmp.path());
  FilmAndKeep(ws, sb, plan);
  EXPECT_EQ(tmp.Read("src/" + victim), "the user's file");
  // One entry means that the user's file is still alone there and the filming added nothing behind
  // the link.
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path() + "/src"), fs::directory_iterator()), 1);
  EXPECT_FALSE(fs::is_symlink(tmp.path() + "/" + kTakesDir + "/" + key));
  EXPECT_TRUE(FromTake(ws, sb, plan));
}

// The same for the takes directory itself: filming replaces the link, pruning refuses it.
TEST(Take, ALinkedTakesDirectoryIsNeitherWrittenThroughNorPruned) {
  Scratch tmp;
  auto sb = Board();
  auto plan = storyboard::Plan(sb);
  // The name has the shape of a take key and no board here uses it, so a prune that followed the
  // link would take the directory for an unused take.
  const std::string key = std::string(32, '9');
  tmp.Write("src/" + key + "/keep.txt", "the user's file");
  fs::create_directories(tmp.path() + "/out");
  fs::create_directory_symlink(tmp.path() + "/src", tmp.path() + "/" + kTakesDir);
  // Pruning has to run before the filming, which replaces the link and with it the condition being
  // tested.
  auto pruned = PruneTakes(tmp.path());
  ASSERT_FALSE(pruned);
  EXPECT_NE(pruned.error().message().find("not a directory"), std::string::npos) << pruned.error().message();
  EXPECT_TRUE(tmp.Exists("src/" + key + "/keep.txt"));
  auto ws = *workspace::Root::Open(tmp.path());
  FilmAndKeep(ws, sb, plan);
  EXPECT_FALSE(fs::is_symlink(tmp.path() + "/" + kTakesDir));
  EXPECT_TRUE(tmp.Exists("src/" + key + "/keep.txt"));
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path() + "/src"), fs::directory_iterator()), 1);
  EXPECT_TRUE(FromTake(ws, sb, plan));
}

TEST(Take, PruneRemovesALinkNotWhatItNames) {
  Scratch tmp;
  tmp.Write("keep/precious.txt", "x");
  fs::create_directories(tmp.path() + "/" + kTakesDir);
  // The link is named like a key, and the workspace has no board that could claim it, so pruning
  // treats it as an unused take.
  fs::create_directory_symlink(tmp.path() + "/keep", tmp.path() + "/" + kTakesDir + "/" + std::string(32, 'd'));
  auto removed = PruneTakes(tmp.path());
  ASSERT_TRUE(removed) << removed.error().message();
  // The link counts as one removed entry, while the directory it points to must keep its file.
  EXPECT_EQ(removed->size(), 1u);
  EXPECT_TRUE(tmp.Exists("keep/precious.txt"));
}

}  // namespace
}  // namespace engine
