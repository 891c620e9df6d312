// The Windows entry point. A GUI program (the WINDOWS subsystem) starts at
// wWinMain, and its command line is UTF-16: it is handed on as UTF-8, like
// every other text of the program.

#include "platform/shell_win32.h"
#include "program/program.h"
#include "program/program_folder.h"

#include <windows.h>
// windows.h first: the shell header relies on its types.
#include <shellapi.h>

#include <string>
#include <vector>

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> arguments;
  for (int i = 0; wide != nullptr && i < count; ++i)
    arguments.push_back(vantiro::platform::narrow(wide[i]));
  if (wide != nullptr) LocalFree(wide);
  if (arguments.empty()) arguments.emplace_back("vantiro");
  // argv as C has it: the strings, then a null pointer.
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  int argc = static_cast<int>(arguments.size());
  // A folder unpacked only in part, or with a damaged file, is told as
  // such.
  return vantiro::program::run_program(argc, argv.data(),
                                       vantiro::program::app_from_program_folder);
}
