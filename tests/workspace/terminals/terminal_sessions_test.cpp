// Workspace terminals on a real Bash in a real pty: opening, the output
// ring, input and its bounded queue, resizing, the end of a terminal's
// whole process tree, and folders.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "terminal_fixture.hpp"

namespace mvd {
namespace {

namespace fs = std::filesystem;
using namespace mvd::workspace;
using test::TerminalTest;

// These tests type into real shells and then watch what comes back, either in the terminal's
// output or in the machine's process list. Most follow one path: open a terminal, write a line
// ending in "\r" as the Enter key, and poll until a marker or a process shows up, because the
// shell works at its own pace. Markers are put together by printf, so the echo of the typed line
// cannot be taken for the result. Stop and close are checked at once, without polling, because
// they must have ended the processes by the time they return.
std::string accented(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += i % 2 ? "é" : "a";
  return out;
}

TEST_F(TerminalTest, OpeningShellsTitlesAndFolders) {
  test::write_file(folder / "file.txt", "x");
  const std::string title100 = accented(100);
  struct Case {
    std::string workspace, shell, title;
    std::string error;  // empty: opens
    std::string shown_title;
  };
  // Blank titles fall back to "Terminal", and the 100-character title is cut to 80 characters,
  // which are 120 bytes here. Shell names other than "bash" are refused, and a path to a file gets
  // a different error from a missing one.
  const std::vector<Case> cases = {
      {ws(), "bash", "Mon terminal", "", "Mon terminal"},
      {ws(), "bash", "", "", "Terminal"},
      {ws(), "bash", "   ", "", "Terminal"},
      {ws(), "bash", title100, "", accented(80)},
      {ws(), "powershell", "t", "Terminal non pris en charge.", ""},
      {ws(), "PowerShell", "t", "Terminal non pris en charge.", ""},
      {ws(), "cmd", "t", "Terminal non pris en charge.", ""},
      {(folder / "missing").string(), "bash", "t", "Dossier du terminal introuvable.", ""},
      {"", "bash", "t", "Dossier du terminal introuvable.", ""},
      {(folder / "file.txt").string(), "bash", "t", "Choisis un dossier.", ""},
  };
  // Only the last number is captured, as it is the one that must grow from terminal to terminal.
  const std::regex id_form("terminal-[0-9]+-([0-9]+)");
  long last_counter = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shell + " / " + c.title + " / " + c.workspace);
    auto s = open_workspace_terminal(c.workspace, c.shell, c.title);
    if (!c.error.empty()) {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.message(), c.error);
      continue;
    }
    ASSERT_TRUE(s.ok()) << s.message();
    EXPECT_EQ(s->title, c.shown_title);
    EXPECT_EQ(s->shell, "bash");
    EXPECT_EQ(s->workspace, fs::canonical(folder.path()).string());
    EXPECT_TRUE(s->running);
    EXPECT_FALSE(s->exit_code.has_value());
    ASSERT_TRUE(s->pid.has_value());
    // (The new program's arguments show a moment after the start returns.)
    EXPECT_TRUE(test::eventually([&] {
      // The exact argument list shows that Bash starts without the user's profile and rc files,
      // which could change its prompt or behaviour.
      return platform::process_arguments(*s->pid) == std::vector<std::string>{"/bin/bash", "--noprofile", "--norc"};
    }));
    std::smatch m;
    ASSERT_TRUE(std::regex_match(s->id, m, id_form)) << s->id;
    const long counter = std::stol(m[1]);
    EXPECT_GT(counter, last_counter);  // one counter, never reused
    last_counter = counter;
  }
  // Proposals take their numbers from the same counter.
  auto p = propose_terminal_command(ws(), "ls", "t", "task");
  ASSERT_TRUE(p.ok()) << p.message();
  std::smatch m;
  ASSERT_TRUE(std::regex_match(p->id, m, std::regex("approval-[0-9]+-([0-9]+)")));
  // Six refused openings lie between the last terminal and this proposal, so the step of exactly
  // one also shows that a refusal uses up no number.
  EXPECT_EQ(std::stol(m[1]), last_counter + 1);
}

