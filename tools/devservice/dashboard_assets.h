// The dashboard's page, style sheet and script, compiled into the program from dashboard/.
#pragma once

#include <span>
#include <string_view>

namespace ombrix::devservice {

struct DashboardAsset {
  std::string_view name;  // file name, e.g. "dashboard.js"
  std::string_view content;
};

std::span<const DashboardAsset> DashboardAssets();

}  // namespace ombrix::devservice
