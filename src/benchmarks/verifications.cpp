#include "benchmarks/verifications.h"

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "benchmarks/benchmark_records.h"
#include "benchmarks/folder_reader.h"
#include "binding/bindings.h"
#include "binding/pyerror.h"
#include "core/json_reader.h"
#include "core/json_writer.h"
#include "core/record_fields.h"
#include "core/strfmt.h"
#include "core/text_rules.h"
#include "net/failure_mapping.h"
#include "net/http_client.h"
#include "net/runtime.h"
#include "net/url.h"
#include "utils/file_utils.h"

namespace velto {
namespace {

namespace fs = std::filesystem;

constexpr const char* kFilesPath = "/model-micro-services/v2/benchmarks/app/verifications/files/";
constexpr const char* kVerifyPath = "/model-micro-services/v2/benchmarks/app/verifications/";

// The server URL, the fixed path and the id joined as they are, then
// encoded as the client encodes its own joined URLs: a '#' in the id is
// part of the path (%23), so it cannot cut the request short and name
// another benchmark's files and verdict.
std::string verification_url(const BenchmarkVerification& verification, std::string_view path) {
  return encode_request_url(verification.server_url + std::string(path) + verification.benchmark_id);
}

BenchmarkVerification make_verification(std::string server_url, std::string benchmark_id, std::string path) {
  return BenchmarkVerification{std::move(server_url), std::move(benchmark_id), std::move(path)};
}

// One exchange on a client of its own, made for this request alone, with
// the bounds of every client of the module (connect time-out, silent
// transfer) and Ctrl-C answered while it waits. The caller waits for it on
// its own thread; on one of a runtime's workers (a progress callback) that
// wait could never end.
HttpResponse exchange(const HttpRequest& request) {
  if (Runtime::on_worker_thread()) throw_internal_fault(kRuntimeReentryMessage);
  std::shared_ptr<HttpClient> http = HttpClient::create(&check_pending_signals);
  try {
    return http->perform(request);
  } catch (const Error& e) {
    if (e.kind() != ErrorKind::ConnectionError) throw;
    throw_value_error(strfmt("Request failed: {}", e.message()));
  }
}

JsonValue parse_reply(const HttpResponse& response) {
  if (response.body_error) throw_value_error(strfmt("Failed to parse JSON: {}", *response.body_error));
  try {
    return parse_json(response.body);
  } catch (const JsonParseError& e) {
    throw_value_error(strfmt("Failed to parse JSON: {}", e.description()));
  }
}

std::vector<std::string> fetch_file_list(const BenchmarkVerification& verification) {
  HttpRequest request;
  request.method = "GET";
  request.url = verification_url(verification, kFilesPath);
  request.headers.push_back({"accept", "application/json"});
  HttpResponse response = exchange(request);
  if (response.status < 200 || response.status > 299) {
    // Every refusal is a ValueError here, 401 and 403 included.
    std::string text = response.text();
    throw_value_error(strfmt("HTTP {}: {}", status_text(static_cast<unsigned>(response.status)), text));
  }
  JsonValue list = parse_reply(response);
  try {
    return read_from_value<std::vector<std::string>>(list);
  } catch (const JsonParseError& e) {
    throw_value_error(strfmt("Failed to parse benchmark files: {}", e.description()));
  }
}

// A folder of the walk and the names in it still to visit.
struct WalkLevel {
  fs::path folder;
  std::vector<std::string> names;
  std::size_t next = 0;
};

// The folder's names in listing order, read whole and the folder closed
// again: the walk holds no descriptor while it goes down or hashes a file,
// so a tree nested deeper than the process may open files is walked whole.
std::optional<WalkLevel> list_walk_folder(fs::path folder) {
  FolderReader reader(folder);
  if (!reader.ok()) return std::nullopt;
  WalkLevel level{std::move(folder), {}};
  while (std::optional<std::string> name = reader.next()) level.names.push_back(std::move(*name));
  return level;
}

class ListedFileFinder {
 public:
  explicit ListedFileFinder(std::unordered_set<std::string> names) : names_(std::move(names)) {}

