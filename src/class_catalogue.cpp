// The class catalogue: every Python class of the module, in registration
// order, with its name, constructor signature and doc text. A row made with
// declared<V> names the value type whose `python_class()` declares the
// class's members; a plain row is a class whose behaviour comes later (it
// exists with its name, doc and signature only).
#include "benchmarks/benchmark_records.h"
#include "benchmarks/benchmarks.h"
#include "benchmarks/verifications.h"
#include "binding/bindings.h"
#include "binding/catalogue.h"
#include "client/client.h"
#include "client/user.h"
#include "datasets/dataset_item.h"
#include "datasets/dataset_records.h"
#include "datasets/entity_records.h"
#include "datasets/job_snapshots.h"
#include "datasets/loading/dataloader_helper.h"
#include "datasets/loading/velto_dataloader.h"
#include "datasets/loading/velto_dataset.h"
#include "datasets/request_records.h"
#include "transforms/audio.h"
#include "transforms/text.h"
#include "transforms/vision.h"
#include "transforms/vision_random.h"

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

// Each doc constant is the doc of one row below. class_doc in the type builder composes it with
// the row's name and signature, and the result becomes the class's doc text.
constexpr const char kVeltoDatasetDoc[] =
    "Framework-agnostic in-memory dataset for Velto datasets.\n"
    "\n"
    "This dataset keeps the original `entity_id` for every sample and exposes\n"
    "a PyTorch-style `__len__`/`__getitem__` interface so it can be wrapped by\n"
    "different loaders (Velto, PyTorch, TensorFlow via generators, etc.).";

// The epoch rule stated here is one fresh pass per iter() call, reshuffled only when shuffle is
// true, and StopIteration as the only end signal. The loader's code has to keep to what this text
// promises.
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

// As in every constant here, each line but the last ends in an explicit \n, so the composed doc
// gets no trailing newline from this text.
constexpr const char kDataLoaderHelperDoc[] =
    "Utility helpers for framework adapters.\n"
    "\n"
    "Keeps the framework-specific logic outside the native dataset core, so the\n"
    "PyTorch and TensorFlow internals are not duplicated here.";

constexpr const char kNewDatasetDoc[] =
    "Mirrors the data service `NewDataset` model. Use snake_case attributes in Python; the client\n"
    "sends camelCase JSON to the API.";

// A None dataset_short_info leaves the blurb unchanged, which matches the None default given to it
// in the row's signature.
constexpr const char kUpdateDatasetRequestDoc[] =
    "Mirrors `UpdateDatasetRequest` for `PUT .../datasets/{dataset_id}`.\n"
    "\n"
    "Omit `dataset_short_info` (`None`) to leave the existing blurb unchanged (Velto ≥ 2.13).";

// split is named here and is also the last keyword of the row's signature, with default None.
constexpr const char kNewDatasetEntityDoc[] =
    "Mirrors `NewDatasetEntity`. `ds_entity_info` and optional `files_category` are Python dicts.\n"
    "\n"
    "Optional `split` is merged into `dsEntityInfo.split` on serialize (`train`/`validation`/`test`).";

// Unlike NewDatasetEntity, remark comes first and has no default in the signature, in line with
// this doc's statement that the service requires it.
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

// This doc names two call forms, a sample dict or a bare image or tensor. The row's signature
// takes only the list of transforms.
constexpr const char kComposeDoc[] =
    "A torchvision-like `Compose` transform.\n"
    "\n"
    "It can be used as a dataset `transform` callable:\n"
    "- If called with a sample dict, it will pass that dict through all transforms.\n"
    "- If called with an image/tensor, it will pass that object through all transforms.";

// This row's signature is "()", an empty argument list, unlike the null signature of rows such as
// User, which passes no signature text at all.
constexpr const char kLoadImageDoc[] =
    "Load an image for a sample dict and store it under `sample[\"image\"]`.\n"
    "\n"
    "- If input is a dict: reads the first file in `sample[\"files\"]`.\n"
    "- If input is a string path: loads it.\n"
    "- If input is already a PIL image: returns it unchanged.";

// The signature order is height then width, the same (height, width) order used by this doc and by
// CenterCrop and RandomCrop.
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

