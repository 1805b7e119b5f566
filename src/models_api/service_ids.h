// The model service's ids (inferences, versions) are signed 32-bit
// integers, and every later request addresses an object by such an id.
// An id that a reply holds but that does not fit is reported, never
// wrapped: a wrapped id would name another object, and whatever followed
// (an upload, a pipeline, a version link) would land on it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_value.h"

namespace velto {

struct ServiceId {
  enum class State {
    kAbsent,      // no member, or not a JSON integer (a string of digits, 1.0)
    kOutOfRange,  // an integer outside the signed 32-bit range
    kValid,
  };
  State state = State::kAbsent;
  int32_t id = 0;      // for kValid
  std::string number;  // the integer in decimal, for kOutOfRange messages
};

// Reads the id that a reply member holds (`member` may be null).
ServiceId read_service_id(const JsonValue* member);

// The id, or nothing when the member is absent or no integer; an integer
// beyond 32 bits throws ValueError "{what} out of the 32-bit id range: {n}"
// ("Inference was created but the server returned an inferenceId").
std::optional<int32_t> checked_service_id(const JsonValue* member, std::string_view what);

}  // namespace velto
