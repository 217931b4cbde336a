#pragma once
// Collects the anchors of an HTML page: the start-tag scanner that website
// enrichment reads links, mail links and phone links with.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace glants::util {

// Scans HTML start tags named "a" (any case, self-closing ones included) and
// keeps, in document order, the trimmed `href` of each anchor that has a
// non-empty one: mail links ("mailto:", any case) go to `mailtos` without
// that prefix, phone links ("tel:", any case) to `tels` without that prefix,
// every other href to `links`. Attribute names are compared lower-cased, an
// attribute without a value counts as empty, character references in values
// are decoded and only the first of repeated attributes counts.
//
// The tokenizer follows the HTML tokenizer's rules for tags, comments,
// declarations and the raw-text elements (script, style, title, textarea...),
// so markup inside a script or a comment is not taken for an anchor.
// Malformed markup is skipped, never reported; a tag cut off by the end of the
// input is dropped. Time and memory are linear in the input size.
// A collector is plain data; it may be moved between threads.
//
// Besides anchors it keeps what a browser reads from the same tags: the href
// of the first <base> element (the page's links resolve against it), whether
// each link sits inside <noscript> (a browser that runs scripts shows none of
// those), and the data-cfemail values of any tag (addresses hidden by the
// e-mail protection of hosting proxies, still hexadecimal).
struct LinkCollector {
  std::vector<std::string> links;
  std::vector<bool> link_in_noscript;  // one flag per entry of `links`
  std::vector<std::string> mailtos;
  std::vector<std::string> tels;
  std::optional<std::string> base_href;  // trimmed; empty when the first <base href> is empty
  std::vector<std::string> cfemails;

  // Scans `html` as one complete document and appends its anchors to the
  // three lists. `html` is UTF-8 (invalid bytes are tolerated).
  void feed(std::string_view html);
};

// `value` without the white space at both ends, white space meaning every
// Unicode white-space character (blank, tab, line breaks, U+001C to U+001F,
// U+0085, no-break space and the other Unicode spaces). `value` is UTF-8.
std::string_view strip_unicode_space(std::string_view value);

}  // namespace glants::util
