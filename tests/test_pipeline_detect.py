"""Pipeline detection from artifact names, the model's class and the
framework modules loaded in the interpreter (detect_model_pipeline)."""
import sys
import types

import pytest

import velto_ryn

MIXED = "mixed artifact frameworks; pass pipeline=\u2026 to attach explicitly"
NO_FRAMEWORK = "no framework detected from process or artifacts"
PYTHON = f"{sys.version_info.major}.{sys.version_info.minor}"


@pytest.fixture
def client():
    return velto_ryn.VeltoRynClient("http://127.0.0.1:9", "me", "pw")


def model_of(module, name="Net", qualname=None):
    cls = type(name, (), {"__module__": module})
    if qualname is not None:
        cls.__qualname__ = qualname
    return cls()


def draft(framework, files=(), modules=(), pipeline_type=1, **config):
    """The detected draft: `config` holds the optional pipelineConfig keys;
    artifactRef goes to both levels."""
    body = {
        "endpointUrl": None,
        "pipelineConfig": {"framework": framework, "python": PYTHON,
                           "signals": {"files": list(files), "modules": list(modules)},
                           "source": "ryn_autodetect", **config},
        "pipelineName": f"auto: {framework}",
        "pipelineType": pipeline_type,
    }
    if "artifactRef" in config:
        body["artifactRef"] = config["artifactRef"]
    return body


def detected(candidates, body):
    return {"attached": True, "candidates": candidates, "draft": body, "reason": "ryn_autodetect"}


def refused(candidates, reason):
    return {"attached": False, "candidates": candidates, "draft": None, "reason": reason}


@pytest.mark.parametrize("loaded, framework, modules", [
    ([], None, []),
    (["torch"], "pytorch", ["torch"]),
    (["torch", "transformers"], "transformers", ["transformers", "torch"]),
    (["onnx", "onnxruntime"], "onnx", ["onnxruntime", "onnx"]),
    (["keras"], "tensorflow", ["keras"]),
    (["paddle", "sklearn"], "sklearn", ["sklearn", "paddle"]),
    (["flax"], "jax", ["flax"]),
    (["torchvision", "jaxlib"], None, []),
])
def test_process_framework_from_loaded_modules(client, process, loaded, framework, modules):
    process.load(*loaded)
    status = client.detect_model_pipeline()
    if framework is None:
        assert status == refused([], NO_FRAMEWORK)
    else:
        assert status == detected([framework], draft(framework, modules=modules))
    assert list(status) == ["attached", "candidates", "draft", "reason"]


@pytest.mark.parametrize("module, framework", [
    ("transformers.models.bert.modeling_bert", "transformers"),
    ("torchvision.models.resnet", "pytorch"),
    ("my_onnx_wrapper", "onnx"),
    ("tensorflow.python.keras", "tensorflow"),
    ("tf_keras.src.engine", "tensorflow"),
    ("SKLearn.linear_model", "sklearn"),
    ("paddle.nn", "paddle"),
    ("flax.linen", "jax"),
    ("xgboost.sklearn", None),
])
def test_model_framework_from_the_class_module(client, process, module, framework):
    model = model_of(module, "Model", qualname="Outer.Model")
    status = client.detect_model_pipeline(model=model)
    if framework is None:
        assert status == refused([], NO_FRAMEWORK)
    else:
        assert status == detected([framework], draft(framework, modelClass=f"{module}.Outer.Model"))


def test_model_class_without_usable_names(client, process):
    class Meta(type):
        @property
        def __module__(cls):
            raise RuntimeError("no module")

    process.load("torch")
    status = client.detect_model_pipeline(model=Meta("Net", (), {})())
    # The error was cleared: no framework and no class text from the model.
    assert status == detected(["pytorch"], draft("pytorch", modules=["torch"]))


