/*
 * Speaks SFTP version 3 over a libssh channel: requests are built as length-prefixed packets,
 * written in full, and answers are parsed from a buffer of received bytes. The channel, that
 * buffer, the request counter and the server's limits live in the session state and are shared by
 * all operations, so sftp_start has to succeed before the others run. Most operations send one
 * request and wait for its answer, while a file read keeps several requests in flight. A server's
 * refusal becomes "ssh.read_failed" and a lost or incoherent channel "ssh.unreachable";
 * sftp_read_file relies on that difference to decide whether the handle can still be closed.
 */
#include "remote/ssh/sftp_client.hpp"

#include <libssh/libssh.h>

#include <algorithm>
#include <deque>
#include <map>

#include "app/message_catalog.hpp"
#include "remote/ssh/ssh_transport.hpp"

namespace mvd {

namespace {

// Packet types and flags of SFTP version 3.
enum : std::uint8_t {
  kInit = 1, kVersion = 2, kOpen = 3, kClose = 4, kRead = 5, kOpendir = 11, kReaddir = 12, kRealpath = 16,
  kStat = 17, kStatus = 101, kHandle = 102, kData = 103, kName = 104, kAttrs = 105, kExtended = 200,
  kExtendedReply = 201,
};
constexpr std::uint32_t kStatusEof = 1;
constexpr std::uint32_t kOpenRead = 0x01;
constexpr std::uint32_t kAttrSize = 0x01, kAttrUidGid = 0x02, kAttrPermissions = 0x04, kAttrTimes = 0x08,
                        kAttrExtended = 0x80000000u;
// A bound on what we take from the server in one packet, whatever it says.
constexpr std::uint32_t kMaxIncoming = 4u << 20;

std::string unreachable() { return i18n_translate("ssh.unreachable"); }
std::string read_failed() { return i18n_translate("ssh.read_failed"); }

// Builds one outgoing packet, integers most significant byte first. The setters return the packet,
// so the order of a chain is the order on the wire.
class Packet {
 public:
  // The first four bytes are held for the length, which finish() fills in once the size is known.
  explicit Packet(std::uint8_t type) { bytes_.assign(4, '\0'), u8(type); }
  Packet& u8(std::uint8_t v) { bytes_.push_back(static_cast<char>(v)); return *this; }
  Packet& u32(std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) bytes_.push_back(static_cast<char>((v >> s) & 0xff));
    return *this;
  }
  Packet& u64(std::uint64_t v) { return u32(static_cast<std::uint32_t>(v >> 32)).u32(static_cast<std::uint32_t>(v)); }
  Packet& str(std::string_view s) {
    u32(static_cast<std::uint32_t>(s.size()));
    bytes_.append(s);
    return *this;
  }
  // Writes the length, not counting its own four bytes: INIT with a type byte and a 32-bit version
  // gives 5. The buffer is moved out, so a packet is finished once.
  std::string finish() {
    const auto n = static_cast<std::uint32_t>(bytes_.size() - 4);
    for (int i = 0; i < 4; ++i) bytes_[i] = static_cast<char>((n >> (24 - 8 * i)) & 0xff);
    return std::move(bytes_);
  }

 private:
  std::string bytes_;
};

// Parses a received packet with a failure that sticks: once a field runs past the end, later reads
// give zero or empty and ok() stays false. A caller can therefore read several fields and check
// once. It holds only a view, so the packet string must outlive the reader and the views from
// str().
class Reader {
 public:
  explicit Reader(std::string_view b) : b_(b) {}
  bool ok() const { return ok_; }
  bool done() const { return b_.empty(); }
  std::uint8_t u8() {
    if (!need(1)) return 0;
    const auto v = static_cast<std::uint8_t>(b_[0]);
    b_.remove_prefix(1);
    return v;
  }
  std::uint32_t u32() {
    if (!need(4)) return 0;
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<std::uint8_t>(b_[i]);
    b_.remove_prefix(4);
    return v;
  }
  std::uint64_t u64() {
    // The high half is read in its own statement because the operands of "|" have no fixed
    // evaluation order.
    const std::uint64_t hi = u32();
    return (hi << 32) | u32();
  }
  // An empty string and a truncated one both come back empty; only ok() tells them apart.
  std::string_view str() {
    const auto n = u32();
    if (!need(n)) return {};
    auto v = b_.substr(0, n);
    b_.remove_prefix(n);
    return v;
  }

