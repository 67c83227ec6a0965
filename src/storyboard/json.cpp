// The JSON form of the storyboard, exchanged with the studio and the tool server under the
// same keys as the YAML. Every field is written; absent flags and text and empty lists and
// maps are null.
#include <cmath>

#include "storyboard/fields.h"
#include "storyboard/storyboard.h"

namespace storyboard {

namespace {

using Ordered = base::json::Ordered;
using Sorted = base::json::Sorted;

// Converts storyboards to and from JSON by running two visitors over the shared field tables.
// JsonWriter builds an ordered object, recursing through value for lists and nested records.
// JsonReader looks up each table key and calls the read overload for the field's type, passing
// along a path that names the place in the document. A value of the wrong type throws Mismatch,
// which FromJSON catches and turns into an error result, so the exception does not leave the
// reader.
Ordered toOrdered(const Sorted& v) {
  // Sorted keeps object keys in order, so the copy lists map entries sorted by key.
  if (v.is_object()) {
    Ordered o = Ordered::object();
    for (auto it = v.begin(); it != v.end(); ++it) o[it.key()] = toOrdered(it.value());
    return o;
  }
  if (v.is_array()) {
    Ordered a = Ordered::array();
    for (const auto& e : v) a.push_back(toOrdered(e));
    return a;
  }
  switch (v.type()) {
    case nlohmann::json::value_t::string: return v.get<std::string>();
    case nlohmann::json::value_t::boolean: return v.get<bool>();
    case nlohmann::json::value_t::number_integer: return v.get<int64_t>();
    // Kept apart from the signed case so that values above INT64_MAX are copied unchanged.
    case nlohmann::json::value_t::number_unsigned: return v.get<uint64_t>();
    case nlohmann::json::value_t::number_float: return v.get<double>();
    default: return nullptr;
  }
}

struct JsonWriter {
  Ordered out = Ordered::object();

  // The omit flag is unused here, which is why zero fields appear in the JSON too.
  template <class F> void operator()(const char* k, const F& f, bool) { out[k] = value(f); }

