/*
 * Starts, follows and cancels a model pull. A start checks the runtime and the reference, fills
 * the slot under its lock and hands the job to a detached thread. That thread posts the request,
 * cuts the answer into lines, turns each into a status for the slot and closes with one final
 * write. Callers get copies of the status, so they never hold the lock. Once the status is
 * terminal, progress lines no longer change it.
 */
#include "models/sources/ollama_acquisition.hpp"

#include <pthread.h>

#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "app/message_catalog.hpp"
#include "net/http.hpp"
#include "platform/ascii_text.hpp"
#include "platform/process_output.hpp"
#include "records/json/parse.hpp"
#include "records/json/writer.hpp"
#include "records/unicode_space.hpp"
#include "runtime/runtime_selection.hpp"

namespace mvd::models {
namespace {

// The mutex guards both other members, which a start sets together. Neither is cleared when a job
// ends: the last result stays readable, and the control still identifies the job it belongs to.
struct AcquireSlot {
  std::mutex mutex;
  std::optional<AcquireStatus> status;  // none until the first start
  TaskControlPtr control;
};

// Never destroyed: a pull thread may still write while the process exits.
AcquireSlot& slot() {
  static auto* s = new AcquireSlot;
  return *s;
}

// Decides three things: whether a new start may take the slot, whether a progress line still
// applies and whether a cancel has anything to stop.
bool is_terminal(std::string_view phase) { return phase == "failed" || phase == "succeeded" || phase == "cancelled"; }

bool reference_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '/' || c == ':' || c == '_';
}

// Accepts slash-separated segments with at most one ":tag", in the last one: "library/llama3:8b"
// passes. The text must already be trimmed, since a space is refused like any other foreign
// character.
bool check_reference(std::string_view ref) {
  if (ref.empty() || ref.size() > 256) return false;
  if (ref.find("://") != std::string_view::npos || ref.find('\\') != std::string_view::npos ||
      ref.find("..") != std::string_view::npos)
    return false;
  for (const char c : ref)
    if (!reference_char(c)) return false;
  if (ref.front() == '/' || ref.front() == ':' || ref.back() == '/' || ref.back() == ':') return false;
  const auto last_slash = ref.rfind('/');
  const std::string_view last = last_slash == std::string_view::npos ? ref : ref.substr(last_slash + 1);
  const auto colon = ref.find(':');
  if (colon != std::string_view::npos) {
    // A colon before the last slash is refused, so a host with a port, as in "host:5000/model",
    // does not pass. The next test refuses a second colon, as in "model:a:b".
    if (last_slash != std::string_view::npos && colon < last_slash) return false;
    if (last.find(':') != last.rfind(':')) return false;
  }
  std::size_t start = 0;
  // Walks the segments; after the last one, start is size + 1 and the loop ends. In "a//b" the
  // second round starts on the second slash, finds an empty segment and refuses it.
  while (start <= ref.size()) {
    const auto end = std::min(ref.find('/', start), ref.size());
    const std::string_view seg = ref.substr(start, end - start);
    if (seg.empty() || seg.front() == '.' || seg.back() == '.') return false;
    start = end + 1;
  }
  return true;
}

std::optional<std::uint64_t> count_member(const json::Value& line, std::string_view key) {
  const json::Value* v = line.get(key);
  if (!v || !v->is_number() || !v->as_number().is_u64()) return std::nullopt;
  return v->as_number().u64();
}

const std::string* error_member(const json::Value& line) {
  const json::Value* e = line.get("error");
  return e && e->is_string() ? &e->as_string() : nullptr;
}

// A job's final write; no error means it did not fail. The cancel is tested first because stopping
// a pull usually surfaces as a failed exchange, which would otherwise be shown as "failed". An
// error also replaces a "succeeded" already set by a progress line.
void finish(const TaskControlPtr& control, const std::optional<std::string>& error) {
  AcquireSlot& s = slot();
  std::lock_guard lock(s.mutex);
  if (!s.status || s.control != control) return;
  AcquireStatus& st = *s.status;
  if (st.phase == "cancelled" || control->cancelled()) {
    st.phase = "cancelled";
    st.percent.reset();
  } else if (error) {
    st.phase = "failed";
    st.percent.reset();
    st.detail = *error;
  } else if (st.phase != "succeeded") {
    st.phase = "succeeded";
    st.percent.reset();
  }
}

// Cuts the stream into lines at the line-feed byte and decodes each whole
// line on its own, so a character split between two pieces stays whole.
class PullLines {
 public:
  PullLines(const TaskControlPtr& control, const std::string& reference) : control_(control), reference_(reference) {}

