/*
 * Client calls for bulk upload, bulk mutation and version build jobs: fetch one job as a snapshot,
 * list, retry, cancel, and wait. Fetches wrap the whole answer into the snapshot types, while
 * list, retry and cancel return the session's answer directly. wait_for_job is one polling loop
 * shared by all three kinds. It fetches through a callback, passes each snapshot to an optional
 * progress callable, and asks the snapshot's own Python is_wait_complete whether to stop, sleeping
 * between polls until a timeout. job_methods registers every call as a client method with its
 * signature and docstring.
 */
#include "datasets/jobs.h"

#include <charconv>
#include <chrono>
#include <cmath>

#include "binding/bindings.h"
#include "binding/signal_sleep.h"
#include "client/request.h"
#include "core/strfmt.h"
#include "datasets/client_methods.h"
#include "datasets/dataset_requests.h"
#include "datasets/job_snapshots.h"
#include "net/query.h"

namespace velto {

// None gives 2 s. NaN and anything below 0.2 s, including 0 and negatives, become 0.2: 0.05 gives
// 0.2, while 5 stays 5. Infinity and anything at or above 2^64 raise ValueError.
double effective_poll_interval(std::optional<double> poll_interval_secs) {
  constexpr double kDefault = 2.0;
  constexpr double kFloor = 0.2;
  // Nothing can sleep this long; such a wait would never poll again.
  constexpr double kTooLong = 18446744073709551616.0;  // 2**64
  if (!poll_interval_secs) return kDefault;
  double interval = *poll_interval_secs;
  if (std::isnan(interval) || interval < kFloor) return kFloor;
  // The message prints the value in full fixed decimal, e.g. 1e20 as "100000000000000000000".
  if (interval >= kTooLong) {
    throw_value_error(
        strfmt("poll_interval_secs must be below 2**64 seconds, got {}", shortest_fixed_decimal(interval)));
  }
  return interval;
}

// None or NaN falls back to the kind's default. Zero, negative and infinite values are kept: zero
// or less ends the wait with a timeout after the first incomplete fetch, and infinity never times
// out.
double effective_timeout(std::optional<double> timeout_secs, double default_secs) {
  if (!timeout_secs || std::isnan(*timeout_secs)) return default_secs;
  return *timeout_secs;
}

// Fixed format without a precision gives the shortest digits that round-trip, never in exponent
// form: 0.1 prints "0.1", 1e-5 prints "0.00001", and 600.0 prints "600".
std::string shortest_fixed_decimal(double value) {
  // A double written out in full takes at most 309 integer digits or 324
  // fraction digits, a sign and a point.
  char buffer[400];
  // Fails only if the text does not fit the buffer, which the size above rules out for finite
  // doubles.
  auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  if (error != std::errc()) throw_internal_fault("a double did not fit its decimal buffer");
  return std::string(buffer, end);
}

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
  auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
  auto whole = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  return static_cast<double>(whole.count()) + static_cast<double>((elapsed - whole).count()) / 1e9;
}

// The progress callback must never change how a wait ends, except that a
// Ctrl-C (or sys.exit()) landing while it runs still stops the wait.
void report_snapshot(PyObject* on_progress, PyObject* job) {
  // A missing, None or non-callable on_progress is skipped without any error.
  if (on_progress == nullptr || on_progress == Py_None || !PyCallable_Check(on_progress)) return;
  // Any exception raised by the callback is caught and passed to drop_current_failure, so the loop
  // still goes on to the completion check.
  try {
    check(PyObject_CallOneArg(on_progress, job));
  } catch (...) {
    drop_current_failure();
  }
}

bool wait_complete(PyObject* job) {
  // The decision comes from the class's own is_wait_complete, called by name. A failure in that
  // call propagates out of the wait.
  PyRef answer = check(PyObject_CallMethod(job, "is_wait_complete", nullptr));
  return FromPy<bool>::convert(answer.get());
}

}  // namespace

PyRef wait_for_job(const JobWaitKind& kind, const std::string& job_id, std::optional<double> poll_interval_secs,
                   std::optional<double> timeout_secs, PyObject* on_progress, const std::function<PyRef()>& fetch) {
  // Both settings are resolved before the first fetch, so a bad interval raises before any request
  // is made.
  const double timeout = effective_timeout(timeout_secs, kind.default_timeout_secs);
  const double interval = effective_poll_interval(poll_interval_secs);
  // A steady clock keeps wall-clock changes from moving the timeout.
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    // A fetch failure propagates out of the loop; there is no retry.
    PyRef job = fetch();
    // Progress is reported before the completion check, so the final snapshot is reported too.
    report_snapshot(on_progress, job.get());
    // Completion is checked before the timeout, so a job that finishes on the last poll is
    // returned rather than timing out.
    if (wait_complete(job.get())) return job;
    // Elapsed time is checked only after each fetch, so a wait can run past the timeout by up to
    // one interval plus one request.
    if (seconds_since(start) >= timeout) {
      throw Error(ErrorKind::TimeoutError,
                  strfmt("Timed out waiting for {} {} after {}s", kind.label, job_id, shortest_fixed_decimal(timeout)));
    }
    // Releases the snapshot before sleeping, so at most one snapshot is held at a time.
    job = PyRef();
    sleep_checking_signals(interval);
  }
}

