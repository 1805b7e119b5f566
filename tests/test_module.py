"""The module as Python sees it after `import velto_ryn`."""
import gc
import importlib
import inspect
import json
import pathlib
import subprocess
import sys
import textwrap
import weakref

import pytest

import velto_ryn

FUNCTIONS = [
    "version",
    "min_backend_version",
    "compatibility_info",
    "join_ml_tags",
    "ensure_primary_ml_tag_first",
    "validate_ml_tags",
]


def read_class_names():
    """tests/class_names.txt: each group's names in order, and the names
    marked "no-constructor"."""
    groups, no_constructor, group = {}, [], None
    for line in (pathlib.Path(__file__).parent / "class_names.txt").read_text(encoding="utf-8").splitlines():
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        if line.startswith("["):
            group = groups.setdefault(line.strip("[]"), [])
            continue
        name, *marks = line.split()
        group.append(name)
        if "no-constructor" in marks:
            no_constructor.append(name)
    return groups, no_constructor


CLASS_GROUPS, WITHOUT_CONSTRUCTOR = read_class_names()
CORE, VISION, TEXT, AUDIO = (CLASS_GROUPS[group] for group in ("core", "vision", "text", "audio"))
UNREGISTERED = CLASS_GROUPS["unregistered"]
CLASS_NAMES = sorted(set(CORE + VISION + TEXT + AUDIO))


def test_all_lists_functions_then_classes_in_registration_order():
    # ToTensor stands twice: the vision transform, then the text transform.
    assert velto_ryn.__all__ == FUNCTIONS + CORE + VISION + TEXT + AUDIO


def test_module_attributes():
    for name in ["__version__"] + UNREGISTERED:
        assert not hasattr(velto_ryn, name)
    for name in FUNCTIONS:
        assert getattr(velto_ryn, name).__module__ == "velto_ryn"
    # The attribute is the token-list transform, registered second.
    assert velto_ryn.ToTensor.__text_signature__ == "(padding_value=None, dtype=None)"


def test_import_again_returns_the_same_module():
    first = velto_ryn
    del sys.modules["velto_ryn"]
    again = importlib.import_module("velto_ryn")
    assert again is first
    assert importlib.reload(again) is first
    assert again.VeltoRynClient is first.VeltoRynClient


# The notes of compatibility_info(), in order; the dashes in "2.11\u20132.12"
# and "1\u20135" are en dashes.
COMPATIBILITY_NOTES = [
    "Bulk mutations (self-verify, auto-verify, mark-labeled, delete/recover/files): async 202 + job poll",
    "Mark-labeled dual envelope: poll only if start JSON has jobId (2.11\u20132.12 any size; 2.13 "
    "multi/allEligible). Velto \u2265 2.13 single-ID may return 200 (no jobId) or 422 completeness",
    "Bulk job: status=failed or failedCount>0 is 2.13 completeness failure; succeeded with 0 processed remains "
    "valid on 2.11\u20132.12",
    "Velto \u2265 2.13: required outputs gated at Labelled/Verified, not at create; get_dataset_fields merges "
    "dataset_outputs",
    "Version create/refresh: archive build jobs; wait until buildStatus=ready before publish/download",
    "Version package: sharded manifest + shard download (legacy single-zip archive still available)",
    "Bulk upload: staging/retry, archiveLayout, admission (429), large zip (up to 50 GB)",
    "Entity files: file_category input|output; single-file max 2 GB",
    "CSV bulk: client allows up to 2 GB; backend default BULK_UPLOAD_MAX_CSV_BYTES is 50 MB",
    "Archive dataset_schema: input_output needs inputDataPath; classes needs classes[]",
    "Tabular custom-schema + entity split; Dataset Admin / dataset.delete",
    "Model inference artifacts + file_category 1\u20135; Velto \u2265 2.14 also 6 (prediction output) with "
    "entityId/fieldName",
    "ML tags: first tag must be predefined for dataset_type/model_type (dataset_tags_{id})",
    "PUT datasetShortInfo max 10k; PATCH /datasets/{id}/tags; entity_source max 100 (Velto \u2265 2.13)",
    "Velto \u2265 2.14: predicted keys follow dataset outputs (label/output_text); original is not required; "
    "inference pipeline draft auto-detect on submit",
]


