// The catalog refresh against the catalog endpoint stand-in in real TLS
// (a CA made for the run, the stand-in on 127.0.0.2): acceptance, error
// statuses, silence, refused connections, the body cap, redirects, the
// recorded check time, the daily due rule and two refreshes at once.
#include "models/catalog/catalog_refresh.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <atomic>
#include <thread>

#include "catalog_store_fixture.hpp"
#include "peers/catalog_endpoint.hpp"

namespace mvd {
namespace {

namespace fs = std::filesystem;
using test::PeerReply;

// A port of 127.0.0.2 that nothing listens on.
std::uint16_t closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zero initialisation leaves the port at 0, which asks the system to pick a free one when the
  // socket is bound. getsockname then reads the choice back, and closing the socket leaves that
  // port without a listener.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, "127.0.0.2", &a.sin_addr);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  // The port is stored in network byte order and must be converted before it goes into a URL.
  return ntohs(a.sin_port);
}

PeerReply redirect(const std::string& location, int status = 302) {
  PeerReply r = PeerReply::text("", status);
  // The location is passed through unchanged, so a caller can give a bare path or a full URL.
  r.headers = {{"Location", location}};
  return r;
}

// Each test gets its own endpoint with fresh certificates, and the refresh is pointed at that
// endpoint's URL and CA file. Tests script the replies in order with push, or install a handler
// that answers every request, then look at the returned status and at the files in the catalog
// folder.
class CatalogRefreshTest : public test::CatalogFolderTest {
 protected:
  void SetUp() override {
    CatalogFolderTest::SetUp();
    // The endpoint must exist before url() is called, since url() asks it for its base address.
    endpoint = std::make_unique<test::CatalogEndpoint>(certs.path());
    trust(url("/catalog.json"), endpoint->ca_file());
  }
  std::string url(const std::string& path) const { return endpoint->base_url() + path; }

  // One refresh; its status, with the check time proven to be the attempt's.
  CatalogTrustStatus refresh() {
    // The clock is read on both sides of the call and the bounds are inclusive, because all three
    // readings can fall on the same value. This fits only a refresh that makes an attempt; without
    // an endpoint checked_at stays 0.
    const std::uint64_t before = *catalog_clock_now();
    CatalogTrustStatus status = refresh_catalog();
    const std::uint64_t after = *catalog_clock_now();
    EXPECT_GE(status.checked_at, before);
    EXPECT_LE(status.checked_at, after);
    return status;
  }

  // Declared before the endpoint so that it is destroyed after it: the directory given to the
  // endpoint outlives the endpoint.
  test::TempDir certs;
  std::unique_ptr<test::CatalogEndpoint> endpoint;
};

TEST_F(CatalogRefreshTest, AnAcceptedCatalogIsRemoteThenTheLastKnownGood) {
  endpoint->push(PeerReply::json(envelope(4)));
  const CatalogTrustStatus status = refresh();
  EXPECT_EQ(status.source, "remote");
  EXPECT_EQ(status.version, 4u);
  EXPECT_TRUE(status.configured);
  EXPECT_EQ(status.warning, "");
  ASSERT_EQ(endpoint->request_count(), 1u);
  const auto request = endpoint->requests()[0];
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.path(), "/catalog.json");
  EXPECT_EQ(request.header("accept"), "application/json");

  // "remote" describes only the refresh that fetched the catalog. Asked again without a download,
  // the same version is reported as "lkg", with the check time kept.
  const CatalogTrustStatus after = catalog_status();
  EXPECT_EQ(after.source, "lkg");
  EXPECT_EQ(after.version, 4u);
  EXPECT_EQ(after.checked_at, status.checked_at);
  EXPECT_EQ(read_catalog_meta(folder()).accepted_version, 4u);
}

