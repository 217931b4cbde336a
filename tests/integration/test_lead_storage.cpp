// Lead identity, storage and merging, historical duplicates and the shared
// bank, on SQLite and MariaDB.
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "app/config/config.h"
#include "app/services/jobs/service.h"
#include "app/services/normalization.h"
#include "app/util/json_text.h"
#include "tests/support/service_fixture.h"
#include "tests/support/job_fixtures.h"
#include "tests/support/test_db.h"
#include "app/services/jobs/lead_bank.h"
#include "app/services/jobs/lead_store.h"

namespace glants::services::jobs {
namespace {

using testing::candidate;
using testing::DbKind;

// Checks how a candidate becomes a stored lead: it gets an identity key, then opens a new row,
// merges into a lead seen before, or is marked as a repeat of an earlier job's lead. The fixture
// keeps two jobs on one unit of work. Tests put leads into the bank through the earlier job, then
// store, look up or hydrate on behalf of the current one. A JobKeyMap carries the identity keys
// already met in a run, so passing the same map again means the same run and a new map means a
// fresh one. Results are read back through a separate unit of work.
class LeadStorageTest : public testing::ServiceTest {
 protected:
  // A skip raised in the base SetUp only returns from that function, so the derived one has to ask
  // for it before it uses uow_.
  void SetUp() override {
    ServiceTest::SetUp();
    if (IsSkipped()) return;
    old_job_ = testing::store_job(*uow_, "Job anterior");
    job_ = testing::store_job(*uow_, "Job actual");
  }
  // Stores a lead of the earlier job through the service itself.
  std::shared_ptr<models::Lead> bank_lead(const LeadCandidate& c) {
    // Each call starts with an empty map, so the one entry left afterwards belongs to this
    // candidate and its value is the lead's id. Reusing a map across calls would make begin()
    // return some other lead.
    JobKeyMap keys;
    part<services::jobs::LeadStore>()._store_candidate(*old_job_, c, c.source_keyword, keys);
    return uow_->get<models::Lead>(keys.begin()->second);
  }
  // Reads through its own unit of work, so the assertions see what reached the database and not
  // the objects held by uow_. Changes made by a merge need a commit on uow_ first. Ordering by id
  // lets the tests index the result in the order of insertion.
  std::vector<std::shared_ptr<models::Lead>> leads_of(const models::SearchJob& job) {
    storage::UnitOfWork fresh(database_->engine());
    return fresh.select<models::Lead>("WHERE job_id = ? ORDER BY id", {job.id});
  }
  // Takes the raw JSON text, so a test decides how the preference is spelled. It changes the same
  // job object that is later handed to the store.
  void set_only_new(const std::string& meta) {
    job_->source_meta_json = meta;
    uow_->commit();
  }

