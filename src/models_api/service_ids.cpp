/*
 * Turns a reply member into a 32-bit service id in two steps: read_service_id sorts it as absent,
 * out of range or valid, and checked_service_id turns that into an optional id or a ValueError.
 */
#include "models_api/service_ids.h"

#include "core/error.h"
#include "core/json_writer.h"
#include "core/strfmt.h"

namespace velto {

ServiceId read_service_id(const JsonValue* member) {
  ServiceId result;
  if (member == nullptr || !member->is_integer()) return result;
  const std::optional<int32_t> id = json_int32(*member);
  // The member's own JSON text is kept, so the error shows the number the server sent and not a
  // wrapped value.
  if (!id) {
    result.state = ServiceId::State::kOutOfRange;
    result.number = write_json(*member);
    return result;
  }
  result.state = ServiceId::State::kValid;
  result.id = *id;
  return result;
}

std::optional<int32_t> checked_service_id(const JsonValue* member, std::string_view what) {
  const ServiceId id = read_service_id(member);
  switch (id.state) {
    case ServiceId::State::kValid: return id.id;
    case ServiceId::State::kOutOfRange: throw_value_error(strfmt("{} out of the 32-bit id range: {}", what, id.number));
    case ServiceId::State::kAbsent: break;
  }
  return std::nullopt;
}

}  // namespace velto