TEST_F(CatalogRefreshTest, FailedDownloadsAnswerTheStatusWithTheirWarning) {
  PeerReply trickling_404 = PeerReply::text(std::string(200, 'x'), 404);
  trickling_404.trickle = std::chrono::milliseconds(100);  // 20 s in all, never waited for
  // One byte over the cap gives "network", the word of a failed download, so the body is not
  // judged as an envelope.
  PeerReply too_large = PeerReply::json(std::string(kCatalogBodyCap + 1, ' '));
  struct Row {
    const char* name;
    std::optional<PeerReply> reply;  // none: the endpoint on a closed port
    const char* warning;
  } rows[] = {
      {"404", PeerReply::text("absent", 404), "network"},
      {"500", PeerReply::text("broken", 500), "network"},
      {"a 404 whose body trickles", trickling_404, "network"},
      {"a redirect without a location", PeerReply::text("", 302), "network"},
      {"one byte past the cap", too_large, "network"},
      {"a refused connection", std::nullopt, "timeout"},
  };
  // The rows share one folder. That works because no row may leave a stored catalog or an accepted
  // version behind, which the checks at the end of the loop confirm each time.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.reply) {
      trust(url("/catalog.json"), endpoint->ca_file());
      endpoint->push(*row.reply);
    } else {
      // The CA file stays the same and only the port differs, so the refused connection is the
      // cause. It gives "timeout", whereas an unusable answer from the server gives "network".
      trust("https://127.0.0.2:" + std::to_string(closed_port()) + "/catalog.json", endpoint->ca_file());
    }
    const CatalogTrustStatus status = refresh();
    EXPECT_EQ(status.source, "bundled");
    EXPECT_EQ(status.warning, row.warning);
    EXPECT_FALSE(fs::exists(lkg()));
    EXPECT_EQ(read_catalog_meta(folder()).accepted_version, 0u);
    // A failed attempt is recorded as a check too, and the daily rule counts from this time.
    EXPECT_EQ(read_catalog_meta(folder()).last_check_unix, status.checked_at);
  }
}

TEST_F(CatalogRefreshTest, AnEndpointThatStaysSilentTimesOut) {
  endpoint->push(PeerReply::silence());
  EXPECT_EQ(refresh().warning, "timeout");
}

TEST_F(CatalogRefreshTest, ABodyOfExactlyTheCapIsHandedOn) {
  std::string body = envelope(4);
  // Spaces after the value are allowed, so padding reaches the cap without spoiling the envelope.
  // The envelope must be shorter than the cap for the subtraction to make sense.
  body.append(kCatalogBodyCap - body.size(), ' ');
  endpoint->push(PeerReply::json(body));
  const CatalogTrustStatus status = refresh();
  EXPECT_EQ(status.source, "remote");
  // The stored file is the body as received, padding included, not a rewritten form of it.
  EXPECT_EQ(test::read_file(lkg()), body);
}

TEST_F(CatalogRefreshTest, RedirectsStayOnTheSameHostAndStopAfterTwo) {
  // The refused targets use the endpoint's real port, so they differ from an allowed one only by
  // host, scheme or user name.
  const std::string port = std::to_string(endpoint->port());
  struct Row {
    const char* name;
    std::vector<PeerReply> replies;
    const char* source;
    const char* warning;
    std::size_t requests;
  } rows[] = {
      {"two redirects on the same host",
       {redirect("/second", 301), redirect(url("/third"), 307), PeerReply::json(envelope(4))}, "remote", "", 3},
      {"another host", {redirect("https://127.0.0.3:" + port + "/catalog.json")}, "bundled", "timeout", 1},
      {"plain http", {redirect("http://127.0.0.2:" + port + "/catalog.json")}, "bundled", "timeout", 1},
      {"a user name", {redirect("https://user@127.0.0.2:" + port + "/catalog.json")}, "bundled", "timeout", 1},
      // Last: the reply after the refused hop stays in the script.
      {"a third redirect", {redirect("/b"), redirect("/c"), redirect("/d"), PeerReply::json(envelope(4))}, "bundled",
       "timeout", 3},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The first row stores version 4. Without clearing the folder, later rows would report that
    // catalog as "lkg" instead of "bundled".
    fs::remove_all(folder());
    const std::size_t before = endpoint->request_count();
    for (const auto& r : row.replies) endpoint->push(r);
    const CatalogTrustStatus status = refresh();
    EXPECT_EQ(status.source, row.source);
    EXPECT_EQ(status.warning, row.warning);
    // The endpoint counts over the whole test, hence the difference. A refused hop sends nothing:
    // in the last row the first request, /b and /c make 3, and /d is never asked for.
    EXPECT_EQ(endpoint->request_count() - before, row.requests);
  }
}

TEST_F(CatalogRefreshTest, RejectedCatalogsLeaveTheOneInForce) {
  endpoint->push(PeerReply::json(envelope(5)));
  ASSERT_EQ(refresh().source, "remote");
  const std::string accepted = test::read_file(lkg());

  // A warning planted beforehand shows whether the next refresh touches it: the damaged envelope
  // is rejected and the earlier warning stays.
  set_catalog_trust_warning("timeout");
  const std::string good = envelope(6);
  // Version 6 is newer than the accepted 5, so only the changed byte can cause the rejection.
  endpoint->push(PeerReply::json(test::with_byte_changed(good, good.size() / 2)));
  CatalogTrustStatus status = refresh();
  EXPECT_EQ(status.source, "lkg");
  EXPECT_EQ(status.version, 5u);
  EXPECT_EQ(status.warning, "timeout");

  // This envelope is intact and properly signed; it is refused because 4 is below the accepted 5,
  // and that refusal does set a warning of its own.
  endpoint->push(PeerReply::json(envelope(4)));
  status = refresh();
  EXPECT_EQ(status.source, "lkg");
  EXPECT_EQ(status.version, 5u);
  EXPECT_EQ(status.warning, "older");
  EXPECT_EQ(test::read_file(lkg()), accepted);
  EXPECT_EQ(read_catalog_meta(folder()).accepted_version, 5u);
}

