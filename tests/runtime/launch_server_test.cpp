// The launcher end to end against the real llama-server and the tiny model:
// a start through mvd-ipc and one chat, concurrent starts that join one
// server, a corrupt model, a port taken before the spawn, a refused
// endpoint, a server killed during a generation, the calibration entry and
// the served context, stop and force stop.
#include <signal.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

#include "launch_fixture.hpp"
#include "models/context/role_context_table.hpp"
#include "models/storage/projector_bindings.hpp"
#include "records/json/parse.hpp"
#include "runtime/loopback_probes.hpp"
#include "runtime/residency.hpp"
#include "runtime/start_operations.hpp"
#include "runtime/stop_servers.hpp"
#include "support/dev_dependency.hpp"
#include "support/eventually.hpp"
#include "support/line_process.hpp"

namespace mvd {
namespace {

using namespace std::chrono_literals;

// Tests here drive the launcher in two ways. Some send JSON lines to a separate MVD_IPC_TOOL
// process and compare the answers word for word; others call the launcher inside the test process,
// where ports can be replaced and registry entries read directly. The two helpers below take the
// endpoint text that either way yields, so each check talks to the server that was really started.
class LaunchServer : public test::LaunchTest {
 protected:
  void SetUp() override {
    test::LaunchTest::SetUp();
    // Without the real server the test ends here, before its body, which would otherwise fail at
    // its first start.
    if (!use_real_server()) MVD_SKIP_FOR_DEV_DEPENDENCY() << kNoRealServer;
  }

  // Sends one question and always returns text: the model's answer, or a marker in angle brackets
  // naming the step that failed. Tests can therefore compare the result without handling errors
  // first. A broken connection, a read past 60 seconds and a status other than 200 all give "<no
  // answer>".
  static std::string chat(const std::string& endpoint, int max_tokens) {
    const auto hostport = endpoint.substr(std::string("http://").size());
    const auto colon = hostport.find(':');
    const int port = std::stoi(hostport.substr(colon + 1));
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(60, 0);
    // Temperature 0 keeps the answer repeatable. With streaming off the text comes in one body, so
    // a server that dies halfway yields no partial answer.
    const std::string body = R"({"messages":[{"role":"user","content":"Salut"}],"temperature":0,"max_tokens":)" +
                             std::to_string(max_tokens) + R"(,"stream":false})";
    auto res = client.Post("/v1/chat/completions", body, "application/json");
    if (!res || res->status != 200) return "<no answer>";
    auto doc = json::parse(res->body);
    if (!doc.ok()) return "<bad json>";
    const auto* choices = doc->get("choices");
    if (!choices || !choices->is_array() || choices->as_array().empty()) return "<no choice>";
    const auto* message = choices->as_array()[0].get("message");
    const auto* content = message ? message->get_string("content") : nullptr;
    return content ? *content : "<no content>";
  }

