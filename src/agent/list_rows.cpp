#include "list_rows.h"

#include "json_text.h"

namespace ombrix {

std::string ValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    size_t len = 0;
    uint32_t min = 0;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      min = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      min = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      min = 0x10000;
    }
    bool ok = len > 0 && i + len <= s.size();
    uint32_t cp = c & (0x7Fu >> len);
    for (size_t k = 1; ok && k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      ok = (cc & 0xC0) == 0x80;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (ok && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
    if (ok) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

RowsWriter& RowsWriter::Row() {
  if (row_open_) out_ += "},";
  out_ += '{';
  row_open_ = true;
  first_field_ = true;
  return *this;
}

void RowsWriter::key(std::string_view key) {
  if (!first_field_) out_ += ',';
  first_field_ = false;
  out_ += QuoteJSONString(key);
  out_ += ':';
}

RowsWriter& RowsWriter::Text(std::string_view k, std::string_view value) {
  key(k);
  out_ += QuoteJSONString(ValidUTF8(value));
  return *this;
}

RowsWriter& RowsWriter::Number(std::string_view k, int64_t value) {
  key(k);
  out_ += std::to_string(value);
  return *this;
}

std::string RowsWriter::Finish() {
  if (row_open_) out_ += '}';
  out_ += ']';
  row_open_ = false;
  return std::move(out_);
}

}  // namespace ombrix