  // Owner of the leads made by bank_lead; they count as historical for job_ but not for this job
  // itself.
  std::shared_ptr<models::SearchJob> old_job_;
  std::shared_ptr<models::SearchJob> job_;
};

// Removes the strongest identity one step at a time, so that each assertion shows the next one
// taking over: place id, phone, web domain, then name with city.
TEST_P(LeadStorageTest, KeyPrecedenceAndCityForms) {
  auto c = candidate("Bar Central");
  c.google_place_id = "ChIJ123";
  c.normalized_phone = "3415551234";
  c.website_domain = "barcentral.com.ar";
  EXPECT_EQ(part<services::jobs::LeadStore>()._candidate_key(c), "place:ChIJ123");
  c.google_place_id.reset();
  EXPECT_EQ(part<services::jobs::LeadStore>()._candidate_key(c), "phone:3415551234");
  // An empty phone must count as missing, just like a reset one. Otherwise candidates without a
  // phone would share the key "phone:" and merge with each other.
  c.normalized_phone = "";
  EXPECT_EQ(part<services::jobs::LeadStore>()._candidate_key(c), "web:barcentral.com.ar");
  c.website_domain.reset();
  EXPECT_EQ(part<services::jobs::LeadStore>()._candidate_key(c), "name:bar central:rosario");
  // The city part of the key is trimmed, lower-cased and stripped of accents, so "  CÓRDOBA " and
  // "cordoba" give one key. This is looser than the bank look-up, where an accent in the city
  // prevents a match.
  auto accented = candidate("Bar Central", "  CÓRDOBA ");
  auto plain = candidate("Bar Central", "cordoba");
  EXPECT_EQ(part<services::jobs::LeadStore>()._candidate_key(accented),
            part<services::jobs::LeadStore>()._candidate_key(plain));
  auto no_city = candidate("Bar Central");
  no_city.city.reset();
  // Without a city the trailing colon stays, so the key keeps its three-part shape.
  EXPECT_EQ(part<services::jobs::LeadStore>()._candidate_key(no_city), "name:bar central:");
}

// A host shared by many businesses must not identify one of them. If it did, both listings below
// would get the same "web:" key and the second would vanish into the first.
TEST_P(LeadStorageTest, SharedPlatformDomainsAreNoIdentity) {
  const config::Settings& settings = config::get_settings();
  auto directory_domain = services::normalization::extract_domain(settings.pa_base_url).value();
  // Two directory listings without phone whose website is their listing page.
  auto first = candidate("Carpinteria Lopez");
  first.website = settings.pa_base_url + "/empresas/carpinteria-lopez";
  first.website_domain = directory_domain;
  auto second = candidate("Herreria Sosa");
  second.website = settings.pa_base_url + "/empresas/herreria-sosa";
  second.website_domain = directory_domain;
  EXPECT_EQ(part<services::jobs::LeadStore>()._candidate_key(first), "name:carpinteria lopez:rosario");
  auto social = candidate("Kiosco Ana");
  // The mobile subdomain has to be recognised as the platform too, not just the bare domain.
  social.website_domain = "m.facebook.com";
  EXPECT_EQ(part<services::jobs::LeadStore>()._candidate_key(social), "name:kiosco ana:rosario");

  JobKeyMap keys;
  // The pair reads as (new row created, merged into an existing lead). Both listings share the map
  // and must still give two rows.
  EXPECT_EQ(part<services::jobs::LeadStore>()._store_candidate(*job_, first, "bar", keys), std::make_pair(true, false));
  EXPECT_EQ(part<services::jobs::LeadStore>()._store_candidate(*job_, second, "bar", keys),
            std::make_pair(true, false));
  auto stored = leads_of(*job_);
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0]->website_domain, directory_domain);  // the column keeps the source's host

  // A later job sees no domain match for another listing of the directory.
  JobKeyMap later;
  // Another name in another city rules out a name match, which leaves the shared domain as the one
  // thing that could link this candidate to the bank.
  auto third = candidate("Vidrieria Paz", "Santa Fe");
  third.website_domain = directory_domain;
  // The id only tells the look-up whose leads to leave out. Since it differs from job_'s id, the
  // two rows just stored count as historical here.
  EXPECT_FALSE(part<services::jobs::LeadBank>()._find_historical_duplicate(third, job_->id + 100));
}

// The origins of the sources are the service's options, not the process settings.
TEST_P(LeadStorageTest, TheGivenSourceOriginsAreNoIdentity) {
  ServiceOptions options;
  options.source_origins = {"https://www.directorio.localhost"};
  SearchJobService configured(*uow_, options);
  auto listing = candidate("Carpinteria Lopez");
  listing.website_domain = "directorio.localhost";
  EXPECT_EQ(services::jobs::LeadStore(configured.context())._candidate_key(listing), "name:carpinteria lopez:rosario");
  // The fixture's own service was not given this origin, so the same listing is identified by its
  // domain there.
  EXPECT_EQ(part<services::jobs::LeadStore>()._candidate_key(listing), "web:directorio.localhost");
}