def test_compatibility_info():
    info = velto_ryn.compatibility_info()
    assert list(info) == [
        "sdk_version", "min_backend_version", "bulk_csv_max_bytes", "bulk_csv_be_default_bytes",
        "entity_file_max_bytes", "bulk_archive_max_bytes", "notes",
    ]
    assert info["sdk_version"] == velto_ryn.version() == "3.0.5"
    assert info["min_backend_version"] == velto_ryn.min_backend_version() == "2.11.0"
    assert (info["bulk_csv_max_bytes"], info["bulk_csv_be_default_bytes"], info["entity_file_max_bytes"],
            info["bulk_archive_max_bytes"]) == (2147483648, 52428800, 2147483648, 53687091200)
    notes = info["notes"]
    assert notes == COMPATIBILITY_NOTES
    # Every call builds new objects.
    notes.append("changed")
    info["sdk_version"] = "x"
    fresh = velto_ryn.compatibility_info()
    assert fresh is not info and fresh["notes"] is not notes
    assert fresh["notes"] == COMPATIBILITY_NOTES and fresh["sdk_version"] == "3.0.5"


def test_the_package_gives_the_modules_version():
    # Both read the top-level VERSION file, setup.py and the build alike.
    out = subprocess.run([sys.executable, "setup.py", "--version"], cwd=pathlib.Path(__file__).parent.parent,
                         capture_output=True, text=True, check=True)
    assert out.stdout.split() == [velto_ryn.version()]


# The client's methods, in the order of its method table
# (kMethodOrder in src/client/client.cpp).
CLIENT_METHODS = [
    "connect", "make_request", "get_base_url", "set_base_url", "close", "__enter__", "__exit__", "get_token",
    "is_authenticated", "get_user_profile", "get_my_permissions", "has_permission", "get_system_config",
    "list_predefined_ml_tags", "list_datasets", "list_datasets_typed", "get_dataset_version_details",
    "download_dataset_version_archive", "load_velto_dataset", "get_dataset_loader", "add_dataset", "update_dataset",
    "patch_dataset_tags", "add_dataset_entity", "update_dataset_entity", "get_dataset_details", "filter_datasets",
    "get_dataset_fields", "delete_dataset", "recover_datasets", "check_dataset_name_availability",
    "add_dataset_labels", "get_dataset_labels", "get_dataset_label_names", "update_dataset_label",
    "list_dataset_entities", "get_dataset_entity", "filter_dataset_entities", "count_dataset_entities",
    "delete_dataset_entities", "recover_dataset_entities", "upload_dataset_entity_files",
    "delete_dataset_entity_files", "bulk_upload_dataset_entities", "get_bulk_upload_job", "list_bulk_upload_jobs",
    "cancel_bulk_upload_job", "cancel_stale_bulk_upload_jobs", "wait_for_bulk_upload_job",
    "mark_dataset_entities_labeled", "get_mark_labeled_stats", "get_self_verify_stats",
    "bulk_self_verify_dataset_entities", "auto_verify_dataset_entities", "get_bulk_mutation_job",
    "list_bulk_mutation_jobs", "cancel_bulk_mutation_job", "wait_for_bulk_mutation_job", "create_dataset_version",
    "list_dataset_versions", "delete_dataset_version", "publish_dataset_version", "recover_dataset_version",
    "refresh_dataset_version", "get_version_build_job", "retry_version_build_job", "wait_for_version_build_job",
    "get_dataset_version_package_manifest", "download_dataset_version_package", "retry_bulk_upload_job",
    "download_dataset_entity_file", "get_dataset_custom_schema", "put_dataset_custom_schema",
    "lock_dataset_custom_schema", "unlock_dataset_custom_schema", "infer_dataset_custom_schema",
    "add_dataset_custom_schema_column", "load_benchmark", "filter_models", "get_model", "create_model", "update_model",
    "delete_model", "get_model_history", "create_model_version", "list_model_versions", "get_model_version",
    "update_model_version", "delete_model_version", "create_model_inference", "list_model_inferences",
    "update_model_inference", "upload_model_inference_file", "upload_prediction_output_file",
    "write_model_inference", "upload_model_artifacts", "upload_model_artifact_session",
    "get_model_artifact_upload_session", "abort_model_artifact_upload_session",
    "get_model_inference_artifacts_package", "get_model_version_artifacts_package",
    "download_model_inference_artifact_file", "download_model_inference_artifacts_package",
    "download_model_inference_artifacts", "download_model_version_artifacts", "get_model_version_inference",
    "get_model_inference_schema", "update_model_inference_schema", "delete_model_inference_schema",
    "validate_inference_result", "list_inference_metrics", "list_inference_schema_types",
    "get_model_inference_schema_history", "get_inference_schema_type", "list_model_pipelines",
    "create_model_pipeline", "get_model_pipeline", "update_model_pipeline", "delete_model_pipeline",
    "validate_model_pipeline", "detect_model_pipeline", "put_inference_pipeline", "prediction_file_ref",
    "list_benchmarks", "filter_benchmarks", "get_benchmark", "create_benchmark", "update_benchmark",
    "delete_benchmark", "complete_benchmark_inference", "get_benchmark_flow_schema", "list_benchmark_remarks",
    "add_benchmark_remark", "respond_to_benchmark_expert_request", "assign_benchmark_expert",
    "propose_benchmark_dataset", "confirm_benchmark_dataset", "reject_benchmark_dataset",
    "get_benchmark_dataset_attachments", "get_benchmark_review", "save_benchmark_review",
    "finalize_benchmark_review", "regenerate_benchmark_report", "get_benchmark_report", "download_benchmark_report",
    "get_benchmark_dataset_package_manifest", "download_benchmark_dataset_package",
]


