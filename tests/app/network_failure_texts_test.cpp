// The texts of failed network exchanges: each class names the host, and the
// client library's own words follow as the technical details.
#include "app/network_failure_texts.hpp"

#include <gtest/gtest.h>

namespace mvd {
namespace {

using net::HttpFailureClass;

TEST(NetworkFailureTexts, EachClassNamesTheHostAndKeepsTheDetails) {
  const struct {
    HttpFailureClass kind;
    std::string detail;
    std::string text;
  } rows[] = {
      {HttpFailureClass::Name, "Could not resolve host: huggingface.co",
       "Le nom huggingface.co est introuvable : vérifie l’adresse et la connexion au réseau.\n"
       "Détails techniques : Could not resolve host: huggingface.co"},
      {HttpFailureClass::Connection, "Failed to connect to huggingface.co port 443 after 3 ms: Couldn't connect to server",
       "Connexion impossible à huggingface.co : aucun serveur n’accepte la connexion.\n"
       "Détails techniques : Failed to connect to huggingface.co port 443 after 3 ms: Couldn't connect to server"},
      {HttpFailureClass::Tls, "SSL certificate problem: self-signed certificate",
       "La connexion sécurisée à huggingface.co a échoué : son certificat ou son chiffrement est refusé.\n"
       "Détails techniques : SSL certificate problem: self-signed certificate"},
      {HttpFailureClass::TimedOut, "Connection timed out after 12001 milliseconds",
       "huggingface.co n’a pas répondu à temps.\nDétails techniques : Connection timed out after 12001 milliseconds"},
      {HttpFailureClass::Status, "Ollama /api/tags: HTTP 503 Service Unavailable",
       "huggingface.co a refusé la demande.\nDétails techniques : Ollama /api/tags: HTTP 503 Service Unavailable"},
      {HttpFailureClass::Other, "Recv failure: Connection reset by peer",
       "L’échange avec huggingface.co a échoué.\nDétails techniques : Recv failure: Connection reset by peer"},
      {HttpFailureClass::Other, "", "L’échange avec huggingface.co a échoué."},
  };
  for (const auto& row : rows) EXPECT_EQ(network_failure_text(row.kind, "huggingface.co", row.detail), row.text);
}

// Once installed, the HTTP client's failures read in French.
TEST(NetworkFailureTexts, InstalledTheyAreTheClientsTexts) {
  install_network_failure_texts();
  EXPECT_EQ(net::http_status_failure_text("http://127.0.0.1:11434/api/tags", "HTTP 503 Service Unavailable"),
            "127.0.0.1 a refusé la demande.\nDétails techniques : HTTP 503 Service Unavailable");
  net::install_http_failure_texts({});
  EXPECT_EQ(net::http_status_failure_text("http://127.0.0.1:11434/api/tags", "HTTP 503 Service Unavailable"),
            "HTTP 503 Service Unavailable");
}

}  // namespace
}  // namespace mvd