  static std::uint16_t port_of(const std::string& endpoint) {
    const auto colon = endpoint.rfind(':');
    return static_cast<std::uint16_t>(std::stoi(endpoint.substr(colon + 1)));
  }
};

// One tool process runs the whole sequence, so each step depends on the state the previous one
// left. The order matters most for the launch counts, which add up over the test.
TEST_F(LaunchServer, StartChatAndStopThroughTheTool) {
  test::LineProcess tool({MVD_IPC_TOOL});
  ASSERT_TRUE(tool.running());
  // A missing answer becomes a text that no expected line equals, so a tool that hangs or dies
  // shows up as an ordinary mismatch.
  const auto ask = [&](const std::string& line) { return tool.ask(line, 90000).value_or("<no answer>"); };
  const std::string start = R"({"id":1,"cmd":"local_model_start","args":{"modelFile":")" + model + R"("}})";
  ASSERT_EQ(ask(start), R"({"id":1,"ok":true,"value":null})");

  auto status = json::parse(ask(R"({"id":2,"cmd":"local_runtime_status"})"));
  ASSERT_TRUE(status.ok());
  const auto* value = status->get("value");
  ASSERT_NE(value, nullptr);
  EXPECT_EQ(*value->get_string("phase"), "available");
  const std::string endpoint = *value->get_string("endpoint");
  EXPECT_TRUE(endpoint.starts_with("http://127.0.0.1:")) << endpoint;
  const std::string answer = chat(endpoint, 4);
  // This treats " bonjour" as a set of characters: a space or one of its letters passes, so an
  // answer cut in the middle of a word, such as "bonjour bon", is accepted. The next check asks
  // for the whole word at least once.
  EXPECT_EQ(answer.find_first_not_of(" bonjour"), std::string::npos) << answer;
  EXPECT_NE(answer.find("bonjour"), std::string::npos) << answer;

  // A second start of the ready model reuses it.
  EXPECT_EQ(ask(R"({"id":3,"cmd":"local_model_start","args":{"modelFile":")" + model + R"(","role":null}})"),
            R"({"id":3,"ok":true,"value":null})");
  // The answers to both starts look the same, so only the log can tell reuse from a second spawn.
  EXPECT_EQ(test::count_lines_with(startup_log(), " launched "), 1u) << startup_log();

  EXPECT_EQ(ask(R"({"id":4,"cmd":"local_model_stop","args":{"modelFile":")" + model + R"("}})"),
            R"({"id":4,"ok":true,"value":null})");
  // The stop's answer must mean the server is already gone: the port is probed at once, with no
  // wait.
  EXPECT_FALSE(probe_ready(port_of(endpoint)));
  status = json::parse(ask(R"({"id":5,"cmd":"local_runtime_status"})"));
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(*status->get("value")->get_string("phase"), "stopped");

  ASSERT_EQ(ask(R"({"id":6,"cmd":"local_model_start","args":{"modelFile":")" + model + R"(","role":"front"}})"),
            R"({"id":6,"ok":true,"value":null})");
  status = json::parse(ask(R"({"id":7,"cmd":"local_runtime_status"})"));
  ASSERT_TRUE(status.ok());
  const std::string second = *status->get("value")->get_string("endpoint");
  EXPECT_TRUE(probe_ready(port_of(second)));
  EXPECT_EQ(ask(R"({"id":8,"cmd":"local_model_force_stop","args":{"modelFile":")" + model + R"("}})"),
            R"({"id":8,"ok":true,"value":null})");
  EXPECT_FALSE(probe_ready(port_of(second)));

  // The configured instance by its id, then a reload with its context.
  const auto records = load_instance_records();
  // The tool wrote this record and the test process reads it back. Two launches of the same model
  // must leave one record, not one per launch.
  ASSERT_EQ(records.size(), 1u);
  const auto by_id = json::parse(ask(R"({"id":11,"cmd":"local_instance_start","args":{"instanceId":")" +
                                     records[0].id + R"(","tryAnyway":false}})"));
  ASSERT_TRUE(by_id.ok());
  ASSERT_NE(by_id->get_string("value"), nullptr) << codec::to_compact(*by_id);
  const std::string third = *by_id->get_string("value");
  EXPECT_TRUE(probe_ready(port_of(third))) << third;
  EXPECT_EQ(ask(R"({"id":12,"cmd":"local_model_context_reload","args":{"modelFile":")" + model +
                R"(","role":"front"}})"),
            R"({"id":12,"ok":true,"value":null})");
  EXPECT_FALSE(probe_ready(port_of(third))) << "the old server made way for the reloaded one";
  // The four launches are requests 1, 6, 11 and 12. Request 3 joined a running server and adds
  // none.
  EXPECT_EQ(test::count_lines_with(startup_log(), " launched "), 4u) << startup_log();

  // The configured runtime's start answers its status.
  LocalRuntimeConfig config;
  // The configuration is saved while the tool is already running, so request 13 passes only if the
  // tool reads the file when the command comes, not just once at its own start.
  config.model_file = model;
  const auto config_path = local_runtime_config_path();
  ASSERT_TRUE(config_path);
  std::filesystem::create_directories(config_path->parent_path());
  ASSERT_TRUE(json_save_local_runtime_config(*config_path, config).ok());
  status = json::parse(ask(R"({"id":13,"cmd":"local_runtime_start"})"));
  ASSERT_TRUE(status.ok());
  ASSERT_NE(status->get("value"), nullptr) << codec::to_compact(*status);
  EXPECT_EQ(*status->get("value")->get_string("model_file"), model);
  EXPECT_EQ(*status->get("value")->get_string("phase"), "available");

  // The instance start of an unknown record starts nothing.
  EXPECT_EQ(ask(R"({"id":9,"cmd":"local_instance_start","args":{"instanceId":"inst-none","tryAnyway":false}})"),
            R"({"id":9,"ok":false,"error":"Instance inconnue"})");
  // Here the role is left out, unlike in request 12. The reload has to be refused by naming the
  // missing argument; only that part of the message is compared.
  const auto reload = ask(R"({"id":10,"cmd":"local_model_context_reload","args":{"modelFile":")" + model + R"("}})");
  EXPECT_NE(reload.find("invalid args `role`"), std::string::npos) << reload;
}

