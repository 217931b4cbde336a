/*
 * Loads a folder of Mustache templates into maps keyed by file name and renders them from JSON.
 * The constructor parses each page and keeps the raw text of partials as well; render() converts
 * the context to the library's data tree, adds globals and partials to its root, and runs the
 * parsed page. The maps have no lock, so set_global() must not run beside render().
 */
#include "app/web/templates.h"

#include <kainjow/mustache.hpp>
#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace glants::web {
namespace {

using kainjow::mustache::data;
using kainjow::mustache::mustache;

// Converts recursively, copying the whole JSON value into the library's own tree on each render.
data to_data(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::object: {
      data object{data::type::object};
      for (auto it = value.begin(); it != value.end(); ++it) object.set(it.key(), to_data(it.value()));
      return object;
    }
    case nlohmann::json::value_t::array: {
      data list{data::type::list};
      for (const auto& item : value) list.push_back(to_data(item));
      return list;
    }
    case nlohmann::json::value_t::string:
      return data(value.get<std::string>());
    case nlohmann::json::value_t::boolean:
      return value.get<bool>() ? data(data::type::bool_true) : data(data::type::bool_false);
    // Null becomes false, so a section on that key is skipped and its inverted section is shown.
    case nlohmann::json::value_t::null:
      return data(data::type::bool_false);
    case nlohmann::json::value_t::number_float: {
      std::ostringstream out;
      // Default stream formatting keeps six significant digits and no trailing zeros: 3.14159265
      // prints as 3.14159 and 2.0 as 2.
      out << value.get<double>();
      return data(out.str());
    }
    default:
      // Integers arrive here, and dump() writes them as plain digits.
      return data(value.dump());
  }
}

}  // namespace

struct TemplateEngine::Parsed {
  explicit Parsed(const std::string& text) : page(text) {}
  // Rendering only reads the parsed tree; the library writes its error text
  // only for a partial that does not parse, and every partial was parsed once
  // at start-up.
  mutable mustache page;
};

TemplateEngine::TemplateEngine(const std::filesystem::path& folder) {
  if (!std::filesystem::is_directory(folder)) {
    throw std::runtime_error("no se encontro la carpeta de plantillas " + folder.string());
  }
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.path().extension() != ".html") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    const std::string name = entry.path().filename().string();
    auto parsed = std::make_unique<Parsed>(content.str());
    if (!parsed->page.is_valid()) {
      throw std::runtime_error("plantilla invalida " + name + ": " + parsed->page.error_message());
    }
    parsed_[name] = std::move(parsed);
    // The key is the stem, because a tag names a partial without its extension: "_nav.html" is
    // stored as "_nav".
    if (name[0] == '_') partials_[entry.path().stem().string()] = content.str();  // partials are "_name.html"
  }
}

TemplateEngine::~TemplateEngine() = default;

void TemplateEngine::set_global(const std::string& name, const std::string& value) { globals_[name] = value; }

bool TemplateEngine::has(const std::string& name) const { return parsed_.count(name) > 0; }

std::string TemplateEngine::render(const std::string& name, const nlohmann::json& context) const {
  auto found = parsed_.find(name);
  if (found == parsed_.end()) throw std::runtime_error("plantilla desconocida: " + name);
  // A context that is not an object, null for example, counts as an empty one, since the globals
  // and partials need an object to be set on.
  data root = context.is_object() ? to_data(context) : data(data::type::object);
  for (const auto& [key, value] : globals_) root.set(key, value);
  for (const auto& [stem, text] : partials_) {
    // The lambda captures a pointer to the stored text, so its body is copied only when the
    // partial is used. The pointer stays good because partials_ is not changed after construction.
    const std::string* body = &text;  // the engine outlives every render
    root.set(stem, kainjow::mustache::partial([body]() { return *body; }));
  }
  mustache& page = found->second->page;
  std::string out = page.render(root);
  if (!page.error_message().empty()) throw std::runtime_error("error en la plantilla " + name + ": " + page.error_message());
  return out;
}

}  // namespace glants::web