 private:
  bool need(std::size_t n) {
    if (ok_ && b_.size() >= n) return true;
    ok_ = false;
    // Dropping the rest makes done() true too, so a loop waiting for the end also stops on a
    // malformed packet.
    b_ = {};
    return false;
  }
  std::string_view b_;
  bool ok_ = true;
};

// The flags say which fields are present, and absent ones take no bytes, so even unused fields
// must be consumed in this order to leave the reader at the next entry. Owner and times are each a
// pair of 32-bit numbers, skipped as one 64-bit read.
SftpAttrs read_attrs(Reader& r) {
  SftpAttrs a;
  const auto flags = r.u32();
  if (flags & kAttrSize) a.size = r.u64();
  if (flags & kAttrUidGid) r.u64();
  if (flags & kAttrPermissions) a.permissions = r.u32();
  if (flags & kAttrTimes) r.u64();
  if (flags & kAttrExtended) {
    const auto n = r.u32();
    // The count comes from the server; testing ok() ends the loop when the bytes run out, however
    // large the count.
    for (std::uint32_t i = 0; i < n && r.ok(); ++i) r.str(), r.str();
  }
  return a;
}

Result<void> send(SshSessionState& s, std::string bytes) {
  const auto limit = s.sftp.limits.max_packet;
  // A limit of 0 means none is known. The check comes before the first write, so a packet refused
  // here leaves the stream in step.
  if (limit != 0 && bytes.size() - 4 > limit) return fail(read_failed());
  std::size_t off = 0;
  while (off < bytes.size()) {
    const int n = ssh_channel_write(s.sftp.channel, bytes.data() + off, static_cast<std::uint32_t>(bytes.size() - off));
    if (n < 0) return fail(unreachable());
    off += static_cast<std::size_t>(n);
    // A write may take only part of the packet; waiting is needed only while bytes remain.
    if (off < bytes.size()) {
      const auto w = ssh_wait(s);
      if (w != SshWait::ready) return fail(ssh_wait_message(w));
    }
  }
  return {};
}

// The next whole packet from the server (type byte first, length dropped).
Result<std::string> receive(SshSessionState& s) {
  // The buffer belongs to the session, not to this call: one channel read can bring several
  // answers, and what follows the first packet must stay for the next call.
  auto& in = s.sftp.input;
  char buf[64 * 1024];
  for (;;) {
    if (in.size() >= 4) {
      Reader r(in);
      const auto n = r.u32();
      // A length of 0 would leave no type byte, and an excessive one is refused before its body is
      // gathered.
      if (n == 0 || n > kMaxIncoming) return fail(unreachable());
      if (in.size() >= 4 + std::size_t{n}) {
        std::string packet = in.substr(4, n);
        in.erase(0, 4 + std::size_t{n});
        return packet;
      }
    }
    const int got = ssh_channel_read_nonblocking(s.sftp.channel, buf, sizeof buf, 0);
    if (got > 0) {
      in.append(buf, static_cast<std::size_t>(got));
      continue;
    }
    // End of stream is looked at only after a read gave nothing, so bytes that arrived before the
    // server closed are still used.
    if (got < 0 || ssh_channel_is_eof(s.sftp.channel) || ssh_channel_is_closed(s.sftp.channel))
      return fail(unreachable());
    const auto w = ssh_wait(s);
    if (w != SshWait::ready) return fail(ssh_wait_message(w));
  }
}

// Sends one request and takes its answer; answers come in request order,
// so anything else is a protocol fault.
Result<std::string> exchange(SshSessionState& s, Packet packet, std::uint32_t id) {
  // This takes whatever packet comes next, so no other request may be awaiting its answer when it
  // is called.
  TRY(send(s, packet.finish()));
  auto reply_r = receive(s);
  if (!reply_r) return fail(reply_r.message());
  const std::string reply = std::move(reply_r).value();
  Reader r(reply);
  // The type is skipped here and left to the caller, which parses the returned packet again from
  // its start.
  r.u8();
  if (r.u32() != id || !r.ok()) return fail(unreachable());
  return reply;
}

std::uint32_t next_id(SshSessionState& s) { return s.sftp.next_id++; }

// The handle of an OPEN or OPENDIR answer.
Result<std::string> handle_of(const std::string& reply) {
  Reader r(reply);
  const auto type = r.u8();
  r.u32();
  // Any other type, such as a STATUS refusing the open, is a failed read and not a lost
  // connection.
  if (type != kHandle) return fail(read_failed());
  auto h = r.str();
  if (!r.ok() || h.size() > 256) return fail(read_failed());
  return std::string(h);
}

// The outcome is ignored, but the answer has to be taken off the channel, or the next request
// would find it in place of its own.
void close_handle(SshSessionState& s, const std::string& handle) {
  const auto id = next_id(s);
  Packet p(kClose);
  p.u32(id).str(handle);
  (void)exchange(s, std::move(p), id);
}

std::uint32_t read_length(const SftpLimits& l) {
  if (l.max_read == 0) return kSftpReadLength;
  // The minimum is taken in 64 bits before narrowing: a server limit of 65,536 gives 65,536, while
  // 4,294,967,296 gives 262,144 and not a truncated 0.
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(kSftpReadLength, l.max_read));
}

}  // namespace

