/*
 * Joins the four method lists into one table, in the order models, inferences, pipelines,
 * prediction files.
 */
#include "models_api/model_service.h"

namespace velto {

MethodRows models_api_client_methods() {
  MethodRows rows;
  for (MethodRows list : {model_methods(), inference_methods(), pipeline_methods(), prediction_file_methods()}) {
    for (MemberDef& row : list) rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace velto
