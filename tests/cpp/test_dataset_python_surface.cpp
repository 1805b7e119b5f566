// The Python side of the records that only the module makes (job
// snapshots, read-only records, dataset items), seen through an embedded
// interpreter: attributes, repr, as_dict, the absent constructor and the
// copy of an item out of a Python object.
#include <gtest/gtest.h>

#include <Python.h>

#include <string>

#include "binding/bindings.h"
#include "binding/pyerror.h"
#include "binding/pyref.h"
#include "core/json_reader.h"
#include "datasets/dataset_item.h"
#include "datasets/dataset_records.h"
#include "datasets/job_snapshots.h"
#include "test_fixtures.h"

namespace velto {
namespace {

class PythonSurface : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!Py_IsInitialized()) Py_Initialize();
  }
};

// The repr of what `expr` gives with `obj` bound, or "Kind: message" when it
// raises.
std::string eval(const char* expr, PyObject* obj) {
  PyRef globals = check(PyDict_New());
  PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins());
  PyDict_SetItemString(globals.get(), "obj", obj);
  PyRef result = PyRef::steal(PyRun_String(expr, Py_eval_input, globals.get(), globals.get()));
  if (!result) {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    PyRef t = PyRef::steal(type), v = PyRef::steal(value), b = PyRef::steal(tb);
    PyRef text = PyRef::steal(PyObject_Str(v.get()));
    return std::string(reinterpret_cast<PyTypeObject*>(t.get())->tp_name) + ": " + PyUnicode_AsUTF8(text.get());
  }
  PyRef repr = check(PyObject_Repr(result.get()));
  return PyUnicode_AsUTF8(repr.get());
}

TEST_F(PythonSurface, JobSnapshotMembers) {
  PyRef job = wrap(BulkMutationJob{
      parse_json(R"({"jobId":"j-1","status":"Succeeded","totalCount":8,"processedCount":1,"failedCount":2,)"
                 R"("resultSummary":{"processed":1,"failed":2},"phase":"a\nb","canCancel":1})")});
  EXPECT_EQ(
      eval("repr(obj)", job.get()),
      R"('BulkMutationJob(job_id="j-1", job_type="", status="Succeeded", percent=Some(13), phase=Some("a\\nb"))')");
  EXPECT_EQ(eval("str(obj) == repr(obj)", job.get()), "True");
  EXPECT_EQ(eval("(obj.job_id, obj.job_type, obj.percent, obj.failed_count, obj.can_cancel, obj.eta_human)", job.get()),
            "('j-1', '', 13, 2, False, None)");
  EXPECT_EQ(eval("(obj.is_terminal(), obj.is_wait_complete(), obj.mutation_failed())", job.get()),
            "(True, True, True)");
  EXPECT_EQ(eval("obj.result_summary", job.get()), "{'failed': 2, 'processed': 1}");
  EXPECT_EQ(eval("list(obj.as_dict())", job.get()),
            "['canCancel', 'failedCount', 'jobId', 'phase', 'processedCount', 'resultSummary', 'status', "
            "'totalCount']");
  // Each call builds a new value; changing it leaves the snapshot alone.
  EXPECT_EQ(eval("(obj.as_dict().clear(), obj.as_dict()['jobId'])[1]", job.get()), "'j-1'");
  EXPECT_EQ(eval("obj.as_dict() is obj.as_dict()", job.get()), "False");
  EXPECT_EQ(eval("obj.is_terminal(1)", job.get()),
            "TypeError: BulkMutationJob.is_terminal() takes no arguments (1 given)");
  EXPECT_EQ(eval("type(obj)()", job.get()), "TypeError: No constructor defined for BulkMutationJob");
  EXPECT_EQ(eval("type(obj).__name__, type(obj).__module__", job.get()), "('BulkMutationJob', 'builtins')");
}

