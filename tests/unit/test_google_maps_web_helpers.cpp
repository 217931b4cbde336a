// Pure helpers of the Maps web source client: number coercions, coordinates,
// link filters, the search page address, the cap, the launch arguments and the
// browser lookup.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/services/google_maps_web.h"
#include "app/services/google_maps_web_internal.h"

#include <nlohmann/json.hpp>
#include "tests/support/test_env.h"

namespace glants::services {
namespace {

struct FloatCase {
  std::optional<std::string> input;
  std::optional<double> expected;
};

TEST(GoogleMapsWebCoercion, FloatReadsCommaAsDecimalPoint) {
  const std::vector<FloatCase> cases = {
      {std::nullopt, std::nullopt}, {"", std::nullopt},    {"4,5", 4.5},          {"4.6", 4.6},
      {"-32.95", -32.95},           {" 3 ", 3.0},          {"abc", std::nullopt}, {"4,5,6", std::nullopt},
      {"4,5 estrellas", std::nullopt}, {",", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.value_or("<absent>"));
    EXPECT_EQ(_coerce_float(c.input), c.expected);
  }
}

struct IntCase {
  std::optional<std::string> input;
  std::optional<int> expected;
};

TEST(GoogleMapsWebCoercion, IntDropsDotsAndTruncates) {
  const std::vector<IntCase> cases = {
      {std::nullopt, std::nullopt}, {"", std::nullopt},   {"1.234", 1234},        {"12,5", 12},
      {"1,234", 1},                 {"87", 87},           {"1.234.567", 1234567}, {"-2,7", -2},
      {".", std::nullopt},          {"x", std::nullopt},  {"99999999999", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.value_or("<absent>"));
    EXPECT_EQ(_coerce_int(c.input), c.expected);
  }
}

struct CoordinateCase {
  std::string url;
  std::optional<double> latitude;
  std::optional<double> longitude;
};

TEST(GoogleMapsWebCoordinates, AtFormFirstThenDataForm) {
  const std::vector<CoordinateCase> cases = {
      {"https://www.google.com/maps/place/X/@-32.95,-60.65,17z/data=!4m2", -32.95, -60.65},
      {"https://www.google.com/maps/place/X/data=!4m7!3m6!8m2!3d-31.4!4d-64.18!16s", -31.4, -64.18},
      {"https://www.google.com/maps/place/X/@-32.95,-60.65,17z/data=!3d-31.4!4d-64.18", -32.95, -60.65},
      {"https://www.google.com/maps/place/X/@12,34z", 12.0, 34.0},
      {"https://www.google.com/maps/place/X", std::nullopt, std::nullopt},
      {"https://www.google.com/maps/place/X/@abc,def", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto [latitude, longitude] = _extract_coordinates(c.url);
    EXPECT_EQ(latitude, c.latitude);
    EXPECT_EQ(longitude, c.longitude);
  }
}

struct ExternalUrlCase {
  std::string input;
  std::string maps_host;
  std::optional<std::string> expected;
};

TEST(GoogleMapsWebLinks, ExternalUrlKeepsOnlyBusinessSites) {
  const std::vector<ExternalUrlCase> cases = {
      {"  https://www.clinica.com.ar/turnos  ", "", "https://www.clinica.com.ar/turnos"},
      {"http://sonrisas.com.ar", "", "http://sonrisas.com.ar"},
      {"https://www.facebook.com/clinica", "", "https://www.facebook.com/clinica"},
      {"", "", std::nullopt},
      {"   ", "", std::nullopt},
      {"https://www.google.com.ar/maps", "", std::nullopt},
      {"https://maps.gstatic.com/x.png", "", std::nullopt},
      {"https://lh3.ggpht.com/p", "", std::nullopt},
      {"https://schema.org/Dentist", "", std::nullopt},
      {"ftp://archivos.com.ar/", "", std::nullopt},
      {"mailto:info@clinica.com.ar", "", std::nullopt},
      {"no es una direccion", "", std::nullopt},
      {"http://127.0.0.1:4567/maps/search/x", "127.0.0.1", std::nullopt},
      {"http://127.0.0.1:4567/maps/search/x", "", "http://127.0.0.1:4567/maps/search/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input + " / " + c.maps_host);
    EXPECT_EQ(_normalize_external_url(c.input, c.maps_host), c.expected);
  }
}

TEST(GoogleMapsWebLinks, SocialTakesFirstLinkOfEachNetworkUnchanged) {
  SocialLinks social = _extract_social({
      "https://www.clinica.com.ar/",
      "https://WWW.FACEBOOK.COM/Clinica",
      "https://www.facebook.com/otra",
      "https://www.instagram.com/clinica/",
      "https://ar.linkedin.com/company/clinica",
  });
  EXPECT_EQ(social.facebook_url, std::optional<std::string>("https://WWW.FACEBOOK.COM/Clinica"));
  EXPECT_EQ(social.instagram_url, std::optional<std::string>("https://www.instagram.com/clinica/"));
  EXPECT_EQ(social.linkedin_url, std::optional<std::string>("https://ar.linkedin.com/company/clinica"));

  SocialLinks none = _extract_social({"https://www.clinica.com.ar/"});
  EXPECT_EQ(none.facebook_url, std::nullopt);
  EXPECT_EQ(none.instagram_url, std::nullopt);
  EXPECT_EQ(none.linkedin_url, std::nullopt);
}

TEST(GoogleMapsWebDetail, RecordFromThePageScriptAnswer) {
  auto detail = nlohmann::json::parse(R"({
    "title": "  Clínica Dental Sur ", "url": "http://127.0.0.1:9/maps/place/C/data=!3d-31.4!4d-64.18",
    "phone": " +54 351 555-1234 ", "rating": "4,1", "reviews": "1.087", "address": "  ", "category": "Clínica dental",
    "website": "https://www.facebook.com/clinica", "text": "…",
    "links": ["http://127.0.0.1:9/maps", 7, "https://www.facebook.com/clinica", "https://instagram.com/c"]
  })");
  auto record = _business_from_detail(detail, "http://127.0.0.1:9/maps/place/C", "Pista", "Córdoba", "Córdoba",
                                      "127.0.0.1");
  EXPECT_EQ(record.name, "Clínica Dental Sur");
  EXPECT_EQ(record.profile_url, "http://127.0.0.1:9/maps/place/C/data=!3d-31.4!4d-64.18");
  EXPECT_EQ(record.latitude, -31.4);
  EXPECT_EQ(record.longitude, -64.18);
  EXPECT_EQ(record.phone, std::optional<std::string>("+54 351 555-1234"));
  EXPECT_EQ(record.address, std::nullopt);
  EXPECT_EQ(record.rating, 4.1);
  EXPECT_EQ(record.review_count, 1087);
  EXPECT_EQ(record.website, std::optional<std::string>("https://www.facebook.com/clinica"));
  EXPECT_EQ(record.facebook_url, record.website);
  EXPECT_EQ(record.instagram_url, std::optional<std::string>("https://instagram.com/c"));
  EXPECT_EQ(record.province, std::optional<std::string>("Córdoba"));

  // Members of the wrong type count as empty; the hint and the navigated address fill in.
  auto odd = nlohmann::json::parse(R"({"title": 5, "url": null, "links": "x", "rating": 4.5, "website": ["a"]})");
  auto fallback = _business_from_detail(odd, "http://h/maps/place/P/@-32.9,-60.6,15z", "  Pista  ", "Rosario",
                                        std::nullopt, "h");
  EXPECT_EQ(fallback.name, "Pista");
  EXPECT_EQ(fallback.profile_url, "http://h/maps/place/P/@-32.9,-60.6,15z");
  EXPECT_EQ(fallback.latitude, -32.9);
  EXPECT_EQ(fallback.rating, std::nullopt);
  EXPECT_EQ(fallback.website, std::nullopt);
  EXPECT_EQ(fallback.facebook_url, std::nullopt);

  for (const char* not_object : {"[]", "\"texto\"", "null", "3"}) {
    SCOPED_TRACE(not_object);
    try {
      _business_from_detail(nlohmann::json::parse(not_object), "u", "n", "c", std::nullopt, "");
      ADD_FAILURE() << "no error";
    } catch (const GoogleMapsWebError& error) {
      EXPECT_STREQ(error.what(), "No pude leer el detalle de Google Maps.");
    }
  }
}

struct SearchUrlCase {
  std::string origin;
  std::string keyword;
  std::string city;
  std::optional<std::string> province;
  std::string expected;
};

TEST(GoogleMapsWebSearchPage, QueryIsFormEncodedUnderTheOrigin) {
  const std::vector<SearchUrlCase> cases = {
      {"https://www.google.com", "dentista", "Rosario", "Santa Fe",
       "https://www.google.com/maps/search/dentista+Rosario+Santa+Fe+Argentina?hl=es-419"},
      {"https://www.google.com/", "dentista", "Rosario", std::nullopt,
       "https://www.google.com/maps/search/dentista+Rosario+Argentina?hl=es-419"},
      {"http://127.0.0.1:8123", "peluquería", "Córdoba", "", 
       "http://127.0.0.1:8123/maps/search/peluquer%C3%ADa+C%C3%B3rdoba+Argentina?hl=es-419"},
      {"https://www.google.com", "bar & café/resto", "Mar del Plata", std::nullopt,
       "https://www.google.com/maps/search/bar+%26+caf%C3%A9%2Fresto+Mar+del+Plata+Argentina?hl=es-419"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keyword);
    EXPECT_EQ(_search_page_url(c.origin, c.keyword, c.city, c.province), c.expected);
  }
}

TEST(GoogleMapsWebSearchPage, CapIsBetweenOneAndForty) {
  const std::vector<std::pair<std::optional<int>, int>> cases = {
      {std::nullopt, 20}, {0, 20}, {100, 40}, {40, 40}, {7, 7}, {1, 1}, {-5, 1},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(_search_cap(input), expected) << input.value_or(-999);
  }
}

TEST(GoogleMapsWebBrowser, HeadlessUnlessTurnedOff) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", true},    {"1", true},       {"true", true},   {"off", true},   {"0", false},
      {"no", false}, {" FALSE ", false}, {"No", false},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(headless_from_setting(input), expected) << "'" << input << "'";
  }
}

TEST(GoogleMapsWebBrowser, LaunchArgumentsInOrder) {
  EXPECT_EQ(_browser_arguments("/usr/bin/chromium", true, 41234, "/tmp/ko-glants-gmaps-abc", true),
            (std::vector<std::string>{"/usr/bin/chromium", "--headless=new", "--remote-debugging-port=41234",
                                      "--user-data-dir=/tmp/ko-glants-gmaps-abc", "--lang=es-AR",
                                      "--disable-first-run-ui", "--no-first-run", "--no-default-browser-check",
                                      "--disable-sync", "--disable-gpu", "--no-sandbox",
                                      "--disable-background-networking", "--disable-component-update",
                                      "about:blank"}));
  EXPECT_EQ(_browser_arguments("/opt/chrome", false, 9300, "/tmp/p", false),
            (std::vector<std::string>{"/opt/chrome", "--remote-debugging-port=9300", "--user-data-dir=/tmp/p",
                                      "--lang=es-AR", "--disable-first-run-ui", "--no-first-run",
                                      "--no-default-browser-check", "--disable-sync",
                                      "--disable-background-networking", "--disable-component-update",
                                      "about:blank"}));
}

// The port comes from the profile's DevToolsActivePort, written by the browser
// itself; a half-written or foreign file gives no port.
TEST(GoogleMapsWebBrowser, DebuggingPortIsReadFromTheProfile) {
  auto profile = std::filesystem::temp_directory_path() / ("glants-devtools-port-" + std::to_string(::getpid()));
  std::filesystem::create_directories(profile);
  EXPECT_EQ(_devtools_port(profile), 0) << "no file yet";
  const std::vector<std::pair<std::string, int>> cases = {
      {"41234\n/devtools/browser/6f1c\n", 41234},
      {"9222", 9222},
      {"", 0},
      {"\n/devtools/browser/6f1c\n", 0},
      {"0\n", 0},
      {"70000\n", 0},
      {"41a34\n", 0},
      {"-5\n", 0},
  };
  for (const auto& [content, expected] : cases) {
    std::ofstream(profile / "DevToolsActivePort", std::ios::trunc) << content;
    EXPECT_EQ(_devtools_port(profile), expected) << "'" << content << "'";
  }
  std::filesystem::remove_all(profile);
}

// Browser lookup over a folder of stand-in executables.
class BrowserLookupTest : public ::testing::Test {
 protected:
  std::string make_file(const std::string& folder, const std::string& name, bool executable = true) {
    auto dir = temp_.path() / folder;
    std::filesystem::create_directories(dir);
    auto path = dir / name;
    std::ofstream(path) << "#!/bin/sh\n";
    std::filesystem::permissions(path, executable ? std::filesystem::perms::owner_all
                                                  : std::filesystem::perms::owner_read |
                                                        std::filesystem::perms::owner_write);
    return path.string();
  }
  std::string folder(const std::string& name) const { return (temp_.path() / name).string(); }