TEST_F(CatalogRefreshTest, ARefreshIsDueADayAfterTheLastCheck) {
  struct Row {
    std::uint64_t last;
    std::optional<std::uint64_t> now;
    // A last check of 0 means none was made, so a refresh is due even without a clock. Otherwise a
    // full 86400 seconds must have passed: 86399 is too few. A last check later than now (5000
    // against 1000) is not due, which a bare unsigned subtraction would get wrong by wrapping to a
    // huge number.
    bool due;
  } rows[] = {
      {0, 1000, true},          {0, std::nullopt, true},   {1000, 1000 + 86399, false},
      {1000, 1000 + 86400, true}, {5000, 1000, false},     {1000, std::nullopt, false},
  };
  for (const auto& row : rows)
    EXPECT_EQ(catalog_refresh_due(row.last, row.now), row.due) << row.last << " " << row.now.value_or(0);

  const std::uint64_t now = *catalog_clock_now();
  endpoint->set_handler([this](const test::PeerRequest&) { return PeerReply::json(envelope(4)); });
  // Ten seconds short of a day leaves room for a slow run before the refresh would become due. The
  // exact day used further down needs no margin, since passing time only adds to it.
  put_meta(R"({"accepted_version":0,"last_check_unix":)" + std::to_string(now - 86390) + "}");
  EXPECT_EQ(catalog_refresh_if_due().source, "bundled");
  EXPECT_EQ(endpoint->request_count(), 0u);
  put_meta(R"({"accepted_version":0,"last_check_unix":)" + std::to_string(now - 86400) + "}");
  EXPECT_EQ(catalog_refresh_if_due().source, "remote");
  EXPECT_EQ(endpoint->request_count(), 1u);
  EXPECT_EQ(catalog_refresh_if_due().source, "lkg");  // just checked
  EXPECT_EQ(endpoint->request_count(), 1u);
}

TEST_F(CatalogRefreshTest, WithoutAnEndpointNothingIsFetchedOrWritten) {
  endpoint->set_handler([this](const test::PeerRequest&) { return PeerReply::json(envelope(4)); });
  trust(std::nullopt);
  for (auto* command : {&refresh_catalog, &catalog_refresh_if_due}) {
    // Called directly and not through refresh(), whose check of the time would fail here because
    // no attempt is made.
    const CatalogTrustStatus status = (*command)();
    // Comparing the whole text also fixes the names and the order of the status fields.
    EXPECT_EQ(codec::to_compact(status),
              R"({"source":"bundled","version":2,"schema":1,"configured":false,"warning":"","checked_at":0})");
  }
  EXPECT_EQ(endpoint->request_count(), 0u);
  EXPECT_FALSE(fs::exists(meta()));
}

TEST_F(CatalogRefreshTest, TwoRefreshesAtOnceLeaveOneConsistentPair) {
  // Atomic because two requests may be answered at the same time. Every reply carries a new
  // version, 4 to 9 over the three rounds.
  std::atomic<int> next{4};
  endpoint->set_handler([&](const test::PeerRequest&) {
    PeerReply r = PeerReply::json(envelope(next++));
    // The delay keeps the first download open long enough for the second to overlap it.
    r.delay = std::chrono::milliseconds(50);
    return r;
  });
  for (int round = 0; round < 3; ++round) {
    std::thread other([] { (void)refresh_catalog(); });
    (void)refresh_catalog();
    // Both refreshes must be finished before the files are read, or the pair could be seen halfway
    // through an update.
    other.join();
    const std::string lkg_text = test::read_file(lkg());
    auto in_force = verify_signed_catalog(lkg_text, {signer.trusted_key()});
    ASSERT_TRUE(in_force.ok());
    // The version is taken from the stored envelope itself and must equal the one in the meta
    // file. A mismatch would mean that one refresh wrote the catalog and the other the record of
    // it.
    EXPECT_EQ(read_catalog_meta(folder()).accepted_version, in_force.value().catalog_version);
    EXPECT_EQ(read_catalog_meta(folder()).source, "lkg");
  }
  EXPECT_EQ(endpoint->request_count(), 6u);
}

}  // namespace
}  // namespace mvd
