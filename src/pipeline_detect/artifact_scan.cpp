/*
 * Turns local paths into framework evidence from file names and reported sizes alone.
 * scan_artifacts walks each path, listing folders one level deep, and feeds every file to
 * classify_artifact_file, which adds to one shared ArtifactScan; artifact_signals reads that scan
 * only once it is complete. A config.json together with any weights file yields transformers
 * whatever the votes; otherwise a framework and a representative file come out only when every
 * vote agrees.
 */
#include "pipeline_detect/artifact_scan.h"

#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <system_error>

#include "core/text_rules.h"

namespace velto {
namespace {

// The system cannot see past a NUL, so a path holding one names nothing on
// disk (looking it up would find a shorter path); only its name can vote.
bool has_nul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

// Size that the file system reports, links followed; 0 when unreadable.
std::uint64_t reported_size(const std::string& path) {
  struct stat facts {};
  // A path holding a NUL is never handed to stat, since its C string would end early and name
  // another file; this and a failed stat both report 0.
  if (has_nul(path) || ::stat(path.c_str(), &facts) != 0) return 0;
  return static_cast<std::uint64_t>(facts.st_size);
}

bool is_weights_file(std::string_view lower) {
  // "model-00001-of-00002.safetensors.index.json" counts as weights here, because a ".safetensors"
  // anywhere after "model-" is enough, yet vote_of gives that name no vote.
  return lower.ends_with(".safetensors") || lower == "pytorch_model.bin" ||
         (lower.starts_with("model-") && lower.find(".safetensors") != std::string_view::npos);
}

// The framework a file name votes for; the first matching row decides.
std::optional<std::string_view> vote_of(std::string_view lower) {
  if (lower.ends_with(".onnx")) return "onnx";
  if (lower.ends_with(".pt") || lower.ends_with(".pth") || lower.ends_with(".ckpt") || lower == "pytorch_model.bin" ||
      lower.ends_with(".safetensors")) {
    return "pytorch";
  }
  if (lower.ends_with(".pb") || lower.ends_with(".keras") || lower.ends_with(".h5")) return "tensorflow";
  if (lower.ends_with(".pkl") || lower.ends_with(".joblib")) return "sklearn";
  if (lower.ends_with(".pdparams")) return "paddle";
  return std::nullopt;
}

}  // namespace

void classify_artifact_file(std::string_view path, ArtifactScan& scan) {
  const std::optional<std::string_view> component = last_path_component(path);
  // A path with no last component, or a name that is not UTF-8, leaves the scan untouched.
  if (!component || !is_valid_utf8(*component)) return;
  const std::string name(*component);
  const std::string lower = ascii_lower(name);
  const std::uint64_t size = reported_size(std::string(path));
  // A config.json only sets its flag, so it never votes and never counts as weights.
  if (lower == "config.json") {
    scan.config_seen = true;
    return;
  }
  if (is_weights_file(lower)) {
    scan.weights_seen = true;
    // Only a strictly larger size replaces the holder; an unreadable file counts as 0.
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
    // An is_directory error reads as false, so a missing or unreadable path is classified by its
    // own name.
    if (has_nul(path) || !std::filesystem::is_directory(path, error)) {
      classify_artifact_file(path, scan);
      continue;
    }
    std::filesystem::directory_iterator entries(path, error);
    if (error) continue;
    for (auto end = std::filesystem::directory_iterator(); entries != end; entries.increment(error)) {
      // An error while advancing drops the rest of that listing. Subfolders are classified by
      // name, not entered.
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
    // The first weights file always sets largest_weights, so this is set. Its name goes at the
    // end, unsorted, when no vote carried it.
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
  // Several frameworks leave framework and artifact_ref unset. Exactly one implies at least one
  // vote, so chosen ends up set. For example, a.pt (10 bytes) then b.pth (10 bytes) picks b.pth.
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
