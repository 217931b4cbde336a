// The anchor scanner that website enrichment reads pages with.

#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include "app/util/html_links.h"

namespace {

using glants::util::LinkCollector;
using Strings = std::vector<std::string>;

struct ScanCase {
  std::string name;
  std::string html;
  Strings links;
  Strings mailtos;
  Strings tels;
};

void PrintTo(const ScanCase& c, std::ostream* out) { *out << c.name; }

class LinkScan : public ::testing::TestWithParam<ScanCase> {};

TEST_P(LinkScan, CollectsAnchorsInDocumentOrder) {
  const ScanCase& c = GetParam();
  LinkCollector collector;
  collector.feed(c.html);
  EXPECT_EQ(collector.links, c.links);
  EXPECT_EQ(collector.mailtos, c.mailtos);
  EXPECT_EQ(collector.tels, c.tels);
}

INSTANTIATE_TEST_SUITE_P(
    Markup, LinkScan,
    ::testing::Values(
        ScanCase{"split_by_kind",
                 R"(<a href="/contacto">C</a><a href="MAILTO:Info@x.com?subject=Hola">m</a>)"
                 R"(<a href="Tel:+54 9 351 555-1234">t</a><a href="https://x.com/">x</a>)",
                 {"/contacto", "https://x.com/"},
                 {"Info@x.com?subject=Hola"},
                 {"+54 9 351 555-1234"}},
        ScanCase{"names_any_case_and_self_closing",
                 R"(<A HREF="/a"></A><a Href='/b'/><a/href=/c><abbr href="/no"></abbr>)",
                 {"/a", "/b", "/c"},
                 {},
                 {}},
        ScanCase{"trimmed_and_empty_ignored",
                 "<a href=\"  /uno \n\"><a href=\"   \"><a href><a name=x><a href=\"&nbsp;/dos&#x20;\">",
                 {"/uno", "/dos"},
                 {},
                 {}},
        ScanCase{"character_references_decoded",
                 R"(<a href="/buscar?a=1&amp;b=2&quot;"><a href="mailto:ventas&#64;tienda.com.ar">)"
                 R"(<a href=/x?q=&copy>)",
                 {"/buscar?a=1&b=2\"", "/x?q=\xC2\xA9"},
                 {"ventas@tienda.com.ar"},
                 {}},
        ScanCase{"legacy_reference_before_equals_kept",
                 R"(<a href="/x?a=1&copy=2">)", {"/x?a=1&copy=2"}, {}, {}},
        ScanCase{"first_of_repeated_attributes",
                 R"(<a href="/primero" href="/segundo"><a HREF=/tercero href=/cuarto>)",
                 {"/primero", "/tercero"},
                 {},
                 {}},
        ScanCase{"quotes_and_gt_inside_values",
                 R"(<a title="a > b" href='/q"uote'><a data-x='<a href="/falso">' href="/real">)",
                 {"/q\"uote", "/real"},
                 {},
                 {}},
        ScanCase{"not_in_comments_scripts_or_raw_text",
                 "<!-- <a href=\"/comentario\"> --><script>var s = '<a href=\"/script\">';</script >"
                 "<style>a{}</style><title><a href=\"/titulo\"></title><textarea><a href=/texto></TEXTAREA>"
                 "<!DOCTYPE html><?xml x?><a href=\"/despues\">",
                 {"/despues"},
                 {},
                 {}},
        ScanCase{"end_tag_of_script_needs_a_delimiter",
                 "<script>x = '</scripts><a href=/no>';</script><a href=/si>", {"/si"}, {}, {}},
        ScanCase{"comment_edge_forms", "<!--><a href=/a><!---><a href=/b><!-- x --!><a href=/c>",
                 {"/a", "/b", "/c"}, {}, {}},
        ScanCase{"tag_cut_by_end_of_input_dropped", R"(<a href="/bien"><a href="/cortado)", {"/bien"}, {}, {}},
        ScanCase{"stray_lt_and_end_tags", R"(1 < 2 <3 </ a> </a href="/no"><a href="/si">)", {"/si"}, {}, {}},
        ScanCase{"malformed_table_markup_keeps_order",
                 R"(<table><a href="/uno"><tr><td><a href="/dos"></table><p><a href="/tres"><b><a href="/cuatro">)",
                 {"/uno", "/dos", "/tres", "/cuatro"},
                 {},
                 {}},
        ScanCase{"prefix_only_links",
                 R"(<a href="mailto:"><a href="tel:"><a href="mailto"><a href=" mailto:a@b.co ">)",
                 {"mailto"},
                 {"", "a@b.co"},
                 {""}}),
    [](const ::testing::TestParamInfo<ScanCase>& info) { return info.param.name; });

TEST(LinkScan, FeedAppendsAcrossDocuments) {
  LinkCollector collector;
  collector.feed(R"(<a href="/a">)");
  collector.feed(R"(<a href="/b"><a href="mailto:x@y.com">)");
  EXPECT_EQ(collector.links, (Strings{"/a", "/b"}));
  EXPECT_EQ(collector.mailtos, (Strings{"x@y.com"}));
}

TEST(LinkScan, InvalidUtf8AndNulBytesAreTolerated) {
  std::string html = std::string("<a href=\"/a\xFF\xFE\">") + std::string(1, '\0') + "<a href=\"/b\">";
  LinkCollector collector;
  collector.feed(html);
  ASSERT_EQ(collector.links.size(), 2u);
  EXPECT_EQ(collector.links[1], "/b");
}

// Hostile pages of the size the HTTP client lets through stay linear: deep
// nesting, huge attribute lists and masses of anchors.
TEST(LinkScan, HostileMarkupIsLinear) {
  const size_t size = 4 * 1024 * 1024;
  auto repeat = [size](const std::string& unit) {
    std::string out;
    out.reserve(size + unit.size());
    while (out.size() < size) out += unit;
    return out;
  };
  struct Hostile {
    std::string html;
    size_t links;
  };
  std::vector<Hostile> pages = {
      {repeat("<div>"), 0},
      {"<a " + repeat("x=1 ") + " href=/fin>", 1},
      {repeat("<a href=/x>"), size / 11 + 1},
      {repeat("<!--"), 0},
      {"<a href=\"" + repeat("&amp;") + "\">", 1},
  };
  for (const Hostile& page : pages) {
    auto start = std::chrono::steady_clock::now();
    LinkCollector collector;
    collector.feed(page.html);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(seconds, 10.0) << page.html.substr(0, 20);  // quadratic work would take hours
    EXPECT_EQ(collector.links.size(), page.links) << page.html.substr(0, 20);
  }
}

TEST(StripUnicodeSpace, TrimsUnicodeWhiteSpaceOnly) {
  using glants::util::strip_unicode_space;
  EXPECT_EQ(strip_unicode_space(" \t\r\n\x1F/a b\xC2\xA0\xE3\x80\x80"), "/a b");
  EXPECT_EQ(strip_unicode_space("\xE2\x80\x8B/zwsp\xE2\x80\x8B"), "\xE2\x80\x8B/zwsp\xE2\x80\x8B");
  EXPECT_EQ(strip_unicode_space("\xC2"), "\xC2");
  EXPECT_EQ(strip_unicode_space("  "), "");
}

}  // namespace