// Both candidates share a phone key although their names differ, so the second fills gaps in the
// first instead of opening a row. Present text such as name and phone stays, while empty text and
// zeros count as gaps.
TEST_P(LeadStorageTest, SecondCandidateWithSameKeyMergesIntoTheFirst) {
  JobKeyMap keys;
  auto first = candidate("Bar Central");
  first.normalized_phone = "3415551234";
  first.phone = "341 555-1234";
  first.email = "";
  // Zero is treated as "not known" for the rating and the latitude. The second candidate brings no
  // rating, so the merged lead ends up with none instead of 0.0.
  first.rating = 0.0;
  first.score = 40;
  first.latitude = 0.0;
  EXPECT_EQ(part<services::jobs::LeadStore>()._store_candidate(*job_, first, "bar", keys), std::make_pair(true, false));
  auto second = candidate("Bar Central SRL");
  second.normalized_phone = "3415551234";
  second.phone = "otro";
  second.email = "hola@barcentral.com.ar";
  second.score = 70;
  second.rating.reset();
  second.review_count = 12;
  EXPECT_EQ(part<services::jobs::LeadStore>()._store_candidate(*job_, second, "Cafe", keys),
            std::make_pair(false, true));
  uow_->commit();
  auto stored = leads_of(*job_);
  ASSERT_EQ(stored.size(), 1u);
  const auto& lead = *stored[0];
  EXPECT_EQ(lead.name, "Bar Central");
  EXPECT_EQ(lead.phone, "341 555-1234");
  EXPECT_EQ(lead.email, "hola@barcentral.com.ar");  // empty text is replaced
  EXPECT_FALSE(lead.rating);                         // a stored zero is replaced even by absent
  EXPECT_FALSE(lead.latitude);
  EXPECT_EQ(lead.review_count, 12);
  // The score does not follow the rule of keeping the first present value: the stored 40 gives way
  // to 70.
  EXPECT_EQ(lead.score, 70);
  // Keywords are sorted by byte value, so the capital in "Cafe" puts it before "bar".
  EXPECT_EQ(lead.matched_keywords_json, R"(["Cafe", "bar"])");
  EXPECT_EQ(lead.duplicate_reason, "initial_dedupe");
  EXPECT_EQ(lead.duplicate_group_key, "phone:3415551234");
}

// The merge works on a plain Lead object, so no row is needed to test it.
TEST_P(LeadStorageTest, MergeKeepsPresentValuesAndSortsKeywords) {
  models::Lead lead;
  lead.email = "a@b.com";
  lead.matched_keywords_json = R"(["pizza", "bar"])";
  auto c = candidate("X");
  c.email = "otro@b.com";
  // The keyword is trimmed but keeps its case: " Bar " is added as "Bar" beside the existing
  // "bar", and the capital sorts first.
  part<services::jobs::LeadStore>()._merge_candidate_into_lead(lead, c, " Bar ");
  EXPECT_EQ(lead.email, "a@b.com");
  EXPECT_EQ(lead.matched_keywords_json, R"(["Bar", "bar", "pizza"])");
  // A blank keyword must leave the list as it is, without adding an empty entry.
  part<services::jobs::LeadStore>()._merge_candidate_keyword_into_lead(lead, "   ");
  EXPECT_EQ(lead.matched_keywords_json, R"(["Bar", "bar", "pizza"])");
  EXPECT_TRUE(lead.updated_at);
}

// Type and validity describe one particular number, so they may be copied only when the lead ends
// up with the candidate's phone. Mixing them would label a number with the verdict of another.
TEST_P(LeadStorageTest, PhoneVerdictGoesWithThePhone) {
  struct Case {
    const char* what;
    // The lead's state before the merge comes first, then the candidate's, and last the type and
    // validity expected on the lead.
    std::optional<std::string> lead_phone, lead_type;
    std::optional<int> lead_valid;
    std::optional<std::string> candidate_phone, candidate_type;
    std::optional<int> candidate_valid;
    std::optional<std::string> type;
    std::optional<int> valid;
  };
  const Case cases[] = {
      {"a phone taken over brings its verdict", std::nullopt, std::nullopt, std::nullopt, "543415551234", "movil", 1,
       "movil", 1},
      {"the same phone seen again refreshes an old lead", "543415551234", std::nullopt, std::nullopt, "543415551234",
       "fijo", 1, "fijo", 1},
      {"another phone leaves the lead's verdict", "543415551234", "movil", 1, "541145678901", "otro", 0, "movil", 1},
      {"a candidate without a verdict changes nothing", "543415551234", "movil", 1, "543415551234", std::nullopt,
       std::nullopt, "movil", 1},
  };
  for (const Case& item : cases) {
    SCOPED_TRACE(item.what);
    models::Lead lead;
    lead.phone = item.lead_phone;
    lead.phone_type = item.lead_type;
    lead.phone_valid = item.lead_valid;
    auto c = candidate("X");
    c.phone = item.candidate_phone;
    c.phone_type = item.candidate_type;
    c.phone_valid = item.candidate_valid;
    part<services::jobs::LeadStore>()._merge_candidate_into_lead(lead, c, "bar");
    EXPECT_EQ(lead.phone_type, item.type);
    EXPECT_EQ(lead.phone_valid, item.valid);
  }
}

