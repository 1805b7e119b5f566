// Snapshots of the data service's server-side jobs: bulk uploads, bulk
// mutations and version archive builds. Each holds the job document exactly
// as fetched and reads every property from it again on each access, so a
// snapshot never disagrees with the document it came from.
//
// Servers send most fields under a camelCase key or a snake_case key. The
// camelCase key, when present, decides even when it holds null or a value
// of the wrong kind; the snake_case key is read only when it is absent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "binding/types.h"
#include "core/json_value.h"

namespace velto {

// ---- the value kinds of a job field (both keys the same for single-key
// fields) ------------------------------------------------------------------

// None for absent or null; a string as it is; any other value as its
// compact JSON text.
std::optional<std::string> get_str_field(const JsonValue& payload, std::string_view first, std::string_view second);
// As get_str_field, with "" for absent or null.
std::string get_text_field(const JsonValue& payload, std::string_view first, std::string_view second);
// A JSON integer's low 32 bits as a signed value; 0 for anything else.
int32_t get_i32_field(const JsonValue& payload, std::string_view first, std::string_view second);
// A JSON integer as a signed 64-bit value (two's complement above
// INT64_MAX); 0 for anything else.
int64_t get_i64_field(const JsonValue& payload, std::string_view first, std::string_view second);
// True only for the JSON literal true.
bool get_flag_field(const JsonValue& payload, std::string_view first, std::string_view second);

struct BulkUploadJob {
  JsonValue payload;

  std::string job_id() const;
  int32_t dataset_id() const;
  std::string upload_type() const;
  std::string status() const;
  std::optional<std::string> phase() const;
  int64_t total_rows() const;
  int64_t processed_rows() const;
  // Derived from processed and total rows; None when the total is not a
  // positive integer.
  std::optional<int32_t> percent() const;
  std::optional<std::string> source() const;
  std::optional<std::string> filename() const;
  std::optional<std::string> failure_kind() const;
  std::optional<std::string> labeling_algo() const;
  bool retryable() const;
  bool can_cancel() const;
  bool can_retry() const;
  bool is_stale() const;
  bool preflight_deferred() const;

  bool is_terminal() const;
  bool needs_correction() const;
  // Terminal, or waiting for a correction: either way polling ends.
  bool is_wait_complete() const;
  std::string repr() const;

  static ClassDecl python_class();
};

struct BulkMutationJob {
  JsonValue payload;

  std::string job_id() const;
  int32_t dataset_id() const;
  std::string job_type() const;
  std::string status() const;
  std::optional<std::string> phase() const;
  int64_t total_count() const;
  int64_t processed_count() const;
  int64_t succeeded_count() const;
  int64_t skipped_count() const;
  int64_t failed_count() const;
  // The reported overall percent when it is an integer, else derived from
  // processed and total counts.
  std::optional<int32_t> percent() const;
  std::optional<std::string> eta_human() const;
  std::optional<std::string> error_detail() const;
  bool can_cancel() const;
  // The summary value when either key is present (null included); nullptr
  // when both are absent.
  const JsonValue* result_summary() const;

  bool mutation_failed() const;
  bool is_terminal() const;
  std::string repr() const;

  static ClassDecl python_class();
};

struct VersionBuildJob {
  JsonValue payload;

  std::string job_id() const;
  int32_t dataset_id() const;
  int32_t version_id() const;
  std::string version_no() const;
  std::string job_type() const;
  std::string status() const;
  std::optional<std::string> phase() const;
  int64_t total_entities() const;
  int64_t processed_entities() const;
  int64_t shards_total() const;
  int64_t shards_uploaded() const;
  std::optional<int32_t> percent() const;
  std::optional<std::string> eta_human() const;
  std::optional<std::string> error_json() const;

  bool is_terminal() const;
  bool is_ready() const;
  std::string repr() const;

  static ClassDecl python_class();
};

}  // namespace velto