TEST_F(PythonSurface, ResultSummaryAndAsDictOfOddPayloads) {
  PyRef null_summary = wrap(BulkMutationJob{parse_json(R"({"resultSummary":null})")});
  EXPECT_EQ(eval("obj.result_summary", null_summary.get()), "None");
  PyRef array = wrap(BulkMutationJob{parse_json(R"([1,2.0,"x"])")});
  EXPECT_EQ(eval("(obj.result_summary, obj.as_dict(), obj.percent, obj.status)", array.get()),
            "({}, [1, 2.0, 'x'], None, '')");
  PyRef upload = wrap(BulkUploadJob{parse_json(R"({"status":"NEEDS_CORRECTION","total_rows":3})")});
  EXPECT_EQ(eval("(obj.is_terminal(), obj.needs_correction(), obj.is_wait_complete(), obj.percent)", upload.get()),
            "(False, True, True, 0)");
  PyRef version = wrap(VersionBuildJob{parse_json(R"({"phase":"Ready","versionNo":"v2"})")});
  EXPECT_EQ(eval("(obj.is_ready(), obj.is_terminal(), obj.is_wait_complete(), obj.version_no)", version.get()),
            "(True, False, False, 'v2')");
}

TEST_F(PythonSurface, MemberDocs) {
  PyRef job = wrap(BulkUploadJob{parse_json("{}")});
  EXPECT_EQ(eval("type(obj).needs_correction.__doc__", job.get()),
            "'True when status is ``needs_correction`` (fix paths / retry with staging).'");
  EXPECT_EQ(eval("type(obj).is_wait_complete.__text_signature__", job.get()), "'($self)'");
  EXPECT_EQ(eval("type(obj).percent.__doc__", job.get()),
            "'Job processing percent (`processedRows / totalRows`), or `None` if total is 0.'");
  EXPECT_EQ(eval("type(obj).job_id.__doc__", job.get()), "None");
}

TEST_F(PythonSurface, ReadOnlyRecords) {
  PyRef dataset = wrap(Dataset::from_json_value(parse_json(
      R"({"datasetId":7,"datasetName":"cats","datasetType":1,"datasetTypeInterp":"Image","datasetShortInfo":"s",)"
      R"("datasetStatus":0,"datasetStatusInterp":"Deleted","datasetTags":"t","publishType":4,"createdOn":"c",)"
      R"("modifiedOn":"m"})")));
  EXPECT_EQ(eval("(obj.dataset_id, obj.dataset_name, obj.dataset_type, obj.dataset_type_interp, "
                 "obj.dataset_short_info, obj.dataset_status, obj.dataset_status_interp, obj.dataset_tags, "
                 "obj.publish_type, obj.created_on, obj.modified_on, obj.version_no)",
                 dataset.get()),
            "(7, 'cats', 1, 'Image', 's', 0, 'Deleted', 't', 4, 'c', 'm', None)");
  EXPECT_EQ(eval("setattr(obj, 'dataset_name', 'x')", dataset.get()),
            "AttributeError: attribute 'dataset_name' of 'builtins.Dataset' objects is not writable");
  EXPECT_EQ(eval("type(obj)()", dataset.get()), "TypeError: No constructor defined for Dataset");

  PyRef label = wrap(DatasetLabel{0, 0, "cat", std::nullopt, "m"});
  EXPECT_EQ(eval("(obj.label_id, obj.dataset_id, obj.label, obj.created_on, obj.modified_on)", label.get()),
            "(0, 0, 'cat', None, 'm')");
  PyRef version = wrap(DatasetVersionDetails{1, 2, 3, 4, "1.0", "r", 5, "c", "m"});
  EXPECT_EQ(eval("(obj.id, obj.user_id, obj.dataset_id, obj.version_availability, obj.version_no, "
                 "obj.version_remark, obj.publish_type, obj.created_on, obj.modified_on)",
                 version.get()),
            "(1, 2, 3, 4, '1.0', 'r', 5, 'c', 'm')");
  PyRef details = wrap(DatasetDownloadDetails{9, "2.0", "/cache/cats_2.0", true});
  EXPECT_EQ(eval("(obj.dataset_id, obj.version_no, obj.data_path, obj.download_status)", details.get()),
            "(9, '2.0', '/cache/cats_2.0', True)");
  PyRef file = wrap(ItemFile{"e1", "a.png", std::filesystem::path("/data/\xff/a.png")});
  EXPECT_EQ(eval("(obj.file_id, obj.file_name, obj.file)", file.get()), "('e1', 'a.png', '/data/\xef\xbf\xbd/a.png')");
  EXPECT_EQ(eval("type(obj).file.__doc__", file.get()), "'Get the full file path as a string.'");
}

