// The dataset package reader over real folders: which entries become
// items, how each information document becomes an item, the names a
// "files" list may hold, the split filter, and the Python attributes of the
// items it builds.
#include <gtest/gtest.h>

#include <Python.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "binding/pyerror.h"
#include "binding/pyref.h"
#include "core/json_reader.h"
#include "datasets/loading/package_reader.h"
#include "test_fixtures.h"

namespace velto {
namespace {

namespace fs = std::filesystem;

// The one item of a folder holding `document` as "e_info.json".
DatasetItem read_one(const std::string& document) {
  // The folder holds only this one document, so exactly one item is expected back.
  TempDir dir("velto-reader");
  // The "e" prefix before "_info.json" becomes the item's entity id.
  write_file(dir.path() / "e_info.json", document);
  // Goes through the full folder reader, not read_item_info, so the item is built the same way as
  // during a real folder read.
  std::vector<DatasetItem> items = read_package_folder(dir.path());
  // EXPECT rather than ASSERT: the count mismatch is reported, and then at(0) throws if no item
  // was read, which fails the test instead of reading past the end.
  EXPECT_EQ(items.size(), 1u);
  return items.at(0);
}

// "absent" keeps a missing annotation list apart from an empty one, which writes as "[]".
std::string annotations_json(const DatasetItem& item) {
  // Anything other than present annotations compares as the word absent.
  if (!item.annotations) return "absent";
  return write_annotation_list(*item.annotations);
}

// Sorting makes the comparison independent of the order in which the folder listing returns
// entries.
std::vector<std::string> sorted_ids(const std::vector<DatasetItem>& items) {
  std::vector<std::string> ids;
  for (const DatasetItem& item : items) ids.push_back(item.entity_id);
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Only regular files whose names end in lowercase "_info.json" become items; the id is what comes
// before that suffix.
TEST(PackageReader, EntriesThatBecomeItems) {
  TempDir dir("velto-reader");
  const fs::path& root = dir.path();
  // "dog_info.json_info.json" yields id "dog" and "_info.json" yields the empty id, as the
  // expected list below shows.
  for (const char* name : {"cat_info.json", "dog_info.json_info.json", "_info.json", "twin_info.json"}) {
    write_file(root / name, "{}");
  }
  // Two names giving one entity id: two items, nothing merged.
  write_file(root / "twin_info.json_info.json", "{}");
  // An uppercase suffix, another extension, a name without the underscore and the cache marker
  // give no items.
  for (const char* name : {"CAT_INFO.JSON", "notes.txt", "info.json", ".velto-cache-complete"}) {
    write_file(root / name, "{}");
  }
  // A directory carrying the suffix is not read as a document.
  fs::create_directory(root / "folder_info.json");
  // The symlink named link_info.json gives no "link" item, even though it points at a readable
  // document.
  fs::create_symlink(root / "cat_info.json", root / "link_info.json");
  // A name that is not valid UTF-8 is skipped rather than failing the whole read.
  write_file(root / std::string("bad\xff_info.json"), "{}");

  // Five ids: the two twin documents stay separate items with equal ids.
  EXPECT_EQ(sorted_ids(read_package_folder(root)), (std::vector<std::string>{"", "cat", "dog", "twin", "twin"}));
}

// Covers three folder-level errors: a folder with no documents, a folder that is missing, and one
// bad document among good ones.
TEST(PackageReader, FolderFailures) {
  TempDir dir("velto-reader");
  // The cache marker on its own is not an item, so the folder counts as empty.
  write_file(dir.path() / ".velto-cache-complete", "ok");
  // error_of runs the call and returns the Error it throws.
  Error empty = error_of([&] { read_package_folder(dir.path()); });
  EXPECT_EQ(empty.kind(), ErrorKind::ValueError);
  EXPECT_EQ(empty.message(), "No dataset items found in directory.");

  // The folder is created by nothing, so opening it fails and the operating system's text is
  // appended to the message.
  Error missing = error_of([&] { read_package_folder(dir.path() / "missing"); });
  // Only the message is checked for this failure, not the kind.
  EXPECT_EQ(missing.message(), "Failed to read dataset directory: No such file or directory");

  // One bad document discards every item read before it.
  write_file(dir.path() / "a_info.json", "{}");
  // An integer in "files" makes this document fail, while a and c on either side are valid.
  write_file(dir.path() / "b_info.json", "{\"files\": [1]}");
  write_file(dir.path() / "c_info.json", "{}");
  // The call throws instead of returning the items from a and c.
  Error bad = error_of([&] { read_package_folder(dir.path()); });
  EXPECT_EQ(bad.kind(), ErrorKind::ValueError);
  // The files error message names the offending value and the type that was expected.
  EXPECT_EQ(bad.message(), "Failed to parse files: invalid type: integer `1`, expected a string");
}

// Checks how reading an information file and parsing its JSON fail.
TEST(PackageReader, UnreadableInformationFiles) {
  TempDir dir("velto-reader");
  // Byte 0xff inside the string makes the file invalid UTF-8, so decoding fails before JSON
  // parsing starts.
  write_file(dir.path() / "a_info.json", "{\"x\": \"\xff\"}");
  // The message for invalid UTF-8 comes from the read step, not the parse step.
  EXPECT_EQ(error_of([&] { read_package_folder(dir.path()); }).message(),
            "Failed to read info file: stream did not contain valid UTF-8");

  fs::remove(dir.path() / "a_info.json");
  // The trailing comma is a JSON syntax error in a file that is valid UTF-8.
  write_file(dir.path() / "a_info.json", "{\"x\": 1,}");
  // This time the error comes from parsing rather than reading.
  Error syntax = error_of([&] { read_package_folder(dir.path()); });
  EXPECT_EQ(syntax.kind(), ErrorKind::ValueError);
  // Only the prefix and the position text are pinned, not the parser's full wording.
  EXPECT_TRUE(syntax.message().starts_with("Failed to parse info file JSON: ")) << syntax.message();
  EXPECT_NE(syntax.message().find("at line 1 column"), std::string::npos) << syntax.message();

  // The chmod check only runs for a user other than root.
  if (::geteuid() != 0) {  // root reads any file whatever its mode
    ::chmod((dir.path() / "a_info.json").c_str(), 0);
    EXPECT_EQ(error_of([&] { read_package_folder(dir.path()); }).message(),
              "Failed to read info file: Permission denied");
  }
}

// Pairs an information document with the annotation list the reader should build from it.
struct AnnotationCase {
  const char* document;
  // Compared with annotations_json's output, so the list's JSON text must match as written back,
  // with no spaces.
  const char* annotations;  // written back as JSON, or "absent"
};

// One case per carrier rule: which key supplies the annotations and how its value is decoded.
class Annotations : public ::testing::TestWithParam<AnnotationCase> {};

// Each document goes through read_one, so it is read from a real folder under the id "e".
TEST_P(Annotations, AreReadFromTheirCarrier) {
  EXPECT_EQ(annotations_json(read_one(GetParam().document)), GetParam().annotations);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    PackageReader, Annotations,
    ::testing::Values(
        AnnotationCase{R"({"annotations": [{"label": "cat", "score": 2.0}]})", R"([{"label":"cat","score":2.0}])"},
        // A present "annotations" key decides, even when it is null.
        AnnotationCase{R"({"annotations": null, "jsonInformation": "[{\"a\": 1}]"})", "absent"},
        AnnotationCase{R"({"jsonInformation": "  [{\"a\": 1}] "})", R"([{"a":1}])"},
        AnnotationCase{R"({"jsonInformation": " \n "})", "absent"},
        AnnotationCase{R"({"json": 5})", "absent"},
        AnnotationCase{R"({"json": "true"})", "absent"},
        AnnotationCase{R"({"json": "\"text\""})", "absent"},
        AnnotationCase{R"({"jsoninfo": "{\"name\": \"x\", \"p\": 0.5}"})", R"([{"name":"x","p":0.5}])"},
        AnnotationCase{R"({"json_information": {"annotations": []}})", "[]"},
        AnnotationCase{R"({"json_information": {"annotations": null}})", "absent"},
        AnnotationCase{R"({"json_information": {"k": [1, 2]}})", R"([{"k":[1,2]}])"},
        // The first present key is the one used.
        AnnotationCase{R"({"json": [{"b": 2}], "jsonInformation": null})", "absent"},
        AnnotationCase{R"({"json": [{"b": 2}], "jsoninfo": [{"c": 3}]})", R"([{"c":3}])"},
        AnnotationCase{R"([{"annotations": [{"a": 1}]}])", "absent"}));
// clang-format on

struct FailureCase {
  // An information document that the reader must reject.
  const char* document;
  // The full ValueError message expected, including the serde-style wording of the decoder.
  const char* message;
};

// Each case makes read_item_info throw a ValueError with an exact message.
class DocumentFailures : public ::testing::TestWithParam<FailureCase> {};

TEST_P(DocumentFailures, FailTheRead) {
  // Calls read_item_info directly with id "e", folder "/pkg" and the document text. No real folder
  // is needed because every case fails while the text is being parsed.
  Error error = error_of([&] { read_item_info("e", "/pkg", GetParam().document); });
  EXPECT_EQ(error.kind(), ErrorKind::ValueError);
  EXPECT_EQ(error.message(), GetParam().message);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    PackageReader, DocumentFailures,
    ::testing::Values(
        FailureCase{R"({"annotations": {"a": 1}})", "Failed to parse annotations: invalid type: map, expected a sequence"},
        FailureCase{R"({"annotations": [{"a": null}]})",
                    "Failed to parse annotations: data did not match any variant of untagged enum AnnotationValue"},
        FailureCase{R"({"annotations": [3]})", "Failed to parse annotations: invalid type: integer `3`, expected a map"},
        FailureCase{R"({"jsonInformation": "[{\"a\": 1}"})",
                    "Failed to parse json information: EOF while parsing a list at line 1 column 9"},
        FailureCase{R"({"json": {"a": [1, "x"]}})",
                    "Failed to decode json information annotations: data did not match any variant of untagged enum "
                    "AnnotationValue"},
        FailureCase{R"({"json": {"annotations": "x"}})",
                    "Failed to parse annotations: invalid type: string \"x\", expected a sequence"},
        FailureCase{R"({"files": null})", "Failed to parse files: invalid type: null, expected a sequence"},
        FailureCase{R"({"files": "a.png"})",
                    "Failed to parse files: invalid type: string \"a.png\", expected a sequence"},
        FailureCase{R"({"files": ["a.png", 7]})", "Failed to parse files: invalid type: integer `7`, expected a string"},
        // Names that would be read from outside the package folder.
        FailureCase{R"({"files": ["a.png", "../outside"]})",
                    "Failed to parse files: invalid value: string \"../outside\", expected a relative path inside "
                    "the package folder"},
        FailureCase{R"({"files": ["/etc/passwd"]})",
                    "Failed to parse files: invalid value: string \"/etc/passwd\", expected a relative path inside "
                    "the package folder"},
        FailureCase{R"({"files": ["img/../../x.png"]})",
                    "Failed to parse files: invalid value: string \"img/../../x.png\", expected a relative path "
                    "inside the package folder"},
        FailureCase{R"({"files": ["a\\..\\..\\x"]})",
                    "Failed to parse files: invalid value: string \"a\\\\..\\\\..\\\\x\", expected a relative path "
                    "inside the package folder"}));
// clang-format on

TEST(PackageReader, ItemFieldsFromTheDocument) {
  // One folder holds three documents: a full one, one with only an empty list and a null, and one
  // that is a JSON array.
  TempDir dir("velto-reader");
  write_file(
      dir.path() / "e7_info.json",
      R"({"files": ["img/a.png", "b.txt"], "annotations": [], "split": " test ", "json": 1, "n": {"z": 1, "a": 2}})");
  // Null annotations together with an empty files list.
  write_file(dir.path() / "bare_info.json", R"({"annotations": null, "files": []})");
  // A document that is a JSON array still becomes an item, but one with no fields filled.
  write_file(dir.path() / "list_info.json", R"([1, 2])");
  std::vector<DatasetItem> items = read_package_folder(dir.path());
  // ASSERT stops here so find below only runs over three items.
  ASSERT_EQ(items.size(), 3u);
  // Looks an item up by id, because folder order is not fixed.
  auto find = [&](const std::string& id) {
    return *std::find_if(items.begin(), items.end(), [&](const DatasetItem& i) { return i.entity_id == id; });
  };

  DatasetItem e7 = find("e7");
  ASSERT_TRUE(e7.files.has_value());
  // Each ItemFile holds the entity id, the name as listed, and that name joined to the package
  // folder; order follows the list.
  EXPECT_EQ(*e7.files, (std::vector<ItemFile>{{"e7", "img/a.png", dir.path() / "img/a.png"},
                                              {"e7", "b.txt", dir.path() / "b.txt"}}));
  // A present but empty annotations list writes back as "[]", not as absent.
  EXPECT_EQ(annotations_json(e7), "[]");
  ASSERT_TRUE(e7.entity_info.has_value());
  // The alternative carriers stay in the entity info; "files" and "annotations" do not.
  EXPECT_EQ(*e7.entity_info, parse_json(R"({"split": " test ", "json": 1, "n": {"z": 1, "a": 2}})").as_object());
  // split() trims the blanks that entity_info keeps: " test " gives "test".
  EXPECT_EQ(e7.split(), "test");

  DatasetItem bare = find("bare");
  // An empty "files" list stays present as an empty vector, unlike the list document below, where
  // files has no value.
  EXPECT_EQ(bare.files, std::vector<ItemFile>{});
  EXPECT_FALSE(bare.annotations.has_value());
  // Once "files" and "annotations" are removed nothing is left, so entity_info has no value rather
  // than holding an empty object.
  EXPECT_FALSE(bare.entity_info.has_value());
  // With no split recorded, split() answers "train".
  EXPECT_EQ(bare.split(), "train");

  DatasetItem list = find("list");
  // A document that is not an object yields no file list at all.
  EXPECT_FALSE(list.files.has_value());
  EXPECT_FALSE(list.annotations.has_value());
  EXPECT_FALSE(list.entity_info.has_value());
}

// Builds an item in memory without reading a folder; a null info leaves entity_info empty, which
// split() treats as "train".
DatasetItem item_with_split(const std::string& id, const char* info) {
  DatasetItem item;
  item.entity_id = id;
  if (info) item.entity_info = parse_json(info).as_object();
  return item;
}

// Keeps the input order, unlike sorted_ids, so the filter tests also check that order is kept.
std::vector<std::string> ids_of(const std::vector<DatasetItem>& items) {
  std::vector<std::string> ids;
  for (const DatasetItem& item : items) ids.push_back(item.entity_id);
  return ids;
}

// Checks which split names filter_items_by_splits accepts and how it trims and compares them.
TEST(PackageReader, SplitFilter) {
  // Returns a fresh vector on each call, so every filter call starts from all six items.
  auto items = [] {
    return std::vector<DatasetItem>{item_with_split("a", R"({"split": "train"})"),
                                    item_with_split("b", R"({"split": "test"})"),
                                    item_with_split("c", nullptr),
                                    item_with_split("d", R"({"split": 3})"),
                                    item_with_split("e", R"({"split": "Train"})"),
                                    item_with_split("f", R"({"split": " validation\n"})")};
  };
  using Names = std::optional<std::vector<std::string>>;
  // The item ids in input order, for the calls expected to keep every item.
  const std::vector<std::string> all{"a", "b", "c", "d", "e", "f"};
  // nullopt applies no filter.
  EXPECT_EQ(ids_of(filter_items_by_splits(items(), std::nullopt)), all);
  // An empty list of names also keeps every item.
  EXPECT_EQ(ids_of(filter_items_by_splits(items(), Names{std::vector<std::string>{}})), all);
  // Names that are blank after trimming count as no names, so nothing is dropped.
  EXPECT_EQ(ids_of(filter_items_by_splits(items(), Names{{" ", "\t"}})), all);
  // " train " trims to "train". It matches a, c with no info and d with a non-string split, both
  // of which default to train, but not e's "Train".
  EXPECT_EQ(ids_of(filter_items_by_splits(items(), Names{{" train "}})), (std::vector<std::string>{"a", "c", "d"}));
  // f's " validation\n" trims to "validation" and matches; the result keeps the input order b, f.
  EXPECT_EQ(ids_of(filter_items_by_splits(items(), Names{{"validation", "test"}})),
            (std::vector<std::string>{"b", "f"}));
  // The comparison is case-sensitive: "TRAIN" matches neither "train" nor "Train", and "none"
  // matches nothing, so every item is dropped.
  EXPECT_EQ(ids_of(filter_items_by_splits(items(), Names{{"TRAIN", "none"}})), std::vector<std::string>{});
}

// What Python sees of an item the reader built: the attributes the record
// class gives it, through an embedded interpreter.
std::string python_repr(PyObject* obj, const char* expr) {
  // The expression is evaluated with globals and locals both set to one fresh dict, so it sees
  // only the names placed in it.
  PyRef globals = check(PyDict_New());
  // Builtins must be supplied so that expressions can call sorted and use other builtins.
  PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins());
  // Binds the wrapped item to the name obj used in each expression.
  PyDict_SetItemString(globals.get(), "obj", obj);
  // Py_eval_input accepts a single expression and returns its value.
  PyRef result = check(PyRun_String(expr, Py_eval_input, globals.get(), globals.get()));
  PyRef repr = check(PyObject_Repr(result.get()));
  // The UTF-8 buffer belongs to repr; it is copied into the returned string before repr is
  // released at the end of the function.
  return PyUnicode_AsUTF8(repr.get());
}

TEST(PackageReader, ItemsSeenFromPython) {
  // Starts the embedded interpreter only if nothing has started it yet.
  if (!Py_IsInitialized()) Py_Initialize();
  TempDir dir("velto-reader");
  write_file(dir.path() / "cat_info.json",
             R"({"files": ["img/c.png"], "annotations": [{"label": "cat", "box": [1, 2.5], "big": 3000000000}],)"
             R"( "split": "validation ", "source": {"b": 1, "a": [true]}})");
  std::vector<DatasetItem> items = read_package_folder(dir.path());
  ASSERT_EQ(items.size(), 1u);
  // wrap takes ownership of the item and returns the Python object seen by the expressions below.
  PyRef obj = wrap(std::move(items[0]));
  // The split attribute is trimmed, while entity_info below keeps "validation " with its trailing
  // blank.
  EXPECT_EQ(python_repr(obj.get(), "(obj.entity_id, obj.split)"), "('cat', 'validation')");
  // "files" and "annotations" do not appear in entity_info; the nested object shows its keys as a,
  // b.
  EXPECT_EQ(python_repr(obj.get(), "obj.entity_info"), "{'source': {'a': [True], 'b': 1}, 'split': 'validation '}");
  EXPECT_EQ(python_repr(obj.get(), "sorted(obj.annotations[0].items())"),
            "[('big', 3000000000.0), ('box', [1.0, 2.5]), ('label', 'cat')]");
  EXPECT_EQ(python_repr(obj.get(), "[(f.file_id, f.file_name, f.file) for f in obj.files]"),
            "[('cat', 'img/c.png', '" + (dir.path() / "img/c.png").string() + "')]");
}

}  // namespace
}  // namespace velto