def test_framework_precedence_artifacts_then_model_then_process(client, process):
    process.load("tensorflow")
    model = model_of("torch.nn", "Linear")
    status = client.detect_model_pipeline("m.onnx", model=model)
    assert status == detected(["onnx", "pytorch", "tensorflow"],
                              draft("onnx", files=["m.onnx"], modules=["tensorflow"], artifactRef="m.onnx",
                                    modelClass="torch.nn.Linear"))
    status = client.detect_model_pipeline(model=model)
    assert status["draft"]["pipelineConfig"]["framework"] == "pytorch"
    assert status["candidates"] == ["pytorch", "tensorflow"]


def test_mixed_artifacts_beat_everything(client, process):
    process.load("jax")
    status = client.detect_model_pipeline(["a.onnx", "b.pt"], model=model_of("sklearn.svm"))
    assert status == refused(["jax", "onnx", "pytorch", "sklearn"], MIXED)


def write(path, size=0):
    path.write_bytes(b"x" * size)
    return path


@pytest.mark.parametrize("names, framework, ref, files", [
    # Names alone vote: the files need not exist.
    (["model.onnx"], "onnx", "model.onnx", ["model.onnx"]),
    (["/nowhere/MODEL.ONNX"], "onnx", "MODEL.ONNX", ["MODEL.ONNX"]),
    (["w.pth", "w.ckpt", "pytorch_model.bin", "x.safetensors"], "pytorch", "x.safetensors",
     ["pytorch_model.bin", "w.ckpt", "w.pth", "x.safetensors"]),
    (["saved_model.pb", "m.keras", "m.h5"], "tensorflow", "m.h5", ["m.h5", "m.keras", "saved_model.pb"]),
    (["m.pkl", "m.joblib"], "sklearn", "m.joblib", ["m.joblib", "m.pkl"]),
    (["m.pdparams"], "paddle", "m.pdparams", ["m.pdparams"]),
    # Equal sizes: the later vote names the artifact.
    (["a.pt", "b.pt"], "pytorch", "b.pt", ["a.pt", "b.pt"]),
    (["b.pt", "a.pt"], "pytorch", "a.pt", ["a.pt", "b.pt"]),
    # config.json with weights: transformers, the first of equally large weights.
    (["Config.JSON", "x.safetensors", "y.safetensors"], "transformers", "x.safetensors",
     ["x.safetensors", "y.safetensors"]),
    # Weights that do not vote are appended after the sorted voters.
    (["z.onnx", "config.json", "model-a.safetensors.tmp"], "transformers", "model-a.safetensors.tmp",
     ["z.onnx", "model-a.safetensors.tmp"]),
    (["a/model.pt/", "b/./c.pt/."], "pytorch", "c.pt", ["c.pt", "model.pt"]),
])
def test_artifact_names(client, process, names, framework, ref, files):
    status = client.detect_model_pipeline(names)
    assert status == detected([framework], draft(framework, files=files, artifactRef=ref))


@pytest.mark.parametrize("names", [[], ["config.json"], ["weights.bin", "readme.md", "", "/", "a/.."],
                                   ["model-a.safetensors.tmp"]])
def test_names_that_give_no_framework(client, process, names):
    assert client.detect_model_pipeline(names) == refused([], NO_FRAMEWORK)


def test_folders_are_listed_one_level(client, process, tmp_path):
    first = tmp_path / "first"
    (first / "saved_model.pb").mkdir(parents=True)  # a folder votes by its name
    write(first / "saved_model.pb" / "inner.onnx")  # never seen
    write(first / "model.keras", 100_000)  # larger than the folder entry
    second = tmp_path / "second"
    second.mkdir()
    write(second / "model.keras", 3)
    status = client.detect_model_pipeline([str(first), str(second)])
    assert status == detected(["tensorflow"], draft("tensorflow", files=["model.keras", "saved_model.pb"],
                                                    artifactRef="model.keras"))


def test_largest_weights_and_transformers_over_votes(client, process, tmp_path):
    write(tmp_path / "config.json")
    write(tmp_path / "model.safetensors", 50)
    write(tmp_path / "model.onnx", 80)
    write(tmp_path / "small.safetensors", 5)
    status = client.detect_model_pipeline(str(tmp_path))
    assert status == detected(["transformers"], draft(
        "transformers", files=["model.onnx", "model.safetensors", "small.safetensors"],
        artifactRef="model.safetensors"))


