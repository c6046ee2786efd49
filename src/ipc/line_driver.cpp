/*
 * Reads requests line by line, answers malformed ones on the spot and hands the rest to the
 * dispatcher with a responder that writes the reply. Replies may come from several threads, so
 * they share one Output, whose mutex guards both the stream and the count of open calls. That
 * count holds the function back until the last reply is out.
 */
#include "ipc/line_driver.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "records/json/parse.hpp"
#include "records/json/writer.hpp"

namespace mvd::ipc {
namespace {

struct Output {
  std::FILE* out;
  std::mutex mutex;
  std::condition_variable cv;
  std::size_t pending = 0;

  // Builds the line before locking, then writes and flushes it in one go so that replies never
  // mix.
  void write(const std::string& id_json, const CommandAnswer& answer) {
    std::string line = "{\"id\":";
    line += id_json;
    line += answer.ok ? ",\"ok\":true,\"value\":" : ",\"ok\":false,\"error\":";
    line += answer.json;
    line += envelope_members(answer);
    line += "}\n";
    std::lock_guard lock(mutex);
    std::fwrite(line.data(), 1, line.size(), out);
    std::fflush(out);
  }
};

void reject(Output& output, const std::string& id_json, std::string_view text) {
  std::string error;
  json::append_escaped(error, text);
  output.write(id_json, CommandAnswer{false, std::move(error)});
}

}  // namespace

void run_line_driver(Dispatcher& dispatcher, std::istream& in, std::FILE* out, const LocalAnswer& local,
                     const std::shared_ptr<AppHandle>& app) {
  // Shared with each responder, so it lives as long as any of them.
  auto output = std::make_shared<Output>();
  output->out = out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    Result<json::Value> parsed = json::parse(line);
    if (!parsed.ok()) {
      reject(*output, "null", "request is not JSON: " + parsed.message());
      continue;
    }
    json::Value& request = parsed.value();
    if (!request.is_object()) {
      reject(*output, "null", "request is not a JSON object");
      continue;
    }
    const json::Value* id = request.get("id");
    std::string id_json = id ? json::to_compact(*id) : "null";
    const std::string* cmd = request.get_string("cmd");
    if (!cmd) {
      reject(*output, id_json, "request needs a string \"cmd\"");
      continue;
    }
    if (local)
      if (auto answer = local(*cmd, request)) {
        output->write(id_json, *answer);
        continue;
      }
    CommandCall call = command_call_from_json(*cmd, request.as_object().find("args"));
    if (app) call.app = app;
    {
      // Counted before dispatch, since the reply may arrive before dispatch returns and would take
      // the count below zero.
      std::lock_guard lock(output->mutex);
      ++output->pending;
    }
    call.responder = CommandResponder([output, id_json](CommandAnswer answer) {
      output->write(id_json, answer);
      {
        // Lowered only after write() has released the same mutex and the reply is flushed.
        std::lock_guard lock(output->mutex);
        --output->pending;
      }
      output->cv.notify_all();
    });
    dispatcher.dispatch_or_reject(std::move(call));
  }
  std::unique_lock lock(output->mutex);
  output->cv.wait(lock, [&] { return output->pending == 0; });
}

}  // namespace mvd::ipc