// A stopped server's registry entry holds none of its handles: 200 starts
// and stops leave the tool with no more descriptors than the first few did,
// and the model still starts and serves.
TEST_F(LaunchServer, TwoHundredStartsHoldNoMoreDescriptorsThanTheFirstFew) {
  test::LineProcess tool({MVD_IPC_TOOL});
  ASSERT_TRUE(tool.running());
  const auto ask = [&](const std::string& line) { return tool.ask(line, 90000).value_or("<no answer>"); };
  // Counts the open descriptors of the tool by listing its /proc folder. The listing is done by
  // the test process, so the descriptor it needs for the folder is not part of the count.
  const auto descriptors = [&] {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(tool.pid()) + "/fd"))
      ++n;
    return n;
  };
  const std::string start = R"({"id":1,"cmd":"local_model_start","args":{"modelFile":")" + model + R"("}})";
  const std::string stop = R"({"id":2,"cmd":"local_model_stop","args":{"modelFile":")" + model + R"("}})";
  // The fifth start is the baseline, which leaves the tool time to open what it opens once and
  // keeps. From there to start 200 there are 195 more stops, so even one descriptor kept per stop
  // would raise the count by 195.
  std::size_t after_first_few = 0;
  for (int i = 1; i <= 200; ++i) {
    ASSERT_EQ(ask(start), R"({"id":1,"ok":true,"value":null})") << "start " << i;
    // Counted while a server runs, so its own pipes count both times.
    if (i == 5) after_first_few = descriptors();
    // Fewer descriptors than at the baseline is fine; only growth fails.
    if (i == 200) EXPECT_LE(descriptors(), after_first_few) << "after 200 starts";
    ASSERT_EQ(ask(stop), R"({"id":2,"ok":true,"value":null})") << "stop " << i;
  }
  // After the last stop of the loop, one more start shows that the entries left behind do not
  // hinder a new server.
  ASSERT_EQ(ask(start), R"({"id":1,"ok":true,"value":null})");
  auto status = json::parse(ask(R"({"id":3,"cmd":"local_runtime_status"})"));
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(*status->get("value")->get_string("phase"), "available");
  EXPECT_TRUE(probe_ready(port_of(*status->get("value")->get_string("endpoint"))));
  EXPECT_EQ(ask(R"({"id":4,"cmd":"local_model_force_stop","args":{"modelFile":")" + model + R"("}})"),
            R"({"id":4,"ok":true,"value":null})");
}

TEST_F(LaunchServer, AWrongDigestIsRefusedAsADamagedRuntime) {
  // The library stays as it is and only its recorded digest changes, to a well-formed one of other
  // content. The refusal must therefore come from comparing digests, not from a missing file or an
  // unreadable manifest.
  real_package->manifest.files.back().sha256 = test::sha256_hex("not this library");
  real_package->write_manifest();
  test::LineProcess tool({MVD_IPC_TOOL});
  ASSERT_TRUE(tool.running());
  const std::string start = R"({"id":1,"cmd":"local_model_start","args":{"modelFile":")" + model + R"("}})";
  EXPECT_EQ(tool.ask(start, 90000).value_or("<no answer>"),
            R"({"id":1,"ok":false,"error":"Runtime local endommagé ou incomplet"})");
  auto status = json::parse(tool.ask(R"({"id":2,"cmd":"local_runtime_status"})", 20000).value_or(""));
  ASSERT_TRUE(status.ok());
  // The status keeps the package and the server apart: "component" tells of the package, "phase"
  // of the server.
  EXPECT_EQ(*status->get("value")->get_string("component"), "invalid");
  EXPECT_EQ(*status->get("value")->get_string("phase"), "stopped");
  EXPECT_TRUE(entries().empty()) << "nothing was started";
}