// The probe carries a phone and a domain that belong to two different bank leads, so the returned
// id shows which key was tried first. Removing one key at a time then exposes the next. Keys give
// a fixed confidence, 0.99 for a phone and 0.94 for a domain, whereas a name gives its similarity.
TEST_P(LeadStorageTest, HistoricalMatchOrderPhoneBeatsDomainBeatsName) {
  auto by_domain = candidate("Bar Central");
  by_domain.website_domain = "barcentral.com.ar";
  auto domain_lead = bank_lead(by_domain);
  auto by_phone = candidate("Otro Nombre");
  by_phone.normalized_phone = "3415550000";
  auto phone_lead = bank_lead(by_phone);

  auto probe = candidate("Bar Central");
  probe.normalized_phone = "3415550000";
  probe.website_domain = "barcentral.com.ar";
  auto match = part<services::jobs::LeadBank>()._find_historical_duplicate(probe, job_->id);
  ASSERT_TRUE(match);
  EXPECT_EQ(match->reason, "historical_phone");
  EXPECT_DOUBLE_EQ(match->confidence, 0.99);
  EXPECT_EQ(match->lead->id, phone_lead->id);
  EXPECT_EQ(match->group_key, "phone:3415550000");

  // With the phone gone, the domain leads to the other bank lead.
  probe.normalized_phone.reset();
  match = part<services::jobs::LeadBank>()._find_historical_duplicate(probe, job_->id);
  ASSERT_TRUE(match);
  EXPECT_EQ(match->reason, "historical_domain");
  EXPECT_DOUBLE_EQ(match->confidence, 0.94);
  EXPECT_EQ(match->lead->id, domain_lead->id);

  // Only name and city are left. The name is identical to that of the first bank lead, hence the
  // confidence of 1.0.
  probe.website_domain.reset();
  match = part<services::jobs::LeadBank>()._find_historical_duplicate(probe, job_->id);
  ASSERT_TRUE(match);
  EXPECT_EQ(match->reason, "historical_name_city");
  EXPECT_DOUBLE_EQ(match->confidence, 1.0);
  // Leads of the job itself are never historical.
  EXPECT_FALSE(part<services::jobs::LeadBank>()._find_historical_duplicate(probe, old_job_->id));
}

// A name that is 0.86 similar is accepted only when both sides have the same category; otherwise
// at least 0.9 is needed. The normalized names are set directly to get exact ratios.
TEST_P(LeadStorageTest, NameThresholdsDependOnTheCategory) {
  // One-token names: ratio = 1 - k/n for k changed letters of n.
  auto name86_bank = candidate("x");
  name86_bank.normalized_name = std::string(50, 'a');
  name86_bank.category_group = "gastronomia";
  bank_lead(name86_bank);
  auto probe = candidate("x");
  // Seven of 50 letters differ, which costs 7 deletions and 7 insertions over 100 characters in
  // total: 1 - 14/100 = 0.86.
  probe.normalized_name = std::string(43, 'a') + std::string(7, 'b');
  EXPECT_NEAR(token_sort_ratio(name86_bank.normalized_name, probe.normalized_name), 86.0, 1e-9);
  EXPECT_FALSE(part<services::jobs::LeadBank>()._find_historical_duplicate(probe, job_->id));  // no category: needs 0.9
  probe.category_group = "belleza";
  EXPECT_FALSE(part<services::jobs::LeadBank>()._find_historical_duplicate(probe, job_->id));  // another category
  probe.category_group = "gastronomia";
  auto match = part<services::jobs::LeadBank>()._find_historical_duplicate(probe, job_->id);
  ASSERT_TRUE(match);
  EXPECT_EQ(match->reason, "historical_name_city_category");
  EXPECT_NEAR(match->confidence, 0.86, 1e-9);

  auto name92_bank = candidate("y");
  name92_bank.normalized_name = std::string(25, 'c');
  bank_lead(name92_bank);
  auto probe92 = candidate("y");
  // Two of 25 letters differ: 1 - 4/50 = 0.92, enough without a category. The names made of "a"
  // share no letter with these, so the earlier bank lead cannot interfere.
  probe92.normalized_name = std::string(23, 'c') + "dd";
  match = part<services::jobs::LeadBank>()._find_historical_duplicate(probe92, job_->id);
  ASSERT_TRUE(match);
  EXPECT_EQ(match->reason, "historical_name_city");
  EXPECT_NEAR(match->confidence, 0.92, 1e-9);
  // The group key is built from the bank lead's name, not from the probe's, so repeats spelled
  // differently join one group.
  EXPECT_EQ(match->group_key, "name:" + std::string(25, 'c') + ":rosario");
}

