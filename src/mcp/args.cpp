// Tool arguments. Agents often send numbers as strings because the schemas type everything
// as "string"; that is refused with a message naming the field, so the agent can correct it.
#include <limits>

#include <nlohmann/json.hpp>

#include "mcp/mcp.h"

namespace mcp {

namespace {

base::Error typeError(std::string_view kind, std::string_view key, std::string_view type) {
  return base::Errorf("json: cannot unmarshal {} into field {} of type {}", kind, key, type);
}

// Only integer literals fit an integer field, as in the decoders agents' hosts are written with.
base::Result<void> decodeInt(const nlohmann::json& v, std::string_view raw, std::string_view key, int* out) {
  if (v.is_number_integer()) {
    bool fits = v.is_number_unsigned()
                    ? v.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int>::max())
                    : v.get<int64_t>() >= std::numeric_limits<int>::min() &&
                          v.get<int64_t>() <= std::numeric_limits<int>::max();
    if (fits) {
      *out = static_cast<int>(v.get<int64_t>());
      return {};
    }
  }
  if (v.is_number()) return base::Fail(typeError(fmt::format("number {}", raw), key, "int"));
  return base::Fail(typeError(rawjson::KindOf(raw), key, "int"));
}

base::Result<void> decodeField(const ArgField& f, std::string_view raw) {
  nlohmann::json v = nlohmann::json::parse(raw);
  if (v.is_null()) return {};  // null leaves the zero value
  std::string_view kind = rawjson::KindOf(raw);
  if (auto* s = std::get_if<std::string*>(&f.target)) {
    if (!v.is_string()) return base::Fail(typeError(kind, f.key, "string"));
    **s = v.get<std::string>();
  } else if (auto* i = std::get_if<int*>(&f.target)) {
    return decodeInt(v, raw, f.key, *i);
  } else if (auto* d = std::get_if<double*>(&f.target)) {
    if (!v.is_number()) return base::Fail(typeError(kind, f.key, "number"));
    **d = v.get<double>();
  } else if (auto* b = std::get_if<bool*>(&f.target)) {
    if (!v.is_boolean()) return base::Fail(typeError(kind, f.key, "bool"));
    **b = v.get<bool>();
  } else if (auto* l = std::get_if<std::vector<std::string>*>(&f.target)) {
    if (!v.is_array()) return base::Fail(typeError(kind, f.key, "array of strings"));
    std::vector<std::string> items;
    for (const auto& e : v) {
      if (e.is_null()) {
        items.emplace_back();
      } else if (e.is_string()) {
        items.push_back(e.get<std::string>());
      } else {
        std::string ek = e.is_number() ? "number" : e.is_boolean() ? "bool" : e.is_array() ? "array" : "object";
        return base::Fail(typeError(ek, f.key, "string"));
      }
    }
    **l = std::move(items);
  }
  return {};
}

}  // namespace

base::Result<void> decodeArgs(std::string_view arguments, std::initializer_list<ArgField> fields) {
  if (!nlohmann::json::accept(arguments)) return base::Fail("json: arguments are not valid JSON");
  std::string_view kind = rawjson::KindOf(arguments);
  if (kind == "null") return {};
  if (kind != "object") return base::Fail(base::Errorf("json: cannot unmarshal {} into arguments of type object", kind));
  auto members = TRY(rawjson::Members(arguments));
  // Every occurrence is decoded, so a repeated key is checked each time and the last one wins.
  for (const auto& m : members) {
    for (const auto& f : fields) {
      if (f.key == m.key) TRY(decodeField(f, m.raw));
    }
  }
  return {};
}

}  // namespace mcp
