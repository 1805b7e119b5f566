#include "class_registry.h"

#include <utility>

#include "client/client.h"
#include "binding/bindings.h"
#include "binding/catalogue.h"
#include "binding/class_object.h"
#include "binding/types.h"
#include "datasets/dataset_classes.h"

namespace velto {
namespace {

// Classes whose own behaviour comes later exist with their catalogue entry
// only: no constructor, no members.
template <int I>
ClassDecl empty_class_decl(ClassId id) {
  if constexpr (I < static_cast<int>(ClassId::Count)) {
    if (static_cast<int>(id) == I) return make_class_decl<EmptyValue<static_cast<ClassId>(I)>>({}, {});
    return empty_class_decl<I + 1>(id);
  } else {
    return {};
  }
}

}  // namespace

ClassDecl class_decl(ClassId id) {
  switch (id) {
    case ClassId::VeltoRynClient:
      return client_class_decl();
    case ClassId::User:
    case ClassId::UserTypeDetails:
    case ClassId::OrgDetails:
      return user_class_decl(id);
    case ClassId::Dataset:
      return dataset_class_decl();
    case ClassId::DatasetVersionDetails:
      return dataset_version_details_class_decl();
    case ClassId::DatasetDownloadDetails:
      return dataset_download_details_class_decl();
    case ClassId::DatasetItem:
      return dataset_item_class_decl();
    case ClassId::ItemFile:
      return item_file_class_decl();
    case ClassId::DatasetLabel:
      return dataset_label_class_decl();
    case ClassId::NewDataset:
      return new_dataset_class_decl();
    case ClassId::UpdateDatasetRequest:
      return update_dataset_request_class_decl();
    case ClassId::NewDatasetEntity:
      return new_dataset_entity_class_decl();
    case ClassId::UpdateDatasetEntity:
      return update_dataset_entity_class_decl();
    case ClassId::UpdateDatasetLabel:
      return update_dataset_label_class_decl();
    case ClassId::DeleteDatasetEntities:
      return delete_dataset_entities_class_decl();
    case ClassId::NewDatasetVersion:
      return new_dataset_version_class_decl();
    case ClassId::BulkUploadJob:
      return bulk_upload_job_class_decl();
    case ClassId::BulkMutationJob:
      return bulk_mutation_job_class_decl();
    case ClassId::VersionBuildJob:
      return version_build_job_class_decl();
    default:
      return empty_class_decl<0>(id);
  }
}

int add_to_module(PyObject* module, PyObject* name, PyObject* value) {
  PyObject* all = PyObject_GetAttrString(module, "__all__");
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    PyErr_Clear();
    all = PyList_New(0);
    if (!all) return -1;
    if (PyObject_SetAttrString(module, "__all__", all) < 0) {
      Py_DECREF(all);
      return -1;
    }
  }
  PyRef all_ref = PyRef::steal(all);
  if (!PyList_Check(all)) {
    PyErr_SetString(PyExc_TypeError, "`__all__` must be a list");
    return -1;
  }
  if (PyList_Append(all, name) < 0) return -1;
  return PyObject_SetAttr(module, name, value);
}

namespace {

int add_class(PyObject* module, ClassId id) {
  PyTypeObject* type = try_type_object(id);
  if (!type) return -1;
  PyRef name = PyRef::steal(PyUnicode_FromString(catalogue_entry(id).name));
  if (!name) return -1;
  return add_to_module(module, name.get(), reinterpret_cast<PyObject*>(type));
}

int register_group(PyObject* module, ClassGroup group) {
  for (int i = 0; i < static_cast<int>(ClassId::Count); ++i) {
    const CatalogueEntry& entry = catalogue_entry(static_cast<ClassId>(i));
    if (!entry.registered || entry.group != group) continue;
    if (add_class(module, entry.id) < 0) return -1;
  }
  return 0;
}

}  // namespace

int register_vision_transforms(PyObject* module) { return register_group(module, ClassGroup::Vision); }
int register_text_transforms(PyObject* module) { return register_group(module, ClassGroup::Text); }
int register_audio_transforms(PyObject* module) { return register_group(module, ClassGroup::Audio); }

int register_classes(PyObject* module) {
  if (register_group(module, ClassGroup::Core) < 0) return -1;
  if (register_vision_transforms(module) < 0) return -1;
  if (register_text_transforms(module) < 0) return -1;
  return register_audio_transforms(module);
}

}  // namespace velto
