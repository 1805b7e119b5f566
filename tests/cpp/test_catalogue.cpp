/*
 * Checks the class catalogue, the table of rows that the binding layer builds its Python classes
 * from, against tests/class_names.txt and against fixed expectations. The list file is parsed once
 * into a cached ClassNames: groups come from bracketed headers, and names marked no-constructor
 * are collected separately. The helpers row_named, names_where and joined turn catalogue rows into
 * ordered name lists for comparison with that file. Further tests pin the text build_class_doc
 * composes from a name, doc and signature, the type_path of each kind of row, the
 * one-row-per-value-type rule, and the refusal of NUL bytes.
 */
#include "binding/catalogue.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "client/client.h"
#include "core/error.h"
#include "datasets/dataset_records.h"
#include "test_fixtures.h"

namespace velto {
namespace {

using namespace std::string_literals;

// The row called `name`; for the two ToTensor classes, the one of `group`.
const ClassRow& row_named(std::string_view name, ClassGroup group = ClassGroup::Core) {
  // Only the row's name is matched, except for ToTensor, where the group also has to match. For
  // any other name the group argument is ignored and the first row with that name wins.
  for (const ClassRow& row : class_catalogue()) {
    if (row.name == name && (name != "ToTensor" || row.group == group)) return row;
  }
  // ADD_FAILURE records the miss without ending the test. Returning the first row still hands back
  // a valid reference, so the caller's own expectation fails next. This needs the catalogue to be
  // non-empty.
  ADD_FAILURE() << "no row " << name;
  return class_catalogue().front();
}

// Names are collected in catalogue order, so comparisons against the list file check ordering as
// well as membership. A plain function pointer is enough because every lambda passed here captures
// nothing.
std::vector<std::string> names_where(bool (*pred)(const ClassRow&)) {
  std::vector<std::string> names;
  for (const ClassRow& row : class_catalogue()) {
    if (pred(row)) names.push_back(row.name);
  }
  return names;
}

// Concatenates the lists in argument order; for example, {{"a"}, {"b", "c"}} gives {"a", "b",
// "c"}.
std::vector<std::string> joined(std::initializer_list<std::vector<std::string>> lists) {
  std::vector<std::string> all;
  for (const auto& list : lists) all.insert(all.end(), list.begin(), list.end());
  return all;
}

// tests/class_names.txt, the one list of the module's classes (the Python
// tests hold the module to it): each group's names in order, and the names
// marked "no-constructor".
struct ClassNames {
  // Keyed by the header text without its brackets, so [vision] is stored as "vision". Each vector
  // keeps the file's line order.
  std::map<std::string, std::vector<std::string>> groups;
  // Names carrying the no-constructor mark, in file order across all groups.
  std::vector<std::string> without_constructor;
};

// The file is read line by line, and only the first whitespace-separated word decides what a line
// is. Blank lines and lines whose first word starts with # are skipped, and a word starting with [
// opens a group. Any other word is a class name added to the open group, and the words after it
// are read as marks.
ClassNames read_class_names() {
  // Built from VELTO_SOURCE_DIR so that the result does not depend on the directory the test runs
  // from.
  const std::string path = std::string(VELTO_SOURCE_DIR) + "/tests/class_names.txt";
  std::ifstream in(path);
  // A file that cannot be opened is only recorded as a failure. The loop then reads nothing, and
  // every later group lookup fails too.
  if (!in) ADD_FAILURE() << "cannot read " << path;
  ClassNames names;
  // Points into names.groups. std::map nodes do not move when more groups are inserted, so the
  // pointer stays valid.
  std::vector<std::string>* current = nullptr;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string name;
    if (!(words >> name) || name.starts_with('#')) continue;
    if (name.starts_with('[')) {
      // substr(1, size - 2) drops the first and last characters, so "[audio]" gives "audio".
      // operator[] reopens a group that already exists, so a repeated header appends to it.
      current = &names.groups[name.substr(1, name.size() - 2)];
      continue;
    }
    // A name before the first header has no group to join, so it is reported and dropped.
    if (current == nullptr) {
      ADD_FAILURE() << name << " stands before any group in " << path;
      continue;
    }
    current->push_back(name);
    // Marks other than no-constructor are read and ignored.
    for (std::string mark; words >> mark;) {
      if (mark == "no-constructor") names.without_constructor.push_back(name);
    }
  }
  return names;
}

const ClassNames& class_names() {
  // The function-local static reads the file once, on first use, and every test then shares the
  // result.
  static const ClassNames names = read_class_names();
  return names;
}

// The names of one group; a group the list lacks fails the test.
const std::vector<std::string>& group(const std::string& name) {
  // The static empty vector lets the function return a reference even when the group is missing.
  static const std::vector<std::string> none;
  auto it = class_names().groups.find(name);
  if (it == class_names().groups.end()) {
    ADD_FAILURE() << "tests/class_names.txt has no group [" << name << "]";
    return none;
  }
  return it->second;
}

TEST(Catalogue, RowsInRegistrationOrderThenTheUnregisteredOnes) {
  // The whole catalogue must equal the five groups joined, so rows run core, vision, text, audio,
  // then unregistered. The next checks pin the registered flag and group field of each part; core
  // is covered only by this order.
  EXPECT_EQ(names_where([](const ClassRow&) { return true; }),
            joined({group("core"), group("vision"), group("text"), group("audio"), group("unregistered")}));
  EXPECT_EQ(names_where([](const ClassRow& r) { return !r.registered; }), group("unregistered"));
  EXPECT_EQ(names_where([](const ClassRow& r) { return r.group == ClassGroup::Vision; }), group("vision"));
  EXPECT_EQ(names_where([](const ClassRow& r) { return r.group == ClassGroup::Text; }), group("text"));
  EXPECT_EQ(names_where([](const ClassRow& r) { return r.group == ClassGroup::Audio; }), group("audio"));
}

// type_path names a group folder under transforms, which core classes lack.
TEST(Catalogue, ThreadBoundClassesAreTheRandomVisionTextAndAudioTransforms) {
  // Of the vision group, only the three Random transforms are thread-bound, while every text and
  // audio row is. The expected list follows catalogue order.
  EXPECT_EQ(names_where([](const ClassRow& r) { return r.thread_bound; }),
            joined({{"RandomHorizontalFlip", "RandomVerticalFlip", "RandomCrop"}, group("text"), group("audio")}));
}

TEST(Catalogue, ClassesWithoutAConstructor) {
  // A null text_signature is how a row marks a class without a constructor. The rows must match
  // the no-constructor marks one for one and in order.
  EXPECT_EQ(names_where([](const ClassRow& r) { return r.text_signature == nullptr; }),
            class_names().without_constructor);
}

// The binding layer finds a class's row by its value type, so a type must
// not stand in two rows.
TEST(Catalogue, EveryValueTypeHasOneRow) {
  // Keys are compared by address, so a set of pointers catches any value type that appears in two
  // rows.
  std::set<const void*> keys;
  for (const ClassRow& row : class_catalogue()) {
    // Every row needs a non-null doc; the ASSERT ends this test at the first row that lacks one.
    ASSERT_NE(row.doc, nullptr) << row.name;
    // declare and value_key are both set or both null. A row either declares a value type with its
    // key, or it has neither.
    EXPECT_EQ(row.declare == nullptr, row.value_key == nullptr) << row.name;
    if (row.value_key) {
      // insert(...).second is false when the key is already present, which flags a duplicate.
      EXPECT_TRUE(keys.insert(row.value_key).second) << row.name;
    }
  }
  // Compared by address, so class_row<T>() must return the very row object that a lookup by name
  // finds.
  EXPECT_EQ(&class_row<Dataset>(), &row_named("Dataset"));
  EXPECT_EQ(&class_row<ClientValue>(), &row_named("VeltoRynClient"));
}

struct Unlisted {};

TEST(Catalogue, AValueTypeWithoutARowIsAnInternalFault) {
  // Unlisted is deliberately absent from the catalogue. The lookup must raise an InternalFault
  // whose message carries the name that was passed in.
  const Error error = error_of([] { find_class_row(&class_key<Unlisted>, "Unlisted"); });
  EXPECT_EQ(error.kind(), ErrorKind::InternalFault);
  EXPECT_EQ(error.message(), "value type Unlisted has no row in the class catalogue");
}

// The cases cover each combination of inputs. A signature with an empty doc gives only the header
// and separator, as for BenchmarkVerification. No signature gives the doc unchanged, as for User,
// and no signature with an empty doc gives "". The two ToTensor rows show row_named selecting by
// group.
TEST(Catalogue, ComposedDocs) {
  struct Case {
    const ClassRow& row;
    std::string expected;
  };
  const Case cases[] = {
      {row_named("BenchmarkVerification"), "BenchmarkVerification(server_url, benchmark_id, path)\n--\n\n"},
      {row_named("CenterCrop"),
       "CenterCrop(height, width)\n--\n\n"
       "Center crop a PIL image to `(height, width)`."},
      {row_named("User"), "User entity exposed to Python."},
      {row_named("DatasetItem"), ""},
      {row_named("ToTensor", ClassGroup::Text), "ToTensor(padding_value=None, dtype=None)\n--\n\n"},
      {row_named("ToTensor", ClassGroup::Vision),
       "ToTensor()\n--\n\n"
       "Convert a PIL image to a float32 torch tensor in CHW layout, scaled "
       "to \\([0, 1]\\).\n"
       "\n"
       "- If input is a sample dict, it reads `sample[\"image\"]` and writes "
       "`sample[\"tensor\"]`.\n"
       "- If input is a PIL image, returns a tensor."},
      {row_named("StrToIntTransform"), "StrToIntTransform()\n--\n\n"},
      {row_named("Vad"),
       "Vad(sample_rate, trigger_level=7.0, trigger_time=0.25, "
       "search_time=1.0, allowed_gap=0.25, pre_trigger_time=0.0, "
       "boot_time=0.35, noise_up_time=0.1, noise_down_time=0.01, "
       "noise_reduction_amount=1.35, measure_freq=20.0, "
       "measure_duration=None, measure_smooth_time=0.4, hp_filter_freq=50.0, "
       "lp_filter_freq=6000.0, hp_lifter_freq=150.0, "
       "lp_lifter_freq=2000.0)\n--\n\n"},
      {row_named("UpdateDatasetRequest"),
       "UpdateDatasetRequest(dataset_name=None, dataset_status=None, "
       "remark=None, dataset_verification_type=None, "
       "dataset_short_info=None)\n--\n\n"
       "Mirrors `UpdateDatasetRequest` for `PUT .../datasets/{dataset_id}`.\n"
       "\n"
       "Omit `dataset_short_info` (`None`) to leave the existing blurb "
       "unchanged (Velto \xE2\x89\xA5 2.13)."},
      {row_named("Benchmarks"), "Benchmarks client with optional default benchmark_id"},
  };
  // Each composed doc is the name, the signature, a line holding only --, a blank line, then the
  // doc text. For example, "CenterCrop" + "(height, width)" + "\n--\n\n" is followed by its
  // one-line doc.
  for (const Case& c : cases) {
    EXPECT_EQ(build_class_doc(c.row.name, c.row.doc, c.row.text_signature), c.expected) << c.row.name;
  }
}

// Defaults are text, not rendered values: 1e-5 must not become 1e-05.
TEST(Catalogue, SignaturesKeepTheWrittenFormOfDefaults) {
  // Each default is found by substring, so only its written form is checked, not its position
  // among the parameters.
  const std::string inverse_mel = row_named("InverseMelScale").text_signature;
  EXPECT_NE(inverse_mel.find("tolerance_loss=1e-5,"), std::string::npos);
  EXPECT_NE(inverse_mel.find("tolerance_change=1e-8,"), std::string::npos);
  const std::string mask = row_named("MaskTransform").text_signature;
  EXPECT_NE(mask.find("mask_prob=0.15)"), std::string::npos);
  EXPECT_STREQ(row_named("VeltoRynClient").text_signature, "(base_url, login_id, passwd)");
}

// Every signature must be something CPython accepts as __text_signature__:
// the composed doc has to start with "{name}(" and the signature must close
// its own parenthesis, and no doc may carry a NUL.
TEST(Catalogue, EveryRowComposesAWellFormedDoc) {
  for (const ClassRow& e : class_catalogue()) {
    const std::string doc = build_class_doc(e.name, e.doc, e.text_signature);
    // A row without a signature must get its doc back unchanged.
    if (e.text_signature == nullptr) {
      EXPECT_EQ(doc, e.doc) << e.name;
      continue;
    }
    const std::string_view sig = e.text_signature;
    ASSERT_GE(sig.size(), 2u) << e.name;
    EXPECT_EQ(sig.front(), '(') << e.name;
    EXPECT_EQ(sig.back(), ')') << e.name;
    // The first ) has to be the last character, so nothing follows the signature's closing
    // parenthesis and no inner pair is closed before it.
    EXPECT_EQ(sig.find(')'), sig.size() - 1) << e.name;
    // The composed doc must be exactly these four parts joined, with nothing added or trimmed.
    EXPECT_EQ(doc, std::string(e.name) + e.text_signature + "\n--\n\n" + e.doc);
  }
}

// Thread-bound rows get velto_ryn::transforms::<group>::<name>, as Truncate and RandomCrop show.
// Rows that are not thread-bound get an empty string, whether they are vision transforms like
// Resize or client classes.
TEST(Catalogue, TypePaths) {
  struct Case {
    const ClassRow& row;
    const char* expected;
  };
  const Case cases[] = {
      {row_named("Truncate"), "velto_ryn::transforms::text::Truncate"},
      {row_named("RandomCrop"), "velto_ryn::transforms::vision::RandomCrop"},
      {row_named("Vad"), "velto_ryn::transforms::audio::Vad"},
      {row_named("ToTensor", ClassGroup::Text), "velto_ryn::transforms::text::ToTensor"},
      {row_named("Resize"), ""},  // vision but usable from any thread
      {row_named("ToTensor", ClassGroup::Vision), ""},
      {row_named("VeltoRynClient"), ""},
      {row_named("Benchmarks"), ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(type_path(c.row), c.expected) << c.row.name;
  }
}

// A NUL is placed in each input part in turn. Every case must throw ValueError with the same
// message rather than return a string.
TEST(BuildClassDoc, NulBytesAreRefused) {
  struct Case {
    const char* label;
    std::string_view name;
    std::string_view doc;
    std::optional<std::string_view> signature;
  };
  // The s suffix builds a std::string of the full literal length, which keeps the embedded \0; a
  // plain literal converted to a string would stop at it.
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
      // Reaching this line means nothing was thrown, which is itself the failure.
      ADD_FAILURE() << c.label << ": expected ValueError";
    } catch (const Error& err) {
      EXPECT_EQ(err.kind(), ErrorKind::ValueError) << c.label;
      EXPECT_EQ(err.message(), "class doc cannot contain nul bytes") << c.label;
    }
  }
}

TEST(BuildClassDoc, ComposesFromItsArguments) {
  // A null signature means no header is added. A null doc is treated as empty, so null doc and
  // null signature together give "".
  EXPECT_EQ(build_class_doc("Cls", "Some doc.", "(a, b=1)"), "Cls(a, b=1)\n--\n\nSome doc.");
  EXPECT_EQ(build_class_doc("Cls", "Some doc.", nullptr), "Some doc.");
  EXPECT_EQ(build_class_doc("Cls", nullptr, nullptr), "");
  // An empty doc with a signature still gets the full header and separator.
  EXPECT_EQ(build_class_doc("Cls", "", "()"), "Cls()\n--\n\n");
}

}  // namespace
}  // namespace velto