// Both bank leads have an identical name and a city that differs only in capitals, so their
// similarity ties at 1.0 and the later one must win.
TEST_P(LeadStorageTest, EqualSimilarityTakesTheLaterLead) {
  auto first = bank_lead(candidate("Panaderia La Espiga"));
  auto other_city = candidate("Panaderia La Espiga", "ROSARIO");
  other_city.normalized_phone = "3410000001";  // another key, same name and city
  auto second = bank_lead(other_city);
  (void)first;
  auto match = part<services::jobs::LeadBank>()._find_historical_duplicate(candidate("Panaderia La Espiga", "ROSARIO"),
                                                                           job_->id);
  ASSERT_TRUE(match);
  EXPECT_EQ(match->lead->id, second->id);
}

// The bank holds a lead with the same name, yet a blank city has to stop the name comparison. An
// empty name must do the same, or unnamed candidates could match each other.
TEST_P(LeadStorageTest, NoCityOrNoNameMeansNoMatch) {
  bank_lead(candidate("Bar Central"));
  auto no_city = candidate("Bar Central", "  ");
  EXPECT_FALSE(part<services::jobs::LeadBank>()._find_historical_duplicate(no_city, job_->id));
  auto no_name = candidate("", "Rosario");
  EXPECT_FALSE(part<services::jobs::LeadBank>()._find_historical_duplicate(no_name, job_->id));
}

// The same repeat is stored twice under opposite preferences. With new leads only, an exact match
// is merged into the bank and the job gets no row; without it, the job gets its own row that
// refers back to the bank lead.
TEST_P(LeadStorageTest, OnlyNewPreferenceMergesExactMatchesIntoTheBank) {
  auto with_phone = candidate("Bar Central");
  with_phone.normalized_phone = "3415551234";
  auto existing = bank_lead(with_phone);
  auto repeat = candidate("Bar Central Rosario");
  repeat.normalized_phone = "3415551234";

  set_only_new(R"({"solo_nuevos": 1})");
  JobKeyMap keys;
  EXPECT_EQ(part<services::jobs::LeadStore>()._store_candidate(*job_, repeat, "cafe", keys),
            std::make_pair(false, true));
  uow_->commit();
  EXPECT_TRUE(leads_of(*job_).empty());
  // The run's map now points at the bank lead, so later candidates with this phone resolve to it
  // as well.
  EXPECT_EQ(keys.at("phone:3415551234"), existing->id);

  set_only_new(R"({"solo_nuevos": 0})");
  // A new map is essential. The old one already holds this phone, and the candidate would merge
  // through it before the preference mattered.
  JobKeyMap fresh_keys;
  EXPECT_EQ(part<services::jobs::LeadStore>()._store_candidate(*job_, repeat, "cafe", fresh_keys),
            std::make_pair(true, false));
  auto stored = leads_of(*job_);
  ASSERT_EQ(stored.size(), 1u);
  // The new row records why it is a repeat, how sure that is and which lead it repeats, and takes
  // over that lead's group key.
  EXPECT_EQ(stored[0]->duplicate_scope, "historical");
  EXPECT_EQ(stored[0]->duplicate_reason, "historical_phone");
  EXPECT_DOUBLE_EQ(stored[0]->duplicate_confidence.value(), 0.99);
  EXPECT_EQ(stored[0]->duplicate_group_key, existing->duplicate_group_key);
  EXPECT_EQ(stored[0]->duplicate_reference_lead_id, existing->id);
}

