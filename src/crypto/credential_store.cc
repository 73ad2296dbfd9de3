/*
 * Backs the engine's credential store with the Secret Service through libsecret, after checking on
 * the session bus that the service is there. probe_secret_service() runs the blocking bus probe on
 * a detached thread and waits at most the time-out, sorting the outcome into available, absent or
 * no answer; make_platform_credential_store() turns those three into a LibsecretStore, a
 * ProbingSecretStore or an AbsentCredentialStore. ProbingSecretStore repeats the probe under its
 * mutex on each use until one succeeds, then keeps a LibsecretStore for every later call.
 */
#include "crypto/credential_store.h"

#include <gio/gio.h>
#include <libsecret/secret.h>

#include <chrono>
#include <future>
#include <thread>

#include "base/log.h"

namespace korvane {

namespace {

// The generic schema with DONT_MATCH_NAME, so lookups match on the service and username attributes
// alone, whatever schema name an item was stored under.
const SecretSchema* generic_schema() {
  static const SecretSchema schema = {"org.freedesktop.Secret.Generic",
                                      SECRET_SCHEMA_DONT_MATCH_NAME,
                                      {
                                          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                          {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                      },
                                      0,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr};
  return &schema;
}

// Frees the error it is given and returns its message; a null error gives "unknown error".
std::string take_error(GError* error) {
  std::string text = error && error->message ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

// Asks the bus daemon one question about `name`: with list_result false the call is NameHasOwner
// and the reply is a boolean; with it true the call is ListActivatableNames, which takes no
// argument and replies with a list scanned for `name`. Any failed call, time-out included, counts
// as not found.
bool name_answers(GDBusConnection* bus, const char* method, const char* name, int timeout_ms,
                  bool list_result) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method,
      list_result ? nullptr : g_variant_new("(s)", name), nullptr, G_DBUS_CALL_FLAGS_NONE,
      timeout_ms, nullptr, &error);
  if (!reply) {
    named_logger<"korvane.encryption.credential_store">()->debug("Secret Service probe failed: {}",
                                                                 take_error(error));
    return false;
  }
  bool found = false;
  if (list_result) {
    GVariantIter* iter = nullptr;
    const char* entry = nullptr;
    g_variant_get(reply, "(as)", &iter);
    while (g_variant_iter_loop(iter, "&s", &entry)) {
      if (g_strcmp0(entry, name) == 0) found = true;
    }
    g_variant_iter_free(iter);
  } else {
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    found = owned;
  }
  g_variant_unref(reply);
  return found;
}

bool probe(const std::string& address, int timeout_ms) {
  GError* error = nullptr;
  // An explicit address: g_bus_get would try to autolaunch a bus when none is configured.
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (!bus) {
    named_logger<"korvane.encryption.credential_store">()->debug("No session bus: {}",
                                                                 take_error(error));
    return false;
  }
  const char* service = "org.freedesktop.secrets";
  // The service counts as present when a process owns its name now or the bus can start it on
  // demand; the second call is made only when the first says no.
  bool ok = name_answers(bus, "NameHasOwner", service, timeout_ms, false) ||
            name_answers(bus, "ListActivatableNames", service, timeout_ms, true);
  // The connection is closed before the last reference goes.
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  return ok;
}

}  // namespace

std::optional<std::string> AbsentCredentialStore::read(const std::string&, const std::string&) {
  throw CredentialStoreError("no credential store");
}

void AbsentCredentialStore::write(const std::string&, const std::string&, const std::string&) {
  throw CredentialStoreError("no credential store");
}

std::optional<std::string> LibsecretStore::read(const std::string& service,
                                                const std::string& entry) {
  GError* error = nullptr;
  gchar* value = secret_password_lookup_sync(generic_schema(), nullptr, &error, "service",
                                             service.c_str(), "username", entry.c_str(), nullptr);
  // A lookup error throws; no error with no value means no item is stored.
  if (error) throw CredentialStoreError("Secret Service lookup failed: " + take_error(error));
  if (!value) return std::nullopt;
  std::string out(value);
  secret_password_free(value);
  return out;
}

void LibsecretStore::write(const std::string& service, const std::string& entry,
                           const std::string& value) {
  GError* error = nullptr;
  std::string label = "Password for '" + entry + "' on '" + service + "'";
  gboolean ok = secret_password_store_sync(generic_schema(), SECRET_COLLECTION_DEFAULT,
                                           label.c_str(), value.c_str(), nullptr, &error, "service",
                                           service.c_str(), "username", entry.c_str(), nullptr);
  // The error is checked as well as the result; with no GError the message reads "unknown error".
  if (!ok || error) throw CredentialStoreError("Secret Service store failed: " + take_error(error));
}

std::optional<std::string> session_bus_address(const Environment& env) {
  std::optional<std::string> address = env.get(SESSION_BUS_VARIABLE);
  if (!address || address->empty()) return std::nullopt;
  return address;
}

SecretServiceProbe probe_secret_service(const std::optional<std::string>& bus_address,
                                        int timeout_ms) {
  // No address answers kAbsent at once, with no thread started.
  if (!bus_address || bus_address->empty()) return SecretServiceProbe::kAbsent;
  const std::string address = *bus_address;
  // The connect itself has no time-out of its own; a bus address that accepts but never
  // answers must not hold up start-up, so the probe runs on its own thread and is
  // abandoned when late.
  auto task = std::make_shared<std::packaged_task<bool()>>(
      [address, timeout_ms] { return probe(address, timeout_ms); });
  auto answer = task->get_future();
  // The thread shares ownership of the task, so it can finish and store its result after this
  // function has returned kNoAnswer; that late result is then dropped.
  std::thread([task] { (*task)(); }).detach();
  // With a 1500 ms time-out, a probe still connecting at 1500 ms gives kNoAnswer while its thread
  // goes on.
  if (answer.wait_for(std::chrono::milliseconds(timeout_ms)) != std::future_status::ready) {
    named_logger<"korvane.encryption.credential_store">()->debug("Secret Service probe timed out");
    return SecretServiceProbe::kNoAnswer;
  }
  try {
    // An exception thrown inside probe() reaches here through the future and counts as absent.
    return answer.get() ? SecretServiceProbe::kAvailable : SecretServiceProbe::kAbsent;
  } catch (const std::exception& e) {
    named_logger<"korvane.encryption.credential_store">()->debug("Secret Service probe failed: {}",
                                                                 e.what());
    return SecretServiceProbe::kAbsent;
  }
}

bool secret_service_available(const std::optional<std::string>& bus_address, int timeout_ms) {
  return probe_secret_service(bus_address, timeout_ms) == SecretServiceProbe::kAvailable;
}

CredentialStore& ProbingSecretStore::connected() {
  // The lock serialises callers from worker threads, so at most one probe runs at a time, each
  // holding the others back for up to timeout_ms.
  std::lock_guard lock(mu_);
  if (!store_) {
    // A late answer and an absent service both throw here; nothing is cached until a probe
    // succeeds, so the next call probes again.
    if (probe_secret_service(bus_address_, timeout_ms_) != SecretServiceProbe::kAvailable) {
      throw CredentialStoreError("the Secret Service did not answer within " +
                                 std::to_string(timeout_ms_) + " ms");
    }
    named_logger<"korvane.encryption.credential_store">()->info("Secret Service answers now");
    store_ = std::make_unique<LibsecretStore>();
  }
  return *store_;
}

std::optional<std::string> ProbingSecretStore::read(const std::string& service,
                                                    const std::string& entry) {
  return connected().read(service, entry);
}

void ProbingSecretStore::write(const std::string& service, const std::string& entry,
                               const std::string& value) {
  connected().write(service, entry, value);
}

std::unique_ptr<CredentialStore> make_platform_credential_store(const Environment& env,
                                                                int timeout_ms) {
  std::optional<std::string> bus_address = session_bus_address(env);
  switch (probe_secret_service(bus_address, timeout_ms)) {
    case SecretServiceProbe::kAvailable:
      return std::make_unique<LibsecretStore>();
    case SecretServiceProbe::kNoAnswer:
      named_logger<"korvane.encryption.credential_store">()->warn(
          "Secret Service did not answer within {} ms; asking again on each use", timeout_ms);
      // The bus address is handed on so later probes ask the same bus.
      return std::make_unique<ProbingSecretStore>(std::move(bus_address), timeout_ms);
    case SecretServiceProbe::kAbsent:
      break;
  }
  // Reached for kAbsent: no address, no Secret Service on the bus, or a probe that failed.
  return std::make_unique<AbsentCredentialStore>();
}

}  // namespace korvane
