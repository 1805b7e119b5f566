// Reading the package manifest that the data service and the benchmark
// service answer for a downloadable version, and the two tests on server
// texts that the download code branches on. Pure functions: no network,
// no disk, callable from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_value.h"

namespace velto {

// What to download for a version, read from its manifest:
// - the shard names (two or more, in manifest order, duplicates kept) when
//   the version is served as a sharded package;
// - nothing when the single archive is to be downloaded instead (legacy
//   flag set, or fewer than two usable shard names);
// - PermissionError "Download approval is still pending: {}" when the
//   manifest has no "shards" key and its "detail" (else "message") text
//   means pending approval;
// - RuntimeError "Version archive not ready (buildStatus={}). ..." when
//   "buildStatus" (else "build_status") is a non-empty text other than
//   "ready" in any ASCII case.
// Of each key pair the first form decides whenever it is present, even
// holding null; a value of the wrong type counts as absent for its rule.
std::optional<std::vector<std::string>> read_package_manifest(const JsonValue& manifest);

// "208" anywhere in the text, or "YOUR_REQUEST_IS_PENDING" in any ASCII
// case.
bool is_approval_pending(std::string_view text);

// Whether a failed manifest request's text means refused access or a
// missing version: "404", "403", "401", or (ASCII case ignored) "not
// found", "forbidden", "not authenticated", "permission" - unless the text
// holds "PRIVATE_VERSION_ORG_ONLY", which is never retried elsewhere.
bool is_access_denied_or_missing(std::string_view text);

}  // namespace velto
