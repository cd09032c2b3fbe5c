// SPDX-License-Identifier: GPL-3.0-or-later
// mkii-toolwindow: hosts the agent library as a development environment does and opens its
// tool window for one part: load, GetYGR, Connect with the part's descriptor, the window,
// Disconnect. Report lines of the agent go to standard error.

#include <dlfcn.h>
#include <stdlib.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "devices/device_profiles.h"
#include "mkii/debug_agent.h"
#include "platform/host_window.h"

namespace {

constexpr uint32_t kReportMessageId = 0x8000;

intptr_t PrintReport(void*, uint32_t, uint32_t, const char* text) {
  std::fputs(text, stderr);
  return 1;
}

struct LibraryCloser {
  void operator()(void* library) const { dlclose(library); }
};
using Library = std::unique_ptr<void, LibraryCloser>;

// The host window that receives the agent's report lines, for the program's lifetime.
class ReportWindow {
 public:
  ReportWindow() : handle_(MkiiCreateHostWindow(PrintReport, nullptr)) {}
  ~ReportWindow() { MkiiDestroyHostWindow(handle_); }
  ReportWindow(const ReportWindow&) = delete;
  ReportWindow& operator=(const ReportWindow&) = delete;
  uint32_t Handle() const { return handle_; }

 private:
  uint32_t handle_;
};

// The agent connects over JTAG: the parts without it are mkii's, over ISP.
std::string KnownParts() {
  std::string names;
  for (const mkii::DeviceProfile& profile : mkii::AllDeviceProfiles()) {
    if (!profile.Has(mkii::kInterfaceJtag)) continue;
    names += names.empty() ? "" : ", ";
    names += profile.name;
  }
  return names;
}

int Run(const std::string& agentPath, const mkii::DeviceProfile& part) {
  const Library library(dlopen(agentPath.c_str(), RTLD_NOW | RTLD_LOCAL));
  if (!library) {
    std::fprintf(stderr, "mkii-toolwindow: cannot load %s: %s\n", agentPath.c_str(), dlerror());
    return 1;
  }
  auto getYGR = reinterpret_cast<void (*)(DebugAgentTable*)>(dlsym(library.get(), "GetYGR"));
  if (!getYGR) {
    std::fprintf(stderr, "mkii-toolwindow: %s has no GetYGR\n", agentPath.c_str());
    return 1;
  }
  const ReportWindow reports;
  DebugAgentTable table{};
  table.HostWindow = reports.Handle();
  table.ReportMessageId = kReportMessageId;
  getYGR(&table);

  const auto block = mkii::BuildDeviceDescriptorBlock(part);
  if (const AgentStatus status = table.Connect(block.data()); status != 0) {
    std::fprintf(stderr, "mkii-toolwindow: cannot connect to the emulator (status %d)\n", status);
    table.Disconnect();
    return 1;
  }
  const std::string name(part.name);
  table.OpenToolWindow(name.c_str());
  table.Disconnect();
  return 0;
}

// An installed program loads the library installed beside it; one in the build tree, the
// library of that build.
std::string DefaultAgentPath() {
  std::error_code error;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  const std::filesystem::path installed = self.parent_path().parent_path() / MKII_INSTALLED_AGENT;
  if (!error && std::filesystem::exists(installed, error)) return installed.string();
  return MKII_DEFAULT_AGENT;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Opens the agent's tool window for one AVR part."};
  std::string deviceName(mkii::DefaultDeviceProfile().name);
  bool simulated = false;
  std::string agentPath = DefaultAgentPath();
  app.add_option("--device", deviceName, "the target part (" + KnownParts() + ")")->capture_default_str();
  app.add_flag("--sim", simulated, "use the simulated emulator instead of USB hardware");
  app.add_option("--agent", agentPath, "the agent library to load")->capture_default_str();
  CLI11_PARSE(app, argc, argv);

  const mkii::DeviceProfile* part = mkii::FindDeviceProfile(deviceName);
  if (!part) {
    std::fprintf(stderr, "mkii-toolwindow: unknown part %s (known: %s)\n", deviceName.c_str(), KnownParts().c_str());
    return 2;
  }
  if (!part->Has(mkii::kInterfaceJtag)) {
    std::fprintf(stderr, "mkii-toolwindow: the %s has no JTAG, which the tool window works through; mkii programs it\n",
                 std::string(part->name).c_str());
    return 2;
  }
  if (simulated) {
    setenv("MKII_USB", "sim", 1);
    setenv("MKII_SIM_DEVICE", std::string(part->name).c_str(), 0);  // the simulated target is the same part
  }
  return Run(agentPath, *part);
}