Result<void> sftp_start(SshSessionState& s) {
  auto& sftp = s.sftp;
  sftp.channel = ssh_channel_new(s.ssh);
  if (sftp.channel == nullptr) return fail(unreachable());
  // SSH_AGAIN means the step is not finished; the same call is repeated after each wait until it
  // succeeds or fails. The subsystem request below works the same way.
  for (;;) {
    const int rc = ssh_channel_open_session(sftp.channel);
    if (rc == SSH_OK) break;
    if (rc != SSH_AGAIN) return fail(unreachable());
    if (auto w = ssh_wait(s); w != SshWait::ready) return fail(ssh_wait_message(w));
  }
  for (;;) {
    const int rc = ssh_channel_request_subsystem(sftp.channel, "sftp");
    if (rc == SSH_OK) break;
    if (rc != SSH_AGAIN) return fail(unreachable());
    if (auto w = ssh_wait(s); w != SshWait::ready) return fail(ssh_wait_message(w));
  }
  Packet init(kInit);
  // INIT carries the version where other requests carry an id, and VERSION has no id either, so
  // this pair goes through send and receive and not through exchange.
  init.u32(3);
  TRY(send(s, init.finish()));
  auto version_r = receive(s);
  if (!version_r) return fail(version_r.message());
  const std::string version = std::move(version_r).value();
  Reader r(version);
  if (r.u8() != kVersion) return fail(unreachable());
  sftp.version = r.u32();
  if (!r.ok() || sftp.version != 3) return fail(unreachable());
  // Extensions follow as name and data pairs. One counts only with the exact data expected here;
  // unknown names are passed over, and a cut-off last pair ends the loop without failing the
  // start.
  while (!r.done() && r.ok()) {
    const auto name = r.str();
    const auto data = r.str();
    if (!r.ok()) break;
    if (name == "hardlink@openssh.com" && data == "1") sftp.hardlink = true;
    else if (name == "fsync@openssh.com" && data == "1") sftp.fsync = true;
    else if (name == "expand-path@openssh.com" && data == "1") sftp.expand_path = true;
    else if (name == "statvfs@openssh.com" && data == "2") sftp.statvfs = true;
    else if (name == "limits@openssh.com" && data == "1") sftp.limits_announced = true;
  }
  if (sftp.limits_announced) {
    const auto id = next_id(s);
    Packet p(kExtended);
    p.u32(id).str("limits@openssh.com");
    auto reply_r = exchange(s, std::move(p), id);
    if (!reply_r) return fail(reply_r.message());
    const std::string reply = std::move(reply_r).value();
    Reader lr(reply);
    if (lr.u8() != kExtendedReply) return fail(unreachable());
    lr.u32();
    // Filled in a local first, so the session takes the limits only when all four were read.
    SftpLimits limits;
    limits.max_packet = lr.u64();
    limits.max_read = lr.u64();
    limits.max_write = lr.u64();
    limits.max_handles = lr.u64();
    if (!lr.ok()) return fail(unreachable());
    sftp.limits = limits;
  }
  return {};
}

Result<std::string> sftp_realpath(SshSessionState& s, std::string_view path) {
  const auto id = next_id(s);
  Packet p(kRealpath);
  p.u32(id).str(path);
  auto reply_r = exchange(s, std::move(p), id);
  if (!reply_r) return fail(reply_r.message());
  const std::string reply = std::move(reply_r).value();
  Reader r(reply);
  const auto type = r.u8();
  r.u32();
  // The count is read only when the type is NAME; an answer with no name is a failure.
  if (type != kName || r.u32() == 0) return fail(read_failed());
  auto name = r.str();
  if (!r.ok()) return fail(read_failed());
  return std::string(name);
}

