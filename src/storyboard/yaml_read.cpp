// Strict YAML reading. yaml-cpp's parser feeds our own event handler, which builds a small
// tree that keeps what a strict decoder needs (lines, quoted vs plain, repeated keys) and
// counts nodes as aliases expand, so an alias bomb is refused before anything is walked.
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <memory>
#include <sstream>
#include <unordered_map>

#include "base/strings.h"
#include "storyboard/fields.h"
#include "storyboard/storyboard.h"
#include "storyboard/yaml_internal.h"

namespace storyboard {
namespace yamlin {

namespace {

// Real storyboards (at most 500 actions of a few dozen nodes each) stay far below this.
constexpr int64_t kMaxNodes = 1'000'000;
// Text counts as well: one long string aliased many times is a bomb of its own.
constexpr int64_t kMaxBytes = 64ll << 20;
// The decoders recurse once per level, so this limit also bounds the call stack.
constexpr size_t kMaxDepth = 200;

// One value of the document. An alias shares the node it refers to instead of copying it, so a
// node can have several parents; the three totals are kept as if each alias were a full copy.
struct Node {
  enum Kind { Null, Scalar, Seq, Map };
  Kind kind = Null;
  int line = 0;     // 1-based
  std::string tag;  // "?" plain, "!" quoted, else an explicit tag
  std::string value;
  std::vector<std::shared_ptr<Node>> items;  // a mapping holds key, value, key, value...
  int64_t weight = 1;                        // nodes in this subtree with aliases expanded
  int64_t bytes = 0;                         // scalar bytes in this subtree with aliases expanded
  size_t height = 1;                         // levels in this subtree with aliases expanded
  // False from a collection's start event until its end event; while it is false the totals are
  // incomplete.
  bool done = false;
};
using NodeP = std::shared_ptr<Node>;

// Thrown by the builder and the decoders and caught in decodeDocument. It does not derive from
// std::exception and so needs a handler of its own.
struct Failure {
  int line;  // 0: none
  std::string msg;
};

// yaml-cpp counts lines from 0.
int lineOf(const YAML::Mark& m) { return m.is_null() ? 0 : m.line + 1; }

// Turns parser events into the node tree. A start event opens a node and pushes it, values attach
// to the top of the stack, and an end event pops the node and adds its totals to its parent. A
// value that arrives with an empty stack is the root.
class Builder : public YAML::EventHandler {
 public:
  NodeP root;

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark& m, YAML::anchor_t a) override { leaf(m, a, Node::Null, "", ""); }
  void OnScalar(const YAML::Mark& m, const std::string& tag, YAML::anchor_t a, const std::string& v) override {
    leaf(m, a, Node::Scalar, tag, v);
  }
  void OnAlias(const YAML::Mark& m, YAML::anchor_t a) override {
    auto it = anchors_.find(a);
    if (it == anchors_.end()) throw Failure{lineOf(m), "unknown anchor"};
    // In "&a [*a]" the alias arrives while its list is still open. Accepting it would make a
    // cycle, and the decoders would never return.
    if (!it->second->done) throw Failure{lineOf(m), "anchor value contains itself"};
    // The subtree is paid for again at each use. Lists of ten aliases stacked on a list of ten
    // scalars weigh 11, 111, 1,111 and so on; the sixth would weigh 1,111,111 and is refused while
    // it is being read.
    spend(it->second->weight, it->second->bytes, m);
    // An alias brings its whole subtree: a chain of aliases nests as deep as it is long.
    if (stack_.size() + it->second->height > kMaxDepth) throw Failure{lineOf(m), "document nested too deeply"};
    attach(it->second);
  }
  void OnSequenceStart(const YAML::Mark& m, const std::string& tag, YAML::anchor_t a,
                       YAML::EmitterStyle::value) override {
    open(m, a, Node::Seq, tag);
  }
  void OnSequenceEnd() override { close(); }
  void OnMapStart(const YAML::Mark& m, const std::string& tag, YAML::anchor_t a, YAML::EmitterStyle::value) override {
    open(m, a, Node::Map, tag);
  }
  void OnMapEnd() override { close(); }

 private:
  std::vector<NodeP> stack_;
  std::unordered_map<YAML::anchor_t, NodeP> anchors_;
  int64_t total_ = 0;
  int64_t totalBytes_ = 0;

