#pragma once
// What the contact links and attributes of a website say, read as a browser
// or a mail client reads them, and the values that only look like contacts.
// Pure functions; safe from any thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace glants::services::enrichment {

// The addresses of a "mailto:" link (the text after "mailto:"): the part
// before "?" percent-decoded and split at commas, each trimmed; empty ones
// dropped.
std::vector<std::string> mailto_addresses(std::string_view value);

// The number of a "tel:" link (the text after "tel:"), percent-decoded.
std::string tel_number(std::string_view value);

// The address hidden by the e-mail protection of hosting proxies: `hex` is
// the data-cfemail value or what follows "#" in a link to
// "/cdn-cgi/l/email-protection"; its first byte is the key and every
// following byte XOR the key is a character. Absent when `hex` is not
// hexadecimal or gives something that is not printable ASCII.
std::optional<std::string> decode_protected_email(std::string_view hex);

// The hexadecimal part of a link to the e-mail protection page
// (".../cdn-cgi/l/email-protection#HEX"), absent for any other link.
std::optional<std::string> protected_email_hex(std::string_view link);

// The WhatsApp number of a chat link (wa.me/NUMBER, api.whatsapp.com/send or
// web.whatsapp.com/send with ?phone=NUMBER, whatsapp://send?phone=NUMBER; any
// letter case, with or without scheme or "www."): its digits in international
// form (country code first, no "+"). A number written in Argentina's national
// form is brought to international form when it is a valid Argentine number.
// Absent for other links and for numbers with fewer than 8 digits.
std::optional<std::string> whatsapp_number(std::string_view link);

// True for an e-mail-shaped value that is no address of the business: a file
// name (its last label is a file extension such as png, jpg, svg, css or js,
// "logo@2x.png"), or an address at a placeholder or telemetry host
// (example.com/.org/.net, the error-reporting services that site builders
// embed, any host with a "sentry" label). `address` is lower-cased.
bool is_junk_email(std::string_view address);

}  // namespace glants::services::enrichment
