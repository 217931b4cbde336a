#include "app/util/html_links.h"

#include <gumbo.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "app/util/text.h"

namespace glants::util {
namespace {

// Gumbo's tree builder is quadratic in the nesting depth of hostile markup
// (thousands of unclosed <div> take minutes), so the document is tokenized
// here, in one linear pass, and Gumbo only decodes the href values: each one
// is handed over inside a one-attribute <a> tag, many tags per parse.

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// White space between the parts of a tag (carriage returns included, since
// the tokenizer sees them as line feeds).
bool is_tag_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (ascii_lower(text[i]) != prefix[i]) return false;
  }
  return true;
}

// One tokenized start or end tag.
struct Tag {
  bool complete = false;  // false when the input ended inside the tag
  size_t end = 0;         // index just past the closing ">"
  std::string name;       // lower-cased
  bool has_href = false;
  std::string_view href_raw;  // the first href value as written, without quotes
  char href_quote = 0;        // '"', '\'' or 0 for an unquoted value
  bool has_cfemail = false;
  std::string_view cfemail_raw;  // the first data-cfemail value (hexadecimal digits)
};

// Reads a tag whose name starts at `pos` (just after "<" or "</") following
// the tokenizer's tag, attribute-name and attribute-value states.
Tag read_tag(std::string_view s, size_t pos) {
  enum class State {
    tag_name,
    before_attr_name,
    attr_name,
    after_attr_name,
    before_attr_value,
    value_double,
    value_single,
    value_unquoted,
    after_value_quoted,
    self_closing
  };
  Tag tag;
  State state = State::tag_name;
  std::string attr_name;
  enum class Wanted { none, href, cfemail };
  Wanted wanted = Wanted::none;
  size_t value_start = 0;
  const size_t n = s.size();

  auto start_attribute = [&](char first) {
    attr_name.clear();
    if (first) attr_name.push_back(ascii_lower(first));
  };
  auto finish_value = [&](size_t value_end, char quote) {
    if (wanted == Wanted::href) {
      tag.has_href = true;
      tag.href_raw = s.substr(value_start, value_end - value_start);
      tag.href_quote = quote;
    } else if (wanted == Wanted::cfemail) {
      tag.has_cfemail = true;
      tag.cfemail_raw = s.substr(value_start, value_end - value_start);
    }
    wanted = Wanted::none;
  };
  // Called when an attribute name is complete; only the first of each counts.
  auto name_done = [&] {
    wanted = Wanted::none;
    if (!tag.has_href && attr_name == "href") wanted = Wanted::href;
    if (!tag.has_cfemail && attr_name == "data-cfemail") wanted = Wanted::cfemail;
  };
  auto valueless = [&] {
    // An attribute without a value counts as empty.
    finish_value(value_start, 0);
  };
  // The tag ends with the ">" at `close`.
  auto completed = [&](size_t close) {
    tag.complete = true;
    tag.end = close + 1;
    return std::move(tag);
  };

  size_t i = pos;
  while (i < n) {
    char c = s[i];
    switch (state) {
      case State::tag_name:
        if (is_tag_space(c)) {
          state = State::before_attr_name;
        } else if (c == '/') {
          state = State::self_closing;
        } else if (c == '>') {
          return completed(i);
        } else {
          tag.name.push_back(ascii_lower(c));
        }
        ++i;
        break;
      case State::before_attr_name:
        if (is_tag_space(c)) {
          ++i;
        } else if (c == '/') {
          state = State::self_closing;
          ++i;
        } else if (c == '>') {
          return completed(i);
        } else {
          // "=" here starts a name of its own; anything else starts a name too.
          start_attribute(c);
          state = State::attr_name;
          ++i;
        }
        break;
      case State::attr_name:
        if (is_tag_space(c) || c == '/' || c == '>') {
          name_done();
          state = State::after_attr_name;
        } else if (c == '=') {
          name_done();
          state = State::before_attr_value;
          ++i;
        } else {
          attr_name.push_back(ascii_lower(c));
          ++i;
        }
        break;
      case State::after_attr_name:
        if (is_tag_space(c)) {
          ++i;
        } else if (c == '/') {
          valueless();
          state = State::self_closing;
          ++i;
        } else if (c == '=') {
          state = State::before_attr_value;
          ++i;
        } else if (c == '>') {
          valueless();
          return completed(i);
        } else {
          valueless();
          start_attribute(c);
          state = State::attr_name;
          ++i;
        }
        break;
      case State::before_attr_value:
        if (is_tag_space(c)) {
          ++i;
        } else if (c == '"') {
          state = State::value_double;
          value_start = ++i;
        } else if (c == '\'') {
          state = State::value_single;
          value_start = ++i;
        } else if (c == '>') {
          valueless();
          return completed(i);
        } else {
          state = State::value_unquoted;
          value_start = i;
        }
        break;
      case State::value_double:
      case State::value_single: {
        char quote = state == State::value_double ? '"' : '\'';
        size_t close = s.find(quote, i);
        if (close == std::string_view::npos) return tag;  // end of input inside the value
        finish_value(close, quote);
        state = State::after_value_quoted;
        i = close + 1;
        break;
      }
      case State::value_unquoted:
        if (is_tag_space(c)) {
          finish_value(i, 0);
          state = State::before_attr_name;
          ++i;
        } else if (c == '>') {
          finish_value(i, 0);
          return completed(i);
        } else {
          ++i;
        }
        break;
      case State::after_value_quoted:
        if (is_tag_space(c)) {
          state = State::before_attr_name;
          ++i;
        } else if (c == '/') {
          state = State::self_closing;
          ++i;
        } else if (c == '>') {
          return completed(i);
        } else {
          state = State::before_attr_name;  // reconsumed
        }
        break;
      case State::self_closing:
        if (c == '>') {
          return completed(i);
        }
        state = State::before_attr_name;  // reconsumed
        break;
    }
  }
  return tag;
}

