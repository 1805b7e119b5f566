#include "datasets/loading/package_reader.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <unordered_set>
#include <utility>

#include "core/json_reader.h"
#include "core/record_fields.h"
#include "core/strfmt.h"
#include "core/text_rules.h"
#include "datasets/version_download.h"
#include "utils/contained_names.h"
#include "utils/file_utils.h"

namespace velto {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kInfoSuffix = "_info.json";

// Carriers of the annotations when the document has no "annotations" key,
// in the order they are consulted.
constexpr std::string_view kAlternativeAnnotationKeys[] = {"jsonInformation", "json_information", "jsoninfo", "json"};

std::string strip_info_suffixes(std::string_view name) {
  while (name.ends_with(kInfoSuffix)) name.remove_suffix(kInfoSuffix.size());
  return std::string(name);
}

// The annotations a "jsonInformation" (or alike) value carries.
std::optional<std::vector<AnnotationMap>> annotations_from_information(const JsonValue& carried) {
  const JsonValue* value = &carried;
  JsonValue parsed;
  if (const std::string* text = carried.if_string()) {
    std::string_view trimmed = trim_white_space(*text);
    if (trimmed.empty()) return std::nullopt;
    try {
      parsed = parse_json(trimmed);
    } catch (const JsonParseError& e) {
      throw_value_error(strfmt("Failed to parse json information: {}", e.description()));
    }
    value = &parsed;
  }
  if (value->is_array()) return decode_item_annotations(*value);
  if (const JsonObject* object = value->if_object()) {
    if (const JsonValue* inner = object->find("annotations")) return decode_item_annotations(*inner);
    try {
      std::vector<AnnotationMap> one;
      one.push_back(read_annotation_map(*value));
      return one;
    } catch (const JsonParseError& e) {
      throw_value_error(strfmt("Failed to decode json information annotations: {}", e.description()));
    }
  }
  // Null, a boolean, a number, or a text that held one of those (or a
  // string): nothing to read.
  return std::nullopt;
}

std::optional<std::vector<AnnotationMap>> document_annotations(const JsonValue& root) {
  const JsonObject* object = root.if_object();
  if (!object) return std::nullopt;
  // A present "annotations" key decides, even when it is null.
  if (const JsonValue* annotations = object->find("annotations")) return decode_item_annotations(*annotations);
  for (std::string_view key : kAlternativeAnnotationKeys) {
    if (const JsonValue* carried = object->find(key)) return annotations_from_information(*carried);
  }
  return std::nullopt;
}

std::optional<std::vector<std::string>> document_file_names(const JsonValue& root) {
  const JsonValue* files = root.find("files");
  if (!files) return std::nullopt;
  try {
    std::vector<std::string> names = JsonCodec<std::vector<std::string>>::read_value(*files, "null");
    // Server data names these files; one that would be read from outside
    // the package makes the whole list invalid.
    for (const std::string& name : names) {
      if (!stays_inside_package(name)) {
        throw JsonParseError(strfmt("invalid value: {}, expected {}",
                                    record_detail::describe_value(JsonValue(name), "null"),
                                    kExpectedPackageRelativeName));
      }
    }
    return names;
  } catch (const JsonParseError& e) {
    throw_value_error(strfmt("Failed to parse files: {}", e.description()));
  }
}

std::optional<JsonObject> document_entity_info(const JsonValue& root) {
  const JsonObject* object = root.if_object();
  if (!object) return std::nullopt;
  JsonObject info = *object;
  info.erase("annotations");
  info.erase("files");
  if (info.empty()) return std::nullopt;
  return info;
}

// The information files of the folder, in listing order: regular files by
// their listed type (a link is skipped even when it points to a file) whose
// names are valid UTF-8 and end in "_info.json".
std::vector<std::string> list_info_files(DIR* dir) {
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    struct dirent* entry = ::readdir(dir);
    // An entry the listing cannot deliver ends it; what came before stays.
    if (!entry) break;
    std::string_view name = entry->d_name;
    if (name.size() < kInfoSuffix.size() || !name.ends_with(kInfoSuffix)) continue;
    unsigned char type = entry->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
    }
    if (type != DT_REG) continue;
    if (!is_valid_utf8(name)) continue;
    names.emplace_back(name);
  }
  return names;
}

