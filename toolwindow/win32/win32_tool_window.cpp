// SPDX-License-Identifier: GPL-3.0-or-later
// The tool window as native dialogs on the templates 5000 to 5005 in the DLL's resources:
// each dialog procedure only draws and forwards to the page operations, through the same
// screen interface as the Qt window.

// clang-format off
#include <windows.h>
#include <commctrl.h>
#include <commdlg.h>
// clang-format on

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/callbacks.h"
#include "commands/host_report.h"
#include "platform/thread.h"
#include "toolwindow/advanced_page.h"
#include "toolwindow/auto_page.h"
#include "toolwindow/fuse_table.h"
#include "toolwindow/fuses_page.h"
#include "toolwindow/general_page.h"
#include "toolwindow/lock_bits_page.h"
#include "toolwindow/lock_table.h"
#include "toolwindow/tool_window_tabs.h"
#include "toolwindow/win32/registry_file_settings.h"

namespace mkii {
namespace {

constexpr int kToolWindowTemplate = 5000;
constexpr int kTabControl = 5000;
constexpr int kPageArea = 5001;
constexpr int kMessageLogList = 5006;
constexpr int kOptionList = 5007;
constexpr int kOptionListColumnWidth = 600;
constexpr int kAutoListColumnWidth = 160;

HMODULE ThisModule() {
  HMODULE module = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     reinterpret_cast<LPCWSTR>(&ThisModule), &module);
  return module;
}

std::string WindowText(HWND window) {
  std::wstring text(static_cast<size_t>(GetWindowTextLengthW(window)) + 1, L'\0');
  text.resize(static_cast<size_t>(GetWindowTextW(window, text.data(), static_cast<int>(text.size()))));
  return Utf8FromWide(text);
}

void AddColumn(HWND list, int width) {
  LVCOLUMNW column{};
  column.mask = LVCF_FMT | LVCF_WIDTH;
  column.fmt = LVCFMT_LEFT;
  column.cx = width;
  ListView_InsertColumn(list, 0, &column);
}

void InsertLine(HWND list, int index, std::string_view text) {
  std::wstring wide = WideFromUtf8(text);
  LVITEMW item{};
  item.mask = LVIF_TEXT;
  item.iItem = index;
  item.pszText = wide.data();
  ListView_InsertItem(list, &item);
}

// A check list: one column, check boxes, whole rows selected.
void FillCheckList(HWND list, int width, const std::vector<std::string_view>& texts) {
  AddColumn(list, width);
  ListView_SetExtendedListViewStyle(list,
                                    ListView_GetExtendedListViewStyle(list) | LVS_EX_CHECKBOXES | LVS_EX_FULLROWSELECT);
  for (size_t i = 0; i < texts.size(); ++i) InsertLine(list, static_cast<int>(i), texts[i]);
}

// The message log on the window's list view, which shows each line without its CR LF.
class ListViewLog final : public MessageLog {
 public:
  void Attach(HWND list) {
    list_ = list;
    RECT client{};
    GetClientRect(list, &client);
    AddColumn(list, client.right - client.left);
  }
  void ClearMessages() override {
    lines_.ClearMessages();
    ListView_DeleteAllItems(list_);
  }
  void AppendMessage(std::string_view text) override {
    lines_.AppendMessage(text);
    const int index = ListView_GetItemCount(list_);
    InsertLine(list_, index, ShownLine(text));
    ListView_EnsureVisible(list_, index, FALSE);
  }
  void ReplaceLastMessage(std::string_view text) override {
    const int count = ListView_GetItemCount(list_);
    if (count == 0) return;
    lines_.ReplaceLastMessage(text);
    std::wstring wide = WideFromUtf8(ShownLine(text));
    ListView_SetItemText(list_, count - 1, 0, wide.data());
  }
  std::size_t LineCount() const override { return lines_.LineCount(); }
  std::string Line(std::size_t index) const override { return lines_.Line(index); }

 private:
  HWND list_ = nullptr;
  MessageLines lines_;  // the exact bytes, which Line() gives back
};

// "Intel Hex File (*.hex)|*.hex|All Files (*.*)|*.*|" as GetOpenFileName wants it.
std::wstring FilterList(std::string_view filter) {
  std::wstring list = WideFromUtf8(filter);
  for (wchar_t& c : list) {
    if (c == L'|') c = L'\0';
  }
  list.push_back(L'\0');
  return list;
}

class Win32Screen final : public Screen {
 public:
  explicit Win32Screen(std::function<void(bool)> enableOperations) : enableOperations_(std::move(enableOperations)) {}

