// Takes: writing a filming into the workspace and reading it back, as untrusted data.
#include "engine/take.h"

#include <chrono>
#include <cmath>
#include <set>
#include <unordered_map>

#include "base/hash.h"
#include "base/strings.h"
#include "base/json.h"
#include "image/image.h"

namespace engine {

namespace {

using json = nlohmann::json;

// Wall-clock time, which can be compared between runs and machines; used for a take's creation
// stamp, from which its age is later worked out.
int64_t nowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// A clock that never runs backwards, so durations taken from it survive a change of the system
// time. Its values mean nothing outside this process and are only ever subtracted from each other.
int64_t steadyMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// The two-element array form that Reader::pnt expects back.
json pt(const point& p) { return json::array({p.X, p.Y}); }

// True for exactly n lowercase hex digits. Uppercase is refused, so a hash or key has one spelling
// and can be compared as text or used as a file name.
bool isHex(std::string_view s, size_t n) {
  if (s.size() != n) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Reading JSON the take wrote: every value of the kind expected and finite, or the take is
// damaged.
struct Reader {
  // The first problem found, empty while all is well. Once it is set, field() returns null and
  // every reader gives a zero value, so callers can read a whole record and check once at the end,
  // before using any of it.
  std::string problem;

  const json* field(const json& o, const char* k) {
    if (!problem.empty()) return nullptr;
    // The object test comes first because list elements reach this unchecked: a number where a
    // shot should be is reported as a missing field.
    if (!o.is_object() || !o.contains(k)) {
      problem = std::string("missing ") + k;
      return nullptr;
    }
    return &o[k];
  }
  double num(const json& o, const char* k, double lo, double hi) {
    const json* v = field(o, k);
    if (!v) return 0;
    if (!v->is_number()) {
      problem = std::string(k) + " is not a number";
      return 0;
    }
    double d = v->get<double>();
    // Both limits are inclusive.
    if (!std::isfinite(d) || d < lo || d > hi) {
      problem = std::string(k) + " is out of range";
      return 0;
    }
    return d;
  }
  int64_t integer(const json& o, const char* k, int64_t lo, int64_t hi) {
    const json* v = field(o, k);
    if (!v) return 0;
    // A number written with a fraction or exponent is refused even when its value is whole: 5
    // passes, 5.0 does not.
    if (!v->is_number_integer()) {
      problem = std::string(k) + " is not a whole number";
      return 0;
    }
    // Unsigned values beyond int64 read as negative and fall out of range.
    int64_t i = v->is_number_unsigned() && v->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)
                    ? -1
                    : v->get<int64_t>();
    if (i < lo || i > hi) {
      problem = std::string(k) + " is out of range";
      return 0;
    }
    return i;
  }
  std::string str(const json& o, const char* k, size_t most = 4096) {
    const json* v = field(o, k);
    if (!v) return {};
    // The limit counts bytes, not characters, and is tested on a reference so that an overlong
    // text is never copied.
    if (!v->is_string() || v->get_ref<const std::string&>().size() > most) {
      problem = std::string(k) + " is not a short text";
      return {};
    }
    return v->get<std::string>();
  }
  bool boolean(const json& o, const char* k) {
    const json* v = field(o, k);
    if (!v) return false;
    if (!v->is_boolean()) {
      problem = std::string(k) + " is not true or false";
      return false;
    }
    return v->get<bool>();
  }
  point pnt(const json& o, const char* k) {
    const json* v = field(o, k);
    if (!v) return {};
    if (!v->is_array() || v->size() != 2 || !(*v)[0].is_number() || !(*v)[1].is_number()) {
      problem = std::string(k) + " is not a point";
      return {};
    }
    point p{(*v)[0].get<double>(), (*v)[1].get<double>()};
    // Unlike the other checks this one still returns the point it refused; only problem tells the
    // caller not to use it.
    if (!std::isfinite(p.X) || !std::isfinite(p.Y) || std::fabs(p.X) > 1e7 || std::fabs(p.Y) > 1e7) {
      problem = std::string(k) + " is out of range";
    }
    return p;
  }
};

// The limit pnt applies to points, here for the numbers of a highlight.
constexpr double kMaxCoord = 1e7;

}  // namespace

bool isTakeKey(std::string_view key) { return isHex(key, 32); }

// Joins without checking the key. A key from outside must pass isTakeKey first, or a slash or ".."
// in it would lead out of the takes directory.
std::string takeDir(const std::string& key) { return std::string(kTakesDir) + "/" + key; }

std::string takeKey(const storyboard::Storyboard& sb) {
  // Everything that changes what the page shows when filmed. Caption texts do not: a caption
  // performs nothing on the page. Timing of the video does not either, but a changed action
  // is a changed action: its screenshot may differ.
  json actions = json::array();
  // Actions are flattened across scenes, so moving a scene boundary without changing the actions
  // or their order keeps the key.
  for (const auto& scene : sb.Scenes) {
    for (const auto& a : scene.Actions) {
      storyboard::Action copy = a;
      // The text is blanked rather than the action dropped: adding or removing a caption still
      // changes the key, because it shifts the index of the actions after it, and visuals are
      // found by that index.
      if (copy.Type == "caption") copy.Text = storyboard::Text{};
      // Going through text gives this file's json type, which keeps object members sorted by name,
      // so the hash does not depend on the order in which ToJSON emits them.
      actions.push_back(json::parse(storyboard::ToJSON(copy).dump()));
    }
  }
  auto whole = storyboard::ToJSON(sb);
  json browser = whole.contains("browser") ? json::parse(whole["browser"].dump()) : json();
  // The format version is hashed too, so raising kTakeVersion gives every board a new key and old
  // takes are no longer looked up.
  json k = {{"take", kTakeVersion}, {"browser", browser}, {"actions", actions}};
  // Half of the 64 hex digits, 128 bits, which is the length isTakeKey asks for.
  return base::Sha256Hex(k.dump()).substr(0, 32);
}

// Field names and nesting must match what parseTake reads. A field added here without a reader is
// ignored there; a reader without a field here refuses every take.
std::string takeManifest(const Take& t) {
  json shots = json::array();
  for (const auto& s : t.shots) {
    shots.push_back({{"sha256", s.sha256}, {"bytes", s.bytes}, {"width", s.width}, {"height", s.height}});
  }
  json visuals = json::array();
  for (const auto& v : t.visuals) {
    // An absent highlight is written as null, not left out, because parseTake requires the field
    // to be present.
    json h = nullptr;
    if (v.highlight) {
      h = {{"x", v.highlight->x},         {"y", v.highlight->y},         {"w", v.highlight->w},
           {"h", v.highlight->h},         {"style", v.highlight->style}, {"color", v.highlight->color},
           {"pad", v.highlight->pad}};
    }
    visuals.push_back({{"action", v.action},
                       {"shot", v.shot},
                       {"from", pt(v.from)},
                       {"to", pt(v.to)},
                       {"from_zoom", v.fromZoom},
                       {"to_zoom", v.toZoom},
                       {"from_focus", pt(v.fromFocus)},
                       {"to_focus", pt(v.toFocus)},
                       {"highlight", h},
                       {"ripple", v.ripple},
                       {"ripple_at", pt(v.rippleAt)},
                       {"film_ms", v.filmMs}});
  }
  json m = {{"key", t.key},         {"created_ms", t.createdMs}, {"frim", t.frim},     {"board", t.board},
            {"project", t.project}, {"chrome", t.chrome},        {"film_ms", t.filmMs}, {"shots", shots},
            {"visuals", visuals}};
  // Doubles are written in their shortest form that reads back to the same value: a take
  // composes the very frames the filming did.
  std::string body = m.dump();
  // The version stands only in this header line, outside the hashed part, so a reader can tell a
  // foreign format before it interprets the body.
  return "frim-take " + std::to_string(t.version) + " " + base::Sha256Hex(body) + "\n" + body;
}

base::Result<Take> parseTake(std::string_view manifest) {
  if (manifest.size() > kMaxTakeManifest) return base::Fail("manifest is larger than a take's may be");
  auto nl = manifest.find('\n');
  // A version 1 header is 10 + 1 + 1 + 64 = 76 characters, so a newline beyond 200 cannot end one.
  if (nl == std::string_view::npos || nl > 200) return base::Fail("damaged: no header (truncated?)");
  std::string_view head = manifest.substr(0, nl), body = manifest.substr(nl + 1);
  if (!head.starts_with("frim-take ")) return base::Fail("not a take");
  head.remove_prefix(10);
  auto sp = head.find(' ');
  if (sp == std::string_view::npos) return base::Fail("damaged header");
  std::string_view ver = head.substr(0, sp), sum = head.substr(sp + 1);
  // Tested before the hash and the JSON, so that a take of another format is reported as such and
  // not as damaged.
  if (ver != std::to_string(kTakeVersion)) {
    std::string v(ver.substr(0, 16));
    return base::Fail("made by another version of frim (take format " + base::Quote(v) + ", this frim reads " +
                      std::to_string(kTakeVersion) + ")");
  }
  if (!isHex(sum, 64)) return base::Fail("damaged header");
  // The hash covers every byte after the first newline, so a cut or changed body stops here,
  // before the JSON parser sees it. It shows that the body is intact, not who wrote it, so each
  // field is still checked below.
  if (base::Sha256Hex(body) != sum) return base::Fail("damaged: the manifest does not match its hash (truncated?)");

  json m;
  try {
    m = base::json::Parse(body);
  } catch (const std::exception&) {
    return base::Fail("damaged: the manifest is not JSON");
  }
  Reader r;
  Take t;
  t.key = r.str(m, "key", 64);
  t.createdMs = r.integer(m, "created_ms", 0, INT64_MAX / 2);
  t.frim = r.str(m, "frim", 64);
  t.board = r.str(m, "board");
  t.project = r.str(m, "project");
  t.chrome = r.str(m, "chrome");
  t.filmMs = r.integer(m, "film_ms", 0, INT64_MAX / 2);
  // These point into m and are null only when problem is set, so the test of problem must come
  // before they are dereferenced.
  const json* shots = r.field(m, "shots");
  const json* visuals = r.field(m, "visuals");
  if (!r.problem.empty()) return base::Fail("damaged: " + r.problem);
  // The key becomes part of a path in readShot, so only hex digits may pass.
  if (!isTakeKey(t.key)) return base::Fail("damaged: key is not a take key");
  if (!shots->is_array() || shots->size() > kMaxTakeShots) return base::Fail("damaged: shots is not a list of shots");
  if (!visuals->is_array() || visuals->size() > kMaxTakeVisuals) {
    return base::Fail("damaged: visuals is not a list of visuals");
  }
  std::set<std::string> names;
  for (const auto& s : *shots) {
    TakeShot ts;
    ts.sha256 = r.str(s, "sha256", 64);
    ts.bytes = r.integer(s, "bytes", 1, static_cast<int64_t>(kMaxShotBytes));
    ts.width = static_cast<int>(r.integer(s, "width", 1, kMaxShotSide));
    ts.height = static_cast<int>(r.integer(s, "height", 1, kMaxShotSide));
    if (!r.problem.empty()) return base::Fail("damaged shot: " + r.problem);
    // The side limits alone would allow 8192 x 8192 = 67,108,864 pixels; this caps the area at
    // 41,943,040, which 7680 x 4320 = 33,177,600 stays under.
    if (int64_t{ts.width} * ts.height > kMaxShotPixels) return base::Fail("damaged shot: too many pixels");
    // The name becomes a file name, so it must be plain hex. A repeated one is refused as well:
    // the writer lists each picture once and lets several visuals point to it.
    if (!isHex(ts.sha256, 64) || !names.insert(ts.sha256).second) return base::Fail("damaged shot: bad name");
    t.shots.push_back(std::move(ts));
  }
  for (const auto& v : *visuals) {
    TakeVisual tv;
    tv.action = static_cast<int>(r.integer(v, "action", 0, 1 << 20));
    // Bounded by the shots read above, which is why they are read first. With no shots the upper
    // limit is -1 and any index is refused, so later code can index shots directly.
    tv.shot = static_cast<int>(r.integer(v, "shot", 0, static_cast<int64_t>(t.shots.size()) - 1));
    tv.from = r.pnt(v, "from");
    tv.to = r.pnt(v, "to");
    tv.fromZoom = r.num(v, "from_zoom", 0, 100);
    tv.toZoom = r.num(v, "to_zoom", 0, 100);
    tv.fromFocus = r.pnt(v, "from_focus");
    tv.toFocus = r.pnt(v, "to_focus");
    tv.ripple = r.boolean(v, "ripple");
    tv.rippleAt = r.pnt(v, "ripple_at");
    tv.filmMs = r.integer(v, "film_ms", 0, INT64_MAX / 2);
    const json* h = r.field(v, "highlight");
    // h is null after an earlier problem; a JSON null means the visual has no highlight.
    if (h && !h->is_null()) {
      hl x;
      x.x = r.num(*h, "x", -kMaxCoord, kMaxCoord);
      x.y = r.num(*h, "y", -kMaxCoord, kMaxCoord);
      x.w = r.num(*h, "w", -kMaxCoord, kMaxCoord);
      x.h = r.num(*h, "h", -kMaxCoord, kMaxCoord);
      x.style = r.str(*h, "style", 64);
      x.color = r.str(*h, "color", 64);
      x.pad = r.num(*h, "pad", -kMaxCoord, kMaxCoord);
      tv.highlight = std::move(x);
    }
    if (!r.problem.empty()) return base::Fail("damaged visual: " + r.problem);
    // Action numbers must strictly rise: 0, 2, 5 passes, while 2, 2 or 5, 3 is refused. No action
    // can therefore have two visuals, and takeVisuals finds one answer for each.
    if (!t.visuals.empty() && tv.action <= t.visuals.back().action) {
      return base::Fail("damaged visual: actions out of order");
    }
    t.visuals.push_back(std::move(tv));
  }
  return t;
}

// ---- writing ----

TakeWriter::TakeWriter(const workspace::Root& ws, Take meta) : ws_(ws), take_(std::move(meta)) {
  // Version and creation time are set here whatever meta holds; the key and the descriptive fields
  // are kept as given.
  take_.version = kTakeVersion;
  take_.createdMs = nowMs();
  startMs_ = lastMs_ = steadyMs();
}

// Stores one visual and, if its picture is new, the screenshot file. Nothing is returned: the
// first failure is kept in err_, later calls then do nothing, and commit refuses.
void TakeWriter::add(const visual& v) {
  std::lock_guard lock(mu_);
  const int64_t now = steadyMs();
  // Time since the previous add, or since construction for the first. With a start at 1000, calls
  // at 1800 and 2500 record 800 and 700. The clock is read on entry, so the time spent writing a
  // screenshot counts towards the next visual.
  const int64_t took = now - lastMs_;
  lastMs_ = now;
  if (err_) return;
  auto fail = [&](const base::Error& e) { err_ = e; };
  if (!v.img.png || v.action < 0) return fail(base::Error("a visual without its screenshot or action"));
  // Done at the first visual, so a filming that fails before it leaves the workspace untouched.
  if (!dirMade_) {
    // The take's directory is ours: whatever else stands at its name (a link a cloned project
    // planted, a file) goes, so that nothing is written, or cleaned up, through it.
    auto own = [&](const std::string& parent, const std::string& name) -> base::Result<void> {
      auto entries = ws_.List(parent);
      if (!entries) return {};  // nothing there yet
      for (const auto& e : *entries) {
        if (e.name == name && !e.dir) TRY(ws_.RemoveTree(parent + "/" + name, 0));
      }
      return {};
    };
    const std::string takes = kTakesDir;
    // Splits "out/.takes" into "out" and ".takes". The takes directory is checked before the
    // key's, since looking below it would already go through a link standing in its place.
    const auto slash = takes.rfind('/');
    if (auto r = own(takes.substr(0, slash), takes.substr(slash + 1)); !r) return fail(r.error());
    if (auto r = own(takes, take_.key); !r) return fail(r.error());
    for (const std::string& d : {std::string(kTakesDir), takeDir(take_.key)}) {
      // Noted before MkdirAll, while it can still be seen which directories are missing;
      // afterwards the destructor could not tell its own from those that were there.
      if (!ws_.Stat(d)) dirsMade_.push_back(d);
    }
    if (auto r = ws_.MkdirAll(takeDir(take_.key)); !r) return fail(r.error());
    dirMade_ = true;
  }
  std::string sum = base::Sha256Hex(*v.img.png);
  int shot = -1;
  // Actions that leave the page looking the same give identical bytes and share one shot.
  for (size_t i = 0; i < take_.shots.size(); ++i) {
    if (take_.shots[i].sha256 == sum) shot = static_cast<int>(i);
  }
  if (shot < 0) {
    // A screenshot an earlier take of the key already holds is there, whole (its name is its hash).
    const std::string path = takeDir(take_.key) + "/" + sum + ".png";
    bool whole = false;
    if (auto there = ws_.OpenFileNoLinks(path)) {
      auto bytes = base::ReadAll(there->get(), path, v.img.png->size());
      // The bytes are compared, not just the name, so a cut or altered file is written again
      // instead of being trusted for its name.
      whole = bytes && *bytes == *v.img.png;
    }
    if (!whole) {
      auto w = ws_.WriteFile(path, *v.img.png);
      if (!w) return fail(w.error());
      // Only files written here are listed. One found whole belongs to an earlier take and must
      // survive if this filming fails.
      made_.push_back(path);
    }
    // Width and height are recorded as the visual states them. They must be the PNG's own, because
    // readShot compares them with the picture and refuses a mismatch.
    take_.shots.push_back({sum, static_cast<int64_t>(v.img.png->size()), v.img.w, v.img.h});
    shot = static_cast<int>(take_.shots.size()) - 1;
  }
  TakeVisual tv;
  tv.action = v.action;
  tv.shot = shot;
  tv.from = v.from;
  tv.to = v.to;
  tv.fromZoom = v.fromZoom;
  tv.toZoom = v.toZoom;
  tv.fromFocus = v.fromFocus;
  tv.toFocus = v.toFocus;
  tv.highlight = v.highlight;
  tv.ripple = v.ripple;
  tv.rippleAt = v.rippleAt;
  tv.filmMs = took;
  // Visuals keep the order of the calls, and parseTake accepts only rising action numbers, so
  // filming must hand them over in board order.
  take_.visuals.push_back(std::move(tv));
}

TakeWriter::~TakeWriter() {
  if (committed_) return;
  // Files go first, then directories from the innermost out, as a directory must be empty before
  // it can be removed. Results are dropped because a destructor has no way to report them.
  for (const auto& f : made_) (void)ws_.Remove(f);
  for (auto d = dirsMade_.rbegin(); d != dirsMade_.rend(); ++d) (void)ws_.RemoveDir(*d);
}

base::Result<void> TakeWriter::commit() {
  std::lock_guard lock(mu_);
  if (err_) return base::Fail(*err_);
  if (take_.visuals.empty()) return base::Fail("nothing filmed");
  take_.filmMs = steadyMs() - startMs_;
  const std::string dir = takeDir(take_.key);
  // Every screenshot was written by add before this point, so a manifest never names a file that
  // has yet to be written. If this write fails, committed_ stays false and the destructor clears
  // up.
  auto w = ws_.WriteFile(dir + "/" + kTakeManifest, takeManifest(take_));
  if (!w) {
    err_ = w.error();
    return w;
  }
  // Set before the cleanup below: from here the take is complete, and a leftover that cannot be
  // removed must not undo it.
  committed_ = true;
  // Screenshots of an earlier take of the same key that this one no longer names; nothing
  // else in the directory is touched.
  std::set<std::string> keep;
  for (const auto& s : take_.shots) keep.insert(s.sha256 + ".png");
  if (auto entries = ws_.List(dir)) {
    for (const auto& e : *entries) {
      // 64 hex digits plus ".png" make 68 characters, so the manifest and files of any other name
      // are passed over.
      bool shot = e.name.size() == 68 && e.name.ends_with(".png") && isHex(e.name.substr(0, 64), 64);
      if (shot && !keep.contains(e.name)) (void)ws_.Remove(dir + "/" + e.name);
    }
  }
  return {};
}

std::optional<base::Error> TakeWriter::error() const {
  std::lock_guard lock(mu_);
  return err_;
}

// ---- reading ----

base::Result<std::optional<Take>> findTake(const workspace::Root& ws, const std::string& key) {
  if (!isTakeKey(key)) return base::Fail("not a take key: " + base::Quote(key.substr(0, 64)));
  const std::string path = takeDir(key) + "/" + kTakeManifest;
  auto fd = ws.OpenFileNoLinks(path);
  if (!fd) {
    // Nothing there is no take; anything else there is one that cannot be used.
    const auto& m = fd.error().message();
    // Absence is recognised by the wording of the message, so this depends on the workspace layer
    // keeping the words "no such file"; listTakes relies on them too.
    if (m.find("no such file") != std::string::npos) return std::optional<Take>();
    return base::Fail("take " + key + ": " + m);
  }
  auto bytes = base::ReadAll(fd->get(), path, kMaxTakeManifest);
  if (!bytes) return base::Fail("take " + key + ": " + bytes.error().message());
  auto t = parseTake(*bytes);
  if (!t) return base::Fail("take " + key + ": " + t.error().message());
  // Catches a manifest copied or renamed into another key's directory: its hash still matches, but
  // its footage belongs to a different board.
  if (t->key != key) return base::Fail("take " + key + ": damaged: it names another key");
  return std::optional<Take>(std::move(*t));
}

base::Result<std::shared_ptr<const std::string>> readShot(const workspace::Root& ws, const Take& t, int shot) {
  if (shot < 0 || static_cast<size_t>(shot) >= t.shots.size()) return base::Fail("take " + t.key + ": no such shot");
  const TakeShot& s = t.shots[static_cast<size_t>(shot)];
  const std::string path = takeDir(t.key) + "/" + s.sha256 + ".png";
  auto fail = [&](const std::string& why) { return base::Fail("take " + t.key + ": screenshot " + s.sha256.substr(0, 12) + ": " + why); };
  auto fd = ws.OpenFileNoLinks(path);
  if (!fd) return fail(fd.error().message());
  // Reading is capped at the recorded size, which parseTake has already bounded by kMaxShotBytes.
  auto bytes = base::ReadAll(fd->get(), path, static_cast<size_t>(s.bytes));
  if (!bytes) return fail(bytes.error().message());
  if (static_cast<int64_t>(bytes->size()) != s.bytes) return fail("damaged: truncated");
  if (base::Sha256Hex(*bytes) != s.sha256) return fail("damaged: does not match its hash");
  // takeVisuals hands out the manifest's sizes before any picture is opened, so the PNG must
  // really have them or overlays would be scaled wrongly.
  auto size = image::PNGSize(*bytes);
  if (!size || size->first != s.width || size->second != s.height) return fail("damaged: not the picture recorded");
  return std::make_shared<const std::string>(std::move(*bytes));
}

base::Result<std::vector<visual>> takeVisuals(const Take& t, const storyboard::Storyboard& sb, const PlanResult& plan,
                                              std::vector<int>* shotOf) {
  // Puts the actions of all scenes in one list, the numbering that steps and footage share: after
  // a first scene of two actions, the second scene starts at index 2. The pointers refer into sb.
  std::vector<const storyboard::Action*> actions;
  for (const auto& scene : sb.Scenes) {
    for (const auto& a : scene.Actions) actions.push_back(&a);
  }
  std::unordered_map<int, const TakeVisual*> byAction;
  for (const auto& v : t.visuals) byAction.emplace(v.action, &v);
  std::vector<visual> out;
  if (shotOf) shotOf->clear();
  for (const auto& step : plan.Steps) {
    auto it = byAction.find(static_cast<int>(step.Index));
    if (it == byAction.end() || step.Index < 0 || static_cast<size_t>(step.Index) >= actions.size()) {
      // Counted from 1 in the message, while Index counts from 0.
      return base::Fail("take " + t.key + " has no footage of action " + std::to_string(step.Index + 1));
    }
    const TakeVisual& tv = *it->second;
    const TakeShot& s = t.shots[static_cast<size_t>(tv.shot)];
    visual v;
    // Only the size is set and png stays null; a caller that needs the picture passes the matching
    // shotOf entry to readShot.
    v.img.w = s.width;
    v.img.h = s.height;
    // Times come from the plan, not the footage, so the same take can serve a plan with different
    // timing.
    v.start = static_cast<int>(step.StartMs);
    v.end = static_cast<int>(step.EndMs);
    v.from = tv.from;
    v.to = tv.to;
    v.fromZoom = tv.fromZoom;
    v.toZoom = tv.toZoom;
    v.fromFocus = tv.fromFocus;
    v.toFocus = tv.toFocus;
    v.easing = actions[static_cast<size_t>(step.Index)]->Easing;
    v.highlight = tv.highlight;
    v.ripple = tv.ripple;
    v.rippleAt = tv.rippleAt;
    v.action = tv.action;
    out.push_back(std::move(v));
    // Kept parallel to the result: entry i is the shot of visual i. After a failure it may be
    // partly filled.
    if (shotOf) shotOf->push_back(tv.shot);
  }
  return out;
}

base::Result<std::vector<TakeEntry>> listTakes(const workspace::Root& ws) {
  std::vector<TakeEntry> out;
  auto entries = ws.List(kTakesDir);
  if (!entries) {
    // A workspace without a takes directory has an empty list, which is not an error.
    if (entries.error().message().find("no such file") != std::string::npos) return out;
    return base::Fail(entries.error());
  }
  constexpr size_t kMostListed = 10000;
  for (const auto& e : *entries) {
    if (out.size() >= kMostListed) break;
    TakeEntry te;
    te.key = e.name;
    // Entries that cannot be used are still listed, with the reason, so one bad take does not hide
    // the others.
    if (!isTakeKey(e.name)) {
      te.problem = "not a take";
    } else if (!e.dir) {
      te.problem = "not a directory";
    } else {
      auto t = findTake(ws, e.name);
      if (!t) {
        te.problem = t.error().message();
      } else if (!*t) {
        te.problem = "no manifest (filming did not finish)";
      } else {
        te.take = std::move(**t);
        te.bytes = 0;
        // Adds up the sizes the manifest records; no screenshot is opened, so a missing or damaged
        // one shows only when readShot is called.
        for (const auto& s : te.take->shots) te.bytes += s.bytes;
      }
    }
    out.push_back(std::move(te));
  }
  // Sorted after the cap was applied, so with more than 10000 entries the ones listed are the
  // first the directory gave, not the lowest keys.
  std::sort(out.begin(), out.end(), [](const TakeEntry& a, const TakeEntry& b) { return a.key < b.key; });
  return out;
}

base::Result<void> removeTake(const workspace::Root& ws, const std::string& key) {
  // Looser than isTakeKey on purpose of use: foreign entries that listTakes reports can be removed
  // by name too. The name must still be a single path component, or the removal would reach
  // outside the takes directory.
  if (key.empty() || key.find('/') != std::string::npos || key == "." || key == "..") {
    return base::Fail("not a take: " + base::Quote(key.substr(0, 64)));
  }
  return ws.RemoveTree(std::string(kTakesDir) + "/" + key, 2);
}

}  // namespace engine
