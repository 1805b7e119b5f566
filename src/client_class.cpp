// VeltoRynClient's methods come from every subsystem: this file, above
// them all, joins their rows, so that no subsystem includes another to
// reach the client's table. A new subsystem adds its list here once; a new
// method is a row in its subsystem's list, and its name takes its place in
// kMethodOrder (client/client.cpp).
#include "benchmarks/benchmarks_api.h"
#include "client/client.h"
#include "datasets/client_methods.h"
#include "datasets/loading/loader_builders.h"
#include "inference_writer/inference_writer.h"
#include "model_artifacts/artifact_methods.h"
#include "models_api/model_service.h"
#include "pipeline_detect/pipeline_detection.h"

namespace velto {

ClassDecl ClientValue::python_class() {
  return client_class_decl({
      session_methods(),
      account_methods(),
      dataset_client_methods(),
      data_loading_methods(),
      model_artifact_methods(),
      models_api_client_methods(),
      pipeline_detection_methods(),
      inference_writer_methods(),
      benchmark_client_methods(),
  });
}

}  // namespace velto