  // Charged before a node is stored. The sums cannot overflow: the total is within its limit
  // before each call, and an aliased subtree has already been paid for once, so it adds at most
  // that limit again.
  void spend(int64_t nodes, int64_t bytes, const YAML::Mark& m) {
    total_ += nodes;
    totalBytes_ += bytes;
    if (total_ > kMaxNodes)
      throw Failure{lineOf(m), "document too large (more than " + std::to_string(kMaxNodes) +
                                   " nodes once aliases are expanded)"};
    if (totalBytes_ > kMaxBytes)
      throw Failure{lineOf(m), "document too large (more than " + std::to_string(kMaxBytes >> 20) +
                                   " MiB of text once aliases are expanded)"};
  }
  NodeP make(const YAML::Mark& m, YAML::anchor_t a, Node::Kind k, const std::string& tag, int64_t bytes = 0) {
    spend(1, bytes, m);
    auto n = std::make_shared<Node>();
    n->kind = k;
    n->line = lineOf(m);
    n->tag = tag;
    n->bytes = bytes;
    // Registered while the node is still open, so that an alias inside it is found and recognised
    // as a loop. yaml-cpp passes 0 when there is no anchor.
    if (a) anchors_[a] = n;
    return n;
  }
  // Finished nodes (scalars and aliases) add their totals to the parent at once. A collection just
  // opened has none yet, so close adds them; adding here too would count it twice.
  void attach(const NodeP& n) {
    if (stack_.empty()) {
      root = n;
    } else if (n->done) {
      stack_.back()->items.push_back(n);
      stack_.back()->weight += n->weight;
      stack_.back()->bytes += n->bytes;
      stack_.back()->height = std::max(stack_.back()->height, n->height + 1);
    } else {
      stack_.back()->items.push_back(n);
    }
  }
  void leaf(const YAML::Mark& m, YAML::anchor_t a, Node::Kind k, const std::string& tag, const std::string& v) {
    NodeP n = make(m, a, k, tag, static_cast<int64_t>(v.size()));
    n->value = v;
    // Set before attach, which otherwise would leave the scalar out of the parent's totals.
    n->done = true;
    attach(n);
  }
  void open(const YAML::Mark& m, YAML::anchor_t a, Node::Kind k, const std::string& tag) {
    // With 200 collections open, the next one is refused.
    if (stack_.size() >= kMaxDepth) throw Failure{lineOf(m), "document nested too deeply"};
    NodeP n = make(m, a, k, tag);
    // Attached before the push, while the top of the stack is still the parent.
    attach(n);
    stack_.push_back(n);
  }
  // The node already hangs in its parent's items; only its final weight, bytes and height are
  // passed up. For "[a, b]" these are weight 3, 2 bytes and height 2.
  void close() {
    NodeP n = stack_.back();
    stack_.pop_back();
    n->done = true;
    if (!stack_.empty()) {
      stack_.back()->weight += n->weight;
      stack_.back()->bytes += n->bytes;
      stack_.back()->height = std::max(stack_.back()->height, n->height + 1);
    }
  }
};

// ---- scalar resolution (YAML 1.2 core schema, as Go's YAML reader reads it) ----

enum class SKind { Null, Bool, Int, Float, String };
// Only the member that matches `kind` has meaning. For String the text stays in the node.
struct Resolved {
  SKind kind = SKind::String;
  bool b = false;
  int64_t i = 0;
  double f = 0;
};

// The long form of the "!!" tags, so "!!int" arrives as this prefix followed by "int".
const std::string kTagPrefix = "tag:yaml.org,2002:";

bool isNullText(const std::string& s) { return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL"; }

// Reads a whole text as an integer or gives nothing. "0x1F" is 31, "017" is octal 15 and "1_000"
// is 1000; a lone "0" is too short for a prefix and stays decimal.
std::optional<int64_t> parseInt(std::string s) {
  bool neg = false;
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  int base = 10;
  if (s.size() - i >= 2 && s[i] == '0') {
    char p = s[i + 1];
    if (p == 'x' || p == 'X') base = 16, i += 2;
    else if (p == 'o' || p == 'O') base = 8, i += 2;
    else if (p == 'b' || p == 'B') base = 2, i += 2;
    else base = 8, i += 1;
  }
  std::string digits;
  bool prevDigit = base != 10;  // an underscore may follow a base prefix
  for (; i < s.size(); i++) {
    char c = s[i];
    if (c == '_') {
      // An underscore needs a digit or a base prefix before it, so "_1" and "1__0" are not
      // integers.
      if (!prevDigit) return std::nullopt;
      prevDigit = false;
      continue;
    }
    digits += c;
    prevDigit = true;
  }
  // Refuses a bare prefix such as "0x" and a trailing underscore as in "1_".
  if (digits.empty() || !prevDigit) return std::nullopt;
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, base);
  // Stopping early means a character outside the base, as in "12px" or "09".
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  // The negative side reaches one further: -9223372036854775808 is accepted, its positive twin is
  // not.
  const uint64_t limit = neg ? uint64_t(std::numeric_limits<int64_t>::max()) + 1 : std::numeric_limits<int64_t>::max();
  if (v > limit) return std::nullopt;
  // Negated as unsigned, because negating the smallest int64_t as a signed number would overflow.
  return neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

// [-+]? ( \.[0-9]+ | [0-9]+ (\.[0-9]*)? ) ([eE][-+]?[0-9]+)?
bool floatSyntax(std::string_view s) {
  size_t i = 0;
  // Steps over a run of digits and returns how many there were; zero is an error wherever a digit
  // is required.
  auto digits = [&] {
    size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') i++;
    return i - start;
  };
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) i++;
  if (i < s.size() && s[i] == '.') {
    i++;
    if (digits() == 0) return false;
  } else {
    if (digits() == 0) return false;
    if (i < s.size() && s[i] == '.') {
      i++;
      // The count is ignored, since "1." is a number; a lone "." has already failed.
      digits();
    }
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    i++;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) i++;
    if (digits() == 0) return false;
  }
  return i == s.size();
}

std::optional<double> parseFloat(const std::string& s) {
  if (s == ".inf" || s == ".Inf" || s == ".INF" || s == "+.inf" || s == "+.Inf" || s == "+.INF")
    return std::numeric_limits<double>::infinity();
  if (s == "-.inf" || s == "-.Inf" || s == "-.INF") return -std::numeric_limits<double>::infinity();
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return std::numeric_limits<double>::quiet_NaN();
  // Checked first because from_chars also accepts words such as "inf" and "nan", which have to
  // stay strings here.
  if (!floatSyntax(s)) return std::nullopt;
  // from_chars takes no leading plus. s[0] exists, as floatSyntax refuses an empty text.
  std::string t = s[0] == '+' ? s.substr(1) : s;
  double d = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), d);
  if (end != t.data() + t.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) d = std::strtod(t.c_str(), nullptr);  // ±inf or 0, as C reads it
  return d;
}

