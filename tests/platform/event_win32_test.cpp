// SPDX-License-Identifier: GPL-3.0-or-later
// On Windows the agent's named events stay inside the process: another process (another
// host) cannot open them by name, so it can neither stop this host's target nor end its
// programming jobs.

#include <gtest/gtest.h>
#include <windows.h>

#include "platform/event.h"

namespace mkii {
namespace {

TEST(NamedEventWin32, NoSessionWideObjectCarriesTheName) {
  const EventHandle stop = CreateNamedEvent("AVRRUNSTOPEVENT", false);
  const EventHandle program = CreateNamedEvent("MKIIProgramFlash", false);
  for (const wchar_t* name : {L"AVRRUNSTOPEVENT", L"Local\\AVRRUNSTOPEVENT", L"Global\\AVRRUNSTOPEVENT",
                              L"MKIIProgramFlash", L"Local\\MKIIProgramFlash"}) {
    SCOPED_TRACE(::testing::PrintToString(std::wstring(name)));
    EXPECT_EQ(OpenEventW(EVENT_MODIFY_STATE, FALSE, name), nullptr);
  }
  EXPECT_EQ(CreateNamedEvent("AVRRUNSTOPEVENT", true), stop) << "within the process the name still finds it";
}

}  // namespace
}  // namespace mkii