Result<SftpAttrs> sftp_stat(SshSessionState& s, std::string_view path) {
  const auto id = next_id(s);
  Packet p(kStat);
  p.u32(id).str(path);
  auto reply_r = exchange(s, std::move(p), id);
  if (!reply_r) return fail(reply_r.message());
  const std::string reply = std::move(reply_r).value();
  Reader r(reply);
  const auto type = r.u8();
  r.u32();
  if (type != kAttrs) return fail(read_failed());
  auto attrs = read_attrs(r);
  if (!r.ok()) return fail(read_failed());
  return attrs;
}

std::uint32_t sftp_read_length(const SshSession& session) {
  return read_length(session.state().sftp.limits);
}

Result<SftpFileRead> sftp_read_file(SshSession& session, std::string_view path, std::uint64_t max_bytes) {
  auto& s = session.state();
  if (s.sftp.channel == nullptr) return fail(unreachable());
  // The size is taken before the open; it later serves to recognise the end of the file and to set
  // `longer`.
  const auto attrs = TRY(sftp_stat(s, path));
  const auto open_id = next_id(s);
  Packet open(kOpen);
  open.u32(open_id).str(path).u32(kOpenRead).u32(0);
  auto opened = exchange(s, std::move(open), open_id);
  if (!opened) return fail(opened.message());
  auto handle_r = handle_of(*opened);
  if (!handle_r) return fail(handle_r.message());
  const std::string handle = *handle_r;

  const std::uint32_t chunk = read_length(s.sftp.limits);
  struct Pending {
    std::uint32_t id;
    std::uint64_t offset;
    std::uint32_t length;
  };
  std::deque<Pending> in_flight;
  std::map<std::uint64_t, std::string> early;  // answers that came before a gap was filled
  std::vector<std::pair<std::uint64_t, std::uint32_t>> gaps;  // short answers' missing tails
  SftpFileRead out;
  // Bounded by max_bytes, so a huge size announced by the server cannot drive the allocation.
  if (attrs.size) out.data.reserve(static_cast<std::size_t>(std::min(*attrs.size, max_bytes)));
  std::uint64_t requested = 0;  // the next offset never asked for
  bool eof = false;
  std::string failure;

  auto issue = [&](std::uint64_t offset, std::uint32_t length) -> Result<void> {
    const auto id = next_id(s);
    Packet p(kRead);
    p.u32(id).str(handle).u64(offset).u32(length);
    TRY(send(s, p.finish()));
    // Recorded only after the send succeeded, so the queue holds exactly the requests still owed
    // an answer, in sending order.
    in_flight.push_back({id, offset, length});
    return {};
  };
  // Keeps out.data free of holes. If the read at 0 for 262,144 bytes brings only 65,536, the
  // answer at 262,144 waits in `early`; once the missing 196,608 bytes are appended, the size
  // reaches 262,144 and the waiting block follows.
  auto take = [&](std::uint64_t offset, std::string data) {
    if (offset == out.data.size()) {
      out.data += data;
      for (auto it = early.find(out.data.size()); it != early.end(); it = early.find(out.data.size())) {
        out.data += it->second;
        early.erase(it);
      }
    } else if (!data.empty()) {
      early.emplace(offset, std::move(data));
    }
  };

  while (failure.empty()) {
    // Fill gaps first, then new reads, up to the in-flight bound.
    while (failure.empty() && in_flight.size() < kSftpReadsInFlight) {
      if (!gaps.empty()) {
        auto [off, len] = gaps.back();
        gaps.pop_back();
        if (auto r = issue(off, len); !r) failure = r.message();
      } else if (!eof && requested < max_bytes) {
        // The last read is cut to what is left: with 262,144-byte chunks and a max_bytes of
        // 600,000, the lengths are 262,144, 262,144 and 75,712.
        const auto len = static_cast<std::uint32_t>(std::min<std::uint64_t>(chunk, max_bytes - requested));
        if (auto r = issue(requested, len); !r) failure = r.message();
        requested += len;
      } else {
        break;
      }
    }
    // With nothing in flight after the fill step, no gap and no new read remains either: the read
    // is complete.
    if (!failure.empty() || in_flight.empty()) break;
    auto reply = receive(s);
    if (!reply) {
      failure = reply.message();
      break;
    }
    Reader r(*reply);
    const auto type = r.u8();
    const auto id = r.u32();
    const Pending want = in_flight.front();
    if (!r.ok() || id != want.id) {
      failure = unreachable();
      break;
    }
    in_flight.pop_front();
    if (type == kData) {
      auto data = r.str();
      // More data than asked would overlap the next range. An empty answer would leave a gap equal
      // to the request itself, asked for again without end.
      if (!r.ok() || data.size() > want.length || data.empty()) {
        failure = unreachable();
        break;
      }
      const std::uint64_t end = want.offset + data.size();
      if (data.size() < want.length) {
        // A short answer that reaches the size seen at the start is the end
        // of the file; any other leaves a gap to ask for again.
        if (attrs.size && end >= *attrs.size) eof = true;
        else gaps.emplace_back(end, static_cast<std::uint32_t>(want.length - data.size()));
      }
      take(want.offset, std::string(data));
    } else if (type == kStatus && r.u32() == kStatusEof) {
      // Stops new reads only; gaps before this offset are still asked for.
      eof = true;
      // Nothing at or after this offset exists; drop the gaps beyond it.
      std::erase_if(gaps, [&](const auto& g) { return g.first >= want.offset; });
    } else {
      failure = read_failed();
    }
  }
  // After a refusal by the server (not a lost channel), the answers still
  // owed are read off and the handle closed, so that the session stays
  // usable.
  if (failure.empty() || failure == read_failed()) {
    // Turns false when an answer cannot be received; the channel is then of no use and no CLOSE is
    // sent.
    bool in_step = true;
    while (in_step && !in_flight.empty()) {
      in_step = receive(s).ok();
      in_flight.pop_front();
    }
    if (in_step) close_handle(s, handle);
  }
  if (!failure.empty()) return fail(failure);
  // Longer only when every byte asked for came and the file holds more.
  out.longer = out.data.size() >= max_bytes && attrs.size && *attrs.size > max_bytes;
  return out;
}