def test_artifact_ref_is_the_largest_voter(client, process, tmp_path):
    paths = [write(tmp_path / "big.pt", 9), write(tmp_path / "small.pt", 2), tmp_path / "missing.pt"]
    status = client.detect_model_pipeline([str(p) for p in paths])
    assert status["draft"]["artifactRef"] == "big.pt"


def test_a_path_holding_a_nul_votes_by_its_name_alone(client, process, tmp_path):
    # The system would stop reading the path at the NUL and list the folder.
    write(tmp_path / "a.pt", 5)
    name = tmp_path.name + "\0x.onnx"
    status = client.detect_model_pipeline(str(tmp_path) + "\0x.onnx")
    assert status == detected(["onnx"], draft("onnx", files=[name], artifactRef=name))


@pytest.mark.parametrize("entrypoint, main_file, expected", [
    ("src/eval.py", "/work/run.py", "src/eval.py"),
    ("", "/work/run.py", "run.py"),
    (None, "C:/work/run.py", "run.py"),
    (None, "-c", None),
    (None, "", None),
    (None, "/work/..", None),
    (None, None, None),
])
def test_entrypoint(client, process, entrypoint, main_file, expected):
    process.load("torch")
    if main_file is not None:
        process.main_file(main_file)
    config = client.detect_model_pipeline(entrypoint=entrypoint)["draft"]["pipelineConfig"]
    assert config.get("entrypoint") == expected
    assert list(config) == sorted(config)


@pytest.mark.parametrize("pipeline_type, expected", [(None, 1), (-5, -5), (0, 0), (True, 1)])
def test_pipeline_type(client, process, pipeline_type, expected):
    process.load("torch")
    assert client.detect_model_pipeline(pipeline_type=pipeline_type)["draft"]["pipelineType"] == expected


def test_a_modules_mapping_that_raises_counts_as_nothing_loaded(client, process, monkeypatch):
    class Modules(dict):
        def __contains__(self, name):
            if name == "transformers":
                raise KeyError(name)
            return 1 if name == "onnx" else dict.__contains__(self, name)

    fake = Modules(sys.modules)
    fake["transformers"] = fake["onnx"] = fake["keras"] = types.ModuleType("stand-in")
    real = sys.modules
    sys.modules = fake
    try:
        status = client.detect_model_pipeline()
    finally:
        sys.modules = real
    # transformers raised and onnx answered 1, not True: only keras counts.
    assert status == detected(["tensorflow"], draft("tensorflow", modules=["keras"]))


@pytest.mark.parametrize("call, kind, message", [
    (lambda c: c.detect_model_pipeline(5), ValueError, "artifact paths must be a string or a list of strings"),
    (lambda c: c.detect_model_pipeline(["a", 1]), ValueError, "artifact paths must be a string or a list of strings"),
    (lambda c: c.detect_model_pipeline(entrypoint=1), TypeError, None),
    (lambda c: c.detect_model_pipeline(pipeline_type="1"), TypeError, None),
    # The type checks come before the paths' conversion.
    (lambda c: c.detect_model_pipeline(5, entrypoint=1), TypeError, None),
    (lambda c: c.detect_model_pipeline(5, pipeline_type="1"), TypeError, None),
    (lambda c: c.detect_model_pipeline(pipeline_type=2 ** 31), OverflowError, None),
])
def test_argument_failures(client, call, kind, message, expect_error):
    text = expect_error(lambda: call(client), kind, message)
    if kind is TypeError:
        assert text.startswith("argument '")


def test_detection_needs_no_session_and_sends_nothing(platform, process):
    client = velto_ryn.VeltoRynClient(platform.url, "me", "pw")
    process.load("torch")
    assert client.detect_model_pipeline(("a.pt",))["attached"] is True
    platform.assert_no_request()
