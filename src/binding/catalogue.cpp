#include "binding/catalogue.h"

#include "core/error.h"
#include "core/strfmt.h"

namespace velto {

namespace {

// Doc texts longer than one sentence. Each line of a doc is one literal, so
// the line breaks are visible and nothing hides at a line end.

constexpr const char kVeltoRynClientDoc[] =
    "HTTP client for authentication and API calls to the Velto-Ryn framework.\n"
    "\n"
    "# Python Example\n"
    "\n"
    "```python\n"
    "from velto_ryn import VeltoRynClient\n"
    "\n"
    "client = VeltoRynClient(\"https://api.example.com\", \"user@example.com\", \"secret\")\n"
    "response = client.connect()\n"
    "token = response['token']\n"
    "\n"
    "data = client.make_request(\"GET\", \"/api/v2/datasets\", None, token)\n"
    "```";

constexpr const char kVeltoDatasetDoc[] =
    "Framework-agnostic in-memory dataset for Velto datasets.\n"
    "\n"
    "This dataset keeps the original `entity_id` for every sample and exposes\n"
    "a PyTorch-style `__len__`/`__getitem__` interface so it can be wrapped by\n"
    "different loaders (Velto, PyTorch, TensorFlow via generators, etc.).";

constexpr const char kVeltoDataLoaderDoc[] =
    "Iterable batch loader for [`VeltoDataset`].\n"
    "\n"
    "Epoch semantics match the usual PyTorch pattern: every `iter(loader)` (including each\n"
    "`for batch in loader:` loop) starts a fresh epoch with `position` reset and, if\n"
    "`shuffle` is true, a new random permutation. Exhaustion is signaled with\n"
    "`StopIteration` only; there is no hidden reshuffle at the end of `__next__`.\n"
    "\n"
    "Each sample in a batch is the same dict as `VeltoDataset.__getitem__` (including\n"
    "`entity_id`), so feedback tracing stays correct regardless of shuffle order.";

constexpr const char kDataLoaderHelperDoc[] =
    "Utility helpers for framework adapters.\n"
    "\n"
    "Keeps the framework-specific logic outside the native dataset core, so the\n"
    "PyTorch and TensorFlow internals are not duplicated here.";

constexpr const char kNewDatasetDoc[] =
    "Mirrors the data service `NewDataset` model. Use snake_case attributes in Python; the client\n"
    "sends camelCase JSON to the API.";

constexpr const char kUpdateDatasetRequestDoc[] =
    "Mirrors `UpdateDatasetRequest` for `PUT .../datasets/{dataset_id}`.\n"
    "\n"
    "Omit `dataset_short_info` (`None`) to leave the existing blurb unchanged (Velto ≥ 2.13).";

constexpr const char kNewDatasetEntityDoc[] =
    "Mirrors `NewDatasetEntity`. `ds_entity_info` and optional `files_category` are Python dicts.\n"
    "\n"
    "Optional `split` is merged into `dsEntityInfo.split` on serialize (`train`/`validation`/`test`).";

constexpr const char kUpdateDatasetEntityDoc[] =
    "Mirrors `UpdateDatasetEntity` for entity updates. `remark` is required by the service.\n"
    "\n"
    "Optional `split` is merged into `dsEntityInfo.split` on serialize.";

constexpr const char kBulkUploadJobDoc[] =
    "Snapshot of a bulk-upload job (`GET …/bulk/jobs/{jobId}`).\n"
    "\n"
    "Use [`BulkUploadJob::percent`], [`BulkUploadJob::is_terminal`], and\n"
    "[`BulkUploadJob::status`] to drive progress UIs (same fields as the React panel).";

constexpr const char kBulkMutationJobDoc[] =
    "Snapshot of a bulk-mutation job (`GET …/bulk-mutation/jobs/{jobId}`).\n"
    "\n"
    "Covers self-verify, auto-verify, mark-labeled, delete, recover, delete-files (Velto ≥ 2.11).";

constexpr const char kComposeDoc[] =
    "A torchvision-like `Compose` transform.\n"
    "\n"
    "It can be used as a dataset `transform` callable:\n"
    "- If called with a sample dict, it will pass that dict through all transforms.\n"
    "- If called with an image/tensor, it will pass that object through all transforms.";

constexpr const char kLoadImageDoc[] =
    "Load an image for a sample dict and store it under `sample[\"image\"]`.\n"
    "\n"
    "- If input is a dict: reads the first file in `sample[\"files\"]`.\n"
    "- If input is a string path: loads it.\n"
    "- If input is already a PIL image: returns it unchanged.";

constexpr const char kResizeDoc[] =
    "Resize a PIL image to a given `(height, width)`.\n"
    "\n"
    "If called with a sample dict, it reads/writes `sample[\"image\"]`.";

// The backslashes are part of the text (a math-markup span), not escapes.
constexpr const char kVisionToTensorDoc[] =
    "Convert a PIL image to a float32 torch tensor in CHW layout, scaled to \\([0, 1]\\).\n"
    "\n"
    "- If input is a sample dict, it reads `sample[\"image\"]` and writes `sample[\"tensor\"]`.\n"
    "- If input is a PIL image, returns a tensor.";

constexpr const char kNormalizeDoc[] =
    "Normalize a torch tensor with per-channel mean/std (CHW).\n"
    "\n"
    "- If input is a sample dict, it reads `sample[\"tensor\"]` and writes it back.\n"
    "- If input is a tensor, returns the normalized tensor.";

using enum ClassId;
using enum ClassGroup;

constexpr bool kBound = true;
constexpr bool kFree = false;
constexpr bool kRegistered = true;
constexpr bool kUnregistered = false;

constexpr CatalogueEntry kCatalogue[] = {
    // Core classes.
    {VeltoRynClient, "VeltoRynClient", "(base_url, login_id, passwd)",
     kVeltoRynClientDoc, Core, kFree, kRegistered},
    {User, "User", nullptr, "User entity exposed to Python.", Core, kFree,
     kRegistered},
    {UserTypeDetails, "UserTypeDetails", nullptr, "", Core, kFree, kRegistered},
    {OrgDetails, "OrgDetails", nullptr,
     "Organization summary embedded in user profile responses.", Core, kFree,
     kRegistered},
    {BenchmarkVerification, "BenchmarkVerification",
     "(server_url, benchmark_id, path)", "", Core, kFree, kRegistered},
    {VeltoDataset, "VeltoDataset",
     "(items, transform=None, target_transform=None, transform_input_mode=None)",
     kVeltoDatasetDoc, Core, kFree, kRegistered},
    {VeltoDataLoader, "VeltoDataLoader",
     "(dataset, batch_size=32, shuffle=True, drop_last=False)",
     kVeltoDataLoaderDoc, Core, kFree, kRegistered},
    {DataLoaderHelper, "DataLoaderHelper", nullptr, kDataLoaderHelperDoc, Core,
     kFree, kRegistered},
    {Dataset, "Dataset", nullptr, "Dataset model exposed to Python.", Core,
     kFree, kRegistered},
    {DatasetVersionDetails, "DatasetVersionDetails", nullptr, "", Core, kFree,
     kRegistered},
    {DatasetDownloadDetails, "DatasetDownloadDetails", nullptr, "", Core, kFree,
     kRegistered},
    {DatasetItem, "DatasetItem", nullptr, "", Core, kFree, kRegistered},
    {ItemFile, "ItemFile", nullptr, "", Core, kFree, kRegistered},
    {DatasetLabel, "DatasetLabel", nullptr,
     "A single dataset label record returned by the labels endpoint.", Core,
     kFree, kRegistered},
    {NewDataset, "NewDataset",
     "(dataset_name, dataset_type, dataset_short_info, dataset_tags, "
     "user_id=0, dataset_verification_type=1)",
     kNewDatasetDoc, Core, kFree, kRegistered},
    {UpdateDatasetRequest, "UpdateDatasetRequest",
     "(dataset_name=None, dataset_status=None, remark=None, "
     "dataset_verification_type=None, dataset_short_info=None)",
     kUpdateDatasetRequestDoc, Core, kFree, kRegistered},
    {NewDatasetEntity, "NewDatasetEntity",
     "(ds_entity_name, collected_on, labeling_algo, ds_entity_info, "
     "dataset_id=0, user_id=0, entity_source=None, location_id=None, "
     "files_category=None, split=None)",
     kNewDatasetEntityDoc, Core, kFree, kRegistered},
    {UpdateDatasetEntity, "UpdateDatasetEntity",
     "(remark, ds_entity_name=None, entity_source=None, collected_on=None, "
     "labeling_algo=None, ds_entity_info=None, location_id=None, "
     "ds_entity_status=None, files_category=None, version_id=0, "
     "update_latest_entity=False, split=None)",
     kUpdateDatasetEntityDoc, Core, kFree, kRegistered},
    {UpdateDatasetLabel, "UpdateDatasetLabel", "(label_id, label)",
     "Request body for `PUT /datasets/labels/{dataset_id}` — rename a label.",
     Core, kFree, kRegistered},
    {DeleteDatasetEntities, "DeleteDatasetEntities",
     "(dataset_entity_ids, remark, version_id=None)",
     "Request body for `DELETE /datasets/datasetEntities` — bulk soft-delete "
     "entities.",
     Core, kFree, kRegistered},
    {NewDatasetVersion, "NewDatasetVersion",
     "(version_availability=1, version_type=None, version_remark=None)",
     "Request body for `POST /datasets/versions/new/{dataset_id}`.", Core,
     kFree, kRegistered},
    {BulkUploadJob, "BulkUploadJob", nullptr, kBulkUploadJobDoc, Core, kFree,
     kRegistered},
    {BulkMutationJob, "BulkMutationJob", nullptr, kBulkMutationJobDoc, Core,
     kFree, kRegistered},
    {VersionBuildJob, "VersionBuildJob", nullptr,
     "Snapshot of a dataset version archive build job "
     "(`GET …/versions/build-jobs/{jobId}`).",
     Core, kFree, kRegistered},

    // Vision transforms.
    {Compose, "Compose", "(transforms)", kComposeDoc, Vision, kFree,
     kRegistered},
    {LoadImage, "LoadImage", "()", kLoadImageDoc, Vision, kFree, kRegistered},
    {Resize, "Resize", "(height, width)", kResizeDoc, Vision, kFree,
     kRegistered},
    {CenterCrop, "CenterCrop", "(height, width)",
     "Center crop a PIL image to `(height, width)`.", Vision, kFree,
     kRegistered},
    {VisionToTensor, "ToTensor", "()", kVisionToTensorDoc, Vision, kFree,
     kRegistered},
    {Normalize, "Normalize", "(mean, std)", kNormalizeDoc, Vision, kFree,
     kRegistered},
    {RandomHorizontalFlip, "RandomHorizontalFlip", "(p=0.5, seed=None)",
     "Randomly flip a PIL image horizontally with probability `p`.", Vision,
     kBound, kRegistered},
    {RandomVerticalFlip, "RandomVerticalFlip", "(p=0.5, seed=None)",
     "Randomly flip a PIL image vertically with probability `p`.", Vision,
     kBound, kRegistered},
    {RandomCrop, "RandomCrop", "(height, width, seed=None)",
     "Randomly crop a PIL image to `(height, width)`.", Vision, kBound,
     kRegistered},

    // Text transforms.
    {SentencePieceTokenizer, "SentencePieceTokenizer", "(sp_model_path)", "",
     Text, kBound, kRegistered},
    {VocabTransform, "VocabTransform", "(vocab)", "", Text, kBound,
     kRegistered},
    {TextToTensor, "ToTensor", "(padding_value=None, dtype=None)", "", Text,
     kBound, kRegistered},
    {LabelToIndex, "LabelToIndex",
     "(label_names=None, label_path=None, sort_names=False)", "", Text, kBound,
     kRegistered},
    {Truncate, "Truncate", "(max_seq_len)", "", Text, kBound, kRegistered},
    {AddToken, "AddToken", "(token, begin=True)", "", Text, kBound,
     kRegistered},
    {PadTransform, "PadTransform", "(max_length, pad_value)", "", Text, kBound,
     kRegistered},
    {StrToIntTransform, "StrToIntTransform", "()", "", Text, kBound,
     kRegistered},
    {GPT2BPETokenizer, "GPT2BPETokenizer",
     "(encoder_json_path, vocab_bpe_path, return_tokens=False)", "", Text,
     kBound, kRegistered},
    {CharBPETokenizer, "CharBPETokenizer",
     "(bpe_encoder_path, bpe_merges_path, return_tokens=False, "
     "unk_token=None, suffix=None, special_tokens=None)",
     "", Text, kBound, kRegistered},
    {CLIPTokenizer, "CLIPTokenizer",
     "(merges_path, encoder_json_path=None, num_merges=None, "
     "return_tokens=False)",
     "", Text, kBound, kRegistered},
    {BERTTokenizer, "BERTTokenizer",
     "(vocab_path, do_lower_case=True, strip_accents=None, "
     "return_tokens=False, never_split=None)",
     "", Text, kBound, kRegistered},
    {RegexTokenizer, "RegexTokenizer", "(patterns_list)", "", Text, kBound,
     kRegistered},
    {Sequential, "Sequential", "(transforms)", "", Text, kBound, kRegistered},
    {MaskTransform, "MaskTransform",
     "(vocab_len, mask_idx, bos_idx, pad_idx, mask_bos=False, "
     "mask_prob=0.15)",
     "", Text, kBound, kRegistered},

    // Audio transforms.
    {Spectrogram, "Spectrogram",
     "(n_fft=400, win_length=None, hop_length=None, pad=0, window_fn=None, "
     "power=2.0, normalized=False, wkwargs=None)",
     "", Audio, kBound, kRegistered},
    {GriffinLim, "GriffinLim",
     "(n_fft=400, n_iter=32, win_length=None, hop_length=None, "
     "window_fn=None, power=2.0, normalized=False, wkwargs=None, "
     "momentum=0.99, length=None, rand_init=True)",
     "", Audio, kBound, kRegistered},
    {AmplitudeToDB, "AmplitudeToDB", "(stype=None, top_db=None)", "", Audio,
     kBound, kRegistered},
    {MelScale, "MelScale",
     "(n_mels=128, sample_rate=16000, f_min=0.0, f_max=None, n_stft=None)", "",
     Audio, kBound, kRegistered},
    {InverseMelScale, "InverseMelScale",
     "(n_stft, n_mels=128, sample_rate=16000, f_min=0.0, f_max=None, "
     "max_iter=100000, tolerance_loss=1e-5, tolerance_change=1e-8, "
     "sgdargs=None)",
     "", Audio, kBound, kRegistered},
    {MelSpectrogram, "MelSpectrogram",
     "(sample_rate=16000, n_fft=400, win_length=None, hop_length=None, "
     "f_min=0.0, f_max=None, pad=0, n_mels=128, window_fn=None, power=2.0, "
     "normalized=False, wkwargs=None)",
     "", Audio, kBound, kRegistered},
    {MFCC, "MFCC",
     "(sample_rate=16000, n_mfcc=40, dct_type=2, norm=None, log_mels=False, "
     "melkwargs=None)",
     "", Audio, kBound, kRegistered},
    {MuLawEncoding, "MuLawEncoding", "(quantization_channels=256)", "", Audio,
     kBound, kRegistered},
    {MuLawDecoding, "MuLawDecoding", "(quantization_channels=256)", "", Audio,
     kBound, kRegistered},
    {Resample, "Resample",
     "(orig_freq=16000, new_freq=16000, resampling_method=None)", "", Audio,
     kBound, kRegistered},
    {ComplexNorm, "ComplexNorm", "(power=1.0)", "", Audio, kBound,
     kRegistered},
    {TimeStretch, "TimeStretch",
     "(hop_length=None, n_freq=201, fixed_rate=None)", "", Audio, kBound,
     kRegistered},
    {Fade, "Fade", "(fade_in_len=0, fade_out_len=0, fade_shape=None)", "",
     Audio, kBound, kRegistered},
    {FrequencyMasking, "FrequencyMasking", "(freq_mask_param, iid_masks=False)",
     "", Audio, kBound, kRegistered},
    {TimeMasking, "TimeMasking", "(time_mask_param, iid_masks=False)", "",
     Audio, kBound, kRegistered},
    {SlidingWindowCmn, "SlidingWindowCmn",
     "(cmn_window=600, min_cmn_window=100, center=False, norm_vars=False)", "",
     Audio, kBound, kRegistered},
    {Vad, "Vad",
     "(sample_rate, trigger_level=7.0, trigger_time=0.25, search_time=1.0, "
     "allowed_gap=0.25, pre_trigger_time=0.0, boot_time=0.35, "
     "noise_up_time=0.1, noise_down_time=0.01, noise_reduction_amount=1.35, "
     "measure_freq=20.0, measure_duration=None, measure_smooth_time=0.4, "
     "hp_filter_freq=50.0, lp_filter_freq=6000.0, hp_lifter_freq=150.0, "
     "lp_lifter_freq=2000.0)",
     "", Audio, kBound, kRegistered},

    // Never registered; objects come only from the module itself.
    {Benchmarks, "Benchmarks", nullptr,
     "Benchmarks client with optional default benchmark_id", Core, kFree,
     kUnregistered},
    {BenchmarkResult, "BenchmarkResult", nullptr, "", Core, kFree,
     kUnregistered},
};

// catalogue_entry indexes the table by id, so the rows must stay in enum
// order; these checks turn a misplaced row into a build failure.
constexpr bool rows_follow_enum_order() {
  int index = 0;
  for (const CatalogueEntry& entry : kCatalogue) {
    if (static_cast<int>(entry.id) != index++) return false;
  }
  return index == kClassCount;
}
static_assert(rows_follow_enum_order());

// type_path names a group folder under transforms, which core classes lack.
constexpr bool no_core_class_is_thread_bound() {
  for (const CatalogueEntry& entry : kCatalogue) {
    if (entry.group == ClassGroup::Core && entry.thread_bound) return false;
  }
  return true;
}
static_assert(no_core_class_is_thread_bound());

}  // namespace

const CatalogueEntry& catalogue_entry(ClassId id) {
  const int index = static_cast<int>(id);
  if (index < 0 || index >= kClassCount) {
    throw_internal_fault(strfmt("no catalogue entry for class id {}", index));
  }
  return kCatalogue[index];
}

std::string type_path(ClassId id) {
  const CatalogueEntry& entry = catalogue_entry(id);
  if (!entry.thread_bound) return {};
  const char* group = "";
  switch (entry.group) {
    case ClassGroup::Vision:
      group = "vision";
      break;
    case ClassGroup::Text:
      group = "text";
      break;
    case ClassGroup::Audio:
      group = "audio";
      break;
    case ClassGroup::Core:
      // Ruled out for the table by a static_assert above.
      throw_internal_fault(
          strfmt("core class {} cannot be thread-bound", entry.name));
  }
  return strfmt("velto_ryn::transforms::{}::{}", group, entry.name);
}

std::string build_class_doc(std::string_view name, std::string_view doc,
                            std::optional<std::string_view> text_signature) {
  std::string composed;
  if (text_signature) {
    composed.reserve(name.size() + text_signature->size() + 5 + doc.size());
    composed.append(name);
    composed.append(*text_signature);
    composed.append("\n--\n\n");
    composed.append(doc);
  } else {
    composed.assign(doc);
  }
  if (composed.find('\0') != std::string::npos) {
    throw_value_error("class doc cannot contain nul bytes");
  }
  return composed;
}

std::string build_class_doc(const char* name, const char* doc,
                            const char* text_signature) {
  std::optional<std::string_view> signature;
  if (text_signature != nullptr) signature = text_signature;
  return build_class_doc(std::string_view(name ? name : ""),
                         std::string_view(doc ? doc : ""), signature);
}

}  // namespace velto
