// SPDX-License-Identifier: GPL-3.0-or-later
// The DLL's resources as Windows reads them: the dialog templates 5000 to 5005 (language,
// font, sizes, control ids, positions and styles), the manifest, and the version blocks of the
// DLL and of mkii.exe.

// clang-format off
#include <windows.h>
#include <commctrl.h>
#include <winver.h>
// clang-format on

#include <gtest/gtest.h>

#include <cstring>
#include <cwctype>
#include <map>
#include <string>
#include <vector>

namespace {

struct Control {
  DWORD style = 0;
  short x = 0, y = 0, cx = 0, cy = 0;
  DWORD id = 0;
  std::wstring windowClass;  // upper case (Windows compares class names without case), or "#<atom>"
  std::wstring text;
};

struct Template {
  DWORD style = 0;
  short cx = 0, cy = 0;
  WORD pointSize = 0;
  std::wstring font;
  std::wstring caption;
  std::vector<Control> controls;
};

// Reads DLGTEMPLATEEX and its DLGITEMTEMPLATEEX records.
class TemplateReader {
 public:
  explicit TemplateReader(const BYTE* data) : at_(data) {}

  Template Read() {
    Template result;
    Word();  // version
    EXPECT_EQ(Word(), 0xFFFF) << "an extended template";
    Dword();  // help id
    Dword();  // extended style
    result.style = Dword();
    const WORD count = Word();
    Word(), Word();  // x, y
    result.cx = static_cast<short>(Word());
    result.cy = static_cast<short>(Word());
    NameOrOrdinal();  // menu
    NameOrOrdinal();  // class
    result.caption = String();
    if (result.style & DS_SETFONT) {
      result.pointSize = Word();
      Word();    // weight
      at_ += 2;  // italic, character set
      result.font = String();
    }
    for (WORD i = 0; i < count; ++i) result.controls.push_back(ReadControl());
    return result;
  }

 private:
  Control ReadControl() {
    Align();
    Control control;
    Dword(), Dword();  // help id, extended style
    control.style = Dword();
    control.x = static_cast<short>(Word());
    control.y = static_cast<short>(Word());
    control.cx = static_cast<short>(Word());
    control.cy = static_cast<short>(Word());
    control.id = Dword();
    control.windowClass = NameOrOrdinal();
    for (wchar_t& c : control.windowClass) c = static_cast<wchar_t>(std::towupper(c));
    control.text = NameOrOrdinal();
    at_ += Word();  // creation data
    return control;
  }
  WORD Word() {
    WORD value;
    std::memcpy(&value, at_, sizeof value);
    at_ += sizeof value;
    return value;
  }
  DWORD Dword() {
    DWORD value;
    std::memcpy(&value, at_, sizeof value);
    at_ += sizeof value;
    return value;
  }
  std::wstring String() {
    std::wstring text;
    for (WORD c = Word(); c != 0; c = Word()) text.push_back(static_cast<wchar_t>(c));
    return text;
  }
  std::wstring NameOrOrdinal() {
    WORD first;
    std::memcpy(&first, at_, sizeof first);
    if (first == 0xFFFF) {
      Word();
      return L"#" + std::to_wstring(Word());
    }
    return String();
  }
  void Align() {
    while (reinterpret_cast<uintptr_t>(at_) % 4 != 0) ++at_;
  }
  const BYTE* at_;
};

class DllResources : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    module_ = LoadLibraryExA("mkiiagent.dll", nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(module_, nullptr) << GetLastError();
  }
  static void TearDownTestSuite() { FreeLibrary(module_); }

  static Template Load(int id) {
    const WORD chinese = MAKELANGID(LANG_CHINESE, SUBLANG_CHINESE_SIMPLIFIED);
    HRSRC found = FindResourceExA(module_, MAKEINTRESOURCEA(5), MAKEINTRESOURCEA(id), chinese);  // RT_DIALOG
    EXPECT_NE(found, nullptr) << "template " << id << " in Chinese Simplified";
    if (!found) return {};
    return TemplateReader(static_cast<const BYTE*>(LockResource(LoadResource(module_, found)))).Read();
  }

  static HMODULE module_;
};

HMODULE DllResources::module_ = nullptr;

struct Placed {
  DWORD id;
  short x, y, cx, cy;
};

void ExpectControls(const Template& dialog, const std::vector<Placed>& expected) {
  std::map<DWORD, const Control*> byId;
  for (const Control& control : dialog.controls) {
    if (control.id != 0xFFFFFFFF && control.id != 0xFFFF) byId[control.id] = &control;
  }
  EXPECT_EQ(byId.size(), expected.size());
  for (const Placed& placed : expected) {
    SCOPED_TRACE(placed.id);
    const auto found = byId.find(placed.id);
    ASSERT_NE(found, byId.end());
    const Control& control = *found->second;
    EXPECT_EQ((std::vector<short>{control.x, control.y, control.cx, control.cy}),
              (std::vector<short>{placed.x, placed.y, placed.cx, placed.cy}));
  }
}

const Control& ById(const Template& dialog, DWORD id) {
  for (const Control& control : dialog.controls) {
    if (control.id == id) return control;
  }
  static const Control none;
  ADD_FAILURE() << "no control " << id;
  return none;
}

