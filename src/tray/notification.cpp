#include "notification.h"

#include <gio/gio.h>

#include <chrono>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "child_process.h"
#include "conf.h"
#include "settings.h"
#include "tray_icon.h"
#include "unique_resource.h"

namespace ombrix::notification {
namespace {

// A notification server answers at once; one that does not must not hold the survey loop.
constexpr int kBusCallMs = 10000;
constexpr std::chrono::seconds kToolLimit{30};

void unrefObject(GDBusConnection* c) {
  g_object_unref(c);
}
void freeError(GError* e) {
  g_error_free(e);
}
void unrefVariant(GVariant* v) {
  g_variant_unref(v);
}
using BusConnection = UniqueResource<GDBusConnection*, unrefObject, nullptr>;
using GErrorOwner = UniqueResource<GError*, freeError, nullptr>;
using VariantOwner = UniqueResource<GVariant*, unrefVariant, nullptr>;

Error runTool(const std::vector<std::string>& argv) {
  auto run = Exec(argv, ExecOptions{.timeout = kToolLimit});
  if (!run.ok()) return run.error();
  if (!run->Success()) return Error::New(run->StateText());
  return {};
}

// "sw-notify-send", or "notify-send" when the first is not installed.
Error notifyTool(const std::string& title, const std::string& body, const std::string& icon) {
  const std::string tool = LookPath("sw-notify-send") ? "sw-notify-send" : "notify-send";
  return runTool({tool, title, body, "-i", icon});
}

Error busNotify(GDBusConnection* bus, const std::string& title, const std::string& body,
                const std::string& icon) {
  GError* raw = nullptr;
  VariantOwner reply(g_dbus_connection_call_sync(
      bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
      "org.freedesktop.Notifications", "Notify",
      g_variant_new("(susssasa{sv}i)", "", 0U, icon.c_str(), title.c_str(), body.c_str(), nullptr,
                    nullptr, -1),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kBusCallMs, nullptr, &raw));
  GErrorOwner err(raw);
  if (!reply) return Error::New(err ? err.get()->message : "chamada D-Bus falhou");
  return {};
}

}  // namespace

std::string NotificationIconPath() {
  std::error_code ec;
  const std::string path = fmt::format("{}/{}", GetPaths().AssetsDir, icon::IconFileName(Read()));
  auto absolute = std::filesystem::absolute(path, ec);
  return ec ? path : absolute.string();
}

Error Dispatch(const std::string& title, const std::string& body) {
  const std::string icon = NotificationIconPath();
  GError* raw = nullptr;
  BusConnection bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
  GErrorOwner busErr(raw);
  if (!bus) return notifyTool(title, body, icon);
  Error callErr = busNotify(bus.get(), title, body, icon);
  if (callErr.ok()) return {};
  if (notifyTool(title, body, icon).ok()) return {};
  Error last = runTool({"kdialog", "--title", title, "--passivepopup", body, "10", "--icon", icon});
  if (last.ok()) return {};
  return Error::New(fmt::format("{}; {}", callErr.Text(), last.Text()));
}

}  // namespace ombrix::notification