// The flag may arrive as any JSON type. Numbers lose their fraction, so 0.7 counts as 0 and 1.2 as
// 1. Text is trimmed and is false when empty or "0", and arrays are judged by being empty, which
// makes [0] true. A root that is not an object, or text that does not parse, means false.
TEST_P(LeadStorageTest, OnlyNewReadingRules) {
  struct Case {
    std::optional<std::string> meta;
    bool expected;
  } cases[] = {{std::nullopt, false},
               {R"({})", false},
               {R"({"solo_nuevos": null})", false},
               {R"({"solo_nuevos": false})", false},
               {R"({"solo_nuevos": true})", true},
               {R"({"solo_nuevos": 0})", false},
               {R"({"solo_nuevos": 2})", true},
               {R"({"solo_nuevos": 0.7})", false},
               {R"({"solo_nuevos": 1.2})", true},
               {R"({"solo_nuevos": ""})", false},
               {R"({"solo_nuevos": " 0 "})", false},
               {R"({"solo_nuevos": " 1 "})", true},
               {R"({"solo_nuevos": "si"})", true},
               {R"({"solo_nuevos": []})", false},
               {R"({"solo_nuevos": [0]})", true},
               {R"([1])", false},
               {"no es json", false}};
  for (const auto& c : cases) {
    models::SearchJob job;
    job.source_meta_json = c.meta;
    EXPECT_EQ(services::jobs::job_prefers_only_new(job), c.expected) << c.meta.value_or("<absent>");
  }
  // Even with the preference on, only a match by a firm key such as the place id suppresses the
  // new row. A similar name could be another business, so it does not.
  models::SearchJob only_new;
  only_new.source_meta_json = R"({"solo_nuevos": 1})";
  EXPECT_TRUE(services::jobs::should_skip_historical(only_new, "historical_place_id"));
  EXPECT_FALSE(services::jobs::should_skip_historical(only_new, "historical_name_city"));
}

// Variants cover Spanish plurals by dropping "s" and "es". Short words are protected: "mies" gives
// "mie" but not "mi", and "bar" stays alone. Blank input yields no variants.
TEST_P(LeadStorageTest, KeywordVariants) {
  // Sorting both sides keeps the order of the variants out of these comparisons.
  auto sorted = [](std::vector<std::string> values) {
    std::sort(values.begin(), values.end());
    return values;
  };
  EXPECT_EQ(sorted(services::jobs::keyword_variants("talleres")), sorted({"talleres", "tallere", "taller"}));
  EXPECT_EQ(sorted(services::jobs::keyword_variants("mies")), sorted({"mies", "mie"}));
  EXPECT_EQ(services::jobs::keyword_variants("bar"), std::vector<std::string>{"bar"});
  EXPECT_EQ(services::jobs::keyword_variants("   "), std::vector<std::string>{});
  auto accented = services::jobs::keyword_variants(" Peluquerías ");
  // Sizes are in bytes, so in UTF-8 "peluquerías" takes 12, "peluquerias" 11 and "peluqueria" 10.
  // Only the two ends are compared: the last variant may not be longer than the first.
  EXPECT_EQ(accented.front().size() >= accented.back().size(), true);
  EXPECT_NE(std::find(accented.begin(), accented.end(), "peluquerías"), accented.end());
  EXPECT_NE(std::find(accented.begin(), accented.end(), "peluquerias"), accented.end());
  EXPECT_NE(std::find(accented.begin(), accented.end(), "peluqueria"), accented.end());
}