// Index just past the end of a comment whose "<!--" ends before `pos`.
size_t skip_comment(std::string_view s, size_t pos) {
  const size_t n = s.size();
  // "<!-->" and "<!--->" are complete (empty) comments.
  if (pos < n && s[pos] == '>') return pos + 1;
  if (pos + 1 < n && s[pos] == '-' && s[pos + 1] == '>') return pos + 2;
  size_t i = pos;
  while (true) {
    size_t dashes = s.find("--", i);
    if (dashes == std::string_view::npos) return n;
    if (dashes + 2 < n && s[dashes + 2] == '>') return dashes + 3;
    if (dashes + 3 < n && s[dashes + 2] == '!' && s[dashes + 3] == '>') return dashes + 4;
    i = dashes + 1;
  }
}

// Index just past the next ">" at or after `pos` (a bogus comment or a declaration).
size_t skip_to_gt(std::string_view s, size_t pos) {
  size_t gt = s.find('>', pos);
  return gt == std::string_view::npos ? s.size() : gt + 1;
}

enum class Content { normal, raw_text, plain_text };

// Elements whose content the tokenizer reads as text up to their end tag.
Content content_of(const std::string& name) {
  static constexpr std::array<std::string_view, 8> raw = {"script", "style",    "title",   "textarea",
                                                          "xmp",    "iframe",   "noembed", "noframes"};
  if (name == "plaintext") return Content::plain_text;
  if (std::find(raw.begin(), raw.end(), name) != raw.end()) return Content::raw_text;
  return Content::normal;
}

// Index of the "<" of the end tag that closes the raw-text element `name`
// (an end tag of that name followed by white space, "/" or ">"), or npos.
size_t find_end_tag(std::string_view s, size_t pos, const std::string& name) {
  const size_t n = s.size();
  size_t i = pos;
  while (true) {
    size_t lt = s.find("</", i);
    if (lt == std::string_view::npos) return lt;
    size_t after = lt + 2 + name.size();
    if (after < n && starts_with_ignoring_case(s.substr(lt + 2), name) &&
        (is_tag_space(s[after]) || s[after] == '/' || s[after] == '>')) {
      return lt;
    }
    i = lt + 1;
  }
}

struct RawHref {
  std::string_view value;
  char quote = 0;
  bool is_base = false;      // the href of a <base> element
  bool in_noscript = false;  // inside <noscript>, which a browser with scripts reads as text
};

struct ScanResult {
  std::vector<RawHref> hrefs;
  std::vector<std::string_view> cfemails;
};

// Tokenizes the document and keeps the raw href of every complete <a> and
// <base> start tag and the data-cfemail value of any tag. The content of a
// <noscript> element is scanned on its own, up to its end tag as a browser
// with scripting finds it, with its anchors marked.
void scan_anchor_hrefs(std::string_view s, bool in_noscript, ScanResult& out) {
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    size_t lt = s.find('<', i);
    if (lt == std::string_view::npos || lt + 1 >= n) break;
    char c = s[lt + 1];
    if (c == '!') {
      i = (s.compare(lt + 2, 2, "--") == 0) ? skip_comment(s, lt + 4) : skip_to_gt(s, lt + 2);
    } else if (c == '?') {
      i = skip_to_gt(s, lt + 1);
    } else if (c == '/') {
      if (lt + 2 >= n) break;
      if (is_ascii_alpha(s[lt + 2])) {
        Tag end_tag = read_tag(s, lt + 2);
        if (!end_tag.complete) break;
        i = end_tag.end;
      } else {
        i = skip_to_gt(s, lt + 2);  // "</>" is dropped, anything else is a bogus comment
      }
    } else if (is_ascii_alpha(c)) {
      Tag tag = read_tag(s, lt + 1);
      if (!tag.complete) break;  // cut off by the end of the input
      i = tag.end;
      if (tag.has_cfemail) out.cfemails.push_back(tag.cfemail_raw);
      if (tag.name == "a" || tag.name == "base") {
        if (tag.has_href) out.hrefs.push_back({tag.href_raw, tag.href_quote, tag.name == "base", in_noscript});
        continue;
      }
      if (tag.name == "noscript" && !in_noscript) {
        size_t close = find_end_tag(s, i, tag.name);
        scan_anchor_hrefs(s.substr(i, close == std::string_view::npos ? std::string_view::npos : close - i), true,
                          out);
        if (close == std::string_view::npos) return;
        Tag end_tag = read_tag(s, close + 2);
        if (!end_tag.complete) return;
        i = end_tag.end;
        continue;
      }
      switch (content_of(tag.name)) {
        case Content::normal:
          break;
        case Content::plain_text:
          return;
        case Content::raw_text: {
          size_t close = find_end_tag(s, i, tag.name);
          if (close == std::string_view::npos) return;
          Tag end_tag = read_tag(s, close + 2);
          if (!end_tag.complete) return;
          i = end_tag.end;
          break;
        }
      }
    } else {
      i = lt + 1;  // a lone "<" is text
    }
  }
}

