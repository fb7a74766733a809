/*
 * Decodes a status endpoint's JSON body into Data, type-checking each field it knows and ignoring
 * any other keys. decodeStatusReply parses the body, requires an object, reads four text fields
 * through readReplyText, and reads the details array through readReplyDetails. The first wrongly
 * typed field stops decoding, and its error names the field and the JSON kind found.
 */
#include "haresolver/status_reply.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "textfmt/textfmt.hpp"

namespace haresolver {
namespace {

namespace json = boost::json;

// Names a JSON kind for error messages; the final return is reached only for a kind the switch
// does not list.
std::string_view replyKindName(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null: return "null";
    case json::kind::bool_: return "a boolean";
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_: return "a number";
    case json::kind::string: return "a string";
    case json::kind::array: return "an array";
    case json::kind::object: return "an object";
  }
  return "a value";
}

errors::Error wrongReplyType(std::string_view field, const json::value& v, std::string_view wanted) {
  return textfmt::Errorf("status reply field %q is %s, not %s", field, replyKindName(v), wanted);
}

// Absent and null leave the text empty.
errors::Error readReplyText(const json::object& reply, std::string_view key, std::string& out) {
  const json::value* v = reply.if_contains(key);
  if (!v || v->is_null()) return {};
  if (!v->is_string()) return wrongReplyType(key, *v, "a string");
  out = v->get_string();
  return {};
}

// Each array entry adds one map, even a null entry, so entries keep their positions: [null,
// {"a":"x"}] gives an empty map and then {a: "x"}. A null value inside an entry is stored as the
// empty string.
errors::Error readReplyDetails(const json::object& reply, std::vector<std::map<std::string, std::string>>& out) {
  constexpr std::string_view key = "status_details";
  const json::value* v = reply.if_contains(key);
  if (!v || v->is_null()) return {};
  if (!v->is_array()) return wrongReplyType(key, *v, "an array of objects");
  for (const json::value& entry : v->get_array()) {
    auto& details = out.emplace_back();
    if (entry.is_null()) continue;
    // Errors about nested entries and values still name the top-level key "status_details".
    if (!entry.is_object()) return wrongReplyType(key, entry, "an object in the array");
    for (const auto& [name, value] : entry.get_object()) {
      if (!value.is_null() && !value.is_string()) return wrongReplyType(key, value, "a string in an object");
      details[name] = value.is_string() ? std::string(value.get_string()) : std::string();
    }
  }
  return {};
}

}  // namespace

errors::Result<Data> decodeStatusReply(std::string_view body) {
  boost::system::error_code ec;
  json::value parsed = json::parse(body, ec);
  if (ec) return {{}, textfmt::Errorf("status reply is not JSON: %s", ec.message())};
  if (!parsed.is_object()) return {{}, textfmt::Errorf("status reply is %s, not an object", replyKindName(parsed))};
  const json::object& reply = parsed.get_object();

  Data data;
  // Pairs each key with the member it fills, so one loop reads all four. Fields read before an
  // error are discarded along with `data`.
  for (auto [key, field] : {std::pair<std::string_view, std::string*>{"version", &data.Version},
                            {"status", &data.Status},
                            {"status_message", &data.StatusMessage},
                            {"app_id", &data.AppID}}) {
    if (auto err = readReplyText(reply, key, *field)) return {{}, err};
  }
  if (auto err = readReplyDetails(reply, data.StatusDetails)) return {{}, err};
  return {std::move(data), {}};
}

}  // namespace haresolver
