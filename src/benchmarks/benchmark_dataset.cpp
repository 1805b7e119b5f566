// The evaluation set as dataset items: one item per "<entity>_info.json"
// at the top of the downloaded folder. A description file that cannot be
// read, or whose members have the wrong shape, still gives its item, with
// less data; it never fails the call.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string_view>

#include "benchmarks/benchmarks.h"
#include "benchmarks/benchmarks_api.h"
#include "benchmarks/folder_reader.h"
#include "binding/bindings.h"
#include "core/json_reader.h"
#include "core/strfmt.h"
#include "core/text_rules.h"
#include "utils/contained_names.h"
#include "utils/file_utils.h"

namespace velto {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kInfoSuffix = "_info.json";

// The whole content of a regular file that is not a link, or nothing.
std::optional<std::string> read_description(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::nullopt;
  struct stat facts {};
  if (::fstat(fd.get(), &facts) != 0 || !S_ISREG(facts.st_mode)) return std::nullopt;
  std::string content;
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n == 0) return content;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    content.append(buffer, static_cast<std::size_t>(n));
  }
}

std::optional<std::vector<AnnotationMap>> annotations_of(const JsonValue& document) {
  const JsonValue* member = document.find("annotations");
  if (!member || !member->is_array()) return std::nullopt;
  try {
    return read_annotation_list(*member);
  } catch (const JsonParseError&) {
    // One bad element drops the whole list.
    return std::nullopt;
  }
}

// A list with a name that is not text, or that is absolute or climbs out
// of the folder, is invalid as a whole: server data never decides which
// local file outside the set is read.
std::optional<std::vector<ItemFile>> files_of(const JsonValue& document, const std::string& entity_id,
                                              const fs::path& folder) {
  const JsonValue* member = document.find("files");
  const JsonArray* names = member ? member->if_array() : nullptr;
  if (!names) return std::nullopt;
  std::vector<ItemFile> files;
  files.reserve(names->size());
  for (const JsonValue& name : *names) {
    const std::string* text = name.if_string();
    if (!text || !stays_inside_package(*text)) return std::nullopt;
    files.push_back(ItemFile{entity_id, *text, folder / *text});
  }
  return files;
}

DatasetItem read_item(const fs::path& folder, const std::string& file_name) {
  std::string_view entity = file_name;
  while (entity.ends_with(kInfoSuffix)) entity.remove_suffix(kInfoSuffix.size());
  DatasetItem item;
  item.entity_id = std::string(entity);
  std::optional<std::string> text = read_description(folder / file_name);
  if (!text || !is_valid_utf8(*text)) return item;
  JsonValue document;
  try {
    document = parse_json(*text);
  } catch (const JsonParseError&) {
    return item;
  }
  item.annotations = annotations_of(document);
  item.files = files_of(document, item.entity_id, folder);
  return item;
}

std::vector<DatasetItem> read_evaluation_items(const fs::path& folder) {
  FolderReader reader(folder);
  if (!reader.ok()) {
    throw_value_error(strfmt("Failed to read dataset directory: {}", os_error_text(reader.error())));
  }
  std::vector<DatasetItem> items;
  while (std::optional<std::string> name = reader.next()) {
    struct stat facts {};
    // Folders and links (to files too) are passed over.
    if (::lstat((folder / *name).c_str(), &facts) != 0 || !S_ISREG(facts.st_mode)) continue;
    if (!is_valid_utf8(*name) || !name->ends_with(kInfoSuffix)) continue;
    items.push_back(read_item(folder, *name));
  }
  if (items.empty()) throw_value_error("No dataset items found in directory.");
  return items;
}

}  // namespace

std::vector<DatasetItem> benchmark_dataset(Benchmarks& benchmarks, std::optional<std::string> dataset_path) {
  // Only details already at hand are used; this method never loads them.
  std::optional<int32_t> dataset_id;
  std::optional<std::string> version_no;
  if (const std::optional<Benchmark>& details = benchmarks.cached_details;
      details && details->dataset_version_no && !details->dataset_version_no->empty() && details->dataset_id > 0) {
    dataset_id = details->dataset_id;
    version_no = details->dataset_version_no;
  }
  fs::path folder;
  {
    ClassRef<ClientValue> client = ClassRef<ClientValue>::borrow(benchmarks.client.get());
    folder = fetch_evaluation_set(*client, benchmarks.benchmark_id, dataset_id, std::move(version_no), dataset_path);
  }
  std::vector<DatasetItem> items = read_evaluation_items(folder);
  benchmarks.dataset_items = items;
  return items;
}

}  // namespace velto
