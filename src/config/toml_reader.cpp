#include "config/toml_reader.hpp"

#include <sstream>

#include "config/conversions.hpp"
#include "config/toml_library.hpp"
#include "textfmt/textfmt.hpp"

namespace config {
namespace {

// The text of an array element: scalars as the getters print them, anything else in TOML form.
std::string ElementText(const toml::node& node) {
  if (auto s = node.as_string()) return s->get();
  if (auto i = node.as_integer()) return std::to_string(i->get());
  if (auto f = node.as_floating_point()) return FloatText(f->get());
  if (auto b = node.as_boolean()) return b->get() ? "true" : "false";
  std::ostringstream out;
  node.visit([&out](const auto& n) { out << n; });
  return out.str();
}

Value ToValue(const toml::node& node) {
  Value v;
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
    v.text = ElementText(node);
  }
  return v;
}

void Flatten(const toml::table& table, const std::string& prefix, Store& store) {
  for (const auto& [key, node] : table) {
    std::string name = prefix.empty() ? LowerCase(key.str()) : prefix + "." + LowerCase(key.str());
    store.values.insert_or_assign(name, ToValue(node));
    store.lines.insert_or_assign(name, node.source().begin.line);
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
  Flatten(root, "", store);
  return {};
}

}  // namespace config