  static Ordered value(const std::string& s) { return s; }
  static Ordered value(int64_t i) { return i; }
  static Ordered value(double d) { return d; }
  static Ordered value(bool b) { return b; }
  // Three states survive: true, false and null for unset.
  static Ordered value(const Flag& f) { return f ? Ordered(*f) : Ordered(nullptr); }
  static Ordered value(const Text& t) { return toOrdered(t.Value); }
  static Ordered value(const std::map<std::string, std::string>& m) {
    if (m.empty()) return nullptr;
    Ordered o = Ordered::object();
    for (const auto& [k, v] : m) o[k] = v;
    return o;
  }
  template <class T> static Ordered value(const std::vector<T>& l) {
    if (l.empty()) return nullptr;
    Ordered a = Ordered::array();
    for (const auto& e : l) a.push_back(value(e));
    return a;
  }
  // Catches the types without an overload above, which must be records with a visit table. Each
  // nested record gets its own writer and so its own object.
  template <class R> static Ordered value(const R& r) {
    JsonWriter w;
    fields::visitConst(w, r);
    // A member is not moved implicitly on return; without std::move the whole subtree would be
    // copied.
    return std::move(w.out);
  }
};

// ---- reading ----

struct Mismatch {
  std::string path;
  std::string want;
  std::string got;
};

// Numbers include their value, as in "number 3.5", because an integer mismatch may concern a value
// that is itself a number.
std::string typeName(const Sorted& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::string: return "string";
    case nlohmann::json::value_t::boolean: return "boolean";
    case nlohmann::json::value_t::object: return "object";
    case nlohmann::json::value_t::array: return "array";
    case nlohmann::json::value_t::null: return "null";
    default: return "number " + v.dump();
  }
}

// The root path is empty, so its children carry no leading dot: "output" first, then "output.fps".
std::string childPath(const std::string& path, const std::string& k) { return path.empty() ? k : path + "." + k; }

// These declarations must come before JsonReader: its template call picks among them, and lists
// and records read each other recursively.
void read(const Sorted& v, const std::string& path, std::string& out);
void read(const Sorted& v, const std::string& path, int64_t& out);
void read(const Sorted& v, const std::string& path, double& out);
void read(const Sorted& v, const std::string& path, bool& out);
void read(const Sorted& v, const std::string& path, Flag& out);
void read(const Sorted& v, const std::string& path, Text& out);
void read(const Sorted& v, const std::string& path, std::map<std::string, std::string>& out);
template <class T> void read(const Sorted& v, const std::string& path, std::vector<T>& out);
template <class R> void read(const Sorted& v, const std::string& path, R& out);

struct JsonReader {
  const Sorted& obj;
  const std::string& path;
  // A missing key leaves the field at its current value. Keys that are not in the table are never
  // looked up, so they are ignored without an error.
  template <class F> void operator()(const char* k, F& f, bool) {
    auto it = obj.find(k);
    if (it != obj.end()) read(*it, childPath(path, k), f);
  }
};

void read(const Sorted& v, const std::string& path, std::string& out) {
  // Null counts as not given and keeps the current value, as in most of the overloads below.
  if (v.is_null()) return;
  if (!v.is_string()) throw Mismatch{path, "string", typeName(v)};
  out = v.get<std::string>();
}
void read(const Sorted& v, const std::string& path, int64_t& out) {
  if (v.is_null()) return;
  if (v.is_number_integer()) {
    // is_number_integer also holds for unsigned values; without this check 9223372036854775808
    // would wrap to a negative number.
    if (v.is_number_unsigned() && v.get<uint64_t>() > uint64_t(INT64_MAX)) throw Mismatch{path, "integer", typeName(v)};
    out = v.get<int64_t>();
    return;
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    // Whole floats are accepted: 30.0 becomes 30, while 30.5 is a mismatch. The bound lies just
    // below 2^63, which keeps the cast defined and also rejects infinity.
    if (std::trunc(d) == d && std::fabs(d) < 9.2e18) {
      out = static_cast<int64_t>(d);
      return;
    }
  }
  throw Mismatch{path, "integer", typeName(v)};
}
void read(const Sorted& v, const std::string& path, double& out) {
  if (v.is_null()) return;
  if (!v.is_number()) throw Mismatch{path, "number", typeName(v)};
  out = v.get<double>();
}
void read(const Sorted& v, const std::string& path, bool& out) {
  if (v.is_null()) return;
  if (!v.is_boolean()) throw Mismatch{path, "boolean", typeName(v)};
  out = v.get<bool>();
}
void read(const Sorted& v, const std::string& path, Flag& out) {
  // Unlike the other scalars, null clears the flag, since unset is a value of its own here.
  if (v.is_null()) {
    out.reset();
    return;
  }
  if (!v.is_boolean()) throw Mismatch{path, "boolean", typeName(v)};
  out = v.get<bool>();
}
// Any JSON value is stored as it is, null included, so this overload reports no mismatch.
void read(const Sorted& v, const std::string&, Text& out) {
  out.Value = v;
  out.StringKeys = true;
}
void read(const Sorted& v, const std::string& path, std::map<std::string, std::string>& out) {
  if (v.is_null()) return;
  if (!v.is_object()) throw Mismatch{path, "object", typeName(v)};
  out.clear();
  // The map is replaced, not merged. Indexing creates the entry before it is read, so a null value
  // yields an empty string under its key.
  for (auto it = v.begin(); it != v.end(); ++it) read(it.value(), childPath(path, it.key()), out[it.key()]);
}
template <class T> void read(const Sorted& v, const std::string& path, std::vector<T>& out) {
  if (v.is_null()) return;
  if (!v.is_array()) throw Mismatch{path, "array", typeName(v)};
  // Elements start from fresh defaults, so old ones do not show through and a null element stays a
  // default T.
  out.assign(v.size(), T{});
  for (size_t i = 0; i < v.size(); i++) read(v[i], path + "[" + std::to_string(i) + "]", out[i]);
}
// Handles nested records and the root. For {"scenes": [7]} the list overload passes the path
// "scenes[0]" here, and the error reads "cannot use number 7 as object for scenes[0]".
template <class R> void read(const Sorted& v, const std::string& path, R& out) {
  if (v.is_null()) return;
  if (!v.is_object()) throw Mismatch{path, "object", typeName(v)};
  JsonReader r{v, path};
  fields::visit(r, out);
}

}  // namespace

Ordered ToJSON(const Storyboard& sb) { return JsonWriter::value(sb); }
Ordered ToJSON(const Action& a) { return JsonWriter::value(a); }

base::Result<Storyboard> FromJSON(const Sorted& v) {
  Storyboard sb;
  try {
    // A null document is not an error; it gives a default storyboard.
    if (v.is_null()) return sb;
    read(v, "", sb);
  } catch (const Mismatch& m) {
    // A mismatch at the root has an empty path, so [] is reported against "storyboard". The partly
    // filled board is dropped.
    std::string where = m.path.empty() ? "storyboard" : m.path;
    return base::Fail("json: cannot use " + m.got + " as " + m.want + " for " + where);
  }
  return sb;
}

// The two JSON types differ in how they store objects, so the value is converted by way of its
// text.
base::Result<Storyboard> FromJSON(const Ordered& v) { return FromJSON(Sorted::parse(v.dump())); }

}  // namespace storyboard
