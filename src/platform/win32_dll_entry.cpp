// The DLL's own entry point. All set-up happens in Load and Open; the driver makes no
// threads, so it asks not to hear of the host's.
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) DisableThreadLibraryCalls(instance);
  return TRUE;
}
