// Historical duplicates and the shared lead bank.
#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "app/services/jobs/service.h"
#include "app/services/normalization.h"
#include "app/util/json_text.h"
#include "app/util/text.h"

namespace glants::jobs {
namespace {

constexpr int kNameCandidates = 120;

bool present(const std::optional<std::string>& value) { return value && !value->empty(); }

std::string city_form(const std::optional<std::string>& city) {
  return normalization::normalize_text(city ? std::optional<std::string_view>(*city) : std::nullopt);
}

std::u32string sorted_tokens(const std::string& value) {
  std::vector<std::u32string> tokens;
  std::u32string current;
  for (char32_t c : text::code_points(value)) {
    if (text::is_whitespace(c)) {
      if (!current.empty()) tokens.push_back(std::move(current));
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  if (!current.empty()) tokens.push_back(std::move(current));
  std::sort(tokens.begin(), tokens.end());
  std::u32string joined;
  for (size_t i = 0; i < tokens.size(); ++i) {
    if (i) joined.push_back(U' ');
    joined += tokens[i];
  }
  return joined;
}

size_t longest_common_subsequence(const std::u32string& a, const std::u32string& b) {
  std::vector<size_t> previous(b.size() + 1, 0), current(b.size() + 1, 0);
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      current[j] = a[i - 1] == b[j - 1] ? previous[j - 1] + 1 : std::max(previous[j], current[j - 1]);
    }
    std::swap(previous, current);
  }
  return previous[b.size()];
}

// Escapes LIKE wildcards so a keyword matches only as the text it is.
std::string like_contains(const std::string& value) {
  std::string out = "%";
  for (char c : value) {
    if (c == '%' || c == '_' || c == '!') out.push_back('!');
    out.push_back(c);
  }
  return out + "%";
}

HistoricalMatch exact_match(std::shared_ptr<models::Lead> lead, double confidence, const std::string& reason,
                            const std::string& fallback_key) {
  HistoricalMatch match;
  match.group_key = present(lead->duplicate_group_key) ? *lead->duplicate_group_key : fallback_key;
  match.lead = std::move(lead);
  match.confidence = confidence;
  match.reason = reason;
  return match;
}

}  // namespace

double token_sort_ratio(const std::string& left, const std::string& right) {
  std::u32string a = sorted_tokens(left);
  std::u32string b = sorted_tokens(right);
  size_t total = a.size() + b.size();
  if (total == 0) return 100.0;
  size_t distance = total - 2 * longest_common_subsequence(a, b);
  return 100.0 * (1.0 - static_cast<double>(distance) / static_cast<double>(total));
}

std::shared_ptr<models::Lead> SearchJobService::newest_other_lead(const std::string& column, const std::string& value,
                                                                  long long current_job_id) {
  auto ids = _call_with_retry([&] {
    return db_.query("SELECT id FROM glants WHERE " + column + " = ? AND job_id <> ? ORDER BY created_at DESC, id DESC LIMIT 1",
                     {value, current_job_id});
  });
  if (ids.empty()) return nullptr;
  return db_.get<models::Lead>(db::as_integer(ids[0][0]).value_or(0));
}

std::optional<HistoricalMatch> SearchJobService::_find_historical_duplicate(const LeadCandidate& candidate,
                                                                           long long current_job_id) {
  if (present(candidate.google_place_id)) {
    if (auto lead = newest_other_lead("google_place_id", *candidate.google_place_id, current_job_id)) {
      return exact_match(lead, 1.0, "historical_place_id", "place:" + lead->google_place_id.value_or(""));
    }
  }
  if (present(candidate.normalized_phone)) {
    if (auto lead = newest_other_lead("normalized_phone", *candidate.normalized_phone, current_job_id)) {
      return exact_match(lead, 0.99, "historical_phone", "phone:" + lead->normalized_phone.value_or(""));
    }
  }
  // A shared platform's domain (the directory, a map site, a social network) ties nothing together.
  if (present(candidate.website_domain) && !is_shared_platform_domain(*candidate.website_domain)) {
    if (auto lead = newest_other_lead("website_domain", *candidate.website_domain, current_job_id)) {
      return exact_match(lead, 0.94, "historical_domain", "web:" + lead->website_domain.value_or(""));
    }
  }
  std::string city = candidate.city ? text::trim_whitespace(*candidate.city) : "";
  if (city.empty() || candidate.normalized_name.empty()) return std::nullopt;

  // Only the compared columns are read; the winning lead is loaded at the end.
  auto rows = _call_with_retry([&] {
    return db_.query(
        "SELECT id, normalized_name, category_group FROM glants WHERE lower(city) = ? AND job_id <> ? "
        "ORDER BY created_at DESC, id DESC LIMIT " + std::to_string(kNameCandidates),
        {text::to_lower(city), current_job_id});
  });
  bool has_category = present(candidate.category_group);
  std::optional<long long> best_id;
  double best = 0;
  bool best_same_category = false;
  for (const auto& row : rows) {
    double similarity = token_sort_ratio(db::as_text(row[1]).value_or(""), candidate.normalized_name) / 100.0;
    bool same_category = has_category && db::as_text(row[2]).value_or("") == *candidate.category_group;
    if (similarity < (same_category ? 0.84 : 0.9)) continue;
    if (!best_id || similarity > best) {
      best_id = db::as_integer(row[0]);
      best = similarity;
      best_same_category = same_category;
    }
  }
  if (!best_id) return std::nullopt;
  auto lead = db_.get<models::Lead>(*best_id);
  if (!lead) return std::nullopt;
  HistoricalMatch match = exact_match(lead, best, best_same_category ? "historical_name_city_category" : "historical_name_city",
                                      "name:" + lead->normalized_name + ":" + city_form(lead->city));
  return match;
}

bool SearchJobService::_job_prefers_only_new(const models::SearchJob& job) {
  if (!job.source_meta_json) return false;
  auto meta = util::parse_json(*job.source_meta_json);
  if (!meta || !meta->is_object() || !meta->contains("solo_nuevos")) return false;
  const nlohmann::json& value = (*meta)["solo_nuevos"];
  if (value.is_null()) return false;
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number_integer() || value.is_number_unsigned()) return value.get<long long>() != 0;
  if (value.is_number_float()) return static_cast<long long>(value.get<double>()) != 0;
  if (value.is_string()) {
    std::string textual = text::trim_whitespace(value.get<std::string>());
    if (textual.empty()) return false;
    size_t start = textual[0] == '-' || textual[0] == '+' ? 1 : 0;
    bool digits = start < textual.size() &&
                  std::all_of(textual.begin() + static_cast<long>(start), textual.end(), [](unsigned char c) { return std::isdigit(c); });
    if (digits) return textual.find_first_not_of("+-0") != std::string::npos;  // any non-zero digit
    return true;  // non-empty text that is not a number
  }
  return !value.empty();  // a list or a map: true when non-empty
}

