/*
 * Turns JSON contexts into HTML pages from templates held in memory. The constructor reads the
 * folder once, and set_global() adds values shared by every page. render() then converts the
 * context, lays globals and partials over it and parses the template anew on each call. Concurrent
 * renders thus share only the two maps, which must no longer change by then.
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
    // Null and false become the same value, so a section on either is skipped and its inverted
    // section is shown.
    case nlohmann::json::value_t::null:
      return data(data::type::bool_false);
    case nlohmann::json::value_t::number_float: {
      // The stream's default precision keeps six significant digits: 2.0 prints as "2" and
      // 1234567.0 as "1.23457e+06".
      std::ostringstream out;
      out << value.get<double>();
      return data(out.str());
    }
    // Integers end up here as their digits; a zero is the text "0", not false.
    default:
      return data(value.dump());
  }
}

}  // namespace

TemplateEngine::TemplateEngine(const std::filesystem::path& folder) {
  if (!std::filesystem::is_directory(folder)) {
    throw std::runtime_error("no se encontro la carpeta de plantillas " + folder.string());
  }
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.path().extension() != ".html") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    templates_[entry.path().filename().string()] = content.str();
  }
}

void TemplateEngine::set_global(const std::string& name, const std::string& value) { globals_[name] = value; }

bool TemplateEngine::has(const std::string& name) const { return templates_.count(name) > 0; }

std::string TemplateEngine::render(const std::string& name, const nlohmann::json& context) const {
  auto found = templates_.find(name);
  if (found == templates_.end()) throw std::runtime_error("plantilla desconocida: " + name);
  // A context that is not an object is replaced by an empty one, since globals and partials need
  // an object to be set on.
  data root = context.is_object() ? to_data(context) : data(data::type::object);
  // Set after the context, so a global replaces a page value of the same name.
  for (const auto& [key, value] : globals_) root.set(key, value);
  for (const auto& [partial_name, text] : templates_) {
    if (partial_name.empty() || partial_name[0] != '_') continue;  // partials are "_name.html"
    // Cuts the five characters of ".html": "_nav.html" is registered as "_nav".
    std::string stem = partial_name.substr(0, partial_name.size() - 5);
    std::string body = text;
    root.set(stem, kainjow::mustache::partial([body]() { return body; }));
  }
  mustache page(found->second);
  if (!page.is_valid()) throw std::runtime_error("plantilla invalida " + name + ": " + page.error_message());
  std::string out = page.render(root);
  // is_valid() covers only the parsing of the page; errors met while rendering show up here.
  if (!page.error_message().empty()) throw std::runtime_error("error en la plantilla " + name + ": " + page.error_message());
  return out;
}

}  // namespace glants::web
