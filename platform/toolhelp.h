// The module list (modulelist.cpp): which modules are loaded on this machine
// for this user and Windows directory. Programs and libraries register their
// module names; an entry vanishes when its process ends, also by kill -9.
#pragma once

#include "platform/windows.h"

#define MAX_MODULE_NAME 9
#define MAX_PATH 255

struct MODULEENTRY {
  DWORD dwSize;  // must be sizeof(MODULEENTRY), 276
  char szModule[MAX_MODULE_NAME + 1];
  WORD hModule;
  WORD wcUsage;
  char szExePath[MAX_PATH + 1];
  WORD wNext;
};
static_assert(sizeof(MODULEENTRY) == 276);

BOOL ModuleFirst(MODULEENTRY* entry);
BOOL ModuleNext(MODULEENTRY* entry);

// Adds this process's module `name` (at most 9 bytes) to the list until
// UnregisterModule or the end of the process. TRUE on success.
BOOL RegisterModule(LPCSTR name);
void UnregisterModule(LPCSTR name);
