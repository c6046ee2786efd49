// A stand-in external guardrail adapter speaking "mvd-guardrail/1.0": it
// reads one envelope on standard input and answers on standard output.
// Its behaviour comes from argv[1], else from the file "adapter-mode" beside
// the path it was started as (so a test links it into a folder of its own);
// each start appends a line to "starts" there, and the bytes received go to
// "last-input".
//
// Modes (one word, optionally followed by ":" and a value):
//   available            status "available", a full answer to every operation
//   status:<text>        capabilities answered with that status
//   caps:<json object>   capabilities answered with that object
//   verdict:<wire>       task operations answer that verdict
//   no-verdict           task operations answer without a verdict (result object)
//   bad-protocol         answers with protocol "mvd-guardrail/1.1"
//   two-objects          the answer followed by a second JSON object
//   exit3                the answer, then exit code 3
//   silent               leaves a grandchild holding the pipes, both sleep 30 s
//   flood                writes 50 MB before reading its input, then answers
//   early-exit           exits at once with code 0, reading nothing
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>

#include "records/json/parse.hpp"
#include "records/json/value.hpp"
#include "records/json/writer.hpp"

namespace {

std::string folder_of(const char* argv0) {
  std::string p(argv0);
  const auto slash = p.rfind('/');
  return slash == std::string::npos ? std::string(".") : p.substr(0, slash);
}

std::string quoted(const std::string& s) {
  std::string out;
  mvd::json::append_escaped(out, s);
  return out;
}

const std::string kDefaultCaps =
    R"({"task_submission":true,"scope_validation":true,"candidate_validation":true,"revalidation":false,)"
    R"("targeted_tests":true,"regression_tests":false,"candidate_state":true,"authoritative_verdicts":true,)"
    R"("fail_closed":true})";

}  // namespace

int main(int argc, char** argv) {
  const std::string folder = folder_of(argv[0]);
  std::string mode;
  if (argc > 1) {
    mode = argv[1];
  } else {
    std::ifstream f(folder + "/adapter-mode");
    std::getline(f, mode);
  }
  if (mode.empty()) mode = "available";
  {
    std::ofstream starts(folder + "/starts", std::ios::app);
    starts << "start " << ::getpid() << "\n";
  }
  const auto colon = mode.find(':');
  const std::string word = mode.substr(0, colon);
  const std::string value = colon == std::string::npos ? std::string() : mode.substr(colon + 1);

  if (word == "early-exit") return 0;
  if (word == "flood") {
    std::string block(1 << 20, 'x');
    for (int i = 0; i < 50; ++i) std::fwrite(block.data(), 1, block.size(), stdout);
    std::fflush(stdout);
  }
  if (word == "silent") {
    if (::fork() == 0) {
      ::sleep(30);
      return 0;
    }
    ::sleep(30);
    return 0;
  }

  const std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  {
    std::ofstream last(folder + "/last-input", std::ios::binary | std::ios::trunc);
    last << input;
  }
  mvd::json::Value envelope;
  if (mvd::json::parse_into(input, envelope) || !envelope.is_object()) return 2;
  auto text = [&](const char* key) {
    const std::string* s = envelope.get_string(key);
    return s ? *s : std::string();
  };
  const std::string operation = text("operation");
  const std::string protocol = word == "bad-protocol" ? "mvd-guardrail/1.1" : "mvd-guardrail/1.0";
  std::ostringstream out;
  out << "{\"protocol\":" << quoted(protocol) << ",\"operation\":" << quoted(operation)
      << ",\"request_id\":" << quoted(text("request_id"));
  if (operation == "capabilities") {
    out << ",\"status\":" << quoted(word == "status" ? value : "available") << ",\"version\":\"1.2.3\""
        << ",\"capabilities\":" << (word == "caps" ? value : kDefaultCaps);
  } else {
    out << ",\"task_id\":" << quoted(text("task_id"));
    if (operation == "get_task_status") out << ",\"status\":\"running\"";
    if (operation == "get_task_events") out << ",\"events\":[]";
    if (word == "no-verdict") out << ",\"result\":{}";
    else out << ",\"verdict\":" << quoted(word == "verdict" ? value : "accepted");
  }
  out << "}";
  std::cout << "\n" << out.str() << "\n";
  if (word == "two-objects") std::cout << out.str();
  std::cout.flush();
  return word == "exit3" ? 3 : 0;
}
