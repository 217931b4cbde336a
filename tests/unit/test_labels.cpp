// The words the pages show for stored codes.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/web/labels.h"

namespace glants::web {
namespace {

struct Case {
  std::string (*label)(std::string_view);
  const char* code;
  const char* words;
};

TEST(Labels, StoredCodesReadAsWords) {
  const Case cases[] = {
      {category_group_label, "gastronomia", "Gastronomía"},
      {category_group_label, "odontologia", "Odontología"},
      {category_group_label, "ferreteria", "ferreteria"},  // added on the taxonomy page
      {category_group_label, "", ""},
      {source_label, "pa_listing", "Páginas Amarillas"},
      {source_label, "osm_listing", "OpenStreetMap"},
      {source_label, "google_maps_web", "Google Maps"},
      {source_label, "otra", "otra"},
      {profile_link_label, "google_maps_web", "Google Maps"},
      {profile_link_label, "pa_listing", "Ficha en Páginas Amarillas"},
      {profile_link_label, "osm_listing", "Ver en OpenStreetMap"},
      {profile_link_label, "", "Ficha de origen"},
      {business_status_label, "OPERATIONAL", "Abierto"},
      {business_status_label, "CLOSED_TEMPORARILY", "Cerrado temporalmente"},
      {business_status_label, "CLOSED_PERMANENTLY", "Cerrado definitivamente"},
      {duplicate_reason_label, "historical_phone", "Mismo teléfono que un lead del banco"},
      {duplicate_reason_label, "historical_domain", "Mismo sitio web que un lead del banco"},
      {duplicate_scope_label, "historical", "Ya estaba en el banco"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.label(c.code), c.words) << c.code;
}

TEST(Labels, CountsTakeTheRightNumber) {
  EXPECT_EQ(counted(1, "pendiente", "pendientes"), "1 pendiente");
  EXPECT_EQ(counted(0, "lead", "leads"), "0 leads");
  EXPECT_EQ(counted(352, "lead nuevo", "leads nuevos"), "352 leads nuevos");
}

TEST(Labels, ScriptsGetTheSameTableInertInsideAScriptElement) {
  const std::string& text = labels_json();
  EXPECT_EQ(text.find('<'), std::string::npos);
  auto table = nlohmann::json::parse(text);
  EXPECT_EQ(table["category_group"]["gastronomia"], "Gastronomía");
  EXPECT_EQ(table["source"]["osm_listing"], "OpenStreetMap");
  EXPECT_EQ(table["review_status"]["pending"], "Pendiente");
  EXPECT_EQ(table["job_status"]["failed"], "Falló");
}

}  // namespace
}  // namespace glants::web
