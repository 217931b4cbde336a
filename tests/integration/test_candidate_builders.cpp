// The candidate builders: scores of each source, the Maps rating rounding and
// cap, field choices, classification, and the phone, e-mail and social links
// taken from the business's website (a fake site on 127.0.0.1).
#include <gtest/gtest.h>

#include "app/services/enrichment.h"
#include "app/services/jobs/service.h"
#include "app/services/jobs/sources.h"
#include "app/services/taxonomy.h"
#include "tests/fakes/fake_websites.h"
#include "tests/support/test_db.h"
#include "app/services/jobs/candidate_builder.h"
#include "app/services/jobs/lead_store.h"

namespace glants::services::jobs {
namespace {

// Calls the builders directly, without a sweep: a test fills in a source's business record and
// checks the LeadCandidate that comes back. `job_` is never stored; it only carries the search
// flags.
class CandidateBuildersTest : public ::testing::Test {
 protected:
  // The order matters: the unit of work needs the schema for its queries, and the service is built
  // on that unit of work.
  void SetUp() override {
    database_.create_schema();
    uow_ = std::make_unique<storage::UnitOfWork>(database_.engine());
    service_ = std::make_unique<SearchJobService>(*uow_, clock_);
    // With both flags at 0 the builders do not visit websites. The scoring tests depend on that,
    // since their businesses name sites outside this machine.
    job_.search_emails = 0;
    job_.search_socials = 0;
  }

