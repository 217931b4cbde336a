#pragma once
// Character references of HTML text, decoded as a browser shows them.

#include <string>
#include <string_view>

namespace glants::util {

// `html` with its numeric character references (decimal and hexadecimal,
// with or without the closing ";") and the named references that can stand
// for a character of an address or a phone ("&commat;", "&period;",
// "&lowbar;", "&plus;", "&percnt;", "&hyphen;", "&amp;", "&nbsp;"...) replaced
// by the UTF-8 of their character; any other "&" stays as written. Numbers
// that name no character (zero, surrogates, beyond U+10FFFF) become U+FFFD,
// and 0x80 to 0x9F are read as windows-1252, as the HTML tokenizer does.
// Linear in the input size.
std::string decode_character_references(std::string_view html);

}  // namespace glants::util
