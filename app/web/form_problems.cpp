/*
 * Turns the problems of a refused form into the JSON its page template reads, and recognises a
 * browser's post by its Accept header.
 */
#include "app/web/form_problems.h"

#include <nlohmann/json.hpp>

namespace glants::web {

nlohmann::json form_problems_view(const std::vector<FieldProblem>& problems, const std::vector<FieldControl>& controls) {
  nlohmann::json listed = nlohmann::json::array();
  nlohmann::json invalid = nlohmann::json::object();
  for (const auto& problem : problems) {
    const char* id = nullptr;
    for (const auto& [field, control] : controls) {
      // Without a match the id stays null: the problem is still listed, but has no link and no
      // entry in `invalid`.
      if (problem.field == field) id = control;
    }
    listed.push_back({{"field_id", id ? nlohmann::json(id) : nlohmann::json(nullptr)}, {"message", problem.message}});
    // A field shows its first problem.
    if (id && !invalid.contains(problem.field)) invalid[problem.field] = problem.message;
  }
  return {{"has_problems", !problems.empty()}, {"problems", listed}, {"invalid", invalid}};
}

bool form_from_browser(const std::string& accept_header) {
  return accept_header.find("text/html") != std::string::npos;
}

}  // namespace glants::web