def test_client_methods_in_the_order_of_the_method_table():
    methods = [name for name, value in vars(velto_ryn.VeltoRynClient).items()
               if type(value).__name__ == "method_descriptor"]
    assert methods == CLIENT_METHODS


@pytest.mark.parametrize("name, signature, doc", [
    ("version", "()", "Returns the version of the vf-sdk / velto_ryn library."),
    ("min_backend_version", "()", 'Return the minimum supported Velto-framework version (`"2.11.0"`).'),
    ("compatibility_info", "()", "Return `{ sdk_version, min_backend_version, notes }` for scripts and CI."),
    ("join_ml_tags", "(primary_ml_tag, *extras)",
     "Join a required primary (predefined) ML tag with optional custom tags.\n\n"
     "The primary tag is always first. Duplicates (case/normalize-insensitive) are dropped."),
    ("ensure_primary_ml_tag_first", "(tags, primary_ml_tag)",
     "Move `primary_ml_tag` to the front of a comma-separated tag string (insert if missing)."),
    ("validate_ml_tags", "(tags, predefined_display_values, require_primary_first=True)",
     "Validate tags against a predefined catalog (display values from `dataset_tags_{type}`).\n\n"
     "Rules (FE + recommended SDK practice):\n- at least one tag required\n"
     "- at least one tag must be in `predefined_display_values`\n"
     "- when `require_primary_first` (default true), the **first** tag must be predefined"),
])
def test_function_docs_and_signatures(name, signature, doc):
    function = getattr(velto_ryn, name)
    assert function.__text_signature__ == signature
    assert function.__doc__ == doc


@pytest.mark.parametrize("name", ["version", "min_backend_version", "compatibility_info"])
def test_functions_without_parameters_refuse_arguments(name):
    with pytest.raises(TypeError):
        getattr(velto_ryn, name)(1)


@pytest.mark.parametrize("cls, signature, doc", [
    (velto_ryn.BenchmarkVerification, "(server_url, benchmark_id, path)", ""),
    (velto_ryn.User, None, "User entity exposed to Python."),
    (velto_ryn.DatasetItem, None, None),
    (velto_ryn.UserTypeDetails, None, None),
    (velto_ryn.DatasetVersionDetails, None, None),
    (velto_ryn.StrToIntTransform, "()", ""),
    (velto_ryn.CenterCrop, "(height, width)", "Center crop a PIL image to `(height, width)`."),
    (velto_ryn.VeltoDataset, "(items, transform=None, target_transform=None, transform_input_mode=None)",
     "Framework-agnostic in-memory dataset for Velto datasets.\n\nThis dataset keeps the original "
     "`entity_id` for every sample and exposes\na PyTorch-style `__len__`/`__getitem__` interface so it "
     "can be wrapped by\ndifferent loaders (Velto, PyTorch, TensorFlow via generators, etc.)."),
    (velto_ryn.InverseMelScale,
     "(n_stft, n_mels=128, sample_rate=16000, f_min=0.0, f_max=None, max_iter=100000, tolerance_loss=1e-5, "
     "tolerance_change=1e-8, sgdargs=None)", ""),
])
def test_class_docs_and_signatures(cls, signature, doc):
    assert cls.__text_signature__ == signature
    assert cls.__doc__ == doc


def test_client_signature_is_inspectable():
    assert list(inspect.signature(velto_ryn.VeltoRynClient).parameters) == ["base_url", "login_id", "passwd"]
    assert velto_ryn.VeltoRynClient.__doc__.startswith(
        "HTTP client for authentication and API calls to the Velto-Ryn framework.\n\n# Python Example\n\n```python\n")


