/*
 * Turns a negative answer of the permission check for "dataset.write" on one dataset into a
 * PermissionError that names the dataset and how to list its allowed actions.
 */
#include "datasets/write_permission.h"

#include <optional>

#include "client/account.h"
#include "core/error.h"
#include "core/strfmt.h"

namespace velto {

void require_dataset_write(const ClientValue& client, int32_t dataset_id) {
  if (has_permission(client, "dataset.write", dataset_id, std::nullopt)) return;
  throw Error(ErrorKind::PermissionError,
              strfmt("Missing permission 'dataset.write' for dataset {}. Call get_my_permissions(dataset_id={}) to "
                     "see allowed actions.",
                     dataset_id, dataset_id));
}

}  // namespace velto