// The whole file as UTF-8 text. The file is opened below the listed folder
// without following a link, so an entry swapped for a link after the
// listing is not read through it.
std::string read_info_text(int dir_fd, const std::string& name) {
  auto fail = [](const std::string& why) -> void { throw_value_error(strfmt("Failed to read info file: {}", why)); };
  UniqueFd fd(::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) fail(os_error_text(errno));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) fail(os_error_text(errno));
  if (!S_ISREG(st.st_mode)) fail(os_error_text(S_ISDIR(st.st_mode) ? EISDIR : EINVAL));
  std::string text;
  if (int err = read_all(fd.get(), text); err != 0) fail(os_error_text(err));
  if (!is_valid_utf8(text)) fail("stream did not contain valid UTF-8");
  return text;
}

}  // namespace

std::optional<std::vector<AnnotationMap>> decode_item_annotations(const JsonValue& value) {
  if (value.is_null()) return std::nullopt;
  try {
    return read_annotation_list(value);
  } catch (const JsonParseError& e) {
    throw_value_error(strfmt("Failed to parse annotations: {}", e.description()));
  }
}

std::vector<ItemFile> make_item_files(const std::string& entity_id, const fs::path& folder,
                                      const std::vector<std::string>& names) {
  std::vector<ItemFile> files;
  files.reserve(names.size());
  for (const std::string& name : names) files.push_back(ItemFile{entity_id, name, folder / name});
  return files;
}

DatasetItem read_item_info(std::string entity_id, const fs::path& folder, std::string_view text) {
  JsonValue root;
  try {
    root = parse_json(text);
  } catch (const JsonParseError& e) {
    throw_value_error(strfmt("Failed to parse info file JSON: {}", e.description()));
  }
  DatasetItem item;
  item.annotations = document_annotations(root);
  if (std::optional<std::vector<std::string>> names = document_file_names(root)) {
    item.files = make_item_files(entity_id, folder, *names);
  }
  item.entity_info = document_entity_info(root);
  item.entity_id = std::move(entity_id);
  return item;
}

std::vector<DatasetItem> read_package_folder(const fs::path& folder) {
  UniqueDir dir(::opendir(folder.c_str()));
  if (!dir) throw_value_error(strfmt("Failed to read dataset directory: {}", os_error_text(errno)));
  // The whole listing comes first, before any information file is opened.
  std::vector<std::string> names = list_info_files(dir.get());
  std::vector<DatasetItem> items;
  items.reserve(names.size());
  for (const std::string& name : names) {
    std::string text = read_info_text(::dirfd(dir.get()), name);
    items.push_back(read_item_info(strip_info_suffixes(name), folder, text));
  }
  if (items.empty()) throw_value_error("No dataset items found in directory.");
  return items;
}

std::vector<DatasetItem> read_package_items(const ClientValue& client, std::optional<int32_t> dataset_id,
                                            const std::optional<std::string>& dataset_name,
                                            std::optional<int32_t> version_id,
                                            const std::optional<std::string>& version_no,
                                            const std::optional<std::string>& dataset_path) {
  DatasetDownloadDetails details =
      download_dataset_version_package(client, dataset_id, dataset_name, version_id, version_no, dataset_path);
  return read_package_folder(fs::path(details.data_path));
}

std::vector<DatasetItem> filter_items_by_splits(std::vector<DatasetItem> items,
                                                const std::optional<std::vector<std::string>>& splits) {
  if (!splits || splits->empty()) return items;
  std::unordered_set<std::string> wanted;
  for (const std::string& split : *splits) {
    std::string_view trimmed = trim_white_space(split);
    if (!trimmed.empty()) wanted.emplace(trimmed);
  }
  if (wanted.empty()) return items;
  std::vector<DatasetItem> kept;
  for (DatasetItem& item : items) {
    if (wanted.contains(item.split())) kept.push_back(std::move(item));
  }
  return kept;
}

}  // namespace velto