// The package that ./dev lays out beside the programs is found with no
// setting at all, and serves the model.
TEST_F(LaunchServer, TheDevPackageBesideTheToolServesWithoutAnySetting) {
  const auto beside = std::filesystem::path(MVD_IPC_TOOL).parent_path() / "mvd-local-gguf";
  if (!std::filesystem::exists(beside / "runtime-manifest.json"))
    MVD_SKIP_FOR_DEV_DEPENDENCY() << "no package at " << beside << " (./dev lays it out)";
  // The setting has to go before the tool is spawned, because a child process gets its environment
  // at that moment.
  env.unset("MVD_MANAGED_RUNTIME_DIR");
  test::LineProcess tool({MVD_IPC_TOOL});
  ASSERT_TRUE(tool.running());
  const std::string start = R"({"id":1,"cmd":"local_model_start","args":{"modelFile":")" + model + R"("}})";
  ASSERT_EQ(tool.ask(start, 90000).value_or("<no answer>"), R"({"id":1,"ok":true,"value":null})");
  auto status = json::parse(tool.ask(R"({"id":2,"cmd":"local_runtime_status"})", 20000).value_or(""));
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(*status->get("value")->get_string("component"), "available");
  EXPECT_EQ(*status->get("value")->get_string("phase"), "available");
  // The server runs from the package (the pid of the "launched" line).
  const std::string log = startup_log();
  // The text searched for is 14 characters long, so the pid starts at at + 14 and runs to the next
  // space. With at = 10 and pid 4321, it starts at 24, the space is at 28, and the length is 28 -
  // 10 - 14 = 4.
  const auto at = log.find(" launched pid=");
  ASSERT_NE(at, std::string::npos) << log;
  const std::string pid = log.substr(at + 14, log.find(' ', at + 14) - at - 14);
  std::error_code ec;
  // The exe link names the program file with symbolic links resolved, so the expected path is made
  // canonical too. It must be read before the force stop, while the process exists. If it cannot
  // be read, the path is empty and the comparison fails without an exception.
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + pid + "/exe", ec),
            std::filesystem::canonical(beside / "bin/llama-server"));
  EXPECT_EQ(tool.ask(R"({"id":3,"cmd":"local_model_force_stop","args":{"modelFile":")" + model + R"("}})", 30000)
                .value_or(""),
            R"({"id":3,"ok":true,"value":null})");
}

// With no managed package at all, the developer's own program (the real
// llama-server, outside any package) serves the configured model.
TEST_F(LaunchServer, TheDevelopersProgramServesWithoutAPackage) {
  // Points the setting at a folder this test never creates, so the package is reported as missing
  // below.
  env.set("MVD_MANAGED_RUNTIME_DIR", (data / "no-package").string());
  const std::string server = std::getenv("MVD_LLAMA_SERVER");
  LocalRuntimeConfig config;
  config.executable = server;
  config.model_file = model;
  config.developer_override = true;
  const auto config_path = local_runtime_config_path();
  ASSERT_TRUE(config_path);
  std::filesystem::create_directories(config_path->parent_path());
  ASSERT_TRUE(json_save_local_runtime_config(*config_path, config).ok());
  test::LineProcess tool({MVD_IPC_TOOL});
  ASSERT_TRUE(tool.running());
  auto status = json::parse(tool.ask(R"({"id":1,"cmd":"local_runtime_start"})", 90000).value_or(""));
  ASSERT_TRUE(status.ok());
  const json::Value* value = status->get("value");
  ASSERT_NE(value, nullptr) << codec::to_compact(*status);
  // A missing package and an available server are expected together: the configured program serves
  // although the component is absent.
  EXPECT_EQ(*value->get_string("component"), "missing");
  EXPECT_EQ(*value->get_string("phase"), "available");
  const std::string endpoint = *value->get_string("endpoint");
  EXPECT_NE(chat(endpoint, 4), "<no answer>");
  const std::string log = startup_log();
  const auto at = log.find(" launched pid=");
  ASSERT_NE(at, std::string::npos) << log;
  const std::string pid = log.substr(at + 14, log.find(' ', at + 14) - at - 14);
  std::error_code ec;
  // The answer alone would not show which program gave it; the process behind the logged pid must
  // be the configured executable.
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + pid + "/exe", ec), std::filesystem::canonical(server));
  EXPECT_EQ(tool.ask(R"({"id":2,"cmd":"local_model_force_stop","args":{"modelFile":")" + model + R"("}})", 30000)
                .value_or(""),
            R"({"id":2,"ok":true,"value":null})");
}

