// SPDX-License-Identifier: GPL-3.0-or-later
// Opens the Win32 tool window of mkiiagent.dll as a debugger host does and drives it from a
// second thread, as a user would: the identification lines, program and verify of flash on
// the simulated emulator, the Fuses page's read, a screenshot of every page (BMP files),
// and the flash file remembered across two openings. With "fuses PART" in place of the image
// and the folder: the Fuses page of that part (the simulated one) programs EESAVE, and the
// bytes the chip then holds are checked.
// Arguments: the DLL, the flash image, the folder for the screenshots; or the DLL, fuses, PART.

// clang-format off
#include <windows.h>
#include <commctrl.h>
// clang-format on

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "devices/device_profiles.h"
#include "mkii/debug_agent.h"

namespace {

int failures = 0;

void Check(bool condition, const std::string& what) {
  if (!condition) {
    std::fprintf(stderr, "FAILED: %s\n", what.c_str());
    ++failures;
  }
}

std::string Narrow(const std::wstring& text) {
  std::string narrow;
  for (wchar_t c : text) narrow.push_back(c < 128 ? static_cast<char>(c) : '?');
  return narrow;
}

HWND WaitForToolWindow() {
  for (int attempt = 0; attempt < 1200; ++attempt) {  // a fresh Wine prefix may take a while
    // Shown once its initialisation, which creates the pages, has ended.
    HWND window = FindWindowW(L"#32770", L"Jtag mkII");
    if (window && IsWindowVisible(window)) return window;
    Sleep(50);
  }
  return nullptr;
}

struct ControlSearch {
  int id;
  const wchar_t* className;
  HWND found;
};

BOOL CALLBACK MatchControl(HWND child, LPARAM context) {
  auto& search = *reinterpret_cast<ControlSearch*>(context);
  wchar_t name[64] = {};
  GetClassNameW(child, name, 64);
  if (GetDlgCtrlID(child) == search.id && lstrcmpiW(name, search.className) == 0 && IsWindowVisible(GetParent(child))) {
    search.found = child;
    return FALSE;
  }
  return TRUE;
}

// The control with this id and class on the page shown now.
HWND FindControl(HWND window, int id, const wchar_t* className) {
  ControlSearch search{id, className, nullptr};
  EnumChildWindows(window, MatchControl, reinterpret_cast<LPARAM>(&search));
  return search.found;
}

std::vector<std::string> LogLines(HWND window) {
  const HWND list = GetDlgItem(window, 5006);
  std::vector<std::string> lines;
  const auto count = static_cast<int>(SendMessageW(list, LVM_GETITEMCOUNT, 0, 0));
  for (int i = 0; i < count; ++i) {
    wchar_t text[2048] = {};
    LVITEMW item{};
    item.iSubItem = 0;
    item.pszText = text;
    item.cchTextMax = 2048;
    SendMessageW(list, LVM_GETITEMTEXTW, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(&item));
    lines.push_back(Narrow(text));
  }
  return lines;
}

void PrintLines(const char* title, const std::vector<std::string>& lines) {
  std::printf("%s:\n", title);
  for (const std::string& line : lines) std::printf("  %s\n", line.c_str());
}

bool HasLine(const std::vector<std::string>& lines, const std::string& text) {
  for (const std::string& line : lines) {
    if (line == text) return true;
  }
  return false;
}

void SelectTab(HWND window, int tab) {
  const HWND tabs = GetDlgItem(window, 5000);
  SendMessageW(tabs, TCM_SETCURSEL, static_cast<WPARAM>(tab), 0);
  NMHDR header{tabs, 5000, TCN_SELCHANGE};
  SendMessageW(window, WM_NOTIFY, 5000, reinterpret_cast<LPARAM>(&header));
}

// The window as the screen shows it, as a 24-bit BMP file.
void Screenshot(HWND window, const std::string& path) {
  RedrawWindow(window, nullptr, nullptr, RDW_INVALIDATE | RDW_ALLCHILDREN | RDW_UPDATENOW);
  Sleep(300);
  RECT rect{};
  GetWindowRect(window, &rect);
  const int width = rect.right - rect.left;
  const int height = rect.bottom - rect.top;
  HDC screen = GetDC(nullptr);
  HDC memory = CreateCompatibleDC(screen);
  HBITMAP bitmap = CreateCompatibleBitmap(screen, width, height);
  HGDIOBJ old = SelectObject(memory, bitmap);
  BitBlt(memory, 0, 0, width, height, screen, rect.left, rect.top, SRCCOPY);
  BITMAPINFOHEADER info{sizeof info, width, height, 1, 24, BI_RGB, 0, 0, 0, 0, 0};
  const int stride = (width * 3 + 3) & ~3;
  std::vector<char> pixels(static_cast<size_t>(stride) * static_cast<size_t>(height));
  GetDIBits(memory, bitmap, 0, static_cast<UINT>(height), pixels.data(), reinterpret_cast<BITMAPINFO*>(&info),
            DIB_RGB_COLORS);
  SelectObject(memory, old);
  DeleteObject(bitmap);
  DeleteDC(memory);
  ReleaseDC(nullptr, screen);
  BITMAPFILEHEADER file{0x4D42, static_cast<DWORD>(sizeof(BITMAPFILEHEADER) + sizeof info + pixels.size()), 0, 0,
                        static_cast<DWORD>(sizeof(BITMAPFILEHEADER) + sizeof info)};
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(&file), sizeof file);
  out.write(reinterpret_cast<const char*>(&info), sizeof info);
  out.write(pixels.data(), static_cast<std::streamsize>(pixels.size()));
}

