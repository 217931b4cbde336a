#include "app/services/enrichment.h"
#include "app/services/enrichment_internal.h"

#include <re2/re2.h>

#include <algorithm>
#include <set>

#include "app/services/contact_values.h"
#include "app/services/normalization.h"
#include "app/util/browser_url.h"
#include "app/util/html_entities.h"
#include "app/util/html_links.h"
#include "app/util/http_client.h"
#include "app/util/phone_numbers.h"
#include "app/util/stop.h"

namespace glants::services::enrichment {
namespace {

constexpr std::array<std::string_view, 3> kSocialHints = {"facebook.com", "instagram.com", "linkedin.com"};

// The characters that end a URL in the free-text search of _pick_link.
constexpr std::string_view kUrlStop =
    R"([^\t\n\x0B\f\r\x1C-\x1F \x{85}\x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F}\x{205F}\x{3000}"'<>])";

RE2::Options quiet_options(bool case_sensitive) {
  RE2::Options options;
  options.set_case_sensitive(case_sensitive);
  options.set_log_errors(false);
  return options;
}

const RE2& email_regex() {
  static const RE2 regex(EMAIL_REGEX, quiet_options(false));
  return regex;
}

const RE2& phone_regex() {
  static const RE2 regex(PHONE_REGEX, quiet_options(true));
  return regex;
}

// Lower-cases the way the comparisons here need it: every letter that can be
// part of an address or a hint is ASCII, apart from the Kelvin sign, which
// case-insensitive matching takes for a "k".
std::string lower(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if (value.compare(i, 3, "\xE2\x84\xAA") == 0) {  // U+212A KELVIN SIGN
      out.push_back('k');
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Every non-overlapping match of `regex` in `text`, in order.
void append_matches(const RE2& regex, std::string_view text, std::vector<std::string>& out) {
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece match;
  size_t pos = 0;
  while (pos <= text.size() && regex.Match(input, pos, text.size(), RE2::UNANCHORED, &match, 1)) {
    out.emplace_back(match.data(), match.size());
    size_t end = static_cast<size_t>(match.data() - text.data()) + match.size();
    pos = match.empty() ? end + 1 : end;
  }
}

// The first `count` code points of the UTF-8 text `text`.
std::string_view first_chars(std::string_view text, size_t count) {
  size_t seen = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (seen == count) return text.substr(0, i);
      ++seen;
    }
  }
  return text;
}

struct Page {
  std::string url;
  std::string text;
};

util::HttpOptions client_options(double timeout_seconds, const std::stop_token& stop) {
  util::HttpOptions options;
  options.stop = stop;
  options.connect_timeout_seconds = timeout_seconds;
  options.read_timeout_seconds = timeout_seconds;
  options.total_timeout_seconds = 0;  // each phase is bounded, not the exchange
  options.follow_redirects = true;
  options.default_headers.clear();  // no headers of our own, no browser User-Agent
  return options;
}

// Same-site links of the home page whose URL carries a contact hint, at most
// four. Links inside <noscript> come after all others: a browser that runs
// scripts never shows them.
std::vector<std::string> candidate_urls(std::string_view root_body, const std::string& root_final_url,
                                        const std::optional<std::string>& base_domain) {
  std::vector<std::string> candidates;
  util::LinkCollector collector;
  collector.feed(root_body);
  // Links resolve against the page's first <base href>, itself resolved
  // against the final URL of the home page, as a browser follows them.
  std::string document_base = root_final_url;
  if (collector.base_href) {
    if (auto base = util::resolve_browser_url(root_final_url, *collector.base_href)) document_base = *base;
  }
  const std::string domain = base_domain.value_or("");
  for (bool noscript : {false, true}) {
    for (size_t i = 0; i < collector.links.size() && candidates.size() < kMaxCandidatePages; ++i) {
      if (collector.link_in_noscript[i] != noscript) continue;
      std::optional<std::string> resolved = util::resolve_browser_url(document_base, collector.links[i]);
      if (!resolved) continue;  // a link that cannot be resolved leads nowhere
      if (!_is_same_site(*resolved, domain)) continue;
      std::string lowered = lower(*resolved);
      bool hinted = std::any_of(CONTACT_PATH_HINTS.begin(), CONTACT_PATH_HINTS.end(),
                                [&](std::string_view hint) { return lowered.find(hint) != std::string::npos; });
      if (hinted && std::find(candidates.begin(), candidates.end(), *resolved) == candidates.end()) {
        candidates.push_back(*resolved);
      }
    }
  }
  return candidates;
}

// Fetches the home page and its candidate pages; absent when the home page fails.
std::optional<std::vector<Page>> fetch_pages(const std::string& website, double timeout_seconds,
                                             const std::stop_token& stop) {
  std::string written = website.find("://") != std::string::npos ? website : "https://" + website;
  // What a browser fetches: the host in ASCII (IDNA), the default port dropped.
  std::optional<std::string> root_url = util::browser_url(written);
  if (!root_url) return std::nullopt;
  // The base domain is that of the address as given, before any redirect.
  std::optional<std::string> base_domain = services::normalization::extract_domain(*root_url);

  util::HttpClient client(client_options(timeout_seconds, stop));
  util::HttpResponse root = client.get(*root_url);
  if (root.status >= 400) return std::nullopt;

  std::vector<Page> pages;
  pages.push_back({root.final_url, std::string(first_chars(root.body, kRootPageChars))});
  // Candidate pages are looked for in the whole body, not only the analysed part.
  for (const std::string& url : candidate_urls(root.body, root.final_url, base_domain)) {
    try {
      util::HttpResponse page = client.get(url);
      if (page.status >= 400) continue;
      pages.push_back({page.final_url, std::string(first_chars(page.body, kCandidatePageChars))});
    } catch (const util::StopRequested&) {
      throw;
    } catch (const std::exception&) {
      continue;  // a failing candidate page costs only itself
    }
  }
  return pages;
}

// The contact values of one page, in the order they are picked from: per
// page, what its anchors and tags say comes before what its text shows.
void collect_page(const std::string& text, std::vector<std::string>& links, std::vector<std::string>& emails,
                  std::vector<std::string>& phones) {
  util::LinkCollector collector;
  collector.feed(text);
  links.insert(links.end(), collector.links.begin(), collector.links.end());
  for (const std::string& mailto : collector.mailtos) {
    for (std::string& address : mailto_addresses(mailto)) emails.push_back(std::move(address));
  }
  // Addresses hidden by a hosting proxy's e-mail protection, which a browser's script reveals.
  for (const std::string& link : collector.links) {
    if (auto hex = protected_email_hex(link)) {
      if (auto address = decode_protected_email(*hex)) emails.push_back(*address);
    }
  }
  for (const std::string& hex : collector.cfemails) {
    if (auto address = decode_protected_email(hex)) emails.push_back(*address);
  }
  // The text as a person reads it: "&#64;" is an at sign.
  append_matches(email_regex(), util::decode_character_references(text), emails);

  for (const std::string& tel : collector.tels) phones.push_back(tel_number(tel));
  // A run of digits in the text counts only when it is a real Argentine number
  // (dates, prices and codes are not); tel: links keep their priority.
  std::vector<std::string> text_phones;
  append_matches(phone_regex(), text, text_phones);
  for (std::string& phone : text_phones) {
    if (util::phone_numbers::is_valid_ar_number(phone)) phones.push_back(std::move(phone));
  }
}

WebsiteEnrichment analyse(const std::vector<Page>& pages) {
  std::string all_text;
  std::vector<std::string> links;
  std::vector<std::string> emails;
  std::vector<std::string> phones;
  for (size_t i = 0; i < pages.size(); ++i) {
    if (i > 0) all_text += '\n';
    all_text += pages[i].text;
    collect_page(pages[i].text, links, emails, phones);
  }

  WebsiteEnrichment result;
  result.email = _pick_first_email(emails);
  auto [stored, normalized] = _pick_first_phone(phones);
  result.phone = std::move(stored);
  result.normalized_phone = std::move(normalized);
  // The written form of the chosen phone: the first candidate that gives it.
  for (const std::string& written : phones) {
    if (services::normalization::crm_normalize_phone_parts(written).stored) {
      result.phone_text = written;
      break;
    }
  }
  result.facebook_url = _pick_link(all_text, links, kSocialHints[0]);
  result.instagram_url = _pick_link(all_text, links, kSocialHints[1]);
  result.linkedin_url = _pick_link(all_text, links, kSocialHints[2]);
  for (const std::string& link : links) {
    if ((result.whatsapp = whatsapp_number(link))) break;
  }
  return result;
}

}  // namespace

WebsiteEnrichment enrich_from_website(const std::optional<std::string>& website, double request_timeout_seconds,
                                      const std::stop_token& stop) {
  if (!website || website->empty()) return {};
  std::optional<std::vector<Page>> pages;
  try {
    pages = fetch_pages(*website, request_timeout_seconds, stop);
  } catch (const util::StopRequested&) {
    throw;
  } catch (const std::exception&) {
    // Transport failures, time-outs and addresses that do not parse all
    // leave the record empty.
    return {};
  }
  if (!pages) return {};
  return analyse(*pages);
}

bool _is_same_site(std::string_view url, std::string_view base_domain) {
  if (url.empty() || base_domain.empty()) return false;
  std::optional<std::string> domain = services::normalization::extract_domain(std::string(url));
  return domain && *domain == base_domain;
}

std::optional<std::string> _pick_first_email(const std::vector<std::string>& candidates) {
  static constexpr std::string_view kEdgePunctuation = ".,;:()[]{}<>\"'";
  std::set<std::string> seen;
  for (const std::string& candidate : candidates) {
    std::string value = lower(util::strip_unicode_space(candidate));
    size_t begin = value.find_first_not_of(kEdgePunctuation);
    if (begin == std::string::npos) continue;
    size_t end = value.find_last_not_of(kEdgePunctuation);
    value = value.substr(begin, end - begin + 1);
    if (!seen.insert(value).second) continue;
    if (RE2::FullMatch(value, email_regex()) && !is_junk_email(value)) return value;
  }
  return std::nullopt;
}

std::pair<std::optional<std::string>, std::optional<std::string>> _pick_first_phone(
    const std::vector<std::string>& candidates) {
  for (const std::string& candidate : candidates) {
    auto [stored, normalized] = services::normalization::crm_normalize_phone_parts(candidate);
    if (stored && normalized) return {std::string(*stored), std::string(*normalized)};
  }
  return {std::nullopt, std::nullopt};
}

std::optional<std::string> _pick_link(std::string_view html, const std::vector<std::string>& links,
                                      std::string_view domain_hint) {
  for (const std::string& link : links) {
    if (lower(link).find(domain_hint) != std::string::npos) return link;
  }
  std::string pattern = "https?://" + std::string(kUrlStop) + "*" + RE2::QuoteMeta(domain_hint) +
                        std::string(kUrlStop) + "*";
  RE2 regex(pattern, quiet_options(false));
  re2::StringPiece match;
  if (regex.ok() && regex.Match(re2::StringPiece(html.data(), html.size()), 0, html.size(), RE2::UNANCHORED, &match, 1)) {
    return std::string(match.data(), match.size());
  }
  return std::nullopt;
}

}  // namespace glants::services::enrichment