// Words such as "yes" and "off" stay strings here; readBool takes them where a boolean is wanted.
std::optional<bool> parseBool(const std::string& s) {
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  return std::nullopt;
}

// Tries null, boolean, integer and decimal in that order, and what fits none is a string. "08" is
// no octal number, so it falls through to the decimal 8.0, which an integer field still takes as
// 8.
Resolved resolvePlain(const std::string& s) {
  Resolved r;
  if (isNullText(s)) {
    r.kind = SKind::Null;
  } else if (auto b = parseBool(s)) {
    r.kind = SKind::Bool, r.b = *b;
  } else if (auto i = parseInt(s)) {
    r.kind = SKind::Int, r.i = *i;
  } else if (auto f = parseFloat(s)) {
    r.kind = SKind::Float, r.f = *f;
  }
  return r;
}

Failure kindError(const Node& n, const std::string& path, const char* want);

// Applies the tag on top of the plain rules. A tag that names a type must match the text or an
// error is thrown; any other tag changes nothing.
Resolved resolve(const Node& n, const std::string& path) {
  if (n.kind == Node::Null) return Resolved{SKind::Null};
  // Quoted text is always a string, so an integer field refuses "30" in quotes.
  if (n.tag == "!" || n.tag == kTagPrefix + "str") return Resolved{};
  Resolved r = resolvePlain(n.value);
  auto need = [&](SKind k, const char* want) {
    if (r.kind != k) throw kindError(n, path, want);
  };
  if (n.tag == kTagPrefix + "int") need(SKind::Int, "an integer");
  else if (n.tag == kTagPrefix + "float") {
    // A whole number satisfies the float tag: "!!float 3" gives 3.0.
    if (r.kind == SKind::Int) r = Resolved{SKind::Float, false, 0, static_cast<double>(r.i)};
    need(SKind::Float, "a decimal");
  } else if (n.tag == kTagPrefix + "bool") need(SKind::Bool, "a boolean");
  else if (n.tag == kTagPrefix + "null") r = Resolved{SKind::Null};
  return r;
}

