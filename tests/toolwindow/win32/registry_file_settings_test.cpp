// SPDX-License-Identifier: GPL-3.0-or-later
// The remembered files in the registry: written by one settings object, read by the next,
// under the documented key, non-ASCII paths included.

#include "toolwindow/win32/registry_file_settings.h"

#include <gtest/gtest.h>
#include <windows.h>

namespace mkii {
namespace {

class RegistryFileSettingsTest : public ::testing::Test {
 protected:
  // The user's own remembered files are put back afterwards (the key is a real one on Windows).
  void SetUp() override {
    savedFlash_ = RegistryFileSettings().FlashFile();
    savedEeprom_ = RegistryFileSettings().EepromFile();
    RegDeleteKeyW(HKEY_CURRENT_USER, kRememberedFilesKey);
  }
  void TearDown() override {
    RegDeleteKeyW(HKEY_CURRENT_USER, kRememberedFilesKey);
    RegistryFileSettings settings;
    if (!savedFlash_.empty()) settings.SetFlashFile(savedFlash_);
    if (!savedEeprom_.empty()) settings.SetEepromFile(savedEeprom_);
  }

  static std::wstring RawValue(const wchar_t* name) {
    wchar_t text[512] = {};
    DWORD bytes = sizeof text;
    if (RegGetValueW(HKEY_CURRENT_USER, kRememberedFilesKey, name, RRF_RT_REG_SZ, nullptr, text, &bytes) !=
        ERROR_SUCCESS) {
      return L"<missing>";
    }
    return text;
  }

  std::string savedFlash_;
  std::string savedEeprom_;
};

TEST_F(RegistryFileSettingsTest, NothingRememberedReadsEmpty) {
  const RegistryFileSettings settings;
  EXPECT_EQ(settings.FlashFile(), "");
  EXPECT_EQ(settings.EepromFile(), "");
}

TEST_F(RegistryFileSettingsTest, PathsSurviveIntoTheNextOpeningUnderTheDocumentedValues) {
  const std::string flash = "C:\\projects\\\xe9\xa1\xb9\xe7\x9b\xae\\blink.hex";  // 项目: a Chinese folder name
  {
    RegistryFileSettings first;
    first.SetFlashFile(flash);
    first.SetEepromFile("C:\\projects\\blink.eep");
  }
  const RegistryFileSettings second;
  EXPECT_EQ(second.FlashFile(), flash);
  EXPECT_EQ(second.EepromFile(), "C:\\projects\\blink.eep");
  EXPECT_EQ(RawValue(L"FlashFile"), L"C:\\projects\\\u9879\u76ee\\blink.hex");
  EXPECT_EQ(RawValue(L"EEPROMFile"), L"C:\\projects\\blink.eep");
}

TEST_F(RegistryFileSettingsTest, AnEmptiedFieldIsRememberedEmpty) {
  RegistryFileSettings settings;
  settings.SetFlashFile("C:\\a.hex");
  settings.SetFlashFile("");
  EXPECT_EQ(settings.FlashFile(), "");
  EXPECT_EQ(RawValue(L"FlashFile"), L"");
}

}  // namespace
}  // namespace mkii
