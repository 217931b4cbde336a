/*
 * Builds the JavaScript that reads and scrolls Maps pages. Each script is a function expression
 * that calls itself, so evaluating it yields one JSON-compatible value for the C++ side. The three
 * reading scripts are async and begin with the shared wait for the document, so their evaluator
 * has to await the promise. C++ values enter as JSON literals in the closing call, which keeps
 * quotes and backslashes in them from breaking the script.
 */
#include "app/services/google_maps_web_scripts.h"

#include <nlohmann/json.hpp>

namespace glants::services {
namespace {

using json = nlohmann::json;

// Waits for the document to be parsed, so a read never sees half a page; a
// page that never finishes parsing is read as it stands after 10 s, well
// within the command time-out.
constexpr const char* kDomReady = R"JS(
  if (document.readyState === 'loading') {
    await Promise.race([
      new Promise((resolve) => document.addEventListener('DOMContentLoaded', resolve, { once: true })),
      new Promise((resolve) => setTimeout(resolve, 10000)),
    ]);
  }
)JS";

}  // namespace

std::string maps_blocked_script() {
  // The page text is lowered before the search, so a new mark must be written in lower case. A
  // page without a body reads as empty text and gives false.
  return std::string("(async () => {") + kDomReady + R"JS(
  const text = (document.body ? (document.body.innerText || '') : '').toLowerCase();
  return ['unusual traffic', 'tráfico inusual', 'captcha', 'verify you are human'].some((mark) => text.includes(mark));
})())JS";
}

// Tries the feed element first, then a labelled container, then the page's own scroller. The
// "Resultados" label relies on the Spanish interface requested by the search address. The window
// is scrolled as well, in case the list is not a scroller of its own.
const char* const kMapsScrollScript = R"JS((() => {
  const labelled = Array.from(document.querySelectorAll('div[aria-label]'))
    .find((element) => (element.getAttribute('aria-label') || '').includes('Resultados'));
  const list = document.querySelector('[role="feed"]') || labelled || document.scrollingElement;
  if (list) list.scrollTop = list.scrollHeight;
  window.scrollTo(0, document.body ? document.body.scrollHeight : 0);
  return true;
})())JS";

// The cap must be at least 1, as _search_cap ensures: it is tested after a place is added, so 0
// would still return one.
std::string maps_place_links_script(int max_results, const std::string& maps_domain) {
  // anchor.href gives the resolved absolute address, which also serves as the key against
  // duplicates. A name under two characters falls back to the first line of the surrounding box.
  // An anchor that still has no name is skipped before its address is marked as taken, so a later
  // anchor to the same place can supply it.
  return std::string("(async (maxResults, mapsDomain) => {") + kDomReady + R"JS(
  const firstLine = (text) => {
    for (const line of String(text || '').split(/\r\n|[\n\r\u2028\u2029]/)) {
      const trimmed = line.trim();
      if (trimmed) return trimmed;
    }
    return '';
  };
  const length = (text) => Array.from(text).length;
  const taken = new Set();
  const places = [];
  for (const anchor of document.querySelectorAll('a[href]')) {
    const url = (anchor.getAttribute('href') || '').trim() ? (anchor.href || '') : '';
    const isPlace = url.includes('/maps/place/') || (mapsDomain !== '' && url.includes(mapsDomain + '/maps/place'));
    if (!isPlace || !url || taken.has(url)) continue;
    let name = (anchor.getAttribute('aria-label') || anchor.textContent || '').trim();
    name = firstLine(name) || name;
    if (length(name) < 2) {
      const box = anchor.parentElement ? anchor.parentElement.closest('[role="article"], div') : null;
      name = box ? firstLine(box.innerText) : '';
    }
    if (length(name) < 2) continue;
    taken.add(url);
    places.push({ name, url });
    if (places.length >= maxResults) break;
  }
  return places;
})()JS" + json(max_results).dump() + ", " + json(maps_domain).dump() + ")";
}

// Host names are lowered before the comparison, so the excluded hosts must arrive in lower case.
std::string maps_place_detail_script(const std::vector<std::string>& excluded_hosts) {
  // The patterns run over title, labels and body text in that order, so a match in a label wins
  // over one further down the page. A phone number next to a word such as "Teléfono" is preferred
  // to a bare run of digits. Rating and review count stay text, "4,6" or "1.234", and are
  // converted in C++. The category is the first short line of the page without one of the skipped
  // words. Whatever is not found is returned as an empty string.
  return std::string("(async (excludedHosts) => {") + kDomReady + R"JS(
  const splitLines = (text) => String(text || '').split(/\r\n|[\n\r\u2028\u2029]/);
  const heading = document.querySelector('h1');
  const title = heading ? (heading.innerText || '').trim() : '';
  const text = document.body ? (document.body.innerText || '') : '';
  const links = Array.from(document.querySelectorAll('a[href]'))
    .filter((anchor) => (anchor.getAttribute('href') || '').trim())
    .map((anchor) => anchor.href || '')
    .filter((href) => href);
  const hostOf = (href) => { try { return new URL(href).hostname.toLowerCase(); } catch (error) { return ''; } };
  const website = links.find((href) => (href.startsWith('http://') || href.startsWith('https://'))
    && !excludedHosts.some((host) => hostOf(href).includes(host))) || '';
  const labels = Array.from(document.querySelectorAll('[aria-label]')).map((element) => element.getAttribute('aria-label') || '');
  const combined = title + '\n' + labels.join('\n') + '\n' + text;

  let phone = '';
  const byLabel = combined.match(/(?:Tel[eé]fono|Phone|Llamar)[:\s]*([+()\d][+()\d\s.\-]{7,}\d)/i);
  if (byLabel) {
    phone = byLabel[1];
  } else {
    const bare = combined.match(/(?:\+?54\s?)?(?:0?\d{2,5}[\s.-]?)?\d{6,9}/);
    if (bare) phone = bare[0];
  }
  const ratingMatch = combined.match(/([0-5][,.][0-9])\s*(?:estrellas|stars)?/i);
  const reviewsMatch = combined.match(/([\d.,]+)\s*(?:reseñas|opiniones|reviews)/i);

  let address = '';
  for (const label of labels) {
    if (/Direcci[oó]n:|Address:/i.test(label)) {
      address = label.replace(/^(Direcci[oó]n|Address):\s*/i, '').trim();
      break;
    }
  }

  let category = '';
  const skipped = ['reseñas', 'cerrado', 'abierto', 'ruta', 'guardar'];
  for (const raw of splitLines(text)) {
    const line = raw.trim();
    const lowered = line.toLowerCase();
    if (line && Array.from(line).length < 80 && !skipped.some((word) => lowered.includes(word))) {
      category = line;
      break;
    }
  }

  return {
    title, text, links, website, phone,
    rating: ratingMatch ? ratingMatch[1] : '',
    reviews: reviewsMatch ? reviewsMatch[1] : '',
    address, category,
    url: location.href,
  };
})()JS" + json(excluded_hosts).dump() + ")";
}

}  // namespace glants::services