  // False once a line ended the pull with an error.
  bool feed(std::string_view piece) {
    while (!piece.empty()) {
      const auto lf = piece.find('\n');
      // Without a line feed, npos makes this the whole piece, which waits in buffer_ for the next
      // call. A line sent as two pieces is therefore parsed once, when its end arrives.
      const std::string_view part = piece.substr(0, lf);
      if (!dropping_) {
        // Tested before appending, so the buffer never grows past the cap. dropping_ survives from
        // one call to the next, as the overlong line may span many pieces; the pull itself goes
        // on.
        if (buffer_.size() + part.size() > kPullLineCap) {
          buffer_.clear();
          dropping_ = true;
        } else {
          buffer_.append(part);
        }
      }
      if (lf == std::string_view::npos) break;
      piece.remove_prefix(lf + 1);
      const bool dropped = dropping_;
      dropping_ = false;
      std::string line = std::move(buffer_);
      // A moved-from string has an unspecified value; clearing it makes sure the next line starts
      // empty.
      buffer_.clear();
      if (!dropped && !take(line)) return false;
    }
    return true;
  }
  // The rest without a final line feed, as one last line.
  bool end() {
    if (dropping_) return true;
    std::string line = std::move(buffer_);
    buffer_.clear();
    return take(line);
  }
  const std::optional<std::string>& error() const { return error_; }
  bool saw_success() const { return saw_success_; }

 private:
  // Blank lines and lines that are not JSON are skipped without ending the pull; only an "error"
  // text does that.
  bool take(std::string_view bytes) {
    const std::string text = platform::decode_utf8_lossy(bytes);
    const std::string_view line = trim_white_space(text);
    if (line.empty()) return true;
    auto value = json::parse(line);
    if (!value.ok()) return true;
    // Kept apart from the slot, whose status may by then be cancelled or belong to a newer job.
    // run_ollama_pull needs it to tell a finished pull from a stream that merely stopped.
    if (parse_pull_progress(*value).phase == "succeeded") saw_success_ = true;
    apply_pull_progress(control_, reference_, *value);
    if (const std::string* e = error_member(*value)) {
      error_ = *e;
      return false;
    }
    return true;
  }

  // References, so the control and the reference text must outlive this object; run_ollama_pull
  // holds both as its own parameters.
  const TaskControlPtr& control_;
  const std::string& reference_;
  std::string buffer_;
  bool dropping_ = false;
  bool saw_success_ = false;
  std::optional<std::string> error_;
};

constexpr std::string_view kStopReading = "pull stream ended";

}  // namespace

Result<json::Value> ollama_pull_body(std::string_view runtime_id, std::string_view reference) {
  if (runtime_id != "ollama") return Error(i18n_translate("acquire.unsupported"));
  const std::string_view ref = trim_white_space(reference);
  if (!check_reference(ref)) return Error(i18n_translate("acquire.invalid"));
  return json::Value(json::Object{{"model", std::string(ref)}, {"stream", true}});
}

