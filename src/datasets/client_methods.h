// The dataset subsystem's part of VeltoRynClient's method table.
#pragma once

#include "binding/types.h"

namespace velto {

// Every row below, joined; src/client_class.cpp hands it to the client.
MethodRows dataset_client_methods();

// One list per file, each beside the functions its rows bind.
MethodRows dataset_lookup_methods();    // datasets/dataset_lookup.cpp
MethodRows version_download_methods();  // datasets/version_download.cpp
MethodRows dataset_change_methods();    // datasets/dataset_writes.cpp
MethodRows entity_client_methods();     // datasets/entity_methods.cpp
MethodRows label_client_methods();      // datasets/label_methods.cpp
MethodRows ml_tag_client_methods();     // datasets/ml_tag_checks.cpp
MethodRows bulk_upload_methods();       // datasets/bulk_upload_methods.cpp
MethodRows job_methods();               // datasets/jobs.cpp
MethodRows version_methods();           // datasets/versions.cpp
MethodRows custom_schema_methods();     // datasets/custom_schemas.cpp
MethodRows verification_methods();      // datasets/verification.cpp

}  // namespace velto
