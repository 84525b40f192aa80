// The JSON arrays of the dashboard's lists (processes, services, log files): rows whose keys
// keep a fixed order, written with the escaping of our JSON layouts. Names in these lists come
// from local users (process names, file names), so bytes that are not UTF-8 are replaced
// rather than sent as text the server cannot read.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ombrix {

class RowsWriter {
 public:
  RowsWriter& Row();  // starts the next row
  RowsWriter& Text(std::string_view key, std::string_view value);
  RowsWriter& Number(std::string_view key, int64_t value);
  // The array; "[]" without rows.
  std::string Finish();

 private:
  void key(std::string_view key);
  std::string out_ = "[";
  bool row_open_ = false;
  bool first_field_ = true;
};

}  // namespace ombrix