// Hydration offers a company's job the bank leads that fit its keyword and city. It returns the
// keys it claimed and enters them in the map.
TEST_P(LeadStorageTest, HydrationClaimsOncePerKeyAndOnlyForCompanyJobs) {
  auto bar = candidate("Bar El Faro");
  bar.normalized_phone = "3410000001";
  bar.category_group = "gastronomia";
  auto claimed_lead = bank_lead(bar);
  auto wildcard = candidate("Cerveceria 100% Malta");
  // Its keywords are replaced so that the searches for "bar" and "bares" cannot reach this lead
  // through them.
  wildcard.source_keyword = "cerveza";
  wildcard.matched_keywords_json = {"cerveza"};
  bank_lead(wildcard);
  uow_->commit();

  JobKeyMap keys;
  EXPECT_TRUE(
      part<services::jobs::LeadBank>()._hydrate_existing_bank_leads(*job_, "bar", keys).empty());  // an operator job

  job_->company_id = " 77 ";
  // Only the part before the first comma, "Rosario", is compared with the city of the leads.
  job_->source_city = "Rosario, Santa Fe, Argentina";
  uow_->commit();
  // The plural finds the lead through its variant "bar".
  auto first = part<services::jobs::LeadBank>()._hydrate_existing_bank_leads(*job_, "bares", keys);
  ASSERT_EQ(first, std::vector<std::string>{"phone:3410000001"});
  EXPECT_EQ(keys.at("phone:3410000001"), claimed_lead->id);
  // The key is already in the map, so the same lead is not claimed or announced twice.
  EXPECT_TRUE(part<services::jobs::LeadBank>()._hydrate_existing_bank_leads(*job_, "bares", keys).empty());
  uow_->commit();
  storage::UnitOfWork fresh(database_->engine());
  auto stored = fresh.get<models::Lead>(claimed_lead->id);
  // A claimed lead stays with the job that found it; the claim adds the keyword to it but moves
  // nothing.
  EXPECT_EQ(stored->job_id, old_job_->id);
  EXPECT_EQ(stored->matched_keywords_json, R"(["bar", "bares"])");
  auto feed = util::parse_json(job_->scan_events_json).value();
  EXPECT_EQ(feed.back()["type"], "banco_compartido");
  EXPECT_EQ(feed.back()["message"], "Banco compartido: 1 glants existentes para 'bares'");

  // "_" and "%" in a keyword are characters, not wildcards.
  JobKeyMap other;
  EXPECT_TRUE(part<services::jobs::LeadBank>()._hydrate_existing_bank_leads(*job_, "_", other).empty());
  EXPECT_EQ(part<services::jobs::LeadBank>()._hydrate_existing_bank_leads(*job_, "100% malta", other).size(), 1u);

  // The part before the comma is blank. Hydration must then find nothing, and must not fall back
  // to the job's city, which would have matched.
  job_->source_city = " , Santa Fe";
  job_->city = "Rosario";
  JobKeyMap empty_city;
  EXPECT_TRUE(part<services::jobs::LeadBank>()._hydrate_existing_bank_leads(*job_, "bar", empty_city).empty());
}

// Only the newest 120 leads of the city are compared by similarity: an
// identical name stored before them is found through its own look-up.
TEST_P(LeadStorageTest, IdenticalNameIsFoundHoweverOld) {
  auto old = candidate("Kiosco Central");
  old.category_group = "comercio";
  auto oldest = bank_lead(old);
  // With 130 newer leads in the same city, the oldest falls outside the 120 compared by
  // similarity. Fewer than 120 here would let the test pass without the separate look-up.
  for (int i = 0; i < 130; ++i) bank_lead(candidate("Zapateria numero " + std::to_string(i)));
  uow_->commit();
  auto probe = candidate("Kiosco Central");
  probe.category_group = "comercio";
  auto match = part<services::jobs::LeadBank>()._find_historical_duplicate(probe, job_->id);
  ASSERT_TRUE(match);
  EXPECT_EQ(match->lead->id, oldest->id);
  EXPECT_EQ(match->reason, "historical_name_city_category");
  EXPECT_DOUBLE_EQ(match->confidence, 1.0);
  // A similar name among the newest still wins over nothing, and an identical one over a similar one.
  auto near = part<services::jobs::LeadBank>()._find_historical_duplicate(candidate("Zapateria numero 129x"), job_->id);
  ASSERT_TRUE(near);
  // The closest name is "Zapateria numero 129": one extra letter over 21 + 20 characters gives 1 -
  // 1/41, about 0.976.
  EXPECT_LT(near->confidence, 1.0);
}