  void SetOwner(HWND owner) { owner_ = owner; }
  ListViewLog& MessageList() { return log_; }
  bool OperationRunning() const { return disabledDepth_ > 0; }

  MessageLog& Log() override { return log_; }
  void ProcessEvents() override { PumpThreadMessages(); }
  void SetDeviceOperationsEnabled(bool enabled) override {
    if (!enabled) {
      if (disabledDepth_++ == 0) enableOperations_(false);
    } else if (disabledDepth_ > 0 && --disabledDepth_ == 0) {
      enableOperations_(true);
    }
  }
  void ShowMessage(std::string_view text) override {
    MessageBoxW(owner_, WideFromUtf8(text).c_str(), Caption().c_str(), MB_OK);
  }
  bool AskYesNo(std::string_view text) override {
    return MessageBoxW(owner_, WideFromUtf8(text).c_str(), Caption().c_str(), MB_YESNO | MB_DEFBUTTON2) == IDYES;
  }
  std::string OpenFileDialog(const FileDialogOptions& options) override { return FileDialog(options, false); }
  std::string SaveFileDialog(const FileDialogOptions& options) override { return FileDialog(options, true); }

 private:
  static std::wstring Caption() { return WideFromUtf8(kToolWindowCaption); }

  std::string FileDialog(const FileDialogOptions& options, bool save) {
    const std::wstring filter = FilterList(options.filter);
    const std::wstring extension = WideFromUtf8(options.defaultExtension);
    std::vector<wchar_t> path(MAX_PATH * 4, L'\0');
    OPENFILENAMEW dialog{};
    dialog.lStructSize = sizeof dialog;
    dialog.hwndOwner = owner_;
    dialog.lpstrFilter = filter.c_str();
    dialog.lpstrFile = path.data();
    dialog.nMaxFile = static_cast<DWORD>(path.size());
    dialog.lpstrDefExt = extension.c_str();
    dialog.Flags = OFN_HIDEREADONLY | OFN_NOCHANGEDIR |
                   (save ? (options.confirmOverwrite ? OFN_OVERWRITEPROMPT : 0) : OFN_FILEMUSTEXIST);
    const BOOL chosen = save ? GetSaveFileNameW(&dialog) : GetOpenFileNameW(&dialog);
    return chosen ? Utf8FromWide(path.data()) : std::string();
  }

  HWND owner_ = nullptr;
  ListViewLog log_;
  std::function<void(bool)> enableOperations_;
  int disabledDepth_ = 0;
};

// One page: a child dialog on its template whose procedure hands commands and
// notifications to the page.
class Page {
 public:
  explicit Page(int templateId, std::vector<int> operationControls)
      : templateId_(templateId), operationControls_(std::move(operationControls)) {}
  virtual ~Page() = default;
  Page(const Page&) = delete;
  Page& operator=(const Page&) = delete;

  void Create(HWND parent, const RECT& area) {
    window_ = CreateDialogParamW(ThisModule(), MAKEINTRESOURCEW(templateId_), parent, &Page::Procedure,
                                 reinterpret_cast<LPARAM>(this));
    SetWindowPos(window_, nullptr, area.left, area.top, area.right - area.left, area.bottom - area.top,
                 SWP_NOZORDER | SWP_NOACTIVATE);
  }
  void Show(bool shown) { ShowWindow(window_, shown ? SW_SHOW : SW_HIDE); }
  void EnableOperations(bool enabled) {
    for (const int id : operationControls_) EnableWindow(Control(id), enabled);
  }

 protected:
  virtual void OnInit() {}
  virtual void OnCommand(int /*id*/, int /*code*/) {}
  virtual void OnNotify(const NMHDR& /*header*/) {}
  HWND Control(int id) const { return GetDlgItem(window_, id); }
  bool Checked(int id) const { return IsDlgButtonChecked(window_, id) == BST_CHECKED; }

 private:
  static INT_PTR CALLBACK Procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_INITDIALOG) {
      auto* page = reinterpret_cast<Page*>(lparam);
      SetWindowLongPtrW(window, DWLP_USER, lparam);
      page->window_ = window;
      page->OnInit();
      return TRUE;
    }
    auto* page = reinterpret_cast<Page*>(GetWindowLongPtrW(window, DWLP_USER));
    if (!page) return FALSE;
    if (message == WM_COMMAND) {
      // Enter and Escape never close a page.
      if (LOWORD(wparam) != IDOK && LOWORD(wparam) != IDCANCEL) page->OnCommand(LOWORD(wparam), HIWORD(wparam));
      return TRUE;
    }
    if (message == WM_NOTIFY) {
      page->OnNotify(*reinterpret_cast<const NMHDR*>(lparam));
      return TRUE;
    }
    return FALSE;
  }

  int templateId_;
  std::vector<int> operationControls_;
  HWND window_ = nullptr;
};

