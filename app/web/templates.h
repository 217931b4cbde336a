#pragma once
// Page templates (Mustache, logic-less): loaded once from a folder, rendered
// with a per-page context plus the globals (build_stamp, static_url). `{{x}}`
// escapes HTML. Templates named "_x.html" are partials ({{> _x}}).
// Thread-safe for rendering after loading.

#include <filesystem>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <string>

namespace glants::web {

class TemplateEngine {
 public:
  // Loads every *.html file of `folder`; throws std::runtime_error when the folder is missing.
  explicit TemplateEngine(const std::filesystem::path& folder);

  void set_global(const std::string& name, const std::string& value);
  bool has(const std::string& name) const;

  // Renders template `name` ("home.html"); throws std::runtime_error for an
  // unknown template or a template error.
  std::string render(const std::string& name, const nlohmann::json& context) const;

 private:
  std::map<std::string, std::string> templates_;
  std::map<std::string, std::string> globals_;
};

}  // namespace glants::web
