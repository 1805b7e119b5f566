// What local artifact files say about a model's framework, from their
// names and sizes alone (contents are never read). A name votes for one
// framework ("model.onnx" for onnx, "*.pt" for pytorch, ...); a config.json
// beside a weights file makes a transformers model, whatever the votes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velto {

struct ArtifactVote {
  std::string framework;   // "onnx", "pytorch", "tensorflow", "sklearn" or "paddle"
  std::string file_name;   // the final path component, as spelled on disk
  std::uint64_t size = 0;  // 0 when the size cannot be read
};

struct ArtifactScan {
  std::vector<ArtifactVote> votes;  // in scan order
  bool config_seen = false;         // a config.json, in any letter case
  bool weights_seen = false;
  // The largest weights file so far (name, size); of equal sizes the first.
  std::optional<std::pair<std::string, std::uint64_t>> largest_weights;
};

struct ArtifactSignals {
  // The frameworks the artifacts point to: none, one, or (mixed) several
  // in ascending order.
  std::vector<std::string> frameworks;
  // The file names reported in the draft's signals.
  std::vector<std::string> files;
  // The single artifact framework and the file that stands for the model.
  std::optional<std::string> framework;
  std::optional<std::string> artifact_ref;
};

// Adds one path's evidence to the scan; a path that does not exist still
// votes by its name.
void classify_artifact_file(std::string_view path, ArtifactScan& scan);

// Every path in order: a folder (links followed) is listed one level deep
// and each entry classified, in listing order; anything else is
// classified itself. Folders and entries that cannot be read are skipped.
ArtifactScan scan_artifacts(const std::vector<std::string>& paths);

ArtifactSignals artifact_signals(const ArtifactScan& scan);

}  // namespace velto