namespace {

// Default timeouts are 600 s for uploads and 3600 s for mutations and builds. Each label appears
// in the timeout message and in fetch errors.
constexpr JobWaitKind kBulkUploadJobs{"bulk upload job", 600.0};
constexpr JobWaitKind kBulkMutationJobs{"bulk mutation job", 3600.0};
constexpr JobWaitKind kVersionBuildJobs{"version build job", 3600.0};

// An empty tail gives the collection path, and "/" + id gives one job.
std::string bulk_jobs_path(std::string_view tail = {}) {
  return strfmt("{}/datasetEntities/bulk/jobs{}", kDatasetsApi, tail);
}
std::string mutation_jobs_path(std::string_view tail = {}) {
  return strfmt("{}/datasetEntities/bulk-mutation/jobs{}", kDatasetsApi, tail);
}
// Build job paths take no dataset scope and have no default tail.
std::string build_jobs_path(std::string_view tail) { return strfmt("{}/versions/build-jobs{}", kDatasetsApi, tail); }

// "?datasetId={}" after a path; job ids go into paths as they are.
std::string in_dataset(int32_t dataset_id, const std::string& path) {
  return UrlQuery().add("datasetId", dataset_id).after(path);
}

// The whole answer becomes the snapshot's payload, whatever its shape.
JsonValue fetch_job(const ClientValue& client, const JobWaitKind& kind, const std::string& path) {
  // The token is required before the request, so a client without one fails without touching the
  // network.
  std::string token = require_token(client);
  return fetch<JsonValue>(client, "GET", path, std::nullopt, token, kind.label);
}

// ---- bulk upload jobs ------------------------------------------------------

BulkUploadJob get_bulk_upload_job(const ClientValue& client, int32_t dataset_id, std::string job_id) {
  // job_id is appended to the path exactly as the caller gave it.
  return BulkUploadJob{fetch_job(client, kBulkUploadJobs, in_dataset(dataset_id, bulk_jobs_path("/" + job_id)))};
}

PyRef list_bulk_upload_jobs(const ClientValue& client, int32_t dataset_id) {
  return session_request(client, "GET", in_dataset(dataset_id, bulk_jobs_path()));
}

PyRef retry_bulk_upload_job(const ClientValue& client, int32_t dataset_id, std::string job_id, PyObject* sources) {
  // With no sources the body is "{}"; otherwise it is the object written as JSON text.
  std::string body = sources == nullptr || sources == Py_None ? std::string("{}") : py_to_json_text(sources);
  return session_request(client, "POST", in_dataset(dataset_id, bulk_jobs_path(strfmt("/{}/retry", job_id))),
                         std::move(body));
}

// Upload jobs are cancelled with DELETE on the job path, while mutation jobs below use POST on
// .../cancel.
PyRef cancel_bulk_upload_job(const ClientValue& client, int32_t dataset_id, std::string job_id) {
  return session_request(client, "DELETE", in_dataset(dataset_id, bulk_jobs_path("/" + job_id)));
}

PyRef cancel_stale_bulk_upload_jobs(const ClientValue& client, int32_t dataset_id) {
  // "/stale" is a fixed path tail, so one DELETE covers every stale upload job in the dataset.
  return session_request(client, "DELETE", in_dataset(dataset_id, bulk_jobs_path("/stale")));
}

PyRef wait_for_bulk_upload_job(const ClientValue& client, int32_t dataset_id, std::string job_id,
                               std::optional<double> poll_interval_secs, std::optional<double> timeout_secs,
                               PyObject* on_progress) {
  // The lambda captures by reference, which holds because wait_for_job runs to the end before
  // returning. Each poll builds a new BulkUploadJob object.
  return wait_for_job(kBulkUploadJobs, job_id, poll_interval_secs, timeout_secs, on_progress,
                      [&] { return wrap(get_bulk_upload_job(client, dataset_id, job_id)); });
}

// ---- bulk mutation jobs ----------------------------------------------------

BulkMutationJob get_bulk_mutation_job(const ClientValue& client, int32_t dataset_id, std::string job_id) {
  return BulkMutationJob{
      fetch_job(client, kBulkMutationJobs, in_dataset(dataset_id, mutation_jobs_path("/" + job_id)))};
}

PyRef list_bulk_mutation_jobs(const ClientValue& client, int32_t dataset_id) {
  return session_request(client, "GET", in_dataset(dataset_id, mutation_jobs_path()));
}

PyRef cancel_bulk_mutation_job(const ClientValue& client, int32_t dataset_id, std::string job_id) {
  // The cancel request sends no body.
  return session_request(client, "POST", in_dataset(dataset_id, mutation_jobs_path(strfmt("/{}/cancel", job_id))));
}

PyRef wait_for_bulk_mutation_job(const ClientValue& client, int32_t dataset_id, std::string job_id,
                                 std::optional<double> poll_interval_secs, std::optional<double> timeout_secs,
                                 PyObject* on_progress) {
  return wait_for_job(kBulkMutationJobs, job_id, poll_interval_secs, timeout_secs, on_progress,
                      [&] { return wrap(get_bulk_mutation_job(client, dataset_id, job_id)); });
}

// ---- version build jobs ----------------------------------------------------

VersionBuildJob get_version_build_job(const ClientValue& client, std::string job_id) {
  // Build jobs are fetched by job id alone, with no dataset query.
  return VersionBuildJob{fetch_job(client, kVersionBuildJobs, build_jobs_path("/" + job_id))};
}

PyRef retry_version_build_job(const ClientValue& client, std::string job_id) {
  // Retry for build jobs sends no body, unlike upload retry.
  return session_request(client, "POST", build_jobs_path(strfmt("/{}/retry", job_id)));
}

PyRef wait_for_version_build_job(const ClientValue& client, std::string job_id,
                                 std::optional<double> poll_interval_secs, std::optional<double> timeout_secs,
                                 PyObject* on_progress) {
  return wait_for_job(kVersionBuildJobs, job_id, poll_interval_secs, timeout_secs, on_progress,
                      [&] { return wrap(get_version_build_job(client, job_id)); });
}

constexpr const char* kWaitUploadDoc =
    "Poll until bulk upload job finishes or times out.\n\n"
    "`on_progress(job: BulkUploadJob)` is called each poll (job-side %, like the React panel).";
// Documents that a succeeded status is terminal even with nothing processed, and points to
// mutation_failed for failure detection.
constexpr const char* kWaitMutationDoc =
    "Poll until a bulk-mutation job is terminal (default timeout 1 hour).\n\n"
    "`succeeded` with 0 processed is still OK on Velto 2.11\u20132.12. On \u2265 2.13 use\n"
    "`job.mutation_failed()` (`status=failed` or `failed_count > 0`).";

}  // namespace