bool SearchJobService::_should_skip_historical(const models::SearchJob& job, const std::string& reason) {
  bool exact = reason == "historical_phone" || reason == "historical_domain" || reason == "historical_place_id";
  return exact && _job_prefers_only_new(job);
}

std::vector<std::string> SearchJobService::_keyword_variants(const std::string& keyword) {
  std::string raw = text::to_lower(text::trim_whitespace(keyword));
  std::string normalized = normalization::normalize_text(keyword);
  std::vector<std::string> starts;
  for (const std::string& value : {raw, normalized}) {
    if (!value.empty() && std::find(starts.begin(), starts.end(), value) == starts.end()) starts.push_back(value);
  }
  std::vector<std::string> variants;
  auto add = [&](const std::string& value) {
    if (std::find(variants.begin(), variants.end(), value) == variants.end()) variants.push_back(value);
  };
  for (const std::string& value : starts) {
    add(value);
    std::u32string points = text::code_points(value);
    if (points.size() > 4 && value.size() >= 2 && value.compare(value.size() - 2, 2, "es") == 0) {
      add(value.substr(0, value.size() - 2));
    }
    if (points.size() > 3 && value.back() == 's') add(value.substr(0, value.size() - 1));
  }
  std::stable_sort(variants.begin(), variants.end(), [](const std::string& a, const std::string& b) {
    return text::code_points(a).size() > text::code_points(b).size();
  });
  return variants;
}

std::vector<std::string> SearchJobService::_hydrate_existing_bank_leads(models::SearchJob& job,
                                                                        const std::string& keyword,
                                                                        JobKeyMap& current_job_keys) {
  std::vector<std::string> claimed;
  std::string company = job.company_id ? text::trim_whitespace(*job.company_id) : "";
  std::string place = present(job.source_city) ? *job.source_city : job.city.value_or("");
  std::string city = text::trim_whitespace(place.substr(0, place.find(',')));
  if (company.empty() || city.empty()) return claimed;
  std::vector<std::string> variants = _keyword_variants(keyword);
  if (variants.empty()) return claimed;

  std::string conditions;
  db::Params params = {job.id, text::to_lower(city)};
  for (const std::string& variant : variants) {
    std::string pattern = like_contains(variant);
    for (const char* column : {"coalesce(source_keyword, '')", "keyword_group", "category_group", "category_text",
                               "matched_keywords_json", "name"}) {
      conditions += std::string(conditions.empty() ? "" : " OR ") + "lower(" + column + ") LIKE ? ESCAPE '!'";
      params.push_back(pattern);
    }
  }
  int limit = job.max_results_per_keyword > 0 ? job.max_results_per_keyword : 40;
  limit = std::clamp(limit, 1, 160);
  auto leads = _call_with_retry([&] {
    return db_.select<models::Lead>("WHERE job_id <> ? AND lower(city) = ? AND (" + conditions +
                                        ") ORDER BY score DESC, updated_at DESC, id DESC LIMIT " + std::to_string(limit),
                                    params);
  });
  for (const auto& lead : leads) {
    std::string key = _lead_key(*lead);
    if (current_job_keys.count(key)) continue;
    _merge_candidate_keyword_into_lead(*lead, keyword);
    _touch_company_lead_action(job, lead->id);
    current_job_keys[key] = lead->id;
    claimed.push_back(key);
  }
  if (!claimed.empty()) {
    _commit_with_retry();
    _append_scan_event(job,
                       "banco_compartido",
                       "Banco compartido: " + std::to_string(claimed.size()) + " glants existentes para '" + keyword + "'",
                       std::nullopt, keyword);
  }
  return claimed;
}

}  // namespace glants::jobs
