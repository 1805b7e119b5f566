/*
 * Joins the dataset subsystem's per-file method lists into one table, in the order listed, moving
 * each row out of its own list.
 */
#include "datasets/client_methods.h"

namespace velto {

MethodRows dataset_client_methods() {
  MethodRows rows;
  for (MethodRows list :
       {dataset_lookup_methods(), version_download_methods(), dataset_change_methods(), entity_client_methods(),
        label_client_methods(), ml_tag_client_methods(), bulk_upload_methods(), job_methods(), version_methods(),
        custom_schema_methods(), verification_methods()}) {
    for (MemberDef& row : list) rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace velto
