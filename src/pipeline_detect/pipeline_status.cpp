/*
 * Builds statuses and their JSON form. to_json always writes all four keys, with "draft" as null
 * when there is none, so Python sees one fixed shape.
 */
#include "pipeline_detect/pipeline_status.h"

namespace velto {

PipelineAttachStatus PipelineAttachStatus::not_attached(std::string reason) {
  PipelineAttachStatus status;
  status.reason = std::move(reason);
  return status;
}

JsonValue PipelineAttachStatus::to_json() const {
  JsonArray names(candidates.begin(), candidates.end());
  return JsonValue(JsonObject{
      {"attached", JsonValue(attached)},
      {"candidates", JsonValue(std::move(names))},
      {"draft", draft ? *draft : JsonValue()},
      {"reason", JsonValue(reason)},
  });
}

}  // namespace velto