// This reads and writes sample["tensor"], the key the vision ToTensor doc says it writes. In a
// Compose over sample dicts, ToTensor therefore has to come before Normalize.
constexpr const char kNormalizeDoc[] =
    "Normalize a torch tensor with per-channel mean/std (CHW).\n"
    "\n"
    "- If input is a sample dict, it reads `sample[\"tensor\"]` and writes it back.\n"
    "- If input is a tensor, returns the normalized tensor.";

using enum ClassGroup;

// Rows are in registration order. The optional fourth field is the class group, and the later
// fields (kBound, kFree, kUnregistered) pass through as they stand. Two rows are both named
// "ToTensor", one in Vision and one in Text. The type builder keys its cells by row address, so
// each gets its own type and doc.
constexpr ClassRow kCatalogue[] = {
    // Core classes.
    declared<ClientValue>({"VeltoRynClient", "(base_url, login_id, passwd)", kVeltoRynClientDoc}),
    declared<User>({"User", nullptr, "User entity exposed to Python."}),
    declared<UserTypeDetails>({"UserTypeDetails", nullptr, ""}),
    declared<OrgDetails>({"OrgDetails", nullptr, "Organization summary embedded in user profile responses."}),
    declared<BenchmarkVerification>({"BenchmarkVerification", "(server_url, benchmark_id, path)", ""}),
    declared<VeltoDataset>({"VeltoDataset", "(items, transform=None, target_transform=None, transform_input_mode=None)",
                            kVeltoDatasetDoc}),
    declared<VeltoDataLoader>(
        {"VeltoDataLoader", "(dataset, batch_size=32, shuffle=True, drop_last=False)", kVeltoDataLoaderDoc}),
    declared<DataLoaderHelper>({"DataLoaderHelper", nullptr, kDataLoaderHelperDoc}),
    declared<Dataset>({"Dataset", nullptr, "Dataset model exposed to Python."}),
    declared<DatasetVersionDetails>({"DatasetVersionDetails", nullptr, ""}),
    declared<DatasetDownloadDetails>({"DatasetDownloadDetails", nullptr, ""}),
    declared<DatasetItem>({"DatasetItem", nullptr, ""}),
    declared<ItemFile>({"ItemFile", nullptr, ""}),
    declared<DatasetLabel>({"DatasetLabel", nullptr, "A single dataset label record returned by the labels endpoint."}),
    declared<NewDataset>(
        {"NewDataset",
         "(dataset_name, dataset_type, dataset_short_info, dataset_tags, user_id=0, dataset_verification_type=1)",
         kNewDatasetDoc}),
    declared<UpdateDatasetRequest>(
        {"UpdateDatasetRequest",
         "(dataset_name=None, dataset_status=None, remark=None, dataset_verification_type=None, "
         "dataset_short_info=None)",
         kUpdateDatasetRequestDoc}),
    declared<NewDatasetEntity>(
        {"NewDatasetEntity",
         "(ds_entity_name, collected_on, labeling_algo, ds_entity_info, dataset_id=0, user_id=0, "
         "entity_source=None, location_id=None, files_category=None, split=None)",
         kNewDatasetEntityDoc}),
    declared<UpdateDatasetEntity>(
        {"UpdateDatasetEntity",
         "(remark, ds_entity_name=None, entity_source=None, collected_on=None, labeling_algo=None, "
         "ds_entity_info=None, location_id=None, ds_entity_status=None, files_category=None, version_id=0, "
         "update_latest_entity=False, split=None)",
         kUpdateDatasetEntityDoc}),
    declared<UpdateDatasetLabel>({"UpdateDatasetLabel", "(label_id, label)",
                                  "Request body for `PUT /datasets/labels/{dataset_id}` — rename a label."}),
    declared<DeleteDatasetEntities>(
        {"DeleteDatasetEntities", "(dataset_entity_ids, remark, version_id=None)",
         "Request body for `DELETE /datasets/datasetEntities` — bulk soft-delete entities."}),
    declared<NewDatasetVersion>({"NewDatasetVersion",
                                 "(version_availability=1, version_type=None, version_remark=None)",
                                 "Request body for `POST /datasets/versions/new/{dataset_id}`."}),
    declared<BulkUploadJob>({"BulkUploadJob", nullptr, kBulkUploadJobDoc}),
    declared<BulkMutationJob>({"BulkMutationJob", nullptr, kBulkMutationJobDoc}),
    declared<VersionBuildJob>(
        {"VersionBuildJob", nullptr,
         "Snapshot of a dataset version archive build job (`GET …/versions/build-jobs/{jobId}`)."}),

    // Vision transforms.
    declared<Compose>({"Compose", "(transforms)", kComposeDoc, Vision}),
    declared<LoadImage>({"LoadImage", "()", kLoadImageDoc, Vision}),
    declared<Resize>({"Resize", "(height, width)", kResizeDoc, Vision}),
    declared<CenterCrop>({"CenterCrop", "(height, width)", "Center crop a PIL image to `(height, width)`.", Vision}),
    declared<VisionToTensor>({"ToTensor", "()", kVisionToTensorDoc, Vision}),
    declared<Normalize>({"Normalize", "(mean, std)", kNormalizeDoc, Vision}),
    declared<RandomFlip<FlipAxis::Horizontal>>({"RandomHorizontalFlip", "(p=0.5, seed=None)",
                                                "Randomly flip a PIL image horizontally with probability `p`.", Vision,
                                                kBound}),
    declared<RandomFlip<FlipAxis::Vertical>>({"RandomVerticalFlip", "(p=0.5, seed=None)",
                                              "Randomly flip a PIL image vertically with probability `p`.", Vision,
                                              kBound}),
    declared<RandomCrop>({"RandomCrop", "(height, width, seed=None)", "Randomly crop a PIL image to `(height, width)`.",
                          Vision, kBound}),

    // Text transforms.
    declared<TextTransform<"SentencePieceTokenizer">>({"SentencePieceTokenizer", "(sp_model_path)", "", Text, kBound}),
    declared<TextTransform<"VocabTransform">>({"VocabTransform", "(vocab)", "", Text, kBound}),
    declared<TextTransform<"ToTensor">>({"ToTensor", "(padding_value=None, dtype=None)", "", Text, kBound}),
    declared<TextTransform<"LabelToIndex">>(
        {"LabelToIndex", "(label_names=None, label_path=None, sort_names=False)", "", Text, kBound}),
    declared<TextTransform<"Truncate">>({"Truncate", "(max_seq_len)", "", Text, kBound}),
    declared<TextTransform<"AddToken">>({"AddToken", "(token, begin=True)", "", Text, kBound}),
    declared<TextTransform<"PadTransform">>({"PadTransform", "(max_length, pad_value)", "", Text, kBound}),
    declared<TextTransform<"StrToIntTransform">>({"StrToIntTransform", "()", "", Text, kBound}),
    declared<TextTransform<"GPT2BPETokenizer">>(
        {"GPT2BPETokenizer", "(encoder_json_path, vocab_bpe_path, return_tokens=False)", "", Text, kBound}),
    declared<TextTransform<"CharBPETokenizer">>(
        {"CharBPETokenizer",
         "(bpe_encoder_path, bpe_merges_path, return_tokens=False, unk_token=None, suffix=None, special_tokens=None)",
         "", Text, kBound}),
    declared<TextTransform<"CLIPTokenizer">>(
        {"CLIPTokenizer", "(merges_path, encoder_json_path=None, num_merges=None, return_tokens=False)", "", Text,
         kBound}),
    declared<TextTransform<"BERTTokenizer">>(
        {"BERTTokenizer", "(vocab_path, do_lower_case=True, strip_accents=None, return_tokens=False, never_split=None)",
         "", Text, kBound}),
    declared<TextTransform<"RegexTokenizer">>({"RegexTokenizer", "(patterns_list)", "", Text, kBound}),
    declared<TextTransform<"Sequential">>({"Sequential", "(transforms)", "", Text, kBound}),
    declared<TextTransform<"MaskTransform">>(
        {"MaskTransform", "(vocab_len, mask_idx, bos_idx, pad_idx, mask_bos=False, mask_prob=0.15)", "", Text, kBound}),

    // Audio transforms.
    declared<AudioTransform<"Spectrogram">>(
        {"Spectrogram",
         "(n_fft=400, win_length=None, hop_length=None, pad=0, window_fn=None, power=2.0, normalized=False, "
         "wkwargs=None)",
         "", Audio, kBound}),
    declared<AudioTransform<"GriffinLim">>(
        {"GriffinLim",
         "(n_fft=400, n_iter=32, win_length=None, hop_length=None, window_fn=None, power=2.0, normalized=False, "
         "wkwargs=None, momentum=0.99, length=None, rand_init=True)",
         "", Audio, kBound}),
    declared<AudioTransform<"AmplitudeToDB">>({"AmplitudeToDB", "(stype=None, top_db=None)", "", Audio, kBound}),
    declared<AudioTransform<"MelScale">>(
        {"MelScale", "(n_mels=128, sample_rate=16000, f_min=0.0, f_max=None, n_stft=None)", "", Audio, kBound}),
    declared<AudioTransform<"InverseMelScale">>(
        {"InverseMelScale",
         "(n_stft, n_mels=128, sample_rate=16000, f_min=0.0, f_max=None, max_iter=100000, tolerance_loss=1e-5, "
         "tolerance_change=1e-8, sgdargs=None)",
         "", Audio, kBound}),
    declared<AudioTransform<"MelSpectrogram">>(
        {"MelSpectrogram",
         "(sample_rate=16000, n_fft=400, win_length=None, hop_length=None, f_min=0.0, f_max=None, pad=0, "
         "n_mels=128, window_fn=None, power=2.0, normalized=False, wkwargs=None)",
         "", Audio, kBound}),
    declared<AudioTransform<"MFCC">>(
        {"MFCC", "(sample_rate=16000, n_mfcc=40, dct_type=2, norm=None, log_mels=False, melkwargs=None)", "", Audio,
         kBound}),
    declared<AudioTransform<"MuLawEncoding">>({"MuLawEncoding", "(quantization_channels=256)", "", Audio, kBound}),
    declared<AudioTransform<"MuLawDecoding">>({"MuLawDecoding", "(quantization_channels=256)", "", Audio, kBound}),
    declared<AudioTransform<"Resample">>(
        {"Resample", "(orig_freq=16000, new_freq=16000, resampling_method=None)", "", Audio, kBound}),
    declared<AudioTransform<"ComplexNorm">>({"ComplexNorm", "(power=1.0)", "", Audio, kBound}),
    declared<AudioTransform<"TimeStretch">>(
        {"TimeStretch", "(hop_length=None, n_freq=201, fixed_rate=None)", "", Audio, kBound}),
    declared<AudioTransform<"Fade">>({"Fade", "(fade_in_len=0, fade_out_len=0, fade_shape=None)", "", Audio, kBound}),
    declared<AudioTransform<"FrequencyMasking">>(
        {"FrequencyMasking", "(freq_mask_param, iid_masks=False)", "", Audio, kBound}),
    declared<AudioTransform<"TimeMasking">>({"TimeMasking", "(time_mask_param, iid_masks=False)", "", Audio, kBound}),
    declared<AudioTransform<"SlidingWindowCmn">>(
        {"SlidingWindowCmn", "(cmn_window=600, min_cmn_window=100, center=False, norm_vars=False)", "", Audio, kBound}),
    declared<AudioTransform<"Vad">>(
        {"Vad",
         "(sample_rate, trigger_level=7.0, trigger_time=0.25, search_time=1.0, allowed_gap=0.25, "
         "pre_trigger_time=0.0, boot_time=0.35, noise_up_time=0.1, noise_down_time=0.01, "
         "noise_reduction_amount=1.35, measure_freq=20.0, measure_duration=None, measure_smooth_time=0.4, "
         "hp_filter_freq=50.0, lp_filter_freq=6000.0, hp_lifter_freq=150.0, lp_lifter_freq=2000.0)",
         "", Audio, kBound}),

    // Never registered; objects come only from the module itself.
    declared<Benchmarks>(
        {"Benchmarks", nullptr, "Benchmarks client with optional default benchmark_id", Core, kFree, kUnregistered}),
    declared<BenchmarkResult>({"BenchmarkResult", nullptr, "", Core, kFree, kUnregistered}),
};

}  // namespace

// The array is constant with static storage, so each row's address stays fixed for the process;
// the type builder's cells and doc cache are keyed by those addresses.
std::span<const ClassRow> class_catalogue() { return kCatalogue; }

}  // namespace velto