AcquireStatus parse_pull_progress(const json::Value& line) {
  AcquireStatus out;
  // An "error" text outranks every other member of the line, so status and counts are not read.
  if (const std::string* e = error_member(line)) {
    out.phase = "failed";
    out.detail = *e;
    return out;
  }
  std::string status;
  if (line.is_object())
    if (const json::Value* s = line.get("status"); s && s->is_string()) status = platform::ascii_lower(s->as_string());
  const auto completed = line.is_object() ? count_member(line, "completed") : std::nullopt;
  auto total = line.is_object() ? count_member(line, "total") : std::nullopt;
  // A total of 0 counts as unknown, which also keeps the division below from dividing by zero.
  if (total && *total == 0) total.reset();
  if (completed && total) {
    // The product is taken in 128 bits because a large count times 100 can exceed 64. 512 of 2048
    // gives 25; a count above its total is held at 100.
    const auto p = static_cast<unsigned __int128>(*completed) * 100 / *total;
    out.percent = static_cast<std::uint32_t>(p > 100 ? 100 : p);
  }
  const auto has = [&](std::string_view word) { return status.find(word) != std::string::npos; };
  // The order decides when several words match. "pulling manifest" without counts stays "pending",
  // while a "pulling" line with both counts is "downloading"; "verifying" and "writing manifest"
  // are "installing".
  if (has("success")) out.phase = "succeeded";
  else if (has("download")) out.phase = "downloading";
  else if (has("verif") || has("writing") || has("install")) out.phase = "installing";
  else if (has("pull") && out.percent) out.phase = "downloading";
  else out.phase = "pending";
  if (out.phase == "succeeded" || out.phase == "installing") out.percent.reset();
  return out;
}

// Each line replaces the whole status, so a percentage lasts only until a line without one. The
// line does not carry the reference, hence the parameter.
void apply_pull_progress(const TaskControlPtr& control, const std::string& reference, const json::Value& line) {
  AcquireStatus status = parse_pull_progress(line);
  status.model_ref = reference;
  AcquireSlot& s = slot();
  std::lock_guard lock(s.mutex);
  // The phase test keeps lines still in transit after a cancel from turning "cancelled" back into
  // "downloading".
  if (!s.status || s.control != control || is_terminal(s.status->phase)) return;
  *s.status = std::move(status);
}

// Tests neither the control nor the phase, unlike apply_pull_progress. If the stored phase is not
// terminal, a running job's next line overwrites it.
void store_acquire_status(AcquireStatus status) {
  AcquireSlot& s = slot();
  std::lock_guard lock(s.mutex);
  if (s.status) *s.status = std::move(status);
}

void run_ollama_pull(std::string address, std::string reference, TaskControlPtr control) {
  if (control->cancelled()) return finish(control, std::nullopt);
  while (address.ends_with('/')) address.pop_back();
  CancelStopScope stop(control.get());

  PullLines lines(control, reference);
  // Stays 0 until a response head arrives, which is how the code below tells a refused request
  // from one that got no answer.
  int status = 0;
  std::string error_body;
  net::HttpRequest request;
  request.method = "POST";
  request.url = address + "/api/pull";
  request.headers = {{"Content-Type", "application/json"}};
  request.body = json::to_compact(json::Value(json::Object{{"model", reference}, {"stream", true}}));
  request.cancel = stop.token();
  request.on_head = [&](const net::HttpResponse& head) {
    status = head.status;
    return true;
  };
  request.on_body = [&](std::string_view piece) -> std::optional<std::string> {
    // The body of a refusal is gathered as text instead of being fed to the line parser. Reading
    // stops as soon as the cap is reached, so the subtraction cannot wrap below zero.
    if (status < 200 || status > 299) {
      error_body.append(piece.substr(0, kPullErrorBodyCap - error_body.size()));
      if (error_body.size() >= kPullErrorBodyCap) return std::string(kStopReading);
      return std::nullopt;
    }
    if (control->cancelled()) return std::string(kCancelledText);
    if (!lines.feed(piece)) return std::string(kStopReading);
    return std::nullopt;
  };
  auto answer = net::http_request(request);
  if (control->cancelled()) return finish(control, std::nullopt);
  if (status != 0 && (status < 200 || status > 299)) {
    // A Sink failure here comes from on_body stopping at the cap, so the gathered text is still
    // worth showing. After any other failure it is dropped and the message keeps only the status.
    if (!answer.ok() && answer.error().kind != net::HttpFailure::Sink) error_body.clear();
    return finish(control, net::http_status_failure_text(request.url, "runtime pull HTTP " + net::http_status_text(status) +
                                                                          ": " + platform::decode_utf8_lossy(error_body)));
  }
  // Must come before the test of the answer: an error line makes on_body stop the exchange, and
  // the server's own message would otherwise give way to the internal "pull stream ended".
  if (lines.error()) return finish(control, lines.error());
  if (!answer.ok()) {
    if (answer.error().kind == net::HttpFailure::Cancelled) return finish(control, std::nullopt);
    return finish(control, answer.message());
  }
  // The last line may lack its line feed and still be the one that reports success, so it is taken
  // in before saw_success is asked.
  if (!lines.end()) return finish(control, lines.error());
  // A 2xx answer is not enough: a stream that closes without a success line is reported as
  // incomplete.
  if (!lines.saw_success()) return finish(control, i18n_translate("acquire.incomplete"));
  finish(control, std::nullopt);
}