std::string describe(const Node& n) {
  switch (n.kind) {
    case Node::Null: return "null";
    case Node::Seq: return "a sequence";
    case Node::Map: return "a mapping";
    case Node::Scalar: break;
  }
  // Cut to 40 bytes to keep error messages short.
  std::string v = n.value.size() > 40 ? n.value.substr(0, 40) + "..." : n.value;
  return base::Quote(v);
}

std::string pathName(const std::string& path) { return path.empty() ? "the document" : path; }

// Builds the error without throwing it, so callers write `throw kindError(...)`.
Failure kindError(const Node& n, const std::string& path, const char* want) {
  return Failure{n.line, "cannot use " + describe(n) + " as " + want + " for " + pathName(path)};
}

std::string child(const std::string& path, const std::string& key) { return path.empty() ? key : path + "." + key; }

// ---- mappings: explicit pairs, repeated keys refused, "<<" merge keys honoured ----

struct Pair {
  std::string key;
  // Both pointers borrow from the tree held by the Builder, so a Pair must not outlive it.
  const Node* keyNode;
  const Node* value;
};

// A quoted "<<" is an ordinary key.
bool isMergeKey(const Node& k) {
  return k.kind == Node::Scalar && ((k.tag == "?" && k.value == "<<") || k.tag == kTagPrefix + "merge");
}

// Lists a mapping's own pairs first and the merged ones after them, wherever "<<" stood. A key
// already present wins over a merged one: {<<: {a: 1, b: 2}, a: 3} gives a = 3 and b = 2. Sources
// are collected by this same function, so they may hold merge keys themselves.
std::vector<Pair> collectPairs(const Node& m, const std::string& path) {
  std::vector<Pair> out;
  std::unordered_map<std::string, int> seen;  // key -> line
  std::vector<const Node*> merges;
  for (size_t i = 0; i + 1 < m.items.size(); i += 2) {
    const Node& k = *m.items[i];
    if (isMergeKey(k)) {
      merges.push_back(m.items[i + 1].get());
      continue;
    }
    if (k.kind == Node::Seq || k.kind == Node::Map)
      throw Failure{k.line, "mapping keys must be scalars in " + pathName(path)};
    // Keys are compared as text: 1 and "1" are the same key, and a null key equals an empty one.
    std::string key = k.kind == Node::Null ? "" : k.value;
    auto [it, fresh] = seen.emplace(key, k.line);
    if (!fresh)
      throw Failure{k.line, "mapping key " + base::Quote(key) + " already defined at line " +
                                std::to_string(it->second)};
    out.push_back(Pair{key, &k, m.items[i + 1].get()});
  }
  auto mergeOne = [&](const Node& src) {
    if (src.kind != Node::Map) throw Failure{src.line, "merge value must be a mapping in " + pathName(path)};
    for (const Pair& p : collectPairs(src, path)) {
      // A repeat is an error among a mapping's own keys but is skipped here, since overriding is
      // what a merge is for.
      if (seen.emplace(p.key, p.keyNode->line).second) out.push_back(p);
    }
  };
  for (const Node* mv : merges) {
    if (mv->kind == Node::Seq) {
      // With a list of sources, the earlier one wins.
      for (const auto& e : mv->items) mergeOne(*e);
    } else {
      mergeOne(*mv);
    }
  }
  return out;
}

// ---- decoding into the records ----

void decodeInto(const Node& n, const std::string& path, int64_t& out);
void decodeInto(const Node& n, const std::string& path, double& out);
void decodeInto(const Node& n, const std::string& path, bool& out);
void decodeInto(const Node& n, const std::string& path, Flag& out);
void decodeInto(const Node& n, const std::string& path, std::string& out);
void decodeInto(const Node& n, const std::string& path, std::vector<std::string>& out);
void decodeInto(const Node& n, const std::string& path, std::map<std::string, std::string>& out);
void decodeInto(const Node& n, const std::string& path, Text& out);
// The plain functions above win over these templates in overload resolution, so string lists, Flag
// and Text are not taken for records; a list of records picks this one over the general form
// below.
template <class R> void decodeInto(const Node& n, const std::string& path, std::vector<R>& out);
template <class R> void decodeInto(const Node& n, const std::string& path, R& out);

