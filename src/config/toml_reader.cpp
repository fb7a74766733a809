/*
 * Parses TOML with toml++ and flattens it into dotted lower-case keys, each table being a key of
 * kind Table followed by its own children, with the line each key came from. Array elements become
 * text, and nested arrays and tables inside them are printed as inline TOML by AppendNested and
 * ElementText, which call each other. A parse failure leaves the store untouched and gives an
 * error naming source, line and column.
 */
#include "config/toml_reader.hpp"

#include <sstream>

#include "config/conversions.hpp"
#include "config/toml_library.hpp"
#include "textfmt/textfmt.hpp"

namespace config {
namespace {

// A string in TOML's basic form, for texts of nested arrays and tables.
void AppendTomlQuoted(std::string& out, std::string_view text) {
  out += '"';
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += textfmt::Sprintf("\\u%04X", static_cast<int>(c));
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

bool IsBareTomlKey(std::string_view key) {
  if (key.empty()) return false;
  for (char c : key) {
    // Anything outside ASCII letters, digits, '_' and '-' needs quoting, so a key a.b is printed
    // as "a.b".
    bool bare = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!bare) return false;
  }
  return true;
}

std::string ElementText(const toml::node& node);

// Nested arrays and tables are printed here, not by toml++'s formatter: its column count
// converts a negative logarithm to size_t for floats below 1 (undefined behaviour).
void AppendNested(std::string& out, const toml::node& node) {
  // Inside nested values strings are quoted, so the element [["x", 1]] becomes the text ["x", 1].
  if (auto s = node.as_string()) {
    AppendTomlQuoted(out, s->get());
  } else if (auto a = node.as_array()) {
    out += '[';
    for (std::size_t i = 0; i < a->size(); ++i) {
      if (i > 0) out += ", ";
      AppendNested(out, (*a)[i]);
    }
    out += ']';
  } else if (auto t = node.as_table()) {
    if (t->empty()) {
      out += "{}";
      return;
    }
    out += "{ ";
    bool first = true;
    for (const auto& [key, value] : *t) {
      if (!first) out += ", ";
      first = false;
      if (IsBareTomlKey(key.str())) {
        out += key.str();
      } else {
        AppendTomlQuoted(out, key.str());
      }
      out += " = ";
      AppendNested(out, value);
    }
    out += " }";
  } else {
    out += ElementText(node);
  }
}

template <typename T>
std::string StreamedText(const T& value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

// The text of an array element: scalars as the getters print them, anything else in TOML form.
std::string ElementText(const toml::node& node) {
  // Top-level string elements stay unquoted: ["a", "b"] gives the items a and b.
  if (auto s = node.as_string()) return s->get();
  if (auto i = node.as_integer()) return std::to_string(i->get());
  if (auto f = node.as_floating_point()) return FloatText(f->get());
  if (auto b = node.as_boolean()) return b->get() ? "true" : "false";
  // Dates and times take toml++'s own printed form.
  if (auto d = node.as_date()) return StreamedText(d->get());
  if (auto t = node.as_time()) return StreamedText(t->get());
  if (auto dt = node.as_date_time()) return StreamedText(dt->get());
  std::string out;
  AppendNested(out, node);
  return out;
}

Value ToValue(const toml::node& node) {
  Value v;
  // Value's kind starts as String, so this branch needs to set only the text.
  if (auto s = node.as_string()) {
    v.text = s->get();
  } else if (auto i = node.as_integer()) {
    v.kind = Value::Kind::Int;
    v.integer = i->get();
  } else if (auto f = node.as_floating_point()) {
    v.kind = Value::Kind::Float;
    v.number = f->get();
  } else if (auto b = node.as_boolean()) {
    v.kind = Value::Kind::Bool;
    v.boolean = b->get();
  } else if (auto a = node.as_array()) {
    v.kind = Value::Kind::Array;
    for (const toml::node& e : *a) v.items.push_back(ElementText(e));
  } else if (node.is_table()) {
    v.kind = Value::Kind::Table;
  } else {
    // Dates and times are stored as String values holding their text.
    v.text = ElementText(node);
  }
  return v;
}

void Flatten(const toml::table& table, const std::string& prefix, Store& store) {
  for (const auto& [key, node] : table) {
    // Only the key is lowered: the key Port under [Server] becomes "server.port".
    std::string name = prefix.empty() ? LowerCase(key.str()) : prefix + "." + LowerCase(key.str());
    // A later file's key replaces an earlier one, while the children of a table both files give
    // are merged one by one.
    store.values.insert_or_assign(name, ToValue(node));
    store.lines.insert_or_assign(name, node.source().begin.line);
    // Only tables are descended into; an array of tables stays one Array key whose items are
    // inline-table texts.
    if (auto inner = node.as_table()) Flatten(*inner, name, store);
  }
}

}  // namespace

errors::Error MergeToml(Store& store, std::string_view text, std::string_view source) {
  toml::table root;
  try {
    root = toml::parse(text, source);
  } catch (const toml::parse_error& e) {
    const auto& where = e.source().begin;
    return textfmt::Errorf("toml: %s:%d:%d: %s", source, where.line, where.column, e.description());
  } catch (const std::exception& e) {
    return textfmt::Errorf("toml: %s: %s", source, e.what());
  }
  // Reached only after a successful parse, so a failing text merges nothing.
  Flatten(root, "", store);
  return {};
}

}  // namespace config