void Close(HWND window) { PostMessageW(window, WM_COMMAND, IDCANCEL, 0); }

void FirstOpening(const std::string& image, const std::string& shots) {
  const HWND window = WaitForToolWindow();
  Check(window != nullptr, "the tool window opens");
  if (!window) return;
  const std::vector<std::string> start = LogLines(window);
  PrintLines("on opening", start);
  Check(start == std::vector<std::string>{"Get Jtag ID: 0x970203F", "Identify the Device Succeed."},
        "the identification lines");
  Screenshot(window, shots + "/general.bmp");

  const HWND flashField = FindControl(window, 5022, L"Edit");
  Check(flashField != nullptr, "the flash file field");
  SendMessageW(flashField, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(std::wstring(image.begin(), image.end()).c_str()));
  SendMessageW(FindControl(window, 5008, L"Button"), BM_CLICK, 0, 0);
  const std::vector<std::string> programmed = LogLines(window);
  PrintLines("after Program", programmed);
  Check(programmed == std::vector<std::string>{"Enter programming mode... OK!", "Erase Chip... OK!",
                                               "Programming flash... OK!", "Leaving programming mode... OK!"},
        "the programming lines");
  SendMessageW(FindControl(window, 5009, L"Button"), BM_CLICK, 0, 0);
  const std::vector<std::string> verified = LogLines(window);
  PrintLines("after Verify", verified);
  Check(verified == std::vector<std::string>{"Reading FLASH input file.. OK!", "Enter programming mode... OK!",
                                             "Verify flash... OK!", "Leaving programming mode... OK!"},
        "the verifying lines");
  Screenshot(window, shots + "/general_programmed.bmp");

  const char* names[] = {"general", "fuses", "lockbits", "advanced", "auto"};
  for (int tab = 1; tab < 5; ++tab) {
    SelectTab(window, tab);
    const std::vector<std::string> lines = LogLines(window);
    PrintLines(names[tab], lines);
    if (tab == 1) Check(HasLine(lines, "Reading fuses ... 0xfd, 0x19, 0xe1 ... OK!"), "the Fuses page reads the fuses");
    Screenshot(window, shots + "/" + names[tab] + ".bmp");
  }
  Close(window);
}

void SecondOpening(const std::string& image) {
  const HWND window = WaitForToolWindow();
  Check(window != nullptr, "the tool window opens again");
  if (!window) return;
  wchar_t text[1024] = {};
  GetWindowTextW(FindControl(window, 5022, L"Edit"), text, 1024);
  Check(Narrow(text) == image, "the flash file is remembered: \"" + Narrow(text) + "\"");
  Close(window);
}