// The visitor that matches one pair against a record's fields. The field with the same key is
// decoded through the overload for its type, and `found` tells the caller whether the key was
// known.
struct OneField {
  const Pair& pair;
  const std::string& path;
  bool found = false;
  template <class F> void operator()(const char* key, F& f, bool) {
    if (found || pair.key != key) return;
    found = true;
    decodeInto(*pair.value, child(path, key), f);
  }
};

template <class R> void decodeInto(const Node& n, const std::string& path, R& out) {
  // A null leaves the record as it was, unlike the scalars, lists and maps below, which are reset.
  if (n.kind == Node::Null) return;
  if (n.kind != Node::Map) throw kindError(n, path, "a mapping");
  for (const Pair& p : collectPairs(n, path)) {
    OneField one{p, path};
    fields::visit(one, out);
    if (!one.found) throw Failure{p.keyNode->line, "unknown key " + base::Quote(p.key) + " in " + pathName(path)};
  }
}

template <class R> void decodeInto(const Node& n, const std::string& path, std::vector<R>& out) {
  // Cleared before the resize so that each record starts from its defaults and keeps nothing from
  // earlier elements.
  out.clear();
  if (n.kind == Node::Null) return;
  if (n.kind != Node::Seq) throw kindError(n, path, "a sequence");
  out.resize(n.items.size());
  for (size_t i = 0; i < n.items.size(); i++) decodeInto(*n.items[i], path + "[" + std::to_string(i) + "]", out[i]);
}

void decodeInto(const Node& n, const std::string& path, int64_t& out) {
  if (n.kind != Node::Null && n.kind != Node::Scalar) throw kindError(n, path, "an integer");
  Resolved r = resolve(n, path);
  switch (r.kind) {
    case SKind::Null: out = 0; return;
    case SKind::Int: out = r.i; return;
    case SKind::Float:
      // A whole decimal (30.0) is taken; a fraction is not an integer.
      if (std::trunc(r.f) == r.f && std::fabs(r.f) < 9.2e18) {
        // The cast is defined: 9.2e18 lies just below 2^63, NaN fails the comparison with itself,
        // and infinity fails the size test.
        out = static_cast<int64_t>(r.f);
        return;
      }
      break;
    default: break;
  }
  throw kindError(n, path, "an integer");
}

void decodeInto(const Node& n, const std::string& path, double& out) {
  if (n.kind != Node::Null && n.kind != Node::Scalar) throw kindError(n, path, "a decimal");
  Resolved r = resolve(n, path);
  switch (r.kind) {
    case SKind::Null: out = 0; return;
    case SKind::Int: out = static_cast<double>(r.i); return;
    case SKind::Float: out = r.f; return;
    default: throw kindError(n, path, "a decimal");
  }
}

// Gives no value for null, which lets a Flag tell "not set" from false.
std::optional<bool> readBool(const Node& n, const std::string& path) {
  if (n.kind != Node::Null && n.kind != Node::Scalar) throw kindError(n, path, "a boolean");
  Resolved r = resolve(n, path);
  if (r.kind == SKind::Null) return std::nullopt;
  if (r.kind == SKind::Bool) return r.b;
  if (r.kind == SKind::String) {
    // The older YAML words, accepted where a boolean is expected.
    const std::string& s = n.value;
    if (s == "y" || s == "Y" || s == "yes" || s == "Yes" || s == "YES" || s == "on" || s == "On" || s == "ON")
      return true;
    if (s == "n" || s == "N" || s == "no" || s == "No" || s == "NO" || s == "off" || s == "Off" || s == "OFF")
      return false;
  }
  throw kindError(n, path, "a boolean");
}

// A plain bool has no unset state, so null becomes false.
void decodeInto(const Node& n, const std::string& path, bool& out) { out = readBool(n, path).value_or(false); }
void decodeInto(const Node& n, const std::string& path, Flag& out) { out = readBool(n, path); }

void decodeInto(const Node& n, const std::string& path, std::string& out) {
  if (n.kind == Node::Null) {
    out.clear();
    return;
  }
  if (n.kind != Node::Scalar) throw kindError(n, path, "a string");
  // Taken as written without resolving it, so an unquoted 1.10 stays "1.10" and does not become
  // 1.1.
  out = n.value;
}

