#include "app/services/paginas_amarillas.h"
#include "app/services/paginas_amarillas_internal.h"

#include <curl/curl.h>
#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "app/config/config.h"
#include "app/util/http_client.h"
#include "app/util/json_text.h"
#include "app/util/text.h"
#include "app/util/url.h"

namespace glants::services {
namespace paginas_amarillas {
namespace {

using nlohmann::json;

// Deeper JSON than this is treated as invalid: real pages nest a few dozen
// levels, and a hostile page of nothing but "[" would otherwise cost a node
// per byte.
constexpr int kMaxJsonDepth = 256;

// The three domains must stay lower case: _extract_socials looks for them in a lower-cased copy of
// each link.
constexpr std::string_view kFacebookDomain = "facebook.com";
constexpr std::string_view kInstagramDomain = "instagram.com";
constexpr std::string_view kLinkedinDomain = "linkedin.com";

// One shared null value, so that member() can return a reference even when there is nothing to
// point at.
const json& null_json() {
  static const json value;
  return value;
}

// The member `key` of `object`, or null when `object` is no object or lacks it.
const json& member(const json& object, const char* key) {
  // Testing the type first lets lookups be chained: member(member(x, "a"), "b") gives null when
  // any step is missing. The reference points into the caller's document, which must outlive it.
  if (!object.is_object()) return null_json();
  auto it = object.find(key);
  return it == object.end() ? null_json() : *it;
}


// Turns empty text into an absent value, so that later code has one test for "nothing there"
// instead of two.
std::optional<std::string> non_empty(std::string value) {
  if (value.empty()) return std::nullopt;
  return value;
}

// Compares ASCII letters only, and folds just `value`: `prefix` has to be given in lower case or
// it can never match.
bool starts_with_ci(std::string_view value, std::string_view prefix) {
  if (value.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = value[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

std::string number_text(const json& value) {
  if (value.is_number_integer() || value.is_number_unsigned()) return value.dump();
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Where the directory sends text (street parts, JSON-LD name, telephone,
// e-mail, address parts): text trimmed, numbers as their decimal text;
// anything else counts as absent.
std::optional<std::string> scalar_text(const json& value) {
  if (value.is_string()) return non_empty(util::text::trim_whitespace(value.get_ref<const std::string&>()));
  if (value.is_number()) return number_text(value);
  return std::nullopt;
}

// JSON nesting depth of `text` (brackets inside strings do not count), or
// kMaxJsonDepth + 1 as soon as it gets deeper than that.
int json_depth(std::string_view text) {
  int depth = 0;
  int deepest = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      // A backslash takes the next character with it, so an escaped quote does not end the string
      // and brackets after it are still skipped.
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
      // Stops at the first bracket past the limit, so the rest of an overly nested text is not
      // scanned. A depth of exactly 256 is accepted, 257 is refused.
      if (deepest > kMaxJsonDepth) return deepest;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return deepest;
}

// Parses embedded JSON; absent for empty, invalid or too deeply nested text.
std::optional<json> parse_embedded_json(std::string_view captured) {
  std::string trimmed = util::text::trim_whitespace(captured);
  if (trimmed.empty() || json_depth(trimmed) > kMaxJsonDepth) return std::nullopt;
  // A lone surrogate escape in one listing must not cost the page's other listings.
  json parsed = json::parse(util::replace_lone_surrogates(trimmed), nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

// Collects the records of one page or one search: drops repeated keys and
// tells when the cap is reached.
class RankedCollector {
 public:
  // The cap is at least 1: a max_results of 0 or -5 still collects one record. The clamp also
  // comes before the cast, which would turn a negative number into a huge one.
  explicit RankedCollector(int max_results) : cap_(static_cast<std::size_t>(std::max(1, max_results))) {}

  // Appends `business` unless its key was seen; true once the cap is reached.
  bool add(PABusiness business) {
    // The key is computed from `business` before the record is moved into the list, so these two
    // steps cannot change places. Of two records with the same key the first one stays.
    if (seen_.insert(_business_key(business)).second) results_.push_back(std::move(business));
    return results_.size() >= cap_;
  }

  // Hands the list over and leaves the collector without it, so it is called once, when collecting
  // is finished.
  std::vector<PABusiness> take() { return std::move(results_); }

 private:
  std::size_t cap_;
  std::unordered_set<std::string> seen_;
  std::vector<PABusiness> results_;
};

// "@type" may be one value or a list, and both end up as a list of non-empty texts. Elements that
// are neither text nor number are skipped.
std::vector<std::string> jsonld_types(const json& item) {
  std::vector<std::string> types;
  auto add = [&types](const json& value) {
    std::optional<std::string> text;
    if (value.is_string()) text = value.get<std::string>();
    if (value.is_number()) text = number_text(value);
    if (text && !text->empty()) types.push_back(*text);
  };
  const json& type = member(item, "@type");
  if (type.is_array()) {
    for (const json& element : type) add(element);
  } else {
    add(type);
  }
  return types;
}

bool is_business_type(const std::vector<std::string>& types) {
  return std::any_of(types.begin(), types.end(), [](const std::string& type) {
    return type.find("LocalBusiness") != std::string::npos || type.find("Organization") != std::string::npos;
  });
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (const auto& part : parts) {
    if (!out.empty()) out += separator;
    out += part;
  }
  return out;
}

// Takes pointers so that the optionals are not copied. Absent and empty parts leave no stray
// comma: a missing province gives "Rio Cuarto, Argentina". The result is absent when no part is
// left.
std::optional<std::string> join_present(std::initializer_list<const std::optional<std::string>*> parts) {
  std::vector<std::string> present;
  for (const auto* part : parts) {
    if (*part && !(*part)->empty()) present.push_back(**part);
  }
  if (present.empty()) return std::nullopt;
  return join(present, ", ");
}

// The most a record keeps of any one text: more than any lead column holds,
// far less than what a hostile page can send (a name of 200 000 characters).
constexpr std::size_t kKeptTextChars = 1000;

void bound_text(std::string& value) {
  value.resize(util::text::utf8_prefix_chars(value, kKeptTextChars).size());
}

void bound_text(std::optional<std::string>& value) {
  if (value) bound_text(*value);
}

PABusiness bounded(PABusiness business) {
  bound_text(business.name);
  for (auto* field : {&business.address, &business.city, &business.province, &business.country,
                      &business.postal_code, &business.profile_url, &business.phone, &business.email,
                      &business.category_text, &business.website, &business.facebook_url, &business.instagram_url,
                      &business.linkedin_url}) {
    bound_text(*field);
  }
  return business;
}

std::optional<PABusiness> business_from_jsonld_item(const json& item) {
  std::vector<std::string> types = jsonld_types(item);
  if (!is_business_type(types)) return std::nullopt;
  std::optional<std::string> name = scalar_text(member(item, "name"));
  if (!name) return std::nullopt;

  PABusiness business;
  business.name = *name;
  AddressParts parts = _build_address(member(item, "address"));
  static_cast<models::PostalAddress&>(business) = parts;

  const json& geo = member(item, "geo");
  business.latitude = _coerce_float(member(geo, "latitude"));
  business.longitude = _coerce_float(member(geo, "longitude"));
  const json& rating = member(item, "aggregateRating");
  business.rating = _coerce_float(member(rating, "ratingValue"));
  business.review_count = _coerce_int(member(rating, "reviewCount"));

  SocialUrls socials = _extract_socials(member(item, "sameAs"));
  business.facebook_url = socials.facebook_url;
  business.instagram_url = socials.instagram_url;
  business.linkedin_url = socials.linkedin_url;

  business.profile_url = _normalize_url(scalar_text(member(item, "url")).value_or(""));
  // A listing without a site of its own keeps its directory page as website.
  std::optional<std::string> website = scalar_text(member(item, "sameAsWebsite"));
  if (!website) website = scalar_text(member(item, "website"));
  if (!website) website = business.profile_url;
  business.website = _normalize_url(website.value_or(""));

  business.phone = scalar_text(member(item, "telephone"));
  business.email = scalar_text(member(item, "email"));
  if (!types.empty()) business.category_text = join(types, ", ");
  return bounded(std::move(business));
}

// Prefers "number" over "phoneToShow". _coerce_str makes a number of 0 or false count as missing,
// so the second key gets its turn in those cases too.
std::optional<std::string> phone_of_entry(const json& entry) {
  if (!entry.is_object()) return std::nullopt;
  if (auto number = _coerce_str(member(entry, "number"))) return number;
  return _coerce_str(member(entry, "phoneToShow"));
}

// Tries the main phone, then the phone list of the address, and takes the first entry that yields
// a number.
std::optional<std::string> listing_phone(const json& listing, const json& main_address) {
  if (auto phone = phone_of_entry(member(listing, "mainPhone"))) return phone;
  const json* phones = &member(main_address, "allPhones");
  // The second list is used only when the first is missing, is no array or is empty. A filled
  // "allPhones" whose entries hold no number does not lead here.
  if (!phones->is_array() || phones->empty()) phones = &member(main_address, "allPhonesList");
  if (!phones->is_array()) return std::nullopt;
  for (const json& entry : *phones) {
    if (auto phone = phone_of_entry(entry)) return phone;
  }
  return std::nullopt;
}

std::optional<PABusiness> business_from_listing(const json& listing, const std::string& base_url) {
  std::optional<std::string> name = _coerce_str(member(listing, "name"));
  if (!name) return std::nullopt;

  PABusiness business;
  business.name = *name;
  const json& main_address = member(listing, "mainAddress");
  AddressParts parts = _address_from_main_address(main_address);
  static_cast<models::PostalAddress&>(business) = parts;
  business.latitude = _coerce_float(member(main_address, "latitude"));
  business.longitude = _coerce_float(member(main_address, "longitude"));

  if (auto info_url = _coerce_str(member(listing, "infoUrl"))) {
    business.profile_url = _normalize_profile_url(base_url, *info_url);
  }
  business.phone = listing_phone(listing, main_address);
  const json& emails = member(listing, "emails");
  if (emails.is_array()) business.email = _first_non_empty(emails);

  ContactUrls contact = _extract_contact_map_urls(member(listing, "contactMap"));
  business.website = contact.website;
  business.facebook_url = contact.facebook_url;
  business.instagram_url = contact.instagram_url;
  business.linkedin_url = contact.linkedin_url;

  for (const char* key : {"query", "productType", "slogan"}) {
    if (auto text = _coerce_str(member(listing, key))) {
      business.category_text = text;
      break;
    }
  }
  return bounded(std::move(business));
}

bool is_slug_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Length in code points of valid UTF-8.
std::size_t char_count(std::string_view value) {
  return static_cast<std::size_t>(
      std::count_if(value.begin(), value.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Maximal runs of a-z, 0-9, á, é, í, ó, ú and ñ in lower-cased UTF-8 text.
std::vector<std::string> keyword_tokens(std::string_view lowered) {
  static constexpr unsigned char kAccentedSecondBytes[] = {0xA1, 0xA9, 0xAD, 0xB3, 0xBA, 0xB1};  // after 0xC3
  std::vector<std::string> tokens;
  std::string current;
  for (std::size_t i = 0; i < lowered.size(); ++i) {
    auto byte = static_cast<unsigned char>(lowered[i]);
    if (is_slug_char(static_cast<char>(byte))) {
      current.push_back(static_cast<char>(byte));
      continue;
    }
    // Letters outside the accepted set split a word: "pingüino" becomes "ping" and "ino", because
    // ü is not among them. The bounds test covers text that ends right after the lead byte.
    if (byte == 0xC3 && i + 1 < lowered.size()) {
      auto next = static_cast<unsigned char>(lowered[i + 1]);
      if (std::find(std::begin(kAccentedSecondBytes), std::end(kAccentedSecondBytes), next) !=
          std::end(kAccentedSecondBytes)) {
        current.append(lowered.substr(i, 2));
        ++i;
        continue;
      }
    }
    // Any other byte ends the token; continuation bytes of the same code
    // point are never token bytes, so stepping bytewise is safe.
    if (!current.empty()) tokens.push_back(std::move(current));
    // A moved-from string has an unspecified value, so it is emptied before the next token starts.
    current.clear();
  }
  if (!current.empty()) tokens.push_back(std::move(current));
  return tokens;
}

// Finds the next match of a script pattern (NEXT_DATA_RE or JSONLD_RE) at or
// after `*pos` and yields the text between its opening tag and "</script>".
// Only the bounds of the whole match are asked for, which RE2 answers with
// its DFA alone; the capture is then located by hand (the opening tag ends at
// its first ">", the closing tag is the last "<" of the match). This keeps
// pages with megabytes inside one script cheap.
bool next_script_text(const re2::RE2& pattern, std::string_view html, std::size_t* pos, std::string_view* text) {
  // A position equal to the size is still valid and simply finds nothing.
  if (*pos > html.size()) return false;
  re2::StringPiece whole;
  re2::StringPiece subject(html.data(), html.size());
  // The search starts at *pos within the whole text, so the match pointer can be turned back into
  // an offset into `html` below. On failure *pos and *text keep their values.
  if (!pattern.Match(subject, *pos, html.size(), re2::RE2::UNANCHORED, &whole, 1)) return false;
  std::string_view match(whole.data(), whole.size());
  std::size_t open_end = match.find('>');
  std::size_t close_start = match.rfind('<');
  *pos = static_cast<std::size_t>(whole.data() - html.data()) + whole.size();
  *text = match.substr(open_end + 1, close_start - open_end - 1);
  return true;
}

bool is_stopword(std::string_view token) {
  return std::find(SEARCH_STOPWORDS.begin(), SEARCH_STOPWORDS.end(), token) != SEARCH_STOPWORDS.end();
}

}  // namespace

// Compiled on the first call and shared afterwards; the initialization of a function-local static
// is thread-safe. The tag must have exactly these attributes in this order, in any letter case.
// The lazy group ends at the first closing tag, and the "s" flag lets it run over line breaks.
const re2::RE2& NEXT_DATA_RE() {
  static const re2::RE2 pattern(R"((?is)<script id="__NEXT_DATA__" type="application/json">(.*?)</script>)");
  return pattern;
}

// Looser than NEXT_DATA_RE: other attributes may stand before or after "type", and either kind of
// quote is accepted. A page may hold several such scripts, so the caller loops over the matches.
const re2::RE2& JSONLD_RE() {
  static const re2::RE2 pattern(R"((?is)<script[^>]*type=["']application/ld\+json["'][^>]*>(.*?)</script>)");
  return pattern;
}

std::string _slugify(std::string_view value) {
  std::string folded =
      util::text::drop_combining_marks(util::text::nfkd(util::text::to_lower(util::text::trim_whitespace(value))));
  std::string slug;
  bool pending_dash = false;
  for (char c : folded) {
    if (!is_slug_char(c)) {
      pending_dash = true;
      continue;
    }
    if (pending_dash && !slug.empty()) slug.push_back('-');
    pending_dash = false;
    slug.push_back(c);
  }
  return slug;
}

std::vector<std::string> _build_keyword_variants(std::string_view keyword) {
  std::string trimmed = util::text::trim_whitespace(keyword);
  if (trimmed.empty()) return {};

  std::vector<std::string> tokens;
  for (auto& token : keyword_tokens(util::text::to_lower(trimmed))) {
    if (!is_stopword(token) && char_count(token) >= 4) tokens.push_back(std::move(token));
  }

  std::vector<std::string> raw = {trimmed};
  if (tokens.size() >= 2) {
    raw.push_back(join(tokens, " "));
    raw.push_back(tokens[0] + " " + tokens[1]);
    raw.push_back(tokens[tokens.size() - 2] + " " + tokens.back());
  }
  std::vector<std::string> by_length = tokens;
  std::stable_sort(by_length.begin(), by_length.end(), [](const std::string& a, const std::string& b) {
    return char_count(a) > char_count(b);
  });
  raw.insert(raw.end(), by_length.begin(), by_length.end());

  std::vector<std::string> variants;
  std::unordered_set<std::string> taken;
  for (const auto& candidate : raw) {
    std::string cleaned = util::text::collapse_whitespace(candidate);
    if (cleaned.empty() || !taken.insert(util::text::to_lower(cleaned)).second) continue;
    variants.push_back(std::move(cleaned));
    if (variants.size() == 5) break;
  }
  return variants;
}

// Reads one page. Both sources fill the same collector, so a business found in each under the same
// key is kept once, in its __NEXT_DATA__ form. Collecting stops at the cap, before ranking, so
// records past the cap are not compared.
std::vector<PABusiness> _extract_businesses_from_html(std::string_view html, const std::string& base_url,
                                                      const std::string& requested_city, int max_results) {
  RankedCollector page(max_results);
  std::string_view captured;

  std::size_t pos = 0;
  // Only the first matching script is read. If it is missing or does not parse, the JSON-LD
  // scripts below are still tried.
  if (next_script_text(NEXT_DATA_RE(), html, &pos, &captured)) {
    if (auto payload = parse_embedded_json(captured)) {
      for (auto& business : _extract_pa_results_from_next_data(*payload, base_url)) {
        if (page.add(std::move(business))) return _finalize_ranked_results(page.take(), requested_city, max_results);
      }
    }
  }

  // Starts again from the top, since JSON-LD scripts may stand before the __NEXT_DATA__ one. Each
  // match then moves `pos` past itself, which ends the loop.
  pos = 0;
  while (next_script_text(JSONLD_RE(), html, &pos, &captured)) {
    auto payload = parse_embedded_json(captured);
    if (!payload) continue;
    // The items are pointers into *payload, so the payload has to stay alive until this loop is
    // done.
    for (const json* item : _extract_items_from_jsonld(*payload)) {
      auto business = business_from_jsonld_item(*item);
      if (!business) continue;
      if (page.add(std::move(*business))) return _finalize_ranked_results(page.take(), requested_city, max_results);
    }
  }
  return _finalize_ranked_results(page.take(), requested_city, max_results);
}

// Follows props.pageProps.results and keeps the page's order. When a step of the path is missing,
// member() gives null and the result is an empty list.
std::vector<PABusiness> _extract_pa_results_from_next_data(const nlohmann::json& payload,
                                                           const std::string& base_url) {
  const json& props = member(payload, "props");
  const json& page_props = member(props, "pageProps");
  const json& results = member(page_props, "results");
  std::vector<PABusiness> businesses;
  if (!results.is_array()) return businesses;
  for (const json& listing : results) {
    if (!listing.is_object()) continue;
    if (auto business = business_from_listing(listing, base_url)) businesses.push_back(std::move(*business));
  }
  return businesses;
}

// Returns pointers into `payload`, which must outlive them and must not be changed meanwhile. For
// [A, {"@graph": [B, C]}, D] the result is A, B, C, D.
std::vector<const nlohmann::json*> _extract_items_from_jsonld(const nlohmann::json& payload) {
  // Depth-first with an explicit stack, children pushed in reverse so items
  // come out in document order whatever the nesting.
  std::vector<const json*> items;
  std::vector<const json*> pending = {&payload};
  auto push_children = [&pending](const json& list) {
    for (auto it = list.rbegin(); it != list.rend(); ++it) pending.push_back(&*it);
  };
  while (!pending.empty()) {
    const json* value = pending.back();
    pending.pop_back();
    if (value->is_array()) {
      push_children(*value);
    } else if (value->is_object()) {
      // An object with an "@graph" list stands for the members of that list and is not returned
      // itself, so its other fields are not read.
      auto graph = value->find("@graph");
      if (graph != value->end() && graph->is_array()) {
        push_children(*graph);
      } else {
        items.push_back(value);
      }
    }
  }
  return items;
}

AddressParts _address_from_main_address(const nlohmann::json& main_address) {
  AddressParts parts;
  if (!main_address.is_object()) return parts;

  std::vector<std::string> street_parts;
  // Reads through scalar_text and not _coerce_str, so a numeric street number of 0 is kept as "0".
  // The order gives the usual "name number" form.
  for (const char* key : {"streetName", "streetNumber"}) {
    if (auto text = scalar_text(member(main_address, key))) street_parts.push_back(*text);
  }
  std::optional<std::string> street;
  if (!street_parts.empty()) street = join(street_parts, " ");

  // Used by the parser below only when "localityToShow" is missing or blank.
  std::optional<std::string> fallback = _coerce_str(member(main_address, "localidad"));
  if (!fallback) fallback = _coerce_str(member(main_address, "localityForSEO"));
  std::string locality = scalar_text(member(main_address, "localityToShow")).value_or("");
  auto [city, province] = _parse_locality_to_city_province(locality, fallback);
  parts.city = city;
  parts.province = province;
  // The country is not read from the listing. It is filled in only when a city or province is
  // known, so a listing without a place does not get an address of just "Argentina".
  if (city || province) parts.country = "Argentina";
  parts.postal_code = _coerce_str(member(main_address, "postalCode"));
  // Runs last because it joins the city, province and country set above. The postal code stays out
  // of the address text.
  parts.address = join_present({&street, &parts.city, &parts.province, &parts.country});
  return parts;
}

std::pair<std::optional<std::string>, std::optional<std::string>> _parse_locality_to_city_province(
    std::string_view locality, std::optional<std::string> fallback) {
  std::string text = glants::util::text::trim_whitespace(locality);
  if (text.empty()) return {std::move(fallback), std::nullopt};
  auto dash = text.find(" - ");
  if (dash == std::string::npos) return {text, std::nullopt};
  return {non_empty(util::text::trim_whitespace(std::string_view(text).substr(0, dash))),
          non_empty(util::text::trim_whitespace(std::string_view(text).substr(dash + 3)))};
}

// The JSON-LD counterpart of _address_from_main_address: the parts have their own fields and
// nothing is filled in. An address given as plain text yields no parts, and a country given as an
// object counts as absent.
AddressParts _build_address(const nlohmann::json& address_obj) {
  AddressParts parts;
  if (!address_obj.is_object()) return parts;
  std::optional<std::string> street = scalar_text(member(address_obj, "streetAddress"));
  parts.city = scalar_text(member(address_obj, "addressLocality"));
  parts.province = scalar_text(member(address_obj, "addressRegion"));
  parts.country = scalar_text(member(address_obj, "addressCountry"));
  parts.postal_code = scalar_text(member(address_obj, "postalCode"));
  parts.address = join_present({&street, &parts.city, &parts.province, &parts.country});
  return parts;
}

ContactUrls _extract_contact_map_urls(const nlohmann::json& contact_map) {
  ContactUrls urls;
  if (!contact_map.is_object()) return urls;
  // Each network's value may be a text or a list of texts; the first usable one is taken and then
  // made absolute.
  auto url_of = [&contact_map](const char* key) -> std::optional<std::string> {
    auto value = _first_non_empty(member(contact_map, key));
    return value ? _normalize_url(*value) : std::nullopt;
  };
  urls.website = url_of("WEB");
  urls.facebook_url = url_of("FACEBOOK");
  urls.instagram_url = url_of("INSTAGRAM");
  // The second key is read only when the first gave no link, so it never replaces one.
  if (!urls.instagram_url) urls.instagram_url = url_of("INSTAGRAM_URL");
  urls.linkedin_url = url_of("LINKEDIN");
  return urls;
}

SocialUrls _extract_socials(const nlohmann::json& same_as) {
  std::vector<std::string> candidates;
  if (same_as.is_string()) {
    candidates.push_back(util::text::trim_whitespace(same_as.get_ref<const std::string&>()));
  } else if (same_as.is_array()) {
    for (const json& element : same_as) {
      if (auto text = scalar_text(element)) candidates.push_back(*text);
    }
  }

  struct Network {
    std::string_view domain;
    std::optional<std::string> SocialUrls::*field;
  };
  static constexpr Network kNetworks[] = {
      {kFacebookDomain, &SocialUrls::facebook_url},
      {kInstagramDomain, &SocialUrls::instagram_url},
      {kLinkedinDomain, &SocialUrls::linkedin_url},
  };

  SocialUrls socials;
  for (const auto& candidate : candidates) {
    std::optional<std::string> url = _normalize_url(candidate);
    if (!url) continue;
    std::string lowered = util::text::to_lower(candidate);
    // The first network named decides, and only while it has no link yet.
    for (const auto& network : kNetworks) {
      if (lowered.find(network.domain) == std::string::npos) continue;
      if (!(socials.*network.field)) {
        socials.*network.field = std::move(url);
        break;
      }
    }
  }
  return socials;
}

std::optional<std::string> _normalize_url(std::string_view url) { return util::normalize_link_url(url); }

std::optional<std::string> _normalize_profile_url(std::string_view base_url, std::string_view path_or_url) {
  std::string value = util::text::trim_whitespace(path_or_url);
  if (value.empty()) return std::nullopt;
  if (starts_with_ci(value, "http://") || starts_with_ci(value, "https://")) return value;
  std::string_view base = base_url;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  if (value.front() == '/') return std::string(base) + value;
  return std::string(base) + "/" + value;
}

// Stricter than scalar_text: false and the number 0 count as absent and true becomes "true". The
// text "0" is still kept, because only numbers are compared with 0.
std::optional<std::string> _coerce_str(const nlohmann::json& value) {
  if (value.is_boolean()) return value.get<bool>() ? std::optional<std::string>("true") : std::nullopt;
  if (value.is_number() && value == 0) return std::nullopt;
  return scalar_text(value);
}

// Accepts a single text or a list. In a list, elements without usable text are passed over; any
// other type gives an absent value.
std::optional<std::string> _first_non_empty(const nlohmann::json& values) {
  if (values.is_string()) return _coerce_str(values);
  if (!values.is_array()) return std::nullopt;
  for (const json& element : values) {
    if (auto text = _coerce_str(element)) return text;
  }
  return std::nullopt;
}

std::optional<double> _coerce_float(const nlohmann::json& value) {
  double number = 0;
  if (value.is_number()) {
    number = value.get<double>();
  } else if (value.is_string()) {
    std::string text = glants::util::text::trim_whitespace(value.get_ref<const std::string&>());
    std::string_view digits = text;
    if (digits.size() > 1 && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  } else {
    return std::nullopt;
  }
  // NaN and infinities are no coordinates, ratings or counts.
  if (!std::isfinite(number)) return std::nullopt;
  return number;
}

// Cuts the fraction off toward zero: "12.9" gives 12 and -12.9 gives -12.
std::optional<long long> _coerce_int(const nlohmann::json& value) {
  auto number = _coerce_float(value);
  if (!number) return std::nullopt;
  // The range is tested on the truncated value before the cast, because converting a double that
  // does not fit a long long is undefined behaviour.
  double truncated = std::trunc(*number);
  // 2^63 is exactly representable; anything at or past it does not fit.
  if (truncated >= 9223372036854775808.0 || truncated < -9223372036854775808.0) return std::nullopt;
  return static_cast<long long>(truncated);
}

// The first component rates the place: 3 for the same city, 2 when one slug contains the other, 1
// when the record has no city but its address names it, otherwise 0. Phone, website and e-mail
// follow in that order and so only break ties. A matching listing with a phone and a site but no
// e-mail scores {3, 1, 1, 0}.
RelevanceScore _locality_relevance_score(const PABusiness& business, const std::string& requested_city) {
  // Both sides are compared as slugs, so accents, letter case and punctuation make no difference:
  // "Río Cuarto" equals "rio cuarto".
  std::string requested = _slugify(requested_city);
  std::string city = _slugify(business.city.value_or(""));
  std::string address = _slugify(business.address.value_or(""));
  int city_score = 0;
  if (!city.empty() && !requested.empty()) {
    if (city == requested) {
      city_score = 3;
    } else if (city.find(requested) != std::string::npos || requested.find(city) != std::string::npos) {
      city_score = 2;
    }
  } else if (!requested.empty() && address.find(requested) != std::string::npos) {
    city_score = 1;
  }
  return {city_score, business.phone ? 1 : 0, business.website ? 1 : 0, business.email ? 1 : 0};
}

std::vector<PABusiness> _finalize_ranked_results(std::vector<PABusiness> results, const std::string& requested_city,
                                                 int max_results) {
  std::vector<std::pair<RelevanceScore, PABusiness>> scored;
  scored.reserve(results.size());
  for (auto& business : results) {
    // The score is taken before the record is moved from; swapping these two lines would rate an
    // emptied record.
    RelevanceScore score = _locality_relevance_score(business, requested_city);
    scored.emplace_back(score, std::move(business));
  }
  // Best score first. The stable sort leaves records with equal scores in the order they were
  // collected, which is the directory's own order.
  std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  // One record with a place score above 0 is enough to drop those with 0. When there is none, all
  // records stay in play, so a page with unclear places still gives results.
  bool any_local = std::any_of(scored.begin(), scored.end(), [](const auto& entry) { return entry.first[0] > 0; });

  std::vector<PABusiness> ranked;
  const auto cap = static_cast<std::size_t>(std::max(1, max_results));
  for (auto& [score, business] : scored) {
    if (ranked.size() >= cap) break;
    if (any_local && score[0] <= 0) continue;
    ranked.push_back(std::move(business));
  }
  return ranked;
}

std::string _business_key(const PABusiness& business) {
  auto part = [](const std::optional<std::string>& value) {
    return value ? util::text::trim_whitespace(*value) : std::string();
  };
  return util::text::to_lower(util::text::trim_whitespace(business.name)) + "|" + part(business.phone) + "|" +
         part(business.profile_url) + "|" + util::text::to_lower(part(business.city));
}

}  // namespace paginas_amarillas

namespace {

using namespace paginas_amarillas;

// Paths are appended with their own slash, so the base must not end in one.
std::string without_trailing_slashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

util::HttpOptions http_options(const PaginasAmarillasTimeouts& timeouts, std::stop_token stop) {
  util::HttpOptions options;
  options.stop = std::move(stop);
  options.connect_timeout_seconds = timeouts.connect_seconds;
  options.read_timeout_seconds = timeouts.read_seconds;
  options.total_timeout_seconds = timeouts.total_seconds;
  options.follow_redirects = true;
  options.default_headers = {{"User-Agent", std::string(USER_AGENT)},
                             {"Accept-Language", std::string(ACCEPT_LANGUAGE)}};
  return options;
}

// Transfer failures worth another attempt: time-outs, connections that fail
// or break, and answers that are not well-formed HTTP. Faults of the request
// itself (a redirect loop, an unsupported scheme) are not in the list.
bool is_transport_failure(const util::HttpError& error) {
  static constexpr CURLcode kTransportCodes[] = {
      CURLE_OPERATION_TIMEDOUT, CURLE_COULDNT_RESOLVE_HOST, CURLE_COULDNT_RESOLVE_PROXY, CURLE_COULDNT_CONNECT,
      CURLE_SEND_ERROR,         CURLE_RECV_ERROR,           CURLE_GOT_NOTHING,           CURLE_PARTIAL_FILE,
      CURLE_WEIRD_SERVER_REPLY, CURLE_HTTP2,                CURLE_HTTP2_STREAM,          CURLE_SSL_CONNECT_ERROR,
      CURLE_PEER_FAILED_VERIFICATION,
  };
  if (error.is_timeout() || error.kind() == util::HttpError::Kind::connect) return true;
  return std::any_of(std::begin(kTransportCodes), std::end(kTransportCodes),
                     [&error](CURLcode code) { return static_cast<int>(code) == error.curl_code(); });
}

// Three attempts mean two pauses, of 0.8 s and 1.6 s. With at most five wordings, one search makes
// at most 15 calls to the HTTP client.
constexpr int kFetchAttempts = 3;
constexpr double kBackoffSeconds = 0.8;

}  // namespace

PaginasAmarillasClient::PaginasAmarillasClient(std::string base_url, PaginasAmarillasTimeouts timeouts,
                                               util::Clock& clock, std::stop_token stop)
    : base_url_(without_trailing_slashes(std::move(base_url))),
      clock_(clock),
      stop_(stop),
      http_(std::make_unique<util::HttpClient>(http_options(timeouts, std::move(stop)))) {
  if (base_url_.empty()) base_url_ = std::string(DEFAULT_BASE_URL);
}


// Defined here, where util::HttpClient is a complete type, as deleting it through a
// std::unique_ptr requires.
PaginasAmarillasClient::~PaginasAmarillasClient() = default;

// An empty http_ is the mark of a closed client, which search() and _fetch_search_html test.
// Closing twice does no harm.
void PaginasAmarillasClient::close() { http_.reset(); }

std::string PaginasAmarillasClient::_fetch_search_html(const std::string& url) {
  if (!http_) throw std::logic_error("the directory client is closed");
  std::optional<PaginasAmarillasError> last_status_error;
  for (int attempt = 1; attempt <= kFetchAttempts; ++attempt) {
    try {
      util::HttpResponse response = http_->get(url);
      if (response.status < 400) return std::move(response.body);
      last_status_error.emplace("Paginas Amarillas devolvio estado " + std::to_string(response.status));
    } catch (const util::HttpError& error) {
      if (!is_transport_failure(error)) throw;
      last_status_error.reset();
    }
    if (attempt < kFetchAttempts) util::pause(clock_, kBackoffSeconds * attempt, stop_);
  }
  if (last_status_error) throw *last_status_error;
  throw PaginasAmarillasError("Paginas Amarillas no respondio a tiempo");
}

// Tries the wordings in order and stops as soon as enough distinct businesses are found, which
// spares the remaining requests. A blank keyword, or a city without any letter or digit for a
// slug, gives an empty list without a request.
std::vector<PABusiness> PaginasAmarillasClient::search(const std::string& keyword, const std::string& city,
                                                       int max_results) {
  if (!http_) throw std::logic_error("the directory client is closed");
  std::string city_slug = _slugify(city);
  if (city_slug.empty()) return {};

  RankedCollector collected(max_results);
  for (const auto& variant : _build_keyword_variants(keyword)) {
    std::string keyword_slug = _slugify(variant);
    // A wording written only in characters the slug drops would leave an empty path segment, so it
    // is skipped.
    if (keyword_slug.empty()) continue;
    // The path has the form /b/{keyword}/{city}, for example /b/taller-mecanico/rio-cuarto.
    std::string url = base_url_ + "/b/" + util::url_encode_component(keyword_slug) + "/" +
                      util::url_encode_component(city_slug);
    // An exception here ends the whole search: records from earlier wordings are not returned.
    std::string html = _fetch_search_html(url);
    if (html.empty()) continue;
    // Only the first result page of each wording is read.
    for (auto& business : _extract_businesses_from_html(html, base_url_, city, max_results)) {
      // Each page was ranked on its own, so the combined list is ranked again. This also drops
      // records of other places when only some of the pages had local ones.
      if (collected.add(std::move(business))) return _finalize_ranked_results(collected.take(), city, max_results);
    }
  }
  return _finalize_ranked_results(collected.take(), city, max_results);
}

}  // namespace glants::services
