// Company login against the CRM's own tables, company names, and the
// ownership rules of company jobs and leads.
#include <crypt.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

#include "app/services/jobs/company_auth.h"
#include "app/services/jobs/company_searches.h"
#include "app/services/jobs/job_store.h"
#include "app/services/jobs/lead_review.h"
#include "app/services/jobs/php_password.h"
#include "app/storage/inspection.h"
#include "app/util/text.h"

namespace glants::services::jobs {
namespace {

constexpr int kAdminRank = 90;
// bcrypt reads at most 72 bytes of a password; the CRM's verifier ignores the
// rest, so a longer password is checked on exactly those bytes.
constexpr size_t kBcryptPasswordBytes = 72;
// Checked instead when the e-mail names no administrator, at the cost the CRM
// gives its own hashes (PHP's default of 10), so that the time of a refusal
// does not tell which e-mails are administrators. Its password is unknown.
constexpr const char* kStandInHash = "$2y$10$e.pinMXBrtVK0J5meq3lxu56hNFgx8NgE1/oP4mv60TLFdaPfsoQG";

std::string text_of(const storage::Value& value) {
  return util::text::trim_whitespace(storage::as_text(value).value_or(""));
}

// The form of a bcrypt hash ("$2y$10$" and 53 characters of salt and digest).
bool is_bcrypt_hash(const std::string& stored) {
  std::string hash = util::text::trim_whitespace(stored);
  bool prefix = hash.rfind("$2y$", 0) == 0 || hash.rfind("$2b$", 0) == 0 || hash.rfind("$2a$", 0) == 0;
  return prefix && hash.size() == 60 && hash[6] == '$';
}

bool has_crm_tables(storage::UnitOfWork& uow) {
  auto names = storage::table_names(uow);
  auto has = [&](const char* name) { return std::find(names.begin(), names.end(), name) != names.end(); };
  return has("usuarios") && has("empresas");
}

}  // namespace

bool verify_php_password(const std::string& password, const std::string& stored_hash) {
  if (password.empty() || stored_hash.empty()) return false;
  std::string hash = util::text::trim_whitespace(stored_hash);
  if (hash.rfind("$2y$", 0) == 0) hash.replace(0, 4, "$2b$");
  // Only bcrypt hashes are CRM passwords (crypt would also take DES or SHA-crypt ones).
  if (hash.rfind("$2b$", 0) != 0 && hash.rfind("$2a$", 0) != 0) return false;
  std::string phrase = password.substr(0, std::min(password.size(), kBcryptPasswordBytes));
  struct crypt_data data;
  std::memset(&data, 0, sizeof data);
  const char* result = crypt_rn(phrase.c_str(), hash.c_str(), &data, sizeof data);
  // A refused setting yields null or a failure token ("*0"), never equal to a hash.
  if (!result || result[0] == '*') return false;
  size_t length = std::strlen(result);
  return length == hash.size() && CRYPTO_memcmp(result, hash.data(), length) == 0;
}

std::optional<TextPairs> CompanyAuth::authenticate_company_admin(const std::string& email,
                                                                 const std::string& password) {
  std::string login = util::text::to_lower(util::text::trim_whitespace(email));
  std::string secret = util::text::trim_whitespace(password);
  if (login.empty() || secret.empty()) return std::nullopt;
  if (!has_crm_tables(db_)) throw CrmTablesMissing();
  auto rows = _call_with_retry([&] {
    return db_.query(
        "SELECT usuarios.id, usuarios.nombre, usuarios.mail, usuarios.pass, usuarios.rango, usuarios.empresa, "
        "empresas.nombre AS company_name FROM usuarios LEFT JOIN empresas ON empresas.idface = usuarios.empresa "
        "WHERE LOWER(usuarios.mail) = ? ORDER BY usuarios.id DESC LIMIT 1",
        {login});
  });
  // Every refusal runs bcrypt once, like a wrong password of an administrator.
  const storage::ResultRow* row = rows.empty() ? nullptr : &rows.front();
  bool admin = row && storage::as_integer((*row)[4]).value_or(0) >= kAdminRank && !text_of((*row)[5]).empty();
  std::string stored = admin ? storage::as_text((*row)[3]).value_or("") : "";
  bool usable = is_bcrypt_hash(stored);
  bool verified = verify_php_password(secret, usable ? stored : kStandInHash);
  if (!admin || !usable || !verified) return std::nullopt;
  std::string empresa_id = text_of((*row)[5]);
  const storage::ResultRow& user = *row;
  return TextPairs{{"empresa_id", empresa_id},       {"company_name", text_of(user[6])}, {"user_id", text_of(user[0])},
                   {"user_name", text_of(user[1])},  {"user_mail", text_of(user[2])},    {"user_rango", text_of(user[4])}};
}

bool CompanyAuth::company_admin_still_holds(const std::string& user_id, const std::string& empresa_id) {
  std::string id = util::text::trim_whitespace(user_id);
  if (id.empty() || util::text::trim_whitespace(empresa_id).empty()) return false;
  if (!has_crm_tables(db_)) return false;
  auto rows = _call_with_retry(
      [&] { return db_.query("SELECT rango, empresa FROM usuarios WHERE id = ?", {id}); });
  if (rows.empty()) return false;
  return storage::as_integer(rows.front()[0]).value_or(0) >= kAdminRank &&
         text_of(rows.front()[1]) == util::text::trim_whitespace(empresa_id);
}

std::map<std::string, std::string> CompanyAuth::company_names_map(const std::vector<std::string>& company_ids) {
  std::vector<std::string> ids;
  for (const std::string& id : company_ids) {
    std::string trimmed = util::text::trim_whitespace(id);
    if (!trimmed.empty()) ids.push_back(trimmed);
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  std::map<std::string, std::string> names;
  if (ids.empty()) return names;
  // The operator pages list every company's searches on the local file too,
  // where the CRM has no company table: the names are then simply unknown.
  if (!has_crm_tables(db_)) return names;
  std::string placeholders;
  storage::Params params;
  for (const std::string& id : ids) {
    placeholders += placeholders.empty() ? "?" : ", ?";
    params.push_back(id);
  }
  auto rows = _call_with_retry([&] {
    return db_.query("SELECT idface, nombre FROM empresas WHERE idface IN (" + placeholders +
                         ") AND idface IS NOT NULL AND idface <> ''",
                     params);
  });
  for (const auto& row : rows) {
    std::string id = text_of(row[0]);
    std::string name = text_of(row[1]);
    if (!id.empty() && !name.empty()) names[id] = name;
  }
  return names;
}

bool CompanyAuth::job_belongs_to_empresa(const models::SearchJob* job, const std::string& empresa_id) {
  std::string company = util::text::trim_whitespace(empresa_id);
  if (!job || company.empty()) return false;
  if (util::text::trim_whitespace(job->company_id.value_or("")) == company) return true;
  if (!job->company_search_id || *job->company_search_id == 0) return false;
  auto search = CompanySearches(ctx_).get_company_search(*job->company_search_id);
  return search && util::text::trim_whitespace(search->empresa_id) == company;
}

std::shared_ptr<models::SearchJob> CompanyAuth::get_company_job(long long job_id, const std::string& empresa_id) {
  auto job = JobStore(ctx_).get_job(job_id);
  return job_belongs_to_empresa(job.get(), empresa_id) ? job : nullptr;
}

bool CompanyAuth::lead_belongs_to_empresa(const models::Lead* lead, const std::string& empresa_id) {
  if (!lead) return false;
  auto job = JobStore(ctx_).get_job(lead->job_id);
  return job_belongs_to_empresa(job.get(), empresa_id);
}

std::shared_ptr<models::Lead> CompanyAuth::get_company_lead(long long lead_id, const std::string& empresa_id) {
  auto lead = LeadReview(ctx_).get_lead(lead_id);
  return lead_belongs_to_empresa(lead.get(), empresa_id) ? lead : nullptr;
}

}  // namespace glants::services::jobs
