// The JSON part of an entity request: the client-side rules an entity must
// pass before anything is sent, and the payload that goes out, with the
// per-file category map and the split merged in.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_value.h"

namespace velto {

// The entity text parsed; ValueError "Invalid entity JSON: {}" with the
// reader's message (json.dumps writes NaN as a word that is not JSON).
JsonValue parse_entity_json(std::string_view entity_json);

// Creation only: the "labelingAlgo" string member, trimmed, must be neither
// empty nor "none" in any ASCII case; anything but a string there counts as
// empty. ValueError "labelingAlgo is required and cannot be empty or 'none'".
void check_entity_labeling_algo(const JsonValue& entity);

// The first of "entitySource", "entity_source", "source" that holds a
// string must hold 3 to 100 characters once trimmed (the text is sent as
// written); members of another kind are passed over.
void check_entity_source(const JsonValue& entity);

// The payload text: the entity object with "filesCategory" filled for the
// attached `file_names` and "dsEntityInfo.split" set from `split`, written
// compactly with the keys of every object in ascending order.
std::string build_entity_payload(std::string_view entity_json, const std::vector<std::string>& file_names,
                                 const std::optional<std::string>& file_category,
                                 const std::optional<std::string>& split);

}  // namespace velto
