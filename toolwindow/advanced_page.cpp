// SPDX-License-Identifier: GPL-3.0-or-later
#include "toolwindow/advanced_page.h"

#include "commands/parameters.h"
#include "commands/programming_mode.h"
#include "toolwindow/page_steps.h"

namespace mkii {
namespace {

uint32_t Millivolts(uint32_t vtarget) { return vtarget & 0xFFFF; }

}  // namespace

std::string SignatureText(const SignatureBytes& signature, uint32_t jtagId) {
  return FormatText("0x%02X 0x%02X 0x%02X ( Jtag ID is 0x%08X )", signature[0], signature[1], signature[2], jtagId);
}

std::string VoltageText(uint32_t vtarget) {
  // Single precision on purpose: the shown value is the float product, printed as a double.
  const float volts = static_cast<float>(Millivolts(vtarget)) * 0.001f;
  return FormatText("   %.2f v", static_cast<double>(volts));
}

int VoltageSliderPosition(uint32_t vtarget) {
  const int position = kVoltageSliderMaximum - static_cast<int>(Millivolts(vtarget));
  return position < 0 || position > kVoltageSliderMaximum ? 0 : position;
}

void AdvancedPage::ShowTargetInfo(const SignatureBytes& signature, uint32_t jtagId, uint32_t vtarget) {
  view_.SetSignatureText(SignatureText(signature, jtagId));
  view_.SetVoltageText(VoltageText(vtarget));
  view_.SetSliderPosition(VoltageSliderPosition(vtarget));
}

SignatureBytes ReadSignatureLogged(MessageLog& log) {
  SignatureBytes signature{};
  if (ReadTargetMemory(kMemorySignature, signature) != 0) {
    log.AppendMessage("Reading Signature Bytes... Failed!");
    return {};
  }
  log.AppendMessage(FormatText("Reading Signature Bytes ... 0x%02x, 0x%02x, 0x%02x ... OK!", signature[0], signature[1],
                               signature[2]));
  return signature;
}

uint32_t AdvancedPage::ReadParameterLogged(uint8_t id, std::size_t width, const char* okFormat,
                                           const char* failedLine) {
  std::array<uint8_t, 4> bytes{};
  uint32_t received = 0;
  if (GetParameter(id, std::span(bytes.data(), width), &received) != 0) {
    screen_.Log().AppendMessage(failedLine);
    return 0;
  }
  const uint32_t value = static_cast<uint32_t>(bytes[0] | bytes[1] << 8 | bytes[2] << 16 | bytes[3] << 24);
  screen_.Log().AppendMessage(FormatText(okFormat, value));
  return value;
}

void AdvancedPage::RefreshAdvanced() {
  const DeviceOperationScope busy(screen_);
  MessageLog& log = screen_.Log();
  log.ClearMessages();
  if (!EnterProgrammingModeLogged(log)) return;
  const SignatureBytes signature = ReadSignatureLogged(log);
  const uint32_t jtagId = ReadParameterLogged(kParamJtagId, 4, "Reading Parameter JTAG ID 0x%08X... OK!",
                                              "Reading Parameter JTAG ID... Failed!");
  const uint32_t vtarget = ReadParameterLogged(kParamTargetVoltage, 2, "Reading Parameter VTarget 0x%04X... OK!",
                                               "Reading Parameter VTarget... Failed!");
  const bool left = LeaveProgrammingMode() == 0;
  ShowTargetInfo(signature, jtagId, vtarget);
  log.AppendMessage(LeavingLine(left));
}

}  // namespace mkii
