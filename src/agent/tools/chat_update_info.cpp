#include "tools/chat_update_info.h"

#include <regex>
#include <utility>

#include <fmt/format.h>

#include "json_text.h"

namespace ombrix::chat {
namespace {

// RFC 3339 as the server writes it ("2026-12-01T10:00:00Z", "...00.5-03:00"), with the ranges
// of each field checked.
bool isRFC3339(const std::string& text) {
  static const std::regex form(
      R"(^(\d{4})-(\d{2})-(\d{2})[Tt](\d{2}):(\d{2}):(\d{2})(\.\d+)?([Zz]|[+-](\d{2}):(\d{2}))$)");
  std::smatch m;
  if (!std::regex_match(text, m, form)) return false;
  auto n = [&m](int i) { return std::stoi(m[i].str()); };
  const int year = n(1), month = n(2), day = n(3);
  static const int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1 || day > kDays[month - 1]) return false;
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (month == 2 && day == 29 && !leap) return false;
  if (n(4) > 23 || n(5) > 59 || n(6) > 59) return false;
  return !m[9].matched || (n(9) <= 23 && n(10) <= 59);
}

// A member that must be a text when present (null counts as absent).
Error readText(const Json& object, const char* key, std::string& out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return Error();
  if (!it->is_string()) return Error::New(fmt::format("json: {:?} não é um texto", key));
  out = it->get<std::string>();
  return Error();
}

Error readPlatform(const Json& platforms, const char* key, OmMessengerPlatformsData& out) {
  auto it = platforms.find(key);
  if (it == platforms.end() || it->is_null()) return Error();
  if (!it->is_object()) return Error::New(fmt::format("json: {:?} não é um objeto", key));
  return readText(*it, "url", out.URL);
}

Error decodeInto(std::string_view body, OmMessengerUpdateInfo& info) {
  const std::optional<Json> parsed = ParseJSON(body);
  if (!parsed) return Error::New("json: as informações de atualização não são um JSON válido");
  const Json& doc = *parsed;
  if (!doc.is_object()) return Error::New("json: as informações de atualização não são um objeto");
  if (Error err = readText(doc, "version", info.Version); !err.ok()) return err;
  if (auto it = doc.find("platforms"); it != doc.end() && !it->is_null()) {
    if (!it->is_object()) return Error::New("json: \"platforms\" não é um objeto");
    for (auto [key, field] : {std::pair{"darwin-aarch64", &info.Platforms.DarwinAarch64},
                              std::pair{"darwin-x86_64", &info.Platforms.DarwinX86_64},
                              std::pair{"linux-x86_64", &info.Platforms.LinuxX86_64}}) {
      if (Error err = readPlatform(*it, key, *field); !err.ok()) return err;
    }
  }
  if (auto it = doc.find("pub_date"); it != doc.end() && !it->is_null()) {
    if (!it->is_string() || !isRFC3339(it->get<std::string>())) {
      return Error::New(fmt::format("parsing time {}: não é uma data RFC 3339", it->dump()));
    }
    info.PubDate = it->get<std::string>();
  }
  return Error();
}

}  // namespace

Result<OmMessengerUpdateInfo> DecodeUpdateInfo(std::string_view body) {
  OmMessengerUpdateInfo info;
  if (Error err = decodeInto(body, info); !err.ok()) return err;
  return info;
}

UpdateInfoCache::UpdateInfoCache(std::chrono::steady_clock::duration ttl, Clock clock)
    : ttl_(ttl), clock_(std::move(clock)) {}

std::optional<OmMessengerUpdateInfo> UpdateInfoCache::Read() {
  std::lock_guard lock(mu_);
  if (!info_ || clock_() >= expires_) return std::nullopt;
  return info_;
}

void UpdateInfoCache::Keep(OmMessengerUpdateInfo info) {
  std::lock_guard lock(mu_);
  info_ = std::move(info);
  expires_ = clock_() + ttl_;
}

void UpdateInfoCache::Forget() {
  std::lock_guard lock(mu_);
  info_.reset();
}

}  // namespace ombrix::chat