DatasetItem sample_item() {
  DatasetItem item;
  item.entity_id = "e-7";
  item.files = std::vector<ItemFile>{{"e-7", "a.png", "/d/a.png"}, {"e-7", "b.txt", "/d/b.txt"}};
  item.annotations = read_annotation_list(parse_json(R"([{"label":"cat","box":[1,2.5],"n":3000000000}])"));
  item.annotations->front().emplace_back(
      "nan", AnnotationValue(AnnotationValue::Storage(std::numeric_limits<double>::quiet_NaN())));
  item.entity_info = parse_json(R"({"split":" validation ","meta":{"b":1,"a":2.0}})").as_object();
  return item;
}

TEST_F(PythonSurface, DatasetItemAttributes) {
  PyRef item = wrap(sample_item());
  EXPECT_EQ(eval("obj.entity_id", item.get()), "'e-7'");
  EXPECT_EQ(eval("[(type(f).__name__, f.file_id, f.file_name, f.file) for f in obj.files]", item.get()),
            "[('ItemFile', 'e-7', 'a.png', '/d/a.png'), ('ItemFile', 'e-7', 'b.txt', '/d/b.txt')]");
  EXPECT_EQ(eval("obj.files[0] is obj.files[0]", item.get()), "False");
  EXPECT_EQ(eval("sorted(obj.annotations[0].items())", item.get()),
            "[('box', [1.0, 2.5]), ('label', 'cat'), ('n', 3000000000.0), ('nan', None)]");
  EXPECT_EQ(eval("obj.entity_info", item.get()), "{'meta': {'a': 2.0, 'b': 1}, 'split': ' validation '}");
  EXPECT_EQ(eval("obj.split", item.get()), "'validation'");
  EXPECT_EQ(eval("type(obj)()", item.get()), "TypeError: No constructor defined for DatasetItem");

  PyRef bare = wrap(DatasetItem{"e", std::nullopt, std::nullopt, std::nullopt});
  EXPECT_EQ(eval("(obj.files, obj.annotations, obj.entity_info, obj.split)", bare.get()),
            "(None, None, None, 'train')");
  PyRef empty = wrap(DatasetItem{"e", std::vector<ItemFile>{}, std::vector<AnnotationMap>{}, JsonObject{}});
  EXPECT_EQ(eval("(obj.files, obj.annotations, obj.entity_info, obj.split)", empty.get()), "([], [], {}, 'train')");
}

TEST_F(PythonSurface, CopyOfAnItemOutOfAPythonObject) {
  const DatasetItem original = sample_item();
  PyRef item = wrap(DatasetItem(original));
  DatasetItem copy = copy_dataset_item(item.get());
  // Compared as written text: NaN never equals itself.
  EXPECT_EQ(copy.entity_id, original.entity_id);
  EXPECT_EQ(copy.files, original.files);
  EXPECT_EQ(write_annotation_list(*copy.annotations), write_annotation_list(*original.annotations));
  EXPECT_EQ(copy.entity_info, original.entity_info);

  PyRef text = check(PyUnicode_FromString("not an item"));
  Error from_str = error_of([&] { copy_dataset_item(text.get()); });
  EXPECT_EQ(from_str.kind(), ErrorKind::TypeError);
  EXPECT_EQ(from_str.message(), "'str' object cannot be converted to 'DatasetItem'");
  PyRef file = wrap(ItemFile{"e", "f", "/f"});
  EXPECT_EQ(error_of([&] { copy_dataset_item(file.get()); }).message(),
            "'ItemFile' object cannot be converted to 'DatasetItem'");
}

TEST_F(PythonSurface, ListsOfRecords) {
  PyRef list =
      wrap_list(std::vector<DatasetLabel>{{1, 2, "a", std::nullopt, std::nullopt}, {3, 4, "b", "c", std::nullopt}});
  EXPECT_EQ(eval("[(type(x).__name__, x.label_id, x.label) for x in obj]", list.get()),
            "[('DatasetLabel', 1, 'a'), ('DatasetLabel', 3, 'b')]");
  PyRef none = wrap_list(std::vector<Dataset>{});
  EXPECT_EQ(eval("obj", none.get()), "[]");
}

}  // namespace
}  // namespace velto