TEST_F(TerminalTest, SixteenTerminalsInTheWholeApplication) {
  test::TempDir other;
  std::vector<TerminalSession> open_ones;
  // Even indexes open in the other folder and odd ones in this one, so the limit of 16 is reached
  // only by counting both together.
  for (int i = 0; i < 16; ++i) open_ones.push_back(open(i % 2 ? ws() : other.path().string()));
  ASSERT_EQ(open_ones.size(), 16u);
  for (int i = 0; i < 4; ++i)
    ASSERT_TRUE(workspace_terminal_stop(open_ones[i].id, i % 2 ? ws() : other.path().string()).ok());
  // Four of the sixteen are stopped by now, yet they still take up their places; only closing
  // frees one.
  auto refused = open_workspace_terminal(ws(), "bash", "t");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.message(), "Ferme un terminal avant d’en ouvrir un autre.");
  // Index 0 belongs to the other folder, and closing it makes room for a terminal in this one.
  ASSERT_TRUE(workspace_terminal_close(open_ones[0].id, other.path().string()).ok());
  EXPECT_TRUE(open_workspace_terminal(ws(), "bash", "t").ok());
}

TEST_F(TerminalTest, OutputRingKeepsTheNewestBytes) {
  const auto t = open(ws());
  // The marker is not in the typed line, so it shows the command's end.
  ASSERT_TRUE(workspace_terminal_write(t.id, ws(), "head -c 300000 /dev/zero | tr '\\0' x; printf 'D%sE\\n' ONE\r").ok());
  ASSERT_TRUE(output_has(t.id, ws(), "DONEE"));
  // The prompt still follows the marker. The cases below compare with this total exactly, so the
  // output must have stopped growing first.
  const std::uint64_t total = settled_total(t.id, ws());
  ASSERT_GT(total, 300000u);

  // The cursor counts every byte ever printed, not just those held. Position 0 has long left the
  // ring, so the read starts at the oldest byte still there and says so with truncated.
  auto all = workspace_terminal_read(t.id, ws(), 0);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->cursor, total);
  EXPECT_TRUE(all->truncated);
  const std::string held = test::base64_decoded(all->data);
  ASSERT_EQ(held.size(), kTerminalOutputBytes);
  EXPECT_NE(held.find(std::string(10000, 'x')), std::string::npos);

  struct Case {
    std::uint64_t cursor;
    std::string data;
    bool truncated;
  };
  // The oldest byte held sits at total - kTerminalOutputBytes. A cursor right there has missed
  // nothing; one byte earlier has missed one, so the same data comes back marked as truncated.
  // Cursors beyond the end give no data and are brought back to the total.
  const std::vector<Case> cases = {
      {total, "", false},
      {total + 1000, "", false},
      {UINT64_MAX, "", false},
      {total - 100, held.substr(held.size() - 100), false},
      {total - kTerminalOutputBytes, held, false},
      {total - kTerminalOutputBytes - 1, held, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cursor);
    auto r = workspace_terminal_read(t.id, ws(), c.cursor);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(test::base64_decoded(r->data), c.data);
    EXPECT_EQ(r->cursor, total);
    EXPECT_EQ(r->truncated, c.truncated);
  }
}

TEST_F(TerminalTest, ACursorQueryPassesThroughUnchanged) {
  const auto t = open(ws());
  // "\033[6n" asks a terminal for its cursor position. The typed line spells the escape out as
  // text, so the real ESC byte searched for below comes from printf.
  ASSERT_TRUE(workspace_terminal_write(t.id, ws(), "printf 'Q\\033[6nQ'\r").ok());
  EXPECT_TRUE(output_has(t.id, ws(), "Q\x1b[6nQ"));
}

TEST_F(TerminalTest, InputLimitsAndStoppedTerminals) {
  const auto t = open(ws());
  struct Case {
    std::string id;
    std::size_t size;
    std::string error;
  };
  // The third row breaks both rules, an unknown id and too much input, and gets the length error:
  // the size is checked before the terminal is looked up.
  const std::vector<Case> cases = {
      {t.id, kMaxTerminalInputBytes, ""},
      {t.id, kMaxTerminalInputBytes + 1, "Saisie trop longue."},
      {"terminal-0-0", kMaxTerminalInputBytes + 1, "Saisie trop longue."},
      {"terminal-0-0", 1, "Terminal fermé."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id + " " + std::to_string(c.size));
    auto w = workspace_terminal_write(c.id, ws(), std::string(c.size, 'a'));
    EXPECT_EQ(w.ok() ? "" : w.message(), c.error);
  }

  const auto stopped = open(ws());
  ASSERT_TRUE(workspace_terminal_stop(stopped.id, ws()).ok());
  // Two ways to end are covered: one terminal is stopped from outside, the other's shell exits by
  // itself with code 3. Both must refuse input with the same message.
  const auto exited = open(ws());
  ASSERT_TRUE(workspace_terminal_write(exited.id, ws(), "exit 3\r").ok());
  ASSERT_TRUE(test::eventually([&] {
    auto list = workspace_terminal_list(ws());
    for (const auto& s : *list)
      if (s.id == exited.id) return !s.running && s.exit_code == 3u;
    // Reached only when the id is not in the list; polling then goes on.
    return false;
  }));
  for (const auto& id : {stopped.id, exited.id}) {
    auto w = workspace_terminal_write(id, ws(), "echo\r");
    ASSERT_FALSE(w.ok());
    EXPECT_EQ(w.message(), "Terminal arrêté.");
  }
}

