// The "dataset.write" gate that uploads run when the caller asks for it.
#pragma once

#include <cstdint>

#include "client/client.h"

namespace velto {

// Asks the user service whether the logged-in user holds "dataset.write"
// for the dataset; its failures (a missing session included) pass. A
// missing permission is PermissionError "Missing permission
// 'dataset.write' for dataset {id}. Call get_my_permissions(dataset_id={id})
// to see allowed actions.".
void require_dataset_write(const ClientValue& client, int32_t dataset_id);

}  // namespace velto
