// The class catalogue: for every Python class of the module its name, its
// constructor signature and its doc text, in registration order. The
// binding layer composes each type's tp_doc from it, and the argument
// handling takes parameter names and defaults from the same signature text,
// so a signature is written exactly once.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velto {

enum class ClassId : int {
  // Registration order, then the two classes the module never registers.
  VeltoRynClient,
  User,
  UserTypeDetails,
  OrgDetails,
  BenchmarkVerification,
  VeltoDataset,
  VeltoDataLoader,
  DataLoaderHelper,
  Dataset,
  DatasetVersionDetails,
  DatasetDownloadDetails,
  DatasetItem,
  ItemFile,
  DatasetLabel,
  NewDataset,
  UpdateDatasetRequest,
  NewDatasetEntity,
  UpdateDatasetEntity,
  UpdateDatasetLabel,
  DeleteDatasetEntities,
  NewDatasetVersion,
  BulkUploadJob,
  BulkMutationJob,
  VersionBuildJob,
  // Vision transforms.
  Compose,
  LoadImage,
  Resize,
  CenterCrop,
  VisionToTensor,
  Normalize,
  RandomHorizontalFlip,
  RandomVerticalFlip,
  RandomCrop,
  // Text transforms.
  SentencePieceTokenizer,
  VocabTransform,
  TextToTensor,
  LabelToIndex,
  Truncate,
  AddToken,
  PadTransform,
  StrToIntTransform,
  GPT2BPETokenizer,
  CharBPETokenizer,
  CLIPTokenizer,
  BERTTokenizer,
  RegexTokenizer,
  Sequential,
  MaskTransform,
  // Audio transforms.
  Spectrogram,
  GriffinLim,
  AmplitudeToDB,
  MelScale,
  InverseMelScale,
  MelSpectrogram,
  MFCC,
  MuLawEncoding,
  MuLawDecoding,
  Resample,
  ComplexNorm,
  TimeStretch,
  Fade,
  FrequencyMasking,
  TimeMasking,
  SlidingWindowCmn,
  Vad,
  // Reached only through VeltoRynClient.load_benchmark.
  Benchmarks,
  BenchmarkResult,
  Count
};

inline constexpr int kClassCount = static_cast<int>(ClassId::Count);

enum class ClassGroup { Core, Vision, Text, Audio };

struct CatalogueEntry {
  ClassId id;
  const char* name;            // Python class name ("ToTensor" for both ToTensor classes)
  const char* text_signature;  // "(base_url, login_id, passwd)", or nullptr without a constructor
  const char* doc;             // doc text after the signature block, UTF-8, "" when empty
  ClassGroup group;
  bool thread_bound;  // objects usable only on the thread that made them
  bool registered;    // false only for Benchmarks and BenchmarkResult
};

// Throws InternalFault for an id outside the catalogue (such as Count).
const CatalogueEntry& catalogue_entry(ClassId id);

// "velto_ryn::transforms::{text|audio|vision}::<Class>" for thread-bound
// classes, "" for every other class.
std::string type_path(ClassId id);

// The composed class doc: without a signature the doc itself, with one
// "{name}{signature}\n--\n\n{doc}". A nullptr doc counts as empty.
// Throws Error(ValueError, "class doc cannot contain nul bytes") if the
// result would contain a NUL byte.
std::string build_class_doc(const char* name, const char* doc,
                            const char* text_signature);

// The same for texts that carry their own length, where an embedded NUL can
// occur; tp_doc is a C string, so a NUL would silently cut the doc short.
std::string build_class_doc(std::string_view name, std::string_view doc,
                            std::optional<std::string_view> text_signature);

}  // namespace velto