TEST_F(TerminalTest, InputToAPtyNobodyHoldsIsMarkedAndThenRefused) {
  const auto t = open(ws());
  // Thirty seconds outlast the steps below, and the sleep ends by itself even if nothing else ends
  // it.
  const std::string alone = test::unique_sleep(30);
  // The shell becomes a sleep that holds nothing of the pty.
  ASSERT_TRUE(workspace_terminal_write(t.id, ws(), "exec </dev/null >/dev/null 2>&1; exec sleep " + alone + "\r").ok());
  // exec replaces the shell without a new process, so this sleep runs under the terminal's own
  // pid.
  ASSERT_TRUE(test::eventually([&] { return test::sleeps_of(alone).size() == 1; }));
  // The loss shows only when input is actually passed on, so the test keeps writing until the
  // marker appears. Each write may be accepted or refused meanwhile, hence the ignored result.
  ASSERT_TRUE(test::eventually([&] {
    (void)workspace_terminal_write(t.id, ws(), "x");
    return output(t.id, ws()).ends_with("\r\n[Terminal input closed]\r\n");
  }));
  auto w = workspace_terminal_write(t.id, ws(), "y");
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.message(), "La saisie du terminal est occupée ou fermée. Réessaie.");
  // Closed input is not the end of the terminal: its process, now the sleep, is still alive.
  EXPECT_TRUE((*workspace_terminal_list(ws()))[0].running);
}

TEST_F(TerminalTest, AFullInputQueueRefusesAtOnce) {
  const auto t = open(ws());
  // In line mode Linux drops input beyond its limit for one line instead of holding the writer
  // back, so the queue might never fill. With -icanon, and a sleep that reads nothing, the blocks
  // pile up.
  ASSERT_TRUE(workspace_terminal_write(t.id, ws(), "stty -icanon; printf 'R%sY\\n' EAD; sleep 60\r").ok());
  ASSERT_TRUE(output_has(t.id, ws(), "READY"));
  const std::string block(64 * 1024, 'z');
  int accepted = 0;
  int refused_after = 0;
  for (int i = 0; i < 40; ++i) {
    auto w = workspace_terminal_write(t.id, ws(), block);
    if (w.ok()) {
      // Nothing drains the queue, so once one block is refused, all later ones must be too.
      EXPECT_EQ(refused_after, 0) << "a write was accepted after a refusal";
      ++accepted;
      // The input thread takes each block in turn; give it its chance.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } else {
      EXPECT_EQ(w.message(), "La saisie du terminal est occupée ou fermée. Réessaie.");
      ++refused_after;
    }
  }
  // Eight wait behind the one being written; the kernel's tty buffer
  // absorbs at most a few more.
  EXPECT_GE(accepted, 9);
  EXPECT_LE(accepted, 12);
  EXPECT_EQ(accepted + refused_after, 40);
}

