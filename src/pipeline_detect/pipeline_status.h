// The outcome of proposing or attaching an inference's pipeline. It is
// always a value, never an exception: detection, the attachment and the
// benchmark submission all report through it, and Python sees its JSON
// form {"attached", "candidates", "draft", "reason"}.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/json_value.h"

namespace velto {

struct PipelineAttachStatus {
  // "ryn_autodetect" with a detected draft, "manual" with a caller's body,
  // or why there is no pipeline (or why sending it failed).
  std::string reason;
  // The frameworks considered, distinct and in ascending byte order.
  std::vector<std::string> candidates;
  // The pipeline body for the model service.
  std::optional<JsonValue> draft;
  // Detection sets it whenever it returns a draft; a failed upload of the
  // draft clears it.
  bool attached = false;

  // A status with `reason` alone: no candidates, no draft, not attached.
  static PipelineAttachStatus not_attached(std::string reason);

  JsonValue to_json() const;
};

}  // namespace velto
