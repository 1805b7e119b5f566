// Pipeline detection's entrypoint from the caller's file names, which only
// the benchmark submission hands in, on an embedded interpreter.
#include <gtest/gtest.h>

#include <Python.h>

#include <optional>
#include <string>
#include <vector>

#include "binding/pyerror.h"
#include "pipeline_detect/pipeline_detection.h"

namespace velto {
namespace {

class Detection : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!Py_IsInitialized()) Py_Initialize();
    // The embedded main module has no __file__; a loaded torch stand-in
    // gives a framework, so a draft is made.
    ASSERT_EQ(PyRun_SimpleString("import sys, types; sys.modules['torch'] = types.ModuleType('torch')"), 0);
  }

  static std::optional<std::string> entrypoint(const std::optional<std::string>& given,
                                               const std::vector<std::string>& candidates) {
    PipelineAttachStatus status = detect_pipeline({}, nullptr, given, candidates, 2);
    EXPECT_FALSE(PyErr_Occurred());
    const JsonValue* config = status.draft->find("pipelineConfig");
    const JsonValue* value = config->find("entrypoint");
    return value ? std::optional<std::string>(value->as_string()) : std::nullopt;
  }
};

TEST_F(Detection, CandidateNamesGiveTheFirstUsualNameInListSpelling) {
  EXPECT_EQ(entrypoint(std::nullopt, {"PREDICT.PY", "Eval.py"}), "eval.py");
  EXPECT_EQ(entrypoint(std::nullopt, {"run.py", "INFER.py", "__MAIN__.PY"}), "infer.py");
  EXPECT_EQ(entrypoint(std::nullopt, {"src/eval.py", "evaluate"}), std::nullopt);
  EXPECT_EQ(entrypoint(std::nullopt, {}), std::nullopt);
}

TEST_F(Detection, AGivenEntrypointWinsOverCandidates) {
  EXPECT_EQ(entrypoint("tools/score.py", {"eval.py"}), "tools/score.py");
  EXPECT_EQ(entrypoint("", {"eval.py"}), "eval.py");
}

}  // namespace
}  // namespace velto
