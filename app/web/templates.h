#pragma once
// Page templates (Mustache, logic-less): read and parsed once, at start-up,
// from a folder; rendered per request with a per-page context plus the
// globals (build_stamp). `{{x}}` escapes HTML. Templates named "_x.html" are
// partials ({{> _x}}).
//
// Set the globals before sharing the engine; after that, render() may be
// called from any number of threads at once (a parsed template is only read
// while rendering).

#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>

namespace glants::web {

class TemplateEngine {
 public:
  // Reads and parses every *.html file of `folder`. Throws std::runtime_error
  // when the folder is missing or a template (partials included) does not
  // parse, naming it.
  explicit TemplateEngine(const std::filesystem::path& folder);
  ~TemplateEngine();
  TemplateEngine(const TemplateEngine&) = delete;
  TemplateEngine& operator=(const TemplateEngine&) = delete;

  void set_global(const std::string& name, const std::string& value);
  bool has(const std::string& name) const;

  // Renders template `name` ("home.html"); throws std::runtime_error for an
  // unknown template or a rendering error.
  std::string render(const std::string& name, const nlohmann::json& context) const;

 private:
  struct Parsed;  // the parsed form of one template (kainjow mustache)
  std::map<std::string, std::string> partials_;  // "_x" -> text, for {{> _x}}
  std::map<std::string, std::unique_ptr<Parsed>> parsed_;
  std::map<std::string, std::string> globals_;
};

}  // namespace glants::web