def signed_callables():
    """Every function, constructor, method and static method of the module
    that shows a text signature, by its dotted name."""
    found = {}
    for name in FUNCTIONS + CLASS_NAMES:
        obj = getattr(velto_ryn, name)
        if obj.__text_signature__:
            found[name] = obj
        if isinstance(obj, type):
            for member, value in vars(obj).items():
                if getattr(value, "__text_signature__", None):
                    found[f"{name}.{member}"] = value
    return found


def test_every_text_signature_is_one_inspect_reads():
    # The class build refuses what the argument parser cannot use; this is
    # what Python shows: inspect refuses a text it cannot parse, such as a
    # required parameter after a defaulted one or a default like 007.
    callables = signed_callables()
    assert {"join_ml_tags", "VeltoRynClient", "VeltoRynClient.get_version_build_job", "InverseMelScale",
            "NewDataset.to_api_json"} <= callables.keys()
    unreadable = {}
    for name, obj in callables.items():
        try:
            inspect.signature(obj)
        except ValueError as error:
            unreadable[name] = f"{obj.__text_signature__}: {error}"
    assert unreadable == {}


@pytest.mark.parametrize("name", CLASS_NAMES)
def test_every_class_is_a_final_builtins_type(name):
    cls = getattr(velto_ryn, name)
    assert cls.__module__ == "builtins"
    assert cls.__name__ == cls.__qualname__ == name
    assert repr(cls) == f"<class 'builtins.{name}'>"
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


NO_CONSTRUCTOR = [name for name in WITHOUT_CONSTRUCTOR if name not in UNREGISTERED]


@pytest.mark.parametrize("name", NO_CONSTRUCTOR)
def test_classes_without_constructor_refuse_calls(name):
    with pytest.raises(TypeError, match=rf"^No constructor defined for {name}$"):
        getattr(velto_ryn, name)(1, key="x")


# Run in a fresh interpreter: another build of the module loaded in this
# process (the test hooks are one) brings classes of the same names.
VISION_TO_TENSOR = """
import gc, json, sys
sys.path[:0] = {path!r}
import velto_ryn
# `type(t) is type` first: it asks nothing of the other objects in the
# heap (some of torch's warn when their attributes are read).
types = [t for t in gc.get_objects()
         if type(t) is type and t.__module__ == "builtins" and t.__name__ == "ToTensor"]
print(json.dumps([[t is velto_ryn.ToTensor, t.__text_signature__, t.__doc__] for t in types]))
"""


def test_vision_to_tensor_is_a_separate_type_with_the_same_name():
    # The image transform is not reachable as an attribute, but its type is
    # built at import all the same.
    run = subprocess.run([sys.executable, "-c", VISION_TO_TENSOR.format(path=sys.path)], capture_output=True,
                         text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    types = json.loads(run.stdout)
    assert sorted(is_attribute for is_attribute, _, _ in types) == [False, True]
    (signature, doc), = [(signature, doc) for is_attribute, signature, doc in types if not is_attribute]
    assert signature == "()"
    assert doc.startswith("Convert a PIL image to a float32 torch tensor in CHW layout, scaled to \\([0, 1]\\).")


def test_instances_have_no_dict_no_weakref_and_are_untracked():
    client = velto_ryn.VeltoRynClient("http://127.0.0.1:9", "user", "pw")
    with pytest.raises(AttributeError):
        client.something = 1
    with pytest.raises(TypeError):
        weakref.ref(client)
    assert not gc.is_tracked(client)
    assert repr(client).startswith("<builtins.VeltoRynClient object at ")


def test_second_interpreter_is_refused(tmp_path):
    # A fresh process, so that the main interpreter imports first.
    result_file = str(tmp_path / "result")
    sub = (
        f"import sys\nsys.path[:0] = {sys.path!r}\n"
        "try:\n    import velto_ryn\nexcept ImportError as e:\n    outcome = 'ImportError: ' + str(e)\n"
        "else:\n    outcome = 'imported'\n"
        f"open({result_file!r}, 'w').write(outcome)\n"
    )
    main = (
        f"import sys, _testcapi\nsys.path[:0] = {sys.path!r}\nimport velto_ryn\n"
        f"_testcapi.run_in_subinterp({sub!r})\n"
    )
    result = subprocess.run([sys.executable, "-c", main], cwd=tmp_path, capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    outcome = (tmp_path / "result").read_text()
    assert outcome.startswith("ImportError: ")
    assert "sub-interpreters" in outcome
