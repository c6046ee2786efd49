/*
 * Reshapes front-turn, task and diagnostic records into the lists, names and lines their users
 * need. Inputs are taken by reference and left unchanged, and results are new values in input
 * order. Contract building calls the item cleaning here, while the contract preview here calls
 * contract building once per draft. Apart from reading the clock and drawing task ids, results
 * depend only on the arguments.
 */
#include "agent/front/task_helpers.hpp"

#include <chrono>

#include "agent/front/front_records.hpp"
#include "app/trace_log.hpp"
#include "platform/ascii_text.hpp"
#include "records/sha256.hpp"
#include "records/unicode_space.hpp"

namespace mvd {
namespace {

constexpr std::size_t kFileStemChars = 80;
constexpr std::size_t kFileStemDigestDigits = 16;
constexpr std::size_t kContractItemChars = 1000;
constexpr std::size_t kContractItems = 16;

// Explicit ranges do not vary with the locale, and each byte of a non-ASCII UTF-8 character fails
// them, so such a character is dropped whole.
bool file_safe_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

std::vector<PriorChatTurn> prior_chat_turns(const std::vector<FrontConversationMessage>& messages) {
  std::vector<PriorChatTurn> out;
  if (messages.empty()) return out;
  // Stopping at i + 1 leaves out the last message, so a single message yields no history.
  for (std::size_t i = 0; i + 1 < messages.size(); ++i) {
    const auto& m = messages[i];
    const bool assistant = platform::ascii_iequal(m.role, "assistant");
    if (!assistant && !platform::ascii_iequal(m.role, "user")) continue;
    out.push_back({assistant ? "assistant" : "user", m.content});
  }
  return out;
}

std::string file_safe_task_id(std::string_view task_id) {
  std::string kept;
  bool changed = false;
  for (char c : task_id) {
    if (!file_safe_char(c)) {
      changed = true;
    } else if (kept.size() < kFileStemChars) {
      kept += c;
    } else {
      // A safe character past the limit also counts as a change: 80 letters come back as they are,
      // while 81 give 80 letters, "-" and 16 digits, 97 characters in all.
      changed = true;
    }
  }
  if (!changed) return kept;
  // Two ids that keep the same characters must not share a file.
  const std::string digest = sha256_hex(task_id).substr(0, kFileStemDigestDigits);
  // For example "a/b" becomes "ab-" plus 16 digits, whereas "ab" stays "ab". The digest covers the
  // whole id, including what was dropped or cut.
  return kept.empty() ? digest : kept + "-" + digest;
}

std::uint64_t unix_time_ms() {
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  // A signed count of milliseconds always fits the unsigned range once
  // non-negative.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

OrchestrationEvent orchestration_event(std::uint32_t sequence, std::optional<std::string> task_id,
                                       std::string source, std::string stage, std::string event_type,
                                       std::string status, std::string message) {
  OrchestrationEvent e;
  e.sequence = sequence;
  e.task_id = std::move(task_id);
  // This is wall-clock time, which can repeat or step back between events; the order comes from
  // the caller's sequence.
  e.timestamp_ms = unix_time_ms();
  e.source = std::move(source);
  e.stage = std::move(stage);
  e.event_type = std::move(event_type);
  e.status = std::move(status);
  e.message = std::move(message);
  return e;
}

std::vector<std::string> clean_contract_items(const std::vector<std::string>& items) {
  std::vector<std::string> out;
  for (const auto& item : items) {
    // Counts kept items, not those read, so blanks use up no place: 4 blanks followed by 16 texts
    // keep all 16.
    if (out.size() >= kContractItems) break;
    const std::string_view t = trim_unicode_space(item);
    if (t.empty()) continue;
    // Cut after trimming, so leading space does not use up the character limit.
    out.push_back(truncate_chars(t, kContractItemChars));
  }
  return out;
}

std::vector<TaskContract> preview_contracts(const FrontTurnRequest& request, const std::vector<FrontTaskDraft>& drafts,
                                            const profile::MvdProfile& profile) {
  std::vector<TaskContract> out;
  out.reserve(drafts.size());
  // A task id in the request is repeated in every contract; without one, each draft draws its own.
  for (const auto& d : drafts) out.push_back(build_task_contract(request, d, profile));
  return out;
}

// Unlike clean_contract_items, this sets no limit on the number or length of the texts.
std::vector<std::string> collect_non_empty_strings(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  for (const auto& t : texts) {
    const std::string_view trimmed = trim_unicode_space(t);
    if (!trimmed.empty()) out.emplace_back(trimmed);
  }
  return out;
}

std::vector<std::string> diagnostic_step_lines(const std::vector<std::string>& labels) {
  std::vector<std::string> out;
  out.reserve(labels.size());
  for (const auto& l : labels) out.push_back("✓ " + l);
  return out;
}

std::vector<std::string> diagnostic_gpu_lines(const std::vector<DiagnosticGpu>& gpus) {
  std::vector<std::string> out;
  out.reserve(gpus.size());
  for (const auto& g : gpus) {
    // The comparison comes first because unsigned subtraction would wrap: total 8000 and free 3000
    // give 5000, while free 9000 gives 0.
    const std::uint64_t used =
        g.vram_free_bytes && *g.vram_free_bytes < g.vram_bytes ? g.vram_bytes - *g.vram_free_bytes : 0;
    out.push_back(g.name + " · " + std::to_string(used) + " utilisés");
  }
  return out;
}

std::vector<std::string> diagnostic_process_lines(const std::vector<DiagnosticProcess>& processes) {
  std::vector<std::string> out;
  out.reserve(processes.size());
  for (const auto& p : processes) out.push_back(p.name + " " + std::to_string(p.pid));
  return out;
}

}  // namespace mvd
