#include "utils/contained_names.h"

#include "utils/zip_utils.h"

namespace velto {

bool stays_inside_package(std::string_view name) {
  return check_zip_entry_name(name).verdict == ZipNameVerdict::kInside;
}

}  // namespace velto
