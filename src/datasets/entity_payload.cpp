/*
 * Turns the entity JSON text into the request payload and enforces the client-side entity rules
 * before anything is sent. parse_entity_json is the single parse path and turns reader errors into
 * ValueError. The two check functions inspect the parsed object. build_entity_payload parses the
 * text again, fills filesCategory for the attached names, merges the split through
 * merge_entity_split and writes the result.
 */
#include "datasets/entity_payload.h"

#include "core/error.h"
#include "core/json_reader.h"
#include "core/json_writer.h"
#include "core/strfmt.h"
#include "core/text_rules.h"
#include "datasets/entity_files.h"
#include "datasets/entity_records.h"

namespace velto {

JsonValue parse_entity_json(std::string_view entity_json) {
  try {
    return parse_json(entity_json);
  } catch (const JsonParseError& e) {
    throw_value_error(strfmt("Invalid entity JSON: {}", e.what()));
  }
}

void check_entity_labeling_algo(const JsonValue& entity) {
  const JsonValue* member = entity.find("labelingAlgo");
  const std::string* text = member ? member->if_string() : nullptr;
  const std::string_view algo = text ? trim_white_space(*text) : std::string_view();
  // E.g. " None " trims to "None", lowers to "none" and is refused.
  if (algo.empty() || ascii_lower(algo) == "none") {
    throw_value_error("labelingAlgo is required and cannot be empty or 'none'");
  }
}

void check_entity_source(const JsonValue& entity) {
  for (std::string_view key : {"entitySource", "entity_source", "source"}) {
    const JsonValue* member = entity.find(key);
    // The first string member wins; keys after it are not checked.
    if (const std::string* text = member ? member->if_string() : nullptr) {
      validate_entity_source(*text);
      return;
    }
  }
}

std::string build_entity_payload(std::string_view entity_json, const std::vector<std::string>& file_names,
                                 const std::optional<std::string>& file_category,
                                 const std::optional<std::string>& split) {
  JsonValue value = parse_entity_json(entity_json);
  JsonObject* entity = value.if_object();
  if (!entity) throw_value_error("Entity payload must be a JSON object");

  if (!file_names.empty()) {
    JsonValue* existing = entity->find("filesCategory");
    // A map the caller wrote stays as it is unless a category is asked for.
    const bool keep_existing = existing && !existing->is_null() && !file_category;
    if (!keep_existing) {
      const std::string category = file_category ? normalize_file_category(*file_category) : std::string("input");
      JsonObject map;
      if (existing && existing->is_object()) map = existing->as_object();
      for (const std::string& name : file_names) map.insert_or_assign(name, JsonValue(category));
      entity->insert_or_assign("filesCategory", JsonValue(std::move(map)));
    }
  } else if (file_category) {
    normalize_file_category(*file_category);  // checked even when unused
  }

  if (split) {
    std::optional<JsonValue> info;
    if (JsonValue* existing = entity->find("dsEntityInfo")) info = std::move(*existing);
    // merge_entity_split always leaves info holding a value, replacing a non-object dsEntityInfo.
    merge_entity_split(info, *split);
    entity->insert_or_assign("dsEntityInfo", std::move(*info));
  }

  try {
    return write_json(value);
  } catch (const Error& e) {
    throw_value_error(strfmt("Failed to serialize entity payload: {}", e.message()));
  }
}

}  // namespace velto
