#include "platform/credential_store.hpp"

#include <libsecret/secret.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace mvd::platform {
namespace {

const SecretSchema* schema() {
  static const SecretSchema s = {"org.mirvalde.Credential",
                                 SECRET_SCHEMA_NONE,
                                 {
                                     {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                     {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                     {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                 },
                                 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

// Cancels the call's GCancellable when the limit passes first.
class CallLimit {
 public:
  explicit CallLimit(std::chrono::milliseconds limit) : cancellable_(g_cancellable_new()) {
    watchdog_ = std::thread([this, limit] {
      std::unique_lock lock(mutex_);
      if (!done_.wait_for(lock, limit, [this] { return finished_; })) {
        timed_out_ = true;
        g_cancellable_cancel(cancellable_);
      }
    });
  }
  ~CallLimit() {
    {
      std::lock_guard lock(mutex_);
      finished_ = true;
    }
    done_.notify_all();
    watchdog_.join();
    g_object_unref(cancellable_);
  }
  GCancellable* cancellable() const { return cancellable_; }
  bool timed_out() {
    std::lock_guard lock(mutex_);
    return timed_out_;
  }

 private:
  GCancellable* cancellable_;
  std::mutex mutex_;
  std::condition_variable done_;
  bool finished_ = false;
  bool timed_out_ = false;
  std::thread watchdog_;
};

Error failure(GError* error, CallLimit& limit) {
  std::string text = "Secret Service indisponible";
  if (limit.timed_out()) text += " : délai dépassé (trousseau verrouillé ?)";
  else if (error && error->message) text += std::string(" : ") + error->message;
  if (error) g_error_free(error);
  return fail(text + ".");
}

}  // namespace

Result<void> credential_set(std::string_view service, std::string_view account, const SecretText& secret,
                            std::chrono::milliseconds limit) {
  const std::string s(service), a(account);
  const std::string label = s + " (" + a + ")";
  CallLimit call(limit);
  GError* error = nullptr;
  const gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(),
                                                 call.cancellable(), &error, "service", s.c_str(), "account",
                                                 a.c_str(), nullptr);
  if (!ok || error) return failure(error, call);
  return {};
}

Result<std::optional<SecretText>> credential_read(std::string_view service, std::string_view account,
                                                  std::chrono::milliseconds limit) {
  const std::string s(service), a(account);
  CallLimit call(limit);
  GError* error = nullptr;
  gchar* found = secret_password_lookup_nonpageable_sync(schema(), call.cancellable(), &error, "service", s.c_str(),
                                                         "account", a.c_str(), nullptr);
  if (error) {
    if (found) secret_password_free(found);
    return failure(error, call);
  }
  if (!found) return std::optional<SecretText>();
  SecretText text{std::string_view(found)};
  secret_password_free(found);
  return std::optional<SecretText>(std::move(text));
}

Result<void> credential_delete(std::string_view service, std::string_view account, std::chrono::milliseconds limit) {
  const std::string s(service), a(account);
  CallLimit call(limit);
  GError* error = nullptr;
  (void)secret_password_clear_sync(schema(), call.cancellable(), &error, "service", s.c_str(), "account", a.c_str(),
                                   nullptr);
  if (error) return failure(error, call);
  return {};
}

}  // namespace mvd::platform