// A CPU level that ends whatever loads it, in the folder the program was
// started from and named by the program's environment: the server loads
// only the package's own level and serves.
TEST_F(LaunchServer, AForeignCpuLevelBesideTheProgramIsNeverLoaded) {
  // The same library is offered by two routes, the working folder and the GGML_BACKEND_PATH
  // variable. If the server loaded it by either one, it would end during startup and the start
  // below would fail.
  const auto start_folder = data / "started-here";
  std::filesystem::create_directories(start_folder);
  std::filesystem::copy_file(EXIT_AT_LOAD_LIBRARY, start_folder / "libggml-cpu-zzz.so");
  env.set("GGML_BACKEND_PATH", (start_folder / "libggml-cpu-zzz.so").string());
  // The shell changes folder and then replaces itself with the tool, so the process that
  // LineProcess talks to is the tool itself. The paths are passed as $0 and $1 and not pasted into
  // the script, so spaces in them do no harm. If cd fails, the tool is not run.
  test::LineProcess tool({"/bin/sh", "-c", "cd \"$0\" && exec \"$1\"", start_folder.string(), MVD_IPC_TOOL});
  ASSERT_TRUE(tool.running());
  const std::string start = R"({"id":1,"cmd":"local_model_start","args":{"modelFile":")" + model + R"("}})";
  ASSERT_EQ(tool.ask(start, 90000).value_or("<no answer>"), R"({"id":1,"ok":true,"value":null})");
  auto status = json::parse(tool.ask(R"({"id":2,"cmd":"local_runtime_status"})", 20000).value_or(""));
  ASSERT_TRUE(status.ok());
  const std::string answer = chat(*status->get("value")->get_string("endpoint"), 4);
  EXPECT_NE(answer.find("bonjour"), std::string::npos) << answer;
  EXPECT_EQ(tool.ask(R"({"id":3,"cmd":"local_model_force_stop","args":{"modelFile":")" + model + R"("}})", 30000)
                .value_or(""),
            R"({"id":3,"ok":true,"value":null})");
}

// Which of the two threads spawns the server and which one joins is left open; the checks hold
// either way.
TEST_F(LaunchServer, ConcurrentStartsJoinOneServer) {
  // Both results begin as failures, and each thread writes only its own. They are read after both
  // joins, so no lock is needed.
  Result<std::string> a = fail("not run"), b = fail("not run");
  std::thread first([&] { a = launch(); });
  std::thread second([&] { b = launch(); });
  first.join();
  second.join();
  ASSERT_TRUE(a.ok()) << a.message();
  ASSERT_TRUE(b.ok()) << b.message();
  EXPECT_EQ(*a, *b);
  const auto seen = entries();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].state, InstanceState::available);
  EXPECT_EQ(test::count_lines_with(startup_log(), " launched "), 1u) << startup_log();
  // The size the server reports as served and the one recorded as active for the model have to
  // agree.
  EXPECT_EQ(served_context_size(model), 2048u);
  EXPECT_EQ(active_context_for_model(model), 2048u);
}

TEST_F(LaunchServer, CorruptModelEndsCrashedWithTheServersWords) {
  const std::string corrupt = (data / "models" / "corrupt.gguf").string();
  // Keeps the first 100 bytes of the good model, so the file starts like a real one but breaks off
  // before its content.
  test::write_file(corrupt, test::read_file(model).substr(0, 100));
  auto r = launch_local_instance(LaunchRequest{corrupt, std::nullopt, true, false, false, false});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.message().starts_with("Le processus local s'est arrêté avant d'être prêt.\nDétails techniques : ")) << r.message();
  EXPECT_NE(r.message().find("failed to load model"), std::string::npos) << r.message();
  const auto seen = entries();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].state, InstanceState::crashed);
  // The registry entry keeps the full message the caller got, technical details included.
  EXPECT_EQ(seen[0].last_error, r.message());
  // The log line shows that the wait ended because the process had exited with code 1, not because
  // time ran out.
  EXPECT_NE(startup_log().find("probe=unavailable exit=1 still_running=false"), std::string::npos) << startup_log();
}

