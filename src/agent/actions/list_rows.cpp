#include "actions/list_rows.h"

#include "json_text.h"

namespace ombrix {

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