TEST_F(DllResources, ToolWindowTemplateHasTheTabsThePageAreaAndTheLog) {
  const Template window = Load(5000);
  EXPECT_EQ(window.caption, L"Jtag mkII");
  EXPECT_EQ(window.font, L"Arial");
  EXPECT_EQ(window.pointSize, 8);
  EXPECT_EQ(window.cx, 269);
  EXPECT_EQ(window.cy, 207);
  const DWORD styles = WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX | DS_MODALFRAME;
  EXPECT_EQ(window.style & styles, styles);
  ExpectControls(window, {{5000, 7, 4, 255, 146}, {5001, 9, 20, 248, 124}, {5006, 7, 153, 255, 47}});
  EXPECT_EQ(ById(window, 5000).windowClass, L"SYSTABCONTROL32");
  EXPECT_EQ(ById(window, 5001).style & SS_TYPEMASK, static_cast<DWORD>(SS_BLACKFRAME));
  const Control& log = ById(window, 5006);
  EXPECT_EQ(log.windowClass, L"SYSLISTVIEW32");
  const DWORD logStyles = LVS_REPORT | LVS_NOCOLUMNHEADER | LVS_NOSORTHEADER | WS_BORDER | WS_TABSTOP;
  EXPECT_EQ(log.style & logStyles, logStyles);
}

TEST_F(DllResources, PageTemplatesAreHiddenChildrenWithTheirControlsInPlace) {
  struct Page {
    int id;
    short cx, cy;
    std::vector<Placed> controls;
  };
  const std::vector<Placed> optionList = {{5007, 5, 7, 239, 94},    {5008, 129, 107, 36, 14}, {5009, 169, 107, 36, 14},
                                          {5010, 209, 107, 36, 14}, {5011, 14, 104, 64, 8},   {5012, 13, 115, 64, 8}};
  const Page pages[] = {
      {5001,
       249,
       129,
       {{5002, 13, 10, 152, 30},
        {5003, 170, 10, 66, 12},
        {5022, 12, 51, 205, 10},
        {5005, 221, 51, 16, 10},
        {5008, 12, 63, 66, 12},
        {5009, 93, 63, 66, 12},
        {5010, 172, 63, 66, 12},
        {5006, 11, 97, 205, 10},
        {5007, 221, 97, 16, 10},
        {5011, 12, 109, 66, 12},
        {5012, 91, 109, 66, 12},
        {5013, 172, 109, 66, 12}}},
      {5002, 253, 136, optionList},
      {5003, 251, 140, optionList},
      {5004, 251, 100, {{5004, 12, 15, 226, 12}, {5019, 15, 57, 174, 20}, {5021, 198, 58, 40, 12}}},
      {5005,
       248,
       130,
       {{5007, 5, 7, 121, 116},
        {5012, 135, 15, 50, 10},
        {5013, 135, 31, 87, 8},
        {5014, 150, 53, 47, 8},
        {5015, 153, 63, 49, 8},
        {5016, 153, 72, 38, 8},
        {5017, 150, 82, 50, 10}}},
  };
  for (const Page& page : pages) {
    SCOPED_TRACE(page.id);
    const Template dialog = Load(page.id);
    EXPECT_EQ(dialog.font, L"Arial");
    EXPECT_EQ(dialog.pointSize, 8);
    EXPECT_EQ(dialog.cx, page.cx);
    EXPECT_EQ(dialog.cy, page.cy);
    EXPECT_TRUE(dialog.style & WS_CHILD);
    EXPECT_FALSE(dialog.style & (WS_VISIBLE | WS_CAPTION | WS_BORDER));
    ExpectControls(dialog, page.controls);
  }
  const Template advanced = Load(5004);
  EXPECT_TRUE(ById(advanced, 5004).style & ES_READONLY);
  EXPECT_EQ(ById(advanced, 5019).windowClass, L"MSCTLS_TRACKBAR32");
  const Template autoPage = Load(5005);
  for (DWORD disabled : {5015u, 5016u, 5017u}) EXPECT_TRUE(ById(autoPage, disabled).style & WS_DISABLED) << disabled;
  EXPECT_FALSE(ById(autoPage, 5014).style & WS_DISABLED);
}

struct VersionCase {
  const char* file;
  const char* originalName;
  DWORD fileType;
};

TEST(VersionBlocks, NameTheBinaryAndTheProjectVersion) {
  const VersionCase cases[] = {{"mkiiagent.dll", "mkiiagent.dll", VFT_DLL}, {MKII_EXE_PATH, "mkii.exe", VFT_APP}};
  for (const VersionCase& c : cases) {
    SCOPED_TRACE(c.file);
    const DWORD size = GetFileVersionInfoSizeA(c.file, nullptr);
    ASSERT_GT(size, 0u);
    std::vector<BYTE> block(size);
    ASSERT_TRUE(GetFileVersionInfoA(c.file, 0, size, block.data()));
    auto text = [&](const char* name) {
      char* value = nullptr;
      UINT length = 0;
      const std::string path = std::string("\\StringFileInfo\\080403a8\\") + name;
      return VerQueryValueA(block.data(), path.c_str(), reinterpret_cast<void**>(&value), &length) ? std::string(value)
                                                                                                   : std::string();
    };
    EXPECT_EQ(text("OriginalFilename"), c.originalName);
    EXPECT_EQ(text("ProductVersion"), MKII_PROJECT_VERSION);
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueA(block.data(), "\\", reinterpret_cast<void**>(&fixed), &length));
    EXPECT_EQ(fixed->dwFileType, c.fileType);
  }
}

TEST_F(DllResources, ManifestAsksForCommonControls6) {
  HRSRC found = FindResourceA(module_, MAKEINTRESOURCEA(2), MAKEINTRESOURCEA(24));  // RT_MANIFEST
  ASSERT_NE(found, nullptr) << "the DLL's manifest, resource 2";
  const std::string manifest(static_cast<const char*>(LockResource(LoadResource(module_, found))),
                             SizeofResource(module_, found));
  EXPECT_NE(manifest.find("name=\"Microsoft.Windows.Common-Controls\" version=\"6.0.0.0\""), std::string::npos)
      << manifest;
}

}  // namespace