  glants::testing::TempDir temp_;
};

TEST_F(BrowserLookupTest, PreferredPathThenNamesInOrder) {
  std::string chromium = make_file("a", "chromium");
  std::string msedge = make_file("b", "msedge");
  std::string chrome = make_file("c", "chrome");
  std::string edge_exe = make_file("c", "msedge.exe");
  std::string stable = make_file("a", "google-chrome-stable");
  std::string preferred = make_file("own", "navegador", false);  // an existing file is enough here
  make_file("a", "chrome", false);  // not executable: skipped on the search path
  std::string path = folder("a") + "::" + folder("b") + ":" + folder("c");

  EXPECT_EQ(_find_browser_executable("  " + preferred + "  ", path), preferred);
  EXPECT_EQ(_find_browser_executable(folder("own") + "/falta", path), chrome);
  EXPECT_EQ(_find_browser_executable("", path), chrome);
  EXPECT_EQ(_find_browser_executable("", folder("a") + ":" + folder("b")), msedge);
  EXPECT_EQ(_find_browser_executable("", folder("a")), stable);
  std::filesystem::remove(stable);
  EXPECT_EQ(_find_browser_executable("", folder("a")), chromium);
  EXPECT_EQ(_find_browser_executable("", folder("empty")), std::nullopt);
  EXPECT_EQ(_find_browser_executable(folder("own"), ""), std::nullopt);  // a folder is not a browser
  EXPECT_EQ(_find_browser_executable("", folder("c") + "/msedge.exe"), std::nullopt);
  EXPECT_EQ(_find_browser_executable("", folder("c")), chrome);
  std::filesystem::remove(chrome);
  EXPECT_EQ(_find_browser_executable("", folder("c")), edge_exe);
}

TEST_F(BrowserLookupTest, WindowsPathsExpandTheirVariables) {
  const char* saved = std::getenv("ProgramFiles");
  std::string saved_value = saved ? saved : "";
  std::string base = folder("pf");
  std::string expected = make_file("", "pf\\Microsoft\\Edge\\Application\\msedge.exe");
  unsetenv("ProgramFiles");
  EXPECT_EQ(_find_browser_executable("", folder("empty")), std::nullopt);
  setenv("ProgramFiles", base.c_str(), 1);
  EXPECT_EQ(_find_browser_executable("", folder("empty")), expected);
  if (saved) {
    setenv("ProgramFiles", saved_value.c_str(), 1);
  } else {
    unsetenv("ProgramFiles");
  }
}

}  // namespace
}  // namespace glants::services
