/*
 * Reads one value, then checks that only white space follows; when just that check fails, out is
 * already set.
 */
#include "records/json/parse.hpp"

#include "records/json/text_reader.hpp"

namespace mvd::json {

Status parse_into(std::string_view text, Value& out) {
  TextReader reader(text);
  JSON_TRY(reader.parse_value(out));
  return reader.end();
}

Result<Value> parse(std::string_view text) {
  Value v;
  if (Status s = parse_into(text, v)) return Error(s->text());
  return v;
}

}  // namespace mvd::json
