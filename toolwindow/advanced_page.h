// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The Advanced page: the target's signature bytes, its JTAG ID and the target voltage, read
// afresh each time the page is selected. The voltage slider runs from 0 (6.0 V) at its left
// end to 6000 (0.0 V) at its right end, one step a millivolt; the user cannot move it.
// The refresh disables the device operations of every page while it runs.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "toolwindow/screen.h"

namespace mkii {

using SignatureBytes = std::array<uint8_t, 3>;

inline constexpr int kVoltageSliderMaximum = 6000;

class AdvancedPageView {
 public:
  virtual ~AdvancedPageView() = default;
  virtual void SetSignatureText(std::string_view text) = 0;
  virtual void SetVoltageText(std::string_view text) = 0;
  // Moves and repaints the slider, which stays disabled.
  virtual void SetSliderPosition(int position) = 0;
};

class AdvancedPage {
 public:
  AdvancedPage(Screen& screen, AdvancedPageView& view) : screen_(screen), view_(view) {}

  // Run when the page is selected: reads the three values in programming mode and shows
  // them; a failed read shows 0 for its value.
  void RefreshAdvanced();
  // Only the low 16 bits of vtarget (millivolts) count.
  void ShowTargetInfo(const SignatureBytes& signature, uint32_t jtagId, uint32_t vtarget);

 private:
  uint32_t ReadParameterLogged(uint8_t id, std::size_t width, const char* okFormat, const char* failedLine);

  Screen& screen_;
  AdvancedPageView& view_;
};

// Reads the signature bytes and appends their line; zeros when the read failed.
SignatureBytes ReadSignatureLogged(MessageLog& log);

std::string SignatureText(const SignatureBytes& signature, uint32_t jtagId);
std::string VoltageText(uint32_t vtarget);
// 6000 minus the millivolts; 0 when that leaves the slider's range.
int VoltageSliderPosition(uint32_t vtarget);

}  // namespace mkii