class GeneralPageDialog final : public Page, public GeneralPageView {
 public:
  GeneralPageDialog(Screen& screen, FileSettings& settings)
      : Page(5001, {5003, 5022, 5005, 5008, 5009, 5010, 5006, 5007, 5011, 5012, 5013}),
        page_(screen, settings, *this) {}
  GeneralPage& Operations() { return page_; }

  void ShowDeviceName(std::string_view name) override {
    const HWND list = Control(5002);
    SendMessageW(list, CB_RESETCONTENT, 0, 0);
    SendMessageW(list, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(WideFromUtf8(name).c_str()));
    SendMessageW(list, CB_SETCURSEL, 0, 0);
  }
  std::string FlashFileText() const override { return WindowText(Control(5022)); }
  std::string EepromFileText() const override { return WindowText(Control(5006)); }
  void SetFlashFileText(std::string_view path) override { SetWindowTextW(Control(5022), WideFromUtf8(path).c_str()); }
  void SetEepromFileText(std::string_view path) override { SetWindowTextW(Control(5006), WideFromUtf8(path).c_str()); }

 private:
  void OnCommand(int id, int code) override {
    if (code == EN_CHANGE) {
      if (id == 5022) page_.OnFlashFileChange();
      if (id == 5006) page_.OnEEPROMFileChange();
      return;
    }
    if (code != BN_CLICKED) return;
    switch (id) {
      case 5003:
        return page_.EraseDevice();
      case 5005:
        return page_.BrowseFlashFile();
      case 5008:
        return page_.ProgramFlash();
      case 5009:
        return page_.VerifyFlash();
      case 5010:
        return page_.ReadFlash();
      case 5007:
        return page_.BrowseEEPROMFile();
      case 5011:
        return page_.ProgramEEPROM();
      case 5012:
        return page_.VerifyEEPROM();
      case 5013:
        return page_.ReadEEPROM();
      default:
        return;
    }
  }

  GeneralPage page_;
};

// The Fuses and LockBits pages: an option list, two boxes and three buttons.
class OptionPageDialog : public Page, public OptionListView {
 public:
  OptionPageDialog(int templateId, std::vector<std::string> texts)
      : Page(templateId, {5008, 5009, 5010}), texts_(std::move(texts)) {}

  bool IsItemChecked(int item) const override { return ListView_GetCheckState(Control(kOptionList), item) != 0; }
  void SetItemChecked(int item, bool checked) override {
    ListView_SetCheckState(Control(kOptionList), item, checked ? TRUE : FALSE);
  }
  bool AutoVerifyChecked() const override { return Checked(5011); }
  bool SmartWarningChecked() const override { return Checked(5012); }

 protected:
  virtual void Program() = 0;
  virtual void Verify() = 0;
  virtual void Read() = 0;
  virtual void Enforce(int item) = 0;

 private:
  void OnInit() override {
    FillCheckList(Control(kOptionList), kOptionListColumnWidth,
                  std::vector<std::string_view>(texts_.begin(), texts_.end()));
  }
  void OnCommand(int id, int code) override {
    if (code != BN_CLICKED) return;
    if (id == 5008) Program();
    if (id == 5009) Verify();
    if (id == 5010) Read();
  }
  void OnNotify(const NMHDR& header) override {
    if (header.idFrom == kOptionList && header.code == NM_CLICK) {
      Enforce(reinterpret_cast<const NMITEMACTIVATE&>(header).iItem);
    }
  }

  std::vector<std::string> texts_;
};

// The connected part's own rows, as the Qt window shows them; for a part the part table does
// not know, one row that says so (the page's operations then only log it).
template <typename OptionList>
std::vector<std::string> OptionTexts(const OptionList* list, std::string_view part, const char* what) {
  if (list == nullptr) return {UnknownPartLine(part, what)};
  std::vector<std::string> texts;
  for (const auto& option : list->options) texts.emplace_back(option.text);
  return texts;
}

class FusesPageDialog final : public OptionPageDialog {
 public:
  FusesPageDialog(Screen& screen, std::string_view part)
      : OptionPageDialog(5002, OptionTexts(FuseOptionsFor(part), part, "fuses")),
        page_(screen, *this, FuseOptionsFor(part), std::string(part)) {}
  FusesPage& Operations() { return page_; }

 private:
  void Program() override { page_.ProgramFuses(); }
  void Verify() override { page_.VerifyFuses(); }
  void Read() override { page_.ReadFuses(); }
  void Enforce(int item) override { page_.EnforceFuseGroups(item); }
  FusesPage page_;
};

