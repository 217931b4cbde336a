#include "app/web/job_form_problems.h"

#include <algorithm>

namespace glants::web {
namespace {

struct Field {
  const char* name;
  const char* label;
};

// The order here is the order in which problems are shown. The names must be spelled as the
// validation's messages begin.
constexpr Field kFields[] = {
    {"name", "Nombre de la búsqueda"},
    {"zone_mode", "Zona"},
    {"city", "Ciudad"},
    {"latitude", "Latitud"},
    {"longitude", "Longitud"},
    {"radius_meters", "Radio (metros)"},
    {"max_results_per_keyword", "Máx. de resultados por palabra clave"},
    {"keywords_raw", "Palabras clave"},
    {"source_scope", "Fuente"},
};

bool starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

bool contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

// Which field a message of the request's validation names.
std::string field_of(const std::string& message) {
  for (const auto& field : kFields) {
    // The space after the name makes it match as a whole word, not as the start of a longer one.
    if (starts_with(message, std::string(field.name) + " ")) return field.name;
  }
  // Messages that do not begin with a name are placed by a word in them: "Debes ingresar al menos
  // una keyword" goes to keywords_raw.
  if (contains(message, "ciudad")) return "city";
  if (contains(message, "keyword")) return "keywords_raw";
  return "";
}

// The search resumes after the inserted text, so a replacement that contains `from` is not
// replaced again. `from` must not be empty, or the loop would not end.
void replace_all(std::string& text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// The validation's words for people: the field's label instead of its name, accents, no code words.
std::string for_people(const std::string& message, const std::string& field) {
  std::string text = message;
  // The label goes in before the word list runs, because the list expects it: "source_scope debe
  // ser paginas_amarillas" first becomes "Fuente debe ser paginas_amarillas", which the first pair
  // then rewrites.
  if (!field.empty() && starts_with(text, field + " ")) text = job_field_label(field) + text.substr(field.size());
  static const std::pair<const char*, const char*> kWords[] = {
      {"Fuente debe ser paginas_amarillas", "La búsqueda solo puede usar la fuente Páginas Amarillas"},
      {"cuando zone_mode es city", "cuando la zona es «Ciudad»"},
      {"zone_mode debe ser city o coords", "Zona debe ser «Ciudad» o «Coordenadas»"},
      {"Sin APIs pagas, para buscar por coordenadas tambien tenes que indicar una ciudad",
       "Para buscar por coordenadas también tenés que indicar una ciudad"},
      {"Debes ingresar al menos una keyword", "Ingresá al menos una palabra clave"},
      {"Podes ingresar", "Podés ingresar"},
      {"Cada keyword", "Cada palabra clave"},
      {" keywords", " palabras clave"},
      {"maximo", "máximo"},
      {"minimo", "mínimo"},
      {"numero", "número"},
  };
  // Pairs apply in the order listed, so whole phrases must stand before the single words they
  // contain.
  for (const auto& [from, to] : kWords) replace_all(text, from, to);
  return text;
}

// Gives the refused field a value the validation accepts, so the next run finds the next problem.
void stand_in(models::schemas::SearchJobCreate& request, const std::string& field) {
  // The last branch also takes a problem with no field, whose name is empty.
  if (field == "name") request.name = "Búsqueda";
  else if (field == "zone_mode") request.zone_mode = "city";
  else if (field == "city") request.city = "Ciudad";
  else if (field == "latitude") request.latitude.reset();
  else if (field == "longitude") request.longitude.reset();
  else if (field == "radius_meters") request.radius_meters = 5000;
  else if (field == "max_results_per_keyword") request.max_results_per_keyword = 20;
  else if (field == "keywords_raw") request.keywords_raw = "palabra";
  else request.source_scope = "paginas_amarillas";
}

}  // namespace

std::string job_field_label(const std::string& field) {
  for (const auto& known : kFields) {
    if (field == known.name) return known.label;
  }
  return field;
}

std::vector<FieldProblem> job_request_problems(models::schemas::SearchJobCreate request,
                                               std::vector<FieldProblem> found) {
  for (const auto& problem : found) stand_in(request, problem.field);
  // One run per field at most, and one more to see it pass.
  for (size_t round = 0; round <= std::size(kFields); ++round) {
    try {
      // Each round validates a fresh copy, so nothing validate() may change carries over into the
      // next round.
      models::schemas::SearchJobCreate checked = request;
      checked.validate();
      break;
    } catch (const models::schemas::SchemaError& error) {
      std::string field = field_of(error.what());
      bool named = std::any_of(found.begin(), found.end(), [&](const FieldProblem& p) { return p.field == field; });
      if (named) break;  // a stand-in that does not pass: stop rather than loop
      found.push_back({field, for_people(error.what(), field)});
      stand_in(request, field);
    }
  }
  // In the order of the form, top to bottom.
  auto position = [](const std::string& field) {
    for (size_t i = 0; i < std::size(kFields); ++i) {
      if (field == kFields[i].name) return i;
    }
    // An unknown or empty field sorts after all the known ones, and the stable sort keeps such
    // problems in the order they were found.
    return std::size(kFields);
  };
  std::stable_sort(found.begin(), found.end(),
                   [&](const FieldProblem& a, const FieldProblem& b) { return position(a.field) < position(b.field); });
  return found;
}

}  // namespace glants::web