// The signature strings give Python its parameter lists. poll_interval_secs, timeout_secs,
// on_progress and sources default to None, which the functions above map to their defaults.
MethodRows job_methods() {
  return {
      method<&get_bulk_upload_job>(
          "get_bulk_upload_job", "($self, dataset_id, job_id)",
          "Get bulk upload job status as a [`BulkUploadJob`] (use `.percent`, `.status`, `.phase`)."),
      method<&list_bulk_upload_jobs>("list_bulk_upload_jobs", "($self, dataset_id)",
                                     "List bulk upload jobs for a dataset."),
      method<&retry_bulk_upload_job>("retry_bulk_upload_job", "($self, dataset_id, job_id, sources=None)",
                                     "Retry a bulk upload job (`POST \u2026/bulk/jobs/{id}/retry`)."),
      method<&cancel_bulk_upload_job>("cancel_bulk_upload_job", "($self, dataset_id, job_id)",
                                      "Cancel a bulk upload job."),
      method<&cancel_stale_bulk_upload_jobs>("cancel_stale_bulk_upload_jobs", "($self, dataset_id)",
                                             "Cancel stale bulk upload jobs for a dataset."),
      method<&wait_for_bulk_upload_job>(
          "wait_for_bulk_upload_job",
          "($self, dataset_id, job_id, poll_interval_secs=None, timeout_secs=None, on_progress=None)", kWaitUploadDoc),
      method<&get_bulk_mutation_job>("get_bulk_mutation_job", "($self, dataset_id, job_id)",
                                     "Poll a bulk-mutation job (`BulkMutationJob`)."),
      method<&list_bulk_mutation_jobs>("list_bulk_mutation_jobs", "($self, dataset_id)",
                                       "List recent bulk-mutation jobs for a dataset."),
      method<&cancel_bulk_mutation_job>("cancel_bulk_mutation_job", "($self, dataset_id, job_id)",
                                        "Cancel a queued/running bulk-mutation job."),
      method<&wait_for_bulk_mutation_job>(
          "wait_for_bulk_mutation_job",
          "($self, dataset_id, job_id, poll_interval_secs=None, timeout_secs=None, on_progress=None)",
          kWaitMutationDoc),
      method<&get_version_build_job>("get_version_build_job", "($self, job_id)", "Poll a version archive build job."),
      method<&retry_version_build_job>("retry_version_build_job", "($self, job_id)",
                                       "Retry a failed/cancelled version build job."),
      method<&wait_for_version_build_job>(
          "wait_for_version_build_job", "($self, job_id, poll_interval_secs=None, timeout_secs=None, on_progress=None)",
          "Poll until a version build job is terminal (default timeout 1 hour)."),
  };
}

}  // namespace velto
