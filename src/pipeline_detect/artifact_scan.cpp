#include "pipeline_detect/artifact_scan.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <system_error>

#include "core/text_rules.h"

namespace velto {
namespace {

bool ends_with(std::string_view text, std::string_view suffix) { return text.ends_with(suffix); }

}  // namespace

std::optional<std::string_view> path_file_name(std::string_view path) {
  std::string_view last;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view component = path.substr(start, end - start);
    if (!component.empty() && component != ".") last = component;
    start = end + 1;
  }
  if (last.empty() || last == "..") return std::nullopt;
  return last;
}

bool is_valid_utf8(std::string_view text) {
  for (Utf8Char c : utf8_chars(text)) {
    if (!c.valid) return false;
  }
  return true;
}

namespace {

// Size that the file system reports, links followed; 0 when unreadable.
std::uint64_t reported_size(const std::string& path) {
  struct stat facts {};
  if (::stat(path.c_str(), &facts) != 0) return 0;
  return static_cast<std::uint64_t>(facts.st_size);
}

bool is_weights_file(std::string_view lower) {
  return ends_with(lower, ".safetensors") || lower == "pytorch_model.bin" ||
         (lower.starts_with("model-") && lower.find(".safetensors") != std::string_view::npos);
}

// The framework a file name votes for; the first matching row decides.
std::optional<std::string_view> vote_of(std::string_view lower) {
  if (ends_with(lower, ".onnx")) return "onnx";
  if (ends_with(lower, ".pt") || ends_with(lower, ".pth") || ends_with(lower, ".ckpt") ||
      lower == "pytorch_model.bin" || ends_with(lower, ".safetensors")) {
    return "pytorch";
  }
  if (ends_with(lower, ".pb") || ends_with(lower, ".keras") || ends_with(lower, ".h5")) return "tensorflow";
  if (ends_with(lower, ".pkl") || ends_with(lower, ".joblib")) return "sklearn";
  if (ends_with(lower, ".pdparams")) return "paddle";
  return std::nullopt;
}

}  // namespace

void classify_artifact_file(std::string_view path, ArtifactScan& scan) {
  const std::optional<std::string_view> component = path_file_name(path);
  if (!component || !is_valid_utf8(*component)) return;
  const std::string name(*component);
  const std::string lower = ascii_lower(name);
  const std::uint64_t size = reported_size(std::string(path));
  if (lower == "config.json") {
    scan.config_seen = true;
    return;
  }
  if (is_weights_file(lower)) {
    scan.weights_seen = true;
    if (!scan.largest_weights || size > scan.largest_weights->second) scan.largest_weights.emplace(name, size);
  }
  if (std::optional<std::string_view> framework = vote_of(lower)) {
    scan.votes.push_back(ArtifactVote{std::string(*framework), name, size});
  }
}

ArtifactScan scan_artifacts(const std::vector<std::string>& paths) {
  ArtifactScan scan;
  for (const std::string& path : paths) {
    std::error_code error;
    if (!std::filesystem::is_directory(path, error)) {
      classify_artifact_file(path, scan);
      continue;
    }
    std::filesystem::directory_iterator entries(path, error);
    if (error) continue;
    for (auto end = std::filesystem::directory_iterator(); entries != end; entries.increment(error)) {
      if (error) break;
      classify_artifact_file(entries->path().native(), scan);
    }
  }
  return scan;
}

ArtifactSignals artifact_signals(const ArtifactScan& scan) {
  ArtifactSignals signals;
  std::set<std::string> names;
  for (const ArtifactVote& vote : scan.votes) names.insert(vote.file_name);
  signals.files.assign(names.begin(), names.end());

  if (scan.config_seen && scan.weights_seen) {
    const std::string& weights = scan.largest_weights->first;
    signals.framework = "transformers";
    signals.artifact_ref = weights;
    if (!names.contains(weights)) signals.files.push_back(weights);
    signals.frameworks = {"transformers"};
    return signals;
  }

  std::set<std::string> frameworks;
  for (const ArtifactVote& vote : scan.votes) frameworks.insert(vote.framework);
  signals.frameworks.assign(frameworks.begin(), frameworks.end());
  if (frameworks.size() == 1) {
    signals.framework = *frameworks.begin();
    // The largest file; of equal sizes the later one.
    const ArtifactVote* chosen = nullptr;
    for (const ArtifactVote& vote : scan.votes) {
      if (!chosen || vote.size >= chosen->size) chosen = &vote;
    }
    signals.artifact_ref = chosen->file_name;
  }
  return signals;
}

}  // namespace velto
