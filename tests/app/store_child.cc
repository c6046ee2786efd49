// Helper program of the app tests.
//   mvd_store_child save-loop <store> <round>
//       saves notes (round, 0), (round, 1), ... until killed, writing one
//       byte to stdout after each save; exits 2 with the error on stderr when
//       a save fails.
//   mvd_store_child data-dir <item>
//       prints "dir=<data folder>" and "path=<item's path>" ("-" for none).
//   mvd_store_child resolve-storage
//       runs the start-up storage check; prints "ok", or the message and
//       exits 1.
#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/data_dir.hpp"
#include "app/installation_storage.hpp"
#include "app/json_store.hpp"
#include "app/note_record.hpp"

namespace {

int save_loop(const char* store, const char* round_text) {
  // Never outlive the test that started us.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  const std::uint64_t round = std::strtoull(round_text, nullptr, 10);
  for (std::uint64_t seq = 0; seq < 100000; ++seq) {
    auto r = mvd::json_save(store, mvd::test::make_note(round, seq, 40));
    if (!r) {
      std::fprintf(stderr, "%s\n", r.message().c_str());
      return 2;
    }
    if (::write(1, "s", 1) != 1) return 3;
  }
  return 0;
}

int data_dir(const char* item) {
  auto dir = mvd::app_data_dir();
  auto path = mvd::app_data_path(item);
  std::printf("dir=%s\npath=%s\n", dir ? dir->c_str() : "-", path ? path->c_str() : "-");
  return 0;
}

int resolve_storage() {
  auto checked = mvd::resolve_installation_data_dir();
  std::printf("%s", checked ? "ok" : checked.message().c_str());
  return checked ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "save-loop" && argc == 4) return save_loop(argv[2], argv[3]);
  if (mode == "data-dir" && argc == 3) return data_dir(argv[2]);
  if (mode == "resolve-storage" && argc == 2) return resolve_storage();
  std::fprintf(stderr, "usage: mvd_store_child save-loop <store> <round> | data-dir <item> | resolve-storage\n");
  return 64;
}