  // `root` itself first (so it may name one file), then depth first
  // below it in listing order. Links are followed to files but never
  // into folders, except `root` itself; entries that cannot be read are
  // passed over.
  std::vector<BenchmarkFileInformation> walk(const fs::path& root) {
    consider(root, root.filename().native());
    struct stat facts {};
    if (::stat(root.c_str(), &facts) != 0 || !S_ISDIR(facts.st_mode)) return std::move(markers_);
    std::vector<WalkLevel> levels;
    if (std::optional<WalkLevel> top = list_walk_folder(root)) levels.push_back(std::move(*top));
    while (!levels.empty()) {
      WalkLevel& level = levels.back();
      if (level.next == level.names.size()) {
        levels.pop_back();
        continue;
      }
      const std::string& name = level.names[level.next++];
      fs::path entry = level.folder / name;
      consider(entry, name);
      if (::lstat(entry.c_str(), &facts) == 0 && S_ISDIR(facts.st_mode)) {
        // The push may move `level` and `name`; neither is used after it.
        if (std::optional<WalkLevel> below = list_walk_folder(std::move(entry))) levels.push_back(std::move(*below));
      }
    }
    return std::move(markers_);
  }

 private:
  // A regular file (links followed) whose name the server listed; a name
  // matches wherever the file lies.
  void consider(const fs::path& path, const std::string& name) {
    struct stat facts {};
    if (::stat(path.c_str(), &facts) != 0 || !S_ISREG(facts.st_mode)) return;
    std::string file_name = is_valid_utf8(name) ? name : std::string();
    if (!names_.contains(file_name)) return;
    std::string file_type(file_extension(file_name));
    markers_.push_back(describe_file(path, std::move(file_name), std::move(file_type)));
  }

  std::unordered_set<std::string> names_;
  std::vector<BenchmarkFileInformation> markers_;
};

bool post_markers(const BenchmarkVerification& verification, const std::vector<BenchmarkFileInformation>& markers) {
  HttpRequest request;
  request.method = "POST";
  request.url = verification_url(verification, kVerifyPath);
  request.headers.push_back({"accept", "application/json"});
  request.headers.push_back({"Content-Type", "application/json"});
  std::string body;
  append_json(body, markers);
  request.body = std::move(body);
  HttpResponse response = exchange(request);
  // A refusal is the answer "no", not an error.
  if (response.status < 200 || response.status > 299) return false;
  JsonValue verdict = parse_reply(response);
  for (const char* key : {"valid", "success"}) {
    if (const JsonValue* flag = verdict.find(key); flag && flag->is_bool()) return flag->as_bool();
  }
  return false;
}

bool verification_result(const BenchmarkVerification& verification) {
  std::vector<std::string> listed = fetch_file_list(verification);
  if (listed.empty()) return false;
  std::vector<BenchmarkFileInformation> markers =
      ListedFileFinder({listed.begin(), listed.end()}).walk(fs::path(verification.path));
  if (markers.empty()) return false;
  return post_markers(verification, markers);
}

constexpr const char* kResultDoc =
    "Get verification result for the current benchmark\n"
    "\n"
    "# Parameters\n"
    "\n"
    "None\n"
    "\n"
    "# Returns\n"
    "\n"
    "True if server validates benchmark successfully, otherwise False.\n"
    "\n"
    "# Python Example\n"
    "\n"
    "```python\n"
    "import velto_ryn\n"
    "\n"
    "benchmark_verification = velto_ryn.BenchmarkVerification(\n"
    "    \"http://localhost:8080\",\n"
    "    \"3f2b9c1e-8a4d-4e6f-9b7a-1c2d3e4f5a6b\",\n"
    "    \"path/to/model_or_application\",\n"
    ")\n"
    "result = benchmark_verification.result()\n"
    "print(result)\n"
    "```";

}  // namespace

ClassDecl BenchmarkVerification::python_class() {
  return ClassDef<BenchmarkVerification>().constructor<&make_verification>().method<&verification_result>(
      "result", "($self)", kResultDoc);
}

}  // namespace velto
