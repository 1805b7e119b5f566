// Fuzz target: the JSON reader, and a write-then-read round trip of every
// document it accepts. Whatever the reader takes in, the writer must give
// back text that the reader reads to an equal value, and writing that
// value again must give the very same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/json_reader.h"
#include "core/json_value.h"
#include "core/json_writer.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velto;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  JsonValue value;
  try {
    value = parse_json(text);
  } catch (const JsonParseError&) {
    return 0;  // refusing malformed text is the reader's job
  }
  const std::string written = write_json(value);
  JsonValue again;
  try {
    again = parse_json(written);
  } catch (const JsonParseError& e) {
    fuzz_fail("the writer's text is refused by the reader", e.what());
  }
  fuzz_check(again == value, "a written document reads back to another value");
  fuzz_check(write_json(again) == written, "writing a read-back document changes its text");
  return 0;
}