// The bound projector reaches the server's command line; the tiny model has
// no vision tower, so the server refuses the stand-in projector and stops.
TEST_F(LaunchServer, ABoundProjectorReachesTheServer) {
  const std::string projector = (data / "models" / "mmproj-tiny.gguf").string();
  // This file is well-formed GGUF but holds a single text entry and no tensors. It is enough to be
  // bound to the model, and not enough for the server to use.
  test::write_file(projector, test::GgufBuilder().add_string("general.architecture", "clip").bytes());
  ASSERT_TRUE(models::model_projector_associate(model, projector).ok());
  auto r = launch_local_instance(LaunchRequest{model, std::nullopt, true, false, false, false});
  ASSERT_FALSE(r.ok());
  const auto seen = entries();
  ASSERT_EQ(seen.size(), 1u);
  // The launch fails in any case, so the recorded arguments are what proves that the binding was
  // passed on.
  EXPECT_NE(seen[0].arguments.find("--mmproj"), std::string::npos) << seen[0].arguments;
  EXPECT_NE(seen[0].arguments.find(projector), std::string::npos) << seen[0].arguments;
  EXPECT_EQ(seen[0].state, InstanceState::crashed);
  EXPECT_NE(r.message().find("mmproj"), std::string::npos) << r.message();
}

// The test holds the port itself. It listens but never accepts or replies, so a probe of that port
// gets no HTTP answer.
TEST_F(LaunchServer, PortTakenBeforeTheSpawn) {
  const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(holder, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(holder, 4), 0);
  // The address was bound with port 0, which lets the system pick a free one; getsockname reads
  // back which it was. The port is stored in network byte order, hence ntohs.
  ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const auto taken = static_cast<std::uint16_t>(ntohs(a.sin_port));
  // Starts from the default neighbours and replaces only the choice of port, so everything else in
  // the launch runs as usual.
  auto n = default_launch_neighbours();
  n.loopback_port = [taken]() -> Result<std::uint16_t> { return taken; };
  set_launch_neighbours(n);
  auto r = launch();
  ::close(holder);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.message().starts_with("Le processus local s'est arrêté avant d'être prêt.")) << r.message();
  // The server's own words follow the sentence; which of its lines make the
  // excerpt (the bind failure or only its earlier warnings) varies with load.
  EXPECT_GT(r.message().size(), std::string_view("Le processus local s'est arrêté avant d'être prêt.").size() + 1)
      << r.message();
  const auto seen = entries();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].state, InstanceState::crashed);
  EXPECT_FALSE(seen[0].alive);
}

// Unlike the previous test, the holder of the port replies to requests, so a probe succeeds
// although the launched server never got the port. The launcher has to notice that the answer is
// not from its own process.
TEST_F(LaunchServer, PortTakenByAnotherServerThatAnswers) {
  httplib::Server other;
  other.Get("/v1/models", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"data":[]})", "application/json");
  });
  const int taken = other.bind_to_any_port("127.0.0.1");
  ASSERT_GT(taken, 0);
  std::thread serving([&] { other.listen_after_bind(); });
  auto n = default_launch_neighbours();
  n.loopback_port = [taken]() -> Result<std::uint16_t> { return static_cast<std::uint16_t>(taken); };
  set_launch_neighbours(n);
  auto r = launch();
  // Probed before the other server is stopped, but checked only after the join. A failed ASSERT
  // returns from the test, and destroying a std::thread that is still joinable would end the whole
  // program.
  const bool other_still_answers = probe_ready(static_cast<std::uint16_t>(taken));
  other.stop();
  serving.join();
  ASSERT_FALSE(r.ok()) << "another program's server was taken for ours: " << *r;
  EXPECT_TRUE(r.message().starts_with("Le processus local s'est arrêté avant d'être prêt.")) << r.message();
  // Ours was let end on its own, so what it said came through.
  EXPECT_GT(r.message().size(), std::string_view("Le processus local s'est arrêté avant d'être prêt.").size() + 1)
      << r.message();
  EXPECT_TRUE(other_still_answers);
  const auto seen = entries();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].state, InstanceState::crashed);
  // No endpoint may stay in the entry, since the address belongs to the other program.
  EXPECT_EQ(seen[0].endpoint, "");
}

TEST_F(LaunchServer, EndpointRefusedByTheSelectionIsSaidSo) {
  const auto port = free_loopback_port();
  ASSERT_TRUE(port.ok());
  auto n = default_launch_neighbours();
  n.loopback_port = [p = *port]() -> Result<std::uint16_t> { return p; };
  set_launch_neighbours(n);
  test::write_file(data / "runtime-selection.json",
                   R"({"base_url":"http://127.0.0.1:)" + std::to_string(*port) + R"(/v1"})");
  auto r = launch();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.message(), "Runtime indisponible");
  const auto seen = entries();
  ASSERT_EQ(seen.size(), 1u);
  // The state is error and not crashed: the server did not fail by itself, it was refused.
  EXPECT_EQ(seen[0].state, InstanceState::error);
  EXPECT_FALSE(seen[0].alive) << "a refused server does not keep the port";
}