int FindRow(HWND list, const std::string& text) {
  const auto count = static_cast<int>(SendMessageW(list, LVM_GETITEMCOUNT, 0, 0));
  for (int i = 0; i < count; ++i) {
    wchar_t row[512] = {};
    LVITEMW item{};
    item.pszText = row;
    item.cchTextMax = 512;
    SendMessageW(list, LVM_GETITEMTEXTW, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(&item));
    if (Narrow(row).find(text) != std::string::npos) return i;
  }
  return -1;
}

// The fuse bytes that the Fuses page's last "Reading fuses ... 0xEE, 0xHH, 0xLL ... OK!" line
// shows (extended first); empty without one.
std::vector<unsigned> ShownFuses(HWND window) {
  std::vector<unsigned> bytes;
  for (const std::string& line : LogLines(window)) {
    unsigned a = 0, b = 0, c = 0;
    if (std::sscanf(line.c_str(), "Reading fuses ... 0x%x, 0x%x, 0x%x", &a, &b, &c) == 3) bytes = {a, b, c};
  }
  return bytes;
}

// The Fuses page as a user of another part meets it: its own rows, and Program writes what
// they say (the ATmega128's rows on an ATmega2560 once wrote WDTON for CKOPT).
void ProgramEesave(const std::string& part) {
  const HWND window = WaitForToolWindow();
  Check(window != nullptr, "the tool window opens");
  if (!window) return;
  SelectTab(window, 1);
  const std::vector<unsigned> before = ShownFuses(window);
  const HWND list = FindControl(window, 5007, L"SysListView32");
  Check(list != nullptr, "the fuse list");
  Check(FindRow(list, "[CKOPT=0]") < 0 && FindRow(list, "[M103C=0]") < 0, "no ATmega128 row on this part");
  const int eesave = FindRow(list, "[EESAVE=0]");
  Check(eesave >= 0 && before.size() == 3, "the EESAVE row and the fuses read");
  if (eesave < 0 || before.size() != 3) return Close(window);
  ListView_SetCheckState(list, eesave, TRUE);
  SendMessageW(FindControl(window, 5008, L"Button"), BM_CLICK, 0, 0);
  PrintLines("after Program", LogLines(window));
  SendMessageW(FindControl(window, 5010, L"Button"), BM_CLICK, 0, 0);
  const std::vector<unsigned> after = ShownFuses(window);
  PrintLines("after Read", LogLines(window));
  // Only EESAVE (high fuse bit 3) is programmed.
  Check(after == std::vector<unsigned>{before[0], before[1] & ~0x08u, before[2]},
        part + ": the bytes the chip holds, only EESAVE programmed");
  Close(window);
}

int FusesOf(const DebugAgentTable& table, const std::string& part) {
  const mkii::DeviceProfile* profile = mkii::FindDeviceProfile(part);
  Check(profile != nullptr, "the part " + part);
  if (!profile) return 1;
  const auto block = mkii::BuildDeviceDescriptorBlock(*profile);
  Check(table.Connect(block.data()) == 0, "Connect");
  std::thread user(ProgramEesave, part);
  table.OpenToolWindow(part.c_str());
  user.join();
  Check(table.Disconnect() == 0, "Disconnect");
  if (failures == 0) std::printf("tool window fuses: all checks passed\n");
  return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  HMODULE library = LoadLibraryA(argv[1]);
  if (!library) return 1;
  auto getYGR =
      reinterpret_cast<void (*)(DebugAgentTable*)>(reinterpret_cast<void (*)()>(GetProcAddress(library, "GetYGR")));
  DebugAgentTable table{};
  getYGR(&table);
  if (std::string(argv[2]) == "fuses") return FusesOf(table, argv[3]);
  const std::string image = argv[2];
  const std::string shots = argv[3];
  const auto block = mkii::BuildDeviceDescriptorBlock(mkii::DefaultDeviceProfile());
  Check(table.Connect(block.data()) == 0, "Connect");

  std::thread first(FirstOpening, image, shots);
  table.OpenToolWindow("ATmega128");
  first.join();
  std::thread second(SecondOpening, image);
  table.OpenToolWindow("ATmega128");
  second.join();
  Check(table.Disconnect() == 0, "Disconnect");
  if (failures == 0) std::printf("tool window: all checks passed\n");
  return failures == 0 ? 0 : 1;
}