Result<AcquireStatus> model_acquire_start_at(std::string_view address, std::string_view model_ref) {
  // Everything that can be refused comes before the slot is touched, so a refused start leaves the
  // previous job's status in place.
  auto store = RuntimeStore::load(runtime_selection_path());
  if (!store.ok()) return std::move(store).error();
  auto body = ollama_pull_body(store->runtime_id, model_ref);
  if (!body.ok()) return std::move(body).error();
  const std::string reference = body->get("model")->as_string();
  auto control = std::make_shared<TaskControl>();
  {
    // The test and the fill share one lock, so two simultaneous starts cannot both begin a job.
    // The block ends before the thread is created because finish, called in the handler below,
    // locks the same mutex.
    AcquireSlot& s = slot();
    std::lock_guard lock(s.mutex);
    if (s.status && !is_terminal(s.status->phase)) return *s.status;
    s.status = AcquireStatus{"pending", std::nullopt, reference, ""};
    s.control = control;
  }
  try {
    // The thread gets its own copies: it is detached and may outlive the caller's text behind the
    // string_view.
    std::thread([address = std::string(address), reference, control]() mutable {
      // Linux limits a thread name to 15 characters plus the NUL; this one has exactly 15, and a
      // longer one would be rejected.
      pthread_setname_np(pthread_self(), "mvd-ollama-pull");
      run_ollama_pull(std::move(address), std::move(reference), std::move(control));
    }).detach();
  } catch (const std::system_error& e) {
    // Without this write the slot would stay "pending" with no job behind it, and each later start
    // would return that status instead of starting.
    finish(control, std::string(e.what()));
  }
  return model_acquire_status();
}

Result<AcquireStatus> model_acquire_start(std::string_view model_ref) {
  return model_acquire_start_at(kOllamaPullAddress, model_ref);
}

AcquireStatus model_acquire_status() {
  AcquireSlot& s = slot();
  std::lock_guard lock(s.mutex);
  return s.status.value_or(AcquireStatus{});
}

// Does not wait for the thread: the phase changes at once, so a new start may take the slot while
// the old request is still closing. A job that already ended keeps its result.
AcquireStatus model_acquire_cancel() {
  AcquireSlot& s = slot();
  std::lock_guard lock(s.mutex);
  if (!s.status) return AcquireStatus{};
  if (!is_terminal(s.status->phase)) {
    if (s.control) s.control->cancel();
    s.status->phase = "cancelled";
    s.status->percent.reset();
    s.status->detail.clear();
  }
  return *s.status;
}

}  // namespace mvd::models