// A server started on the port of one that has ended is the one waited
// for: the ended one, still listed with that port, is never taken for it
// (a new port repeats an old one now and then over many starts).
TEST_F(LaunchServer, AServerOnThePortOfAnEndedOneIsWaitedForItself) {
  const auto port = free_loopback_port();
  ASSERT_TRUE(port.ok());
  auto n = default_launch_neighbours();
  n.loopback_port = [p = *port]() -> Result<std::uint16_t> { return p; };
  set_launch_neighbours(n);
  ASSERT_TRUE(launch().ok());
  // The pid is copied out under the registry lock, and the block ends that lock before the kill
  // and the wait, which read the registry again.
  std::uint32_t pid = 0;
  {
    auto reg = lock_instance_registry();
    pid = process_id(reg.entries()[0].job);
  }
  // A pid of 0 must not reach kill, which would take it as the whole process group, the test
  // included.
  ASSERT_GT(pid, 0u);
  // Ended from outside, as a crash: its entry stays listed with the port.
  ::kill(static_cast<pid_t>(pid), SIGKILL);
  // The end of the process is noticed some time after the signal. Launching before the entry is
  // marked as ended could join the old server and not start a new one.
  ASSERT_TRUE(test::eventually([&] { return !entries()[0].alive; }, 30s));

  const auto again = launch();
  ASSERT_TRUE(again.ok()) << again.message();
  EXPECT_TRUE(probe_ready(*port));
  const auto seen = entries();
  // The ended entry stays first and the new one is added after it, both with the same port.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_FALSE(seen[0].alive);
  EXPECT_TRUE(seen[1].alive);
  EXPECT_EQ(seen[1].state, InstanceState::available);
}

// A port a live server holds is not handed to another start, even when the
// system would give it (a server spawned and not yet listening leaves its
// port free): each server gets a port of its own and each wait its server.
TEST_F(LaunchServer, APortALiveServerHoldsIsNotGivenToAnother) {
  const auto first = free_loopback_port();
  const auto second = free_loopback_port();
  ASSERT_TRUE(first.ok() && second.ok());
  ASSERT_NE(*first, *second);
  // The first launch takes the first port. The second launch is offered that port again, has to
  // turn it down because a live server holds it, and asks once more to get the second.
  auto ports = std::make_shared<std::vector<std::uint16_t>>(std::vector<std::uint16_t>{*first, *first, *second});
  auto n = default_launch_neighbours();
  // The list is shared through a pointer, so copies of this function use up the same ports. An
  // empty list gives 0, which becomes a failure, so a launcher that asks too often is caught.
  n.loopback_port = [ports]() -> Result<std::uint16_t> {
    const std::uint16_t p = ports->empty() ? 0 : ports->front();
    if (!ports->empty()) ports->erase(ports->begin());
    if (p == 0) return fail("no port");
    return p;
  };
  set_launch_neighbours(n);
  // Both models stay in memory.
  ASSERT_TRUE(residency_save("keep", true, true, false, false).ok());
  ASSERT_TRUE(launch().ok());
  const std::string other = test::write_tiny_llama_gguf(data / "models" / "other.gguf").string();
  LaunchRequest request{other, std::nullopt, false, false, true, false};
  const auto started = launch_local_instance(request);
  ASSERT_TRUE(started.ok()) << started.message();
  EXPECT_EQ(*started, "http://127.0.0.1:" + std::to_string(*second) + "/v1");
  // The first server must still answer after the second start: it was neither replaced nor
  // unloaded to make room.
  EXPECT_TRUE(probe_ready(*first));
  EXPECT_TRUE(probe_ready(*second));
  model_stop_mark_clear(other);
  model_use_reset(other);
}

