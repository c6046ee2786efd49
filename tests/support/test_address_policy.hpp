// An address policy for tests of the public-address guard: names resolve to
// chosen loopback addresses (a name may answer differently on each lookup,
// the last answer repeating), lookups are counted, and 127.0.0.2 and
// 127.0.0.3 count as public while every other address keeps the real rule
// (127.0.0.1 stays private). Include where mvd_net is linked.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "net/public_url.hpp"

namespace mvd::test {

class TestAddressPolicy {
 public:
  // Each lookup of `name` takes the next answer; the last one repeats.
  void answer(const std::string& name, std::vector<std::vector<std::string>> answers) {
    std::lock_guard lock(state_->mutex);
    state_->answers[name] = std::move(answers);
  }
  int lookups() const {
    std::lock_guard lock(state_->mutex);
    return state_->lookups;
  }
  net::AddressPolicy policy() const {
    auto state = state_;
    net::AddressPolicy p;
    p.resolve = [state](const std::string& host, std::uint16_t) -> Result<std::vector<net::IpAddress>> {
      std::lock_guard lock(state->mutex);
      ++state->lookups;
      auto it = state->answers.find(host);
      if (it == state->answers.end() || it->second.empty()) return Error("dns failed: Name or service not known");
      const std::size_t n = state->taken[host]++;
      const auto& list = it->second[std::min(n, it->second.size() - 1)];
      std::vector<net::IpAddress> out;
      for (const auto& text : list) out.push_back(*net::IpAddress::parse(text));
      return out;
    };
    p.is_public = [](const net::IpAddress& a) {
      if (!a.v6 && a.bytes[0] == 127 && a.bytes[1] == 0 && a.bytes[2] == 0 && (a.bytes[3] == 2 || a.bytes[3] == 3))
        return true;
      return net::is_public_address(a);
    };
    return p;
  }

 private:
  struct State {
    mutable std::mutex mutex;
    std::map<std::string, std::vector<std::vector<std::string>>> answers;
    std::map<std::string, std::size_t> taken;
    int lookups = 0;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace mvd::test