class LockBitsPageDialog final : public OptionPageDialog {
 public:
  LockBitsPageDialog(Screen& screen, std::string_view part)
      : OptionPageDialog(5003, OptionTexts(LockOptionsFor(part), part, "lock bits")),
        page_(screen, *this, LockOptionsFor(part), std::string(part)) {}
  LockBitsPage& Operations() { return page_; }

 private:
  void Program() override { page_.ProgramLockBits(); }
  void Verify() override { page_.VerifyLockBits(); }
  void Read() override { page_.ReadLockBits(); }
  void Enforce(int item) override { page_.EnforceLockGroups(item); }
  LockBitsPage page_;
};

class AdvancedPageDialog final : public Page, public AdvancedPageView {
 public:
  explicit AdvancedPageDialog(Screen& screen) : Page(5004, {}), page_(screen, *this) {}
  AdvancedPage& Operations() { return page_; }

  void SetSignatureText(std::string_view text) override { SetWindowTextW(Control(5004), WideFromUtf8(text).c_str()); }
  void SetVoltageText(std::string_view text) override { SetWindowTextW(Control(5021), WideFromUtf8(text).c_str()); }
  void SetSliderPosition(int position) override { SendMessageW(Control(5019), TBM_SETPOS, TRUE, position); }

 private:
  // One step per millivolt, 6.0 V at the left end.
  void OnInit() override { SendMessageW(Control(5019), TBM_SETRANGEMAX, FALSE, 6000); }
  AdvancedPage page_;
};

class AutoPageDialog final : public Page, public AutoPageView {
 public:
  AutoPageDialog(Screen& screen, BatchOperations operations)
      : Page(5005, {5012}), page_(screen, *this, std::move(operations)) {}

  bool IsItemChecked(int item) const override { return ListView_GetCheckState(Control(kOptionList), item) != 0; }
  bool FuseWarningsChecked() const override { return Checked(5013); }
  bool LogToFileChecked() const override { return Checked(5014); }
  bool OverwriteChecked() const override { return Checked(5015); }
  void SetLogFileControlsEnabled(bool enabled) override {
    for (const int id : {5015, 5016, 5017}) EnableWindow(Control(id), enabled);
  }

 private:
  void OnInit() override {
    FillCheckList(Control(kOptionList), kAutoListColumnWidth,
                  std::vector<std::string_view>(AutoOperationTexts.begin(), AutoOperationTexts.end()));
    CheckDlgButton(GetParent(Control(5015)), 5015, BST_CHECKED);
  }
  void OnCommand(int id, int code) override {
    if (code != BN_CLICKED) return;
    if (id == 5012) page_.StartSequence();
    if (id == 5017) page_.BrowseLogFile();
    if (id == 5014) page_.OnLogToFile();
  }
  AutoPage page_;
};

class ToolWindowDialog final : public ToolWindowPages {
 public:
  explicit ToolWindowDialog(std::string_view deviceName)
      : screen_([this](bool enabled) { EnableOperations(enabled); }),
        general_(screen_, settings_),
        fuses_(screen_, deviceName),
        advanced_(screen_),
        lockBits_(screen_, deviceName),
        auto_(screen_, PageBatchOperations(general_.Operations(), fuses_.Operations(), lockBits_.Operations())) {
    general_.Operations().SetDeviceName(deviceName);
  }

  void Run() {
    DialogBoxParamW(ThisModule(), MAKEINTRESOURCEW(kToolWindowTemplate), nullptr, &ToolWindowDialog::Procedure,
                    reinterpret_cast<LPARAM>(this));
  }

  void HidePage(ToolTab tab) override { PageOf(tab).Show(false); }
  void ShowPage(ToolTab tab) override { PageOf(tab).Show(true); }
  void RefreshFuses() override {
    fuses_.Show(true);
    fuses_.Operations().RefreshFuses();
  }
  void RefreshLockBits() override {
    lockBits_.Show(true);
    lockBits_.Operations().RefreshLockBits();
  }
  void RefreshAdvanced() override {
    advanced_.Show(true);
    advanced_.Operations().RefreshAdvanced();
  }