// Decodes the character references of `hrefs` with Gumbo: the values are put
// back into one-attribute <a> tags, a batch of tags per parse, and the
// decoded value of each tag is matched to its href by the tag's position.
std::vector<std::string> decode_hrefs(const std::vector<RawHref>& hrefs) {
  constexpr size_t kBatchBytes = 256 * 1024;
  std::vector<std::string> decoded;
  decoded.reserve(hrefs.size());
  GumboOptions options = kGumboDefaultOptions;
  options.max_errors = 0;  // error records copy the open-element stack

  size_t next = 0;
  while (next < hrefs.size()) {
    std::string batch;
    std::vector<size_t> offsets;  // start of each tag in `batch`
    size_t first = next;
    while (next < hrefs.size() && (batch.size() < kBatchBytes || offsets.empty())) {
      const RawHref& href = hrefs[next++];
      offsets.push_back(batch.size());
      batch += "<a href=";
      if (href.quote) batch.push_back(href.quote);
      batch.append(href.value);
      if (href.quote) batch.push_back(href.quote);
      batch += ">";
    }
    std::vector<std::optional<std::string>> values(offsets.size());

    std::unique_ptr<GumboOutput, void (*)(GumboOutput*)> output(
        gumbo_parse_with_options(&options, batch.data(), batch.size()),
        [](GumboOutput* out) { gumbo_destroy_output(&kGumboDefaultOptions, out); });
    std::vector<const GumboNode*> stack;
    if (output) stack.push_back(output->root);
    while (!stack.empty()) {
      const GumboNode* node = stack.back();
      stack.pop_back();
      if (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_TEMPLATE) continue;
      const GumboElement& element = node->v.element;
      if (element.tag == GUMBO_TAG_A && element.original_tag.length > 0 && element.original_tag.data >= batch.data() &&
          element.original_tag.data < batch.data() + batch.size()) {
        size_t offset = static_cast<size_t>(element.original_tag.data - batch.data());
        auto it = std::lower_bound(offsets.begin(), offsets.end(), offset);
        if (it != offsets.end() && *it == offset) {
          auto index = static_cast<size_t>(it - offsets.begin());
          const GumboAttribute* attr = gumbo_get_attribute(&element.attributes, "href");
          if (!values[index] && attr) values[index] = attr->value;
        }
      }
      for (unsigned int k = element.children.length; k > 0; --k) {
        stack.push_back(static_cast<const GumboNode*>(element.children.data[k - 1]));
      }
    }
    for (size_t k = 0; k < values.size(); ++k) {
      // The parser keeps every such tag; the raw text is only a safety net.
      decoded.push_back(values[k] ? std::move(*values[k]) : std::string(hrefs[first + k].value));
    }
  }
  return decoded;
}

}  // namespace

std::string_view strip_unicode_space(std::string_view value) {
  size_t begin = 0;
  while (begin < value.size()) {
    char32_t cp = 0;
    size_t len = util::text::decode_utf8_at(value, begin, cp);
    if (len == 0 || !util::text::is_whitespace(cp)) break;
    begin += len;
  }
  size_t end = value.size();
  while (end > begin) {
    size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(value[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    char32_t cp = 0;
    size_t len = util::text::decode_utf8_at(value, start, cp);
    if (len != end - start || !util::text::is_whitespace(cp)) break;
    end = start;
  }
  return value.substr(begin, end - begin);
}

void LinkCollector::feed(std::string_view html) {
  ScanResult scanned;
  scan_anchor_hrefs(html, false, scanned);
  std::vector<std::string> hrefs = decode_hrefs(scanned.hrefs);
  for (size_t k = 0; k < hrefs.size(); ++k) {
    std::string_view href = strip_unicode_space(hrefs[k]);
    if (scanned.hrefs[k].is_base) {
      // Only the first <base> with an href counts, even an empty one.
      if (!base_href) base_href = std::string(href);
      continue;
    }
    if (href.empty()) continue;
    if (starts_with_ignoring_case(href, "mailto:")) {
      mailtos.emplace_back(href.substr(7));
    } else if (starts_with_ignoring_case(href, "tel:")) {
      tels.emplace_back(href.substr(4));
    } else {
      links.emplace_back(href);
      link_in_noscript.push_back(scanned.hrefs[k].in_noscript);
    }
  }
  for (std::string_view value : scanned.cfemails) cfemails.emplace_back(value);
}

}  // namespace glants::util