TEST_F(TerminalTest, ResizeClampsAndWorksWhenStopped) {
  const auto t = open(ws());
  struct Case {
    std::uint16_t rows, cols;
    std::string size;
  };
  // Rows are held between 2 and 200, columns between 10 and 400: 0 by 5000 becomes 2 by 400, 300
  // by 3 becomes 200 by 10, and 40 by 120 stays as it is.
  const std::vector<Case> cases = {{0, 5000, "2 400"}, {300, 3, "200 10"}, {40, 120, "40 120"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    ASSERT_TRUE(workspace_terminal_resize(t.id, ws(), c.rows, c.cols).ok());
    // stty asks the pty itself, so this shows the size that programs in the terminal see, not just
    // a stored value.
    ASSERT_TRUE(workspace_terminal_write(t.id, ws(), "stty size\r").ok());
    EXPECT_TRUE(output_has(t.id, ws(), c.size + "\r\n")) << output(t.id, ws());
  }
  ASSERT_TRUE(workspace_terminal_stop(t.id, ws()).ok());
  EXPECT_TRUE(workspace_terminal_resize(t.id, ws(), 30, 90).ok());
}

TEST_F(TerminalTest, StopEndsTheWholeTreeAndKeepsTheOutput) {
  const auto t = open(ws());
  // Each sleep is harder to reach in its own way: a background job, one in a session of its own
  // whose parent subshell has gone, one that ignores the hang-up, and the one in the foreground.
  const std::string plain = test::unique_sleep(1000), detached = test::unique_sleep(1001),
                    nohup = test::unique_sleep(1002), fore = test::unique_sleep(1003);
  ASSERT_TRUE(workspace_terminal_write(t.id, ws(),
                                       "sleep " + plain + " & (setsid sleep " + detached + " &); nohup sleep " + nohup +
                                           " & sleep " + fore + "\r")
                  .ok());
  for (const auto& d : {plain, detached, nohup, fore})
    ASSERT_TRUE(test::eventually([&] { return test::sleeps_of(d).size() == 1; })) << d;

  ASSERT_TRUE(workspace_terminal_stop(t.id, ws()).ok());
  // No waiting here: stop must not return before all four are gone, including the one outside the
  // shell's session.
  for (const auto& d : {plain, detached, nohup, fore}) EXPECT_TRUE(test::sleeps_of(d).empty()) << d;

  EXPECT_NE(output(t.id, ws()).find("sleep " + fore), std::string::npos);
  auto list = workspace_terminal_list(ws());
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_FALSE((*list)[0].running);
  // The terminal already counts as stopped, but its exit code may arrive a little later, so this
  // is polled.
  EXPECT_TRUE(test::eventually([&] { return (*workspace_terminal_list(ws()))[0].exit_code.has_value(); }));
  // Stopping twice is fine, while closing twice is an error, because the first close removes the
  // terminal from the list.
  EXPECT_TRUE(workspace_terminal_stop(t.id, ws()).ok());
  EXPECT_TRUE(workspace_terminal_close(t.id, ws()).ok());
  auto again = workspace_terminal_close(t.id, ws());
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.message(), "Terminal fermé.");
  EXPECT_TRUE(workspace_terminal_list(ws())->empty());
}

TEST_F(TerminalTest, CloseAndCloseAllEndTheirProcesses) {
  test::TempDir other;
  const auto a = open(ws());
  const auto b = open(other.path().string());
  const auto c = open(other.path().string());
  const std::string sa = test::unique_sleep(1004), sb = test::unique_sleep(1005), sc = test::unique_sleep(1006);
  ASSERT_TRUE(workspace_terminal_write(a.id, ws(), "sleep " + sa + " &\r").ok());
  ASSERT_TRUE(workspace_terminal_write(b.id, other.path().string(), "sleep " + sb + " &\r").ok());
  ASSERT_TRUE(workspace_terminal_write(c.id, other.path().string(), "sleep " + sc + "\r").ok());
  for (const auto& d : {sa, sb, sc}) ASSERT_TRUE(test::eventually([&] { return test::sleeps_of(d).size() == 1; }));

  // Closing a terminal that was never stopped must end its foreground process too, again before
  // the call returns.
  ASSERT_TRUE(workspace_terminal_close(c.id, other.path().string()).ok());
  EXPECT_TRUE(test::sleeps_of(sc).empty());
  // Takes no folder: the two terminals left are in different folders, and both must go along with
  // their background jobs.
  close_all_terminals();
  EXPECT_TRUE(test::sleeps_of(sa).empty());
  EXPECT_TRUE(test::sleeps_of(sb).empty());
  EXPECT_TRUE(workspace_terminal_list(ws())->empty());
  EXPECT_TRUE(workspace_terminal_list(other.path().string())->empty());
}

TEST_F(TerminalTest, EachFolderSeesOnlyItsOwnTerminals) {
  test::TempDir other;
  const auto mine = open(ws());
  const auto theirs = open(other.path().string());
  const std::string o = "Ce terminal appartient à un autre projet.";
  // The terminal exists and its id is right, so each refusal below comes from the folder alone,
  // and the message differs from the one for a closed terminal.
  EXPECT_EQ(workspace_terminal_read(theirs.id, ws(), 0).message(), o);
  EXPECT_EQ(workspace_terminal_write(theirs.id, ws(), "x").message(), o);
  EXPECT_EQ(workspace_terminal_resize(theirs.id, ws(), 30, 90).message(), o);
  EXPECT_EQ(workspace_terminal_stop(theirs.id, ws()).message(), o);
  EXPECT_EQ(workspace_terminal_close(theirs.id, ws()).message(), o);
  auto list = workspace_terminal_list(ws());
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].id, mine.id);
  // A link to the folder is the same folder.
  fs::create_directory_symlink(folder.path(), other / "link");
  // Folders are compared after links are resolved, so a terminal opened by the real path can be
  // reached through the link.
  EXPECT_TRUE(workspace_terminal_read(mine.id, (other / "link").string(), 0).ok());
  EXPECT_EQ(workspace_terminal_list((folder / "nope").string()).message(), "Dossier du terminal introuvable.");
}

}  // namespace
}  // namespace mvd
