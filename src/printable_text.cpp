#include "printable_text.h"

#include <cstdint>

namespace {

// The bytes that have a named C escape, and the letter of each.
constexpr std::string_view kNamedBytes = "\a\b\t\n\v\f\r\\";
constexpr std::string_view kEscapeLetters = "abtnvfr\\";

void append_escaped(std::string& out, unsigned char byte) {
  out += '\\';
  const size_t named = kNamedBytes.find(static_cast<char>(byte));
  if (named != std::string_view::npos) {
    out += kEscapeLetters[named];
    return;
  }
  out += static_cast<char>('0' + (byte >> 6));
  out += static_cast<char>('0' + ((byte >> 3) & 7));
  out += static_cast<char>('0' + (byte & 7));
}

// What the first byte of a UTF-8 character of two bytes or more says: its
// length (0 for a byte that starts none), the bits of the code it holds,
// and the least code of that length (a longer form than needed is invalid).
struct utf8_lead {
  size_t length;
  uint32_t bits;
  uint32_t least;
};

utf8_lead lead_of(unsigned char byte) {
  if (byte >= 0xc2 && byte <= 0xdf) return {2, byte & 0x1fu, 0x80};
  if (byte >= 0xe0 && byte <= 0xef) return {3, byte & 0x0fu, 0x800};
  if (byte >= 0xf0 && byte <= 0xf4) return {4, byte & 0x07u, 0x10000};
  return {0, 0, 0};
}

// The length of the valid UTF-8 character of two bytes or more that starts
// `text`, where it is no control (U+0080 to U+009F); 0 where none does.
// Valid: the shortest form, no surrogate, nothing above U+10FFFF.
size_t wide_character_length(std::string_view text) {
  const utf8_lead lead = lead_of(static_cast<unsigned char>(text[0]));
  if (lead.length == 0 || text.size() < lead.length) return 0;
  uint32_t code = lead.bits;
  for (size_t i = 1; i < lead.length; ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if ((byte & 0xc0) != 0x80) return 0;
    code = (code << 6) | (byte & 0x3fu);
  }
  const bool valid = code >= lead.least && code <= 0x10ffff &&
                     (code < 0xd800 || code > 0xdfff);
  return valid && code > 0x9f ? lead.length : 0;
}

// The bytes at the start of `text` that print as they are: a printable
// ASCII byte but the backslash, or a valid character of UTF-8 that is no
// control; 0 for a byte to escape.
size_t printable_length(std::string_view text) {
  const auto byte = static_cast<unsigned char>(text[0]);
  if (byte < 0x80) return byte >= 0x20 && byte < 0x7f && byte != '\\' ? 1 : 0;
  return wide_character_length(text);
}

}  // namespace

std::string printable_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    const size_t length = printable_length(text.substr(at));
    if (length == 0) {
      append_escaped(out, static_cast<unsigned char>(text[at]));
      ++at;
    } else {
      out.append(text.substr(at, length));
      at += length;
    }
  }
  return out;
}
