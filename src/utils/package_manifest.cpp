#include "utils/package_manifest.h"

#include "core/error.h"
#include "core/strfmt.h"
#include "core/text_rules.h"

namespace velto {

namespace {

constexpr char kApprovalPending[] = "Download approval is still pending: {}";
constexpr char kArchiveNotReady[] =
    "Version archive not ready (buildStatus={}). Wait for the version build "
    "job to complete before downloading.";

// The camel case (or first) key decides whenever it is present, null
// included; the other spelling is only a fallback for servers that never
// send the first.
const JsonValue* paired(const JsonValue& manifest, std::string_view first, std::string_view second) {
  if (const JsonValue* value = manifest.find(first)) return value;
  return manifest.find(second);
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

}  // namespace

std::optional<std::vector<std::string>> read_package_manifest(const JsonValue& manifest) {
  const JsonValue* shards = manifest.find("shards");

  // A manifest that lists shards is past approval, whatever its detail says.
  if (shards == nullptr) {
    const JsonValue* detail = paired(manifest, "detail", "message");
    const std::string* text = detail != nullptr ? detail->if_string() : nullptr;
    std::string_view status = text != nullptr ? std::string_view(*text) : "";
    if (is_approval_pending(status)) {
      throw Error(ErrorKind::PermissionError, strfmt(kApprovalPending, status));
    }
  }

  if (const JsonValue* build = paired(manifest, "buildStatus", "build_status")) {
    const std::string* status = build->if_string();
    if (status != nullptr && !status->empty() && ascii_lower(*status) != "ready") {
      throw Error(ErrorKind::RuntimeError, strfmt(kArchiveNotReady, *status));
    }
  }

  const JsonValue* legacy = paired(manifest, "legacySingleZip", "legacy_single_zip");
  const bool legacy_single_zip = legacy != nullptr && legacy->is_bool() && legacy->as_bool();

  std::vector<std::string> names;
  if (const JsonArray* list = shards != nullptr ? shards->if_array() : nullptr) {
    for (const JsonValue& shard : *list) {
      const JsonValue* name = shard.find("name");
      if (const std::string* text = name != nullptr ? name->if_string() : nullptr) {
        names.push_back(*text);
      }
    }
  }

  // A package of one shard is the single archive under another name.
  if (legacy_single_zip || names.size() < 2) return std::nullopt;
  return names;
}

bool is_approval_pending(std::string_view text) {
  return contains(text, "208") || contains(ascii_upper(text), "YOUR_REQUEST_IS_PENDING");
}

bool is_access_denied_or_missing(std::string_view text) {
  if (contains(text, "PRIVATE_VERSION_ORG_ONLY")) return false;
  if (contains(text, "404") || contains(text, "403") || contains(text, "401")) {
    return true;
  }
  std::string lower = ascii_lower(text);
  for (std::string_view word : {"not found", "forbidden", "not authenticated", "permission"}) {
    if (contains(lower, word)) return true;
  }
  return false;
}

}  // namespace velto