 private:
  static INT_PTR CALLBACK Procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_INITDIALOG) {
      SetWindowLongPtrW(window, DWLP_USER, lparam);
      reinterpret_cast<ToolWindowDialog*>(lparam)->OnInit(window);
      return TRUE;
    }
    auto* self = reinterpret_cast<ToolWindowDialog*>(GetWindowLongPtrW(window, DWLP_USER));
    if (!self) return FALSE;
    if (message == WM_COMMAND && (LOWORD(wparam) == IDOK || LOWORD(wparam) == IDCANCEL)) {
      // Not while an operation runs: its worker and its lines belong to this window.
      if (!self->screen_.OperationRunning()) EndDialog(window, LOWORD(wparam));
      return TRUE;
    }
    if (message == WM_NOTIFY) {
      const auto& header = *reinterpret_cast<const NMHDR*>(lparam);
      if (header.idFrom == kTabControl && header.code == TCN_SELCHANGE) {
        OnTabSelChange(TabCtrl_GetCurSel(header.hwndFrom), *self, self->screen_.Log());
      }
      return TRUE;
    }
    return FALSE;
  }

  void OnInit(HWND window) {
    window_ = window;
    screen_.SetOwner(window);
    screen_.MessageList().Attach(GetDlgItem(window, kMessageLogList));
    const HWND tabs = GetDlgItem(window, kTabControl);
    for (int tab = 0; tab < kToolTabCount; ++tab) {
      std::wstring label = WideFromUtf8(kToolTabLabels[static_cast<size_t>(tab)]);
      TCITEMW item{};
      item.mask = TCIF_TEXT;
      item.pszText = label.data();
      TabCtrl_InsertItem(tabs, tab, &item);
    }
    RECT area{};
    GetWindowRect(GetDlgItem(window, kPageArea), &area);
    MapWindowPoints(nullptr, window, reinterpret_cast<POINT*>(&area), 2);
    for (Page* page : std::initializer_list<Page*>{&general_, &fuses_, &lockBits_, &advanced_, &auto_}) {
      page->Create(window, area);
    }
    general_.Operations().OnInitDialog();
    general_.Show(true);
    IdentifyDevice(screen_.Log());
  }

  Page& PageOf(ToolTab tab) {
    switch (tab) {
      case ToolTab::Fuses:
        return fuses_;
      case ToolTab::LockBits:
        return lockBits_;
      case ToolTab::Advanced:
        return advanced_;
      case ToolTab::Auto:
        return auto_;
      case ToolTab::General:
        break;
    }
    return general_;
  }

  // A tab switch clears the log of the running operation and reads the target itself.
  void EnableOperations(bool enabled) {
    EnableWindow(GetDlgItem(window_, kTabControl), enabled);
    for (int tab = 0; tab < kToolTabCount; ++tab) PageOf(static_cast<ToolTab>(tab)).EnableOperations(enabled);
  }

  HWND window_ = nullptr;
  RegistryFileSettings settings_;
  Win32Screen screen_;
  GeneralPageDialog general_;
  FusesPageDialog fuses_;
  AdvancedPageDialog advanced_;
  LockBitsPageDialog lockBits_;
  AutoPageDialog auto_;
};

}  // namespace

namespace {

// The DLL's manifest, active while the window is open: the host's own manifest decides the
// rest of its process, and may have no Common Controls 6.
class VisualStyles {
 public:
  VisualStyles() {
    ACTCTXW request{};
    request.cbSize = sizeof request;
    request.dwFlags = ACTCTX_FLAG_HMODULE_VALID | ACTCTX_FLAG_RESOURCE_NAME_VALID;
    request.hModule = ThisModule();
    request.lpResourceName = MAKEINTRESOURCEW(2);
    context_ = CreateActCtxW(&request);
    active_ = context_ != INVALID_HANDLE_VALUE && ActivateActCtx(context_, &cookie_);
  }
  ~VisualStyles() {
    if (active_) DeactivateActCtx(0, cookie_);
    if (context_ != INVALID_HANDLE_VALUE) ReleaseActCtx(context_);
  }
  VisualStyles(const VisualStyles&) = delete;
  VisualStyles& operator=(const VisualStyles&) = delete;

 private:
  HANDLE context_ = INVALID_HANDLE_VALUE;
  ULONG_PTR cookie_ = 0;
  bool active_ = false;
};

}  // namespace

void OpenToolWindow(const char* deviceName) {
  // Nothing may cross the host's C boundary.
  try {
    const VisualStyles styles;
    INITCOMMONCONTROLSEX controls{sizeof controls, ICC_TAB_CLASSES | ICC_LISTVIEW_CLASSES | ICC_BAR_CLASSES};
    InitCommonControlsEx(&controls);
    ToolWindowDialog window(deviceName ? deviceName : "");
    window.Run();
  } catch (const std::exception& error) {
    ReportToHost("Tool window failed: %s\r\n", error.what());
  } catch (...) {
    ReportToHost("Tool window failed.\r\n");
  }
}

}  // namespace mkii