void decodeInto(const Node& n, const std::string& path, std::vector<std::string>& out) {
  out.clear();
  if (n.kind == Node::Null) return;
  if (n.kind != Node::Seq) throw kindError(n, path, "a sequence");
  out.resize(n.items.size());
  for (size_t i = 0; i < n.items.size(); i++) decodeInto(*n.items[i], path + "[" + std::to_string(i) + "]", out[i]);
}

void decodeInto(const Node& n, const std::string& path, std::map<std::string, std::string>& out) {
  out.clear();
  if (n.kind == Node::Null) return;
  if (n.kind != Node::Map) throw kindError(n, path, "a mapping");
  // A null value is stored as an empty string under its key.
  for (const Pair& p : collectPairs(n, path)) decodeInto(*p.value, child(path, p.key), out[p.key]);
}

// Converts free-form content to JSON, with types taken from the scalar rules above. `stringKeys`
// concerns the outermost mapping only, so nested calls pass null.
base::json::Sorted toValue(const Node& n, const std::string& path, bool* stringKeys) {
  switch (n.kind) {
    case Node::Null:
      return nullptr;
    case Node::Scalar: {
      Resolved r = resolve(n, path);
      switch (r.kind) {
        case SKind::Null: return nullptr;
        case SKind::Bool: return r.b;
        case SKind::Int: return r.i;
        case SKind::Float: return r.f;
        case SKind::String: return n.value;
      }
      return nullptr;
    }
    case Node::Seq: {
      base::json::Sorted a = base::json::Sorted::array();
      for (size_t i = 0; i < n.items.size(); i++)
        a.push_back(toValue(*n.items[i], path + "[" + std::to_string(i) + "]", nullptr));
      return a;
    }
    case Node::Map: {
      base::json::Sorted o = base::json::Sorted::object();
      for (const Pair& p : collectPairs(n, path)) {
        // A key such as 1 or true clears the flag, but the entry is still stored under the key's
        // text.
        if (stringKeys && resolve(*p.keyNode, path).kind != SKind::String) *stringKeys = false;
        o[p.key] = toValue(*p.value, child(path, p.key), nullptr);
      }
      return o;
    }
  }
  return nullptr;
}

void decodeInto(const Node& n, const std::string& path, Text& out) {
  // Set first, as toValue can only clear it.
  out.StringKeys = true;
  out.Value = toValue(n, path, &out.StringKeys);
}

bool emptyValue(const NodeP& n) {
  if (!n) return true;
  switch (n->kind) {
    case Node::Null: return true;
    case Node::Scalar: return n->value.empty();
    default: return n->items.empty();
  }
}

base::Error yamlError(int line, const std::string& msg) {
  if (line > 0) return base::Error("yaml: line " + std::to_string(line) + ": " + msg);
  return base::Error("yaml: " + msg);
}

}  // namespace

bool plainIsString(const std::string& s) { return resolvePlain(s).kind == SKind::String; }

// Decodes the first document into the records and turns whatever is thrown on the way into an
// error with a line number where one is known.
base::Result<Storyboard> decodeDocument(std::string_view data) {
  std::istringstream in{std::string(data)};
  // The parser reads from `in` and keeps its position, so the same object goes on to the second
  // document below.
  YAML::Parser parser(in);
  Storyboard sb;
  try {
    Builder b;
    if (!parser.HandleNextDocument(b)) return base::Fail("EOF");
    // Without a root, the storyboard keeps its initial values.
    if (b.root) decodeInto(*b.root, "", sb);
  } catch (const Failure& f) {
    return base::Fail(yamlError(f.line, f.msg));
  } catch (const YAML::Exception& e) {
    return base::Fail(yamlError(lineOf(e.mark), e.msg));
  } catch (const std::exception& e) {
    return base::Fail(yamlError(0, e.what()));
  }
  // A second document only counts when it holds something.
  try {
    // A fresh Builder, so the node and byte totals start again from zero.
    Builder b;
    if (parser.HandleNextDocument(b) && !emptyValue(b.root)) return base::Fail("trailing document");
  } catch (...) {
  }
  return sb;
}

}  // namespace yamlin

base::Result<Storyboard> Parse(std::string_view data) {
  auto sb = yamlin::decodeDocument(data);
  if (!sb) return base::Fail(base::Wrapf(sb.error(), "parse frim.yaml: "));
  // Runs only after a successful decode, so that it fills in what the document left out.
  ApplyDefaults(*sb);
  return sb;
}

}  // namespace storyboard