// Both engines compare the bank's values byte for byte and fold only ASCII
// capitals of a city: no accent folding, no trailing-blank padding, no case
// folding of place ids, phones and domains.
TEST_P(LeadStorageTest, LookupsCompareTheSameWayOnBothEngines) {
  // The two functions change one field on each side just before use, so a case shows nothing but
  // the difference it tests.
  struct Case {
    const char* label;
    std::function<void(LeadCandidate&)> stored;  // applied to the bank lead
    std::function<void(LeadCandidate&)> probe;   // applied to the candidate looked up
    bool matches;
  };
  // The returned function keeps only the pointer, so it must be given text that outlives the case,
  // such as a literal.
  auto city = [](const char* value) { return [value](LeadCandidate& c) { c.city = value; }; };
  const Case cases[] = {
      {"city in capitals", city("ROSARIO"), city("Rosario"), true},
      {"city with an accent", city("Rosário"), city("Rosario"), false},
      {"city with a trailing blank", city("Rosario "), city("Rosario"), false},
      {"place id in another case", [](LeadCandidate& c) { c.google_place_id = "ChIJAbc"; },
       [](LeadCandidate& c) { c.google_place_id = "CHIJABC"; }, false},
      {"phone with a trailing blank", [](LeadCandidate& c) { c.normalized_phone = "3415550001"; },
       [](LeadCandidate& c) { c.normalized_phone = "3415550001 "; }, false},
      {"domain with an accent", [](LeadCandidate& c) { c.website_domain = "cafe.com.ar"; },
       [](LeadCandidate& c) { c.website_domain = "café.com.ar"; }, false},
      {"same place id", [](LeadCandidate& c) { c.google_place_id = "ChIJSame"; },
       [](LeadCandidate& c) { c.google_place_id = "ChIJSame"; }, true},
  };
  // Indexed in step with the cases, so a new case needs a new name. The names must also be unlike
  // each other, because the city cases leave several leads in Rosario that could otherwise match a
  // later probe.
  const char* const names[] = {"Almacen Lucero", "Bicicleteria Fenix", "Cerrajeria Quintana", "Dietetica Yuyos",
                               "Espejos Mirlo", "Ferreteria Gaviota", "Grafica Tucan"};
  int number = 0;
  for (const Case& c : cases) {
    // Each case a name unlike the others and, for the keys, a city of its own: nothing else can match.
    std::string name = names[number++];
    auto stored = candidate(name, "Villa " + std::to_string(number));
    c.stored(stored);
    bank_lead(stored);
    auto probe = candidate(name, "Villa " + std::to_string(number));
    // The label decides the setup. City cases keep the same name on both sides so that the city
    // alone settles the result, while key cases change name and city so that only the key can
    // match. A new city case must therefore have "city" in its label.
    if (std::string(c.label).find("city") == std::string::npos) probe = candidate("Otro " + name, "Otra " + name);
    c.probe(probe);
    EXPECT_EQ(part<services::jobs::LeadBank>()._find_historical_duplicate(probe, job_->id).has_value(), c.matches)
        << c.label;
  }

  // The bank hydration's contains-match folds no accent either.
  auto accented = candidate("Horno del Sur");
  accented.category_text = "Panadería Artesanal";
  accented.normalized_phone = "3415559999";
  bank_lead(accented);
  auto plain = candidate("Horno del Norte");
  plain.category_text = "PANADERIA";
  plain.normalized_phone = "3415558888";
  bank_lead(plain);
  uow_->commit();
  job_->company_id = "77";
  job_->source_city = "Rosario";
  uow_->commit();
  JobKeyMap keys;
  EXPECT_EQ(part<services::jobs::LeadBank>()._hydrate_existing_bank_leads(*job_, "panaderia", keys),
            std::vector<std::string>{"phone:3415558888"});
}

// Runs every LeadStorageTest case once per engine and puts the engine's name into the test name,
// so a failure shows which one it came from.
INSTANTIATE_TEST_SUITE_P(Dialects, LeadStorageTest, ::testing::Values(DbKind::sqlite, DbKind::mysql),
                         [](const auto& info) { return testing::db_kind_name(info.param); });

// Needs no database, so it runs once outside the engine suite. The ratio sorts the words, then
// takes 100 * (1 - distance / total length), where the distance counts inserted and deleted
// characters.
TEST(TokenSortRatio, KnownValues) {
  EXPECT_DOUBLE_EQ(token_sort_ratio("fuzzy wuzzy was a bear", "wuzzy fuzzy was a bear"), 100.0);
  // Two empty texts have a total length of zero, so the formula has no value there and they are
  // defined as equal.
  EXPECT_DOUBLE_EQ(token_sort_ratio("", ""), 100.0);
  EXPECT_DOUBLE_EQ(token_sort_ratio("abc", ""), 0.0);
  // "abc" vs "abcd": common subsequence 3, lengths 3 + 4, Indel distance 1.
  EXPECT_NEAR(token_sort_ratio("abc", "abcd"), 100.0 * (1.0 - 1.0 / 7.0), 1e-9);
  // Sorted "bar central" vs "bar centro": common 9 of 11 + 10 characters, distance 3.
  EXPECT_NEAR(token_sort_ratio("central bar", "bar centro"), 100.0 * (1.0 - 3.0 / 21.0), 1e-9);
  // Runs of blanks only separate words, so both sides become "a b" before they are compared.
  EXPECT_DOUBLE_EQ(token_sort_ratio("  a   b ", "b a"), 100.0);
}

}  // namespace
}  // namespace glants::services::jobs
