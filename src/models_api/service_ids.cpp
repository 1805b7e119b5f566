#include "models_api/service_ids.h"

#include <limits>

#include "core/error.h"
#include "core/strfmt.h"

namespace velto {

ServiceId read_service_id(const JsonValue* member) {
  ServiceId result;
  if (member == nullptr || !member->is_integer()) return result;
  if (member->is_uint()) {
    const uint64_t value = member->as_uint();
    if (value <= static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
      result.state = ServiceId::State::kValid;
      result.id = static_cast<int32_t>(value);
    } else {
      result.state = ServiceId::State::kOutOfRange;
      result.number = strfmt("{}", value);
    }
    return result;
  }
  const int64_t value = member->as_int();
  if (value >= std::numeric_limits<int32_t>::min()) {
    result.state = ServiceId::State::kValid;
    result.id = static_cast<int32_t>(value);
  } else {
    result.state = ServiceId::State::kOutOfRange;
    result.number = strfmt("{}", value);
  }
  return result;
}

std::optional<int32_t> checked_service_id(const JsonValue* member, std::string_view what) {
  const ServiceId id = read_service_id(member);
  switch (id.state) {
    case ServiceId::State::kValid:
      return id.id;
    case ServiceId::State::kOutOfRange:
      throw_value_error(strfmt("{} out of the 32-bit id range: {}", what, id.number));
    case ServiceId::State::kAbsent:
      break;
  }
  return std::nullopt;
}

}  // namespace velto
