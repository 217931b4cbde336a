/*
 * Turns a keyword and a city into ranked business records in three stages: a bounding box, a query
 * text, and scored elements. The box comes from a cache file or, failing that, from a Nominatim
 * request that first waits for a process-wide turn. The keyword is expanded once into text
 * patterns and once into tag hints, and both expansions serve the Overpass query as well as the
 * later scoring, so a change to either shifts what is fetched and how it ranks. The free functions
 * hold no state; the client owns the HTTP handle, the cache directory and the stop token.
 */
#include "app/services/overpass_osm.h"
#include "app/services/overpass_osm_internal.h"

#include "app/services/normalization.h"

#include <unistd.h>

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>
#include <cmath>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <thread>
#include <utility>

#include "app/config/logging.h"
#include "app/util/http_client.h"
#include "app/util/json_text.h"
#include "app/util/text.h"
#include "app/util/url.h"

namespace glants::services::overpass_osm {

using nlohmann::json;

std::string user_agent(std::string_view contact_url) {
  return "KorvandeloGlants/1.0 (+" + std::string(contact_url) + ")";
}

// Built during static initialization, so the initializers of globals in other source files must
// not rely on it. The client does not read it: its constructor builds an agent from the contact
// URL in its endpoints.
const std::string USER_AGENT = user_agent(DEFAULT_CONTACT_URL);

// Fragments are searched as substrings of normalized keyword text, so they must be written in the
// form _normalize_text returns. Several rows can apply to one keyword: "automotor" hits its own
// row and, because it contains "moto", the motorcycle row too, which adds amenity=fuel.
const std::vector<KeywordTagHint> KEYWORD_TAG_HINTS = {
    {{"odontolog", "dentist", "dentista"}, {{"amenity", {"clinic", "dentist", "doctors"}}}},
    {{"clinica", "clinicas"}, {{"amenity", {"clinic", "dentist", "doctors", "hospital"}}}},
    {{"salud"}, {{"amenity", {"clinic", "dentist", "doctors", "hospital", "pharmacy"}}}},
    {{"inmobiliaria", "inmobiliarias"}, {{"office", {"estate_agent"}}}},
    {{"concesionaria", "concesionario", "automotor", "automotores"},
     {{"shop", {"car", "car_parts", "car_repair", "motorcycle"}}}},
    {{"moto", "motos"}, {{"shop", {"motorcycle", "car_parts"}}, {"amenity", {"fuel"}}}},
    {{"hotel", "hospedaje"}, {{"tourism", {"hotel", "motel", "hostel", "apartment", "guest_house"}}}},
    {{"cabana", "cabanas"}, {{"tourism", {"hotel", "chalet", "apartment", "guest_house"}}}},
    {{"complejo", "complejos"}, {{"tourism", {"hotel", "apartment", "guest_house"}}, {"leisure", {"resort"}}}},
    {{"restaurant", "restaurante"}, {{"amenity", {"bar", "pub", "cafe", "fast_food", "restaurant"}}}},
    {{"cafe"}, {{"amenity", {"bar", "cafe", "restaurant"}}}},
    {{"bar"}, {{"amenity", {"bar", "pub", "restaurant"}}}},
    {{"fabrica", "fabricas", "constructora", "construccion", "prefabricada", "prefabricadas"},
     {{"office", {"company"}}, {"craft", {"builder", "carpenter", "metal_construction"}}}},
};

namespace {

// Prefers Argentine Spanish, then other Spanish, then English; Nominatim uses this header to
// choose the language of display_name.
constexpr const char* kAcceptLanguage = "es-AR,es;q=0.9,en;q=0.7";
// Caps the alternatives in the query's regex. Scoring is not capped and uses the full pattern
// list.
constexpr std::size_t kTextRegexPatterns = 8;
// Includes the blank and the other white space characters, so escape_regex_chars has to treat its
// special blank case before consulting this set.
constexpr const char* kRegexSpecials = "()[]{}?*+-|^$\\.&~# \t\n\r\v\f";

// Splits at the blank character alone; leading, trailing and repeated blanks produce no empty
// words.
std::vector<std::string> split_blanks(const std::string& value) {
  std::vector<std::string> words;
  std::string current;
  for (char c : value) {
    if (c == ' ') {
      if (!current.empty()) words.push_back(std::move(current));
      // A moved-from string has an unspecified value, so it must be cleared before the next word
      // is collected.
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  if (!current.empty()) words.push_back(std::move(current));
  return words;
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += separator;
    out += parts[i];
  }
  return out;
}

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

// Backslash before every regex special character; blanks optionally as \s+.
std::string escape_regex_chars(std::string_view value, bool blank_as_white_space) {
  std::string out;
  out.reserve(value.size() * 2);
  for (char c : value) {
    // Must come before the special-character test, which would turn a blank into an escaped blank.
    // As \s+, the pattern "steel frame" also matches a text with two blanks between the words.
    if (c == ' ' && blank_as_white_space) {
      out += "\\s+";
    } else if (c != '\0' && std::strchr(kRegexSpecials, c)) {
      // The NUL test in the condition is needed because strchr finds the terminator of the set as
      // well, which would make a NUL byte count as special.
      out.push_back('\\');
      out.push_back(c);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// A double quote would end the Overpass QL string literal that holds the text:
// written as \" it stays part of the regex. Backslashes are already doubled by
// the regex escaping, so every quote here is preceded by an even run of them.
std::string escape_ql_string(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (c == '"') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// An absent tag reads as an empty string, so callers treat missing and empty tags alike.
std::string tag(const Tags& tags, const std::string& key) {
  auto it = tags.find(key);
  return it == tags.end() ? std::string() : it->second;
}

// The first of `keys` whose trimmed value is not empty.
std::optional<std::string> first_trimmed(const Tags& tags, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    std::string value = util::text::trim_whitespace(tag(tags, key));
    if (!value.empty()) return value;
  }
  return std::nullopt;
}

std::optional<std::string> first_trimmed(const Tags& tags, std::initializer_list<const char*> keys,
                                         const std::optional<std::string>& fallback) {
  // The fallback is consulted after all keys have failed, and it is trimmed too: a fallback made
  // of blanks counts as absent.
  if (auto value = first_trimmed(tags, keys)) return value;
  if (!fallback) return std::nullopt;
  std::string value = util::text::trim_whitespace(*fallback);
  if (value.empty()) return std::nullopt;
  return value;
}

// Strings come back without quotes and null as empty text; other values become compact JSON, so
// the number 5 gives "5". The replace handler keeps invalid UTF-8 inside nested strings from
// throwing.
std::string json_text(const json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "";
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Strict form: numeric text is refused. Cache files and Overpass positions are read with it, while
// Nominatim's fields go through read_number.
std::optional<double> json_number(const json& value) {
  if (!value.is_number()) return std::nullopt;
  double number = value.get<double>();
  if (!std::isfinite(number)) return std::nullopt;
  return number;
}

// A number as Nominatim writes it: a JSON number or its decimal text.
std::optional<double> read_number(const json& value) {
  if (value.is_number()) return json_number(value);
  if (!value.is_string()) return std::nullopt;
  std::string textual = util::text::trim_whitespace(value.get<std::string>());
  // std::from_chars does not accept a leading plus sign, so one is removed first.
  if (!textual.empty() && textual.front() == '+') textual.erase(0, 1);
  double number = 0;
  auto [end, error] = std::from_chars(textual.data(), textual.data() + textual.size(), number);
  // The whole text must be consumed, so "12abc" is refused instead of read as 12. The finiteness
  // test is needed because from_chars also parses "inf" and "nan".
  if (error != std::errc() || end != textual.data() + textual.size() || textual.empty() || !std::isfinite(number)) {
    return std::nullopt;
  }
  return number;
}

// Returns 0 for anything that cannot serve as an id; _businesses_from_answer drops elements whose
// id is 0.
long long element_id(const json& value) {
  if (value.is_number_integer()) {
    // The JSON parser stores non-negative integers as unsigned, so ordinary ids take this branch.
    // Values above the signed maximum become 0 instead of wrapping to a negative id.
    if (value.is_number_unsigned()) {
      auto id = value.get<unsigned long long>();
      return id > static_cast<unsigned long long>(std::numeric_limits<long long>::max()) ? 0
                                                                                          : static_cast<long long>(id);
    }
    return value.get<long long>();
  }
  if (value.is_number_float()) {
    double id = value.get<double>();
    // Converting a double outside the range of long long is undefined behaviour. The bound 9.0e18
    // lies just below the type's limit of about 9.22e18.
    if (!std::isfinite(id) || std::fabs(id) >= 9.0e18) return 0;
    return static_cast<long long>(id);
  }
  if (value.is_string()) {
    std::string textual = util::text::trim_whitespace(value.get<std::string>());
    long long id = 0;
    auto [end, error] = std::from_chars(textual.data(), textual.data() + textual.size(), id);
    // Partly numeric text, empty text and values out of range all give 0.
    if (error != std::errc() || end != textual.data() + textual.size()) return 0;
    return id;
  }
  return 0;
}

std::string without_trailing_slash(std::string value) {
  while (!value.empty() && value.back() == '/') value.pop_back();
  // All trailing slashes are gone, so the caller can append "/" and a path without doubling it.
  return value;
}

// The geocoding cache holds exactly what _geocode_city writes; anything else
// (half a file, a stray edit) is ignored and geocoded afresh.
std::optional<GeoCity> geo_city_from_json(const json& value) {
  if (!value.is_object()) return std::nullopt;
  GeoCity city;
  // Ties each cache key to the field it fills, so one loop can read and check all six.
  std::pair<const char*, double*> fields[] = {{"lat", &city.lat},     {"lon", &city.lon},   {"south", &city.south},
                                              {"north", &city.north}, {"west", &city.west}, {"east", &city.east}};
  // One missing or non-numeric coordinate rejects the whole entry; a partly filled city would
  // otherwise keep zeros as bounds.
  for (auto& [key, target] : fields) {
    auto it = value.find(key);
    if (it == value.end()) return std::nullopt;
    auto number = json_number(*it);
    if (!number) return std::nullopt;
    *target = *number;
  }
  // The name is optional: geo_city_to_json writes null when it is absent, and such an entry is
  // still usable.
  if (auto it = value.find("display_name"); it != value.end() && it->is_string()) {
    city.display_name = it->get<std::string>();
  }
  return city;
}

nlohmann::ordered_json geo_city_to_json(const GeoCity& city) {
  // The ordered variant keeps the keys in insertion order, where plain json would sort them by
  // name.
  nlohmann::ordered_json value;
  value["lat"] = city.lat;
  value["lon"] = city.lon;
  value["south"] = city.south;
  value["north"] = city.north;
  value["west"] = city.west;
  value["east"] = city.east;
  value["display_name"] = city.display_name ? nlohmann::ordered_json(*city.display_name) : nullptr;
  return value;
}

std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // On the first lookup of a city the file does not exist yet; the caller takes the absent result
  // as a cache miss.
  if (!in) return std::nullopt;
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// Writes beside the target and renames, so a reader never sees half a file.
void write_file_atomically(const std::filesystem::path& path, const std::string& content) {
  // Process id, thread hash and this counter together keep the temporary names of concurrent
  // writers apart, whether they run in one process or several.
  static std::atomic<unsigned long> counter{0};
  auto temporary = path;
  temporary += ".tmp." + std::to_string(::getpid()) + "." +
               std::to_string(std::hash<std::thread::id>{}(std::this_thread::get_id())) + "." +
               std::to_string(counter.fetch_add(1));
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << content;
    // Closing flushes the buffer, so a full disk may show up only now. The stream has to be tested
    // after this call, not before it.
    out.close();
    if (!out) {
      std::error_code ignored;
      // The error code overload does not throw, so a failed clean-up cannot hide the write error
      // reported next.
      std::filesystem::remove(temporary, ignored);
      throw std::runtime_error("no se pudo escribir " + temporary.string());
    }
  }
  std::error_code error;
  // The temporary file lies in the target's own directory, which keeps the rename within one file
  // system. On POSIX it replaces an existing cache file in a single step.
  std::filesystem::rename(temporary, path, error);
  if (error) {
    std::error_code ignored;
    std::filesystem::remove(temporary, ignored);
    throw std::filesystem::filesystem_error("no se pudo guardar la ciudad geocodificada", path, error);
  }
}

std::string nominatim_request_url(const std::string& base, const std::string& query) {
  std::string url = base;
  // A configured base URL may already carry a query string; the search parameters are then
  // appended with an ampersand.
  url += base.find('?') == std::string::npos ? '?' : '&';
  url += "q=" + util::form_encode(query) + "&format=jsonv2&limit=1";
  return url;
}

}  // namespace

// ---------------------------------------------------------------------------
// Text forms

// The comparison form of the normalization module.
std::string _normalize_text(std::string_view value) { return services::normalization::normalize_text(value); }

std::string _slugify(std::string_view value) {
  std::string slug = _normalize_text(value);
  // Blanks are the only characters replaced here; whatever else _normalize_text leaves in the text
  // ends up in the cache file name.
  std::replace(slug.begin(), slug.end(), ' ', '-');
  return slug;
}

std::vector<std::string> _extract_tokens(std::string_view value) {
  std::vector<std::string> tokens;
  for (auto& word : split_blanks(_normalize_text(value))) {
    // The length is counted in bytes. "bar" is too short to become a token, so that keyword is
    // matched through its raw text and its tag hint, while "auto" meets the minimum of four.
    if (word.size() >= 4 && std::find(STOPWORDS.begin(), STOPWORDS.end(), word) == STOPWORDS.end()) tokens.push_back(std::move(word));
  }
  return tokens;
}

std::vector<std::string> _dedupe_keep_order(const std::vector<std::string>& values) {
  std::set<std::string> seen;
  std::vector<std::string> kept;
  for (const auto& value : values) {
    // The trimmed lower-case form serves for comparison only; the first spelling is kept as given.
    // {"Hotel", "hotel "} becomes {"Hotel"}.
    std::string form = util::text::to_lower(util::text::trim_whitespace(value));
    if (form.empty() || !seen.insert(form).second) continue;
    kept.push_back(value);
  }
  return kept;
}

// ---------------------------------------------------------------------------
// Keyword patterns, hints and the query

std::vector<std::string> _keyword_patterns(std::string_view keyword) {
  std::string raw = util::text::trim_whitespace(keyword);
  std::vector<std::string> tokens = _extract_tokens(raw);
  std::string joined = join(tokens, " ");

  // Order matters: _build_text_regex keeps only the first patterns, so the keyword as typed comes
  // first, then its tokens, the joined tokens and finally the family extras.
  std::vector<std::string> patterns = {raw};
  patterns.insert(patterns.end(), tokens.begin(), tokens.end());
  // With a single token this repeats it; the final de-duplication removes the copy, so "hotel"
  // ends as one pattern.
  if (!tokens.empty()) patterns.push_back(joined);

  // Extras for families of keywords whose businesses are often tagged with
  // related words rather than the keyword itself.
  if (contains(joined, "prefabricad")) {
    patterns.insert(patterns.end(), {"prefabricad", "modular", "steel frame"});
  }
  // "auto" must be a whole token. A substring test would also fire for unrelated words that begin
  // with it, such as "autoservicio".
  bool auto_token = std::find(tokens.begin(), tokens.end(), "auto") != tokens.end();
  if (contains(joined, "concesion") || contains(joined, "automotor") || auto_token) {
    patterns.insert(patterns.end(), {"concesion", "automotor", "auto", "motor", "vehicul"});
  }
  if (contains(joined, "caban")) {
    patterns.insert(patterns.end(), {"cabana", "caban", "chalet"});
  }

  std::vector<std::string> non_empty;
  for (auto& pattern : patterns) {
    if (!pattern.empty()) non_empty.push_back(std::move(pattern));
  }
  // A blank keyword leaves nothing here, and the empty result later makes _build_text_regex return
  // no regex.
  return _dedupe_keep_order(non_empty);
}

TagHints _keyword_tag_hints(std::string_view keyword) {
  std::string normalized = _normalize_text(keyword);
  std::vector<std::string> subjects = split_blanks(normalized);
  // The whole phrase is tried besides its words, so a fragment containing a blank could match as
  // well. Hitting the same row twice is harmless because its values are inserted into sets.
  subjects.push_back(normalized);

  TagHints hints;
  for (const auto& subject : subjects) {
    for (const auto& hint : KEYWORD_TAG_HINTS) {
      for (const auto& fragment : hint.fragments) {
        if (!contains(subject, fragment)) continue;
        // Rows that share a key are merged: "hotel cabana" collects under tourism the values of
        // both rows, so chalet joins hotel, motel, hostel, apartment and guest_house.
        for (const auto& [key, values] : hint.values) hints[key].insert(values.begin(), values.end());
      }
    }
  }
  return hints;
}

std::string _escape_overpass_regex(std::string_view value) { return escape_regex_chars(value, true); }

std::optional<std::string> _build_text_regex(std::string_view keyword) {
  std::vector<std::string> escaped;
  for (const auto& pattern : _keyword_patterns(keyword)) {
    // Patterns beyond the cap are left out of the query but still earn points in
    // _local_relevance_score.
    if (escaped.size() == kTextRegexPatterns) break;
    escaped.push_back(_escape_overpass_regex(pattern));
  }
  if (escaped.empty()) return std::nullopt;
  return join(escaped, "|");
}

std::string _format_number(double value) {
  // Fixed notation of the largest double takes a little over 300 digits, so the buffer is large
  // enough for any finite value.
  char buffer[512];
  // Gives the shortest digits that read back as the same double, with no exponent and a decimal
  // point that does not depend on the locale.
  auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  if (error != std::errc()) return std::to_string(value);
  std::string out(buffer, end);
  // Whole numbers get a decimal part: -34 is written "-34.0", while -34.6 stays "-34.6".
  if (std::isfinite(value) && out.find('.') == std::string::npos) out += ".0";
  return out;
}

std::string _build_bbox_query(double south, double west, double north, double east, std::string_view keyword,
                              int element_limit) {
  // Overpass expects south, west, north, east. Nominatim delivers its box in another order, so the
  // two must not be mixed.
  const std::string bbox =
      _format_number(south) + "," + _format_number(west) + "," + _format_number(north) + "," + _format_number(east);
  // The parenthesis opens a union, so an element matched by several statements is returned once.
  // The server may work for 25 seconds, less than the client's default read time-out of 35.
  std::vector<std::string> lines = {"[out:json][timeout:25];", "("};

  std::size_t statements = 0;
  for (const auto& [key, values] : _keyword_tag_hints(keyword)) {
    std::vector<std::string> escaped;
    for (const auto& value : values) escaped.push_back(escape_regex_chars(value, false));
    std::sort(escaped.begin(), escaped.end());
    // The anchors demand the complete tag value. For "hotel" the filter is
    // ["tourism"~"^(apartment|guest_house|hostel|hotel|motel)$"], which does not match a longer
    // value that merely contains one of these words.
    lines.push_back("  nwr[\"" + escape_regex_chars(key, false) + "\"~\"^(" + join(escaped, "|") + ")$\"](" + bbox +
                    ");");
    ++statements;
  }

  if (auto text_regex = _build_text_regex(keyword)) {
    std::vector<std::string> text_keys;
    for (const auto& key : TEXT_TAG_KEYS) text_keys.push_back(escape_regex_chars(key, false));
    const std::string keys = join(text_keys, "|");
    // This step follows the regex escaping and relies on it: the backslashes are already paired,
    // so only the quotes remain to be handled.
    const std::string regex = escape_ql_string(*text_regex);
    for (const auto& business_key : BUSINESS_TAG_KEYS) {
      // An element must carry the business key and also have a text tag whose value contains one
      // of the patterns, in any letter case. The first condition leaves out named things such as
      // streets. The regex is not anchored, so partial words match.
      lines.push_back("  nwr[\"" + std::string(business_key) + "\"][~\"^(" + keys + ")$\"~\"(" + regex + ")\",i](" +
                      bbox + ");");
      ++statements;
    }
  }

  // An empty union would return nothing. A keyword that yields neither hints nor patterns
  // therefore asks for the shops in the box.
  if (statements == 0) lines.push_back("  nwr[shop](" + bbox + ");");
  lines.push_back(");");
  // The limit is held between 20 and 250. "center" adds a position to ways and relations, which
  // have no coordinates of their own; _element_lat_lon reads it.
  lines.push_back("out center tags " + std::to_string(std::max(20, std::min(element_limit, 250))) + ";");
  return join(lines, "\n");
}

// ---------------------------------------------------------------------------
// Elements

std::optional<std::string> _normalize_url(std::string_view url) { return util::normalize_link_url(url); }

std::optional<std::pair<double, double>> _element_lat_lon(const json& element) {
  if (!element.is_object()) return std::nullopt;
  // A position needs both numbers; a lone latitude counts as no position.
  auto pair_of = [](const json& holder) -> std::optional<std::pair<double, double>> {
    auto lat = holder.find("lat");
    auto lon = holder.find("lon");
    if (lat == holder.end() || lon == holder.end()) return std::nullopt;
    auto latitude = json_number(*lat);
    auto longitude = json_number(*lon);
    if (!latitude || !longitude) return std::nullopt;
    return std::make_pair(*latitude, *longitude);
  };
  // Nodes carry their own coordinates, ways and relations a center. The center is also tried when
  // an element's own pair is incomplete.
  if (auto own = pair_of(element)) return own;
  auto center = element.find("center");
  if (center != element.end() && center->is_object()) return pair_of(*center);
  return std::nullopt;
}

AddressParts _build_address(const Tags& tags, const std::optional<std::string>& fallback_city,
                            const std::optional<std::string>& fallback_province) {
  AddressParts parts;
  std::vector<std::string> street_parts;
  // The street comes before the house number, as in "San Martin 120".
  for (const char* key : {"addr:street", "addr:housenumber"}) {
    std::string value = util::text::trim_whitespace(tag(tags, key));
    if (!value.empty()) street_parts.push_back(value);
  }
  std::string street = join(street_parts, " ");
  parts.city = first_trimmed(tags, {"addr:city", "addr:town", "addr:village"}, fallback_city);
  parts.province = first_trimmed(tags, {"addr:state", "is_in:state"}, fallback_province);
  // This default means the country is never absent, so the address line is never empty. Without
  // address tags, the fallback city "Rosario" and no province give "Rosario, Argentina".
  parts.country = first_trimmed(tags, {"addr:country"}, std::string("Argentina"));
  parts.postal_code = first_trimmed(tags, {"addr:postcode"});

  std::vector<std::string> line;
  if (!street.empty()) line.push_back(street);
  for (const auto* part : {&parts.city, &parts.province, &parts.country}) {
    if (*part) line.push_back(**part);
  }
  if (!line.empty()) parts.address = join(line, ", ");
  return parts;
}

std::optional<std::string> _pick_name(const Tags& tags) {
  // The order is the preference: a brand or operator stands in only when there is no proper name.
  return first_trimmed(tags, {"name", "brand", "operator", "official_name"});
}

std::optional<std::string> _category_text(const Tags& tags) {
  std::vector<std::string> pairs;
  for (const char* key : {"shop", "office", "amenity", "craft", "tourism", "leisure", "description"}) {
    std::string value = util::text::trim_whitespace(tag(tags, key));
    if (value.empty()) continue;
    pairs.push_back(std::string(key) + "=" + value);
    // At most four pairs are kept, so a description appears only when fewer than four of the keys
    // before it are filled. A typical result is "shop=car, office=company".
    if (pairs.size() == 4) break;
  }
  if (pairs.empty()) return std::nullopt;
  return join(pairs, ", ");
}

std::string _business_text_blob(const Tags& tags, std::string_view name) {
  std::vector<std::string> parts = {std::string(name)};
  for (std::string_view key : TEXT_TAG_KEYS) parts.push_back(tag(tags, std::string(key)));
  for (std::string_view key : BUSINESS_TAG_KEYS) parts.push_back(tag(tags, std::string(key)));
  // The blank between parts keeps the last word of one tag from fusing with the first word of the
  // next.
  return _normalize_text(join(parts, " "));
}

// Adds points for pattern hits, accepted tag values and contact data. For "hotel", an element
// named "Hotel Sol" with tourism=hotel and a phone gets 8 + 12 + 2 = 22.
int _local_relevance_score(const Tags& tags, std::string_view keyword, std::string_view name) {
  const std::string blob = _business_text_blob(tags, name);
  if (blob.empty()) return 0;
  const std::string normalized_name = _normalize_text(name);

  int score = 0;
  for (const auto& pattern : _keyword_patterns(keyword)) {
    std::string p = _normalize_text(pattern);
    if (p.empty()) continue;
    // The blob contains the name as well, so the two cases are exclusive; otherwise one hit in the
    // name would be counted twice.
    if (contains(normalized_name, p)) {
      score += 8;
    } else if (contains(blob, p)) {
      score += 4;
    }
  }

  for (const auto& [key, accepted] : _keyword_tag_hints(keyword)) {
    std::string value = _normalize_text(tag(tags, key));
    if (value.empty()) continue;
    // Both sides are normalized, because normalization may alter values such as "guest_house". The
    // whole value has to agree, not just a part of it.
    bool match = std::any_of(accepted.begin(), accepted.end(),
                             [&](const std::string& candidate) { return _normalize_text(candidate) == value; });
    if (match) score += 12;
  }

  // The plain and the contact: form of a key count once together. These points do not depend on
  // the keyword and mainly separate elements that match equally well.
  if (!tag(tags, "phone").empty() || !tag(tags, "contact:phone").empty()) score += 2;
  if (!tag(tags, "website").empty() || !tag(tags, "contact:website").empty()) score += 2;
  return score;
}

Tags _element_tags(const json& element) {
  Tags tags;
  if (!element.is_object()) return tags;
  auto it = element.find("tags");
  if (it == element.end() || !it->is_object()) return tags;
  for (const auto& [key, value] : it->items()) tags[key] = json_text(value);
  return tags;
}

// An answer of the wrong shape gives an empty list instead of an error. Elements are dropped when
// they lack a name, a type or a usable id, or when they score no points.
std::vector<OSMBusiness> _businesses_from_answer(const json& answer, std::string_view keyword, const std::string& city,
                                                 const std::optional<std::string>& province, int max_results,
                                                 std::string_view osm_site_url) {
  std::vector<OSMBusiness> found;
  if (!answer.is_object()) return found;
  auto elements = answer.find("elements");
  if (elements == answer.end() || !elements->is_array()) return found;

  const std::string site = without_trailing_slash(std::string(osm_site_url));
  std::set<std::pair<std::string, long long>> seen;
  for (const auto& element : *elements) {
    if (!element.is_object()) continue;
    Tags tags = _element_tags(element);
    auto name = _pick_name(tags);
    if (!name) continue;

    std::string type = element.contains("type") ? json_text(element["type"]) : std::string();
    long long id = element.contains("id") ? element_id(element["id"]) : 0;
    if (type.empty() || id == 0) continue;
    // OpenStreetMap numbers nodes, ways and relations separately, so an id identifies an element
    // only together with its type.
    if (!seen.emplace(type, id).second) continue;

    int relevance = _local_relevance_score(tags, keyword, *name);
    if (relevance <= 0) continue;

    OSMBusiness business;
    business.name = *name;
    business.osm_type = type;
    business.osm_id = id;
    business.phone = first_trimmed(tags, {"phone", "contact:phone"});
    business.email = first_trimmed(tags, {"email", "contact:email"});
    if (auto position = _element_lat_lon(element)) {
      business.latitude = position->first;
      business.longitude = position->second;
    }
    AddressParts address = _build_address(tags, city, province);
    // Assigns through the PostalAddress base, so only the fields of that base are replaced and the
    // rest of the record stays as it is.
    static_cast<models::PostalAddress&>(business) = address;
    auto url_of = [&](const char* key, const char* contact_key) -> std::optional<std::string> {
      // The contact: key is read only when the plain key is missing or blank. _normalize_url may
      // still yield no link.
      auto value = first_trimmed(tags, {key, contact_key});
      return value ? _normalize_url(*value) : std::nullopt;
    };
    business.website = url_of("website", "contact:website");
    business.facebook_url = url_of("facebook", "contact:facebook");
    business.instagram_url = url_of("instagram", "contact:instagram");
    business.linkedin_url = url_of("linkedin", "contact:linkedin");
    business.profile_url = site + "/" + type + "/" + std::to_string(id);
    business.category_text = _category_text(tags);
    // Moving empties the local map, so this must stay after the last call that reads it,
    // _category_text just above.
    business.tags = std::move(tags);
    business.relevance_score = relevance;
    found.push_back(std::move(business));
  }

  auto rank = [](const OSMBusiness& b) {
    // Tuples compare from left to right: contact data decides only between equal scores, and a
    // phone outweighs a website and an e-mail together.
    return std::make_tuple(b.relevance_score, b.phone ? 1 : 0, b.website ? 1 : 0, b.email ? 1 : 0);
  };
  // Stable, so records with equal rank stay in the order in which Overpass returned them.
  std::stable_sort(found.begin(), found.end(),
                   [&](const OSMBusiness& a, const OSMBusiness& b) { return rank(a) > rank(b); });
  // The lower bound of one also keeps a negative max_results from turning into a huge unsigned
  // cap.
  const auto cap = static_cast<std::size_t>(std::max(1, max_results));
  if (found.size() > cap) found.resize(cap);
  return found;
}

// ---------------------------------------------------------------------------
// Nominatim spacing

NominatimSpacing& NominatimSpacing::instance() {
  // A function-local static is initialized once even when several threads arrive together, so all
  // clients share the same lock and time.
  static NominatimSpacing spacing;
  return spacing;
}

void NominatimSpacing::wait_turn(util::Clock& clock, const std::stop_token& stop) {
  // Converts the fractional seconds into the clock's own ticks, so that the comparison below uses
  // a single unit.
  const auto interval = std::chrono::duration_cast<util::Clock::time_point::duration>(
      std::chrono::duration<double>(kIntervalSeconds));
  for (;;) {
    util::Clock::time_point::duration rest{};
    {
      std::lock_guard lock(mutex_);
      const auto now = clock.now();
      // With the last request at 10.0 s, a caller at 10.5 s has 0.7 s left to wait, and one at
      // 11.2 s may go.
      if (!last_request_ || now - *last_request_ >= interval) {
        // Recorded under the same lock as the check; otherwise two threads could both find the
        // interval over and send together.
        last_request_ = now;
        return;
      }
      rest = interval - (now - *last_request_);
    }
    // Outside the lock: other clients may check (and wait) meanwhile; the loop
    // re-checks because one of them may have taken the slot first.
    util::pause(clock, std::chrono::duration<double>(rest).count(), stop);
  }
}

void NominatimSpacing::reset() {
  std::lock_guard lock(mutex_);
  last_request_.reset();
}

// ---------------------------------------------------------------------------
// Client

OSMOverpassClient::OSMOverpassClient(OSMEndpoints endpoints, std::filesystem::path base_dir, util::Clock& clock,
                                     OSMTimeouts timeouts, std::stop_token stop)
    : endpoints_(std::move(endpoints)),
      cache_dir_(std::move(base_dir) / "cache" / "geo_city"),
      clock_(clock),
      stop_(std::move(stop)) {
  // One curl handle per client: a client makes one request at a time, so the
  // connection limits of a pool (4 open, 2 kept alive) are met by construction.
  util::HttpOptions options;
  options.connect_timeout_seconds = timeouts.connect_seconds;
  options.read_timeout_seconds = timeouts.read_seconds;
  options.total_timeout_seconds = timeouts.total_seconds;
  options.follow_redirects = true;
  // The HTTP client and wait_turn get the same token, so a single stop request reaches both
  // transfers and pauses.
  options.stop = stop_;
  options.default_headers = {{"User-Agent", user_agent(endpoints_.contact_url)},
                             {"Accept-Language", kAcceptLanguage}};
  http_ = std::make_unique<util::HttpClient>(std::move(options));
  // An existing directory is fine; one that cannot be created throws, and the client is not
  // constructed.
  std::filesystem::create_directories(cache_dir_);
}

// Defined here because the header only forward-declares HttpClient, and the unique_ptr needs the
// complete type to delete it.
OSMOverpassClient::~OSMOverpassClient() = default;

// Resetting an empty pointer does nothing, which makes repeated calls harmless.
void OSMOverpassClient::close() { http_.reset(); }

// Both network steps obtain the client through this check, so use after close() ends in an
// exception instead of a null dereference.
util::HttpClient& OSMOverpassClient::http() {
  if (!http_) throw std::logic_error("el cliente de OpenStreetMap ya fue cerrado");
  return *http_;
}

std::filesystem::path OSMOverpassClient::_cache_file(const std::string& city,
                                                     const std::optional<std::string>& province) const {
  std::string stem = _slugify(city + "-" + province.value_or(""));
  // Without this a name that normalizes to nothing would produce a file called just ".json".
  if (stem.empty()) stem = "city";
  return cache_dir_ / (stem + ".json");
}

std::optional<GeoCity> OSMOverpassClient::_geocode_city(const std::string& city,
                                                        const std::optional<std::string>& province) {
  const auto cache_file = _cache_file(city, province);
  // A usable cache entry returns before the HTTP client or the request spacing is touched, so
  // known cities cost neither a request nor a pause.
  if (auto content = read_file(cache_file)) {
    if (auto parsed = util::parse_json(*content)) {
      if (auto cached = geo_city_from_json(*parsed)) return cached;
    }
  }

  std::vector<std::string> query_parts = {city};
  // The parts run from narrow to wide, for example "Rosario, Santa Fe, Argentina". The fixed
  // country keeps namesakes elsewhere from winning.
  if (province && !province->empty()) query_parts.push_back(*province);
  query_parts.push_back("Argentina");
  const std::string url = nominatim_request_url(endpoints_.nominatim_url, join(query_parts, ", "));

  // Fetched before waiting, so a closed client fails at once and does not use up a turn that other
  // clients are waiting for.
  util::HttpClient& client = http();
  NominatimSpacing::instance().wait_turn(clock_, stop_);
  util::HttpResponse response = client.get(url);
  if (response.status >= 400) {
    throw OverpassOsmError("Nominatim devolvio estado " + std::to_string(response.status));
  }

  auto body = util::parse_json(response.body);
  if (!body) throw std::runtime_error("Nominatim devolvio una respuesta que no es JSON");
  // An empty list means that Nominatim knows no such place. This is not an error and is not
  // cached, so a later search asks again.
  if (!body->is_array() || body->empty()) return std::nullopt;
  const json& item = (*body)[0];
  if (!item.is_object()) return std::nullopt;
  auto box = item.find("boundingbox");
  if (box == item.end() || !box->is_array() || box->size() != 4) return std::nullopt;

  // Stricter than the shape checks above: once a match with a box exists, an unreadable coordinate
  // throws instead of counting as "not found".
  auto number = [](const json& value) {
    auto parsed = read_number(value);
    if (!parsed) throw std::runtime_error("Nominatim devolvio coordenadas que no son numeros");
    return *parsed;
  };
  GeoCity geo;
  // A missing field is passed on as JSON null, which the reader refuses; the position can thus not
  // silently remain at 0.
  geo.lat = number(item.contains("lat") ? item["lat"] : json());
  geo.lon = number(item.contains("lon") ? item["lon"] : json());
  // Nominatim orders its box south, north, west, east and sends the values as text, hence the
  // tolerant number reader.
  geo.south = number((*box)[0]);
  geo.north = number((*box)[1]);
  geo.west = number((*box)[2]);
  geo.east = number((*box)[3]);
  if (auto name = item.find("display_name"); name != item.end() && name->is_string()) {
    geo.display_name = name->get<std::string>();
  }

  // Reached only after all six coordinates have parsed, so no incomplete city is stored. A failed
  // write throws and ends the search.
  write_file_atomically(cache_file,
                        geo_city_to_json(geo).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
  return geo;
}

std::string _transport_failure_message(const util::HttpError& error, const std::string& url) {
  // Asked first, so a time-out gets its own sentence whatever curl code comes with it.
  if (error.is_timeout()) return "Overpass no respondio a tiempo en " + url;
  switch (static_cast<CURLcode>(error.curl_code())) {
    case CURLE_OPERATION_TIMEDOUT:
      return "Overpass no respondio a tiempo en " + url;
    case CURLE_COULDNT_CONNECT:
      return "No fue posible conectar con Overpass en " + url;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return "No se encontro el nombre del servidor de Overpass en " + url;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_USE_SSL_FAILED:
      return "Fallo la conexion segura (TLS) con Overpass en " + url;
    // In this group the exchange broke off after the connection attempt had succeeded: no reply, a
    // failed send or receive, or a body cut short.
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
      return "Overpass corto la conexion en " + url;
    default:
      return "Fallo la comunicacion con Overpass en " + url;
  }
}

// Tries the endpoints in list order and stops at the first JSON answer. An error status, a body
// that is not JSON and an HttpError each lead to the next endpoint; other exceptions leave the
// loop at once.
json OSMOverpassClient::_fetch_overpass(const std::string& query) {
  util::HttpClient& client = http();
  std::string last_failure;
  for (const auto& url : endpoints_.overpass_urls) {
    try {
      // The query goes as the raw body; an empty Content-Type keeps curl from
      // labelling it as a form.
      util::HttpResponse response = client.send("POST", url, query, {{"Content-Type", ""}});
      if (response.status >= 400) {
        last_failure = "Overpass devolvio estado " + std::to_string(response.status) + " en " + url;
        continue;
      }
      if (auto parsed = util::parse_json(response.body)) return std::move(*parsed);
      last_failure = "Overpass devolvio una respuesta que no es JSON en " + url;
    } catch (const util::HttpError& error) {
      // The operator reads the Spanish sentence; libcurl's own text goes to the process log.
      config::logging::warning("glants.overpass", "Overpass " + url + ": " + error.what());
      last_failure = _transport_failure_message(error, url);
    }
  }
  // Reports the failure of the last endpoint tried. Each failed pass sets a message, so the
  // general sentence appears only when the endpoint list is empty.
  throw OverpassOsmError(last_failure.empty() ? "No fue posible consultar Overpass" : last_failure);
}

std::vector<OSMBusiness> OSMOverpassClient::search(const std::string& keyword, const std::string& city,
                                                   const std::optional<std::string>& province, int max_results) {
  auto geo = _geocode_city(city, province);
  // Without a box there is nothing to query, so Overpass is not contacted.
  if (!geo) return {};
  // Asks for six times the wanted number because nameless and irrelevant elements are dropped
  // later: 20 results request 120 elements, 60 are held at 250. The long long factor prevents
  // overflow for large arguments.
  const int element_limit = static_cast<int>(std::clamp(6LL * max_results, 40LL, 250LL));
  const std::string query = _build_bbox_query(geo->south, geo->west, geo->north, geo->east, keyword, element_limit);
  const json answer = _fetch_overpass(query);
  return _businesses_from_answer(answer, keyword, city, province, max_results, endpoints_.osm_site_url);
}

std::vector<OSMBusiness> OSMOverpassClient::search(const std::string& keyword, const std::string& city,
                                                   int max_results) {
  // Lets callers give a limit without a province; the city is then geocoded and cached by its name
  // alone.
  return search(keyword, city, std::nullopt, max_results);
}

}  // namespace glants::services::overpass_osm