// Servers started one after another through the tool, beside a load on
// every core, each answer ok: each new server gets the port of the one
// stopped before it (as a port comes round now and then over many starts),
// and the wait is still for the new one.
TEST_F(LaunchServer, ServersStartedInALoopBesideACpuLoadAreEachWaitedFor) {
  std::atomic<bool> loaded{true};
  std::vector<std::thread> load;
  // hardware_concurrency may return 0 when the count is unknown, so at least two threads are
  // started.
  for (unsigned i = 0; i < std::max(2u, std::thread::hardware_concurrency()); ++i)
    load.emplace_back([&] {
      // Being volatile, the counter keeps the compiler from dropping the work in the loop.
      volatile std::uint64_t spin = 0;
      while (loaded.load(std::memory_order_relaxed)) spin = spin + 1;
    });
  const auto port = free_loopback_port();
  ASSERT_TRUE(port.ok());
  // Failures are gathered with their round number, so all 16 rounds run and the report shows which
  // ones went wrong.
  std::vector<std::string> failures;
  {
    // The option gives every server of this tool the same port, so each round meets the address of
    // the server just stopped.
    test::LineProcess tool({MVD_IPC_TOOL, "--loopback-port", std::to_string(*port)});
    const auto ask = [&](const std::string& line) { return tool.ask(line, 120000).value_or("<no answer>"); };
    const std::string start = R"({"id":1,"cmd":"local_model_start","args":{"modelFile":")" + model + R"("}})";
    const std::string stop = R"({"id":2,"cmd":"local_model_stop","args":{"modelFile":")" + model + R"("}})";
    for (int i = 0; i < 16; ++i) {
      const std::string started = ask(start);
      if (started != R"({"id":1,"ok":true,"value":null})") failures.push_back(std::to_string(i) + ": " + started);
      const std::string stopped = ask(stop);
      if (stopped != R"({"id":2,"ok":true,"value":null})") failures.push_back(std::to_string(i) + ": " + stopped);
    }
  }
  loaded.store(false);
  for (auto& t : load) t.join();
  EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures);
  // Sixteen servers were started, each on that one port.
  const std::string log = startup_log();
  EXPECT_EQ(test::count_lines_with(log, " launched "), 16u) << log;
  // Every log line with a port must name this one. The space after the number keeps port 4000 from
  // also matching 40001.
  EXPECT_EQ(test::count_lines_with(log, "port=" + std::to_string(*port) + " "), test::count_lines_with(log, "port="))
      << log;
}

TEST_F(LaunchServer, KilledDuringAGenerationIsACrash) {
  auto endpoint = launch();
  ASSERT_TRUE(endpoint.ok()) << endpoint.message();
  std::uint32_t pid = 0;
  {
    auto reg = lock_instance_registry();
    pid = process_id(reg.entries()[0].job);
  }
  ASSERT_GT(pid, 0u);
  std::atomic<bool> done{false};
  std::string answer;
  std::thread generation([&] {
    // 2000 tokens make the generation long enough for the loop below to see the server busy.
    answer = chat(*endpoint, 2000);
    done = true;
  });
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  // Waits until the server reports a busy slot, so the kill falls within the generation. It also
  // ends when the chat is over or after 60 seconds, so the test cannot hang here.
  while (!done && probe_slots(port_of(*endpoint)).state != SlotsState::Busy &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  // The result is kept and checked after the join, because a failed ASSERT before it would leave
  // the thread joinable.
  const int killed = ::kill(static_cast<pid_t>(pid), SIGKILL);
  generation.join();
  ASSERT_EQ(killed, 0);
  EXPECT_EQ(answer, "<no answer>") << "the generation ended before the kill";
  const auto gone = std::chrono::steady_clock::now() + 10s;
  while (model_process_alive(model) && std::chrono::steady_clock::now() < gone) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(running_instance_models().empty());
  const auto seen = entries();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].state, InstanceState::crashed);
  // A server that dies after it was ready gets this short text, while one that dies during its
  // start gets the longer sentence with the server's output.
  EXPECT_EQ(seen[0].last_error, "Arrêt inattendu");
  EXPECT_EQ(seen[0].endpoint, "");
  EXPECT_EQ(local_runtime_status_of(LocalRuntimeConfig{}).phase, "stopped");
}

// The context of 1024 differs from the 2048 of an ordinary launch seen above, so the size read
// from the server shows that the requested one was used.
TEST_F(LaunchServer, CalibrationLaunchServesItsContextAndAnswersThePort) {
  auto port = launch_instance_for_calibration(model, 1024);
  ASSERT_TRUE(port.ok()) << port.message();
  // The override must be back at 0 once the launch returns, so that it does not reach later
  // launches. The server already started keeps its 1024.
  EXPECT_EQ(calibration_context_override(), 0u);
  EXPECT_EQ(probe_props_n_ctx(*port), 1024u);
  EXPECT_TRUE(stop_model_process(model, true).ok());
  EXPECT_FALSE(probe_ready(*port));
}

}  // namespace
}  // namespace mvd
