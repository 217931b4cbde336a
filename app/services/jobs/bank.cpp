// Historical duplicates and the shared lead bank.
#include <algorithm>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <set>
#include <string_view>
#include <sstream>

#include "app/models/bank_keys.h"
#include "app/models/bank_versions.h"
#include "app/services/jobs/bank_city_leads.h"
#include "app/services/jobs/lead_bank.h"
#include "app/services/jobs/company_hooks.h"
#include "app/services/jobs/job_store.h"
#include "app/services/jobs/lead_store.h"
#include "app/services/jobs/name_similarity.h"
#include "app/services/normalization.h"
#include "app/util/json_text.h"
#include "app/util/text.h"

namespace glants::services::jobs {
namespace {

constexpr int kNameCandidates = 120;
constexpr const char* kNoId = "CAST(NULL AS SIGNED), ";

bool present(const std::optional<std::string>& value) { return value && !value->empty(); }

std::string city_form(const std::optional<std::string>& city) {
  return services::normalization::normalize_text(city ? std::optional<std::string_view>(*city) : std::nullopt);
}

// With every byte below 0x80, one byte is one character, so names can be compared byte by byte
// without decoding them.
bool is_ascii(const std::string& value) {
  return std::all_of(value.begin(), value.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Tokens split at white space, sorted and joined with single blanks. Works on
// bytes for ASCII text (the usual comparison form) and on code points otherwise.
template <class Text>
Text sorted_tokens(const Text& value) {
  std::vector<Text> tokens;
  Text current;
  for (auto c : value) {
    auto code = static_cast<char32_t>(static_cast<std::make_unsigned_t<typename Text::value_type>>(c));
    // ASCII white space of the comparison forms: blank, \t..\r and U+001C..U+001F.
    bool blank = code < 0x80 ? (code == ' ' || (code >= 0x09 && code <= 0x0D) || (code >= 0x1C && code <= 0x1F))
                             : util::text::is_whitespace(code);
    if (blank) {
      if (!current.empty()) tokens.push_back(std::move(current));
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  if (!current.empty()) tokens.push_back(std::move(current));
  std::sort(tokens.begin(), tokens.end());
  Text joined;
  for (size_t i = 0; i < tokens.size(); ++i) {
    if (i) joined.push_back(' ');
    joined += tokens[i];
  }
  return joined;
}

// Dynamic programming over two rows instead of a full table: time grows with the product of the
// lengths, memory only with b. Column 0 stays zero in both rows and stands for an empty prefix of
// b.
template <class Text>
size_t longest_common_subsequence(const Text& a, const Text& b) {
  thread_local std::vector<size_t> previous, current;  // reused: this runs for every compared name
  previous.assign(b.size() + 1, 0);
  current.assign(b.size() + 1, 0);
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      current[j] = a[i - 1] == b[j - 1] ? previous[j - 1] + 1 : std::max(previous[j], current[j - 1]);
    }
    std::swap(previous, current);
  }
  // The swap after each row leaves the finished one in previous; when a is empty this is still the
  // zero row.
  return previous[b.size()];
}

// Similarity where a character can only be inserted or deleted, so a replacement costs two. "bar
// sol" against "bar son" has total 14 and common length 6, hence distance 2 and a ratio of about
// 85.7.
template <class Text>
double sorted_ratio(const Text& a, const Text& b) {
  size_t total = a.size() + b.size();
  // Two empty texts count as equal, which also avoids dividing by zero.
  if (total == 0) return 100.0;
  size_t distance = total - 2 * longest_common_subsequence(a, b);
  return 100.0 * (1.0 - static_cast<double>(distance) / static_cast<double>(total));
}

// Sorting the tokens first makes word order irrelevant: "plaza hotel" and "hotel plaza" score 100.
template <class Text>
double indel_ratio(const Text& left, const Text& right) {
  return sorted_ratio(sorted_tokens(left), sorted_tokens(right));
}

// Compares one candidate name with many stored names: the candidate's sorted
// tokens and, for ASCII names up to 64 bytes, their bit masks are computed once
// and each comparison runs the bit-parallel longest common subsequence against
// the stored name's sorted tokens, prepared when the leads were loaded.
class NameMatcher {
 public:
  explicit NameMatcher(const std::string& candidate_name)
      : ascii_(is_ascii(candidate_name)), sorted_(sorted_tokens(candidate_name)) {
    // One bit per character must fit the 64-bit state; longer or non-ASCII names take the
    // table-based comparison in ratio().
    fast_ = ascii_ && sorted_.size() <= 64;
    if (!fast_) return;
    // Bit i of a character's mask says that the character stands at position i. For "aba", 'a'
    // gets binary 101 and 'b' gets 010.
    for (size_t i = 0; i < sorted_.size(); ++i) masks_[static_cast<unsigned char>(sorted_[i])] |= 1ULL << i;
  }

  // Token sort ratio on 0..100 against the lead's name.
  double ratio(const CityLead& lead) const {
    // A lead without prepared tokens has a non-ASCII name, whose characters must be compared as
    // code points, so it also leaves the fast path.
    if (!fast_ || !lead.sorted_name) return token_sort_ratio(lead.normalized_name, original());
    const std::string& other = *lead.sorted_name;
    size_t total = other.size() + sorted_.size();
    if (total == 0) return 100.0;
    // Shifting a 64-bit value by 64 is undefined, so the full-length mask is written out
    // separately.
    uint64_t all = sorted_.size() == 64 ? ~0ULL : ((1ULL << sorted_.size()) - 1);
    uint64_t state = all;
    // Each character of the stored name updates a whole table row at once, and a cleared bit in
    // the state marks one more common character. For candidate "aba" and stored "ab" the state
    // goes 111, 110, 100: two cleared bits, so a common length of 2, distance 1 out of 5 and a
    // ratio of 80.
    for (char c : other) {
      uint64_t matches = state & masks_[static_cast<unsigned char>(c)];
      // The addition carries past the candidate's last position, so the result is masked back to
      // the valid bits. The subtraction cannot borrow, because matches is a subset of state.
      state = ((state + matches) | (state - matches)) & all;
    }
    size_t common = static_cast<size_t>(__builtin_popcountll(~state & all));
    size_t distance = total - 2 * common;
    return 100.0 * (1.0 - static_cast<double>(distance) / static_cast<double>(total));
  }

 private:
  std::string original() const { return sorted_; }  // sorting sorted tokens changes nothing
  bool ascii_;
  bool fast_ = false;
  std::string sorted_;
  uint64_t masks_[256] = {};
};

// Escapes LIKE wildcards so a keyword matches only as the text it is.
std::string like_contains(const std::string& value) {
  std::string out = "%";
  for (char c : value) {
    // The escape character itself must be escaped too. "50%" becomes "%50!%%", which works only in
    // a condition that declares ESCAPE '!'.
    if (c == '%' || c == '_' || c == '!') out.push_back('!');
    out.push_back(c);
  }
  return out + "%";
}

// Builds the result for name matches as well as identifier matches; the confidence is whatever the
// caller passes. A group key already on the lead wins over the fallback, so a new match joins the
// existing group.
HistoricalMatch exact_match(std::shared_ptr<models::Lead> lead, double confidence, const std::string& reason,
                            const std::string& fallback_key) {
  HistoricalMatch match;
  // Must run before the pointer is moved into the match on the next step, since it still reads the
  // lead.
  match.group_key = present(lead->duplicate_group_key) ? *lead->duplicate_group_key : fallback_key;
  match.lead = std::move(lead);
  match.confidence = confidence;
  match.reason = reason;
  return match;
}

}  // namespace

double token_sort_ratio(const std::string& left, const std::string& right) {
  if (is_ascii(left) && is_ascii(right)) return indel_ratio(left, right);
  return indel_ratio(util::text::code_points(left), util::text::code_points(right));
}

std::string LeadBank::city_equals() { return models::bank_keys::city_equals(db_.dialect()); }

std::shared_ptr<models::Lead> LeadBank::newest_other_lead(const std::string& column, const std::string& value,
                                                          long long current_job_id) {
  // One statement reads the whole row (a row the unit of work holds comes back as held).
  auto leads = _call_with_retry([&] {
    return db_.select<models::Lead>("WHERE " + models::bank_keys::exact_column(db_.dialect(), column) +
                                        " = ? AND job_id <> ? ORDER BY created_at DESC, id DESC LIMIT 1",
                                    {value, current_job_id});
  });
  return leads.empty() ? nullptr : leads.front();
}

std::optional<std::pair<long long, std::string>> LeadBank::newest_same_name_in_city(const std::string& normalized_name,
                                                                                    const std::string& city_parameter,
                                                                                    long long current_job_id) {
  auto rows = _call_with_retry([&] {
    return db_.query("SELECT id, category_group FROM glants WHERE " +
                         models::bank_keys::exact_column(db_.dialect(), "normalized_name") + " = ? AND " +
                         city_equals() + " AND job_id <> ? ORDER BY created_at DESC, id DESC LIMIT 1",
                     {normalized_name, city_parameter, current_job_id});
  });
  if (rows.empty()) return std::nullopt;
  return std::make_pair(storage::as_integer(rows.front().at(0)).value_or(0),
                        storage::as_text(rows.front().at(1)).value_or(""));
}

bool LeadBank::keeps_bank_versions() {
  if (db_.dialect() != storage::Dialect::mysql) return false;
  if (!ctx_.bank_versions_kept)
    ctx_.bank_versions_kept = _call_with_retry([&] { return models::bank_versions::kept(db_); });
  return *ctx_.bank_versions_kept;
}

// One row of scalar subqueries, each the look-up that _find_historical_duplicate
// makes or NULL where it makes none: the leads by exact key as ids, the city's
// version, and the exact name's newest lead as [id, category] (no union, no
// derived table to materialize). A NULL column is typed: the client describes every column.
std::pair<std::string, storage::Params> LeadBank::bank_reading_query(const LeadCandidate& candidate,
                                                                        long long current_job_id) {
  std::string sql = "SELECT ";
  storage::Params params;
  auto newest = [&](const char* column, const std::optional<std::string>& value, bool wanted) {
    if (!wanted || !present(value)) {
      sql += kNoId;
      return;
    }
    sql += "(SELECT id FROM glants FORCE INDEX (" + models::bank_keys::lookup_index(column) +
           ") WHERE " + models::bank_keys::exact_column(db_.dialect(), column) +
           " = ? AND job_id <> ? ORDER BY created_at DESC, id DESC LIMIT 1), ";
    params.insert(params.end(), {*value, current_job_id});
  };
  newest("google_place_id", candidate.google_place_id, true);
  newest("normalized_phone", candidate.normalized_phone, true);
  newest("website_domain", candidate.website_domain,
         present(candidate.website_domain) && !LeadStore(ctx_).is_shared_platform_domain(*candidate.website_domain));
  std::string city = candidate.city ? util::text::trim_whitespace(*candidate.city) : "";
  if (city.empty() || candidate.normalized_name.empty()) return {sql + kNoId + "CAST(NULL AS CHAR)", params};
  std::string city_parameter = util::text::to_lower(city);
  if (keeps_bank_versions()) {
    sql += models::bank_versions::other_jobs_version() + ", ";
    params.insert(params.end(), {city_parameter, current_job_id});
  } else {
    sql += kNoId;
  }
  sql += "(SELECT JSON_ARRAY(id, category_group) FROM glants FORCE INDEX (" +
         models::bank_keys::lookup_index("normalized_name") + ") WHERE " +
         models::bank_keys::exact_column(db_.dialect(), "normalized_name") + " = ? AND " + city_equals() +
         " AND job_id <> ? ORDER BY created_at DESC, id DESC LIMIT 1)";
  params.insert(params.end(), {candidate.normalized_name, city_parameter, current_job_id});
  return {sql, params};
}

LeadBank::BankReading LeadBank::bank_reading_of(const storage::ResultRow& row) {
  BankReading reading;
  reading.place_lead = storage::as_integer(row.at(0));
  reading.phone_lead = storage::as_integer(row.at(1));
  reading.domain_lead = storage::as_integer(row.at(2));
  reading.version = storage::as_integer(row.at(3));
  if (auto lead = util::parse_json(storage::as_text(row.at(4)).value_or(""));
      lead && lead->is_array() && lead->size() == 2 && (*lead)[0].is_number_integer()) {
    reading.same_name = std::make_pair((*lead)[0].get<long long>(),
                                       (*lead)[1].is_string() ? (*lead)[1].get<std::string>() : std::string());
  }
  return reading;
}

// Two processes (or two jobs) that store the same business at the same moment
// would each miss the other's lead, which is not committed yet when they look.
// Every look-up of a result compares one of these keys with a lead's: its
// place id, phone, domain, or its city (the name comparison). A store locks
// the slots of its keys before its first look-up and keeps them until the
// commit that stores the new lead; so a store that shares a key with another
// waits, and then (its first consistent read coming after the lock) sees the
// other's lead. The lock slots are rows of glants_bank_locks, locked in
// ascending order in one statement: InnoDB releases them at the commit and
// detects any deadlock with other row locks (retried as a transient error).
std::optional<LeadBank::BankReading> LeadBank::lock_bank_keys(const LeadCandidate& candidate, long long current_job_id) {
  if (db_.dialect() != storage::Dialect::mysql) return std::nullopt;
  std::vector<std::string> keys;
  if (present(candidate.google_place_id)) keys.push_back("place:" + *candidate.google_place_id);
  if (present(candidate.normalized_phone)) keys.push_back("phone:" + *candidate.normalized_phone);
  if (present(candidate.website_domain)) keys.push_back("web:" + *candidate.website_domain);
  std::string city = candidate.city ? util::text::trim_whitespace(*candidate.city) : "";
  if (!city.empty()) keys.push_back("city:" + util::text::to_lower(city));
  if (keys.empty()) return std::nullopt;
  std::vector<long long> slots = models::bank_keys::lock_slots(keys);
  std::string marks;
  storage::Params params;
  for (long long slot : slots) {
    marks += marks.empty() ? "?" : ", ?";
    params.push_back(slot);
  }
  // A transaction left open would keep an older snapshot: the look-ups must read after the lock.
  _commit_with_retry();
  const auto reading_query = bank_reading_query(candidate, current_job_id);
  const std::string& reading_sql = reading_query.first;
  const storage::Params& reading_params = reading_query.second;
  return _call_with_retry([&] {
    // The index's range reads (and locks) the slots in ascending order; the
    // transaction, the lock and the look-ups in one round trip on MariaDB.
    auto rows = db_.begin_with(
        "SELECT GROUP_CONCAT(slot) INTO @glants_locked_slots FROM glants_bank_locks WHERE slot IN (" + marks +
            ") FOR UPDATE",
        params, reading_sql, reading_params);
    if (rows.empty()) throw storage::DatabaseError("no se leyo el banco", storage::ErrorKind::other);
    return bank_reading_of(rows.front());
  });
}

std::optional<HistoricalMatch> LeadBank::_find_historical_duplicate(const LeadCandidate& candidate,
                                                                    long long current_job_id,
                                                                    const BankReading* reading) {
  // The newest lead of another job by one exact key, as read before or read now.
  auto by_key = [&](const char* column, const std::string& value,
                    const std::optional<long long> BankReading::*read) -> std::shared_ptr<models::Lead> {
    if (!reading) return newest_other_lead(column, value, current_job_id);
    const std::optional<long long>& id = reading->*read;
    return id ? _call_with_retry([&] { return db_.get<models::Lead>(*id); }) : nullptr;
  };
  if (present(candidate.google_place_id)) {
    if (auto lead = by_key("google_place_id", *candidate.google_place_id, &BankReading::place_lead)) {
      return exact_match(lead, 1.0, "historical_place_id", "place:" + lead->google_place_id.value_or(""));
    }
  }
  if (present(candidate.normalized_phone)) {
    if (auto lead = by_key("normalized_phone", *candidate.normalized_phone, &BankReading::phone_lead)) {
      return exact_match(lead, 0.99, "historical_phone", "phone:" + lead->normalized_phone.value_or(""));
    }
  }
  // A shared platform's domain (the directory, a map site, a social network) ties nothing together.
  if (present(candidate.website_domain) && !LeadStore(ctx_).is_shared_platform_domain(*candidate.website_domain)) {
    if (auto lead = by_key("website_domain", *candidate.website_domain, &BankReading::domain_lead)) {
      return exact_match(lead, 0.94, "historical_domain", "web:" + lead->website_domain.value_or(""));
    }
  }
  std::string city = candidate.city ? util::text::trim_whitespace(*candidate.city) : "";
  if (city.empty() || candidate.normalized_name.empty()) return std::nullopt;

  // Only the compared columns are read, kept between look-ups while provably
  // unchanged (bank_city_leads.h); the winning lead is loaded at the end.
  std::string city_parameter = util::text::to_lower(city);
  CityLeadsCache::Lookup lookup;
  // On MySQL one statement reads the version of the rows that the look-up
  // reads and, in the same snapshot, the exact name's newest lead (used below).
  std::optional<BankReading> read_now;
  if (!reading && keeps_bank_versions()) {
    const auto query = bank_reading_query(candidate, current_job_id);
    const std::string& sql = query.first;
    const storage::Params& params = query.second;
    read_now = _call_with_retry([&] { return bank_reading_of(db_.query(sql, params).at(0)); });
    reading = &*read_now;
  }
  if (reading) lookup.version = reading->version;
  lookup.load = [&] {
    CityLeads leads;
    for (const storage::ResultRow& row : db_.query(
             "SELECT id, normalized_name, category_group FROM glants WHERE " + city_equals() + " AND job_id <> ? "
             "ORDER BY created_at DESC, id DESC LIMIT " + std::to_string(kNameCandidates),
             {city_parameter, current_job_id})) {
      CityLead lead{storage::as_integer(row[0]).value_or(0), storage::as_text(row[1]).value_or(""),
                    storage::as_text(row[2]).value_or(""), std::nullopt};
      if (is_ascii(lead.normalized_name)) lead.sorted_name = sorted_tokens(lead.normalized_name);
      leads.push_back(std::move(lead));
    }
    return leads;
  };
  lookup.matches = [&](long long lead_id) {
    return !db_.query("SELECT id FROM glants WHERE id = ? AND " + city_equals() + " AND job_id <> ?",
                      {lead_id, city_parameter, current_job_id})
                .empty();
  };
  if (!ctx_.city_leads) ctx_.city_leads = std::make_shared<CityLeadsCache>();
  auto leads = _call_with_retry([&] { return ctx_.city_leads->leads(db_, current_job_id, city_parameter, lookup); });
  bool has_category = present(candidate.category_group);
  NameMatcher matcher(candidate.normalized_name);
  std::optional<long long> best_id;
  double best = 0;
  bool best_same_category = false;
  for (const CityLead& lead : *leads) {
    double similarity = matcher.ratio(lead) / 100.0;
    bool same_category = has_category && lead.category_group == *candidate.category_group;
    if (similarity < (same_category ? 0.84 : 0.9)) continue;
    if (!best_id || similarity > best) {
      best_id = lead.id;
      best = similarity;
      best_same_category = same_category;
    }
  }
  // The newest leads may all be other businesses: the same name stored
  // earlier is found through its own index (an identical name, similarity 1).
  if (!best_id || best < 1.0) {
    auto same = reading ? reading->same_name
                        : newest_same_name_in_city(candidate.normalized_name, city_parameter, current_job_id);
    if (same) {
      best_id = same->first;
      best = 1.0;
      best_same_category = has_category && same->second == *candidate.category_group;
    }
  }
  if (!best_id) return std::nullopt;
  auto lead = db_.get<models::Lead>(*best_id);
  if (!lead) return std::nullopt;
  HistoricalMatch match = exact_match(lead, best, best_same_category ? "historical_name_city_category" : "historical_name_city",
                                      "name:" + lead->normalized_name + ":" + city_form(lead->city));
  return match;
}

bool job_prefers_only_new(const models::SearchJob& job) {
  if (!job.source_meta_json) return false;
  auto meta = util::parse_json(*job.source_meta_json);
  if (!meta || !meta->is_object() || !meta->contains("solo_nuevos")) return false;
  const nlohmann::json& value = (*meta)["solo_nuevos"];
  if (value.is_null()) return false;
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number_integer() || value.is_number_unsigned()) return value.get<long long>() != 0;
  if (value.is_number_float()) return static_cast<long long>(value.get<double>()) != 0;
  if (value.is_string()) {
    std::string textual = util::text::trim_whitespace(value.get<std::string>());
    if (textual.empty()) return false;
    size_t start = textual[0] == '-' || textual[0] == '+' ? 1 : 0;
    bool digits = start < textual.size() &&
                  std::all_of(textual.begin() + static_cast<long>(start), textual.end(), [](unsigned char c) { return std::isdigit(c); });
    if (digits) return textual.find_first_not_of("+-0") != std::string::npos;  // any non-zero digit
    return true;  // non-empty text that is not a number
  }
  return !value.empty();  // a list or a map: true when non-empty
}

bool should_skip_historical(const models::SearchJob& job, const std::string& reason) {
  bool exact = reason == "historical_phone" || reason == "historical_domain" || reason == "historical_place_id";
  return exact && job_prefers_only_new(job);
}

std::vector<std::string> keyword_variants(const std::string& keyword) {
  std::string raw = util::text::to_lower(util::text::trim_whitespace(keyword));
  std::string normalized = services::normalization::normalize_text(keyword);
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
    std::u32string points = util::text::code_points(value);
    if (points.size() > 4 && value.size() >= 2 && value.compare(value.size() - 2, 2, "es") == 0) {
      add(value.substr(0, value.size() - 2));
    }
    if (points.size() > 3 && value.back() == 's') add(value.substr(0, value.size() - 1));
  }
  std::stable_sort(variants.begin(), variants.end(), [](const std::string& a, const std::string& b) {
    return util::text::code_points(a).size() > util::text::code_points(b).size();
  });
  return variants;
}

std::vector<std::string> LeadBank::_hydrate_existing_bank_leads(models::SearchJob& job, const std::string& keyword,
                                                                JobKeyMap& current_job_keys) {
  std::vector<std::string> claimed;
  std::string company = job.company_id ? util::text::trim_whitespace(*job.company_id) : "";
  std::string place = present(job.source_city) ? *job.source_city : job.city.value_or("");
  std::string city = util::text::trim_whitespace(place.substr(0, place.find(',')));
  if (company.empty() || city.empty()) return claimed;
  std::vector<std::string> variants = keyword_variants(keyword);
  if (variants.empty()) return claimed;

  std::string conditions;
  storage::Params params = {job.id, util::text::to_lower(city)};
  for (const std::string& variant : variants) {
    std::string pattern = like_contains(variant);
    for (const char* column : {"coalesce(source_keyword, '')", "keyword_group", "category_group", "category_text",
                               "matched_keywords_json", "name"}) {
      conditions += std::string(conditions.empty() ? "" : " OR ") +
                    models::bank_keys::ascii_lower(db_.dialect(), column) + " LIKE ? ESCAPE '!'";
      params.push_back(pattern);
    }
  }
  int limit = job.max_results_per_keyword > 0 ? job.max_results_per_keyword : 40;
  limit = std::clamp(limit, 1, 160);
  auto leads = _call_with_retry([&] {
    return db_.select<models::Lead>("WHERE job_id <> ? AND " + city_equals() + " AND (" + conditions +
                                        ") ORDER BY score DESC, updated_at DESC, id DESC LIMIT " + std::to_string(limit),
                                    params);
  });
  for (const auto& lead : leads) {
    std::string key = LeadStore(ctx_)._lead_key(*lead);
    if (current_job_keys.count(key)) continue;
    LeadStore(ctx_)._merge_candidate_keyword_into_lead(*lead, keyword);
    CompanyHooks(ctx_)._touch_company_lead_action(job, lead->id);
    current_job_keys[key] = lead->id;
    claimed.push_back(key);
  }
  if (!claimed.empty()) {
    _commit_with_retry();
    JobStore(ctx_)._append_scan_event(
        job, "banco_compartido",
        "Banco compartido: " + std::to_string(claimed.size()) + " glants existentes para '" + keyword + "'",
        std::nullopt, keyword);
  }
  return claimed;
}

}  // namespace glants::services::jobs
