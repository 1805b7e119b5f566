#include "binding/catalogue.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/error.h"
#include "test_fixtures.h"

namespace velto {
namespace {

using namespace std::string_literals;

const CatalogueEntry& entry_at(int index) {
  return catalogue_entry(static_cast<ClassId>(index));
}

std::string composed_doc(ClassId id) {
  const CatalogueEntry& e = catalogue_entry(id);
  return build_class_doc(e.name, e.doc, e.text_signature);
}

TEST(Catalogue, CountsOfSignaturesThreadBindingAndRegistration) {
  int with_signature = 0, without_signature = 0, thread_bound = 0,
      registered = 0;
  for (int i = 0; i < kClassCount; ++i) {
    const CatalogueEntry& e = entry_at(i);
    (e.text_signature ? with_signature : without_signature)++;
    thread_bound += e.thread_bound;
    registered += e.registered;
  }
  EXPECT_EQ(kClassCount, 67);
  EXPECT_EQ(with_signature, 52);
  EXPECT_EQ(without_signature, 15);
  EXPECT_EQ(thread_bound, 35);
  EXPECT_EQ(registered, 65);
}

TEST(Catalogue, GroupsHoldTheirTransformsAndTheirThreadBoundCounts) {
  int group_size[4] = {}, bound_in_group[4] = {};
  for (int i = 0; i < kClassCount; ++i) {
    const CatalogueEntry& e = entry_at(i);
    group_size[static_cast<int>(e.group)]++;
    bound_in_group[static_cast<int>(e.group)] += e.thread_bound;
  }
  const int core = static_cast<int>(ClassGroup::Core);
  const int vision = static_cast<int>(ClassGroup::Vision);
  const int text = static_cast<int>(ClassGroup::Text);
  const int audio = static_cast<int>(ClassGroup::Audio);
  EXPECT_EQ(group_size[core], 26);  // 24 registered plus the two benchmark classes
  EXPECT_EQ(group_size[vision], 9);
  EXPECT_EQ(group_size[text], 15);
  EXPECT_EQ(group_size[audio], 17);
  EXPECT_EQ(bound_in_group[core], 0);
  EXPECT_EQ(bound_in_group[vision], 3);
  EXPECT_EQ(bound_in_group[text], 15);
  EXPECT_EQ(bound_in_group[audio], 17);
}

// The binding layer looks rows up by id, so a row in the wrong place would
// give a class another class's name and signature.
TEST(Catalogue, IdsFollowTheTableAndNamesMatchTheIds) {
  struct Case {
    ClassId id;
    const char* name;
  };
  const Case cases[] = {
      {ClassId::VeltoRynClient, "VeltoRynClient"},
      {ClassId::BenchmarkVerification, "BenchmarkVerification"},
      {ClassId::VersionBuildJob, "VersionBuildJob"},
      {ClassId::Compose, "Compose"},
      {ClassId::VisionToTensor, "ToTensor"},
      {ClassId::RandomCrop, "RandomCrop"},
      {ClassId::SentencePieceTokenizer, "SentencePieceTokenizer"},
      {ClassId::TextToTensor, "ToTensor"},
      {ClassId::MaskTransform, "MaskTransform"},
      {ClassId::Spectrogram, "Spectrogram"},
      {ClassId::Vad, "Vad"},
      {ClassId::Benchmarks, "Benchmarks"},
      {ClassId::BenchmarkResult, "BenchmarkResult"},
  };
  for (const Case& c : cases) {
    EXPECT_STREQ(catalogue_entry(c.id).name, c.name);
  }

  std::set<std::string> names;
  for (int i = 0; i < kClassCount; ++i) {
    const CatalogueEntry& e = entry_at(i);
    EXPECT_EQ(static_cast<int>(e.id), i);
    ASSERT_NE(e.name, nullptr);
    ASSERT_NE(e.doc, nullptr) << e.name;
    names.insert(e.name);
    // Only the two classes handed out by load_benchmark stay unregistered,
    // and they come last.
    EXPECT_EQ(e.registered, i < 65) << e.name;
  }
  // Both ToTensor classes share one name; every other name is unique.
  EXPECT_EQ(names.size(), 66u);
}

TEST(Catalogue, ComposedDocs) {
  struct Case {
    ClassId id;
    std::string expected;
  };
  const Case cases[] = {
      {ClassId::BenchmarkVerification,
       "BenchmarkVerification(server_url, benchmark_id, path)\n--\n\n"},
      {ClassId::CenterCrop,
       "CenterCrop(height, width)\n--\n\n"
       "Center crop a PIL image to `(height, width)`."},
      {ClassId::User, "User entity exposed to Python."},
      {ClassId::DatasetItem, ""},
      {ClassId::TextToTensor, "ToTensor(padding_value=None, dtype=None)\n--\n\n"},
      {ClassId::VisionToTensor,
       "ToTensor()\n--\n\n"
       "Convert a PIL image to a float32 torch tensor in CHW layout, scaled "
       "to \\([0, 1]\\).\n"
       "\n"
       "- If input is a sample dict, it reads `sample[\"image\"]` and writes "
       "`sample[\"tensor\"]`.\n"
       "- If input is a PIL image, returns a tensor."},
      {ClassId::StrToIntTransform, "StrToIntTransform()\n--\n\n"},
      {ClassId::Vad,
       "Vad(sample_rate, trigger_level=7.0, trigger_time=0.25, "
       "search_time=1.0, allowed_gap=0.25, pre_trigger_time=0.0, "
       "boot_time=0.35, noise_up_time=0.1, noise_down_time=0.01, "
       "noise_reduction_amount=1.35, measure_freq=20.0, "
       "measure_duration=None, measure_smooth_time=0.4, hp_filter_freq=50.0, "
       "lp_filter_freq=6000.0, hp_lifter_freq=150.0, "
       "lp_lifter_freq=2000.0)\n--\n\n"},
      {ClassId::UpdateDatasetRequest,
       "UpdateDatasetRequest(dataset_name=None, dataset_status=None, "
       "remark=None, dataset_verification_type=None, "
       "dataset_short_info=None)\n--\n\n"
       "Mirrors `UpdateDatasetRequest` for `PUT .../datasets/{dataset_id}`.\n"
       "\n"
       "Omit `dataset_short_info` (`None`) to leave the existing blurb "
       "unchanged (Velto \xE2\x89\xA5 2.13)."},
      {ClassId::Benchmarks,
       "Benchmarks client with optional default benchmark_id"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(composed_doc(c.id), c.expected)
        << catalogue_entry(c.id).name;
  }
}

// Defaults are text, not rendered values: 1e-5 must not become 1e-05.
TEST(Catalogue, SignaturesKeepTheWrittenFormOfDefaults) {
  const std::string inverse_mel =
      catalogue_entry(ClassId::InverseMelScale).text_signature;
  EXPECT_NE(inverse_mel.find("tolerance_loss=1e-5,"), std::string::npos);
  EXPECT_NE(inverse_mel.find("tolerance_change=1e-8,"), std::string::npos);
  const std::string mask = catalogue_entry(ClassId::MaskTransform).text_signature;
  EXPECT_NE(mask.find("mask_prob=0.15)"), std::string::npos);
  EXPECT_STREQ(catalogue_entry(ClassId::VeltoRynClient).text_signature,
               "(base_url, login_id, passwd)");
}

// Every signature must be something CPython accepts as __text_signature__:
// the composed doc has to start with "{name}(" and the signature must close
// its own parenthesis, and no doc may carry a NUL.
TEST(Catalogue, EveryEntryComposesAWellFormedDoc) {
  for (int i = 0; i < kClassCount; ++i) {
    const CatalogueEntry& e = entry_at(i);
    const std::string doc = build_class_doc(e.name, e.doc, e.text_signature);
    if (e.text_signature == nullptr) {
      EXPECT_EQ(doc, e.doc) << e.name;
      continue;
    }
    const std::string_view sig = e.text_signature;
    ASSERT_GE(sig.size(), 2u) << e.name;
    EXPECT_EQ(sig.front(), '(') << e.name;
    EXPECT_EQ(sig.back(), ')') << e.name;
    EXPECT_EQ(sig.find(')'), sig.size() - 1) << e.name;
    EXPECT_EQ(doc, std::string(e.name) + e.text_signature + "\n--\n\n" + e.doc);
  }
}

TEST(Catalogue, TypePaths) {
  struct Case {
    ClassId id;
    const char* expected;
  };
  const Case cases[] = {
      {ClassId::Truncate, "velto_ryn::transforms::text::Truncate"},
      {ClassId::RandomCrop, "velto_ryn::transforms::vision::RandomCrop"},
      {ClassId::Vad, "velto_ryn::transforms::audio::Vad"},
      {ClassId::TextToTensor, "velto_ryn::transforms::text::ToTensor"},
      {ClassId::Resize, ""},          // vision but usable from any thread
      {ClassId::VisionToTensor, ""},
      {ClassId::VeltoRynClient, ""},
      {ClassId::Benchmarks, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(type_path(c.id), c.expected) << catalogue_entry(c.id).name;
  }
}

TEST(Catalogue, IdOutsideTheTableIsAnInternalFault) {
  EXPECT_EQ(error_of([] { catalogue_entry(ClassId::Count); }).kind(),
            ErrorKind::InternalFault);
}

TEST(BuildClassDoc, NulBytesAreRefused) {
  struct Case {
    const char* label;
    std::string_view name;
    std::string_view doc;
    std::optional<std::string_view> signature;
  };
  const std::string nul_doc = "first\0second"s;
  const std::string nul_sig = "(a,\0b)"s;
  const std::string nul_name = "Na\0me"s;
  const Case cases[] = {
      {"doc with signature", "Cls", nul_doc, "(x)"},
      {"signature", "Cls", "doc", std::string_view(nul_sig)},
      {"name", nul_name, "doc", "()"},
      // tp_doc is a C string, so even an uncomposed doc would be cut short.
      {"doc without signature", "Cls", nul_doc, std::nullopt},
  };
  for (const Case& c : cases) {
    try {
      build_class_doc(c.name, c.doc, c.signature);
      ADD_FAILURE() << c.label << ": expected ValueError";
    } catch (const Error& err) {
      EXPECT_EQ(err.kind(), ErrorKind::ValueError) << c.label;
      EXPECT_EQ(err.message(), "class doc cannot contain nul bytes") << c.label;
    }
  }
}

TEST(BuildClassDoc, ComposesFromItsArguments) {
  EXPECT_EQ(build_class_doc("Cls", "Some doc.", "(a, b=1)"),
            "Cls(a, b=1)\n--\n\nSome doc.");
  EXPECT_EQ(build_class_doc("Cls", "Some doc.", nullptr), "Some doc.");
  EXPECT_EQ(build_class_doc("Cls", nullptr, nullptr), "");
  EXPECT_EQ(build_class_doc("Cls", "", "()"), "Cls()\n--\n\n");
}

}  // namespace
}  // namespace velto