Result<std::vector<SftpEntry>> sftp_list_directory(SshSession& session, std::string_view path) {
  auto& s = session.state();
  if (s.sftp.channel == nullptr) return fail(unreachable());
  const auto open_id = next_id(s);
  Packet open(kOpendir);
  open.u32(open_id).str(path);
  auto opened = exchange(s, std::move(open), open_id);
  if (!opened) return fail(opened.message());
  auto handle_r = handle_of(*opened);
  if (!handle_r) return fail(handle_r.message());
  const std::string handle = *handle_r;
  std::vector<SftpEntry> entries;
  for (;;) {
    const auto id = next_id(s);
    Packet p(kReaddir);
    p.u32(id).str(handle);
    auto reply = exchange(s, std::move(p), id);
    // The exchange itself failed, so no CLOSE is tried; the refusals below do close the handle
    // first.
    if (!reply) return fail(reply.message());
    Reader r(*reply);
    const auto type = r.u8();
    r.u32();
    if (type == kStatus) {
      // READDIR gives the folder in batches, and the EOF status is its normal end; any other
      // status is a refusal.
      if (r.u32() == kStatusEof) break;
      close_handle(s, handle);
      return fail(read_failed());
    }
    if (type != kName) {
      close_handle(s, handle);
      return fail(read_failed());
    }
    const auto count = r.u32();
    // The count is not used to reserve memory, and the loop stops at the first entry that does not
    // parse.
    for (std::uint32_t i = 0; i < count && r.ok(); ++i) {
      SftpEntry e;
      e.name = std::string(r.str());
      r.str();  // the long name
      const auto a = read_attrs(r);
      e.size = a.size;
      e.permissions = a.permissions;
      // The file type sits in the high mode bits: 0040755 masked gives 0040000, a folder, while a
      // link's 0120777 gives 0120000. Without permissions the entry counts as no folder.
      e.is_directory = a.permissions && (*a.permissions & 0170000) == 0040000;
      if (r.ok() && e.name != "." && e.name != "..") entries.push_back(std::move(e));
    }
    // One malformed batch fails the whole listing; entries already gathered are not returned as if
    // complete.
    if (!r.ok()) {
      close_handle(s, handle);
      return fail(read_failed());
    }
  }
  close_handle(s, handle);
  return entries;
}

}  // namespace mvd