  testing::TestDatabase database_{testing::DbKind::sqlite};
  std::unique_ptr<storage::UnitOfWork> uow_;
  util::FakeClock clock_;
  // A part of the service (app/services/jobs/*.h) on the service's context.
  template <class Part>
  Part part() {
    // Builds a new part on each call, so two calls share only what the service's context holds.
    return Part(service_->context());
  }
  // Declared after the database, unit of work and clock, so it is destroyed before them and never
  // outlives what it refers to.
  std::unique_ptr<SearchJobService> service_;
  models::SearchJob job_;
};

// A listing with no phone, website or e-mail. Its page still counts as a website, so it starts at
// 15 points and each test adds just the fields it wants to score.
services::PABusiness listing(const std::string& name) {
  services::PABusiness business;
  business.name = name;
  business.city = "Rosario";
  business.profile_url = "https://www.paginasamarillas.com.ar/empresa/" + name;
  return business;
}

TEST_F(CandidateBuildersTest, DirectoryScores) {
  services::PABusiness full = listing("Ferreteria Centro");
  full.phone = "0341 421-5555";
  full.website = "https://ferreteriacentro.com.ar";
  full.email = "ventas@ferreteriacentro.com.ar";
  full.facebook_url = "https://facebook.com/ferreteriacentro";
  full.rating = 4;
  full.review_count = 250;
  LeadCandidate candidate =
      part<services::jobs::CandidateBuilder>()._candidate_from_pa_business(full, "ferreteria", job_);
  // Phone 30 and website 15; e-mail and social link add 30 together, and the rating of 4 and the
  // 250 reviews add 20 together.
  EXPECT_EQ(candidate.score, 95);  // 30 + 15 + 20 + 10 + 10 + 10
  EXPECT_EQ(candidate.website, "https://ferreteriacentro.com.ar");
  EXPECT_EQ(candidate.website_domain, "ferreteriacentro.com.ar");
  // The listing page is kept here even when the business has a website of its own, so the source
  // can still be reached from the lead.
  EXPECT_EQ(candidate.maps_url, full.profile_url);
  // "0341 421-5555" loses its leading 0 and gains the country code 54; the normalized form is the
  // same number without the 54.
  EXPECT_EQ(candidate.phone, "543414215555");
  EXPECT_EQ(candidate.normalized_phone, "3414215555");
  EXPECT_EQ(candidate.review_count, 250);
  EXPECT_EQ(candidate.primary_type, "pa_listing");
  EXPECT_EQ(candidate.business_status, "OPERATIONAL");
  EXPECT_FALSE(candidate.opening_hours_json);
  EXPECT_EQ(candidate.matched_keywords_json, std::vector<std::string>{"ferreteria"});

  EXPECT_EQ(candidate.phone_type, "fijo");
  EXPECT_EQ(candidate.phone_valid, 1);
  services::PABusiness profile_only = listing("Cerrajeria Sur");
  profile_only.phone = "0341 15 555 1234";
  candidate = part<services::jobs::CandidateBuilder>()._candidate_from_pa_business(profile_only, "cerrajeria", job_);
  // The "15" tells a mobile apart; the stored forms and the key keep their own digit rule.
  EXPECT_EQ(candidate.phone_type, "movil");
  EXPECT_EQ(candidate.phone_valid, 1);
  // The digits are 0341155551234 and the last ten, 1155551234, are kept. The 15 therefore stays in
  // and part of the area code drops out, in both the stored phone and the key.
  EXPECT_EQ(candidate.phone, "541155551234");
  EXPECT_EQ(part<services::jobs::LeadStore>()._candidate_key(candidate), "phone:1155551234");
  EXPECT_EQ(candidate.score, 45);  // 30 + 15: the listing page counts as website
  EXPECT_EQ(candidate.website, profile_only.profile_url);
  EXPECT_EQ(candidate.website_domain, "paginasamarillas.com.ar");
  // Without a category text the keyword stands in, and classifies the business.
  EXPECT_EQ(candidate.category_text, "cerrajeria");

  services::PABusiness not_a_number = listing("Numero Raro");
  not_a_number.phone = "1234 5678 9";
  candidate = part<services::jobs::CandidateBuilder>()._candidate_from_pa_business(not_a_number, "kiosco", job_);
  // Nine digits are enough to be stored, as 54 plus 123456789, although the number is judged
  // invalid. The seven digits in the enrichment tests are not.
  EXPECT_EQ(candidate.phone, "54123456789");  // kept: the verdict only marks it
  EXPECT_EQ(candidate.phone_type, "otro");
  EXPECT_EQ(candidate.phone_valid, 0);
  // A listing with no phone at all must not be marked valid either.
  EXPECT_FALSE(part<services::jobs::CandidateBuilder>()
                   ._candidate_from_pa_business(listing("Sin telefono"), "kiosco", job_)
                   .phone_valid);
  services::PABusiness few_reviews = listing("Kiosco");
  few_reviews.review_count = 19;
  // The listing page gives 15 and 19 reviews give a single point.
  EXPECT_EQ(part<services::jobs::CandidateBuilder>()._candidate_from_pa_business(few_reviews, "kiosco", job_).score,
            16);  // 15 + 1
}

TEST_F(CandidateBuildersTest, OpenStreetMapScoresAndTags) {
  services::overpass_osm::OSMBusiness business;
  business.name = "Cabañas del Lago";
  business.osm_type = "node";
  business.osm_id = 42;
  business.profile_url = "https://www.openstreetmap.org/node/42";
  business.phone = "+54 3546 46-1234";
  business.relevance_score = 4;
  business.tags = {{"name", "Cabañas del Lago"}, {"tourism", "chalet"}};
  LeadCandidate candidate =
      part<services::jobs::CandidateBuilder>()._candidate_from_osm_business(business, "cabañas", job_);
  // The relevance of 4 counts as 10, the phone gives 25 here, not the directory's 30, and the map
  // page stands in as website for 15.
  EXPECT_EQ(candidate.score, 50);  // 10 + 25 + 15
  EXPECT_EQ(candidate.primary_type, "osm_listing");
  EXPECT_EQ(candidate.website_domain, "openstreetmap.org");
  // For this source the field carries the complete tag map, not only opening hours.
  EXPECT_EQ(candidate.opening_hours_json, business.tags);
  EXPECT_FALSE(candidate.rating);

  // The same business without a phone and with relevance 30, which counts in full: 30 + 15, with
  // no phone points.
  business.phone.reset();
  business.relevance_score = 30;
  EXPECT_EQ(part<services::jobs::CandidateBuilder>()._candidate_from_osm_business(business, "cabañas", job_).score,
            45);  // 30 + 15
}

// `rating` tells an absent rating from one of zero, though both must score the same. `everything`
// adds a website, an e-mail and a social link.
struct MapsScoreCase {
  std::string name;
  std::optional<double> rating;
  bool everything;
  int score;
};

// Rating points are the rating times 1.5, rounded: 4.5 gives 6.75, so 7. Exact halves go to the
// even neighbour: 3.0 gives 4.5, so 4, where ordinary rounding would give 5 and a score of 87.
TEST_F(CandidateBuildersTest, MapsScoresRoundHalvesToEvenAndCapAt100) {
  const std::vector<MapsScoreCase> cases = {
      {"rating 4.5 gives 7", 4.5, false, 89},         // 45 + 25 + 12 + 7
      {"rating 3.0 gives 4 (4.5 to even)", 3.0, false, 86},
      {"rating 5.0 gives 8 (7.5 to even)", 5.0, false, 90},
      {"no rating", std::nullopt, false, 82},
      {"rating zero counts nothing", 0.0, false, 82},
      {"everything is cut to 100", 5.0, true, 100},  // 135
  };
  for (const MapsScoreCase& c : cases) {
    services::GoogleMapsWebBusiness business;
    business.name = "Clinica Dental Sur";
    business.profile_url = "https://www.google.com/maps/place/Clinica+Dental+Sur";
    business.phone = "0341 555-0101";
    business.city = "Rosario";
    business.rating = c.rating;
    // These three fields add 45 to the 90 of a 5.0 rating. The sum of 135 is above the limit, so
    // the score must stop at 100.
    if (c.everything) {
      business.website = "https://dentalsur.com.ar";
      business.email = "turnos@dentalsur.com.ar";
      business.instagram_url = "https://instagram.com/dentalsur";
    }
    LeadCandidate candidate = part<services::jobs::CandidateBuilder>()._candidate_from_google_maps_web_business(
        business, "odontologia", job_);
    EXPECT_EQ(candidate.score, c.score) << c.name;
    EXPECT_EQ(candidate.primary_type, "google_maps_web");
  }

  // A website equal to the place page earns nothing more.
  services::GoogleMapsWebBusiness same;
  same.name = "Consultorio";
  same.profile_url = "https://www.google.com/maps/place/Consultorio";
  same.website = same.profile_url;
  // Without a phone the 25 points are missing from the 82 of an unrated business, which leaves 57.
  // Counting the place page as a website of its own would raise that.
  EXPECT_EQ(part<services::jobs::CandidateBuilder>()
                ._candidate_from_google_maps_web_business(same, "consultorio", job_)
                .score,
            57);  // 45 + 12
}

// The expected group comes from the taxonomy itself, given keyword, category and name in that
// order. The test thus checks what the builder passes on and does not depend on a particular group
// name.
TEST_F(CandidateBuildersTest, CategoryGroupComesFromKeywordCategoryAndName) {
  services::PABusiness business = listing("Hotel Plaza");
  business.category_text = "Hoteles";
  LeadCandidate candidate =
      part<services::jobs::CandidateBuilder>()._candidate_from_pa_business(business, "alojamiento en rosario", job_);
  std::optional<std::string> expected = services::taxonomy::TaxonomyService(*uow_).classify(
      {std::string_view("alojamiento en rosario"), std::string_view("Hoteles"), std::string_view("Hotel Plaza")});
  // Without this check, two empty results would compare equal and the test would prove nothing.
  ASSERT_TRUE(expected);
  EXPECT_EQ(candidate.category_group, expected);
  EXPECT_EQ(candidate.keyword_group, expected);
  EXPECT_EQ(candidate.category_text, "Hoteles");
  EXPECT_EQ(candidate.normalized_name, "hotel plaza");
}

// Adds a local website to the fixture, so that enrichment can fetch pages without leaving the
// machine.
class BuilderEnrichmentTest : public CandidateBuildersTest {
 protected:
  void SetUp() override {
    CandidateBuildersTest::SetUp();
    // The phone and the social link are on the start page, but the e-mail is only on /contacto, so
    // finding it shows that the link was followed.
    sites_.add_html("www.gomeria.localhost", "/",
                    R"(<a href="/contacto">Contacto</a><p>Llamanos al 0341 456-7890</p>
                       <a href="https://www.instagram.com/gomeria.norte/">IG</a>)");
    // Mixed case on purpose: the candidate must hold the address in lower case.
    sites_.add_html("www.gomeria.localhost", "/contacto", "<p>Escribinos a Info@Gomeria.com.ar</p>");
  }
  services::PABusiness seven_digit_listing() {
    services::PABusiness business = listing("Gomeria Norte");
    business.phone = "456-7890";  // seven digits: not a phone of its own
    business.website = sites_.origin("www.gomeria.localhost") + "/";
    return business;
  }
  testing::FakeWebsites sites_;
};

TEST_F(BuilderEnrichmentTest, ShortSourcePhoneIsDroppedWithoutEnrichment) {
  LeadCandidate candidate =
      part<services::jobs::CandidateBuilder>()._candidate_from_pa_business(seven_digit_listing(), "gomeria", job_);
  EXPECT_FALSE(candidate.phone);
  EXPECT_FALSE(candidate.normalized_phone);
  EXPECT_FALSE(candidate.email);
  // With both flags off the website is not requested at all, even though the phone is missing. It
  // still earns its 15 points as a website.
  EXPECT_TRUE(sites_.requests().empty());
  EXPECT_EQ(candidate.score, 15);
}

TEST_F(BuilderEnrichmentTest, WebsiteFillsPhoneEmailAndSocialsWithEitherFlag) {
  // Each flag alone must bring in everything, phone included: searching for e-mails also fills the
  // social link, and the other way round.
  for (auto [emails, socials] : {std::pair{1, 0}, std::pair{0, 1}}) {
    job_.search_emails = emails;
    job_.search_socials = socials;
    LeadCandidate candidate =
        part<services::jobs::CandidateBuilder>()._candidate_from_pa_business(seven_digit_listing(), "gomeria", job_);
    EXPECT_EQ(candidate.phone, "543414567890") << emails << socials;
    EXPECT_EQ(candidate.normalized_phone, "3414567890");
    EXPECT_EQ(candidate.email, "info@gomeria.com.ar");
    EXPECT_EQ(candidate.instagram_url, "https://www.instagram.com/gomeria.norte/");
    // The full 75 needs the phone from the page; the seven digits of the listing would have earned
    // nothing.
    EXPECT_EQ(candidate.score, 30 + 15 + 20 + 10);
    // Judged from the phone as the page wrote it.
    EXPECT_EQ(candidate.phone_type, "fijo");
    EXPECT_EQ(candidate.phone_valid, 1);
  }
  // One fetch or more for each of the two passes, so the second builder call did read the site
  // again.
  EXPECT_GE(sites_.count("www.gomeria.localhost", "/"), 2u);
}

// The site is read here as well, but its phone and e-mail do not replace those of the listing.
// Only the social link, which the listing lacks, is taken from it.
TEST_F(BuilderEnrichmentTest, SourceValuesWinOverTheWebsites) {
  job_.search_emails = 1;
  services::PABusiness business = seven_digit_listing();
  business.phone = "0341 411-2222";
  business.email = "duenio@gomeria.com.ar";
  LeadCandidate candidate =
      part<services::jobs::CandidateBuilder>()._candidate_from_pa_business(business, "gomeria", job_);
  EXPECT_EQ(candidate.phone, "543414112222");
  EXPECT_EQ(candidate.email, "duenio@gomeria.com.ar");
  EXPECT_EQ(candidate.instagram_url, "https://www.instagram.com/gomeria.norte/");
}

}  // namespace
}  // namespace glants::services::jobs
